"""The JSON file functions: writing, reading back, and their failures."""
import json
import math
import pathlib

import pytest

import problems as P
import ruvopy as r


def same(a, b, path="record"):
    """Compares two records field by field through their Python attributes; NaN equals NaN."""
    if isinstance(a, list):
        assert isinstance(b, list) and len(a) == len(b), path
        for k, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{k}]")
    elif isinstance(a, float):
        assert isinstance(b, float) and (a == b or (math.isnan(a) and math.isnan(b))), (path, a, b)
    elif type(a).__module__ == "ruvopy" and not hasattr(type(a), "__members__"):
        assert type(a) is type(b), path
        for name, attribute in vars(type(a)).items():
            if isinstance(attribute, property):
                same(getattr(a, name), getattr(b, name), f"{path}.{name}")
    else:
        assert a == b, (path, a, b)


def test_input_written_and_read_back(models_dir, in_tmp):
    inp = P.car_least_energy(models_dir, 4, 2)
    P.use_solver(inp, r.OptimizerType.SLSQP)
    inp.solverLibraryPaths = {"snopt": "/x/libsnopt.so"}
    inp.stages[0].integrator.parameters[0].lowerScaling = 2.0
    inp.integratorInput.zoltStepControl.orderDependentSafety = 0.5
    r.convertInputToJson("in.json", inp)
    back = r.getInputFromJson("in.json")
    same(back, inp)
    # Changing what was read or what was written does not change the file.
    text = (in_tmp / "in.json").read_text()
    back.runningMode = r.runningMode.SIMULATION
    inp.stages[0].eso.model = "changed"
    assert (in_tmp / "in.json").read_text() == text
    r.convertInputToJson(str(in_tmp / "again.json"), r.getInputFromJson(str(in_tmp / "in.json")))
    assert (in_tmp / "again.json").read_text() == text


def test_run_output_file_reads_back_as_the_output_nan_included(models_dir, in_tmp):
    inp = P.car_least_energy(models_dir, 4)
    P.use_solver(inp, r.OptimizerType.SLSQP)
    runner = r.RuvoPy(inp)
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    # Read while the runner still holds the file open.
    stored = r.getOutputFromJson(runner.nameOutputFile)
    same(stored, runner.Output)
    out = runner.Output
    out.optimizerOutput.objVal = float("nan")
    out.stages[0].integrator.states[0].grid.values = [1.0, float("nan")]
    r.convertOutputToJson("out.json", out)
    assert json.loads((in_tmp / "out.json").read_text())["debug"]["output"]["optimizerOutput"]["objVal"] is None
    same(r.getOutputFromJson("out.json"), out)


def test_esotype_without_member_cannot_be_read_but_the_rest_can(models_dir, in_tmp):
    r.convertInputToJson("in.json", P.car_least_energy(models_dir, 4))
    document = json.loads((in_tmp / "in.json").read_text())
    document["debug"]["input"]["stages"]["stages_0"]["eso"]["type"] = "KELM2"
    (in_tmp / "in.json").write_text(json.dumps(document))
    eso = r.getInputFromJson("in.json").stages[0].eso
    with pytest.raises(ValueError):
        eso.type
    assert eso.model.endswith("libcar.so")


def test_arguments_are_positional_strings_and_records():
    inp = r.Input([P.stage("m", P.fixed_duration(1.0), [], "x")])
    calls = [
        lambda: r.convertInputToJson("x.json", r.Output()),
        lambda: r.convertOutputToJson("x.json", inp),
        lambda: r.convertInputToJson("x.json", input=inp),
        lambda: r.convertInputToJson(None, inp),
        lambda: r.convertOutputToJson("x.json", None),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()


def test_reader_arguments_are_positional_strings():
    for call in [lambda: r.getInputFromJson(path="x.json"), lambda: r.getOutputFromJson(b"x.json"),
                 lambda: r.getInputFromJson(pathlib.Path("x.json")), lambda: r.getOutputFromJson(None)]:
        with pytest.raises(TypeError):
            call()


def test_a_file_that_cannot_be_written_raises(in_tmp):
    inp = r.Input([P.stage("m", P.fixed_duration(1.0), [], "x")])
    for path in [str(in_tmp / "missing" / "in.json"), ""]:
        with pytest.raises(RuntimeError):
            r.convertInputToJson(path, inp)
        with pytest.raises(RuntimeError):
            r.convertOutputToJson(path, r.Output())
    assert list(in_tmp.iterdir()) == []


def test_reading_failures(in_tmp):
    with pytest.raises(RuntimeError):
        r.getInputFromJson(str(in_tmp / "absent.json"))
    (in_tmp / "bad.json").write_text("{ not json")
    with pytest.raises(RuntimeError):
        r.getOutputFromJson("bad.json")
    (in_tmp / "empty.json").write_text('{"debug": {"output": {}}}')
    with pytest.raises(IndexError) as e:
        r.getOutputFromJson("empty.json")
    assert str(e.value).startswith("Missing key: ")
