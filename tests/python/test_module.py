"""Start-up of the module: namespace, submodule, version, re-import, and imports that must fail."""
import importlib
import pathlib
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

import ruvopy
from conftest import python_env


def run_python(code, cwd, env_extra=None, options=()):
    return subprocess.run([sys.executable, *options, "-c", textwrap.dedent(code)], cwd=cwd,
                          env=python_env(env_extra), capture_output=True, text=True, timeout=120)


def test_version_doc_and_extensions():
    assert ruvopy.__version__ == "dev"
    assert isinstance(ruvopy.__doc__, str) and ruvopy.__doc__.strip()
    ext = ruvopy.extensions
    assert isinstance(ext, types.ModuleType)
    assert ext.__name__ == "ruvopy.extensions"
    assert set(vars(ext)) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}
    assert ext.__doc__ is None
    assert sys.modules["ruvopy.extensions"] is ext
    assert importlib.import_module("ruvopy.extensions") is ext


def test_reimport_gives_the_same_module():
    again = importlib.import_module("ruvopy")
    assert again is ruvopy
    assert sys.modules["ruvopy"].Input is ruvopy.Input


def test_namespace_has_every_class_and_function():
    input_classes = ["EsoInput", "WaveletAdaptationInput", "SWAdaptationInput", "AdaptationInput",
                     "StructureDetectionInput", "ParameterGridInput", "ParameterInput", "IntegratorStageInput",
                     "ConstraintInput", "QuadraticPenaltyFunction", "SurrogatePenaltyFunction",
                     "SurrogateStatePenaltyFunction", "CustomObjectiveInput", "OptimizerStageInput", "StageMapping",
                     "MappingInput", "StageInput", "LinearSolverInput", "NonLinearSolverInput",
                     "DaeInitializationInput", "ZoltStepControlInput", "IntegratorInput", "AdaptationOptions",
                     "OptimizerInput", "CallbackInput", "Input"]
    output_classes = ["EsoOutput", "MappingOutput", "StateGridOutput", "StateOutput", "FirstSensitivityOutput",
                      "CustomObjectiveOutput", "ParameterGridOutput", "ParameterOutput", "IntegratorStageOutput",
                      "ConstraintGridOutput", "ConstraintOutput", "OptimizerStageOutput", "StageOutput",
                      "IntegratorOutput", "SecondOrderOutput", "OptimizerOutput", "Output"]
    assert len(input_classes) == 26 and len(output_classes) == 17
    for name in input_classes + output_classes + ["RuvoPy"]:
        cls = getattr(ruvopy, name)
        assert isinstance(cls, type), name
        assert cls.__module__ == "ruvopy", name
        assert cls.__doc__ is None, name
        # No bound class derives from another.
        assert [b for b in cls.__mro__[1:] if getattr(b, "__module__", "") == "ruvopy"] == [], name
    assert ruvopy.RuvoPy.runRuvoPy.__doc__.strip().endswith("Run RuVO with the selected console verbosity.")
    for name in ["getInputFromJson", "getOutputFromJson", "convertInputToJson", "convertOutputToJson"]:
        assert callable(getattr(ruvopy, name)), name


def test_record_classes_take_no_dynamic_attributes():
    o = ruvopy.Output()
    with pytest.raises(AttributeError):
        o.somethingElse = 1
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(o)


def copy_of_the_package(tmp_path):
    """The loader and the extension of the package folder in tmp_path/ruvopy, without any library."""
    folder = tmp_path / "ruvopy"
    folder.mkdir()
    for name in ["__init__.py", "_libraries.py", pathlib.Path(ruvopy.__file__).name]:
        shutil.copy(pathlib.Path(ruvopy.__file__).parent / name, folder)
    return folder


IMPORT_FROM_HERE = """
    import sys
    sys.path.insert(0, '.')
    try:
        import ruvopy
        print('imported from', ruvopy.__file__)
    except ImportError as e:
        print('ImportError:', e)
    """


def test_a_copy_of_the_module_without_its_libraries_says_the_installation_is_incomplete(tmp_path):
    folder = copy_of_the_package(tmp_path)
    result = run_python(IMPORT_FROM_HERE, cwd=tmp_path)
    assert result.stdout.startswith("ImportError: ruvopy cannot be loaded: libRuvo.so, which belongs to ruvopy "
                                    f"itself, is missing from its folder {folder}"), result.stdout + result.stderr
    assert "install ruvopy again" in result.stdout
    assert "libRuvo.so: cannot open shared object file" in result.stdout


# A system library that cannot be found: the copy of the package gets a libRuvo.so that needs
# `needed`, which the dynamic linker then misses as it would miss a library that is not installed.
MISSING_SYSTEM_LIBRARIES = [
    ("libsundials_idas.so.99", "SUNDIALS (IDAS)", "libsundials-idas5"),
    ("libnlopt.so.99", "NLopt", "libnlopt0"),
    ("libColPack.so.99", "ColPack", "libcolpack0v5"),
    ("libklu.so.99", "SuiteSparse (KLU)", "libklu1"),
    ("libopenblas.so.99", "OpenBLAS (single-threaded)", "libopenblas0-serial"),
    ("libminizip.so.99", "minizip", "libminizip1"),
]


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
@pytest.mark.parametrize("needed,project,package", MISSING_SYSTEM_LIBRARIES, ids=[m[0] for m in MISSING_SYSTEM_LIBRARIES])
def test_a_system_library_that_cannot_be_found_is_named_with_its_debian_package(tmp_path, needed, project, package):
    folder = copy_of_the_package(tmp_path)
    source = tmp_path / "empty.c"
    source.write_text("int ruvo_placeholder(void) { return 0; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", f"-Wl,-soname,{needed}", "-o", str(tmp_path / needed), str(source)],
                   check=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,--no-as-needed", "-o", str(folder / "libRuvo.so"), str(source),
                    str(tmp_path / needed)], check=True)
    # The package's other libraries, which an extension linked without --as-needed (the sanitizer
    # build's) names itself, are there: only the system library is missing.
    for own in ["libModelBase.so", "libFmiLib.so"]:
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / own), str(source)], check=True)
    (tmp_path / needed).unlink()
    result = run_python(IMPORT_FROM_HERE, cwd=tmp_path)
    text = result.stdout
    assert text.startswith(f"ImportError: ruvopy cannot be loaded: the system library {needed} of {project} is "
                           f"not installed. On Debian 12 it comes with the package {package}"), text + result.stderr
    assert "scripts/install-deps --runtime" in text
    assert f"{needed}: cannot open shared object file" in text


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the multiple-interpreters slot needs Python 3.12")
def test_sub_interpreters_are_refused(tmp_path):
    result_file = tmp_path / "result.txt"
    result = run_python(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import ruvopy
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        iid = interpreters.create()
        interpreters.run_string(iid, '''
        import sys
        sys.path[:0] = {sys.path!r}
        try:
            import ruvopy
            r = 'imported'
        except ImportError as e:
            r = 'ImportError: ' + str(e)
        open({str(result_file)!r}, 'w').write(r)
        ''')
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    text = result_file.read_text()
    assert text.startswith("ImportError:"), text
    assert "subinterpreter" in text


# Ways to run the module body a second time in one interpreter, as autoreload and test-isolation
# tools do; `again` is the module afterwards.
SECOND_RUNS = {
    "sys.modules entry removed": "del sys.modules['ruvopy']\nimport ruvopy as again",
    "module reloaded": "import importlib\nagain = importlib.reload(ruvopy)",
}


@pytest.mark.parametrize("second_run", SECOND_RUNS.values(), ids=SECOND_RUNS.keys())
def test_a_second_run_of_the_module_body_gives_the_same_module_working(tmp_path, second_run):
    result = run_python(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import ruvopy
        first = dict(vars(ruvopy))
        kept = ruvopy.Input([ruvopy.StageInput(ruvopy.EsoInput("m"), ruvopy.IntegratorStageInput(
            ruvopy.ParameterInput("", ruvopy.paramType.DURATION)), ruvopy.OptimizerStageInput(
            ruvopy.ConstraintInput("x", ruvopy.ConstraintType.ENDPOINT)))])
        {textwrap.indent(second_run, " " * 8).strip()}
        # Classes, enumerations and the exported members are the objects of the first run.
        for name, value in first.items():
            if isinstance(value, type) or name in ("FULL", "SIMULATION", "FMI", "INFEASIBLE"):
                assert getattr(again, name) is value, name
        assert again.FULL is again.OutputsensType.FULL and again.MULTIPLE_SHOOTING.value == 3
        assert again.extensions is sys.modules["ruvopy.extensions"]
        assert again.__version__ == "dev"
        # Records of the first run go through the functions of the second and come back as them.
        again.convertInputToJson("in.json", kept)
        back = again.getInputFromJson("in.json")
        assert type(back) is first["Input"] and back.stages[0].eso.model == "m"
        runner = again.RuvoPy(kept)
        runner.Input = back
        assert runner.Input.stages[0].integrator.duration.paramType is first["paramType"].DURATION
        print("working")
        """, cwd=tmp_path, options=("-W", "error"))
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "working\n"


def test_a_legacy_sub_interpreter_gets_an_import_error(tmp_path):
    result_file = tmp_path / "result.txt"
    result = run_python(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import _testcapi
        import ruvopy
        code = '''
        import sys
        sys.path[:0] = {sys.path!r}
        try:
            import ruvopy
            r = 'imported'
        except ImportError as e:
            r = 'ImportError: ' + str(e)
        open({str(result_file)!r}, 'w').write(r)
        '''
        assert _testcapi.run_in_subinterp(code) == 0
        # The main interpreter's module goes on working.
        assert ruvopy.EsoInput("m").type is ruvopy.EsoType.KELM
        print("working")
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "working\n"
    text = result_file.read_text()
    assert text.startswith("ImportError:") and "subinterpreter" in text, text


@pytest.mark.skipif(shutil.which("readelf") is None, reason="no readelf")
def test_libraries_find_each_other_through_their_own_folder_only():
    libraries = pathlib.Path(ruvopy.get_library_dir())
    for path in [pathlib.Path(ruvopy.__file__), libraries / "libRuvo.so"]:
        name = path.name
        dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                                 check=True).stdout
        paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(RUNPATH)" in line]
        assert len(paths) == 1, dynamic
        entries = paths[0].split(":")
        # An empty entry would search the working directory; a folder of the build or the sources would
        # tie the package to them. A system library folder (the serial BLAS's) is no such tie.
        assert entries and all(e.startswith("$ORIGIN") or e.startswith(("/usr/lib/", "/lib/")) for e in entries), \
            (name, entries)
    assert (libraries / "libModelBase.so").exists() and (libraries / "libsnopt724.so").exists()
