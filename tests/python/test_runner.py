"""The runner RuvoPy: records copied in and out, the output file, and failures raised as exceptions."""
import json
import subprocess
import sys

import pytest

import problems as P
import ruvopy as r
from conftest import python_env


def car_simulation(models_dir, accelerations=(1.0, 2.0), length=2.0):
    """The car driven by piecewise-constant accelerations, simulated: closed forms below."""
    n = len(accelerations)
    a = P.profile("a", -10.0, 10.0, 0.0, n, length)
    a.grids[0].values = list(accelerations)
    inp = r.Input([P.stage(models_dir / "libcar.so", P.fixed_duration(length), [a], "energy")],
                  r.runningMode.SIMULATION)
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    return inp


def final_states(out):
    return {s.name: s.grid.values[-1] for s in out.stages[0].integrator.states}


def test_records_are_copied_in_and_out(models_dir):
    inp = car_simulation(models_dir)
    runner = r.RuvoPy(input=inp)
    inp.runningMode = r.runningMode.SINGLE_SHOOTING
    assert runner.Input.runningMode is r.runningMode.SIMULATION
    read = runner.Input
    read.runningMode = r.runningMode.MULTIPLE_SHOOTING
    assert runner.Input.runningMode is r.runningMode.SIMULATION
    assert runner.Input is not runner.Input
    runner.Input = read
    assert runner.Input.runningMode is r.runningMode.MULTIPLE_SHOOTING
    out = runner.Output
    assert out.stages == [] and out.optimizerOutput.resultFlag is r.resultFlag.FAILED
    assert out.runningMode is r.OutputrunningMode.SINGLE_SHOOTING and out.solutionTime == 0.0
    out.solutionTime = 5.0
    assert runner.Output.solutionTime == 0.0
    runner.Output = out
    assert runner.Output.solutionTime == 5.0
    assert runner.nameOutputFile == "outputPyRuvo"
    for bad in [lambda: setattr(runner, "nameOutputFile", 3), lambda: setattr(runner, "Input", r.Output()),
                lambda: setattr(runner, "Output", None), lambda: r.RuvoPy(None), lambda: r.RuvoPy(),
                lambda: runner.runRuvoPy("SILENT"), lambda: runner.runRuvoPy(r.sensType.FULL)]:
        with pytest.raises(TypeError):
            bad()


def test_simulation_reaches_the_closed_form_and_fills_the_file(models_dir, in_tmp, capfd):
    runner = r.RuvoPy(car_simulation(models_dir))
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    assert capfd.readouterr().out == ""
    out = runner.Output
    # a = 1 on [0, 1], 2 on [1, 2]: v(2) = 3, s(2) = 0.5 + 1 + 1, energy = 1 + 4.
    states = final_states(out)
    assert states["v"] == pytest.approx(3.0, abs=1e-8)
    assert states["s"] == pytest.approx(2.5, abs=1e-8)
    assert states["energy"] == pytest.approx(5.0, abs=1e-8)
    assert out.solutionTime > 0.0
    document = json.loads((in_tmp / "outputPyRuvo").read_text())
    assert document["debug"]["output"]["stages"]["stagesSize"] == 1
    # A second run with the same file name leaves only its own document.
    second = car_simulation(models_dir, accelerations=(0.0, 0.0))
    runner.Input = second
    runner.runRuvoPy(verbosity=r.VerbosityLevel.STANDARD)
    assert "RuVO" in capfd.readouterr().out
    assert final_states(runner.Output)["s"] == pytest.approx(0.0, abs=1e-12)
    text = (in_tmp / "outputPyRuvo").read_text()
    assert text.count('"debug"') == 1
    runner.runRuvoPy(4)  # an int equal to a member's value
    runner.runRuvoPy()


def test_output_file_that_cannot_be_opened_loses_only_the_file(models_dir, in_tmp):
    for name in ["", str(in_tmp / "missing" / "out.json")]:
        runner = r.RuvoPy(car_simulation(models_dir))
        runner.nameOutputFile = name
        runner.runRuvoPy(r.VerbosityLevel.SILENT)
        assert final_states(runner.Output)["v"] == pytest.approx(3.0, abs=1e-8)
    assert list(in_tmp.iterdir()) == []


@pytest.mark.parametrize("where,reason", [
    ("missing/out.json", "cannot be opened: No such file or directory"),
    (".", "cannot be opened: Is a directory"),
    ("/dev/full", "cannot be written: No space left on device"),
])
def test_output_file_that_cannot_be_written_is_warned_about_once(models_dir, in_tmp, capfd, where, reason):
    name = where if where in ("", "/dev/full") else str(in_tmp / where)
    runner = r.RuvoPy(car_simulation(models_dir))
    runner.nameOutputFile = name
    capfd.readouterr()
    runner.runRuvoPy(r.VerbosityLevel.WARNING)
    assert runner.Output.optimizerOutput.resultFlag is r.resultFlag.OK
    assert final_states(runner.Output)["v"] == pytest.approx(3.0, abs=1e-8)
    out = capfd.readouterr().out
    warning = f'Warning: the file "{name}" of channel 7 {reason}; what is sent to that channel is lost.\n'
    assert out.count(warning) == 1, out
    assert out.count("Warning: the file") == 1


def test_an_output_file_short_of_room_is_left_empty_and_warned_about(models_dir, in_tmp):
    # A file size limit in a child fails the writes as a full disk does, after the first bytes.
    code = f"""
import resource, signal, sys
sys.path.insert(0, {str(P.__file__.rsplit("/", 1)[0])!r})
import pathlib, problems as P, ruvopy as r
import test_runner as T
runner = r.RuvoPy(T.car_simulation(pathlib.Path({str(models_dir)!r})))
runner.runRuvoPy(r.VerbosityLevel.SILENT)
print("whole:", len(pathlib.Path("outputPyRuvo").read_bytes()), flush=True)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
runner.runRuvoPy(r.VerbosityLevel.WARNING)
print(runner.Output.optimizerOutput.resultFlag, flush=True)
"""
    done = subprocess.run([sys.executable, "-c", code], cwd=in_tmp, env=python_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    whole = int(done.stdout.split("whole:")[1].split()[0])
    assert whole > 4096, "the document must not fit under the limit"
    warning = 'Warning: the file "outputPyRuvo" of channel 7 cannot be written: File too large; what is sent to ' \
              'that channel is lost.\n'
    assert done.stdout.count(warning) == 1, done.stdout
    assert "resultFlag.OK" in done.stdout
    assert [p.name for p in in_tmp.iterdir() if p.is_file()] == ["outputPyRuvo"]
    assert (in_tmp / "outputPyRuvo").read_bytes() == b""


def test_an_empty_file_name_writes_no_file_and_warns_of_nothing(models_dir, in_tmp, capfd):
    runner = r.RuvoPy(car_simulation(models_dir))
    runner.nameOutputFile = ""
    capfd.readouterr()
    for verbosity in (r.VerbosityLevel.WARNING, r.VerbosityLevel.DEBUG):
        runner.runRuvoPy(verbosity)
        assert runner.Output.optimizerOutput.resultFlag is r.resultFlag.OK
        assert final_states(runner.Output)["v"] == pytest.approx(3.0, abs=1e-8)
        captured = capfd.readouterr()
        assert "RuVO" in captured.out
        assert "Warning: the file" not in captured.out + captured.err
    assert list(in_tmp.iterdir()) == []


# Runs that fail before their main run produced an output: (what, spoil the input, exception, text)
def no_constraint(inp):
    inp.runningMode = r.runningMode.SINGLE_SHOOTING
    inp.optimizerInput.type = r.OptimizerType.SLSQP
    inp.stages[0].optimizer.constraints = []


def knitro(inp):
    inp.runningMode = r.runningMode.SINGLE_SHOOTING
    inp.optimizerInput.type = r.OptimizerType.KNITRO
    inp.stages[0].optimizer.constraints = [P.endpoint("v")]


def second_order_slsqp(inp):
    knitro(inp)
    inp.optimizerInput.type = r.OptimizerType.SLSQP
    inp.integratorInput.order = r.order.SECOND_REVERSE


def adaptation_on_limex(inp):
    knitro(inp)
    inp.optimizerInput.type = r.OptimizerType.SLSQP
    inp.optimizerInput.adaptationOptions.adaptStrategy = r.adaptStrategy.ADAPTATION
    inp.integratorInput.type = r.IntegratorType.LIMEX


def missing_model(inp):
    inp.stages[0].eso.model = "/nonexistent/libnothing.so"


def plot_grid_beyond_the_budget(inp):
    inp.stages[0].integrator.plotGridResolution = 10000000


def intermediate_points_beyond_their_limit(inp):
    inp.optimizerInput.adaptationOptions.numOfIntermPoints = 4294967295


def unknown_parameter(inp):
    inp.stages[0].integrator.parameters[0].name = "no_such_parameter"


def integrator_option_refused(inp):
    inp.integratorInput.integratorOptions = {"relative tolerance": "2"}


def solver_options(solver, options, order=r.order.FIRST_FORWARD):
    def spoil(inp):
        knitro(inp)
        inp.optimizerInput.type = solver
        inp.integratorInput.order = order
        inp.optimizerInput.optimizerOptions = options
    return spoil


def threads_refused(inp):
    # The environment of the run (see the test).
    return {"RUVO_THREADS": "zero"}


FAILURES = [
    ("input refused", no_constraint, RuntimeError, "No constraint defined for optimization problem."),
    ("solver refused", knitro, RuntimeError, "Artelys Knitro support was not enabled at compile time."),
    ("order refused", second_order_slsqp, RuntimeError, "SLSQP not usable with 2nd order integrator"),
    ("integrator refused under an adaptive strategy", adaptation_on_limex, RuntimeError,
     "LIMEX (1) is not available"),
    ("model not loadable", missing_model, RuntimeError, "libnothing.so"),
    ("unknown parameter", unknown_parameter, RuntimeError, "no_such_parameter"),
    ("plot grid beyond the run budget", plot_grid_beyond_the_budget, RuntimeError,
     "stages[0].integrator.plotGridResolution is 10000000: the run would store about"),
    ("intermediate points beyond their limit", intermediate_points_beyond_their_limit, RuntimeError,
     "optimizerInput.adaptationOptions.numOfIntermPoints is 4294967295: it may be at most 1000000."),
    ("integrator option refused", integrator_option_refused, RuntimeError,
     "Zolt option 'relative tolerance' must be a finite number above 0 and below 1: 2"),
    # Solver options and the threads of the environment: ValueError.
    ("Ipopt option refused", solver_options(r.OptimizerType.IPOPT, {"max_itr": "3"}), ValueError,
     "'max_itr' with value '3' (rejected by Ipopt; known options closest first: 'max_iter', "),
    ("Ipopt option unusable in the run", solver_options(r.OptimizerType.IPOPT, {"hessian_approximation": "exact"}),
     ValueError, "'hessian_approximation' with value 'exact' (a first-order run computes no second derivatives"),
    ("SNOPT option refused", solver_options(r.OptimizerType.SNOPT, {"Major iterations limit": "x"}), ValueError,
     "Invalid value 'x' for SNOPT option 'Major iterations limit': expected a whole number of 0 or more"),
    ("NPSOL option refused", solver_options(r.OptimizerType.NPSOL, {"no such": "1"}), ValueError,
     "Unknown NPSOL option 'no such'"),
    ("SLSQP option refused", solver_options(r.OptimizerType.SLSQP, {"maxeval": "x"}), ValueError,
     "Invalid integer value 'x' for SLSQP option 'maxeval'"),
    ("FilterSQP option refused", solver_options(r.OptimizerType.FILTER_SQP, {"no such": "1"}, r.order.SECOND_REVERSE),
     ValueError, "Unknown FilterSQP option 'no such'"),
    ("RUVO_THREADS refused", threads_refused, ValueError,
     "The environment variable RUVO_THREADS must be a whole number of threads from 1 to 1024; it is 'zero'."),
]


@pytest.mark.parametrize("what,spoil,error,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_before_the_main_run_raise(models_dir, in_tmp, capfd, monkeypatch, what, spoil, error, text):
    # Each kind of refusal raises the exception docs/python.md names for it.
    runner = r.RuvoPy(car_simulation(models_dir))
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    previous = final_states(runner.Output)
    inp = runner.Input
    for name, value in (spoil(inp) or {}).items():
        monkeypatch.setenv(name, value)
    runner.Input = inp
    capfd.readouterr()
    with pytest.raises(error) as e:
        runner.runRuvoPy(r.VerbosityLevel.STANDARD)
    assert text in str(e.value)
    # Logged on channel 0 first; no report; the output file is empty; the previous output stays.
    assert str(e.value) in capfd.readouterr().out
    assert (in_tmp / "outputPyRuvo").read_text() == ""
    assert final_states(runner.Output) == previous


def fmu_optimization(fmus_dir, order, solver):
    u = P.profile("u", -5.0, 5.0, 1.0, 2, 1.0)
    s = r.StageInput(r.EsoInput(str(fmus_dir / "noevents.fmu"), r.EsoType.FMI),
                     r.IntegratorStageInput(P.fixed_duration(1.0), [u]),
                     r.OptimizerStageInput(P.endpoint("y"), [P.endpoint("s1")]))
    inp = r.Input([s])
    inp.integratorInput.order = order
    inp.integratorInput.daeInit.type = r.DaeInitializationType.FMI
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    inp.optimizerInput.type = solver
    return inp


def test_fmu_asked_for_second_order_adjoints_raises_and_the_process_goes_on(fmus_dir, in_tmp):
    runner = r.RuvoPy(fmu_optimization(fmus_dir, r.order.SECOND_REVERSE, r.OptimizerType.IPOPT))
    with pytest.raises(RuntimeError) as e:
        runner.runRuvoPy(r.VerbosityLevel.SILENT)
    # Refused at the conversion: an FMU gives first derivatives only.
    assert str(e.value) == ("stages[0].eso: the FMU '" + str(fmus_dir / "noevents.fmu") + "' gives first "
                            "derivatives only, and integratorInput.order SECOND_REVERSE needs second derivatives; "
                            "choose FIRST_FORWARD or FIRST_REVERSE for a run over an FMU.")
    assert (in_tmp / "outputPyRuvo").read_text() == ""
    # First-order adjoints of an FMU come from its Jacobians: the reverse run finds the forward run's optimum.
    objectives = []
    for order in (r.order.FIRST_FORWARD, r.order.FIRST_REVERSE):
        runner.Input = fmu_optimization(fmus_dir, order, r.OptimizerType.SLSQP)
        runner.runRuvoPy(r.VerbosityLevel.SILENT)
        assert runner.Output.optimizerOutput.resultFlag is r.resultFlag.OK
        objectives.append(P.objective_of(runner.Output))
    assert objectives[1] == pytest.approx(objectives[0], abs=1e-6)


def test_a_failed_integration_returns_its_partial_output(models_dir, in_tmp):
    inp = car_simulation(models_dir)
    inp.stages[0].eso.model = str(models_dir / "libnan_residual.so")
    inp.stages[0].integrator.parameters = []
    inp.stages[0].optimizer = r.OptimizerStageInput(P.endpoint("x0"))
    runner = r.RuvoPy(inp)
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    out = runner.Output
    assert out.optimizerOutput.resultFlag is r.resultFlag.FAILED
    assert len(out.stages) == 1
    assert json.loads((in_tmp / "outputPyRuvo").read_text())["debug"]["output"]["optimizerOutput"]["resultFlag"] == "FAILED"


@pytest.mark.parametrize("mode", [r.runningMode.SIMULATION, r.runningMode.SINGLE_SHOOTING])
def test_a_throw_inside_an_interval_is_shown_at_error_and_the_file_keeps_only_the_document(models_dir, in_tmp, capfd,
                                                                                          mode):
    # The residual throws once the clock passes 0.5, inside the second of the two intervals of k's
    # grid over [0, 0.8]: the run returns FAILED and says why on the console, at ERROR too.
    k = P.profile("k", 0.5, 2.0, 1.0, 2, 0.8)
    model = models_dir / "libthrowing_residual.so"
    inp = r.Input([P.stage(model, P.fixed_duration(0.8), [k], "y", [P.endpoint("t")])], mode)
    inp.integratorInput.order = r.order.FIRST_FORWARD
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    runner = r.RuvoPy(inp)
    capfd.readouterr()
    runner.runRuvoPy(r.VerbosityLevel.ERROR)
    assert runner.Output.optimizerOutput.resultFlag is r.resultFlag.FAILED
    console = capfd.readouterr().out
    reasons = [f"The model '{model}' failed while computing its residuals at model time t = 0.5",
               "The integration of stages[0] failed in its control interval 2 of 2 (stage time 0.4 to 0.8).\n"]
    for reason in reasons:
        assert reason in console, console
    assert "RuVO" not in console  # the banner is STANDARD
    text = (in_tmp / "outputPyRuvo").read_text()
    assert json.loads(text)["debug"]["output"]["optimizerOutput"]["resultFlag"] == "FAILED"
    assert all(reason not in text for reason in reasons)
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    assert capfd.readouterr().out == ""


def test_convert_output_to_input(models_dir, in_tmp):
    runner = r.RuvoPy(car_simulation(models_dir))
    with pytest.raises(ValueError) as e:
        runner.convertOutputToInput(r.Output())
    # A blank output reads FAILED, as that of a refused run.
    assert str(e.value) == ("The output holds no stage and the result flag FAILED, as the output of a refused run "
                            "does, and cannot be turned back into an input: Input requires at least one stage")
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    out = runner.Output
    with pytest.raises(TypeError):
        runner.convertOutputToInput(output=out)
    warm = runner.convertOutputToInput(out)
    assert isinstance(warm, r.Input)
    assert len(warm.stages) == 1 and warm.runningMode is r.runningMode.SIMULATION
    assert warm.stages[0].integrator.parameters[0].grids[0].values == pytest.approx([1.0, 2.0])
    # Options are not part of the output: the warm start has the defaults and MINIMIZE.
    assert warm.integratorInput.integratorOptions == {} and warm.optimizerInput.optimizerOptions == {}
    assert warm.optimizerInput.optimizationMode is r.optimizationMode.MINIMIZE
    assert runner.Input.integratorInput.integratorOptions != {}
