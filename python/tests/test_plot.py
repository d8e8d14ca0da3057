"""The sonogram's arrays, the named results and kelvadon.plot on matplotlib Axes."""

import subprocess
import sys

import numpy as np
import pytest

import kelvadon
from conftest import run_program

RUN = {"run.steps": 6000, "vessel.shape": "tube", "flow.profile": "parabolic", "scatterers.density_per_cm": 3e5,
       "transducers.angle_deg": 60, "noise.snr_db": 20}


@pytest.fixture(scope="module")
def run():
    return kelvadon.simulate(RUN)


@pytest.fixture(scope="module")
def pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot
    yield matplotlib.pyplot
    matplotlib.pyplot.close("all")


# --- the module's namespace ---------------------------------------------------------------------------------------

def test_the_namespace_holds_the_public_api_alone():
    public = {n for n in dir(kelvadon) if not n.startswith("_")}
    assert public == set(kelvadon.__all__) | {"plot"}
    # What the module really holds, not only what dir() lists: no np, math, os, Mapping.
    held = {n for n in vars(kelvadon) if not n.startswith("_")} - {"plot"}
    assert held == set(kelvadon.__all__)
    assert {n for n in vars(kelvadon.plot) if not n.startswith("_")} == set(kelvadon.plot.__all__)
    assert kelvadon.plot.__all__ == ["sonogram", "spectrum", "traces"]


def test_matplotlib_is_imported_only_with_kelvadon_plot():
    program = ("import sys, kelvadon\n"
               "z, _ = kelvadon.simulate(run__steps=600)\n"
               "kelvadon.sonogram(z); kelvadon.spectrum(z); from kelvadon import *\n"
               "print('matplotlib' in sys.modules)\n"
               "kelvadon.plot.traces\n"
               "print('matplotlib' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "True"]


# --- named results and the old keys -------------------------------------------------------------------------------

# The keys of the dicts these functions returned, and the attributes that now hold them.
SPECTRUM_KEYS = ["frequency_hz", "power", "power_db", "peak_hz", "mean_hz", "rms_bandwidth_hz", "forward_power",
                 "reverse_power", "total_power", "signal_power", "samples", "rate", "segments", "hop", "bin_width_hz",
                 "window"]
TRACES_KEYS = ["time_s", "mean_hz", "max_hz", "max_forward_hz", "max_reverse_hz", "method", "segments_aliased",
               "segments_at_band_edges"]
INDICES_KEYS = ["beat", "start_s", "end_s", "psv_hz", "edv_hz", "min_hz", "tamax_hz", "pi", "ri", "sd", "sbi",
                "wall_share", "flags", "medians", "period_s", "period_source", "method", "segments_aliased",
                "segments_at_band_edges"]
RENAMED = {"rate": "rate_hz", "hop": "hop_samples"}


@pytest.mark.parametrize("call, keys", [
    (lambda z, s: kelvadon.spectrum(z, scenario=s), SPECTRUM_KEYS),
    (lambda z, s: kelvadon.traces(z, scenario=s), TRACES_KEYS),
    (lambda z, s: kelvadon.indices(z, period=0.05), INDICES_KEYS),
    (lambda z, s: kelvadon.indices(z, period=0.05, scenario=s),
     INDICES_KEYS + ["psv_cm_s", "edv_cm_s", "min_cm_s", "tamax_cm_s"]),
], ids=["spectrum", "traces", "indices", "indices with the geometry"])
def test_old_keys_read_the_new_attributes(run, call, keys):
    z, scenario = run
    result = call(z, scenario)
    assert sorted(result) == sorted(keys) and len(result) == len(keys)
    for key in keys:
        assert key in result
        assert result[key] is getattr(result, RENAMED.get(key, key))
    assert dict(result.items()).keys() == set(keys)
    with pytest.raises(KeyError):
        result["no such key"]


def test_renamed_values_and_the_medians():
    z, scenario = kelvadon.simulate(RUN, run__dt_s=1 / 20000)
    s = kelvadon.spectrum(z, scenario=scenario)
    assert s.rate_hz == s["rate"] == 20000.0 and s.hop_samples == s["hop"] == 128
    assert "rate_hz" not in s and "psv_cm_s" not in kelvadon.indices(z, period=0.05, rate=20000.0)
    ix = kelvadon.indices(z, period=0.05, scenario=scenario)
    assert isinstance(ix.medians, kelvadon.IndexMedians)
    assert ix["medians"]["psv_hz"] == ix.medians.psv_hz == np.median(ix.psv_hz)
    assert np.array_equal(ix.psv_cm_s, ix.psv_hz * kelvadon.velocity_scale(scenario))


# --- the sonogram's arrays ------------------------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:power reaches the edges")
@pytest.mark.parametrize("options", [
    {"baseline": 0.25, "fmax": 6000.0},
    {"baseline": 0.5, "segment": 128},
    {"baseline": 0.1, "fmax": 31000.0 * 0.9, "clutter_filter": 300.0},
    {"rate": 20000.0, "segment": 200, "overlap": 0.25, "window": "hamming"},
], ids=["shifted band", "the rate wide", "past +rate/2, filtered", "fitted, odd bins"])
def test_sonogram_arrays_are_the_spectrum_segment_by_segment(run, options):
    z, _ = run
    got = kelvadon.sonogram(z, **options)
    spectrum_options = {k: v for k, v in options.items() if k not in ("baseline", "fmax")}
    s = kelvadon.spectrum(z, **spectrum_options)
    t = kelvadon.traces(z, **options)
    # One row a segment, at the traces' times; one column a bin of the band.
    assert got.power_db.shape == (s.segments, len(got.frequencies_hz))
    assert np.array_equal(got.times_s, t.time_s)
    assert np.array_equal(got.mean_hz, t.mean_hz) and np.array_equal(got.max_hz, t.max_hz)
    assert got.rate_hz == s.rate_hz and got.bin_width_hz == s.bin_width_hz and got.hop_samples == s.hop_samples
    # The frequencies: whole bins, one apart, from the cell holding the band's bottom to the one holding its top.
    lo, hi = got.band_hz
    width = got.bin_width_hz
    steps = got.frequencies_hz / width
    assert np.array_equal(steps, np.round(steps)) and np.all(np.diff(steps) == 1)
    assert got.frequencies_hz[0] - width / 2 <= lo < got.frequencies_hz[0] + width / 2
    assert got.frequencies_hz[-1] - width / 2 < hi <= got.frequencies_hz[-1] + width / 2
    if "fmax" in options:
        f = options["baseline"]
        assert got.band_hz == pytest.approx((-f / (1 - f) * options["fmax"], options["fmax"]), rel=1e-12)
    elif "baseline" in options:
        assert got.band_hz == (-got.rate_hz / 2, got.rate_hz / 2)
    else:  # fitted: 0 Hz and the traces inside
        assert lo < 0 < hi and lo <= np.min(t.mean_hz) and np.max(t.max_hz) <= hi
    # Each column is the bin of its frequency (its alias past +-rate/2): the
    # segments' mean power is the averaged spectrum's there.
    bins = len(s.frequency_hz)
    index = np.round((got.frequencies_hz + got.rate_hz / 2) / width).astype(int) % bins
    mean = np.mean(10 ** (got.power_db / 10), axis=0)
    assert mean == pytest.approx(s.power[index], rel=1e-9)
    assert got.peak_db >= got.power_db.max() and got.peak_db > s.power_db.max()
    if hi - lo == got.rate_hz:
        assert np.array_equal(got.power_db[:, 0], got.power_db[:, -1])  # -rate/2 and its alias +rate/2


def test_sonogram_rows_average_to_kelvadon_spectrums_csv(spectrum_bin, tmp_path):
    z, scenario = kelvadon.simulate(RUN, save=tmp_path)
    name = scenario["provenance"]["file"]
    status, _, err = run_program([spectrum_bin, name, "--csv", "spectrum.csv", "--clutter-filter", "200",
                                  "--segment", "128"], tmp_path)
    assert status == 0, err
    rows = [line.split(",") for line in (tmp_path / "spectrum.csv").read_text().splitlines()[1:]]
    csv = {float(f): float(db) for f, db in rows}
    got = kelvadon.sonogram(z, scenario=scenario, clutter_filter=200.0, segment=128)
    half = got.rate_hz / 2
    wrapped = (got.frequencies_hz + half) % got.rate_hz - half  # a band past +-rate/2 holds the aliases
    mean_db = 10 * np.log10(np.mean(10 ** (got.power_db / 10), axis=0))
    assert len(got.frequencies_hz) > 10
    # The CSV has 4 decimals.
    assert mean_db == pytest.approx([csv[f] for f in wrapped], abs=5.1e-5)


def test_sonogram_writes_a_file_only_when_given_a_path(run, tmp_path, monkeypatch):
    z, scenario = run
    monkeypatch.chdir(tmp_path)
    quiet = kelvadon.sonogram(z, scenario=scenario)
    assert list(tmp_path.iterdir()) == [] and quiet.path is None
    written = kelvadon.sonogram(z, "positional.png", scenario=scenario)  # the path where it stood
    by_name = kelvadon.sonogram(z, path=tmp_path / "named.pdf", scenario=scenario)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["named.pdf", "positional.png"]
    assert written.path == "positional.png" and by_name.path == str(tmp_path / "named.pdf")
    assert (tmp_path / "positional.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for other in (written, by_name):
        assert np.array_equal(other.power_db, quiet.power_db) and other.band_hz == quiet.band_hz


def test_sonogram_velocity_scale_and_nyquist(run):
    z, scenario = run
    got = kelvadon.sonogram(z, scenario=scenario)
    assert got.cm_s_per_hz == kelvadon.velocity_scale(scenario) and got.nyquist_hz is None
    assert np.array_equal(got.velocities_cm_s, got.frequencies_hz * got.cm_s_per_hz)
    assert kelvadon.sonogram(z, cm_s_per_hz=0.01).cm_s_per_hz == 0.01
    bare = kelvadon.sonogram(z)
    assert bare.cm_s_per_hz is None and bare.velocities_cm_s is None
    pulsed = {**scenario, "probe": {"model": "pulsed"}, "run": {"dt_s": 1 / 8000}}
    assert kelvadon.sonogram(z, scenario=pulsed).nyquist_hz == 4000.0


# --- kelvadon.plot --------------------------------------------------------------------------------------------------

def _velocity_axis(ax):
    (child,) = ax.child_axes
    return child


def test_plot_traces_draws_the_traces_and_a_velocity_axis(run, pyplot):
    z, scenario = run
    t = kelvadon.traces(z, scenario=scenario)
    fig, ax = pyplot.subplots()
    mean, top = kelvadon.plot.traces(ax, t, scenario=scenario)
    assert np.array_equal(mean.get_xdata(), t.time_s) and np.array_equal(mean.get_ydata(), t.mean_hz)
    assert np.array_equal(top.get_xdata(), t.time_s) and np.array_equal(top.get_ydata(), t.max_hz)
    assert mean.get_linestyle() != top.get_linestyle()
    assert [x.get_text() for x in ax.get_legend().get_texts()] == ["mean frequency", "maximum frequency"]
    fig.canvas.draw()
    k = kelvadon.velocity_scale(scenario)
    assert _velocity_axis(ax).get_ylim() == pytest.approx(np.array(ax.get_ylim()) * k, rel=1e-12)
    assert _velocity_axis(ax).get_ylabel() == "velocity (cm/s)"
    # From the samples, without a scale: no velocity axis.
    fig, ax = pyplot.subplots()
    mean, _ = kelvadon.plot.traces(ax, z, fraction=0.99)
    assert np.array_equal(mean.get_ydata(), kelvadon.traces(z, fraction=0.99).mean_hz) and ax.child_axes == []


def test_plot_spectrum_draws_the_spectrum_with_velocity_on_top(run, pyplot):
    z, scenario = run
    s = kelvadon.spectrum(z, scenario=scenario)
    fig, ax = pyplot.subplots()
    line = kelvadon.plot.spectrum(ax, s, cm_s_per_hz=0.02)
    kelvadon.plot.spectrum(ax, z, segment=128, cm_s_per_hz=0.02)  # a second one adds no second axis
    assert np.array_equal(line.get_xdata(), s.frequency_hz) and np.array_equal(line.get_ydata(), s.power_db)
    fig.canvas.draw()
    assert _velocity_axis(ax).get_xlim() == pytest.approx(np.array(ax.get_xlim()) * 0.02, rel=1e-12)


def test_plot_sonogram_shows_the_band_in_db_re_the_peak(run, pyplot, tmp_path):
    z, scenario = run
    got = kelvadon.sonogram(z, scenario=scenario, traces=True)
    fig, ax = pyplot.subplots()
    image = kelvadon.plot.sonogram(ax, got, traces=True, range_db=50.0)
    assert np.array_equal(image.get_array(), (got.power_db - got.peak_db).T)
    assert image.get_clim() == (-50.0, 0.0)
    # The frequency limits are the band; the image's cells are the bins, centred on their frequencies.
    assert ax.get_ylim() == got.band_hz
    left, right, bottom, top = image.get_extent()
    width, step = got.bin_width_hz, got.hop_samples / got.rate_hz
    assert (bottom, top) == (got.frequencies_hz[0] - width / 2, got.frequencies_hz[-1] + width / 2)
    assert (left, right) == pytest.approx((got.times_s[0] - step / 2, got.times_s[-1] + step / 2), rel=1e-12)
    assert bottom <= got.band_hz[0] and got.band_hz[1] <= top
    mean, top_line = ax.get_lines()
    assert np.array_equal(mean.get_ydata(), got.mean_hz) and np.array_equal(top_line.get_ydata(), got.max_hz)
    fig.canvas.draw()
    velocity = _velocity_axis(ax)
    assert velocity.get_ylim() == pytest.approx(np.array(got.band_hz) * got.cm_s_per_hz, rel=1e-12)
    assert fig.axes[-1].get_ylabel() == "dB re the record's peak"
    fig.savefig(tmp_path / "sonogram.png")
    assert (tmp_path / "sonogram.png").stat().st_size > 0


def test_plot_sonogram_marks_a_pulsed_records_nyquist_limit(run, pyplot):
    z, scenario = run
    pulsed = {**scenario, "probe": {"model": "pulsed"}, "run": {"dt_s": 1 / 8000}}
    fig, ax = pyplot.subplots()
    kelvadon.plot.sonogram(ax, z, scenario=pulsed, baseline=0.25, fmax=6000.0, colorbar=False)
    marks = sorted(line.get_ydata()[0] for line in ax.get_lines())
    assert ax.get_ylim() == (-2000.0, 6000.0) and marks == [4000.0]  # -4000 Hz lies below the band
    with pytest.raises(TypeError):
        kelvadon.plot.sonogram(ax, kelvadon.sonogram(z), fmax=3000.0)
