"""A run under a limit on the address space: simulate() returns the whole
run, or raises MemoryError; the interpreter is never ended, whichever the
generator and the thread count."""

import os
import subprocess
import sys

import pytest

CHILD = r"""
import resource, sys
import kelvadon

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10

generator = sys.argv[1]
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (int(sys.argv[2]) << 10), resource.RLIM_INFINITY))
try:
    z, _ = kelvadon.simulate(run__steps=300, run__generator=generator, scatterers__density_per_cm=1e5)
    print("complete", len(z))
except MemoryError as e:
    print("memory", e)
"""


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("generator", ["builtin", "counter"])
def test_every_memory_limit_gives_the_whole_run_or_a_memory_error(generator, threads):
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    complete_at = None
    refused = 0
    # From no room at all above what the interpreter holds, in steps of
    # 1 MiB, to some megabytes past the first limit that gives the run.
    kib = 0
    while complete_at is None or kib <= complete_at + 9 * 1024:
        assert kib < 256 * 1024, "no run completed"
        p = subprocess.run([sys.executable, "-c", CHILD, generator, str(kib)], env=env, capture_output=True,
                           text=True, timeout=120)
        where = f"{kib} KiB above: status {p.returncode}, {p.stdout!r} {p.stderr!r}"
        assert p.returncode == 0, where
        if p.stdout == "complete 300\n":
            complete_at = kib if complete_at is None else complete_at
        else:
            assert p.stdout == "memory cannot allocate memory\n", where
            refused += 1
        kib += 1024
    assert refused > 0
