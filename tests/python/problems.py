"""The example problems built from the record classes, as examples/problems builds them in C++."""
import pathlib

import ruvopy as r


def fixed_duration(value):
    d = r.ParameterInput("", r.paramType.DURATION, r.sensType.NO)
    d.value = value
    d.lowerBound = d.upperBound = value
    return d


def profile(name, lower, upper, start, intervals, duration):
    u = r.ParameterInput(name, r.paramType.PROFILE)
    u.lowerBound, u.upperBound, u.value = lower, upper, start
    grid = r.ParameterGridInput(intervals)
    grid.values = [start] * intervals
    grid.duration = duration
    u.grids = [grid]
    return u


def endpoint(name, value=None):
    c = r.ConstraintInput(name, r.ConstraintType.ENDPOINT)
    if value is not None:
        c.lowerBound = c.upperBound = value
    return c


def stage(model, duration, parameters, objective, constraints=(), treat_objective=True):
    return r.StageInput(r.EsoInput(str(model)), r.IntegratorStageInput(duration, list(parameters)),
                        r.OptimizerStageInput(endpoint(objective), list(constraints)), treat_objective)


def use_solver(inp, solver):
    """Zolt with error-controlled forward sensitivities at 1e-10, the solver at tight tolerances."""
    inp.integratorInput.type = r.IntegratorType.ZOLT
    inp.integratorInput.order = r.order.FIRST_FORWARD
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    inp.integratorInput.zoltSensitivityStrategy = r.ZoltSensitivityStrategy_type.ERROR_CONTROLLED_SENSITIVITIES
    inp.optimizerInput.type = solver
    if solver == r.OptimizerType.SLSQP:
        inp.optimizerInput.optimizerOptions = {"ftol_rel": "1e-12", "xtol_rel": "1e-10", "maxeval": "2000"}
    else:
        inp.optimizerInput.optimizerOptions = {"tol": "1e-9"}


def batch_reactor(models_dir, intervals=20):
    inp = r.Input([stage(models_dir / "libbatch_reactor.so", fixed_duration(1.0),
                         [profile("T", 298.0, 398.0, 350.0, intervals, 1.0)], "cB", [endpoint("cA")])])
    inp.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE
    return inp


def car_least_energy(models_dir, intervals, stages=1):
    """From rest at s = 0 to rest at s = 300 in time 30 with least control energy."""
    length = 30.0 / stages
    items = []
    for k in range(stages):
        last = k + 1 == stages
        s = stage(models_dir / "libcar.so", fixed_duration(length),
                  [profile("a", -3.0, 3.0, 0.0, intervals // stages, length)], "energy",
                  [endpoint("s", 300.0), endpoint("v", 0.0)] if last else [], last)
        s.mapping.fullStateMapping = not last
        items.append(s)
    return r.Input(items)


def lotka_volterra(models_dir, intervals, start=0.0):
    """Lotka-Volterra fishing from (0.5, 0.7): the effort u in [0, 1] on [0, 12] minimises the integral of
    (x0 - 1)^2 + (x1 - 1)^2; bang-bang with a singular arc, optimum slightly above 1.344."""
    return r.Input([stage(models_dir / "liblotka_volterra.so", fixed_duration(12.0),
                          [profile("u", 0.0, 1.0, start, intervals, 12.0)], "cost", [endpoint("x0")])])


def least_energy_controls(D, T, N):
    h = T / N
    beta = 12.0 * D / (h * h * N * (N * N - 1.0))
    return [beta * (N / 2.0 - i - 0.5) for i in range(N)]


def least_energy(D, T, N):
    return 12.0 * D * D * N * N / (T ** 3 * (N * N - 1.0))


def objective_of(out):
    return out.stages[-1].optimizer.objective.grids[0].values[0]


def controls(out):
    return [v for s in out.stages for v in s.integrator.parameters[0].grids[0].values]


def slow_decay(models_dir, delay, points, k=1.0, mode=r.runningMode.SIMULATION):
    """x' = -k x from x = 1 over [0, 1] on `points` plot grid points, x(1) = exp(-k), over the fixture
    model whose every residual evaluation sleeps for `delay` microseconds."""
    rate = r.ParameterInput("k", r.paramType.TIME_INVARIANT, r.sensType.NO)
    rate.value = k
    pause = r.ParameterInput("delay", r.paramType.TIME_INVARIANT, r.sensType.NO)
    pause.value = float(delay)
    s = stage(pathlib.Path(models_dir) / "libslow_decay.so", fixed_duration(1.0), [rate, pause], "x", [endpoint("t")])
    s.integrator.plotGridResolution = points
    inp = r.Input([s], mode)
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    return inp


def with_rate_optimized(inp, solver, mode=r.runningMode.SINGLE_SHOOTING):
    """The slow decay with k a decision variable in [0.5, 2] that minimizes x(1)."""
    inp.runningMode = mode
    rate = inp.stages[0].integrator.parameters[0]
    rate.sensType = r.sensType.FULL
    rate.lowerBound, rate.upperBound = 0.5, 2.0
    inp.optimizerInput.type = solver
    inp.integratorInput.order = r.order.FIRST_FORWARD
    return inp


def final_value(out, name):
    return {s.name: s.grid.values[-1] for s in out.stages[0].integrator.states}[name]
