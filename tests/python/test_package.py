"""The package as users install it: type stubs, the folder a wheel is built in, and the advice of a
run that finds no Ipopt."""
import ast
import enum
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

import problems as P
import ruvopy as r
from conftest import SANITIZED

ROOT = pathlib.Path(__file__).resolve().parents[2]
FOLDER = pathlib.Path(r.__file__).resolve().parent

needs_stubs = pytest.mark.skipif(SANITIZED, reason="a sanitizer build makes no stubs")


def stub_tree():
    return ast.parse((FOLDER / "__init__.pyi").read_text())


@needs_stubs
def test_the_stubs_and_their_marker_lie_in_the_package_folder():
    assert FOLDER.name == "ruvopy"
    assert (FOLDER / "py.typed").is_file()
    assert "class Input:" in (FOLDER / "__init__.pyi").read_text()
    # Nothing of the package lies loose beside its folder.
    for name in ["ruvopy.pyi", "ruvopy-stubs", "ruvopy.include", "libRuvo.so"]:
        if "site-packages" in FOLDER.parts:
            assert not (FOLDER.parent / name).exists(), name


@needs_stubs
def test_the_stubs_declare_every_class_field_member_and_function():
    classes = {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}
    functions = {node.name for node in stub_tree().body if isinstance(node, ast.FunctionDef)}
    for name in ["getInputFromJson", "getOutputFromJson", "convertInputToJson", "convertOutputToJson",
                 "get_include", "get_library_dir"]:
        assert name in functions, name
    bound = {name: value for name, value in vars(r).items() if isinstance(value, type)}
    assert len(bound) == 27 + 26 + 17 + 1
    for name, cls in bound.items():
        assert name in classes, name
        body = classes[name].body
        if issubclass(cls, enum.Enum):
            declared = {t.id for node in body if isinstance(node, ast.Assign) for t in node.targets}
            assert set(cls.__members__) <= declared, name
        else:
            properties = {node.name for node in body if isinstance(node, ast.FunctionDef)
                          and any(getattr(d, "id", None) == "property" for d in node.decorator_list)}
            fields = {field for field, attribute in vars(cls).items() if isinstance(attribute, property)}
            assert fields and fields <= properties, (name, fields - properties)


def _record_classes():
    return {name: cls for name, cls in vars(r).items()
            if isinstance(cls, type) and not issubclass(cls, enum.Enum) and name != "RuvoPy"}


def _getter(node, field):
    return next(item for item in node.body if isinstance(item, ast.FunctionDef) and item.name == field
                and any(getattr(d, "id", None) == "property" for d in item.decorator_list))


@needs_stubs
def test_the_stubs_document_every_record_class_and_field_while_the_module_keeps_no_docstrings():
    classes = {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}
    records = _record_classes()
    assert len(records) == 26 + 17
    for name, cls in records.items():
        assert cls.__doc__ is None, name
        text = ast.get_docstring(classes[name])
        assert text and len(text) > 20, name
        for field, attribute in vars(cls).items():
            if isinstance(attribute, property):
                doc = ast.get_docstring(_getter(classes[name], field))
                assert doc and len(doc) > 8, (name, field)
                # The module's properties carry nanobind's signature text only, but for paramType's.
                assert attribute.__doc__ == "Type: paramType" or attribute.__doc__.startswith("(self)"), (name, field)
    # What the texts say where a reader is most easily misled: the units of the times, the meaning
    # of the bounds and of the flags, the sign of objVal.
    said = {("ParameterGridInput", "timePoints"): "relative to the grid",
            ("ParameterGridOutput", "timePoints"): "relative to the grid",
            ("StateGridOutput", "timePoints"): "time units from the stage's start",
            ("ConstraintInput", "timePoint"): "relative to the stage",
            ("ConstraintGridOutput", "timePoints"): "relative to the stage",
            ("ParameterInput", "lowerBound"): "-1e300: none",
            ("ParameterInput", "sensType"): "sensType.NO: fixed",
            ("IntegratorStageInput", "duration"): "sensType.FULL",
            ("StageInput", "treatObjective"): "counts in the total objective",
            ("OptimizerStageInput", "objective"): "no constraint of the stage may name it",
            ("ParameterOutput", "isOptimizationParameter"): "earlier stage",
            ("OptimizerOutput", "objVal"): "negated for a MAXIMIZE run",
            ("IntegratorInput", "integratorOptions"): "\"absolute tolerance\""}
    for (name, field), text in said.items():
        assert text in " ".join(ast.get_docstring(_getter(classes[name], field)).split()), (name, field)


def test_the_stub_texts_step_refuses_texts_the_stubs_do_not_declare(tmp_path):
    spec = importlib.util.spec_from_file_location("stub_docstrings", ROOT / "src" / "python" / "stubs" /
                                                  "stub_docstrings.py")
    step = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(step)
    stubs = ("class Grid:\n    def __init__(self) -> None: ...\n\n    @property\n    def values(self) -> list[float]: ...\n\n"
             "    @values.setter\n    def values(self, arg: list[float], /) -> None: ...\n\n"
             "    @property\n    def kind(self) -> int:\n        \"\"\"Type: kind\"\"\"\n\n"
             "def top() -> None: ...\n")
    texts = {"Grid": {"doc": "A grid.", "fields": {"values": 'The "values".', "kind": "Its kind."}}}
    annotated = step.annotate(stubs, texts)
    tree = ast.parse(annotated)
    grid = tree.body[0]
    assert ast.get_docstring(grid) == "A grid."
    assert ast.get_docstring(_getter(grid, "values")) == 'The "values".'
    # The module's own docstring of a property gives way to the text.
    assert ast.get_docstring(_getter(grid, "kind")) == "Its kind."
    assert "Type: kind" not in annotated
    for spoilt, named in [({"Grid": {"doc": "A grid.", "fields": {"value": "x"}}}, "Grid.value"),
                          ({"Mesh": {"doc": "A mesh.", "fields": {}}}, "Mesh")]:
        with pytest.raises(SystemExit) as refusal:
            step.annotate(stubs, spoilt)
        assert named in str(refusal.value)


@needs_stubs
@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_a_type_checker_sees_the_records(tmp_path):
    program = tmp_path / "program.py"
    program.write_text("import ruvopy as r\n"
                       "eso = r.EsoInput('m', r.EsoType.FMI)\n"
                       "grid = r.ParameterGridInput(4)\n"
                       "grid.timePoints = 'not a list'\n"
                       "count: str = grid.numIntervals\n"
                       "mode: r.runningMode = r.OutputrunningMode.SIMULATION\n")
    # The installed package is found as users have it; the build tree's stubs through MYPYPATH.
    environment = dict(os.environ)
    if "site-packages" not in FOLDER.parts:
        environment["MYPYPATH"] = str(FOLDER.parent)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--python-executable", sys.executable,
                             str(program)], cwd=tmp_path, env=environment, capture_output=True, text=True,
                            timeout=300)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [4, 5, 6], result.stdout


def _wheel_tag(version):
    """The interpreter tag a wheel of the project gets: stable ABI from 3.12 (wheel.py-api)."""
    return "cp312-abi3" if version >= (3, 12) else f"cp3{version[1]}-cp3{version[1]}"


def _another_interpreter():
    """A CPython 3.11 or newer on the machine whose wheels get another tag than this one's."""
    pyenv = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
    candidates = sorted((pyenv / "versions").glob("3.*/bin/python3"))
    candidates += sorted(pathlib.Path("/usr/bin").glob("python3.[0-9]*"))
    candidates += sorted(pathlib.Path("/usr/local/bin").glob("python3.[0-9]*"))
    for candidate in candidates:
        if not re.fullmatch(r"python3(\.\d+)?", candidate.name) or not os.access(candidate, os.X_OK):
            continue
        try:
            out = subprocess.run([str(candidate), "-c", "import sys; print(*sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=30).stdout.split()
        except (OSError, subprocess.SubprocessError):
            continue
        if len(out) != 2:
            continue
        version = (int(out[0]), int(out[1]))
        if version >= (3, 11) and _wheel_tag(version) != _wheel_tag(sys.version_info[:2]):
            return candidate, version
    return None, None


def _project_of_its_own(folder):
    """A project with the package's [tool.scikit-build] settings verbatim over a trivial CMake project:
    its target ruvopy_package writes which interpreter configured it into the wheel."""
    lines = (ROOT / "pyproject.toml").read_text().splitlines()
    settings, inside = [], False
    for line in lines:
        if line.startswith("["):
            inside = line.startswith("[tool.scikit-build")
        if inside:
            settings.append(line)
    assert any(line.startswith("build-dir") for line in settings), settings
    (folder / "pyproject.toml").write_text(
        "[build-system]\nrequires = [\"scikit-build-core\"]\nbuild-backend = \"scikit_build_core.build\"\n\n"
        "[project]\nname = \"wheelprobe\"\nversion = \"0.1.0\"\n\n" + "\n".join(settings) + "\n")
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(wheelprobe LANGUAGES NONE)\n"
        "find_package(Python COMPONENTS Interpreter REQUIRED)\n"
        "file(WRITE ${CMAKE_BINARY_DIR}/configured.txt \"${Python_VERSION_MAJOR}.${Python_VERSION_MINOR} ${RUVO_BUILD_PYTHON}\")\n"
        "add_custom_target(ruvopy_package COMMAND ${CMAKE_COMMAND} -E copy configured.txt interpreter.txt)\n"
        "install(FILES ${CMAKE_BINARY_DIR}/interpreter.txt DESTINATION wheelprobe COMPONENT python)\n")


def _snapshot(folder):
    return {str(p.relative_to(folder)): (p.stat().st_mtime_ns, p.read_bytes()) for p in folder.rglob("*") if p.is_file()}


def test_a_wheel_for_another_interpreter_builds_in_a_folder_of_its_own(tmp_path):
    pytest.importorskip("scikit_build_core.build")
    other, other_version = _another_interpreter()
    if other is None:
        pytest.skip("no other CPython 3.11 or newer whose wheels get another tag than "
                    f"{_wheel_tag(sys.version_info[:2])} is on this machine")
    project = tmp_path / "project"
    project.mkdir()
    _project_of_its_own(project)
    # The plain build folder, as scripts/build leaves it.
    plain = project / "build"
    plain.mkdir()
    (plain / "CMakeCache.txt").write_text(f"Python_EXECUTABLE:FILEPATH={sys.executable}\n")
    (plain / "build.ninja").write_text("# the plain build\n")
    before = _snapshot(plain)

    wheels = tmp_path / "wheels"
    # The builds run without the sanitizer runtime a sanitizer run preloads.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}
    # The Python of .venv through pip, as scripts/test installs the package (offline).
    mine = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-index",
                           "--no-deps", "-w", str(wheels / "mine"), str(project)],
                          env=environment, capture_output=True, text=True, timeout=600)
    assert mine.returncode == 0, mine.stdout + mine.stderr
    # The other interpreter through the build backend's hook, scikit-build-core and what it imports
    # taken from this environment (pure Python), since that interpreter may have none installed.
    shim = tmp_path / "shim"
    shim.mkdir()
    for name in ["scikit_build_core", "packaging", "pathspec"]:
        (shim / name).symlink_to(pathlib.Path(importlib.util.find_spec(name).origin).parent)
    (wheels / "other").mkdir(parents=True)
    theirs = subprocess.run([str(other), "-I", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                             "from scikit_build_core.build import build_wheel; print(build_wheel(sys.argv[2]))",
                             str(shim), str(wheels / "other")],
                            cwd=project, env=environment, capture_output=True, text=True, timeout=600)
    assert theirs.returncode == 0, theirs.stdout + theirs.stderr

    folders = {}
    for who, version in [("mine", sys.version_info[:2]), ("other", other_version)]:
        [wheel] = (wheels / who).glob("*.whl")
        tag = wheel.name[len("wheelprobe-0.1.0-"):-len(".whl")]
        assert tag.startswith(_wheel_tag(version) + "-"), (who, wheel.name)
        with zipfile.ZipFile(wheel) as archive:
            assert archive.read("wheelprobe/interpreter.txt").decode() == f"{version[0]}.{version[1]} ON", who
        # Configured and built in the folder named after the wheel's tag, for that interpreter.
        folder = project / "build-wheel" / tag
        assert (folder / "interpreter.txt").read_text() == f"{version[0]}.{version[1]} ON", who
        folders[who] = folder
    assert folders["mine"] != folders["other"]
    assert sorted(p.name for p in (project / "build-wheel").iterdir()) == sorted(f.name for f in folders.values())
    assert _snapshot(plain) == before


def test_a_run_that_finds_no_ipopt_says_where_it_looked_and_how_to_get_it(models_dir, in_tmp):
    inp = P.car_least_energy(models_dir, 4)
    P.use_solver(inp, r.OptimizerType.IPOPT)
    missing = in_tmp / "nowhere" / "libipopt.so"
    inp.solverLibraryPaths = {"ipopt": str(missing)}
    with pytest.raises(RuntimeError) as e:
        r.RuvoPy(inp).runRuvoPy(r.VerbosityLevel.SILENT)
    message = str(e.value)
    assert message.startswith(f"Unable to load {missing}. Errorcode: "), message
    library_dir = pathlib.Path(r.get_library_dir())
    environment = os.environ.get("RUVO_IPOPT_LIBRARY")
    for text in [f'the solver library path "ipopt" of the run\'s input: "{missing}"',
                 f'RUVO_IPOPT_LIBRARY: "{environment}"' if environment else "RUVO_IPOPT_LIBRARY: not set",
                 str(library_dir / "libipopt.so"), str(library_dir.parent / "casadi" / "libipopt.so.3"),
                 "libipopt.so on the system's library search path", 'pip install ".[ipopt]"']:
        assert text in message, (text, message)
