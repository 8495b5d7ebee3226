"""A parameter sweep on a Dask cluster: the batch reactor's optimal yield for 16 upper bounds of the
temperature, one optimization per task on worker processes.

The problem is the one of batch_reactor.py (T(t) piecewise constant on 20 intervals, maximise
cB(1)) with the upper bound of T swept from 338 K to 398 K. Each task builds its input from plain
numbers and returns plain numbers, so only a path and numbers cross between the processes. Runs
from Python go to processes, not threads: the runner holds the interpreter lock for its whole run.
The same sweep is then run serially in this process, and every result must equal the cluster's
to the last digit.

    python examples/python/sweep_dask.py [MODEL_DIR] [--workers 1,2,4] [--points 16]
                                         [--scheduler tcp://HOST:8786]

MODEL_DIR holds libbatch_reactor.so (e.g. build/models of the checkout; default: $RUVO_MODELS_DIR,
else the model is compiled from examples/models/batch_reactor.cpp into ./ruvo_models, see
_models.py); on a cluster of several machines it must be a path that every worker reads.
Without --scheduler a LocalCluster of worker processes is started for each count of --workers
and the sweep's wall time printed for each; with it, the sweep runs on that scheduler's workers.
"""
import argparse
import logging
import sys
import time

REFERENCE = 0.61045377  # the optimum at 398 K, solved by CasADi (IDAS and Ipopt)


def optimal_yield(model, upper_bound, intervals=20):
    """One task: the optimal yield cB(1) with T in [298, upper_bound]. Plain numbers in and out."""
    import ruvopy as r

    duration = r.ParameterInput("", r.paramType.DURATION, r.sensType.NO)
    duration.value = duration.lowerBound = duration.upperBound = 1.0
    temperature = r.ParameterInput("T", r.paramType.PROFILE)
    temperature.lowerBound, temperature.upperBound = 298.0, upper_bound
    temperature.value = min(350.0, upper_bound)
    grid = r.ParameterGridInput(intervals)
    grid.values = [temperature.value] * intervals
    temperature.grids = [grid]
    stage = r.StageInput(r.EsoInput(model), r.IntegratorStageInput(duration, [temperature]),
                         r.OptimizerStageInput(r.ConstraintInput("cB", r.ConstraintType.ENDPOINT),
                                               [r.ConstraintInput("cA", r.ConstraintType.ENDPOINT)]))
    inp = r.Input([stage], r.runningMode.SINGLE_SHOOTING)
    inp.integratorInput.order = r.order.FIRST_FORWARD
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-9", "relative tolerance": "1e-9"}
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    inp.optimizerInput.optimizerOptions = {"tol": "1e-8"}
    inp.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE

    runner = r.RuvoPy(inp)
    runner.nameOutputFile = ""  # no output file
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    out = runner.Output
    return {"upper_bound": upper_bound, "flag": out.optimizerOutput.resultFlag.name,
            "yield": out.stages[0].optimizer.objective.grids[0].values[0],
            "T_peak": max(out.stages[0].integrator.parameters[0].grids[0].values)}


def sweep(client, model, bounds):
    """The sweep on the cluster behind `client`, in the order of `bounds`."""
    futures = client.map(optimal_yield, [model] * len(bounds), bounds, pure=False)
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="?", help="folder of libbatch_reactor.so")
    parser.add_argument("--workers", default="2", help="worker counts of the local clusters, e.g. 1,2,4")
    parser.add_argument("--points", type=int, default=16, help="number of upper bounds")
    parser.add_argument("--scheduler", help="address of a running scheduler instead of local clusters")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    from _models import model_library

    model = str(model_library("batch_reactor", args.models))
    step = 60.0 / max(args.points - 1, 1)
    bounds = [398.0 - step * (args.points - 1 - k) for k in range(args.points)]

    runs = []  # (description, wall time, results)
    if args.scheduler:
        with Client(args.scheduler) as client:
            start = time.perf_counter()
            results = sweep(client, model, bounds)
            runs.append((f"scheduler {args.scheduler}", time.perf_counter() - start, results))
    else:
        for workers in [int(w) for w in args.workers.split(",")]:
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                              silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
                client.wait_for_workers(workers)
                start = time.perf_counter()
                results = sweep(client, model, bounds)
                runs.append((f"{workers} worker{'s' if workers > 1 else ''}", time.perf_counter() - start, results))

    start = time.perf_counter()
    serial = [optimal_yield(model, bound) for bound in bounds]
    serial_time = time.perf_counter() - start

    # Below about 374 K the bound is active (the peak of the optimal profile lies on it).
    print(f"{'T max [K]':>9}  {'yield cB(1)':>12}  {'T peak [K]':>10}  flag")
    for row in serial:
        print(f"{row['upper_bound']:9.2f}  {row['yield']:12.8f}  {row['T_peak']:10.3f}  {row['flag']}")
    print(f"\n{'run':>24}  wall time [s]  equal to the serial run")
    print(f"{'serial, in this process':>24}  {serial_time:13.2f}")
    ok = all(row["flag"] == "OK" for row in serial)
    for name, seconds, results in runs:
        equal = results == serial
        ok = ok and equal
        print(f"{name:>24}  {seconds:13.2f}  {'yes' if equal else 'NO'}")
    if bounds[-1] == 398.0 and abs(serial[-1]["yield"] - REFERENCE) > 1e-7:
        print(f"the optimum at 398 K differs from the reference {REFERENCE}")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
