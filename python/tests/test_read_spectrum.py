"""kelvadon.read and kelvadon.spectrum against the files and kelvadon-spectrum."""

import re

import numpy as np
import pytest

import kelvadon
from conftest import run_program

RUN = {"run.steps": 1200, "vessel.shape": "tube", "flow.profile": "parabolic", "scatterers.density_per_cm": 3e5,
       "transducers.angle_deg": 60}


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    directory = tmp_path_factory.mktemp("saved")
    z, scenario = kelvadon.simulate(RUN, save=directory)
    return directory / scenario["provenance"]["file"], z, scenario


def test_read_gives_back_a_saved_run(saved):
    path, z, scenario = saved
    read_z, read_scenario = kelvadon.read(path)
    assert read_z.dtype == np.complex64 and read_z.tobytes() == z.tobytes()
    assert read_scenario == scenario
    assert kelvadon.read(str(path))[0].tobytes() == z.tobytes()


def test_read_without_a_sidecar(saved, tmp_path):
    path, z, _ = saved
    bare = tmp_path / "kelvadon.001"
    bare.write_bytes(path.read_bytes())
    read_z, read_scenario = kelvadon.read(bare)
    assert read_z.tobytes() == z.tobytes() and read_scenario is None


@pytest.mark.parametrize("content", [
    b"",
    b"\0" * 7,
    np.array([1 + 1j, np.nan], dtype=np.complex64).tobytes(),
], ids=["empty", "half a pair", "not finite"])
def test_read_refuses_what_kelvadon_spectrum_refuses(content, spectrum_bin, tmp_path):
    (tmp_path / "bad.iq").write_bytes(content)
    status, _, err = run_program([spectrum_bin, "bad.iq"], tmp_path)
    assert status == 255
    with pytest.raises(ValueError) as caught:
        kelvadon.read(tmp_path / "bad.iq")
    # The program names the file as it was given, here the full path.
    assert str(caught.value).replace(str(tmp_path) + "/", "") == err[len("error: "):].rstrip("\n")


def test_read_of_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        kelvadon.read(tmp_path / "kelvadon.001")


OPTIONS = {
    "defaults": {},
    "blackman": {"segment": 128, "overlap": 0.75, "window": "blackman", "rate": 20000.0},
    "rectangular": {"segment": 64, "overlap": 0.0, "window": "rectangular"},
    "hamming": {"segment": 512, "overlap": 0.3, "window": "hamming", "rate": 1 / 3e-5},
    "clutter filter": {"clutter_filter": 150.0, "segment": 128},
}


# The program's options by the names of the module's arguments.
PYTHON_NAMES = {"--rate": "rate", "--segment": "segment", "--overlap": "overlap", "--window": "window",
                "--clutter-filter": "clutter_filter", "--max-method": "method", "--max-fraction": "fraction",
                "--max-margin": "margin_db", "--range": "range_db", "--baseline": "baseline", "--fmax": "fmax"}


def program_options(options):
    option_of = {name: option for option, name in PYTHON_NAMES.items()}
    args = []
    for key, value in options.items():
        args += [option_of[key], repr(value) if isinstance(value, float) else str(value)]
    return args


def as_python_says(program_message):
    """The program's message with its options named as the module's arguments."""
    return re.sub(r"--[a-z-]+", lambda m: PYTHON_NAMES.get(m.group(0), m.group(0)), program_message)


def summary_value(summary, label):
    for line in summary.splitlines():
        if line.startswith(label):
            return line[len(label):].strip()
    raise AssertionError(f"no {label!r} in the summary")


@pytest.fixture(scope="module", params=sorted(OPTIONS))
def both_spectra(request, saved, spectrum_bin, tmp_path_factory):
    """One option set's spectrum from the program (its CSV and summary) and
    from the module, for the checks below, each of which runs on its own."""
    path, z, _ = saved
    options = OPTIONS[request.param]
    directory = tmp_path_factory.mktemp("spectrum")
    status, summary, err = run_program(
        [spectrum_bin, str(path), "--no-sidecar", "--csv", "spectrum.csv", *program_options(options)], directory)
    assert status == 0, err
    return kelvadon.spectrum(z, **options), summary, (directory / "spectrum.csv").read_text().splitlines()


def test_spectrum_csv_is_kelvadon_spectrums(both_spectra):
    s, _, rows = both_spectra
    assert rows[0] == "frequency_hz,power_db"
    ours = [f"{f:.10g},{p:.4f}" for f, p in zip(s["frequency_hz"], s["power_db"])]
    assert ours == rows[1:]


def test_power_db_is_ten_log10_of_power(both_spectra):
    # power_db comes from the C library's log10, NumPy's may be another
    # routine (its vector builds differ by an ulp): they agree to a few ulp.
    s, _, _ = both_spectra
    np.testing.assert_allclose(s["power_db"], 10 * np.log10(s["power"]), rtol=1e-14, atol=1e-12)


@pytest.mark.parametrize("label, key, form", [
    ("peak frequency", "peak_hz", "{:.1f} Hz"),
    ("mean frequency", "mean_hz", "{:.1f} Hz"),
    ("rms bandwidth", "rms_bandwidth_hz", "{:.1f} Hz"),
    ("forward power", "forward_power", "{:.6g} ("),
    ("reverse power", "reverse_power", "{:.6g} ("),
    ("signal power", "signal_power", "{:.6g} ("),
])
def test_summary_value_is_kelvadon_spectrums(both_spectra, label, key, form):
    s, summary, _ = both_spectra
    assert summary_value(summary, label).startswith(form.format(s[key]))
    if not form.endswith("("):
        assert summary_value(summary, label) == form.format(s[key])


def test_spectrum_line_is_kelvadon_spectrums(both_spectra):
    s, summary, _ = both_spectra
    assert summary_value(summary, "spectrum") == (
        f"{s['segments']} segments of {len(s['power'])} samples, hop {s['hop']}, {s['window']} window, "
        f"bin width {s['bin_width_hz']:.6g} Hz")


def test_spectrum_takes_any_array_of_samples(saved):
    _, z, _ = saved
    expected = kelvadon.spectrum(z)
    for same in (z.astype(np.complex128), list(z)):
        got = kelvadon.spectrum(same)
        assert np.array_equal(got["power"], expected["power"]) and got["mean_hz"] == expected["mean_hz"]


@pytest.mark.parametrize("options, samples", [
    ({"segment": 5}, None),
    ({"segment": 2}, None),
    ({"overlap": 1.0}, None),
    ({"overlap": -0.25}, None),
    ({"window": "kaiser"}, None),
    ({"rate": 0.0}, None),
    ({"rate": float("inf")}, None),
    ({"clutter_filter": 16000.0}, None),
    ({"clutter_filter": 0.0}, None),
    ({}, 100),
], ids=["odd segment", "short segment", "overlap 1", "negative overlap", "unknown window", "rate 0",
        "rate infinite", "filter at half the rate", "filter at 0", "fewer samples than a segment"])
def test_spectrum_refuses_what_kelvadon_spectrum_refuses(options, samples, saved, spectrum_bin, tmp_path):
    _, z, _ = saved
    z = z[:samples]
    (tmp_path / "z.iq").write_bytes(z.tobytes())
    status, _, err = run_program([spectrum_bin, "z.iq", *program_options(options)], tmp_path)
    assert status == 255
    with pytest.raises(ValueError) as caught:
        kelvadon.spectrum(z, **options)
    # The same message, naming the argument as Python does: "segment must
    # be ...", not "--segment must be ...".
    assert str(caught.value) == as_python_says(err[len("error: "):].rstrip("\n"))
    assert "--" not in str(caught.value)
    for name in options:
        assert name in str(caught.value)


def test_spectrum_refuses_samples_that_are_not_finite(saved):
    _, z, _ = saved
    bad = z.copy()
    bad[7] = np.inf
    with pytest.raises(ValueError, match="^sample 7 is not a finite number$"):
        kelvadon.spectrum(bad)
    with pytest.raises(ValueError, match="one-dimensional"):
        kelvadon.spectrum(z.reshape(-1, 2))


@pytest.fixture(scope="module")
def noisy():
    z, _ = kelvadon.simulate(RUN, noise__snr_db=15.0)
    return z


TRACE_OPTIONS = {
    "defaults": {},
    "fraction": {"fraction": 0.8, "segment": 128, "overlap": 0.75},
    "threshold": {"method": "threshold", "margin_db": 6.0, "window": "blackman"},
    "filtered": {"method": "threshold", "clutter_filter": 200.0},
}


@pytest.mark.parametrize("name", sorted(TRACE_OPTIONS))
def test_traces_are_kelvadon_spectrums(name, noisy, spectrum_bin, tmp_path):
    options = TRACE_OPTIONS[name]
    (tmp_path / "z.iq").write_bytes(noisy.tobytes())
    status, _, err = run_program([spectrum_bin, "z.iq", "--trace", "trace.csv", *program_options(options)], tmp_path)
    assert status == 0, err
    t = kelvadon.traces(noisy, **options)
    assert t["method"] == options.get("method", "percentile")
    rows = (tmp_path / "trace.csv").read_text().splitlines()
    assert rows[0] == "time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz"

    def cell(v):  # a direction's envelope, empty where it holds nothing (NaN here)
        return "" if np.isnan(v) else f"{v:.4f}"

    assert [f"{a:.10g},{b:.4f},{c:.4f},{cell(d)},{cell(e)}"
            for a, b, c, d, e in zip(t["time_s"], t["mean_hz"], t["max_hz"], t["max_forward_hz"],
                                     t["max_reverse_hz"])] == rows[1:]
    assert len(rows) - 1 == kelvadon.spectrum(noisy, **{k: v for k, v in options.items()
                                                       if k not in ("method", "fraction", "margin_db")})["segments"]


@pytest.mark.parametrize("options", [{"method": "median"}, {"fraction": 0.25}, {"margin_db": 0.0}],
                         ids=["unknown method", "fraction below one half", "no margin"])
def test_traces_refuse_what_kelvadon_spectrum_refuses(options, noisy, spectrum_bin, tmp_path):
    (tmp_path / "z.iq").write_bytes(noisy.tobytes())
    status, _, err = run_program([spectrum_bin, "z.iq", "--trace", "t.csv", *program_options(options)], tmp_path)
    assert status == 255
    with pytest.raises(ValueError) as caught:
        kelvadon.traces(noisy, **options)
    assert str(caught.value) == as_python_says(err[len("error: "):].rstrip("\n"))
    assert str(caught.value).startswith(("unknown method", "fraction must", "margin_db must"))


@pytest.mark.parametrize("options", [
    {},
    {"baseline": 0.125, "fmax": 6000.0, "range_db": 50.0, "traces": True},
    {"baseline": 0.0625, "size": (640, 480), "segment": 128},
    {"baseline": 0.9, "fmax": 3200.0},
], ids=["default", "shifted and scaled, with traces", "shifted", "the rate wide, fmax / (1 - F) rounding up"])
def test_sonogram_is_kelvadon_spectrums_picture(saved, spectrum_bin, tmp_path, options):
    path, z, _ = saved
    args = ["--no-sidecar", "--png", "program.png"]
    for key, value in options.items():
        if key == "traces":
            args += ["--overlay-traces"]
        elif key == "size":
            args += ["--size", f"{value[0]}x{value[1]}"]
        else:
            option = {"range_db": "range"}.get(key, key)
            args += ["--" + option, repr(value) if isinstance(value, float) else str(value)]
    status, _, err = run_program([spectrum_bin, str(path), *args], tmp_path)
    assert status == 0, err
    kelvadon.sonogram(z, tmp_path / "module.png", title=path.name, **options)
    assert (tmp_path / "module.png").read_bytes() == (tmp_path / "program.png").read_bytes()


def test_sonogram_refuses_a_band_wider_than_the_rate_and_writes_nothing(saved, tmp_path):
    _, z, _ = saved
    with pytest.raises(ValueError, match="^fmax 20000 Hz is above what the sample rate"):
        kelvadon.sonogram(z, tmp_path / "s.png", fmax=20000.0)
    with pytest.raises(ValueError, match="^baseline must be a fraction"):
        kelvadon.sonogram(z, tmp_path / "s.png", baseline=1.0)
    with pytest.raises(ValueError, match=r"^fmax 1e-300 Hz makes the picture's band 2e-300 Hz wide with the baseline "
                                         r"at 0.5, narrower than two bins of the spectrum \(bin width 125 Hz\)"):
        kelvadon.sonogram(z, tmp_path / "s.png", fmax=1e-300)
    assert list(tmp_path.iterdir()) == []


def test_sonogram_writes_the_format_its_name_asks_for_and_refuses_others(saved, tmp_path):
    _, z, _ = saved
    for name, start in [("s.svg", b"<?xml"), ("s.PDF", b"%PDF"), ("s.Png", b"\x89PNG")]:
        kelvadon.sonogram(z, tmp_path / name)
        assert (tmp_path / name).read_bytes().startswith(start), name
    for name in ["s.jpg", "s"]:
        with pytest.raises(ValueError, match=r"^path .*: a figure is written as PNG, SVG or PDF; end its name in "
                                             r"\.png, \.svg or \.pdf$"):
            kelvadon.sonogram(z, tmp_path / name)
        assert not (tmp_path / name).exists()
