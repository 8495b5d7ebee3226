"""Objects taken from list elements stay valid when the list, or a record holding it, is assigned.

They then behave as detached copies of the old elements; objects of nested records keep their
identity. Run under the sanitizer build of the module too (scripts/test does), where a read of
freed storage aborts the process.
"""
import gc

import ruvopy as r


def dur():
    return r.ParameterInput("", r.paramType.DURATION)


def param(name):
    p = r.ParameterInput(name, r.paramType.PROFILE)
    g = r.ParameterGridInput(4)
    g.values = [1.0, 2.0, 3.0, 4.0]
    p.grids = [g]
    return p


def stage(model, constraints=("c",)):
    return r.StageInput(r.EsoInput(model), r.IntegratorStageInput(dur(), [param("u"), param("w")]),
                        r.OptimizerStageInput(r.ConstraintInput("obj", r.ConstraintType.ENDPOINT),
                                              [r.ConstraintInput(c, r.ConstraintType.PATH) for c in constraints]))


def churn():
    """Allocations that would reuse freed element storage."""
    junk = [stage(f"junk{i}" * 20) for i in range(20)]
    gc.collect()
    return junk


def test_element_object_outlives_the_list_assignment():
    inp = r.Input([stage("first"), stage("second")])
    s = inp.stages[0]
    inp.stages = [stage("third")]
    junk = churn()
    assert s.eso.model == "first"
    assert s.integrator.parameters[1].grids[0].values == [1.0, 2.0, 3.0, 4.0]
    # A detached copy: writes stay with it, and the record reads its new element.
    s.eso.model = "written"
    assert inp.stages[0].eso.model == "third"
    assert inp.stages[0] is not s
    assert s.eso.model == "written"
    del junk


def test_nested_object_of_an_element_outlives_the_list_and_its_element_object():
    inp = r.Input([stage("first")])
    eso = inp.stages[0].eso
    grid = inp.stages[0].integrator.parameters[0].grids[0]
    inp.stages = [stage("second"), stage("third")]
    churn()
    assert eso.model == "first"
    grid.values = [9.0]
    assert grid.values == [9.0]
    assert inp.stages[0].integrator.parameters[0].grids[0].values == [1.0, 2.0, 3.0, 4.0]


def test_assigning_a_record_that_holds_lists_keeps_its_identity_and_detaches_the_elements():
    inp = r.Input([stage("first")])
    inp.optimizerInput.globalConstraints = [r.ConstraintInput("g0", r.ConstraintType.PATH),
                                            r.ConstraintInput("g1", r.ConstraintType.PATH)]
    optimizer = inp.optimizerInput
    g1 = inp.optimizerInput.globalConstraints[1]
    adaptation = inp.optimizerInput.adaptationOptions
    fresh = r.OptimizerInput()
    fresh.adaptationOptions.numOfIntermPoints = 7
    inp.optimizerInput = fresh
    churn()
    assert g1.name == "g1"
    assert inp.optimizerInput is optimizer and optimizer.globalConstraints == []
    assert adaptation.numOfIntermPoints == 7 and inp.optimizerInput.adaptationOptions is adaptation

    s = inp.stages[0]
    integrator = s.integrator
    w = s.integrator.parameters[1]
    w_grid = w.grids[0]
    s.integrator = r.IntegratorStageInput(dur(), [param("only")])
    churn()
    assert s.integrator is integrator and [p.name for p in integrator.parameters] == ["only"]
    assert w.name == "w" and w_grid.values == [1.0, 2.0, 3.0, 4.0]

    c = s.optimizer.constraints[0]
    s.optimizer = r.OptimizerStageInput(r.ConstraintInput("obj2", r.ConstraintType.ENDPOINT))
    churn()
    assert c.name == "c" and s.optimizer.objective.name == "obj2" and s.optimizer.constraints == []


def test_a_record_assigned_from_inside_itself():
    s = stage("m", constraints=("a", "b"))
    s.optimizer = s.optimizer
    assert [c.name for c in s.optimizer.constraints] == ["a", "b"]
    inp = r.Input([stage("x"), stage("y")])
    inp.stages = inp.stages[::-1]
    assert [t.eso.model for t in inp.stages] == ["y", "x"]
    first = inp.stages[0]
    inp.stages = [inp.stages[1]]
    churn()
    assert first.eso.model == "y" and inp.stages[0].eso.model == "x"
    p = s.integrator.parameters[0]
    s.integrator.duration = s.integrator.parameters[0]
    assert s.integrator.duration.name == "u" and p.name == "u"


def test_outputs_and_their_history():
    inner = r.Output()
    so = r.StageOutput()
    so.eso.model = "m0"
    state = r.StateOutput()
    state.name = "x"
    state.grid.values = [1.0, 2.0]
    so.integrator.states = [state]
    inner.stages = [so]
    out = r.Output()
    out.solutionHistory = [inner, inner]
    h = out.solutionHistory[1]
    st = out.solutionHistory[0].stages[0].integrator.states[0]
    grid = st.grid
    out.solutionHistory = []
    churn()
    assert h.stages[0].eso.model == "m0"
    assert st.name == "x" and grid.values == [1.0, 2.0]
    opt = out.optimizerOutput
    out.optimizerOutput = r.OptimizerOutput()
    assert out.optimizerOutput is opt


def test_parent_objects_stay_alive_while_their_parts_live():
    e = r.Input([stage("temporary")]).stages[0].eso
    churn()
    assert e.model == "temporary"
    p = stage("t").integrator.parameters[0].grids[0]
    churn()
    assert p.numIntervals == 4


def test_repeated_assignments_with_live_element_objects():
    inp = r.Input([stage("s0")])
    kept = []
    for k in range(200):
        kept.append(inp.stages[0].integrator.parameters[0])
        inp.stages = [stage(f"s{k + 1}")]
        if k % 3 == 0:
            inp.stages[0].integrator.parameters = [param(f"p{k}")]
        if k % 50 == 0:
            gc.collect()
    assert all(p.grids[0].values == [1.0, 2.0, 3.0, 4.0] for p in kept)
    kept.clear()
    gc.collect()
    assert inp.stages[0].eso.model == "s200"
