"""kelvadon.simulate against kelvadon-sim and kelvadon: the same samples, the
same files, the same resolved scenario and the same messages."""

import concurrent.futures
import math
import os
import pathlib
import subprocess
import sys
import tomllib
import types
import warnings
from collections.abc import Mapping

import numpy as np
import pytest

import kelvadon
from conftest import run_program, sets_args

# Small scenarios as dotted keys, covering both generators.
SCENARIOS = {
    "builtin": {"run.steps": 400},
    "builtin_gaussian_amplitude": {
        "run.steps": 400,
        "sample_volume.window": "gaussian",
        "scatterers.weight_by_amplitude": True,
        "transducers.angle_deg": 75.5,
    },
    "counter_tube": {
        "run.steps": 400,
        "vessel.shape": "tube",
        "flow.profile": "parabolic",
        "scatterers.density_per_cm": 3e5,
        "transducers.angle_deg": 60,
    },
    "counter_power_law": {
        "run.steps": 300,
        "run.seed": 7,
        "run.generator": "counter",
        "flow.profile": "power_law",
        "flow.exponent": 4.0,
        "sample_volume.window": "hann",
        "sample_volume.start_cm": 0.3,
        "scatterers.density_per_cm": 2e5,
    },
    "disturbed_tube": {
        "run.steps": 400,
        "vessel.shape": "tube",
        "flow.profile": "parabolic",
        "flow.turbulence_intensity": 0.1,
        "scatterers.density_per_cm": 3e5,
    },
    "noise_and_clutter": {
        "run.steps": 400,
        "scatterers.density_per_cm": 2e5,
        "noise.snr_db": 10.0,
        "noise.seed": 5,
        "clutter.ratio_db": 20.0,
    },
}


def program_value(value):
    """A value as one writes it after --set on a command line."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def program_sets(dotted):
    return sets_args(f"{k}={program_value(v)}" for k, v in dotted.items())


def run_sim(sim_bin, directory, args):
    directory.mkdir(exist_ok=True)
    status, out, err = run_program([sim_bin, *args], directory)
    return status, err


def refused_table(err):
    return "unknown table" in err


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_samples_and_files_are_the_programs(name, sim_bin, tmp_path):
    dotted = SCENARIOS[name]
    status, err = run_sim(sim_bin, tmp_path / "program", program_sets(dotted))
    if status != 0 and refused_table(err):
        pytest.skip(f"this kelvadon-sim takes no such table: {err.strip()}")
    assert status == 0, err
    program_dir = tmp_path / "program"
    expected = (program_dir / "kelvadon.001").read_bytes()

    z, scenario = kelvadon.simulate(dotted)
    assert z.dtype == np.complex64
    assert z.tobytes() == expected
    with open(program_dir / "kelvadon.001.toml", "rb") as f:
        sidecar = tomllib.load(f)
    assert "provenance" not in scenario
    assert scenario == {k: v for k, v in sidecar.items() if k != "provenance"}

    saved = tmp_path / "saved"
    saved.mkdir()
    z_saved, scenario_saved = kelvadon.simulate(dotted, save=saved)
    assert z_saved.tobytes() == expected
    assert scenario_saved == sidecar
    assert sorted(os.listdir(saved)) == sorted(os.listdir(program_dir))
    for f in os.listdir(program_dir):
        assert (saved / f).read_bytes() == (program_dir / f).read_bytes(), f


def test_default_is_kelvadons_run(kelvadon_bin, tmp_path):
    with open(os.devnull, "wb") as log:
        subprocess.run([kelvadon_bin], cwd=tmp_path, stdout=log, check=True, timeout=600)
    z, scenario = kelvadon.simulate()
    assert z.tobytes() == (tmp_path / "kelvadon.001").read_bytes()
    assert scenario["run"]["steps"] == 3712 and scenario["transducers"]["angle_deg"] == 30.0


# One scenario, every way of giving it.
SMALL = {"run.steps": 400, "scatterers.density_per_cm": 2e5, "transducers.angle_deg": 60.0, "vessel.shape": "strip"}
SMALL_TOML = """[run]
steps = 400
[scatterers]
density_per_cm = 2e5
[transducers]
angle_deg = 60.0
[vessel]
shape = "strip"
"""


@pytest.fixture(scope="module")
def small():
    return kelvadon.simulate(**{k.replace(".", "__"): v for k, v in SMALL.items()})


def write_small(tmp_path):
    path = tmp_path / "small.toml"
    path.write_text(SMALL_TOML)
    return path


class Frozen(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


FORMS = {
    "mapping not a dict": lambda tmp: kelvadon.simulate(
        Frozen({"run": Frozen({"steps": 400}), "scatterers.density_per_cm": 2e5,
                "transducers": types.MappingProxyType({"angle_deg": 60.0}), "vessel": {"shape": "strip"}})),
    "overrides mapping": lambda tmp: kelvadon.simulate(overrides=types.MappingProxyType(SMALL)),
    "nested dict": lambda tmp: kelvadon.simulate(
        {"run": {"steps": 400}, "scatterers": {"density_per_cm": 2e5}, "transducers": {"angle_deg": 60.0},
         "vessel": {"shape": "strip"}}),
    "dotted dict": lambda tmp: kelvadon.simulate(SMALL),
    "mixed dict": lambda tmp: kelvadon.simulate({"run.steps": 400, "scatterers": {"density_per_cm": 2e5},
                                                 "transducers.angle_deg": 60.0}),
    "toml text": lambda tmp: kelvadon.simulate(SMALL_TOML),
    "path str": lambda tmp: kelvadon.simulate(str(write_small(tmp))),
    "path object": lambda tmp: kelvadon.simulate(write_small(tmp)),
    "overrides": lambda tmp: kelvadon.simulate(overrides=SMALL),
    "table keyword": lambda tmp: kelvadon.simulate(run={"steps": 400}, scatterers={"density_per_cm": 2e5},
                                                   transducers__angle_deg=60.0),
    "later wins": lambda tmp: kelvadon.simulate({**SMALL, "transducers.angle_deg": 10.0},
                                                overrides={"transducers": {"angle_deg": 20.0}},
                                                transducers__angle_deg=60.0),
    "file then keywords": lambda tmp: kelvadon.simulate(
        SMALL_TOML.replace("60.0", "10.0").replace("400", "30"), run__steps=400, transducers__angle_deg=60),
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_every_form_gives_the_same_run(form, small, tmp_path):
    z, scenario = FORMS[form](tmp_path)
    assert z.tobytes() == small[0].tobytes()
    assert scenario == small[1]


def test_a_resolved_scenario_runs_again(small, tmp_path):
    z, scenario = kelvadon.simulate(small[1])
    assert z.tobytes() == small[0].tobytes()
    _, saved = kelvadon.simulate(small[1], save=tmp_path)
    z_again, again = kelvadon.simulate(saved)  # with its [provenance]
    assert z_again.tobytes() == small[0].tobytes() and again == small[1]


@pytest.mark.parametrize("key, value, expected", [
    ("run.steps", np.int64(20), 20),
    ("transducers.angle_deg", 7, 7.0),
    ("transducers.angle_deg", np.float32(0.1), float(np.float32(0.1))),
    ("transducers.angle_deg", 1 / 3, 1 / 3),
    ("run.dt_s", 2e-05, 2e-05),
    ("scatterers.weight_by_amplitude", np.bool_(True), True),
    ("sample_volume.window", "rectangular", "rectangular"),
])
def test_python_values_arrive_exactly(key, value, expected):
    table, name = key.split(".")
    _, scenario = kelvadon.simulate({"run.steps": 20, "scatterers.density_per_cm": 2e5}, overrides={key: value})
    assert scenario[table][name] == expected
    assert type(scenario[table][name]) is type(expected)


def as_python_says(program_message, kwargs):
    """kelvadon-sim's message with its "--set TABLE.KEY" as the keyword that
    gave the value to Python (run__steps)."""
    for keyword in kwargs:
        prefix = "--set " + keyword.replace("__", ".") + ": "
        if program_message.startswith(prefix):
            return keyword + ": " + program_message[len(prefix):]
    return program_message


# A scenario given to Python, and the same to kelvadon-sim.
ERRORS = {
    "steps 0": ({"run__steps": 0}, ["--set", "run.steps=0"]),
    "steps not an integer": ({"run__steps": 2.5}, ["--set", "run.steps=2.5"]),
    "angle infinite": ({"transducers__angle_deg": math.inf}, ["--set", "transducers.angle_deg=inf"]),
    "angle nan": ({"transducers__angle_deg": math.nan}, ["--set", "transducers.angle_deg=nan"]),
    "key without table": ({"steps": 5}, ["--set", "steps=5"]),
    "table given a value": ({"run": 5}, ["--set", "run=5"]),
    "unknown key": ({"run__stepz": 5}, ["--set", "run.stepz=5"]),
    "unknown choice": ({"vessel__shape": "pipe"}, ["--set", "vessel.shape=pipe"]),
    "builtin cannot": ({"run__generator": "builtin", "vessel__shape": "tube"},
                       ["--set", "run.generator=builtin", "--set", "vessel.shape=tube"]),
    "out of range in file": ({"scenario": "bad.toml"}, ["bad.toml"]),
    "not toml": ({"scenario": "broken.toml"}, ["broken.toml"]),
    "no such file": ({"scenario": "missing.toml"}, ["missing.toml"]),
}


@pytest.mark.parametrize("name", sorted(ERRORS))
def test_errors_are_the_programs(name, sim_bin, tmp_path, monkeypatch):
    (tmp_path / "bad.toml").write_text("[run]\nsteps = 10\n\n[wave]\nspeed_cm_s = -1\n")
    (tmp_path / "broken.toml").write_text("[run]\nsteps = 10\n[wave\n")
    kwargs, args = ERRORS[name]
    status, _, err = run_program([sim_bin, *args], tmp_path)
    assert status == 255 and err.startswith("error: ")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        kelvadon.simulate(save=tmp_path, **kwargs)
    assert isinstance(caught.value, kelvadon.ScenarioError)
    assert str(caught.value) == as_python_says(err[len("error: "):].rstrip("\n"), kwargs)
    assert "--set" not in str(caught.value)
    assert not [f for f in os.listdir(tmp_path) if f.startswith("kelvadon.")]


# Each way of giving a value to simulate, named in the message as it was
# written; of two that give the same key, the later one counts and is named.
@pytest.mark.parametrize("call, origin", [
    (lambda: kelvadon.simulate({"run": {"steps": 0}}), "scenario['run']['steps']"),
    (lambda: kelvadon.simulate({"run.steps": 0}), "scenario['run.steps']"),
    (lambda: kelvadon.simulate(overrides={"run": {"steps": 0}}), "overrides['run']['steps']"),
    (lambda: kelvadon.simulate(overrides={"run.steps": 0}), "overrides['run.steps']"),
    (lambda: kelvadon.simulate(run={"steps": 0}), "run['steps']"),
    (lambda: kelvadon.simulate({"run.steps": 10}, overrides={"run.steps": 0}, run__seed=3), "overrides['run.steps']"),
    (lambda: kelvadon.simulate({"run.steps": 10}, overrides={"run.steps": 10}, run__steps=0), "run__steps"),
    (lambda: kelvadon.simulate("[run]\nsteps = 10\n", run__steps=0), "run__steps"),
], ids=["scenario tables", "scenario dotted", "overrides tables", "overrides dotted", "keyword table",
        "overrides over scenario", "keyword over both", "keyword over TOML text"])
def test_a_bad_value_is_named_as_python_gave_it(call, origin):
    with pytest.raises(kelvadon.ScenarioError) as caught:
        call()
    assert str(caught.value) == origin + ": run.steps must be at least 1, not 0"


def test_a_value_without_toml_is_named_as_python_gave_it():
    with pytest.raises(TypeError, match=r"^run__steps: a scenario value must be"):
        kelvadon.simulate(run__steps=None)
    with pytest.raises(TypeError, match=r"^overrides\['run'\]\['steps'\]: a scenario value must be"):
        kelvadon.simulate(overrides={"run": {"steps": object()}})


@pytest.mark.parametrize("call", [
    lambda: kelvadon.simulate(run__steps=None),
    lambda: kelvadon.simulate(run__steps=object()),
    lambda: kelvadon.simulate(42),
    lambda: kelvadon.simulate({1: 2}),
])
def test_values_that_have_no_toml_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_paths_with_nul_are_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c").write_text("time_s,velocity_cm_s\n0,10\n0.5,20\n1,10\n")
    with pytest.raises(ValueError, match="NUL"):
        kelvadon.simulate(run__steps=20, save=".\0/x")
    with pytest.raises(ValueError, match="NUL"):
        kelvadon.simulate(run__steps=20, flow__waveform="table", flow__waveform_file="c\0d.csv")
    with pytest.raises(ValueError, match="NUL"):
        kelvadon.simulate("c\0d.toml")
    assert sorted(os.listdir(tmp_path)) == ["c"]


def test_a_sidecar_too_deep_for_the_parser_is_refused(tmp_path):
    kelvadon.simulate(run__steps=20, scatterers__density_per_cm=2e5, save=tmp_path)
    (tmp_path / "kelvadon.001.toml").write_text("[run]\n" + ".".join(["a"] * 50000) + " = 1\n")
    with pytest.raises(ValueError, match="more than 32 dotted parts"):
        kelvadon.read(tmp_path / "kelvadon.001")


def test_save_into_a_directory_that_is_not_there(tmp_path):
    with pytest.raises(OSError, match="^cannot open file .*nowhere$"):
        kelvadon.simulate(run__steps=20, save=tmp_path / "nowhere")


def test_saved_runs_take_the_next_number(tmp_path):
    (tmp_path / "kelvadon.001").write_bytes(b"")  # kelvadon's or another program's
    _, first = kelvadon.simulate(run__steps=20, scatterers__density_per_cm=2e5, save=tmp_path)
    _, second = kelvadon.simulate(run__steps=20, scatterers__density_per_cm=2e5, save=str(tmp_path))
    assert (first["provenance"]["file"], second["provenance"]["file"]) == ("kelvadon.002", "kelvadon.003")
    assert second["provenance"]["file_number"] == 3


CHILD = """
import sys, kelvadon
z, _ = kelvadon.simulate(kelvadon_scenario)
sys.stdout.buffer.write(z.tobytes())
"""


@pytest.mark.parametrize("name", ["builtin", "counter_tube"])
def test_same_bytes_with_any_number_of_threads(name):
    dotted = SCENARIOS[name]
    expected = kelvadon.simulate(dotted)[0].tobytes()
    for threads in (1, 4):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, "-c", f"kelvadon_scenario = {dotted!r}\n" + CHILD], env=env,
                               capture_output=True, check=True, timeout=600)
        assert child.stdout == expected, f"OMP_NUM_THREADS={threads}"


def test_runs_on_python_threads_at_once():
    names = ["builtin", "counter_tube", "counter_power_law", "builtin_gaussian_amplitude"]
    alone = {n: kelvadon.simulate(SCENARIOS[n])[0].tobytes() for n in names}
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        together = dict(zip(names, pool.map(lambda n: kelvadon.simulate(SCENARIOS[n])[0].tobytes(), names)))
    assert together == alone


# Builtin runs with their own seeds and angles, alone and then on threads at
# once; prints the number of runs on threads that gave other samples.
BUILTIN_TOGETHER = """
import concurrent.futures, kelvadon
runs = [{"run.steps": 300, "run.seed": seed, "transducers.angle_deg": angle}
        for seed, angle in ((3482, 30), (1, 45), (99, 60), (123456, 75.5))]
alone = [kelvadon.simulate(dict(r))[0].tobytes() for r in runs]
assert len(set(alone)) == len(alone)
differ = 0
for _ in range(3):
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        together = list(pool.map(lambda r: kelvadon.simulate(dict(r))[0].tobytes(), runs))
    differ += sum(a != b for a, b in zip(alone, together))
print(differ)
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_builtin_runs_on_python_threads_go_on_together_with_their_own_samples(threads):
    # Each builtin run draws kelvadon's field from a generator state of its
    # own, on one OpenMP thread (the chunks drawn in turn) or several.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", BUILTIN_TOGETHER], env=env, capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "0\n"


# Scenarios kelvadon-sim warns of: a table whose spline leaves its rows' range
# (on standard error and in the summary), a pulsed gate that misses the
# vessel (in the summary); and one it does not.
WARNED = {
    "overshooting table": {"run.steps": 200, "run.dt_s": 1e-4, "run.generator": "counter", "vessel.shape": "tube",
                           "flow.profile": "parabolic", "flow.waveform": "table",
                           "flow.waveform_table": [[0.2, 30.1], [0.35, 90.5], [0.5, 41.3]], "flow.period_s": 0.7},
    "gate off the vessel": {"run.steps": 200, "run.dt_s": 1e-4, "run.generator": "counter", "vessel.shape": "tube",
                            "flow.profile": "parabolic", "probe.model": "pulsed", "probe.gate_depth_cm": 3.0},
    "quiet": {"run.steps": 200},
}


@pytest.mark.parametrize("name", sorted(WARNED))
def test_the_programs_warnings_are_user_warnings(name, sim_bin, tmp_path):
    dotted = WARNED[name]
    status, out, err = run_program([sim_bin, *program_sets(dotted)], tmp_path)
    assert status == 0, err
    said = []
    for line in (err + out).splitlines():
        if "warning: " in line:
            text = line.split("warning: ", 1)[1]
            if text not in said:
                said.append(text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kelvadon.simulate(dotted)
    got = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert got == said
    assert bool(said) == (name != "quiet")
