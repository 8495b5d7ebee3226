"""The 27 enumerations: members in registration order, values, and the module-level winners."""
import enum

import pytest

import ruvopy as r

RUNNING = [("SIMULATION", 0), ("SINGLE_SHOOTING", 1), ("MULTIPLE_SHOOTING", 2), ("SENSITIVITY_INTEGRATION", 3)]
APPROX = [("PIECEWISE_CONSTANT", 0), ("PIECEWISE_LINEAR", 1)]
SENS = [("FULL", 0), ("FRACTIONAL", 1), ("NO", 2)]
PARAM = [("INITIAL", 0), ("TIME_INVARIANT", 1), ("PROFILE", 2), ("DURATION", 3)]
CONSTRAINT = [("PATH", 0), ("POINT", 1), ("ENDPOINT", 2), ("MULTIPLE_SHOOTING", 3)]
INTEGRATOR = [("ZOLT", 0), ("LIMEX", 1), ("IDAS", 2)]
ORDER = [("ZEROTH", 0), ("FIRST_FORWARD", 1), ("FIRST_REVERSE", 2), ("SECOND_REVERSE", 3)]
OPTIMIZER = [("SNOPT", 0), ("IPOPT", 1), ("UNO_IPOPT", 2), ("UNO_FILTERSQP", 3), ("SLSQP", 8), ("KNITRO", 7),
             ("NPSOL", 4), ("FILTER_SQP", 5), ("SENSITIVITY_INTEGRATION", 6)]

# Registration order of the module body.
ENUMS = [
    ("runningMode", RUNNING),
    ("VerbosityLevel", [("DEBUG", 0), ("WARNING", 1), ("STANDARD", 2), ("ERROR", 3), ("SILENT", 4)]),
    ("EsoType", [("KELM", 0), ("FMI", 2)]),
    ("adaptType", [("WAVELET", 0), ("SWITCHING_FUNCTION", 1)]),
    ("ApproximationType", APPROX),
    ("sensType", SENS),
    ("paramType", PARAM),
    ("ConstraintType", CONSTRAINT),
    ("LinearSolverType", [("MA28", 0), ("KLU", 1)]),
    ("NonLinearSolverType", [("NLEQ1S", 0), ("CMINPACK", 1)]),
    ("DaeInitializationType", [("NO", 0), ("FULL", 1), ("BLOCK", 2), ("FMI", 3)]),
    ("IntegratorType", INTEGRATOR),
    ("order", ORDER),
    ("ZoltSensitivityStrategy_type", [("NO_SENSITIVITIES", 0), ("FAST_SENSITIVITIES", 1),
                                      ("ERROR_CONTROLLED_SENSITIVITIES", 2)]),
    ("adaptStrategy", [("NOADAPTATION", 0), ("ADAPTATION", 1), ("STRUCTURE_DETECTION", 2), ("ADAPT_STRUCTURE", 3)]),
    ("OptimizerType", OPTIMIZER),
    ("optimizationMode", [("MINIMIZE", 0), ("MAXIMIZE", 1)]),
    ("OutputrunningMode", RUNNING),
    ("OutputApproximationType", APPROX),
    ("OutputparamType", PARAM),
    ("OutputsensType", SENS),
    ("ConstraintOutputType", [("UPPER_BOUND", 0), ("LOWER_BOUND", 1), ("INFEASIBLE", 2), ("ACTIVE", 3)]),
    ("OutputConstraintType", CONSTRAINT),
    ("OutputIntegratorType", INTEGRATOR),
    ("Outputorder", ORDER),
    ("OutputOptimizerType", OPTIMIZER),
    ("resultFlag", [("OK", 0), ("TOO_MANY_ITERATIONS", 1), ("INFEASIBLE", 2), ("WRONG_GRADIENTS", 3),
                    ("NOT_OPTIMAL", 4), ("FAILED", 5)]),
]


@pytest.mark.parametrize("name,members", ENUMS, ids=[e[0] for e in ENUMS])
def test_enumeration_members_in_order(name, members):
    cls = getattr(r, name)
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int) and not issubclass(cls, enum.Flag)
    assert cls.__module__ == "ruvopy"
    assert [(m.name, m.value) for m in cls] == members
    for m in cls:
        assert m != m.value
        assert cls(m.value) is m


def test_there_are_27_enumerations_and_63_member_names():
    assert len(ENUMS) == 27
    assert len({m for _, members in ENUMS for m, _ in members}) == 63


def test_every_member_name_is_exported_by_the_last_enumeration_registered():
    winner = {}
    for name, members in ENUMS:
        for member, _ in members:
            winner[member] = name
    for member, name in winner.items():
        assert getattr(r, member) is getattr(getattr(r, name), member), member
    # The shared names of the table, spelled out.
    assert r.FULL is r.OutputsensType.FULL and r.NO is r.OutputsensType.NO
    assert r.FMI is r.DaeInitializationType.FMI and r.FMI.value == 3
    assert r.MULTIPLE_SHOOTING is r.OutputConstraintType.MULTIPLE_SHOOTING and r.MULTIPLE_SHOOTING.value == 3
    assert r.SENSITIVITY_INTEGRATION is r.OutputOptimizerType.SENSITIVITY_INTEGRATION
    assert r.SENSITIVITY_INTEGRATION.value == 6
    assert r.INFEASIBLE is r.resultFlag.INFEASIBLE
    assert r.SIMULATION is r.OutputrunningMode.SIMULATION


def test_esotype_has_no_member_for_kelm2():
    assert [m.name for m in r.EsoType] == ["KELM", "FMI"]
    with pytest.raises(ValueError):
        r.EsoType(1)


def test_members_compare_only_with_themselves():
    assert r.sensType.FULL != 0
    assert r.sensType.FULL != r.OutputsensType.FULL
    assert r.sensType.FULL == r.sensType(0)


def dur():
    return r.ParameterInput("", r.paramType.DURATION)


def stage():
    return r.StageInput(r.EsoInput("m"), r.IntegratorStageInput(dur()),
                        r.OptimizerStageInput(r.ConstraintInput("x", r.ConstraintType.ENDPOINT)))


# (what, call that must succeed or raise TypeError, expected result or None for TypeError)
ARGUMENTS = [
    ("EsoType member FMI", lambda: r.EsoInput("m", r.EsoType.FMI).type, r.EsoType.FMI),
    ("module FMI is DaeInitializationType", lambda: r.EsoInput("m", r.FMI), None),
    ("int 2 as EsoType", lambda: r.EsoInput("m", 2).type, r.EsoType.FMI),
    ("int 1 as EsoType", lambda: r.EsoInput("m", 1), None),
    ("sensType member FULL", lambda: r.ParameterInput("u", r.paramType.PROFILE, r.sensType.FULL).sensType,
     r.sensType.FULL),
    ("module FULL is OutputsensType", lambda: r.ParameterInput("u", r.paramType.PROFILE, r.FULL), None),
    ("int 0 as sensType", lambda: r.ParameterInput("u", r.paramType.PROFILE, 0).sensType, r.sensType.FULL),
    ("runningMode member", lambda: r.Input([stage()], r.runningMode.MULTIPLE_SHOOTING).runningMode,
     r.runningMode.MULTIPLE_SHOOTING),
    ("module MULTIPLE_SHOOTING is OutputConstraintType", lambda: r.Input([stage()], r.MULTIPLE_SHOOTING), None),
    ("int 2 as runningMode", lambda: r.Input([stage()], 2).runningMode, r.runningMode.MULTIPLE_SHOOTING),
    ("string as enum", lambda: r.EsoInput("m", "KELM"), None),
]


@pytest.mark.parametrize("what,call,expected", ARGUMENTS, ids=[a[0] for a in ARGUMENTS])
def test_enum_arguments(what, call, expected):
    if expected is None:
        with pytest.raises(TypeError):
            call()
    else:
        assert call() is expected


def test_enum_field_assignment():
    p = r.ParameterInput("u", r.paramType.PROFILE)
    with pytest.raises(TypeError):
        p.paramType = 5
    assert p.paramType is r.paramType.PROFILE
    p.paramType = 3
    assert p.paramType is r.paramType.DURATION
    c = r.ConstraintInput("x", r.ConstraintType.POINT)
    c.type = 0
    assert c.type is r.ConstraintType.PATH
    for wrong in (r.OutputConstraintType.PATH, r.PATH):
        with pytest.raises(TypeError):
            c.type = wrong
    assert c.type is r.ConstraintType.PATH
