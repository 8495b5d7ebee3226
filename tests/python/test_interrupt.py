"""Ctrl-C during a run: the run stops at its next step or iteration, KeyboardInterrupt is raised, and
the runner (and the process) go on working.

The long runs are over a model whose every residual evaluation sleeps for `delay` microseconds: at
500 they take minutes, so a run that ignored the signal would outlast every bound below by far.
"""
import math
import os
import signal
import subprocess
import sys
import time

import pytest

import problems as P
import ruvopy as r
from conftest import SANITIZED, python_env


# A subprocess: a long run interrupted from outside, then a short one of the same runner.
# The child handles SIGINT as an interactive interpreter does, also where it inherited the signal
# ignored (a test run started in the background of a script).
SCRIPT = """
import math, pathlib, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path[:0] = {path!r}
import problems as P
import ruvopy as r

inp = P.slow_decay({models!r}, delay=500, points=20000)
{setup}
runner = r.RuvoPy(inp)
runner.nameOutputFile = "out.json"
try:
    runner.runRuvoPy(r.VerbosityLevel.STANDARD)
    print("\\nthe run ended by itself", flush=True)
except KeyboardInterrupt:
    print("\\nKeyboardInterrupt", flush=True)
runner.Input = P.slow_decay({models!r}, delay=0, points=10, k=3.0)
runner.runRuvoPy(r.VerbosityLevel.SILENT)
print("next run: x(1) =", repr(P.final_value(runner.Output, "x")), flush=True)
"""

RUNS = {
    "simulation by Zolt": "",
    "simulation by IDAS": "inp.integratorInput.type = r.IntegratorType.IDAS",
    "single shooting by Ipopt": "P.with_rate_optimized(inp, r.OptimizerType.IPOPT)",
    "single shooting by SLSQP": "P.with_rate_optimized(inp, r.OptimizerType.SLSQP)",
    "multiple shooting by Ipopt": "P.with_rate_optimized(inp, r.OptimizerType.IPOPT, r.runningMode.MULTIPLE_SHOOTING)",
}


@pytest.mark.parametrize("setup", list(RUNS.values()), ids=list(RUNS))
def test_ctrl_c_stops_a_long_run_with_keyboard_interrupt_and_the_next_run_works(models_dir, tmp_path, setup):
    code = SCRIPT.format(path=sys.path, models=str(models_dir), setup=setup)
    log = tmp_path / "console.txt"
    with open(log, "w") as console:
        child = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=python_env(), stdout=console,
                                 stderr=subprocess.STDOUT)
    try:
        # The banner is the run's first line: from then on the run is under way in native code.
        deadline = time.monotonic() + (300 if SANITIZED else 60)
        while "------------- RuVO" not in log.read_text(errors="replace"):
            assert child.poll() is None, log.read_text(errors="replace")[-2000:]
            assert time.monotonic() < deadline, "the run did not start"
            time.sleep(0.05)
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        # A few seconds for the run to stop and the short run after it, not the minutes of the long one.
        child.wait(timeout=30 if SANITIZED else 10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    text = log.read_text(errors="replace")
    assert child.returncode == 0, text[-3000:]
    assert "\nKeyboardInterrupt\n" in text and "the run ended by itself" not in text, text[-3000:]
    assert text.count("The run was interrupted.") == 1, text[-3000:]
    # Nothing of the interrupted run reached the output file; the next run wrote its own.
    assert '"debug"' in (tmp_path / "out.json").read_text()
    x = float(text.split("next run: x(1) = ")[1].split()[0])
    assert x == pytest.approx(math.exp(-3.0), rel=1e-8)


def test_a_signal_in_process_raises_keyboard_interrupt_and_the_runner_keeps_its_output(models_dir, in_tmp):
    runner = r.RuvoPy(P.slow_decay(models_dir, delay=0, points=10, k=2.0))
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    assert P.final_value(runner.Output, "x") == pytest.approx(math.exp(-2.0), rel=1e-8)

    # The interpreter lock stays with the run, so no Python thread can send the signal meanwhile: the
    # timer's SIGALRM reaches the run's checks, whose handler sends SIGINT to this process.
    runner.Input = P.slow_decay(models_dir, delay=500, points=2000, k=1.0)
    previous = signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    # Python's own Ctrl-C handler, also where the test run was started with SIGINT ignored.
    previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        with pytest.raises(KeyboardInterrupt):
            runner.runRuvoPy(r.VerbosityLevel.SILENT)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)
        signal.signal(signal.SIGINT, previous_int)
    # The interrupted run is no result: the output of the run before stays, the file holds nothing.
    assert P.final_value(runner.Output, "x") == pytest.approx(math.exp(-2.0), rel=1e-8)
    assert (in_tmp / "outputPyRuvo").read_text() == ""

    # The same runner runs again, its model objects free.
    runner.Input = P.slow_decay(models_dir, delay=0, points=10, k=0.5)
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    assert runner.Output.optimizerOutput.resultFlag is r.resultFlag.OK
    assert P.final_value(runner.Output, "x") == pytest.approx(math.exp(-0.5), rel=1e-8)
