"""Runs from Python reach the numbers of the C++ end-to-end tests: closed forms and an independent optimum."""
import re

import pytest

import problems as P
import ruvopy as r

SOLVERS = [r.OptimizerType.IPOPT, r.OptimizerType.SLSQP]


def run(inp, verbosity=r.VerbosityLevel.SILENT):
    runner = r.RuvoPy(inp)
    runner.runRuvoPy(verbosity)
    return runner, runner.Output


@pytest.mark.parametrize("mode,stages,solver", [
    (r.runningMode.SINGLE_SHOOTING, 1, r.OptimizerType.IPOPT),
    (r.runningMode.SINGLE_SHOOTING, 1, r.OptimizerType.SLSQP),
    (r.runningMode.MULTIPLE_SHOOTING, 2, r.OptimizerType.IPOPT),
    (r.runningMode.MULTIPLE_SHOOTING, 2, r.OptimizerType.SLSQP),
], ids=["single-ipopt", "single-slsqp", "multiple-ipopt", "multiple-slsqp"])
def test_least_energy_car_matches_the_closed_form(models_dir, in_tmp, mode, stages, solver):
    N = 20
    inp = P.car_least_energy(models_dir, N, stages)
    inp.runningMode = mode
    P.use_solver(inp, solver)
    _, out = run(inp)
    assert out.optimizerOutput.resultFlag is r.resultFlag.OK
    assert len(out.stages) == stages
    assert P.objective_of(out) == pytest.approx(P.least_energy(300.0, 30.0, N), abs=1e-7)
    assert P.controls(out) == pytest.approx(P.least_energy_controls(300.0, 30.0, N), abs=1e-5)
    states = {s.name: s.grid for s in out.stages[-1].integrator.states}
    assert states["s"].values[-1] == pytest.approx(300.0, abs=1e-6)
    assert states["v"].values[-1] == pytest.approx(0.0, abs=1e-7)
    # State outputs are in time units from the stage's start, parameter grids relative to the stage.
    assert states["s"].timePoints[-1] == pytest.approx(30.0 / stages)
    assert out.stages[-1].integrator.parameters[0].grids[0].timePoints[-1] == pytest.approx(1.0)


@pytest.mark.parametrize("mode", [r.runningMode.SINGLE_SHOOTING, r.runningMode.MULTIPLE_SHOOTING],
                         ids=["single", "multiple"])
@pytest.mark.parametrize("name,value", [("s", 100.0), ("v", 12.0)], ids=["first-model-variable", "second"])
def test_a_constraint_of_a_stage_whose_objective_is_not_counted_binds(models_dir, in_tmp, mode, name, value):
    # s(15) = 100 (or v(15) = 12) at the end of the first of two stages, whose objective does not
    # count; the same problem on one stage with the constraint at its middle is the reference.
    N = 8
    two = P.car_least_energy(models_dir, N, stages=2)
    two.runningMode = mode
    two.stages[0].optimizer.constraints = [P.endpoint(name, value)]
    one = P.car_least_energy(models_dir, N)
    middle = r.ConstraintInput(name, r.ConstraintType.POINT)
    middle.timePoint = 0.5
    middle.lowerBound = middle.upperBound = value
    one.stages[0].optimizer.constraints = list(one.stages[0].optimizer.constraints) + [middle]
    outs = []
    for inp in (two, one):
        P.use_solver(inp, r.OptimizerType.IPOPT)
        outs.append(run(inp)[1])
        assert outs[-1].optimizerOutput.resultFlag is r.resultFlag.OK
    states = {s.name: s.grid for s in outs[0].stages[0].integrator.states}
    assert states[name].values[-1] == pytest.approx(value, abs=1e-6)
    assert P.objective_of(outs[0]) == pytest.approx(P.objective_of(outs[1]), abs=1e-7)
    assert P.objective_of(outs[0]) > P.least_energy(300.0, 30.0, N) + 1.0
    assert P.controls(outs[0]) == pytest.approx(P.controls(outs[1]), abs=1e-5)


@pytest.mark.parametrize("solver", SOLVERS, ids=["ipopt", "slsqp"])
def test_batch_reactor_reaches_the_independent_optimum(models_dir, in_tmp, solver):
    # The optimum of the same discretized problem found by CasADi (IDAS at tolerances 1e-10 with
    # forward sensitivities, Ipopt): 0.61045377.
    inp = P.batch_reactor(models_dir)
    P.use_solver(inp, solver)
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-9", "relative tolerance": "1e-9"}
    if solver == r.OptimizerType.IPOPT:
        inp.optimizerInput.optimizerOptions = {"tol": "1e-8"}
    _, out = run(inp)
    assert out.optimizerOutput.resultFlag is not r.resultFlag.FAILED
    assert P.objective_of(out) == pytest.approx(0.61045377, abs=3e-8)
    assert out.optimizerOutput.objVal == pytest.approx(-P.objective_of(out), abs=1e-8)
    T = P.controls(out)
    assert len(T) == 20
    assert T[0] == pytest.approx(372.29, abs=0.05) and T[-1] == pytest.approx(326.51, abs=0.05)


def ipopt_iterations(text):
    found = re.findall(r"Number of Iterations\.+: (\d+)", text)
    assert len(found) == 1, text[-2000:]
    return int(found[0])


def test_warm_start_from_the_output_converges_in_fewer_iterations(models_dir, in_tmp, capfd):
    inp = P.batch_reactor(models_dir)
    P.use_solver(inp, r.OptimizerType.IPOPT)
    inp.optimizerInput.optimizerOptions = {"tol": "1e-8"}
    capfd.readouterr()
    runner, cold = run(inp, r.VerbosityLevel.STANDARD)
    cold_iterations = ipopt_iterations(capfd.readouterr().out)

    warm = runner.convertOutputToInput(cold)
    # The output records neither the options nor the optimization mode: set them again.
    assert warm.optimizerInput.optimizationMode is r.optimizationMode.MINIMIZE
    warm.integratorInput = inp.integratorInput
    warm.optimizerInput.type = r.OptimizerType.IPOPT
    warm.optimizerInput.optimizerOptions = {"tol": "1e-8", "mu_init": "1e-6", "warm_start_init_point": "yes"}
    warm.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE
    assert warm.stages[0].integrator.parameters[0].grids[0].values == pytest.approx(P.controls(cold))
    runner.Input = warm
    runner.runRuvoPy(r.VerbosityLevel.STANDARD)
    warm_iterations = ipopt_iterations(capfd.readouterr().out)
    assert warm_iterations < cold_iterations
    assert P.objective_of(runner.Output) == pytest.approx(P.objective_of(cold), abs=1e-8)
