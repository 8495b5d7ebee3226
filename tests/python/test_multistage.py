"""Multi-stage problems over stages of different models, against CasADi.

The problems and their reference values lie in tests/fixtures/multistage: problems.json describes
them, reference.py solves them with CasADi and wrote reference.json, which these tests and the C++
driver tests read; test_the_reference_values_are_casadis checks that file against a new CasADi run.
"""
import json
import math
import pathlib

import pytest
import ruvopy as r

from conftest import ROOT, SANITIZED

DATA = ROOT / "tests" / "fixtures" / "multistage"
PROBLEMS = {p["name"]: p for p in json.loads((DATA / "problems.json").read_text())["problems"]}
REFERENCE = json.loads((DATA / "reference.json").read_text())

# Multiple shooting joins stages by the first stage's differential states at their indices: only
# this problem's models keep them so.
JOINED_BY_MULTIPLE_SHOOTING = "reactor-catalyst"


def build(models_dir, problem, mode, order=r.order.FIRST_FORWARD):
    stages = []
    for k, s in enumerate(problem["stages"]):
        c = s["control"]
        linear = c["type"] == "linear"
        grid = r.ParameterGridInput(c["intervals"], r.ApproximationType.PIECEWISE_LINEAR if linear
                                    else r.ApproximationType.PIECEWISE_CONSTANT)
        grid.values = [c["start"]] * (c["intervals"] + (1 if linear else 0))
        control = r.ParameterInput(c["name"], r.paramType.PROFILE)
        control.lowerBound, control.upperBound, control.value = c["lower"], c["upper"], c["start"]
        control.grids = [grid]
        d = s["duration"]
        free = d["lower"] < d["upper"]
        duration = r.ParameterInput("", r.paramType.DURATION, r.sensType.FULL if free else r.sensType.NO)
        duration.value, duration.lowerBound, duration.upperBound = d["start"], d["lower"], d["upper"]
        constraints = []
        for k_c in s["constraints"]:
            constraint = r.ConstraintInput(k_c["variable"], r.ConstraintType.PATH if k_c["type"] == "path"
                                           else r.ConstraintType.ENDPOINT)
            constraint.lowerBound = k_c.get("lower", -1e300)
            constraint.upperBound = k_c.get("upper", 1e300)
            constraints.append(constraint)
        last = k + 1 == len(problem["stages"])
        stage = r.StageInput(r.EsoInput(str(models_dir / f"lib{s['model']}.so")),
                             r.IntegratorStageInput(duration, [control]),
                             r.OptimizerStageInput(r.ConstraintInput(s["objective"], r.ConstraintType.ENDPOINT),
                                                   constraints), last)
        if s["mapping"] == "full":
            stage.mapping.fullStateMapping = True
        elif s["mapping"]:
            stage.mapping.stateNameMapping = s["mapping"]
        stages.append(stage)
    inp = r.Input(stages, mode)
    inp.integratorInput.order = order
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    inp.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE
    inp.optimizerInput.optimizerOptions = {"tol": "1e-10"}
    return inp


def run(inp, runner=None):
    runner = runner if runner is not None else r.RuvoPy(inp)
    runner.nameOutputFile = ""
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    return runner, runner.Output


def end_values(out, k):
    return {s.name: s.grid.values[-1] for s in out.stages[k].integrator.states}


def objective(out):
    return out.stages[-1].optimizer.objective.grids[0].values[0]


def assert_objective_records_hold_their_end_values(out, problem, ends, rel, abs_):
    """Every stage's objective record, counted in the total or not, holds the value of the variable
    it names at the stage's end: that of the stage's own trajectory and the reference's."""
    for k, stage in enumerate(problem["stages"]):
        name = stage["objective"]
        record = out.stages[k].optimizer.objective
        assert record.name == name
        assert list(record.grids[0].timePoints) == [1.0], (k, name)
        assert list(record.grids[0].values) == [end_values(out, k)[name]], (k, name)
        assert record.grids[0].values[0] == pytest.approx(ends[k][name], rel=rel, abs=abs_), (k, name)


def durations(out):
    return [s.integrator.durations[0].value for s in out.stages]


def document(out, path):
    """The output as its JSON document, without the solution time, which differs from run to run."""
    r.convertOutputToJson(str(path), out)
    tree = json.loads(path.read_text())

    def strip(node):
        if isinstance(node, dict):
            return {k: strip(v) for k, v in node.items() if k != "solutionTime"}
        if isinstance(node, list):
            return [strip(v) for v in node]
        return node
    return strip(tree)


def three_runs(inp, tmp_path):
    """Three runs of one input on one runner: the last output, after checking that the outputs are
    equal to the last digit (a run starts every state that nothing sets from its model's start
    value, whatever the runs before left in the model objects)."""
    runner = r.RuvoPy(inp)
    documents = [document(run(inp, runner)[1], tmp_path / f"run-{k}.json") for k in range(3)]
    assert documents[1] == documents[0] and documents[2] == documents[0]
    return runner.Output


@pytest.mark.parametrize("name", PROBLEMS)
def test_a_simulation_chains_the_models_through_their_mappings(models_dir, tmp_path, in_tmp, name):
    out = three_runs(build(models_dir, PROBLEMS[name], r.runningMode.SIMULATION, r.order.ZEROTH), tmp_path)
    assert out.optimizerOutput.resultFlag is r.resultFlag.OK
    ends = REFERENCE[name]["simulation"]["ends"]
    assert len(out.stages) == len(ends)
    for k, expected in enumerate(ends):
        got = end_values(out, k)
        for variable, value in expected.items():
            assert got[variable] == pytest.approx(value, rel=1e-7, abs=1e-9), (k, variable)
    assert_objective_records_hold_their_end_values(out, PROBLEMS[name], ends, 1e-7, 1e-9)


@pytest.mark.parametrize("name", PROBLEMS)
def test_a_sensitivity_integration_reports_every_stages_objective(models_dir, in_tmp, name):
    # No stage's objective counts there, and each record still names its own variable.
    _, out = run(build(models_dir, PROBLEMS[name], r.runningMode.SENSITIVITY_INTEGRATION))
    assert_objective_records_hold_their_end_values(out, PROBLEMS[name], REFERENCE[name]["simulation"]["ends"],
                                                   1e-7, 1e-9)


@pytest.mark.parametrize("name", PROBLEMS)
def test_single_shooting_reaches_the_independent_optimum(models_dir, tmp_path, in_tmp, name):
    out = three_runs(build(models_dir, PROBLEMS[name], r.runningMode.SINGLE_SHOOTING), tmp_path)
    optimum = REFERENCE[name]["optimum"]
    assert out.optimizerOutput.resultFlag is r.resultFlag.OK
    assert objective(out) == pytest.approx(optimum["objective"], abs=1e-7)
    assert durations(out) == pytest.approx(optimum["durations"], abs=1e-4)
    assert_objective_records_hold_their_end_values(out, PROBLEMS[name], optimum["ends"], 0.0, 1e-6)
    # Each stage's output lists its own control first, under its own name.
    for k, stage in enumerate(PROBLEMS[name]["stages"]):
        own = out.stages[k].integrator.parameters[0]
        assert own.name == stage["control"]["name"] and own.isOptimizationParameter
        assert own.grids[0].values == pytest.approx(optimum["controls"][k], abs=2e-2)
        # Earlier stages' controls follow, for their sensitivities only.
        assert all(not p.isOptimizationParameter for p in out.stages[k].integrator.parameters[1:])


def test_multiple_shooting_over_models_that_keep_the_first_layout(models_dir, in_tmp):
    _, out = run(build(models_dir, PROBLEMS[JOINED_BY_MULTIPLE_SHOOTING], r.runningMode.MULTIPLE_SHOOTING))
    assert out.optimizerOutput.resultFlag is r.resultFlag.OK
    assert objective(out) == pytest.approx(REFERENCE[JOINED_BY_MULTIPLE_SHOOTING]["optimum"]["objective"], abs=1e-7)


@pytest.mark.parametrize("name,stage,model,state,there", [
    ("reactor-cooler", 1, "stage_cooler", "cA", "is 'xB', a differential state, in this model"),
    ("reactor-quench", 1, "stage_quench", "cA", "is 'xA', a differential state, in this model"),
    ("reactor-catalyst-cooler", 2, "stage_cooler", "cA", "is 'xB', a differential state, in this model"),
])
def test_multiple_shooting_refuses_models_of_another_layout(models_dir, in_tmp, name, stage, model, state, there):
    with pytest.raises(RuntimeError) as refused:
        run(build(models_dir, PROBLEMS[name], r.runningMode.MULTIPLE_SHOOTING))
    text = str(refused.value)
    assert f"stages[{stage}] (model '{models_dir / ('lib' + model + '.so')}') cannot follow stages[{stage - 1}]" in text
    assert f"its state '{state}' (index 0) {there}" in text
    assert "chained by single shooting" in text


def test_an_unmapped_state_starts_from_its_models_start_value(models_dir, in_tmp):
    # Q of the cooler is mapped from nothing: its model starts it at 0, whatever it reached before.
    for mode, order in ((r.runningMode.SIMULATION, r.order.ZEROTH),
                        (r.runningMode.SINGLE_SHOOTING, r.order.FIRST_FORWARD)):
        runner = r.RuvoPy(build(models_dir, PROBLEMS["reactor-cooler"], mode, order))
        for _ in range(2):
            out = run(None, runner)[1]
            assert out.stages[1].integrator.states[3].name == "Q"
            assert out.stages[1].integrator.states[3].grid.values[0] == 0.0 < end_values(out, 1)["Q"], mode


def test_the_output_reads_back_and_warm_starts_the_same_problem(models_dir, tmp_path, in_tmp):
    problem = PROBLEMS["reactor-catalyst-cooler"]
    inp = build(models_dir, problem, r.runningMode.SINGLE_SHOOTING)
    runner, out = run(inp)
    r.convertOutputToJson(str(tmp_path / "out.json"), out)
    back = r.getOutputFromJson(str(tmp_path / "out.json"))
    assert document(back, tmp_path / "again.json") == document(out, tmp_path / "first.json")

    warm = runner.convertOutputToInput(back)
    # Each stage gets its own control back, not those of the stages before it.
    assert [[p.name for p in s.integrator.parameters] for s in warm.stages] == [
        [s["control"]["name"]] for s in problem["stages"]]
    assert [s.mapping.stateNameMapping for s in warm.stages] == [s["mapping"] or {} for s in problem["stages"]]
    warm.integratorInput = inp.integratorInput
    warm.optimizerInput.type = r.OptimizerType.IPOPT
    warm.optimizerInput.optimizationMode = r.optimizationMode.MAXIMIZE
    warm.optimizerInput.optimizerOptions = {"tol": "1e-10"}
    _, again = run(warm)
    assert again.optimizerOutput.resultFlag is r.resultFlag.OK
    assert objective(again) == pytest.approx(REFERENCE["reactor-catalyst-cooler"]["optimum"]["objective"], abs=1e-7)


def test_equal_control_names_keep_their_records_apart_through_the_json_readers(models_dir, tmp_path, in_tmp):
    # reactor-cooler with the cooler's control named Tj like the reactor's, against the twin whose
    # cooler names it u: stage 1 lists its own Tj, then stage 0's, each with its own columns, in
    # the output, in the JSON document read back and after convertOutputToInput.
    problem = PROBLEMS["reactor-cooler"]
    outputs = {}
    for control in ("u", "Tj"):
        inp = build(models_dir, problem, r.runningMode.SINGLE_SHOOTING)
        if control == "Tj":
            inp.stages[1].eso = r.EsoInput(str(models_dir / "libstage_cooler_tj.so"))
            inp.stages[1].integrator.parameters[0].name = "Tj"
        runner, out = run(inp)
        assert out.optimizerOutput.resultFlag is r.resultFlag.OK
        r.convertOutputToJson(str(tmp_path / f"{control}.json"), out)
        outputs[control] = (runner, r.getOutputFromJson(str(tmp_path / f"{control}.json")))
    runner, same = outputs["Tj"]
    _, twin = outputs["u"]
    assert objective(same) == pytest.approx(REFERENCE["reactor-cooler"]["optimum"]["objective"], abs=1e-7)
    mine = same.stages[1].integrator.parameters
    theirs = twin.stages[1].integrator.parameters
    assert [(p.name, p.isOptimizationParameter) for p in mine] == [("Tj", True), ("Tj", False)]
    assert [(p.name, p.isOptimizationParameter) for p in theirs] == [("u", True), ("Tj", False)]
    for a, b in zip(mine, theirs):
        assert len(a.grids) == len(b.grids)
        for g, h in zip(a.grids, b.grids):
            assert g.values == pytest.approx(h.values, rel=1e-9, abs=1e-12)
            assert len(g.firstSensitivities) == len(h.firstSensitivities)
            for f, e in zip(g.firstSensitivities, h.firstSensitivities):
                assert f.mapParamsCols == e.mapParamsCols
                assert f.mapConstrRows == e.mapConstrRows
                for row, other in zip(f.values, e.values):
                    assert row == pytest.approx(other, rel=1e-6, abs=1e-12)
    # The own record's columns are stage 1's 8 parameters, the other's stage 0's 10.
    own_columns = set(mine[0].grids[0].firstSensitivities[-1].mapParamsCols.values())
    earlier_columns = set(mine[1].grids[0].firstSensitivities[-1].mapParamsCols.values())
    assert len(own_columns) == 8 and len(earlier_columns) == 10 and not own_columns & earlier_columns
    warm = runner.convertOutputToInput(same)
    assert [[p.name for p in s.integrator.parameters] for s in warm.stages] == [["Tj"], ["Tj"]]
    assert warm.stages[1].integrator.parameters[0].grids[0].values == pytest.approx(mine[0].grids[0].values)


@pytest.mark.skipif(SANITIZED, reason="CasADi is not run under the sanitizer runtime")
def test_the_reference_values_are_casadis():
    import importlib.util
    spec = importlib.util.spec_from_file_location("multistage_reference", DATA / "reference.py")
    reference = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reference)
    fresh = reference.references()

    def compare(a, b, where):
        if isinstance(a, dict):
            assert a.keys() == b.keys(), where
            for key in a:
                compare(a[key], b[key], f"{where}.{key}")
        elif isinstance(a, list):
            assert len(a) == len(b), where
            for i, (x, y) in enumerate(zip(a, b)):
                compare(x, y, f"{where}[{i}]")
        else:
            assert math.isclose(a, b, rel_tol=1e-7, abs_tol=1e-9), where
    compare(fresh, REFERENCE, "reference")
