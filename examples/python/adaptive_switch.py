"""Adaptive runs from Python: a bang-bang control whose switch lies off the initial grid.

Minimise J(2) with tau' = 1, J' = (tau - sqrt(2)) u and u in [0, 1]: the optimal control is u = 1
before t = sqrt(2) and u = 0 after it, J = -1. Starting from 8 uniform intervals of [0, 2]
(the switch lies inside [1.25, 1.5]):

1. grid adaptation by switching functions refines the control grid where u switches;
2. structure detection finds the two arcs and optimizes the switching time itself.

    python examples/python/adaptive_switch.py [MODEL_DIR]

MODEL_DIR holds libswitch_time.so (e.g. build/models of the checkout; default: $RUVO_MODELS_DIR, else the
model is compiled from examples/models/switch_time.cpp into ./ruvo_models, see _models.py).
"""
import math
import sys

import ruvopy as r
from _models import model_library

SWITCH = math.sqrt(2.0)


def switch_problem(model, intervals=8):
    duration = r.ParameterInput("", r.paramType.DURATION, r.sensType.NO)
    duration.value = duration.lowerBound = duration.upperBound = 2.0

    u = r.ParameterInput("u", r.paramType.PROFILE)
    u.lowerBound, u.upperBound, u.value = 0.0, 1.0, 0.5
    grid = r.ParameterGridInput(intervals, r.ApproximationType.PIECEWISE_CONSTANT)
    grid.values = [0.5] * intervals
    grid.duration = 2.0
    u.grids = [grid]

    stage = r.StageInput(r.EsoInput(str(model)),
                         r.IntegratorStageInput(duration, [u]),
                         r.OptimizerStageInput(r.ConstraintInput("J", r.ConstraintType.ENDPOINT),
                                               [r.ConstraintInput("tau", r.ConstraintType.ENDPOINT)]))
    inp = r.Input([stage], r.runningMode.SINGLE_SHOOTING)
    inp.integratorInput.order = r.order.FIRST_FORWARD
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    # Controls that end on their bounds, as the switching-function refinement reads them.
    inp.optimizerInput.optimizerOptions = {"tol": "1e-10", "bound_relax_factor": "0",
                                           "honor_original_bounds": "yes", "print_level": "0",
                                           "sb": "yes"}
    return inp


def run(inp):
    runner = r.RuvoPy(inp)
    runner.runRuvoPy(r.VerbosityLevel.ERROR)
    return runner.Output


def grid_adaptation(model):
    inp = switch_problem(model)
    grid = inp.stages[0].integrator.parameters[0].grids[0]
    grid.adapt.adaptType = r.adaptType.SWITCHING_FUNCTION
    grid.adapt.maxAdaptSteps = 4
    inp.optimizerInput.adaptationOptions.adaptStrategy = r.adaptStrategy.ADAPTATION
    # Stop on the step limit, not on a small change of the objective.
    inp.optimizerInput.adaptationOptions.adaptationThreshold = 1e-12
    out = run(inp)

    grid = out.stages[0].integrator.parameters[0].grids[0]
    times = [2.0 * t for t in grid.timePoints]  # grid times are relative to the stage
    holding = next(k for k in range(len(times) - 1) if times[k] <= SWITCH <= times[k + 1])
    width = times[holding + 1] - times[holding]
    print(f"grid adaptation: {len(out.solutionHistory)} runs, {grid.numIntervals} intervals,"
          f" J = {out.optimizerOutput.objVal:.10f} (exact -1)")
    print("  grid: " + " ".join(f"{t:.4f}" for t in times))
    print(f"  the switch lies in [{times[holding]:.4f}, {times[holding + 1]:.4f}], width {width:.4f}"
          f" (initial width 0.25)")
    return out.optimizerOutput.resultFlag == r.resultFlag.OK and width <= 0.25 / 4 \
        and abs(out.optimizerOutput.objVal + 1.0) < 1e-3


def structure_detection(model):
    inp = switch_problem(model)
    inp.stages[0].optimizer.structureDetection.maxStructureSteps = 3
    inp.optimizerInput.adaptationOptions.adaptStrategy = r.adaptStrategy.STRUCTURE_DETECTION
    out = run(inp)

    grids = out.stages[0].integrator.parameters[0].grids
    print(f"structure detection: {len(out.solutionHistory)} runs, {len(grids)} arcs")
    start = 0.0
    for grid in grids:
        print(f"  u = {grid.values[0]:g} on [{start:.10f}, {start + grid.duration:.10f}]")
        start += grid.duration
    error = abs(grids[0].duration - SWITCH)
    print(f"  J = {out.optimizerOutput.objVal:.10f} (exact -1), switching time error {error:.2e}")
    return out.optimizerOutput.resultFlag == r.resultFlag.OK and len(grids) == 2 and error < 1e-6


def main():
    model = model_library("switch_time", sys.argv[1] if len(sys.argv) > 1 else None)
    ok = grid_adaptation(model)
    ok = structure_detection(model) and ok
    if not ok:
        print("unexpected result")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
