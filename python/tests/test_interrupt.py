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


def test_sigint_stops_a_run_in_another_thread(tmp_path):
    # Only the main thread sees to Python's signal handlers: Ctrl-C raises
    # KeyboardInterrupt there, and stops the run on the other thread too,
    # which raises KeyboardInterrupt in its own thread.
    outcome = []
    ended = threading.Event()

    def work():
        try:
            kelvadon.simulate(LONG, save=tmp_path)
            outcome.append("finished")
        except BaseException as e:  # noqa: B902 - what the thread saw is the point
            outcome.append(type(e).__name__)
        finally:
            ended.set()

    worker = threading.Thread(target=work)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    worker.start()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            worker.join()
    finally:
        timer.cancel()
    # (A join that KeyboardInterrupt ended no longer tells whether the thread
    # runs, in some Pythons.) Minutes of work were left: the wait only
    # guards the suite.
    assert ended.wait(120)
    assert outcome == ["KeyboardInterrupt"]
    assert os.listdir(tmp_path) == []
    # Runs on other threads go on as before.
    small = {"run.steps": 50, "scatterers.density_per_cm": 2e5}
    got = []
    worker = threading.Thread(target=lambda: got.append(kelvadon.simulate(small, save=tmp_path)))
    worker.start()
    worker.join(120)
    assert sorted(os.listdir(tmp_path)) == ["kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml"]
    assert (tmp_path / "kelvadon.001").read_bytes() == got[0][0].tobytes()


# A script that leaves a run going on another thread when its main thread
# ends: by finishing, as a daemon thread, or by Ctrl-C while it waits.
EXITING = """
import os, signal, sys, threading, time
import kelvadon
LONG = {LONG!r}
worker = threading.Thread(target=lambda: kelvadon.simulate(LONG, save=sys.argv[1]), daemon={daemon})
worker.start()
time.sleep(0.3)
if {interrupt}:
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    worker.join()
print("main ends", flush=True)
"""


@pytest.mark.parametrize("daemon, interrupt, status", [
    (True, False, 0),
    (False, True, -signal.SIGINT),
], ids=["daemon thread at exit", "ctrl-c while the main thread waits"])
def test_an_interpreter_that_exits_stops_its_runs_on_other_threads(daemon, interrupt, status, tmp_path):
    import subprocess
    import sys
    script = tmp_path / "exiting.py"
    script.write_text(EXITING.format(LONG=LONG, daemon=daemon, interrupt=interrupt))
    (tmp_path / "out").mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(os.path.dirname(kelvadon.__file__)),
                                                       os.environ.get("PYTHONPATH", "")])}
    # Minutes of work were left: the timeout only guards the suite.
    p = subprocess.run([sys.executable, str(script), str(tmp_path / "out")], capture_output=True, text=True,
                       timeout=300, env=env)
    # As Python ends for itself: its status, or killed by the SIGINT it
    # did not handle; never aborted.
    assert p.returncode == status, p.stderr
    assert "terminate called" not in p.stderr
    assert p.stdout == ("" if interrupt else "main ends\n")
    assert os.listdir(tmp_path / "out") == [], "the unfinished files are removed"
