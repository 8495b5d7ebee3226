"""A model library of one's own, built as the README shows from the module alone, loaded and simulated."""
import math
import os
import pathlib
import shutil
import subprocess

import pytest

import problems as P
import ruvopy as r
from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]

MODEL = r"""
#include "kelm/KelmModel.hpp"

namespace {
// x' = -k x, x(0) = 2
struct Decay {
  static constexpr int numEquations = 1;
  static constexpr int numStates = 1;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;
  static std::vector<std::string> stateNames() { return {"x"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }
  static void initialValues(double* x, double* p) { x[0] = 2.0; p[0] = 1.0; }
  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*) {
    res[0] = der_x[0] + p[0] * x[0];
  }
};
}  // namespace

KELM_EXPORT_MODEL(Decay)
"""


def test_the_model_kit_lies_in_the_package_folder():
    library_dir = pathlib.Path(r.get_library_dir())
    include = pathlib.Path(r.get_include())
    folder = pathlib.Path(r.__file__).resolve().parent
    assert folder.name == "ruvopy"
    assert include == folder / "include"
    # libModelBase.so lies beside libRuvo: in the package folder of an installed module, in lib/ of
    # the build tree, the folder above the package.
    if os.environ.get("RUVOPY_UNDER_TEST") == "installed":
        assert library_dir == folder
    else:
        assert library_dir in (folder, folder.parent)
    assert (library_dir / "libModelBase.so").is_file() and (library_dir / "libRuvo.so").is_file()
    for header in ["kelm/KelmModel.hpp", "kelm/Dual.hpp", "modelbase/jsp.hpp"]:
        assert (include / header).is_file(), header
    if os.environ.get("RUVOPY_UNDER_TEST") == "installed":
        # Neither the sources nor the build tree: the package stands alone.
        assert "site-packages" in include.parts
        assert not include.is_relative_to(ROOT / "platform") and not include.is_relative_to(BUILD)


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")
def test_model_built_with_the_kit_is_simulated(tmp_path, in_tmp):
    source = tmp_path / "decay.cpp"
    source.write_text(MODEL)
    library = tmp_path / "libmydecay.so"
    # The README's compile line, with nothing but what the module names.
    subprocess.run(["c++", "-std=c++20", "-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-I", r.get_include(),
                    str(source), "-L", r.get_library_dir(), "-lModelBase", "-o", str(library)], check=True)
    k = r.ParameterInput("k", r.paramType.TIME_INVARIANT, r.sensType.NO)
    k.value = k.lowerBound = k.upperBound = 0.7
    inp = r.Input([P.stage(library, P.fixed_duration(1.5), [k], "x")], r.runningMode.SIMULATION)
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    runner = r.RuvoPy(inp)
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    x = runner.Output.stages[0].integrator.states[0].grid
    assert x.values[0] == pytest.approx(2.0)
    assert x.values[-1] == pytest.approx(2.0 * math.exp(-0.7 * 1.5), rel=1e-8)
