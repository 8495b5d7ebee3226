#!/usr/bin/env python3
"""Which Ipopt tolerance "tol" the gradients of a Zolt tolerance support: the Lotka-Volterra fishing
problem (examples/models/lotka_volterra.cpp, u on N equal intervals of [0, 12] from u = 0) by single
shooting, FIRST_FORWARD, Zolt with absolute = relative tolerance, Ipopt with limited memory and
max_iter 500. Prints a table of the result flag and Ipopt's iterations per Zolt tolerance (rows) and
"tol" (columns), one cell per interval count: the table of matching tolerances of docs/python.md.

Usage: measure.py MODEL_DIR [--intervals=16,32] [--zolt=1e-5,...] [--tol=1e-5,...]
MODEL_DIR holds liblotka_volterra.so (build/models). Ipopt is the one RUVO_IPOPT_LIBRARY names, or
the one the installed package finds. Each run is a process of its own, whose Ipopt log gives the
iterations; a run that ends at max_iter shows as "> 500" with its time.
"""
import os
import subprocess
import sys
import time

RUN = """
import sys
import ruvopy as r
model, n, zolt, tol = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
duration = r.ParameterInput("", r.paramType.DURATION, r.sensType.NO)
duration.value = duration.lowerBound = duration.upperBound = 12.0
u = r.ParameterInput("u", r.paramType.PROFILE)
u.lowerBound, u.upperBound, u.value = 0.0, 1.0, 0.0
grid = r.ParameterGridInput(n, r.ApproximationType.PIECEWISE_CONSTANT)
grid.values = [0.0] * n
u.grids = [grid]
stage = r.StageInput(r.EsoInput(model), r.IntegratorStageInput(duration, [u]),
                     r.OptimizerStageInput(r.ConstraintInput("cost", r.ConstraintType.ENDPOINT),
                                           [r.ConstraintInput("x0", r.ConstraintType.ENDPOINT)]))
inp = r.Input([stage], r.runningMode.SINGLE_SHOOTING)
inp.integratorInput.type = r.IntegratorType.ZOLT
inp.integratorInput.order = r.order.FIRST_FORWARD
inp.integratorInput.integratorOptions = {"absolute tolerance": zolt, "relative tolerance": zolt}
inp.optimizerInput.type = r.OptimizerType.IPOPT
inp.optimizerInput.optimizerOptions = {"tol": tol, "max_iter": "500", "print_level": "3"}
runner = r.RuvoPy(inp)
runner.nameOutputFile = ""
runner.runRuvoPy(r.VerbosityLevel.ERROR)
print("RESULT", runner.Output.optimizerOutput.resultFlag.name, flush=True)
"""


def values(argument, default):
    return argument.split("=", 1)[1].split(",") if argument else default


def cell(model, n, zolt, tol):
    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-c", RUN, model, str(n), zolt, tol], capture_output=True, text=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"), timeout=600)
    seconds = time.perf_counter() - start
    flag = next((line.split()[1] for line in run.stdout.splitlines() if line.startswith("RESULT")), None)
    if flag is None:
        raise SystemExit(f"the run at Zolt {zolt}, tol {tol}, {n} intervals failed:\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
    iterations = next((line.split()[-1] for line in run.stdout.splitlines() if "Number of Iterations" in line), "?")
    if flag == "TOO_MANY_ITERATIONS":
        return f"> {iterations} ({seconds:.0f} s)"
    return f"{flag} {iterations}"


def main(argv):
    positional = [a for a in argv if not a.startswith("--")]
    options = {a.split("=", 1)[0]: a for a in argv if a.startswith("--")}
    unknown = set(options) - {"--intervals", "--zolt", "--tol"}
    if len(positional) != 1 or unknown:
        raise SystemExit(__doc__ + (f"\nunknown option {sorted(unknown)[0]}" if unknown else ""))
    model = os.path.join(positional[0], "liblotka_volterra.so")
    if not os.path.isfile(model):
        raise SystemExit(f"{model} does not exist")
    intervals = [int(n) for n in values(options.get("--intervals"), ["16", "32"])]
    zolts = values(options.get("--zolt"), ["1e-5", "1e-6", "1e-7", "1e-8", "1e-9", "1e-10"])
    tols = values(options.get("--tol"), ["1e-5", "1e-6", "1e-7", "1e-8"])
    print(f"Cells: result flag and Ipopt iterations, {' / '.join(map(str, intervals))} intervals")
    print("| Zolt tolerance | " + " | ".join(f"tol {t}" for t in tols) + " |")
    print("|---" * (len(tols) + 1) + "|")
    for zolt in zolts:
        cells = [" / ".join(cell(model, n, zolt, tol) for n in intervals) for tol in tols]
        print(f"| {zolt} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
