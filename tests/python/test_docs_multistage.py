"""The code of the section "Multi-stage problems" of docs/python.md runs as written there and gives
what the section says: CasADi's optimum of the reactor-cooler chain (tests/fixtures/multistage), the
car's minimum time 30, a plot file, and the refusals and merges its bullets describe."""
import json
import math
import re

import pytest
import ruvopy as r

from conftest import ROOT

DOCS = ROOT / "docs" / "python.md"
REFERENCE = json.loads((ROOT / "tests" / "fixtures" / "multistage" / "reference.json").read_text())


def section_code():
    """The Python blocks of the section, in order, as one program (indented blocks of a list item
    lose their indentation)."""
    text = DOCS.read_text()
    start = text.index("\n## Multi-stage problems\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    blocks = re.findall(r"^( *)```python\n(.*?)^\1```$", section, re.S | re.M)
    assert len(blocks) >= 4, "the section's Python blocks were not found"
    lines = []
    for indent, body in blocks:
        lines += [line[len(indent):] if line.startswith(indent) else line for line in body.splitlines()]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def namespace(models_dir, tmp_path_factory):
    folder = tmp_path_factory.mktemp("docs")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("RUVO_MODELS_DIR", str(models_dir))
        patch.chdir(folder)
        names = {"__name__": "docs_multistage"}
        exec(compile(section_code(), str(DOCS), "exec"), names)
    names["folder"] = folder
    return names


def test_the_chain_reaches_casadis_optimum_and_is_plotted(namespace):
    optimum = REFERENCE["reactor-cooler"]["optimum"]
    out = namespace["out"]
    assert out.optimizerOutput.resultFlag is r.resultFlag.OK
    assert namespace["yield_"] == pytest.approx(optimum["objective"], abs=1e-6)
    assert namespace["durations"] == pytest.approx(optimum["durations"], abs=1e-4)
    # The path constraint holds at the points of Tj's grid, the end-point constraint is active.
    assert len(namespace["hot"].grids[0].values) == 11
    assert max(namespace["hot"].grids[0].values) <= 345.0 + 1e-4
    assert namespace["cold"].grids[0].values[-1] == pytest.approx(310.0, abs=1e-4)
    assert [p.name for p in out.stages[1].integrator.parameters] == ["u", "Tj"]
    # The reactor's objective counts nowhere; its record holds the clock tc at the reactor's end,
    # which is the reactor's duration, and the cooler's holds J.
    objectives = [stage.optimizer.objective for stage in out.stages]
    assert [o.name for o in objectives] == ["tc", "J"]
    assert objectives[0].grids[0].values[0] == pytest.approx(namespace["durations"][0], abs=1e-9)
    assert objectives[1].grids[0].values[0] == namespace["ends"][1]["J"]
    plot = namespace["folder"] / "reactor_cooler.png"
    assert plot.stat().st_size > 10000


def test_the_minimum_time_car_arrives_at_30(namespace):
    assert namespace["car"].Output.optimizerOutput.resultFlag is r.resultFlag.OK
    assert namespace["arrival"] == pytest.approx(30.0, abs=1e-6)
    durations = [s.integrator.durations[0].value for s in namespace["car"].Output.stages]
    assert durations == pytest.approx([20.0, 10.0], abs=1e-5)


def rerun(namespace, change):
    """The section's chain once more, with `change` applied to a copy of its input first."""
    inp = r.Input(namespace["inp"])
    change(inp)
    runner = r.RuvoPy(inp)
    runner.nameOutputFile = ""
    runner.runRuvoPy(r.VerbosityLevel.SILENT)
    return runner.Output


def test_an_untreated_stages_objective_names_a_variable_of_its_model(namespace):
    def objective_on_no_variable(inp):
        inp.stages[0].optimizer.objective = r.ConstraintInput("Tc", r.ConstraintType.ENDPOINT)
    with pytest.raises(RuntimeError) as refusal:
        rerun(namespace, objective_on_no_variable)
    assert str(refusal.value).startswith("The variable name 'Tc' could not be found in the ESO. It is named by "
                                         "stages[0].optimizer.objective 'Tc'. The model's states and parameters")


def test_an_untreated_stages_objective_may_coincide_with_none_of_its_constraints(namespace):
    def objective_on_the_constrained_t(inp):
        inp.stages[0].optimizer.objective = r.ConstraintInput("T", r.ConstraintType.ENDPOINT)
    with pytest.raises(RuntimeError) as refusal:
        rerun(namespace, objective_on_the_constrained_t)
    assert str(refusal.value) == ("Constraint defined that is already an objective: stages[0].optimizer."
                                  "constraints[0] 'T' constrains the variable that is the objective of stages[0].")

    # A path and an end-point constraint on T meet at the reactor's end: the tighter bound holds
    # there, the looser one along the grid.
    def end_point_on_t(inp):
        tight = namespace["bounded"]("T", r.ConstraintType.ENDPOINT, upper=336.0)
        inp.stages[0].optimizer.constraints = [inp.stages[0].optimizer.constraints[0], tight]
    out = rerun(namespace, end_point_on_t)
    assert out.optimizerOutput.resultFlag is r.resultFlag.OK
    temperature = next(s for s in out.stages[0].integrator.states if s.name == "T").grid.values
    # Within Ipopt's constraint tolerance.
    assert temperature[-1] == pytest.approx(336.0, abs=1e-4)
    assert max(temperature) <= 345.0 + 1e-4
    assert not math.isclose(namespace["ends"][0]["T"], 336.0, abs_tol=1e-3)  # active only with it
