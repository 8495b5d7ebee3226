"""Record classes: constructors and their checks, defaults, field kinds and container conversions."""
import collections
import enum
import math
import types

import numpy as np
import pytest

import ruvopy as r

BIG = 1e300


def dur(name=""):
    return r.ParameterInput(name, r.paramType.DURATION)


def stage():
    return r.StageInput(r.EsoInput("m"), r.IntegratorStageInput(dur()),
                        r.OptimizerStageInput(r.ConstraintInput("x", r.ConstraintType.ENDPOINT)))


def quad():
    return r.QuadraticPenaltyFunction("x", 2)


# ---------------------------------------------------------------------------------------------
# Validating constructors

# (call, message of the ValueError)
REFUSED = [
    (lambda: r.EsoInput(""), "EsoInput requires a model name"),
    (lambda: r.ParameterGridInput(0), "ParameterGridInput requires at least one interval"),
    (lambda: r.ParameterGridInput([]), "ParameterGridInput requires time points"),
    (lambda: r.ParameterInput("", r.paramType.PROFILE), "ParameterInput requires a variable name"),
    (lambda: r.IntegratorStageInput(r.ParameterInput("u", r.paramType.PROFILE)),
     "IntegratorStageInput requires a duration parameter"),
    (lambda: r.ConstraintInput("", r.ConstraintType.PATH), "ConstraintInput requires a variable name"),
    (lambda: r.QuadraticPenaltyFunction("", 0), "Penalty function requires a parameter name"),
    (lambda: r.QuadraticPenaltyFunction("x", -3), "Penalty function dimension must be positive"),
    (lambda: r.QuadraticPenaltyFunction("x", 0), "Penalty function dimension must be positive"),
    (lambda: r.SurrogatePenaltyFunction("s", []), "SurrogatePenaltyFunction requires at least one penalty function"),
    (lambda: r.SurrogateStatePenaltyFunction("s", [], []), "SurrogateStatePenaltyFunction requires sample times"),
    (lambda: r.SurrogateStatePenaltyFunction("s", [0.5], []),
     "SurrogateStatePenaltyFunction requires at least one penalty function"),
    (lambda: r.Input([]), "Input requires at least one stage"),
]


@pytest.mark.parametrize("call,message", REFUSED, ids=[m for _, m in REFUSED])
def test_validating_constructors_refuse_with_their_message(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


TYPE_ERRORS = [
    ("float for num_intervals", lambda: r.ParameterGridInput(4.0)),
    ("negative num_intervals", lambda: r.ParameterGridInput(-1)),
    ("2**32 intervals", lambda: r.ParameterGridInput(2 ** 32)),
    ("int for treat_objective", lambda: r.StageInput(r.EsoInput("m"), r.IntegratorStageInput(dur()),
                                                     r.OptimizerStageInput(r.ConstraintInput("x", r.ConstraintType.PATH)), 1)),
    ("None for a record", lambda: r.IntegratorStageInput(None)),
    ("None for a string", lambda: r.EsoInput(None)),
    ("None for a list", lambda: r.Input(None)),
    ("field name as keyword", lambda: r.ParameterInput(name="u", paramType=r.paramType.PROFILE)),
    ("no default constructor: EsoInput", lambda: r.EsoInput()),
    ("no default constructor: ParameterInput", lambda: r.ParameterInput()),
    ("no default constructor: ConstraintInput", lambda: r.ConstraintInput()),
    ("no default constructor: Input", lambda: r.Input()),
    ("argument to an output class", lambda: r.Output(1)),
    ("wrong record class", lambda: r.StageInput(r.EsoOutput(), r.IntegratorStageInput(dur()),
                                                r.OptimizerStageInput(r.ConstraintInput("x", r.ConstraintType.PATH)))),
]


@pytest.mark.parametrize("what,call", TYPE_ERRORS, ids=[w for w, _ in TYPE_ERRORS])
def test_arguments_that_fit_no_overload(what, call):
    with pytest.raises(TypeError):
        call()


def test_constructor_overloads_and_defaults():
    g = r.ParameterGridInput(3)
    assert (g.numIntervals, g.pcresolution, g.type, g.timePoints) == (3, 1, r.ApproximationType.PIECEWISE_CONSTANT, [])
    assert r.ParameterGridInput(2 ** 32 - 1).numIntervals == 2 ** 32 - 1
    g = r.ParameterGridInput([0, 0.5, 1], r.ApproximationType.PIECEWISE_LINEAR)
    assert g.numIntervals == 0 and g.timePoints == [0.0, 0.5, 1.0] and type(g.timePoints[0]) is float
    assert g.type is r.ApproximationType.PIECEWISE_LINEAR
    assert r.ParameterGridInput(time_points=(1.0, 0.5, 0.5)).timePoints == [1.0, 0.5, 0.5]
    assert g.adapt.adaptWave.maxRefinementLevel == 10 and g.adapt.maxAdaptSteps == 1

    e = r.EsoInput("m")
    assert (e.type, e.initialModel, e.relativeFmuTolerance) == (r.EsoType.KELM, "", 0.0)
    p = r.ParameterInput("u", r.paramType.PROFILE)
    assert (p.sensType, p.lowerBound, p.upperBound, p.value) == (r.sensType.FULL, -BIG, BIG, 0.0)
    assert p.lowerScaling is None and p.upperScaling is None and p.grids == []
    assert r.ParameterInput("", r.paramType.DURATION).name == ""
    i = r.IntegratorStageInput(dur())
    assert i.parameters == [] and i.plotGridResolution == 1 and i.explicitPlotGrid == []
    c = r.ConstraintInput(name="x", type=r.ConstraintType.POINT)
    assert (c.lowerBound, c.upperBound, c.timePoint, c.lagrangeMultiplier, c.excludeZero) == (-BIG, BIG, 0.0, 0.0, False)
    q = quad()
    assert (q.parameterName, q.n, q.A, q.b, q.c, q.xRef) == ("x", 2, [], [], 0.0, [])
    assert r.SurrogatePenaltyFunction("", [q]).name == ""
    o = r.OptimizerStageInput(c)
    assert o.constraints == [] and o.structureDetection.maxStructureSteps == 0
    assert o.customObjectiveInformation.originalObjectiveFactor == 1.0
    s = stage()
    assert s.treatObjective is True and s.mapping.fullStateMapping is False
    inp = r.Input([s])
    assert inp.runningMode is r.runningMode.SINGLE_SHOOTING and inp.finalIntegration is True
    assert (inp.totalEndTimeLowerBound, inp.totalEndTimeUpperBound) == (-BIG, BIG)
    assert inp.solverLibraryPaths == {} and inp.optimizerInput.type is r.OptimizerType.SNOPT
    assert inp.integratorInput.daeInit.nonLinSolver.tolerance == 1e-10


def test_constructor_arguments_are_copied():
    times = [0.0, 1.0]
    g = r.ParameterGridInput(times)
    times.append(2.0)
    assert g.timePoints == [0.0, 1.0]
    s = stage()
    inp = r.Input([s])
    s.eso.model = "other"
    assert inp.stages[0].eso.model == "m"
    e = r.EsoInput("m")
    e.model = ""
    copy = r.EsoInput(e)  # the copy constructor checks nothing
    copy.model = "x"
    assert e.model == "" and copy.model == "x"
    with pytest.raises(TypeError):
        r.EsoInput(other=e)


# ---------------------------------------------------------------------------------------------
# Defaults of the argument-free constructors

DEFAULTS = {
    r.WaveletAdaptationInput: dict(maxRefinementLevel=10, minRefinementLevel=3, horRefinementDepth=1,
                                   verRefinementDepth=1, etres=1e-8, epsilon=0.9),
    r.SWAdaptationInput: dict(maxRefinementLevel=10, includeTol=0.001),
    r.AdaptationInput: dict(adaptType=r.adaptType.WAVELET, maxAdaptSteps=1),
    r.StructureDetectionInput: dict(maxStructureSteps=0, createContinuousGrids=False),
    r.CustomObjectiveInput: dict(originalObjectiveFactor=1.0, penaltyFactor=0.0, statePenaltyFactor=0.0,
                                 surrogatePenaltyFunctionList=[], surrogateStatePenaltyFunctionList=[]),
    r.StageMapping: dict(fullStateMapping=False, stateNameMapping={}),
    r.MappingInput: dict(fullStateMapping=False, stateNameMapping={}),
    r.LinearSolverInput: dict(type=r.LinearSolverType.KLU),
    r.NonLinearSolverInput: dict(type=r.NonLinearSolverType.CMINPACK, tolerance=1e-10),
    r.DaeInitializationInput: dict(type=r.DaeInitializationType.BLOCK, maximumErrorTolerance=1e-10),
    r.ZoltStepControlInput: dict(orderDependentDivisor=None, orderIndependentDivisor=None,
                                 orderDependentSafety=None, orderIndependentSafety=None),
    r.IntegratorInput: dict(integratorOptions={}, type=r.IntegratorType.ZOLT, order=r.order.ZEROTH,
                            zoltSensitivityStrategy=r.ZoltSensitivityStrategy_type.FAST_SENSITIVITIES),
    r.AdaptationOptions: dict(adaptationThreshold=0.01, intermConstraintViolationTolerance=0.1,
                              numOfIntermPoints=4, adaptStrategy=r.adaptStrategy.NOADAPTATION),
    r.OptimizerInput: dict(optimizerOptions={}, type=r.OptimizerType.SNOPT, globalConstraints=[],
                           optimizationMode=r.optimizationMode.MINIMIZE),
    r.CallbackInput: dict(logFullOutput=False, path=""),
    r.EsoOutput: dict(model="", type=r.EsoType.KELM, relativeFmuTolerance=0.0),
    r.MappingOutput: dict(fullStateMapping=False, stateNameMapping={}),
    r.StateGridOutput: dict(timePoints=[], values=[]),
    r.StateOutput: dict(name="", esoIndex=0),
    r.FirstSensitivityOutput: dict(mapParamsCols={}, mapConstrRows={}, values=[]),
    r.CustomObjectiveOutput: dict(name="", value=0.0),
    r.ParameterGridOutput: dict(numIntervals=0, timePoints=[], values=[], lagrangeMultipliers=[], isFixed=False,
                                duration=0.0, hasFreeDuration=False, type=r.OutputApproximationType.PIECEWISE_CONSTANT,
                                firstSensitivities=[]),
    r.ParameterOutput: dict(name="", isOptimizationParameter=True, lowerBound=-BIG, upperBound=BIG,
                            lowerScaling=None, upperScaling=None, value=0.0, grids=[],
                            paramType=r.OutputparamType.PROFILE, sensType=r.OutputsensType.FULL, lagrangeMultiplier=0.0),
    r.IntegratorStageOutput: dict(durations=[], parameters=[], adjoints=[], states=[]),
    r.ConstraintGridOutput: dict(timePoints=[], values=[], lagrangeMultiplier=[]),
    r.ConstraintOutput: dict(name="", lowerBound=-BIG, upperBound=BIG, lowerScaling=None, upperScaling=None,
                             grids=[], type=r.OutputConstraintType.PATH),
    r.OptimizerStageOutput: dict(customObjectives=[], nonlinearConstraints=[], linearConstraints=[]),
    r.StageOutput: dict(treatObjective=True, stageGrid=[]),
    r.IntegratorOutput: dict(type=r.OutputIntegratorType.ZOLT, order=r.Outputorder.ZEROTH),
    r.SecondOrderOutput: dict(indicesHessian={}, values=[], constParamHessian=[], compositeAdjoints=[]),
    r.OptimizerOutput: dict(type=r.OutputOptimizerType.SNOPT, resultFlag=r.resultFlag.FAILED, globalConstraints=[],
                            linearConstraints=[], objVal=0.0, intermConstrVio=0.0),
    r.Output: dict(solutionHistory=[], stages=[], totalEndTimeLowerBound=-BIG, totalEndTimeUpperBound=BIG,
                   solutionTime=0.0, runningMode=r.OutputrunningMode.SINGLE_SHOOTING),
}


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=[c.__name__ for c in DEFAULTS])
def test_defaults_of_the_argument_free_constructors(cls):
    record = cls()
    for field, value in DEFAULTS[cls].items():
        got = getattr(record, field)
        if isinstance(value, enum.Enum):  # a member: the same object
            assert got is value, field
        else:
            assert got == value and type(got) is type(value), field


def test_nested_defaults():
    assert r.DaeInitializationInput().linSolver.type is r.LinearSolverType.KLU
    assert r.IntegratorInput().daeInit.nonLinSolver.type is r.NonLinearSolverType.CMINPACK
    assert r.OptimizerInput().adaptationOptions.numOfIntermPoints == 4
    assert r.AdaptationInput().swAdapt.includeTol == 0.001
    assert r.OptimizerStageOutput().objective.lowerBound == -BIG
    assert r.StageOutput().eso.type is r.EsoType.KELM
    assert r.Output().optimizerOutput.resultFlag is r.resultFlag.FAILED


# ---------------------------------------------------------------------------------------------
# Fields: every class has exactly the attributes of its record, in registration order.

FIELDS = {
    "EsoInput": "model initialModel type relativeFmuTolerance",
    "WaveletAdaptationInput": "maxRefinementLevel minRefinementLevel horRefinementDepth verRefinementDepth etres epsilon",
    "SWAdaptationInput": "maxRefinementLevel includeTol",
    "AdaptationInput": "adaptType adaptWave swAdapt maxAdaptSteps",
    "StructureDetectionInput": "maxStructureSteps createContinuousGrids",
    "ParameterGridInput": "numIntervals pcresolution timePoints values lowerBounds upperBounds duration "
                          "hasFreeDuration type adapt",
    "ParameterInput": "name lowerBound upperBound lowerScaling upperScaling value grids paramType sensType",
    "IntegratorStageInput": "duration parameters plotGridResolution explicitPlotGrid",
    "ConstraintInput": "name lowerBound upperBound lowerScaling upperScaling timePoint lagrangeMultiplier "
                       "lagrangeMultiplierVector type excludeZero",
    "QuadraticPenaltyFunction": "parameterName n A b c xRef",
    "SurrogatePenaltyFunction": "name penaltyFunctionList",
    "SurrogateStatePenaltyFunction": "name timePoints penaltyFunctionList",
    "CustomObjectiveInput": "originalObjectiveFactor penaltyFactor surrogatePenaltyFunctionList statePenaltyFactor "
                            "surrogateStatePenaltyFunctionList",
    "OptimizerStageInput": "objective constraints structureDetection customObjectiveInformation",
    "StageMapping": "fullStateMapping stateNameMapping",
    "MappingInput": "fullStateMapping stateNameMapping",
    "StageInput": "treatObjective mapping eso integrator optimizer",
    "LinearSolverInput": "type",
    "NonLinearSolverInput": "type tolerance",
    "DaeInitializationInput": "type linSolver nonLinSolver maximumErrorTolerance",
    "ZoltStepControlInput": "orderDependentDivisor orderIndependentDivisor orderDependentSafety orderIndependentSafety",
    "IntegratorInput": "integratorOptions zoltStepControl zoltSensitivityStrategy type order daeInit",
    "AdaptationOptions": "adaptationThreshold intermConstraintViolationTolerance numOfIntermPoints adaptStrategy",
    "OptimizerInput": "optimizerOptions type globalConstraints adaptationOptions optimizationMode",
    "CallbackInput": "logFullOutput path",
    "Input": "stages totalEndTimeLowerBound totalEndTimeUpperBound runningMode solverLibraryPaths integratorInput "
             "optimizerInput callback finalIntegration",
    "EsoOutput": "model type relativeFmuTolerance",
    "MappingOutput": "fullStateMapping stateNameMapping",
    "StateGridOutput": "timePoints values",
    "StateOutput": "name esoIndex grid",
    "FirstSensitivityOutput": "mapParamsCols mapConstrRows values",
    "CustomObjectiveOutput": "name value firstSensitivity",
    "ParameterGridOutput": "numIntervals timePoints values lagrangeMultipliers isFixed duration hasFreeDuration type "
                           "firstSensitivities",
    "ParameterOutput": "name isOptimizationParameter lowerBound upperBound lowerScaling upperScaling value grids "
                       "paramType sensType lagrangeMultiplier",
    "IntegratorStageOutput": "durations parameters adjoints adjoints2ndOrder states",
    "ConstraintGridOutput": "timePoints values lagrangeMultiplier",
    "ConstraintOutput": "name lowerBound upperBound lowerScaling upperScaling grids type",
    "OptimizerStageOutput": "objective customObjectives nonlinearConstraints linearConstraints",
    "StageOutput": "treatObjective mapping eso integrator optimizer stageGrid",
    "IntegratorOutput": "type order",
    "SecondOrderOutput": "indicesHessian values constParamHessian compositeAdjoints",
    "OptimizerOutput": "type resultFlag globalConstraints linearConstraints objVal intermConstrVio secondOrder",
    "Output": "solutionHistory stages totalEndTimeLowerBound totalEndTimeUpperBound solutionTime runningMode "
              "integratorOutput optimizerOutput",
}


def test_fields_of_every_class_in_registration_order():
    assert sum(len(v.split()) for k, v in FIELDS.items() if "Output" not in k) == 117
    assert sum(len(v.split()) for k, v in FIELDS.items() if "Output" in k) == 82
    for name, fields in FIELDS.items():
        cls = getattr(r, name)
        props = [k for k, v in vars(cls).items() if isinstance(v, property)]
        assert props == fields.split(), name
    assert r.ParameterInput.paramType.__doc__ == "Type: paramType"
    # Other properties carry only nanobind's signature text.
    documented = [(c, f) for c in FIELDS for f in FIELDS[c].split()
                  if not getattr(getattr(r, c), f).__doc__.startswith("(self)")]
    assert documented == [("ParameterInput", "paramType")]
    for cls, missing in [(r.ParameterGridOutput, "lowerBounds"), (r.ParameterGridOutput, "upperBounds"),
                         (r.Output, "finalIntegration"), (r.StageInput, "esoPtr"), (r.StageOutput, "esoPtr")]:
        with pytest.raises(AttributeError):
            getattr(cls(), missing) if cls is not r.StageInput else getattr(stage(), missing)


# ---------------------------------------------------------------------------------------------
# Scalar kinds: (record factory, field, value assigned, value read back or TypeError)

SCALARS = [
    (lambda: r.ParameterGridInput(1), "numIntervals", -1, TypeError),
    (lambda: r.ParameterGridInput(1), "numIntervals", 2 ** 32, TypeError),
    (lambda: r.ParameterGridInput(1), "numIntervals", 2 ** 32 - 1, 2 ** 32 - 1),
    (lambda: r.ParameterGridInput(1), "pcresolution", -5, -5),
    (r.WaveletAdaptationInput, "maxRefinementLevel", 2 ** 31, TypeError),
    (r.WaveletAdaptationInput, "maxRefinementLevel", -2 ** 31, -2 ** 31),
    (r.WaveletAdaptationInput, "maxRefinementLevel", True, 1),
    (r.WaveletAdaptationInput, "maxRefinementLevel", "12", 12),
    (r.WaveletAdaptationInput, "maxRefinementLevel", 12.0, TypeError),
    (r.WaveletAdaptationInput, "maxRefinementLevel", np.int64(7), 7),
    (r.AdaptationOptions, "numOfIntermPoints", -1, TypeError),
    (lambda: r.ConstraintInput("x", r.ConstraintType.PATH), "lowerBound", 3, 3.0),
    (lambda: r.ConstraintInput("x", r.ConstraintType.PATH), "lowerBound", "3", TypeError),
    (lambda: r.ConstraintInput("x", r.ConstraintType.PATH), "lowerBound", 10 ** 400, TypeError),
    (lambda: r.ConstraintInput("x", r.ConstraintType.PATH), "lowerBound", np.float32(0.5), 0.5),
    (lambda: r.ConstraintInput("x", r.ConstraintType.PATH), "lowerBound", None, TypeError),
    (stage, "treatObjective", 1, TypeError),
    (stage, "treatObjective", False, False),
    (lambda: r.EsoInput("m"), "model", b"bytes", TypeError),
    (lambda: r.EsoInput("m"), "model", "\udc80", TypeError),
    (lambda: r.EsoInput("m"), "model", "Ω", "Ω"),
    (lambda: r.EsoInput("m"), "model", "", ""),
    (lambda: r.EsoInput("m"), "type", 2, r.EsoType.FMI),
    (lambda: r.EsoInput("m"), "type", 1, TypeError),
    (lambda: r.ParameterInput("u", r.paramType.PROFILE), "lowerScaling", 2.5, 2.5),
    (lambda: r.ParameterInput("u", r.paramType.PROFILE), "upperScaling", 4, 4.0),
    (r.StateOutput, "esoIndex", -3, -3),
    (r.Output, "solutionTime", 1.5, 1.5),
]


@pytest.mark.parametrize("make,field,value,expected", SCALARS,
                         ids=[f"{f}={v!r}" for _, f, v, _ in SCALARS])
def test_scalar_fields(make, field, value, expected):
    record = make()
    before = getattr(record, field)
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(record, field, value)
        assert getattr(record, field) == before
    else:
        setattr(record, field, value)
        got = getattr(record, field)
        assert got == expected and type(got) is type(expected)


def test_optional_fields_cannot_be_emptied_but_a_fresh_record_empties_them():
    p = r.ParameterInput("u", r.paramType.PROFILE)
    p.lowerScaling = 2.5
    with pytest.raises(TypeError):
        p.lowerScaling = None
    assert p.lowerScaling == 2.5
    ii = r.IntegratorInput()
    ii.zoltStepControl.orderDependentDivisor = 1.0
    ii.zoltStepControl.orderIndependentSafety = 2.0
    ii.zoltStepControl = r.ZoltStepControlInput()
    z = ii.zoltStepControl
    assert [z.orderDependentDivisor, z.orderIndependentDivisor, z.orderDependentSafety, z.orderIndependentSafety] == [None] * 4


def test_fields_cannot_be_deleted():
    with pytest.raises(AttributeError):
        del r.EsoInput("m").model


def test_setters_do_not_validate():
    inp = r.Input([stage()])
    inp.stages = []
    assert inp.stages == []
    e = r.EsoInput("m")
    e.model = ""
    assert e.model == ""
    i = r.IntegratorStageInput(dur())
    i.duration = r.ParameterInput("x", r.paramType.INITIAL)
    assert i.duration.paramType is r.paramType.INITIAL


# ---------------------------------------------------------------------------------------------
# Containers

def test_float_lists():
    g = r.ParameterGridInput(1)
    g.timePoints = (0, 1, 2)
    assert g.timePoints == [0.0, 1.0, 2.0] and all(type(x) is float for x in g.timePoints)
    g.timePoints = np.array([0.25, 0.75])
    assert g.timePoints == [0.25, 0.75]
    g.timePoints = range(3)
    assert g.timePoints == [0.0, 1.0, 2.0]
    for bad in ["012", b"01", {0.0, 1.0}, (x for x in [0.0]), [0.0, None], {0: 1.0}, iter([1.0])]:
        with pytest.raises(TypeError):
            g.timePoints = bad
        assert g.timePoints == [0.0, 1.0, 2.0]
    read = g.timePoints
    read.append(5.0)
    assert g.timePoints == [0.0, 1.0, 2.0]


def test_matrices():
    q = quad()
    q.A = [[1, 2], [3, 4]]
    assert q.A == [[1.0, 2.0], [3.0, 4.0]] and type(q.A[0][0]) is float
    q.A = np.eye(2)
    assert q.A == [[1.0, 0.0], [0.0, 1.0]]
    with pytest.raises(TypeError):
        q.A = [1.0, 2.0]
    assert q.A == [[1.0, 0.0], [0.0, 1.0]]
    q.A[0][0] = 9.0
    assert q.A[0][0] == 1.0


def test_string_maps():
    inp = r.Input([stage()])
    inp.solverLibraryPaths = {"b": "2", "a": "1"}
    assert list(inp.solverLibraryPaths) == ["a", "b"]
    inp.solverLibraryPaths = types.MappingProxyType({"y": "w"})
    assert inp.solverLibraryPaths == {"y": "w"}
    inp.solverLibraryPaths = collections.OrderedDict([("z", "x")])
    assert inp.solverLibraryPaths == {"z": "x"}
    for bad in [{"a": 1}, [("a", "b")], {1: "a"}]:
        with pytest.raises(TypeError):
            inp.solverLibraryPaths = bad
        assert inp.solverLibraryPaths == {"z": "x"}
    m = r.StageMapping()
    m.stateNameMapping = {"b": "y", "a": "x"}
    assert list(m.stateNameMapping.items()) == [("a", "x"), ("b", "y")]
    d = m.stateNameMapping
    d["c"] = "z"
    assert "c" not in m.stateNameMapping


def test_integer_maps():
    f = r.FirstSensitivityOutput()
    f.mapParamsCols = {3: 1, -1: 2}
    assert list(f.mapParamsCols.items()) == [(-1, 2), (3, 1)]
    f.mapParamsCols = {"4": "5"}
    assert f.mapParamsCols == {4: 5}
    for bad in [{1.0: 2}, {1: 2 ** 40}, {1: 2.0}]:
        with pytest.raises(TypeError):
            f.mapParamsCols = bad
    assert f.mapParamsCols == {4: 5}
    f.mapConstrRows = {"y": 1, "x": 0}
    assert list(f.mapConstrRows) == ["x", "y"]
    with pytest.raises(TypeError):
        f.mapConstrRows = {"x": 2 ** 31}


def test_record_lists_copy_in():
    inp = r.Input([stage()])
    items = inp.stages
    items.append(stage())
    assert len(inp.stages) == 1
    extra = stage()
    inp.stages = inp.stages + [extra]
    assert len(inp.stages) == 2
    extra.eso.model = "changed"
    assert inp.stages[1].eso.model == "m"
    for bad in [[stage(), None], [r.StageOutput()], stage()]:
        with pytest.raises(TypeError):
            inp.stages = bad
        assert len(inp.stages) == 2
    inp.stages = (stage(),)
    assert len(inp.stages) == 1


def test_nested_records_copy_in_and_keep_their_identity():
    s = stage()
    o = r.EsoInput("first")
    s.eso = o
    o.model = "changed"
    assert s.eso.model == "first"
    eso = s.eso
    assert s.eso is eso
    s.eso = r.EsoInput("second")
    assert eso.model == "second" and s.eso is eso
    with pytest.raises(TypeError):
        s.mapping = r.MappingInput()
    with pytest.raises(TypeError):
        s.eso = None


def test_element_objects_refer_to_the_record():
    inp = r.Input([stage(), stage()])
    first = inp.stages[0]
    first.treatObjective = False
    assert inp.stages[0].treatObjective is False
    first.eso.model = "new"
    assert inp.stages[0].eso.model == "new"
    assert inp.stages[0] is first
    assert inp.stages[1] is not first


def test_output_history_to_any_depth():
    inner = r.Output()
    inner.solutionTime = 3.0
    middle = r.Output()
    middle.solutionHistory = [inner]
    outer = r.Output()
    outer.solutionHistory = [middle, middle]
    assert outer.solutionHistory[1].solutionHistory[0].solutionTime == 3.0
    assert math.isclose(outer.solutionHistory[0].solutionHistory[0].solutionTime, 3.0)
