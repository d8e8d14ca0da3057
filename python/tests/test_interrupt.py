"""Ctrl-C during a run: the run stops, its unfinished files go, and
KeyboardInterrupt reaches the caller."""

import os
import signal
import threading

import pytest

import kelvadon

# Minutes of work on two threads if nothing stopped it.
LONG = {"run.steps": 200000, "vessel.shape": "tube", "scatterers.density_per_cm": 2e7}


@pytest.mark.parametrize("save", [False, True])
def test_sigint_stops_a_run(save, tmp_path):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            kelvadon.simulate(LONG, save=tmp_path if save else None)
    finally:
        timer.cancel()
    assert os.listdir(tmp_path) == []
    # The module is whole afterwards.
    small = {"run.steps": 50, "scatterers.density_per_cm": 2e5}
    z, _ = kelvadon.simulate(small, save=tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml"]
    assert (tmp_path / "kelvadon.001").read_bytes() == z.tobytes()


def test_an_exception_of_a_signal_handler_stops_a_run_too(tmp_path):
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    try:
        with pytest.raises(Stop):
            kelvadon.simulate(LONG, save=tmp_path)
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
    assert os.listdir(tmp_path) == []
