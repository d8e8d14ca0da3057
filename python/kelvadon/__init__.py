"""kelvadon for Python: the quadrature Doppler simulator and its spectrum analysis.

    z, scenario = kelvadon.simulate("examples/tube_parabolic.toml", run__steps=4000)
    s = kelvadon.spectrum(z, scenario=scenario)  # at the run's rate, 1 / run.dt_s

The numbers are those of the programs (kelvadon-sim, kelvadon-spectrum): the
module is built from the same library. The results are named objects whose
attributes carry their units in their names (s.rate_hz); until the next
release they also read as the dicts of before (s["rate"], ix["psv_hz"]).
kelvadon.plot draws them on matplotlib Axes.
"""

import dataclasses as _dataclasses
import math as _math
import numbers as _numbers
import operator as _operator
import os as _os
import warnings as _warnings
from collections.abc import Mapping as _Mapping

import numpy as _np

from . import _core
from ._core import IsaError, ScenarioError

__version__ = _core.__version__
_D = _core.DEFAULTS  # kelvadon-spectrum's defaults, by these functions' argument names

# The keys read from a scenario dict, by the names the simulator gives them.
_RUN, _DT_S = _core.dt_key
_PROBE, _MODEL = _core.probe_model_key
_GEOMETRY_TABLES = tuple(_core.geometry_tables)

__all__ = ["simulate", "read", "spectrum", "traces", "indices", "sonogram", "velocity_scale", "kernel", "ScenarioError",
           "IsaError", "SpectrumResult", "TracesResult", "IndicesResult", "IndexMedians", "SonogramResult"]


def __getattr__(name):
    # kelvadon.plot (and matplotlib with it) is imported when first used.
    if name == "plot":
        import importlib
        return importlib.import_module(__name__ + ".plot")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    # The API and the module's own dunder names; not the helpers under "_".
    return sorted(set(__all__) | {"plot"} | {n for n in globals() if n.startswith("__")})


class _Result(_Mapping):
    """A result's values as attributes, their units in their names (rate_hz,
    period_s). Until the next release they can also be read as a dict's by
    the names the functions' dicts had (result["rate"], result["psv_hz"]):
    keys(), items(), result[key] and `in` give those."""

    _renamed = {}  # the dict's key, where it differs: the attribute's name
    _optional = ()  # attributes that were keys only when they had a value

    def _keys(self):
        old = {field: key for key, field in self._renamed.items()}
        for f in _dataclasses.fields(self):
            if not (f.name in self._optional and getattr(self, f.name) is None):
                yield f.name, old.get(f.name, f.name)

    def __getitem__(self, key):
        field = self._renamed.get(key, key)
        for name, old in self._keys():
            if old == key:
                return getattr(self, field)
        raise KeyError(key)

    def __iter__(self):
        return (old for _, old in self._keys())

    def __len__(self):
        return sum(1 for _ in self._keys())

    @classmethod
    def _of(cls, values):
        names = {f.name for f in _dataclasses.fields(cls)}
        return cls(**{cls._renamed.get(k, k): v for k, v in values.items() if cls._renamed.get(k, k) in names})


_result = _dataclasses.dataclass(eq=False, repr=True)


@_result
class SpectrumResult(_Result):
    """What spectrum() returns: the averaged spectrum, one value a bin from
    -rate/2 up (frequency_hz; power, linear, in |z|^2 units; power_db, 10
    log10 of it), its moments and how it was taken. The dict keys of the
    last release: rate (rate_hz), hop (hop_samples); the others as here."""
    frequency_hz: _np.ndarray
    power: _np.ndarray
    power_db: _np.ndarray
    peak_hz: float
    mean_hz: float
    rms_bandwidth_hz: float
    forward_power: float
    reverse_power: float
    total_power: float
    signal_power: float
    samples: int
    rate_hz: float
    segments: int
    hop_samples: int
    bin_width_hz: float
    window: str
    _renamed = {"rate": "rate_hz", "hop": "hop_samples"}


@_result
class TracesResult(_Result):
    """What traces() returns: one value a segment (time_s, its centre), the
    method used and the segments whose power reaches +-rate/2 or the band's
    edges (None without a band). The dict keys are these names."""
    time_s: _np.ndarray
    mean_hz: _np.ndarray
    max_hz: _np.ndarray
    max_forward_hz: _np.ndarray
    max_reverse_hz: _np.ndarray
    method: str
    segments_aliased: int
    segments_at_band_edges: object


@_result
class IndexMedians(_Result):
    """The median of each index over the beats, None where there is none."""
    psv_hz: object
    edv_hz: object
    min_hz: object
    tamax_hz: object
    pi: object
    ri: object
    sd: object
    sbi: object


@_result
class IndicesResult(_Result):
    """What indices() returns: one value a beat in each array, the medians,
    the period and where it came from; the speeds in cm/s where the scenario
    gives the geometry (None otherwise, and then no dict key). The dict keys
    are these names."""
    beat: _np.ndarray
    start_s: _np.ndarray
    end_s: _np.ndarray
    psv_hz: _np.ndarray
    edv_hz: _np.ndarray
    min_hz: _np.ndarray
    tamax_hz: _np.ndarray
    pi: _np.ndarray
    ri: _np.ndarray
    sd: _np.ndarray
    sbi: _np.ndarray
    wall_share: _np.ndarray
    flags: list
    medians: IndexMedians
    period_s: float
    period_source: str
    method: str
    segments_aliased: int
    segments_at_band_edges: object
    psv_cm_s: object = None
    edv_cm_s: object = None
    min_cm_s: object = None
    tamax_cm_s: object = None
    _optional = ("psv_cm_s", "edv_cm_s", "min_cm_s", "tamax_cm_s")


@_result
class SonogramResult(_Result):
    """What sonogram() returns: the sonogram on the band its picture shows.

    power_db[i, j] is segment i's power in dB (10 log10 of |z|^2 units, as
    spectrum()'s power_db) at frequencies_hz[j]; times_s are the segments'
    centres. The rows are the bins whose cells (bin_width_hz wide, centred
    on frequencies_hz) meet band_hz = (low, high), the band the picture
    shows, from its bottom up; a band past +-rate_hz/2 holds the aliases
    there, as the picture draws them. peak_db: the strongest bin of any
    segment (the top of the picture's colour scale while its columns show
    the segments one by one, not their means). mean_hz and max_hz: the
    mean- and maximum-frequency traces, a value a segment. cm_s_per_hz: the
    velocity scale (None when unknown; velocities_cm_s then None too);
    nyquist_hz: half the rate for a pulsed probe, else None. path: the
    picture's file, or None."""
    times_s: _np.ndarray
    frequencies_hz: _np.ndarray
    power_db: _np.ndarray
    peak_db: float
    band_hz: tuple
    mean_hz: _np.ndarray
    max_hz: _np.ndarray
    cm_s_per_hz: object
    nyquist_hz: object
    rate_hz: float
    segments: int
    hop_samples: int
    bin_width_hz: float
    window: str
    path: object = None
    _renamed = {"hop": "hop_samples"}

    @property
    def velocities_cm_s(self):
        """frequencies_hz on the velocity scale, or None without one."""
        return None if self.cm_s_per_hz is None else self.frequencies_hz * self.cm_s_per_hz


def kernel():
    """The instruction set of the kernels that simulate runs on: "sse2",
    "avx2" or "avx512", the widest this processor runs, or the one
    KELVADON_ISA names (the samples are the same bytes on each). Raises
    IsaError (a RuntimeError) when KELVADON_ISA names none this processor
    runs."""
    return _core.kernel()


def _toml_string(text):
    out = ['"']
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def _toml_value(value, name):
    """A Python value in the TOML syntax that --set takes."""
    if isinstance(value, (bool, _np.bool_)):
        return "true" if value else "false"
    if isinstance(value, _numbers.Integral):
        return str(int(value))
    if isinstance(value, _numbers.Real):
        f = float(value)
        if _math.isnan(f):
            return "nan"
        if _math.isinf(f):
            return "inf" if f > 0 else "-inf"
        return repr(f)  # the shortest text that reads back as the same double
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, _os.PathLike):
        return _toml_string(_os.fsdecode(value))
    if isinstance(value, (list, tuple, _np.ndarray)):
        return "[" + ", ".join(_toml_value(v, name) for v in value) + "]"
    if isinstance(value, _Mapping):
        return "{" + ", ".join(_toml_string(str(k)) + " = " + _toml_value(v, name) for k, v in value.items()) + "}"
    raise TypeError(f"{name}: a scenario value must be a number, a string, true/false or a list, "
                    f"not {type(value).__name__}")


def _sets_of(mapping, prefix, origin, sets, origins):
    """The TABLE.KEY=VALUE lines of a mapping of tables or of dotted keys, and
    beside each the Python text that gave it (origin(key) for a key of the
    mapping itself: scenario['run'], run__steps), which messages name."""
    for key, value in mapping.items():
        if not isinstance(key, str):
            raise TypeError(f"scenario keys are strings, not {type(key).__name__}")
        name = prefix + key
        where = origin(key)
        if isinstance(value, _Mapping):
            _sets_of(value, name + ".", lambda k, w=where: f"{w}[{k!r}]", sets, origins)
        else:
            sets.append(f"{name}={_toml_value(value, where)}")
            origins.append(where)


def _is_toml_text(text):
    return text == "" or "\n" in text or "=" in text or text.lstrip().startswith("[")


def simulate(scenario=None, *, save=None, overrides=None, **keys):
    """Runs a scenario in memory and returns (z, scenario).

    z is a NumPy complex64 array, one sample I + jQ per time step, bit for bit
    the pairs kelvadon-sim writes for the same scenario (with its clutter and
    noise). scenario is the resolved scenario as a dict of tables, every key
    with the value used, as kelvadon-sim writes it in its sidecar file.

    scenario: None (kelvadon's built-in run), a dict (of tables, {"run":
    {"steps": 400}}, or of dotted keys, {"run.steps": 400}), TOML text, or the
    path of a scenario file (str or os.PathLike). A str is TOML text when it
    is empty or holds a newline, an "=" or starts with "["; otherwise a path.

    Then, in order, later ones winning: the entries of a dict scenario, those
    of overrides (a dict of the same kinds) and the keyword arguments, with
    "__" for the dot (transducers__angle_deg=60). Each is applied as
    kelvadon-sim's --set TABLE.KEY=VALUE, its value written in TOML syntax.

    save: a directory; the run then also writes there the next free
    kelvadon.NNN, its SigMF file and its sidecar kelvadon.NNN.toml, as
    kelvadon-sim writes them, and the returned dict has their [provenance]
    (scenario["provenance"]["file"] is the sample file's name in save).

    Raises ScenarioError (a ValueError) with kelvadon-sim's message, without
    its "error: ", for a bad scenario, naming the argument that gave a value
    (run__steps, overrides['run.steps'], scenario['run']['steps']) where the
    program names its --set; IsaError (a RuntimeError) before any
    file is made when KELVADON_ISA names no kernel this processor runs (see
    kernel()); OSError when the files cannot be
    written (the unfinished ones removed); KeyboardInterrupt on Ctrl-C, once
    the run has stopped and its unfinished files are removed, on any thread
    (on another than the main one as well as in the main thread, while
    SIGINT has Python's own handler). At the interpreter's exit, runs still
    going on in other threads are stopped and their unfinished files removed.
    """
    sets = []
    origins = []
    text = None
    source = ""
    path = None
    if scenario is None:
        pass
    elif isinstance(scenario, _Mapping):
        _sets_of(scenario, "", lambda k: f"scenario[{k!r}]", sets, origins)
    elif isinstance(scenario, (_os.PathLike, bytes)):
        path = _os.fsdecode(scenario)
    elif isinstance(scenario, str):
        if _is_toml_text(scenario):
            text, source = scenario, "<string>"
        else:
            path = scenario
    else:
        raise TypeError(f"a scenario is a dict, TOML text or a path, not {type(scenario).__name__}")
    if overrides is not None:
        if not isinstance(overrides, _Mapping):
            raise TypeError(f"overrides is a dict, not {type(overrides).__name__}")
        _sets_of(overrides, "", lambda k: f"overrides[{k!r}]", sets, origins)
    for k, v in keys.items():
        _sets_of({k.replace("__", "."): v}, "", lambda _, k=k: k, sets, origins)

    handle = _core.load(text, source, path, sets, origins)
    # kelvadon-sim's warnings of the scenario (a waveform's curve that
    # leaves its rows, a Fourier series short of the table, a gate past the
    # unambiguous range or off the vessel), as UserWarnings.
    for text_of_warning in handle.warnings():
        _warnings.warn(text_of_warning, stacklevel=2)
    z, resolved = _core.run(handle, None if save is None else _os.fsdecode(save))
    if save is None:
        resolved.pop("provenance", None)
    return z, resolved


def read(path):
    """A sample file as (z, scenario): z complex64, scenario the dict of its
    sidecar FILE.toml, or None when there is none. The file is checked as
    kelvadon-spectrum checks it (ValueError with its message)."""
    name = _os.fsdecode(path)
    _os.stat(name)  # a missing file is Python's FileNotFoundError
    z = _core.read_samples(name)
    sidecar = name + ".toml"
    if not _os.path.exists(sidecar):
        return z, None
    with open(sidecar, encoding="utf-8") as f:
        # No more than the parser takes (1 MiB), and one character to tell.
        return z, _core.toml_dict(f.read((1 << 20) + 1), sidecar)


def _number(value):
    return repr(float(value))


def _rate_of(rate, scenario):
    """The sample rate: rate when given; else 1 / scenario["run"]["dt_s"], as
    kelvadon-spectrum takes it from a run's sidecar; else the default rate,
    32000 Hz (a scenario without run.dt_s has the default step, 1/32000 s)."""
    if rate is not None:
        return rate
    if scenario is None:
        return _D["rate"]
    if not isinstance(scenario, _Mapping):
        raise TypeError(f"scenario is a dict, not {type(scenario).__name__}")
    run = scenario.get(_RUN, {})
    dt = run.get(_DT_S) if isinstance(run, _Mapping) else None
    if dt is None:
        return _D["rate"]
    if isinstance(dt, bool) or not isinstance(dt, _numbers.Real):
        raise ValueError(f"scenario[{_RUN!r}][{_DT_S!r}] must be a number, not {type(dt).__name__}")
    return _core.scenario_rate(float(dt))


def _welch_args(rate, segment, overlap, window, clutter_filter):
    args = ["--rate", _number(rate), "--segment", str(_operator.index(segment)),
            "--overlap", _number(overlap), "--window", str(window)]
    if clutter_filter is not None:
        args += ["--clutter-filter", _number(clutter_filter)]
    return args


def spectrum(z, rate=None, segment=_D["segment"], overlap=_D["overlap"], window=_D["window"], clutter_filter=None,
             scenario=None):
    """Welch's averaged spectrum of z and its moments, as kelvadon-spectrum
    computes them for the same samples and options (clutter_filter: the cut-off
    of its high-pass filter in Hz, --clutter-filter, applied first).

    rate: the sample rate in Hz; when it is not given, 1 / scenario["run"]["dt_s"]
    of scenario (a dict as simulate() or read() returns it), as kelvadon-spectrum
    takes it from the sidecar, else 32000. A rate given wins over the
    scenario's, as --rate does.

    Returns a SpectrumResult: frequency_hz, power (linear) and power_db (NumPy arrays,
    one value a bin from -rate/2 up, as the program's --csv), peak_hz,
    mean_hz, rms_bandwidth_hz, forward_power, reverse_power, total_power,
    signal_power (mean |z|^2; with clutter_filter, of the filtered samples
    from the end of its fade-in, as the summary's), samples, rate_hz, segments,
    hop_samples, bin_width_hz and
    window. Options out of range raise ValueError with the program's message,
    naming the arguments as here ("segment must be ...").
    """
    args = _welch_args(_rate_of(rate, scenario), segment, overlap, window, clutter_filter)
    return SpectrumResult._of(_core.spectrum(_np.asarray(z), args + ["-"]))


def _trace_args(method, fraction, margin_db, baseline, fmax):
    args = ["--max-method", str(method), "--max-fraction", _number(fraction), "--max-margin", _number(margin_db),
            "--baseline", _number(baseline)]
    if fmax is not None:
        args += ["--fmax", _number(fmax)]
    return args


def _warn_edges(result):
    """Warns, as kelvadon-spectrum does, when the record aliases or its power
    reaches the edges of the band the traces are taken on."""
    aliased, at_edges = result["segments_aliased"], result["segments_at_band_edges"]
    if aliased and at_edges == 0:
        _warnings.warn(f"the record aliases: its spectrum reaches +-rate/2 in {aliased} segments; the band "
                      "(baseline, fmax) unwraps it", stacklevel=3)
    elif aliased:
        _warnings.warn(f"the record aliases: its spectrum reaches +-rate/2 in {aliased} segments, where a faster "
                      "shift shows wrapped to the other side, in the traces too", stacklevel=3)
    if at_edges:
        _warnings.warn(f"power reaches the edges of the band (baseline, fmax) in {at_edges} segments: a shift "
                      "beyond them shows wrapped or cut off, in the traces too", stacklevel=3)


def traces(z, rate=None, segment=_D["segment"], overlap=_D["overlap"], window=_D["window"], clutter_filter=None,
           method=_D["method"], fraction=_D["fraction"], margin_db=_D["margin_db"], scenario=None,
           baseline=_D["baseline"], fmax=None):
    """The mean- and maximum-frequency traces of z, one point per Welch
    segment, as kelvadon-spectrum's --trace CSV gives them (method, fraction
    and margin_db: its --max-method, --max-fraction, --max-margin; baseline
    and fmax: the band they are taken on, as --baseline and --fmax set it;
    rate and scenario as spectrum() takes them).

    Returns a TracesResult of NumPy arrays time_s (the segment's centre), mean_hz,
    max_hz (the envelope in the direction of the record's net flow, else the
    other's), max_forward_hz and max_reverse_hz (each direction's envelope,
    NaN where it holds nothing above the margin), and the method used;
    segments_aliased (the segments whose power reaches +-rate/2) and
    segments_at_band_edges (those reaching the band's edges, None without
    baseline or fmax). Warns (UserWarning) as the program does where the
    record aliases.
    """
    args = _welch_args(_rate_of(rate, scenario), segment, overlap, window, clutter_filter)
    args += _trace_args(method, fraction, margin_db, baseline, fmax)
    result = _core.traces(_np.asarray(z), args + ["-"])
    _warn_edges(result)
    return TracesResult._of(result)




def _as_number(value):
    """A scenario value as the sidecar's reader takes it: a float, or NaN for
    one that is not a number (refused where the velocity scale needs it)."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Real):
        return _math.nan
    try:
        return float(value)
    except OverflowError:
        return _math.nan


def _geometry_of(scenario):
    """(pulsed, the numbers of the carrier and the geometry by "table.key")
    of a scenario dict, from which the speeds follow as kelvadon-spectrum
    finds them from the sidecar. What the program refuses in a sidecar raises
    ValueError: a table that is not one, a probe model it does not know, and
    (from _core) a value it needs that is not a finite number, a carrier or
    speed of sound not above 0."""
    if not isinstance(scenario, _Mapping):
        raise TypeError(f"scenario is a dict, not {type(scenario).__name__}")
    values = {}
    for table in _GEOMETRY_TABLES + (_PROBE,):
        entries = scenario.get(table, {})
        if not isinstance(entries, _Mapping):
            raise ValueError(f"scenario[{table!r}] must be a table (a dict), not {type(entries).__name__}")
        if table != _PROBE:
            values.update({f"{table}.{k}": _as_number(v) for k, v in entries.items()})
    model = scenario.get(_PROBE, {}).get(_MODEL, "point")
    if model not in ("point", "beams", "pulsed"):
        raise ValueError(f"scenario[{_PROBE!r}][{_MODEL!r}] must be \"point\", \"beams\" or \"pulsed\", not {model!r}")
    return model == "pulsed", values


def velocity_scale(scenario):
    """cm/s of speed along the flow per Hz of Doppler shift, as kelvadon-spectrum
    takes it from a run's sidecar, for a scenario dict as simulate() or read()
    returns it: lambda / K, K from the directions from the sample volume's
    centre to the transducer points (a pulsed probe's 2 cos theta along its one
    beam). None when the scenario does not give the carrier and geometry, or
    flow along the axis shifts nothing there (K below 1e-6 in magnitude: a
    pulsed beam square to the flow); ValueError for a scenario whose
    sidecar kelvadon-spectrum would refuse (a value it needs that is not a
    finite number, a carrier or speed of sound not above 0, a table that is
    not one, an unknown probe model), as spectrum(scenario=...) raises for a
    run.dt_s it cannot take. sonogram() takes it as cm_s_per_hz."""
    return _core.velocity_scale(*_geometry_of(scenario))


def indices(z, rate=None, segment=_D["segment"], overlap=_D["overlap"], window=_D["window"], clutter_filter=None,
            method=_D["method"], fraction=_D["fraction"], margin_db=_D["margin_db"], period=None, scenario=None,
            baseline=_D["baseline"], fmax=None):
    """The clinical indices of each heartbeat of z, as kelvadon-spectrum's
    --indices gives them: the beats from the maximum-frequency trace (the
    options as traces() takes them), each from the foot of a systolic
    upstroke to the next.

    rate: the sample rate in Hz; else scenario's 1 / run.dt_s, else 32000, as
    spectrum() takes them. period: the heartbeat period in s; else scenario["flow"]["period_s"] when
    scenario (a dict as simulate() or read() returns it) gives one; else it is
    found from the trace. With a scenario that gives the carrier and geometry
    the speeds are given in cm/s as well, on kelvadon-spectrum's velocity
    scale for the same sidecar (a pulsed probe's from its one beam).

    A period given must be at least four trace hops and at most the
    record's length (ValueError otherwise).

    Returns an IndicesResult of NumPy arrays, one value a beat: beat, start_s, end_s,
    psv_hz, edv_hz, min_hz, tamax_hz, pi, ri (NaN where TAMAX <= 0), sd (NaN
    where EDV <= 0 or TAMAX <= 0), sbi, wall_share (the share of the beat's
    power within two bins of 0 Hz), flags (a list of strings, one a beat, as
    the program's indices file has them: "aliased", "wall", "noise" a space
    apart, "" where the beat's indices measure the flow), and psv_cm_s, edv_cm_s, min_cm_s,
    tamax_cm_s with the geometry (else None); medians (an IndexMedians of the same names, each the
    median over the beats, None where there is none), period_s,
    period_source ("period", "scenario" or "trace"), method,
    segments_aliased and segments_at_band_edges (as traces() gives them).
    Warns (UserWarning) as the program does: where the record aliases, and
    where more than half a beat's power lies within two bins of 0 Hz (the
    wall's echo, unfiltered: give clutter_filter).
    """
    args = _welch_args(_rate_of(rate, scenario), segment, overlap, window, clutter_filter)
    args += _trace_args(method, fraction, margin_db, baseline, fmax)
    source = "period"
    pulsed = False
    values = {}
    if scenario is not None:
        pulsed, values = _geometry_of(scenario)
        if period is None:
            found = scenario.get("flow", {}).get("period_s")
            if found is not None:
                period, source = found, "scenario"
    result = _core.indices(_np.asarray(z), args + ["-"], None if period is None else float(period), source, pulsed,
                           values)
    _warn_edges(result)
    walled = result.pop("_wall_warning")
    if walled is not None:
        _warnings.warn(walled, stacklevel=2)
    result["medians"] = IndexMedians._of(result["medians"])
    return IndicesResult._of(result)


def sonogram(z, path=None, rate=None, segment=_D["segment"], overlap=_D["overlap"], window=_D["window"],
             clutter_filter=None, range_db=_D["range_db"], size=_D["size"], baseline=None, fmax=None, traces=False,
             cm_s_per_hz=None, title="sonogram and averaged spectrum", method=_D["method"], fraction=_D["fraction"],
             margin_db=_D["margin_db"], scenario=None):
    """The sonogram of z as arrays (a SonogramResult: times_s,
    frequencies_hz, power_db, its band, traces and velocity scale), on the
    band kelvadon-spectrum's --png draws for the same options (baseline,
    fmax: its --baseline, --fmax; with neither the band is fitted to the
    record, as the program fits it; the traces found by method, fraction and
    margin_db). kelvadon.plot.sonogram(ax, result) draws it on a matplotlib
    Axes.

    path, when given, also gets the program's picture, the sonogram above
    the averaged spectrum, as PNG, SVG or PDF by path's extension (.png,
    .svg or .pdf in any case; any other raises ValueError), drawn for
    range_db and size (--range, --size WxH), with traces (True) the mean-
    and maximum-frequency traces over it, and title; the file appears only
    once it is whole. Without path nothing is written.

    cm_s_per_hz, when given, is the velocity scale (velocity axes on the
    picture). With scenario (a dict as simulate() or read() returns it) the
    rate is its 1 / run.dt_s unless rate is given, the velocity scale
    velocity_scale(scenario) unless cm_s_per_hz is given, and a pulsed
    probe's Nyquist limit is marked (nyquist_hz): the picture
    kelvadon-spectrum draws beside the run's sidecar (but for the title).
    Options out of range raise ValueError with the program's message.
    """
    if cm_s_per_hz is None and scenario is not None:
        cm_s_per_hz = velocity_scale(scenario)
    args = _welch_args(_rate_of(rate, scenario), segment, overlap, window, clutter_filter)
    width, height = size
    args += ["--range", _number(range_db), "--size", f"{_operator.index(width)}x{_operator.index(height)}",
             "--max-method", str(method), "--max-fraction", _number(fraction), "--max-margin", _number(margin_db)]
    if baseline is not None:
        args += ["--baseline", _number(baseline)]
    if fmax is not None:
        args += ["--fmax", _number(fmax)]
    scale = None if cm_s_per_hz is None else float(cm_s_per_hz)
    pulsed = scenario is not None and _geometry_of(scenario)[0]
    name = None if path is None else _os.fsdecode(path)
    result = _core.sonogram(_np.asarray(z), args + ["-"], name, bool(traces), scale, str(title), bool(pulsed))
    result["path"] = name
    return SonogramResult._of(result)
