"""What a run prints on the console at each verbosity, whatever the solver.

Each run is a Python process of its own, so that everything the solvers write through C stdio is
flushed and captured when the process ends.
"""
import subprocess
import sys

import pytest

from conftest import python_env

SCRIPT = """
import sys
sys.path[:0] = {path!r}
import pathlib
import problems as P
import ruvopy as r

inp = P.car_least_energy(pathlib.Path({models!r}), 4)
inp.optimizerInput.type = r.OptimizerType.{solver}
inp.integratorInput.order = r.order.{order}
inp.optimizerInput.optimizerOptions = {options!r}
runner = r.RuvoPy(inp)
runner.nameOutputFile = ""
runner.runRuvoPy(r.VerbosityLevel.{verbosity})
sys.stdout.write("result " + runner.Output.optimizerOutput.resultFlag.name + "\\n")
"""


def run(models_dir, tmp_path, solver, verbosity, options=None):
    # FilterSQP takes the exact Hessian only.
    order = "SECOND_REVERSE" if solver == "FILTER_SQP" else "FIRST_FORWARD"
    code = SCRIPT.format(path=sys.path, models=str(models_dir), solver=solver, order=order, verbosity=verbosity,
                         options=options or {})
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=python_env(), capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    return result


@pytest.mark.parametrize("solver", ["IPOPT", "SLSQP", "SNOPT", "NPSOL", "FILTER_SQP"])
def test_a_silent_run_prints_nothing(models_dir, tmp_path, solver):
    result = run(models_dir, tmp_path, solver, "SILENT")
    assert (result.stdout, result.stderr) == ("result OK\n", "")


BANNER, LOG, FAILURE = "This program contains Ipopt", "Number of Iterations", "The optimization failed"
# (verbosity, options the user set, texts of Ipopt expected on the console, texts not expected).
# Ipopt's banner and log follow the run's own STANDARD messages, which print from DEBUG to STANDARD;
# at ERROR a failure is still reported, by the run, with Ipopt's status.
IPOPT_CONSOLE = [
    ("DEBUG", {}, [BANNER, LOG], []),
    ("WARNING", {}, [BANNER, LOG], []),
    ("STANDARD", {}, [BANNER, LOG], []),
    ("ERROR", {}, [], [BANNER, LOG]),
    ("ERROR", {"max_cpu_time": "1e-9"},
     [FAILURE, "Ipopt ended with the status Maximum_CpuTime_Exceeded (-4): the optimization failed."],
     [BANNER, LOG, "EXIT:"]),
    ("ERROR", {"print_level": "5"}, [LOG], [BANNER]),
    ("SILENT", {"print_level": "5"}, [LOG], [BANNER]),
    ("SILENT", {"sb": "no"}, [BANNER], [LOG]),
]


@pytest.mark.parametrize("verbosity,options,shown,hidden", IPOPT_CONSOLE,
                         ids=[row[0] + "".join("-" + k for k in row[1]) for row in IPOPT_CONSOLE])
def test_ipopt_prints_with_the_runs_own_messages_and_as_the_user_set_it(models_dir, tmp_path, verbosity, options,
                                                                        shown, hidden):
    out = run(models_dir, tmp_path, "IPOPT", verbosity, options).stdout
    for text in shown:
        assert text in out, (text, out[-2000:])
    for text in hidden:
        assert text not in out, (text, out[-2000:])
    if not options:
        # The run's own STANDARD line of the same solve.
        assert ("Ipopt 3.14" in out and "loaded from" in out) == (LOG in out), out[-2000:]
