"""The package as users install it: type stubs, the folder a wheel is built in, and the advice of a
run that finds no Ipopt."""
import ast
import enum
import importlib.util
import os
import pathlib
import subprocess
import sys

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


def test_a_wheel_for_another_interpreter_builds_in_a_folder_of_its_own():
    settings = pytest.importorskip("scikit_build_core.settings.skbuild_read_settings")
    build_dir = settings.SettingsReader.from_file(ROOT / "pyproject.toml").settings.build_dir
    folders = {tag: pathlib.Path(build_dir.format(wheel_tag=tag, cache_tag="x", build_type="Release", state="wheel"))
               for tag in ["cp311-cp311-linux_x86_64", "cp312-abi3-linux_x86_64"]}
    # scripts/build keeps build/ for the Python of .venv; pip's builds never touch it.
    for folder in folders.values():
        assert folder != pathlib.Path("build") and pathlib.Path("build") not in folder.parents, folder
    assert len(set(folders.values())) == 2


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
