#!/usr/bin/env bash
# The installs a user makes, into a scratch directory, and the installed
# programs and module run from elsewhere:
#   tests/install.sh cmake SOURCE BUILD   cmake --install BUILD --prefix P, P a
#                                         virtual environment: P/bin's programs,
#                                         P/bin/python's module
#   tests/install.sh pip SOURCE BUILD     pip install --no-build-isolation . from
#                                         a copy of SOURCE into a virtual
#                                         environment of Debian's interpreter
# Each compares a short run of the installed kelvadon-sim (and module) with
# the build's kelvadon-sim byte for byte.
set -euo pipefail
mode=$1
source=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
python=${KELVADON_TEST_PYTHON:-/usr/bin/python3}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvadon-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} PYTHONDONTWRITEBYTECODE=1
run=(--set run.steps=300 --set scatterers.density_per_cm=1e5 --set run.generator=counter)

mkdir "$scratch/expected"
(cd "$scratch/expected" && "$build/sim/kelvadon-sim" "${run[@]}" > /dev/null)

# The module of the environment V is V's own and makes the samples of the
# build's program for the same run.
check_module() {
  local venv=$1
  mkdir "$scratch/module"
  (cd "$scratch/module" && "$venv/bin/python" - "$venv" "$scratch/expected/kelvadon.001" <<'PY'
import os, sys
import numpy as np
import kelvadon
import kelvadon.plot
venv, expected = os.path.realpath(sys.argv[1]), sys.argv[2]
assert os.path.realpath(kelvadon.__file__).startswith(venv + os.sep), kelvadon.__file__
z, _ = kelvadon.simulate(overrides={"run.steps": 300, "scatterers.density_per_cm": 1e5, "run.generator": "counter"})
want, _ = kelvadon.read(expected)
assert np.array_equal(z.view(np.float32), want.view(np.float32)), "the module's samples differ"
PY
  )
}

case $mode in
cmake)
  prefix=$scratch/prefix
  "$python" -m venv --system-site-packages "$prefix"
  cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
  mkdir "$scratch/run"
  cd "$scratch/run"
  "$prefix/bin/kelvadon-sim" "${run[@]}" > sim.txt
  cmp kelvadon.001 "$scratch/expected/kelvadon.001"
  "$prefix/bin/kelvadon-spectrum" kelvadon.001 --csv spectrum.csv > spectrum.txt
  grep -q '^mean frequency' spectrum.txt
  "$prefix/bin/kelvadon" 45 > kelvadon.log
  [ "$(stat -c %s kelvadon.002)" -eq 29696 ]
  check_module "$prefix"
  ;;
pip)
  # The tracked files and the new ones not ignored, as a clone would have them.
  mkdir "$scratch/src"
  if git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$scratch/src")
  else
    (cd "$source" && tar --exclude='./build*' --exclude=./out -cf - .) | (cd "$scratch/src" && tar -xf -)
  fi
  "$python" -m venv --system-site-packages "$scratch/venv"
  (cd "$scratch/src" && PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
    "$scratch/venv/bin/python" -m pip install --no-build-isolation . > "$scratch/pip.log" 2>&1) ||
    { tail -40 "$scratch/pip.log"; exit 1; }
  check_module "$scratch/venv"
  ;;
*)
  echo "error: unknown mode $mode" >&2
  exit 2
  ;;
esac
echo "$mode install: ok"
