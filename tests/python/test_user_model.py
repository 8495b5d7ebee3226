"""A model library of one's own, built as the README shows, loaded and simulated from Python."""
import math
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


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")
def test_model_built_with_the_kit_is_simulated(tmp_path, in_tmp):
    source = tmp_path / "decay.cpp"
    source.write_text(MODEL)
    library = tmp_path / "libmydecay.so"
    subprocess.run(["c++", "-std=c++20", "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
                    "-I", str(ROOT / "platform/kelm/include"), "-I", str(ROOT / "platform/modelbase/include"),
                    str(source), "-L", str(BUILD / "lib"), "-lModelBase", "-o", str(library)], check=True)
    k = r.ParameterInput("k", r.paramType.TIME_INVARIANT, r.sensType.NO)
    k.value = k.lowerBound = k.upperBound = 0.7
    inp = r.Input([P.stage(library, P.fixed_duration(1.5), [k], "x")], r.runningMode.SIMULATION)
    inp.integratorInput.integratorOptions = {"absolute tolerance": "1e-10", "relative tolerance": "1e-10"}
    runner = r.RuvoPy(inp)
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    x = runner.Output.stages[0].integrator.states[0].grid
    assert x.values[0] == pytest.approx(2.0)
    assert x.values[-1] == pytest.approx(2.0 * math.exp(-0.7 * 1.5), rel=1e-8)
