"""Conversions that run out of memory raise MemoryError and leave their target as it was.

Each case runs in a Python process of its own whose address space is limited, after the big
Python object was made, to a little more than it uses then: the native copy cannot be allocated.
"""
import subprocess
import sys

import pytest

from conftest import SANITIZED, python_env

pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves more address space than "
                                                  "any limit here allows")

SETUP = """
import resource
import sys
sys.path[:0] = {path!r}
import ruvopy as r

N = 10_000_000          # list slots: 80 MB
TEXT = 100_000_000      # characters of a str
duration = r.ParameterInput("", r.paramType.DURATION)
stage = r.StageInput(r.EsoInput("m"), r.IntegratorStageInput(duration, [r.ParameterInput("u", r.paramType.PROFILE)]),
                     r.OptimizerStageInput(r.ConstraintInput("x", r.ConstraintType.ENDPOINT)))
inp = r.Input([stage])
grid = r.ParameterGridInput([0.0, 1.0])
penalty = r.QuadraticPenaltyFunction("p", 1)
eso = r.EsoInput("m")


def limit_address_space(headroom=32 << 20):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
"""

# (what is made first, the conversion, what must hold afterwards)
CASES = {
    "floats into a field": ("big = [0.5] * N", "grid.timePoints = big", "grid.timePoints == [0.0, 1.0]"),
    "floats into a constructor": ("big = [0.5] * N", "r.ParameterGridInput(big)", "True"),
    "rows of a matrix": ("big = [[0.5] * N]", "penalty.A = big", "penalty.A == []"),
    "records into a list field": ("big = [stage] * 100_000", "inp.stages = big", "len(inp.stages) == 1"),
    "records into a constructor": ("big = [stage] * 100_000", "r.Input(big)", "True"),
    "string": ("big = 'x' * TEXT", "eso.model = big", "eso.model == 'm'"),
    "dictionary": ("big = {'ipopt': 'x' * TEXT}", "inp.solverLibraryPaths = big", "inp.solverLibraryPaths == {}"),
    "floats read back": ("grid.timePoints = [0.5] * N", "grid.timePoints", "True"),
    "record copied out of the runner": ("grid.timePoints = [0.5] * N\n"
                                        "inp.stages[0].integrator.parameters[0].grids = [grid]\n"
                                        "runner = r.RuvoPy(inp)\n"
                                        "grid.timePoints = []\n"
                                        "inp.stages[0].integrator.parameters[0].grids = []",
                                        "runner.Input", "True"),
}


@pytest.mark.parametrize("make,convert,after", CASES.values(), ids=CASES.keys())
def test_a_conversion_out_of_memory_raises_memory_error(tmp_path, make, convert, after):
    code = "\n".join([SETUP.format(path=sys.path), make, "limit_address_space()", "try:", f"    {convert}",
                      "    print('converted')", "except MemoryError:", f"    print('MemoryError', {after})", ""])
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=python_env(), capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "MemoryError True\n"), result.stderr[-2000:]
