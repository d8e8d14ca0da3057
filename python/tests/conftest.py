"""Shared helpers: the programs the module is compared with, run in a
temporary directory."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _program(variable, relative):
    path = os.environ.get(variable) or str(ROOT / "build" / relative)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is not there: build it, or give its path in {variable}")
    return path


@pytest.fixture(scope="session")
def sim_bin():
    return _program("KELVADON_SIM_BIN", "sim/kelvadon-sim")


@pytest.fixture(scope="session")
def spectrum_bin():
    return _program("KELVADON_SPECTRUM_BIN", "spectrum/kelvadon-spectrum")


@pytest.fixture(scope="session")
def kelvadon_bin():
    return _program("KELVADON_BIN", "kelvadon")


def run_program(args, cwd):
    """Runs a program; returns (status, stdout, stderr)."""
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def sets_args(sets):
    """kelvadon-sim's arguments for a list of TABLE.KEY=VALUE."""
    args = []
    for s in sets:
        args += ["--set", s]
    return args
