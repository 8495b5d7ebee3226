#!/usr/bin/env python3
"""Overhead of a run from Python against the same run from C++: the batch-reactor optimization
(20 temperature intervals, single shooting, Zolt with forward sensitivities at 1e-8, Ipopt at tol
1e-8), with the records built, copied into the runner and copied out on both sides. Both sides run
in this one process run, alternately, and each keeps its best wall time.

Usage: compare.py <path of bench_python_overhead_cpp> <model dir> [rounds] [repetitions per round]
Run it with the python of the venv that has ruvopy installed; RUVO_IPOPT_LIBRARY is set for the
C++ side to the Ipopt that the installed package loads (the casadi wheel's).
"""
import os
import pathlib
import subprocess
import sys
import time

import casadi
import ruvopy as r


def batch_reactor(models, intervals=20):
    duration = r.ParameterInput("", r.paramType.DURATION, r.sensType.NO)
    duration.value = duration.lowerBound = duration.upperBound = 1.0
    temperature = r.ParameterInput("T", r.paramType.PROFILE)
    temperature.lowerBound, temperature.upperBound, temperature.value = 298.0, 398.0, 350.0
    grid = r.ParameterGridInput(intervals)
    grid.values = [350.0] * intervals
    grid.duration = 1.0
    temperature.grids = [grid]
    stage = r.StageInput(r.EsoInput(str(models / "libbatch_reactor.so")),
                         r.IntegratorStageInput(duration, [temperature]),
                         r.OptimizerStageInput(r.ConstraintInput("cB", r.ConstraintType.ENDPOINT),
                                               [r.ConstraintInput("cA", r.ConstraintType.ENDPOINT)]))
    inp = r.Input([stage])
    inp.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE
    inp.integratorInput.type = r.IntegratorType.ZOLT
    inp.integratorInput.order = r.order.FIRST_FORWARD
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-08", "relative tolerance": "1e-08"}
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    inp.optimizerInput.optimizerOptions = {"tol": "1e-08"}
    return inp


def python_run(models, repetitions):
    best, yield_ = float("inf"), None
    for _ in range(repetitions):
        start = time.perf_counter()
        runner = r.RuvoPy(batch_reactor(models))
        runner.nameOutputFile = "bench_python_overhead_py.json"
        runner.runRuvoPy(r.VerbosityLevel.SILENT)
        out = runner.Output
        best = min(best, time.perf_counter() - start)
        yield_ = out.stages[0].optimizer.objective.grids[0].values[0]
    return best, yield_


def main():
    cpp, models = sys.argv[1], pathlib.Path(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    env = dict(os.environ, RUVO_IPOPT_LIBRARY=str(pathlib.Path(casadi.__file__).parent / "libipopt.so.3"))
    best_cpp = best_py = float("inf")
    for _ in range(rounds):
        text = subprocess.run([cpp, str(repetitions)], env=env, check=True, capture_output=True, text=True).stdout
        seconds, yield_cpp = map(float, text.strip().splitlines()[-1].split())
        best_cpp = min(best_cpp, seconds)
        seconds, yield_py = python_run(models, repetitions)
        best_py = min(best_py, seconds)
    if abs(yield_cpp - yield_py) > 1e-10:
        sys.exit(f"the two runs disagree: {yield_cpp} and {yield_py}")
    print(f"{'problem':<28}{'C++ [s]':>10}{'Python [s]':>12}{'overhead':>10}")
    print(f"{'batch reactor, Ipopt':<28}{best_cpp:>10.4f}{best_py:>12.4f}{(best_py / best_cpp - 1) * 100:>9.1f}%")


if __name__ == "__main__":
    main()
