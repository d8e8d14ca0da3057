"""Runs the commands of README.md and docs/*.md as their text gives them, in
a copy of the tree whose build/ is the build under test:

    doc_commands.py SOURCE BUILD PYTHON [PAGE...]

(PAGE: README.md, docs/NAME.md; default: every page.)

- Every ```sh block is run by bash, from the top of the copy, each block a
  script of its own that stops at its first failing command (bash -e), in the
  order of the text: README.md, then docs/ by name. A block whose fence reads
  ```sh not-run is not run; the text says why.
- The ```python blocks of each page run in one interpreter, PYTHON with
  PYTHONPATH=build/python, from the top of the copy (as docs/python.md says
  to run them), after its commands; a block followed by a plain ``` block
  must print exactly that block's text.
- Before the first block the copy holds what the README's first command
  (the build, not run here) leaves besides build/: the default run in out/.
- A command outside a fenced block, an indented line that starts as the
  commands of these pages start (build/, tools/, mpirun, OMP_NUM_THREADS=,
  ...), would be neither run nor marked: the page is refused before anything
  runs. (Usage lines such as `kelvadon-sim [SCENARIO.toml] ...` start with
  the program's bare name and are not commands.)

Fails on the first command that ends with a non-zero status, or the first
output that differs, and says which.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^```(\S*)\s*(.*)$")
INDENTED_COMMAND = re.compile(r"^ {4,}(build/|tools/|bench/|examples/slurm/|mpirun |srun |sbatch |perf |cmake |ctest |env |"
                              r"[A-Z][A-Z0-9_]*=\S* )")


def blocks(path):
    """The fenced blocks of a Markdown file: (line, language, flags, text)."""
    out = []
    lines = path.read_text().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, language, flags = i + 1, m.group(1), m.group(2).split()
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        out.append((start, language, flags, "\n".join(body) + "\n"))
        i += 1
    return out


def indented_commands(path):
    """The lines outside fenced blocks that are commands in an indented block."""
    found, fenced = [], False
    for number, line in enumerate(path.read_text().split("\n"), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and INDENTED_COMMAND.match(line):
            found.append((number, line.strip()))
    return found


def copy_tree(source, target):
    """The tracked files and the new ones not ignored, as a clone has them."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=False)
    if listed.returncode == 0:
        for name in listed.stdout.decode().split("\0"):
            if name and (source / name).is_file():
                (target / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source / name, target / name)
    else:
        shutil.copytree(source, target, dirs_exist_ok=True, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", "out"))


def fail(where, what, output=""):
    sys.stderr.write(f"{where}: {what}\n{output}")
    sys.exit(1)


def main():
    source, build, python = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve(), sys.argv[3]
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kelvadon-docs-"))
    try:
        tree = scratch / "tree"
        tree.mkdir()
        copy_tree(source, tree)
        (tree / "build").symlink_to(build)
        home = scratch / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home), OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"))
        (tree / "out").mkdir()
        subprocess.run([str(tree / "build" / "kelvadon")], cwd=tree / "out", env=env, check=True,
                       stdout=open(tree / "out" / "kelvadon.log", "wb"))

        documents = [tree / page for page in sys.argv[4:]] or [tree / "README.md"] + sorted((tree / "docs").glob("*.md"))
        for doc in documents:
            for line, command in indented_commands(doc):
                fail(f"{doc.relative_to(tree)}:{line}", "a command in an indented block, which this test neither runs nor "
                     f"sees marked: put it in a ```sh block (```sh not-run where it cannot run here)\n    {command}\n")
        ran = skipped = 0
        for doc in documents:
            name = doc.relative_to(tree)
            found = blocks(doc)
            for line, language, flags, text in found:
                if language != "sh":
                    continue
                if "not-run" in flags:
                    skipped += 1
                    continue
                print(f"--- {name}:{line}\n{text}", end="", flush=True)
                start = time.monotonic()
                p = subprocess.run(["bash", "-e", "-c", text], cwd=tree, env=env, capture_output=True, text=True)
                print(f"    ({time.monotonic() - start:.1f} s)", flush=True)
                if p.returncode != 0:
                    fail(f"{name}:{line}", f"the command ended with status {p.returncode}", p.stdout[-3000:] + p.stderr[-3000:])
                ran += 1
            if any(language == "python" for _, language, _, _ in found):
                run_cells(doc, name, found, tree, env, python)
        print(f"{ran} command blocks run, {skipped} marked not-run")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_cells(doc, name, found, tree, env, python):
    """The python cells of one page in one interpreter, each printing what the
    plain block after it shows."""
    marker = "@@kelvadon-docs-cell@@"
    cells = []
    for k, (line, language, flags, text) in enumerate(found):
        if language != "python":
            continue
        expected = None
        if k + 1 < len(found) and found[k + 1][1] == "" and not found[k + 1][2]:
            expected = found[k + 1][3]
        cells.append((line, text, expected))
    program = "".join(f"print({marker!r})\n{text}" for _, text, _ in cells)
    cell_env = dict(env, PYTHONPATH=str(tree / "build" / "python"), PYTHONDONTWRITEBYTECODE="1")
    start = time.monotonic()
    p = subprocess.run([python, "-c", program], cwd=tree, env=cell_env, capture_output=True, text=True)
    outputs = p.stdout.split(marker + "\n")[1:]
    for i, (line, _, expected) in enumerate(cells):
        got = outputs[i] if i < len(outputs) else None
        if got is None:
            fail(f"{name}:{line}", f"the cells ended with status {p.returncode} before this one", p.stderr[-3000:])
        if expected is not None and got != expected:
            fail(f"{name}:{line}", "the cell prints\n" + got + "where the text shows\n" + expected)
    if p.returncode != 0:
        fail(f"{name}:{cells[-1][0]}", f"the cells ended with status {p.returncode}", p.stderr[-3000:])
    print(f"--- {name}: {len(cells)} python cells run ({time.monotonic() - start:.1f} s)")


if __name__ == "__main__":
    main()
