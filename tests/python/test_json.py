"""The JSON file functions: writing, reading back, and their failures."""
import json
import math
import os
import pathlib
import shutil
import tempfile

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


# Documents that are no UTF-8: the parser's message quotes the bytes it read.
NOT_UTF8 = {
    "invalid byte": (b'{"debug": {"input": {"stages": "ab\xff"}}}', "\\xFF"),
    "file cut inside a character": (b'{"debug": {"output": {"name": "caf\xc3', "\\xC3"),
}


@pytest.mark.parametrize("read", [r.getInputFromJson, r.getOutputFromJson], ids=["input", "output"])
@pytest.mark.parametrize("text,escaped", NOT_UTF8.values(), ids=NOT_UTF8.keys())
def test_a_document_that_is_no_utf8_raises_the_parse_error(in_tmp, read, text, escaped):
    (in_tmp / "bad.json").write_bytes(text)
    with pytest.raises(RuntimeError) as e:
        read("bad.json")
    message = str(e.value)
    assert message.startswith("[json.exception.parse_error.101] parse error at line 1, column "), message
    assert escaped in message, message


def output_with_maps():
    """An output with one stage that has one custom objective, to hold every kind of map."""
    out = r.Output()
    stage = r.StageOutput()
    custom = r.CustomObjectiveOutput()
    custom.name = "penalty"
    stage.optimizer.customObjectives = [custom]
    out.stages = [stage]
    return out


def set_map(record, path, value):
    *parents, name = path.split(".")
    for part in parents:
        record = record[int(part)] if part.isdigit() else getattr(record, part)
    setattr(record, name, value)


# Map fields of both documents, with a key that holds the separator of the stored entries.
MAPS_WITH_BAR = [
    ("input", "integratorInput.integratorOptions", {"a|b": "c"}, "integratorOptions"),
    ("input", "optimizerInput.optimizerOptions", {"tol": "1", "max|iter": "3"}, "optimizerOptions"),
    ("input", "stages.0.mapping.stateNameMapping", {"x|1": "y"}, "stateNameMapping"),
    ("output", "stages.0.mapping.stateNameMapping", {"x|1": "y"}, "stateNameMapping"),
    ("output", "stages.0.optimizer.customObjectives.0.firstSensitivity.mapConstrRows", {"c|2": 5}, "mapConstrRows"),
    ("output", "optimizerOutput.secondOrder.indicesHessian", {"p|0": 1}, "indicesHessian"),
]


@pytest.mark.parametrize("kind,path,value,map_name", MAPS_WITH_BAR,
                         ids=[f"{kind}-{name}" for kind, _, _, name in MAPS_WITH_BAR])
def test_a_map_key_holding_the_bar_is_refused_and_nothing_is_written(models_dir, in_tmp, kind, path, value,
                                                                        map_name):
    if kind == "input":
        record, write, read = P.car_least_energy(models_dir, 4), r.convertInputToJson, r.getInputFromJson
    else:
        record, write, read = output_with_maps(), r.convertOutputToJson, r.getOutputFromJson
    # Without the bar the same map round-trips, a bar in a value included.
    plain = {k.replace("|", "_"): (v + "|v" if isinstance(v, str) else v) for k, v in value.items()}
    set_map(record, path, plain)
    write("doc.json", record)
    before = (in_tmp / "doc.json").read_bytes()
    back = read("doc.json")
    holder = back
    *parents, name = path.split(".")
    for part in parents:
        holder = holder[int(part)] if part.isdigit() else getattr(holder, part)
    assert getattr(holder, name) == plain
    bad = next(k for k in value if "|" in k)
    set_map(record, path, value)
    for target in ["doc.json", "new.json"]:
        with pytest.raises(ValueError) as e:
            write(target, record)
        assert f'"{bad}"' in str(e.value) and map_name in str(e.value), str(e.value)
    assert (in_tmp / "doc.json").read_bytes() == before
    assert sorted(p.name for p in in_tmp.iterdir()) == ["doc.json"]


def run_without_override(action):
    """Runs `action` without root's right to write any file: as the user nobody in a child process
    when the tests run as root. Returns "" or the type and message of the exception it raised."""
    def outcome():
        try:
            action()
            return ""
        except Exception as e:  # noqa: BLE001 - reported to the caller
            return f"{type(e).__name__}: {e}"
    if os.geteuid() != 0:
        return outcome()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setresgid(65534, 65534, 65534)
            os.setresuid(65534, 65534, 65534)
            os.write(write_end, outcome().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        text = pipe.read().decode()
    os.waitpid(pid, 0)
    return text


@pytest.fixture
def open_folder():
    """A folder that every user may write in (the file in it is the user's own)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="ruvopy-json-"))
    folder.chmod(0o777)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.parametrize("kind", ["input", "output"])
def test_a_read_only_file_is_not_replaced(models_dir, open_folder, kind):
    target = open_folder / f"{kind}.json"
    target.write_text("kept\n")
    target.chmod(0o444)
    if os.geteuid() == 0:
        os.chown(target, 65534, 65534)
    if kind == "input":
        inp = P.car_least_energy(models_dir, 4)
        outcome = run_without_override(lambda: r.convertInputToJson(str(target), inp))
    else:
        out = r.Output()
        outcome = run_without_override(lambda: r.convertOutputToJson(str(target), out))
    assert outcome == f'RuntimeError: Cannot open "{target}" for writing: Permission denied'
    assert target.read_text() == "kept\n" and (target.stat().st_mode & 0o777) == 0o444
    assert [p.name for p in open_folder.iterdir()] == [target.name]
