"""kelvadon's results drawn on a matplotlib Axes the caller makes:

    import matplotlib.pyplot as plt
    import kelvadon, kelvadon.plot
    fig, ax = plt.subplots()
    kelvadon.plot.sonogram(ax, kelvadon.sonogram(z, scenario=scenario))

Each function takes a result (of kelvadon.sonogram, spectrum or traces) or
the samples themselves, with that function's keyword arguments. Where the
velocity scale is known (a result's cm_s_per_hz, or cm_s_per_hz or scenario
given here) a secondary axis gives the speeds in cm/s beside the frequency
axis. Importing this module imports matplotlib; `import kelvadon` alone
does not.
"""

try:
    import matplotlib as _matplotlib  # noqa: F401 (a clear message where it is missing)
except ImportError as _e:  # pragma: no cover
    raise ImportError("kelvadon.plot needs matplotlib (Debian: python3-matplotlib)") from _e

from . import SonogramResult as _SonogramResult
from . import SpectrumResult as _SpectrumResult
from . import TracesResult as _TracesResult
from . import sonogram as _sonogram
from . import spectrum as _spectrum
from . import traces as _traces
from . import velocity_scale as _velocity_scale

__all__ = ["sonogram", "spectrum", "traces"]

_FREQUENCY_LABEL = "Doppler frequency (Hz)"
_VELOCITY_LABEL = "velocity (cm/s)"


def _scale_of(cm_s_per_hz, scenario):
    if cm_s_per_hz is not None:
        return float(cm_s_per_hz)
    if scenario is not None:
        return _velocity_scale(scenario)
    return None


def _velocity_axis(ax, cm_s_per_hz, which):
    """A secondary axis in cm/s beside ax's frequency axis (which: "y" on the
    right, "x" on top), or None without a scale."""
    if cm_s_per_hz is None or cm_s_per_hz == 0:
        return None
    k = float(cm_s_per_hz)
    functions = (lambda f: f * k, lambda v: v / k)
    if which == "y":
        axis = ax.secondary_yaxis("right", functions=functions)
        axis.set_ylabel(_VELOCITY_LABEL)
    else:
        axis = ax.secondary_xaxis("top", functions=functions)
        axis.set_xlabel(_VELOCITY_LABEL)
    return axis


def sonogram(ax, result, *, range_db=60.0, cmap="inferno", colorbar=True, traces=False, nyquist=True,
             velocity=True, **options):
    """Draws a sonogram on ax: power in dB re the record's peak (the
    strongest bin of any segment), range_db of it, time to the right and
    frequency up over the band the program's picture shows (the y limits),
    with a colour bar (colorbar), the mean (dashed) and maximum (solid)
    traces and a legend (traces), a pulsed record's Nyquist limit as dotted
    lines at +-nyquist_hz (nyquist) and a velocity axis on the right where
    the scale is known (velocity).

    result: a SonogramResult, or the samples, then analysed by
    kelvadon.sonogram(result, **options). Returns the image (an AxesImage);
    ax.child_axes holds the velocity axis.
    """
    if not isinstance(result, _SonogramResult):
        result = _sonogram(result, **options)
    elif options:
        raise TypeError("options are for samples; a SonogramResult is drawn as it is")
    t, f = result.times_s, result.frequencies_hz
    step_s = result.hop_samples / result.rate_hz
    width = result.bin_width_hz
    extent = (t[0] - step_s / 2, t[-1] + step_s / 2, f[0] - width / 2, f[-1] + width / 2)
    image = ax.imshow(result.power_db.T - result.peak_db, origin="lower", aspect="auto", interpolation="nearest",
                      extent=extent, cmap=cmap, vmin=-float(range_db), vmax=0.0)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(*result.band_hz)
    ax.set_xlabel("time (s)")
    ax.set_ylabel(_FREQUENCY_LABEL)
    if traces:
        ax.plot(t, result.mean_hz, color="cyan", linestyle="--", linewidth=1.2, label="mean frequency")
        ax.plot(t, result.max_hz, color="lime", linestyle="-", linewidth=1.2, label="maximum frequency")
        ax.legend(loc="upper right", fontsize="small")
    if nyquist and result.nyquist_hz is not None:
        lo, hi = result.band_hz
        for at in (result.nyquist_hz, -result.nyquist_hz):
            if lo <= at <= hi:
                ax.axhline(at, color="magenta", linestyle=":", linewidth=1.2)
    if velocity:
        _velocity_axis(ax, result.cm_s_per_hz, "y")
    if colorbar:
        bar = ax.figure.colorbar(image, ax=ax, pad=0.1 if velocity and result.cm_s_per_hz else 0.03)
        bar.set_label("dB re the record's peak")
    return image


def spectrum(ax, result, *, cm_s_per_hz=None, scenario=None, label=None, velocity=True, **options):
    """Draws an averaged spectrum on ax: power in dB (10 log10 of |z|^2
    units) against the Doppler frequency, with a velocity axis on top where
    the scale is known (cm_s_per_hz, else velocity_scale(scenario)).

    result: a SpectrumResult, or the samples, then analysed by
    kelvadon.spectrum(result, scenario=scenario, **options). Returns the
    line (a Line2D).
    """
    if not isinstance(result, _SpectrumResult):
        result = _spectrum(result, scenario=scenario, **options)
    elif options:
        raise TypeError("options are for samples; a SpectrumResult is drawn as it is")
    (line,) = ax.plot(result.frequency_hz, result.power_db, label=label)
    ax.set_xlabel(_FREQUENCY_LABEL)
    ax.set_ylabel("power (dB)")
    if velocity and not _has_velocity_axis(ax):
        _velocity_axis(ax, _scale_of(cm_s_per_hz, scenario), "x")
    return line


def traces(ax, result, *, cm_s_per_hz=None, scenario=None, velocity=True, **options):
    """Draws the mean- (dashed) and maximum-frequency (solid) traces on ax
    against time, with a legend and a velocity axis on the right where the
    scale is known (cm_s_per_hz, else velocity_scale(scenario)).

    result: a TracesResult, or the samples, then analysed by
    kelvadon.traces(result, scenario=scenario, **options). Returns the two
    lines (mean, maximum).
    """
    if not isinstance(result, _TracesResult):
        result = _traces(result, scenario=scenario, **options)
    elif options:
        raise TypeError("options are for samples; a TracesResult is drawn as it is")
    (mean,) = ax.plot(result.time_s, result.mean_hz, linestyle="--", label="mean frequency")
    (top,) = ax.plot(result.time_s, result.max_hz, linestyle="-", label="maximum frequency")
    ax.set_xlabel("time (s)")
    ax.set_ylabel(_FREQUENCY_LABEL)
    ax.legend(fontsize="small")
    if velocity and not _has_velocity_axis(ax):
        _velocity_axis(ax, _scale_of(cm_s_per_hz, scenario), "y")
    return mean, top


def _has_velocity_axis(ax):
    # A second spectrum or traces on the same Axes adds no second axis.
    return any(getattr(child, "get_xlabel", lambda: "")() == _VELOCITY_LABEL
               or getattr(child, "get_ylabel", lambda: "")() == _VELOCITY_LABEL for child in ax.child_axes)

