"""kelvadon.indices against kelvadon-spectrum's --indices and the closed forms."""

import csv

import numpy as np
import pytest

import kelvadon
from conftest import run_program

RATE = 8000.0
F0, M, PERIOD = 1500.0, 0.5, 0.8


def swinging_tone(seconds=4.2):
    """A tone at F0 (1 + M cos(2 pi t / PERIOD)) over faint noise."""
    t = np.arange(int(seconds * RATE)) / RATE
    phase = 2 * np.pi * F0 * (t + M * PERIOD / (2 * np.pi) * np.sin(2 * np.pi * t / PERIOD))
    noise = np.random.default_rng(3).normal(0.0, 0.01, (2, t.size))
    return (np.exp(1j * phase) + noise[0] + 1j * noise[1]).astype(np.complex64)


SCENARIO = {"run": {"dt_s": 1 / RATE}, "flow": {"period_s": PERIOD},
            "wave": {"frequency_hz": 1e7, "speed_cm_s": 158000.0},
            "transducers": {"distance1_cm": 100.0, "distance2_cm": 100.0, "angle_deg": 60.0},
            "sample_volume": {"start_cm": -0.05, "length_cm": 0.1}}


def test_the_indices_are_the_programs(tmp_path, spectrum_bin):
    z = swinging_tone()
    (tmp_path / "tone.001").write_bytes(z.tobytes())
    status, out, err = run_program([spectrum_bin, "tone.001", "--no-sidecar", "--rate", "8000", "--period", "0.8",
                                    "--indices", "beats.csv"], tmp_path)
    assert status == 0, err
    with open(tmp_path / "beats.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    got = kelvadon.indices(z, rate=RATE, period=PERIOD)
    assert got["period_source"] == "period" and got["period_s"] == PERIOD and got["method"] == "percentile"
    assert len(rows) == len(got["beat"]) == 4
    for i, row in enumerate(rows):
        assert int(row["beat"]) == got["beat"][i] == i + 1
        for key in ("start_s", "end_s", "psv_hz", "edv_hz", "min_hz", "tamax_hz", "pi", "ri", "sd", "sbi"):
            # The CSV's digits: 4 decimals for Hz, 6 for the ratios.
            assert float(row[key]) == pytest.approx(got[key][i], abs=1e-4), key
        assert row["flags"] == got["flags"][i] == ""
    assert got["medians"]["pi"] == pytest.approx(2 * M, rel=0.03)
    assert got["medians"]["ri"] == pytest.approx(2 * M / (1 + M), rel=0.03)
    assert got["medians"]["sd"] == pytest.approx((1 + M) / (1 - M), rel=0.03)
    assert "psv_cm_s" not in got


def test_a_net_reverse_beat_has_no_pi_and_the_wall_warns():
    # f = F0 (-0.2 + 0.5 cos): the time-averaged maximum is reverse in every
    # beat, so PI, RI and S/D are NaN while the speeds stand.
    t = np.arange(int(4.2 * RATE)) / RATE
    phase = 2 * np.pi * F0 * (-0.2 * t + 0.5 * PERIOD / (2 * np.pi) * np.sin(2 * np.pi * t / PERIOD))
    got = kelvadon.indices(np.exp(1j * phase), rate=RATE, period=PERIOD)
    assert len(got["beat"]) >= 3 and np.all(got["tamax_hz"] < 0)
    assert np.all(np.isnan(got["pi"])) and np.all(np.isnan(got["ri"])) and np.all(np.isnan(got["sd"]))
    assert got["medians"]["pi"] is None and got["medians"]["ri"] is None
    # A still wall's echo ten times the blood's power: a warning names the filter.
    walled = swinging_tone() + np.sqrt(10.0)
    with pytest.warns(UserWarning, match="within two bins of 0 Hz.*give clutter_filter"):
        w = kelvadon.indices(walled, rate=RATE, period=PERIOD)
    assert np.all(w["wall_share"] > 0.5)
    assert all("wall" in f.split() for f in w["flags"])


def test_the_period_and_the_speeds_from_a_scenario_or_the_trace():
    z = swinging_tone()
    from_scenario = kelvadon.indices(z, rate=RATE, scenario=SCENARIO)
    assert from_scenario["period_source"] == "scenario" and from_scenario["period_s"] == PERIOD
    cm_s_per_hz = 158000.0 / 1e7 / 1.5  # lambda / (1 + cos 60), far from the transducer points
    np.testing.assert_allclose(from_scenario["psv_cm_s"], from_scenario["psv_hz"] * cm_s_per_hz, rtol=1e-3)
    found = kelvadon.indices(z, rate=RATE)
    assert found["period_source"] == "trace" and found["period_s"] == pytest.approx(PERIOD, rel=5e-3)
    assert kelvadon.indices(z, rate=RATE, scenario=SCENARIO, period=0.8)["period_source"] == "period"


def test_reverse_flow_has_no_s_over_d_and_a_steady_tone_no_period():
    # Frequencies from -0.5 F0 to 1.5 F0: EDV below 0 in every beat.
    t = np.arange(int(4.2 * RATE)) / RATE
    phase = 2 * np.pi * F0 * (0.5 * t + PERIOD / (2 * np.pi) * np.sin(2 * np.pi * t / PERIOD))
    got = kelvadon.indices(np.exp(1j * phase), rate=RATE, period=PERIOD)
    assert len(got["beat"]) >= 3 and np.all(np.isnan(got["sd"])) and got["medians"]["sd"] is None
    assert np.all(got["edv_hz"] < 0)
    steady = np.exp(2j * np.pi * 1000.0 * t)
    with pytest.raises(ValueError, match="no heartbeat period shows"):
        kelvadon.indices(steady, rate=RATE)
    with pytest.raises(ValueError, match="the period must be above 0 s"):
        kelvadon.indices(steady, rate=RATE, period=-1.0)
    # A period is at least four trace hops (128 samples at 8 kHz: 0.064 s)
    # and at most the record's 4.2 s.
    for bad in (1e-9, 0.06, 4.3, 1e300):
        with pytest.raises(ValueError, match=r"period .* s is out of range: from 0\.064 s \(four trace hops of "
                                             r"0\.016 s\) to 4\.2 s \(the record's length\)"):
            kelvadon.indices(steady, rate=RATE, period=bad)
    # A trace that never rises has no upstroke, so no beat.
    flat = kelvadon.indices(steady, rate=RATE, period=1.0)
    assert len(flat["beat"]) == 0 and flat["medians"]["pi"] is None


# A tube seen with a pulsing flow: by a pulsed probe (one beam at 60 degrees,
# the first point not used, so the scenario has no distance1_cm) and by a
# continuous-wave pair with both points above the vessel (angle1_deg);
# 1.5 s of record at a PRF of 8 kHz, three periods of 0.5 s.
PULSING = {"run": {"steps": 12000, "dt_s": 1.25e-4},
           "wave": {"frequency_hz": 5e6, "speed_cm_s": 154000.0},
           "transducers": {"distance2_cm": 3.0, "angle_deg": 60.0},
           "vessel": {"shape": "tube", "radius_cm": 0.2},
           "scatterers": {"density_per_cm": 2e4},
           "flow": {"profile": "parabolic", "waveform": "harmonics", "period_s": 0.5,
                    "harmonics": [[40.0, 0.0], [25.0, 0.0], [10.0, 90.0]]}}


@pytest.mark.parametrize("probe", [{"probe__model": "pulsed"},
                                   {"transducers__angle1_deg": 55.0, "transducers__angle_deg": 65.0}],
                         ids=["pulsed", "pencil"])
def test_the_speeds_are_the_programs_for_a_probe(tmp_path, spectrum_bin, probe):
    z, scenario = kelvadon.simulate(PULSING, save=tmp_path, **probe)
    name = scenario["provenance"]["file"]
    title = name + ": sonogram and averaged spectrum"
    status, out, err = run_program([spectrum_bin, name, "--indices", "beats.csv", "--png", "program.png",
                                    "--title", title], tmp_path)
    assert status == 0, err
    assert "8000 Hz, from kelvadon.001.toml (1 / dt_s)" in out
    # The picture: the rate (the PRF, 1 / dt_s), the velocity axes and a
    # pulsed probe's Nyquist limit come from the scenario as the program
    # takes them from the sidecar; the rate and scale given outright draw
    # the same but for the Nyquist limit, which they do not give.
    kelvadon.sonogram(z, tmp_path / "module.png", scenario=scenario, title=title)
    assert (tmp_path / "module.png").read_bytes() == (tmp_path / "program.png").read_bytes()
    kelvadon.sonogram(z, tmp_path / "given.png", rate=8000.0, cm_s_per_hz=kelvadon.velocity_scale(scenario),
                      title=title)
    pulsed = probe.get("probe__model") == "pulsed"
    assert ((tmp_path / "given.png").read_bytes() == (tmp_path / "program.png").read_bytes()) != pulsed
    with open(tmp_path / "beats.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    got = kelvadon.indices(z, scenario=scenario)
    assert got["period_source"] == "scenario" and got["period_s"] == 0.5
    assert len(rows) == len(got["beat"]) >= 1
    for i, row in enumerate(rows):
        assert int(row["beat"]) == got["beat"][i]
        for key in ("start_s", "end_s", "psv_hz", "edv_hz", "min_hz", "tamax_hz", "pi", "ri", "sbi",
                    "psv_cm_s", "edv_cm_s", "min_cm_s", "tamax_cm_s"):
            # The CSV's 4 decimals for Hz and cm/s, 6 for the ratios.
            assert float(row[key]) == pytest.approx(got[key][i], abs=1e-4), key
    # The scale of each: lambda / (2 cos theta) along the pulsed beam (theta
    # the angle from the sample volume's centre (0.05, 0) to the second
    # point), lambda / K of the pair, K the sum of the cosines of the
    # directions from that centre to its points.
    def cosine(distance, degrees):
        x, y = distance * np.cos(np.radians(degrees)) - 0.05, distance * np.sin(np.radians(degrees))
        return x / np.hypot(x, y)
    if "probe__model" in probe:
        assert "distance1_cm" not in scenario["transducers"]
        factor = 2 * cosine(3.0, 60.0)
    else:
        assert scenario["transducers"]["angle1_deg"] == 55.0
        factor = cosine(2.0, 55.0) + cosine(3.0, 65.0)
    np.testing.assert_allclose(got["psv_cm_s"], got["psv_hz"] * 154000.0 / 5e6 / factor, rtol=1e-12)
    assert kelvadon.velocity_scale(scenario) == pytest.approx(154000.0 / 5e6 / factor, rel=1e-12)


def test_the_velocity_scale_needs_the_carrier_and_geometry():
    assert kelvadon.velocity_scale(SCENARIO) == pytest.approx(158000.0 / 1e7 / 1.5, rel=1e-3)
    assert kelvadon.velocity_scale({"wave": SCENARIO["wave"]}) is None
    # A pulsed probe's needs no first point; the point model's does.
    no_first = {**SCENARIO, "transducers": {"distance2_cm": 3.0, "angle_deg": 60.0}}
    assert kelvadon.velocity_scale(no_first) is None
    assert kelvadon.velocity_scale({**no_first, "probe": {"model": "pulsed"}}) is not None
    # A pulsed beam square to the flow: 2 cos 90 deg is some 1e-16, below the
    # 1e-6 that a scale needs (lambda / K would be 1e14 cm/s per Hz).
    square = {**no_first, "transducers": {"distance2_cm": 3.0, "angle_deg": 90.0}, "probe": {"model": "pulsed"}}
    assert kelvadon.velocity_scale(square) is None
    with pytest.raises(TypeError, match="scenario is a dict"):
        kelvadon.velocity_scale("examples/pencil_probe.toml")


def _toml_of(scenario):
    """A scenario dict as sidecar TOML (the few kinds of value used here)."""
    def value(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return '"' + v + '"'
        return repr(float(v)) if v == v else "nan"
    lines = []
    for table, entries in scenario.items():
        if isinstance(entries, dict):
            lines.append(f"[{table}]")
            lines += [f"{k} = {value(v)}" for k, v in entries.items()]
        else:
            lines.insert(0, f"{table} = {value(entries)}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("table, change, message", [
    ("wave", {"frequency_hz": "1e7"}, "scenario['wave']['frequency_hz'] must be a number"),
    ("wave", {"frequency_hz": float("nan")}, "scenario['wave']['frequency_hz'] must be a number"),
    ("wave", {"frequency_hz": 0.0}, "scenario['wave']['frequency_hz'] must be above 0"),
    ("wave", {"speed_cm_s": -158000.0}, "scenario['wave']['speed_cm_s'] must be above 0"),
    ("transducers", {"angle_deg": True}, "scenario['transducers']['angle_deg'] must be a number"),
    ("sample_volume", 0.1, "scenario['sample_volume'] must be a table (a dict), not float"),
    ("probe", {"model": "cw"}, "scenario['probe']['model'] must be \"point\", \"beams\" or \"pulsed\", not 'cw'"),
], ids=["carrier a string", "carrier nan", "carrier 0", "speed negative", "angle true", "volume not a table",
        "unknown probe"])
def test_a_scenario_the_program_refuses_raises(table, change, message, tmp_path, spectrum_bin):
    # As spectrum(scenario=...) raises for a run.dt_s it cannot take, and as
    # kelvadon-spectrum refuses the same sidecar beside a record.
    bad = dict(SCENARIO)
    bad[table] = {**SCENARIO.get(table, {}), **change} if isinstance(change, dict) else change
    with pytest.raises(ValueError) as caught:
        kelvadon.velocity_scale(bad)
    assert str(caught.value) == message
    with pytest.raises(ValueError):
        kelvadon.indices(swinging_tone(1.0), period=PERIOD, scenario=bad)
    with pytest.raises(ValueError):
        kelvadon.spectrum(swinging_tone(1.0), scenario={"run": {"dt_s": "1/8000"}})
    (tmp_path / "tone.001").write_bytes(swinging_tone(1.0).tobytes())
    (tmp_path / "tone.001.toml").write_text(_toml_of(bad))
    status, _, err = run_program([spectrum_bin, "tone.001", "--velocity", "--csv", "s.csv"], tmp_path)
    assert status == 255 and err.startswith("error: tone.001.toml"), err


def test_the_rate_is_the_scenarios_unless_given(tmp_path, spectrum_bin):
    # A run at 8 kHz: its spectrum, traces and indices with the scenario are
    # those at its own rate, as kelvadon-spectrum reads them beside its sidecar.
    z, scenario = kelvadon.simulate(PULSING, save=tmp_path, run__steps=4000)
    name = scenario["provenance"]["file"]
    status, out, err = run_program([spectrum_bin, name, "--csv", "spectrum.csv"], tmp_path)
    assert status == 0, err
    rows = (tmp_path / "spectrum.csv").read_text().splitlines()[1:]
    s = kelvadon.spectrum(z, scenario=scenario)
    assert s["rate"] == 8000.0 and s["bin_width_hz"] == 8000.0 / 256
    assert [float(r.split(",")[0]) for r in rows] == pytest.approx(s["frequency_hz"], abs=1e-4)
    at_rate = kelvadon.spectrum(z, rate=8000.0)
    assert s["power"].tobytes() == at_rate["power"].tobytes() and s["mean_hz"] == at_rate["mean_hz"]
    t = kelvadon.traces(z, scenario=scenario)
    assert t["time_s"].tobytes() == kelvadon.traces(z, rate=8000.0)["time_s"].tobytes()
    # A rate given wins, as --rate does; without a scenario or without its
    # run.dt_s (the default step) the rate is 32000 Hz.
    assert kelvadon.spectrum(z, rate=16000.0, scenario=scenario)["rate"] == 16000.0
    assert kelvadon.traces(z, rate=16000.0, scenario=scenario)["time_s"][0] == 128 / 16000.0
    assert kelvadon.spectrum(z)["rate"] == 32000.0
    assert kelvadon.spectrum(z, scenario={"flow": {"period_s": 0.5}})["rate"] == 32000.0
    for dt, message in [(0.0, r"scenario\['run'\]\['dt_s'\] must be above 0 s, not 0$"),
                        (-1.25e-4, r"must be above 0 s, not -0.000125$"),
                        (float("nan"), r"must be above 0 s, not nan$"),
                        (1e-13, r"scenario\['run'\]\['dt_s'\] 1e-13 s is out of range: the sample rate is from"),
                        ("fast", r"scenario\['run'\]\['dt_s'\] must be a number, not str$")]:
        bad = {**scenario, "run": {**scenario["run"], "dt_s": dt}}
        for call in (kelvadon.spectrum, kelvadon.traces, kelvadon.indices):
            with pytest.raises(ValueError, match=message):
                call(z, scenario=bad)
        with pytest.raises(ValueError, match=message):
            kelvadon.sonogram(z, tmp_path / "bad.png", scenario=bad)
    assert not (tmp_path / "bad.png").exists()


def test_a_velocity_scale_given_outright_wins_over_the_scenarios(tmp_path):
    # The scenario gives both the rate and a velocity scale; a scale given
    # as well, and different, draws the velocity axis, the scenario still
    # giving the rate: the picture of the rate and that scale alone, not the
    # scenario's.
    z = swinging_tone(1.0)
    own = kelvadon.velocity_scale(SCENARIO)
    assert own is not None and own > 0
    given = 2.5 * own
    kelvadon.sonogram(z, tmp_path / "both.png", scenario=SCENARIO, cm_s_per_hz=given)
    kelvadon.sonogram(z, tmp_path / "given.png", rate=RATE, cm_s_per_hz=given)
    kelvadon.sonogram(z, tmp_path / "scenario.png", scenario=SCENARIO)
    both = (tmp_path / "both.png").read_bytes()
    assert both == (tmp_path / "given.png").read_bytes()
    assert both != (tmp_path / "scenario.png").read_bytes()


def test_the_wall_warning_counts_the_beats_as_the_program_does(tmp_path, spectrum_bin):
    # One beat of a tone under a still wall's echo: "1 of 1 beat", as the
    # program's warning says it.
    walled = (swinging_tone(seconds=1.7) + np.sqrt(10.0)).astype(np.complex64)
    with pytest.warns(UserWarning) as caught:
        got = kelvadon.indices(walled, rate=RATE, period=PERIOD)
    assert len(got["beat"]) == 1 and "_wall_warning" not in got
    texts = [str(w.message) for w in caught]
    assert texts == ["in 1 of 1 beat more than half the power lies within two bins of 0 Hz, and the indices measure "
                     "it: a wall's echo, unfiltered (give clutter_filter), or blood standing nearly still"]
    (tmp_path / "walled.001").write_bytes(walled.tobytes())
    status, out, err = run_program([spectrum_bin, "walled.001", "--no-sidecar", "--rate", "8000", "--period", "0.8",
                                    "--indices", "beats.csv"], tmp_path)
    assert status == 0, err
    assert err == ("warning: --indices: " + texts[0].replace("clutter_filter", "--clutter-filter HZ") + "\n")
