"""Ipopt's results do not depend on the cores of the machine: the threaded OpenBLAS under the casadi
wheel's Ipopt runs on one thread unless the environment sets OPENBLAS_NUM_THREADS.

OpenBLAS sizes its thread pool by the CPU affinity of the process when it is loaded, so every run is
a Python process of its own, pinned to its cores before Ipopt is loaded.
"""
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import python_env

RUNS = """
import os, pathlib, sys
os.sched_setaffinity(0, {cpus!r})
sys.path[:0] = {path!r}
import problems as P
import ruvopy as r


def lotka_volterra(intervals):
    inp = P.lotka_volterra(pathlib.Path({models!r}), intervals, 0.5)
    inp.integratorInput.order = r.order.FIRST_FORWARD
    inp.integratorInput.integratorOptions = {{"absolute tolerance": "1e-9", "relative tolerance": "1e-9"}}
    inp.optimizerInput.type = r.OptimizerType.IPOPT
    inp.finalIntegration = False
    return inp


adaptive = lotka_volterra(12)
grid = adaptive.stages[0].integrator.parameters[0].grids[0]
grid.adapt.adaptType = r.adaptType.WAVELET
grid.adapt.maxAdaptSteps = 5
adaptive.optimizerInput.adaptationOptions.adaptStrategy = r.adaptStrategy.ADAPTATION
adaptive.optimizerInput.adaptationOptions.adaptationThreshold = 1e-12
for name, inp in (("adaptive", adaptive), ("plain", lotka_volterra(32))):
    runner = r.RuvoPy(inp)
    runner.nameOutputFile = name + ".json"
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
"""


def run(code, cwd, extra_env=None):
    result = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=python_env(extra_env), capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    return result.stdout


def without_times(node):
    if isinstance(node, dict):
        return {key: without_times(value) for key, value in node.items() if key != "solutionTime"}
    if isinstance(node, list):
        return [without_times(value) for value in node]
    return node


def outputs_on(cpus, models_dir, tmp_path):
    folder = tmp_path / "cpus-{}".format(len(cpus))
    folder.mkdir()
    run(RUNS.format(cpus=set(cpus), path=sys.path, models=str(models_dir)), folder)
    return {name: without_times(json.loads((folder / (name + ".json")).read_text()))["debug"]["output"]
            for name in ("adaptive", "plain")}


def summary(out):
    steps = [out[key]["optimizerOutput"] for key in sorted(out) if key.startswith("solutionHistory_")]
    return [(o["resultFlag"], o["objVal"]) for o in steps + [out["optimizerOutput"]]]


def test_one_core_and_all_cores_give_the_same_results_to_the_last_bit(models_dir, tmp_path):
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip("the process may run on one core only: there is no other count to compare with")
    one = outputs_on(cores[:1], models_dir, tmp_path)
    every = outputs_on(cores, models_dir, tmp_path)
    assert one["adaptive"]["solutionHistory"]["solutionHistorySize"] == 5
    for name in ("plain", "adaptive"):
        assert one[name]["optimizerOutput"]["resultFlag"] != "FAILED"
        assert one[name] == every[name], (name, summary(one[name]), summary(every[name]))


def casadi_openblas():
    ipopt = os.environ.get("RUVO_IPOPT_LIBRARY")
    if not ipopt:
        spec = importlib.util.find_spec("casadi")
        assert spec is not None, "the casadi wheel is not installed: run scripts/setup"
        ipopt = os.path.join(spec.submodule_search_locations[0], "libipopt.so.3")
    path = pathlib.Path(ipopt).resolve().parent / "libcasadi-tp-openblas.so.0"
    assert path.is_file(), f"{path} missing: Ipopt should be the casadi wheel's"
    return path


# The OpenBLAS is loaded before Ipopt (as casadi itself would load it), its pool started; the run then
# loads Ipopt, which finds that OpenBLAS among its dependencies.
THREADS = """
import ctypes, pathlib, sys
sys.path[:0] = {path!r}
import problems as P
import ruvopy as r

blas = ctypes.CDLL({blas!r})
before = blas.openblas_get_num_threads()
inp = P.lotka_volterra(pathlib.Path({models!r}), 4)
inp.optimizerInput.type = r.OptimizerType.IPOPT
inp.optimizerInput.optimizerOptions = {{"max_iter": "2"}}
runner = r.RuvoPy(inp)
runner.nameOutputFile = ""
runner.runRuvoPy(r.VerbosityLevel.SILENT)
print(before, blas.openblas_get_num_threads())
"""


@pytest.mark.parametrize("environment,threads", [({}, "1"), ({"OPENBLAS_NUM_THREADS": "2"}, "as loaded"),
                                                 ({"GOTO_NUM_THREADS": "2"}, "as loaded")],
                         ids=["default", "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS"])
def test_a_loaded_openblas_runs_on_one_thread_unless_the_environment_sets_its_threads(models_dir, tmp_path,
                                                                                       environment, threads):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the process may run on one core only: OpenBLAS starts no pool that could be kept or cut")
    code = THREADS.format(path=sys.path, blas=str(casadi_openblas()), models=str(models_dir))
    before, after = map(int, run(code, tmp_path, environment).split())
    assert before > 1, "OpenBLAS did not start a pool of its own: the test shows nothing"
    assert after == (1 if threads == "1" else before)
