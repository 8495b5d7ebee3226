"""Optimal temperature profile of the batch reactor A -> B -> C, from Python.

The reactor temperature T(t), piecewise constant on 20 intervals of [0, 1] and bounded to
[298, 398] K, is chosen to maximise the yield cB(1): single shooting, Zolt with forward sensitivities
(each interval from a first step as long as the interval), Ipopt. The run's input and output are
written as JSON files and read back, a second run is warm-started from the first run's output, and
the optimal control and the states are drawn into batch_reactor.png when matplotlib is installed.

    python examples/python/batch_reactor.py [MODEL_DIR]

MODEL_DIR holds libbatch_reactor.so (e.g. build/models of the checkout; default: $RUVO_MODELS_DIR, else
the model is compiled from examples/models/batch_reactor.cpp into ./ruvo_models, see _models.py).
Files are written to the current directory.
"""
import sys

import ruvopy as r
from _models import model_library

REFERENCE = 0.61045377  # the same discretized problem solved by CasADi (IDAS and Ipopt)


def batch_reactor(model, intervals=20):
    # The stage lasts 1 (fixed); times of grids are relative to the stage, from 0 to 1.
    duration = r.ParameterInput("", r.paramType.DURATION, r.sensType.NO)
    duration.value = duration.lowerBound = duration.upperBound = 1.0

    temperature = r.ParameterInput("T", r.paramType.PROFILE)
    temperature.lowerBound, temperature.upperBound, temperature.value = 298.0, 398.0, 350.0
    grid = r.ParameterGridInput(intervals, r.ApproximationType.PIECEWISE_CONSTANT)
    grid.values = [350.0] * intervals
    temperature.grids = [grid]

    objective = r.ConstraintInput("cB", r.ConstraintType.ENDPOINT)
    # An unbounded end-point constraint: the optimizers are always handed one.
    constraints = [r.ConstraintInput("cA", r.ConstraintType.ENDPOINT)]
    stage = r.StageInput(r.EsoInput(str(model)),
                         r.IntegratorStageInput(duration, [temperature]),
                         r.OptimizerStageInput(objective, constraints))
    inp = r.Input([stage], r.runningMode.SINGLE_SHOOTING)
    set_options(inp)
    return inp


def set_options(inp):
    """Integrator and optimizer settings; an input made from an output has the defaults again."""
    inp.integratorInput.type = r.IntegratorType.ZOLT
    inp.integratorInput.order = r.order.FIRST_FORWARD
    # Every control interval is an integration of its own, which starts at "initial stepsize" (default
    # 1e-3 of the stage); starting at the length of an interval (1/20) saves the steps that grow it back.
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-9", "relative tolerance": "1e-9",
                                             "initial stepsize": "0.05"}
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    inp.optimizerInput.optimizerOptions = {"tol": "1e-8"}
    inp.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE


def yield_of(out):
    return out.stages[0].optimizer.objective.grids[0].values[0]


def plot(out, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    stage = out.stages[0]
    grid = stage.integrator.parameters[0].grids[0]
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    # Control grid times are relative to the stage; the stage lasts 1.
    top.stairs(grid.values, grid.timePoints, baseline=None, color="tab:red")
    top.set_ylabel("T [K]")
    top.set_title("Batch reactor: optimal temperature and concentrations")
    for state in stage.integrator.states:
        if state.name in ("cA", "cB", "cC"):
            bottom.plot(state.grid.timePoints, state.grid.values, label=state.name)
    bottom.set_xlabel("t")
    bottom.set_ylabel("concentration")
    bottom.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"plot written to {path}")


def main():
    inp = batch_reactor(model_library("batch_reactor", sys.argv[1] if len(sys.argv) > 1 else None))
    r.convertInputToJson("batch_reactor_input.json", inp)

    runner = r.RuvoPy(inp)
    runner.nameOutputFile = "batch_reactor_output.json"
    runner.runRuvoPy(r.VerbosityLevel.STANDARD)  # Ipopt prints its iterations
    out = runner.Output

    print(f"\nresult: {out.optimizerOutput.resultFlag.name}, yield cB(1) = {yield_of(out):.8f}"
          f" (reference {REFERENCE}), solution time {out.solutionTime:.3f} s")
    grid = out.stages[0].integrator.parameters[0].grids[0]
    for k, value in enumerate(grid.values):
        print(f"  t in [{grid.timePoints[k]:.2f}, {grid.timePoints[k + 1]:.2f}]: T = {value:8.3f} K")

    # The files hold the records: read them back.
    again = r.getInputFromJson("batch_reactor_input.json")
    stored = r.getOutputFromJson(runner.nameOutputFile)
    assert again.stages[0].integrator.parameters[0].grids[0].numIntervals == 20
    assert yield_of(stored) == yield_of(out)

    # Warm start: the output as the next input. It carries the optimal profile but neither the
    # options nor the optimization mode, which are set again.
    warm = runner.convertOutputToInput(out)
    set_options(warm)
    warm.optimizerInput.optimizerOptions = {"tol": "1e-8", "mu_init": "1e-6", "warm_start_init_point": "yes"}
    runner.Input = warm
    runner.runRuvoPy(r.VerbosityLevel.WARNING)
    print(f"\nwarm start: yield cB(1) = {yield_of(runner.Output):.8f}")

    plot(out, "batch_reactor.png")

    ok = out.optimizerOutput.resultFlag == r.resultFlag.OK and abs(yield_of(out) - REFERENCE) < 1e-7 \
        and abs(yield_of(runner.Output) - REFERENCE) < 1e-7
    if not ok:
        print("unexpected result")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
