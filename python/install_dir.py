"""Prints the directory where the Python of the install prefix given finds
packages: a virtual environment's site-packages, the dist-packages that
Debian's interpreter reads under /usr and /usr/local, or
PREFIX/lib/pythonX.Y/site-packages."""

import os
import sys
import sysconfig


def package_dir(prefix):
    prefix = os.path.abspath(prefix)
    paths = {"base": prefix, "platbase": prefix}
    if os.path.exists(os.path.join(prefix, "pyvenv.cfg")):
        scheme = "venv" if "venv" in sysconfig.get_scheme_names() else "posix_prefix"
        return sysconfig.get_path("platlib", scheme, paths)
    # A directory of this interpreter's path under lib/ of the prefix
    # (Debian: /usr/lib/python3/dist-packages, /usr/local/lib/python3.X/dist-packages).
    for entry in sys.path:
        relative = os.path.relpath(entry, prefix) if entry else ".."
        if relative.startswith("lib" + os.sep) and os.path.basename(entry) in ("site-packages", "dist-packages"):
            return entry
    return sysconfig.get_path("platlib", "posix_prefix", paths)


if __name__ == "__main__":
    print(package_dir(sys.argv[1]))
