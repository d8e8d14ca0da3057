"""The kernels' instruction set from Python: kelvadon.kernel() and
kelvadon.simulate follow KELVADON_ISA as kelvadon-sim does, refuse what it
refuses with its message before any file is made, and name the kernel in a
saved run's sidecar, which kelvadon.read gives back. KELVADON_ISA is read
once a process, so each case runs in a Python of its own."""

import json
import os
import subprocess
import sys

import pytest

from conftest import run_program

CHILD = """
import json, os, sys, kelvadon
out = {}
try:
    out["kernel"] = kelvadon.kernel()
except kelvadon.IsaError as e:
    out["kernel_error"] = [type(e).__name__, isinstance(e, RuntimeError), str(e)]
try:
    z, scenario = kelvadon.simulate({"run.steps": 200, "run.generator": sys.argv[2]}, save=sys.argv[1])
    out["samples"] = z.tobytes().hex()
    out["provenance"] = scenario["provenance"]
    out["read_back"] = kelvadon.read(os.path.join(sys.argv[1], scenario["provenance"]["file"]))[1]["provenance"]
except kelvadon.IsaError as e:
    out["error"] = str(e)
out["files"] = sorted(os.listdir(sys.argv[1]))
print(json.dumps(out))
"""


def child(isa, directory, generator="counter"):
    env = dict(os.environ)
    env.pop("KELVADON_ISA", None)
    if isa is not None:
        env["KELVADON_ISA"] = isa
    directory.mkdir()
    p = subprocess.run([sys.executable, "-c", CHILD, str(directory), generator], env=env, capture_output=True,
                       text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def program(sim_bin, isa, directory, generator="counter"):
    env = dict(os.environ)
    env.pop("KELVADON_ISA", None)
    if isa is not None:
        env["KELVADON_ISA"] = isa
    directory.mkdir()
    p = subprocess.run([sim_bin, "--set", "run.steps=200", "--set", f"run.generator={generator}"], cwd=directory,
                       env=env, capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def summary_kernel(out):
    return [line.split()[1] for line in out.splitlines() if line.startswith("kernel ")]


@pytest.mark.parametrize("value", ["avx9", "", "AVX2"])
def test_an_unknown_name_is_refused_with_the_programs_message(value, sim_bin, tmp_path):
    status, out, err = program(sim_bin, value, tmp_path / "program")
    assert status != 0 and out == "" and err.startswith("error: ")
    got = child(value, tmp_path / "python")
    assert got["kernel_error"] == ["IsaError", True, err[len("error: "):].rstrip("\n")]
    assert got["error"] == err[len("error: "):].rstrip("\n")
    assert got["files"] == []


@pytest.mark.parametrize("isa", [None, "sse2", "avx2", "avx512"])
@pytest.mark.parametrize("generator", ["builtin", "counter"])
def test_each_kernel_as_the_program_runs_it(isa, generator, sim_bin, tmp_path):
    status, out, err = program(sim_bin, isa, tmp_path / "program", generator)
    got = child(isa, tmp_path / "python", generator)
    if status != 0:
        # A kernel this processor cannot run: refused alike, no file made.
        assert isa is not None and "cannot run" in err, err
        assert got["error"] == err[len("error: "):].rstrip("\n")
        assert got["files"] == []
        pytest.skip(f"this processor cannot run the {isa} kernel")
    kernel = summary_kernel(out)
    assert kernel == [got["kernel"]]
    if isa is not None:
        assert got["kernel"] == isa
    assert got["provenance"]["kernel"] == got["kernel"]
    assert got["read_back"] == got["provenance"]
    with open(tmp_path / "program" / "kelvadon.001", "rb") as f:
        assert bytes.fromhex(got["samples"]) == f.read()
