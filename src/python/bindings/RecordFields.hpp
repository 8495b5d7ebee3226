/*
 * Compile-time tables tie members of C++ records to Python attributes and their texts. A
 * specialisation of Fields holds a tuple of Field entries, each pairing an attribute name with a
 * pointer to the member. The primary template is declared but not defined, so for a type without a
 * table BoundRecord is simply false and the build goes on. RecordBinding.hpp folds over a list to
 * create the properties, choosing their kind from the member's type, and folds over it again to
 * find list elements that Python still holds. A new record needs a specialisation visible before
 * its first use and an entry in StubRecords.
 */
#pragma once

// The fields of every record class of the module, in registration order: one table per record,
// read by the field bindings, by the walk that keeps Python objects of list elements valid, and by
// the program that hands the stubs their texts (StubTexts.cpp).
//
// Each table names the Python class and gives a text for the class and for every field. The texts
// are the docstrings of the type stubs (__init__.pyi), which editors show; the module's classes and
// properties carry none of them (the one property docstring of the module is `doc`).

#include <tuple>

#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

namespace ruvopy
{

// One Python attribute over one record member: `help` is its text in the stubs, `doc` the
// property's docstring in the module, if any.
template <class C, class M>
struct Field
{
  // bindField hands this pointer to nanobind as the attribute name. The tables fill it with string
  // literals, which live as long as the program, so an entry owns nothing and can be a
  // compile-time constant.
  const char* name;
  // C is the class that declares the member, which can be a base of the record the table is for.
  // bindField takes the record type R and C as separate parameters for that reason, and
  // `record.*member` then reaches the inherited part. M selects the property: a bound record is
  // assigned through assignRecord, a std::vector of bound records through assignList, and anything
  // else is bound with def_rw.
  M C::*member;
  // bindField does not read this text, so editing it alters neither a property nor its behaviour
  // in the module.
  const char* help;
  // Null means that the property has no docstring. bindField tests it at run time, and only in the
  // branch for plain members: for a nested record or a list of records an earlier branch is taken,
  // and a text given here has no effect.
  const char* doc = nullptr;
};

// Field is an aggregate without constructors, so this guide gives `Field{name, member, help}` its
// template arguments. Both come out of the type of the member pointer: a pointer of type `double
// X::*` gives `Field<X, double>`. An entry therefore never spells out the type of its member and
// follows a change of that type by itself.
template <class C, class M>
Field(const char*, M C::*, const char*) -> Field<C, M>;
// The same for four initialisers. A guide is matched by its number of arguments and knows nothing
// of the default of `doc`, so the form with a docstring has a guide of its own. The paramType
// entry of ParameterInput uses it.
template <class C, class M>
Field(const char*, M C::*, const char*, const char*) -> Field<C, M>;

// Specialised for every bound record: the class name `name`, its stub text `help` and
// `static constexpr auto list = std::tuple{...}` of its fields.
template <class R>
struct Fields;

// A record the module binds as a class of its own.
template <class T>
concept BoundRecord = requires { Fields<T>::list; };

// Builds one entry from the bare member name: `RUVO_FIELD(model, "text")` becomes `Field{"model",
// &R::model, "text"}`. The Python attribute thus has the exact spelling of the C++ member, and
// renaming the member renames the attribute for scripts as well. The macro needs an alias R for
// the record in the scope where it is used, which is why each table declares one first. Commas
// inside a quoted text are harmless, but a bare comma would start another macro argument.
#define RUVO_FIELD(member, help) Field{#member, &R::member, help}

// Input records.

template <>
struct Fields<UserInput::EsoInput>
{
  using R = UserInput::EsoInput;
  // The bind functions use this both as the class name given to nanobind and as the module
  // attribute under which an already registered class is adopted. The class goes directly into the
  // module, with no scope for UserInput or UserOutput, so names must differ across the input and
  // output tables together.
  static constexpr const char* name = "EsoInput";
  // Where these texts name a default, they only describe it. The value itself comes from the
  // constructor of the record, so the two have to be kept in step by hand.
  static constexpr const char* help = "The model a stage integrates: a compiled model library or an FMI 2.0 FMU.";
  // The fold in bindFields runs over the entries from left to right, so their order here is the
  // order in which the properties are registered. As a static constexpr member the tuple is
  // implicitly inline, and the header can be included in several source files without duplicate
  // definitions. A member without an entry gets no Python attribute.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(model, "Path of the model: a compiled model library (lib<name>.so) or an FMU file; not empty."),
      RUVO_FIELD(initialModel, "A separate initialization model of a compiled model; empty: none."),
      RUVO_FIELD(type, "EsoType.KELM for a compiled model library, EsoType.FMI for an FMU."),
      RUVO_FIELD(relativeFmuTolerance, "The relative tolerance handed to an FMU; not used for other models.")};
};

template <>
struct Fields<UserInput::WaveletAdaptationInput>
{
  using R = UserInput::WaveletAdaptationInput;
  static constexpr const char* name = "WaveletAdaptationInput";
  static constexpr const char* help = "Settings of the wavelet refinement of a control grid (AdaptationInput.adaptWave).";
  // By its text, epsilon changes meaning at 1: 0.9 keeps nine tenths of the sum of the
  // coefficients, 5 keeps five coefficients, and exactly 1 keeps one coefficient, not the whole
  // sum.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(maxRefinementLevel, "Finest wavelet level a refined grid may reach (default 10)."),
      RUVO_FIELD(minRefinementLevel, "Coarsest wavelet level kept (default 3)."),
      RUVO_FIELD(horRefinementDepth,
                 "Depth of the neighbourhood on the same level added around a kept coefficient (default 1)."),
      RUVO_FIELD(verRefinementDepth,
                 "Depth of the neighbourhood across levels added around a kept coefficient (default 1)."),
      RUVO_FIELD(etres, "Threshold below which wavelet coefficients are dropped (default 1e-8)."),
      RUVO_FIELD(epsilon, "Share of the coefficients' sum kept (below 1), or number of coefficients kept (1 or more); "
                          "default 0.9.")};
};

template <>
struct Fields<UserInput::SWAdaptationInput>
{
  using R = UserInput::SWAdaptationInput;
  static constexpr const char* name = "SWAdaptationInput";
  static constexpr const char* help =
      "Settings of the refinement of a control grid by switching functions (AdaptationInput.swAdapt).";
  // With the threshold of 0.001 named in the text, an interval whose switching function reaches a
  // magnitude of 0.002 is refined and one that stays at 0.0005 is left as it is.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(maxRefinementLevel, "Finest refinement level a grid may reach (default 10)."),
      RUVO_FIELD(includeTol, "Switching-function magnitude above which an interval is refined (default 0.001).")};
};

template <>
struct Fields<UserInput::AdaptationInput>
{
  using R = UserInput::AdaptationInput;
  static constexpr const char* name = "AdaptationInput";
  static constexpr const char* help =
      "How a control grid is refined by an adaptive run (OptimizerInput.adaptationOptions.adaptStrategy).";
  // A member whose type is itself a bound record is returned by reference, so a script can write
  // through it, as in `adapt.adaptWave.etres = 1e-6`, and change the parent record in place.
  // Taking the Fields table away from such a type would turn its property into a plain one, and
  // the walk that detaches list elements would no longer enter it.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(adaptType, "The refinement method: adaptType.WAVELET (default) or adaptType.SWITCHING_FUNCTION."),
      RUVO_FIELD(adaptWave, "Settings of the wavelet method."),
      RUVO_FIELD(swAdapt, "Settings of the switching-function method."),
      RUVO_FIELD(maxAdaptSteps, "Maximum number of adaptation steps (default 1).")};
};

template <>
struct Fields<UserInput::StructureDetectionInput>
{
  using R = UserInput::StructureDetectionInput;
  static constexpr const char* name = "StructureDetectionInput";
  static constexpr const char* help = "Structure-detection settings of a stage (OptimizerStageInput.structureDetection).";
  static constexpr auto list = std::tuple{
      RUVO_FIELD(maxStructureSteps, "Maximum number of structure-detection steps (default 0)."),
      RUVO_FIELD(createContinuousGrids, "Make the stage's control grids continuous after detection (default False).")};
};

template <>
struct Fields<UserInput::ParameterGridInput>
{
  using R = UserInput::ParameterGridInput;
  static constexpr const char* name = "ParameterGridInput";
  static constexpr const char* help =
      "One grid of a PROFILE parameter (a control): its intervals, values and bounds. A control's grids follow one "
      "another in time.";
  // Four equal intervals have the relative points 0, 0.25, 0.5, 0.75 and 1. A piecewise-constant
  // grid then takes 4 values and a piecewise-linear one 5. With a duration of 20 time units the
  // point 0.25 lies 5 units after the start of the grid. The properties are set one at a time and
  // none is compared with another, so lengths that belong together may differ until a script has
  // set them all.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(numIntervals, "Number of equal intervals (0 for a grid made from time points)."),
      RUVO_FIELD(pcresolution, "Points per interval at which a piecewise-constant grid is sampled for output "
                               "(default 1)."),
      RUVO_FIELD(timePoints, "Explicit grid points relative to the grid, 0 at its start and 1 at its end; empty: "
                             "numIntervals equal intervals."),
      RUVO_FIELD(values, "The control's values: one per interval (piecewise constant) or one per grid point "
                         "(piecewise linear); the start values of an optimization."),
      RUVO_FIELD(lowerBounds, "Lower bound of each value; empty: the parameter's lowerBound."),
      RUVO_FIELD(upperBounds, "Upper bound of each value; empty: the parameter's upperBound."),
      RUVO_FIELD(duration, "The grid's length in time units; the last grid of a control lasts what the stage "
                           "duration leaves."),
      RUVO_FIELD(hasFreeDuration, "The grid's duration is a decision variable (default False)."),
      RUVO_FIELD(type, "ApproximationType.PIECEWISE_CONSTANT (default) or PIECEWISE_LINEAR."),
      RUVO_FIELD(adapt, "How an adaptive run refines this grid.")};
};

template <>
struct Fields<UserInput::ParameterInput>
{
  using R = UserInput::ParameterInput;
  static constexpr const char* name = "ParameterInput";
  static constexpr const char* help =
      "A parameter of a stage: a stage duration (paramType.DURATION), a control profile (PROFILE), a time-invariant "
      "parameter (TIME_INVARIANT) or an initial value (INITIAL) of a model variable.";
  // The paramType entry is written out because the macro supplies three initialisers only and
  // would leave `doc` null. Its C++ member has the same name as the Python enumeration, and the
  // docstring names that type. The entry for `name` does not clash with the table's own `name`,
  // since the macro qualifies the member with R.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(name, "The model variable the parameter sets; empty only for a DURATION."),
      RUVO_FIELD(lowerBound, "Lower bound of a decision variable (default -1e300: none)."),
      RUVO_FIELD(upperBound, "Upper bound of a decision variable (default 1e300: none)."),
      RUVO_FIELD(lowerScaling, "Lower end of the interval the optimizer scales the values by; None: not scaled."),
      RUVO_FIELD(upperScaling, "Upper end of the interval the optimizer scales the values by; None: not scaled."),
      RUVO_FIELD(value, "The value (of a decision variable: its start value); of a DURATION the stage's length in "
                        "time units."),
      RUVO_FIELD(grids, "The grids of a PROFILE parameter, one after another in time."),
      Field{"paramType", &R::paramType,
            "The kind of parameter: paramType.DURATION, PROFILE, TIME_INVARIANT or INITIAL.", "Type: paramType"},
      RUVO_FIELD(sensType, "sensType.FULL: a decision variable within its bounds (default); sensType.NO: fixed at "
                           "its value; FRACTIONAL: sensitivities without being a decision variable.")};
};

template <>
struct Fields<UserInput::IntegratorStageInput>
{
  using R = UserInput::IntegratorStageInput;
  static constexpr const char* name = "IntegratorStageInput";
  static constexpr const char* help = "What a stage integrates over: its duration, its parameters and its plot grid.";
  // A plotGridResolution of 4 gives 5 recorded points, at 0, 0.25, 0.5, 0.75 and 1 of the stage,
  // and the default of 1 gives just its start and its end. Where a field is a list of records,
  // assigning a new list goes through detachElements first: an element that Python took out before
  // keeps its old values, and later changes to it no longer reach the stage.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(duration, "The stage duration, a ParameterInput of paramType.DURATION; with sensType.FULL and "
                           "lowerBound < upperBound a decision variable."),
      RUVO_FIELD(parameters, "The stage's controls, time-invariant parameters and initial values."),
      RUVO_FIELD(plotGridResolution, "Equal intervals of the stage's plot grid: the trajectories are recorded at its "
                                     "plotGridResolution + 1 points and at the control grids' points (default 1; 0 "
                                     "is refused)."),
      RUVO_FIELD(explicitPlotGrid, "Further output points, relative to the stage (0 to 1), ascending.")};
};

template <>
struct Fields<UserInput::ConstraintInput>
{
  using R = UserInput::ConstraintInput;
  static constexpr const char* name = "ConstraintInput";
  static constexpr const char* help =
      "A constraint on a model variable, or a stage's objective: a PATH constraint holds at the points of the "
      "stage's grid, a POINT constraint at timePoint, an ENDPOINT constraint at the stage's end.";
  // Both bounds at 5 force the variable to equal 5, while a bound left at -1e300 or 1e300 does not
  // restrict it. A timePoint of 0.25 in a stage of 20 time units means 5 units after the start of
  // the stage.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(name, "The model variable constrained (or the objective); not empty."),
      RUVO_FIELD(lowerBound, "Lower bound (default -1e300: none)."),
      RUVO_FIELD(upperBound, "Upper bound (default 1e300: none); equal bounds make an equality."),
      RUVO_FIELD(lowerScaling, "Lower end of the interval the optimizer scales the constraint by; None: not scaled."),
      RUVO_FIELD(upperScaling, "Upper end of the interval the optimizer scales the constraint by; None: not scaled."),
      RUVO_FIELD(timePoint, "Time of a POINT constraint, relative to the stage (0 to 1)."),
      RUVO_FIELD(lagrangeMultiplier, "Lagrange multiplier to start from."),
      RUVO_FIELD(lagrangeMultiplierVector, "Lagrange multipliers of a PATH constraint to start from, one per grid "
                                           "point."),
      RUVO_FIELD(type, "ConstraintType.PATH, POINT or ENDPOINT."),
      RUVO_FIELD(excludeZero, "A PATH constraint leaves out the stage's first grid point, time 0 (default False).")};
};

// parameterName and n belong to the base record OneDimPenaltyFunction, which has no class of its own.
template <>
struct Fields<UserInput::QuadraticPenaltyFunction>
{
  using R = UserInput::QuadraticPenaltyFunction;
  static constexpr const char* name = "QuadraticPenaltyFunction";
  static constexpr const char* help =
      "A quadratic penalty term of a custom objective over the n values of a parameter or state, with the matrix A, "
      "the vector b and the constant c, taken about xRef.";
  // The first two entries point to inherited members, so their Field type carries the base record
  // as C, while the other entries carry the class that declares them. One tuple can hold both
  // kinds because each element has a type of its own. The base needs no table for this: bindField
  // registers the properties on the class of R, and a member pointer to a base applies to a
  // derived object.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(parameterName, "The parameter or state whose values form the argument; not empty."),
      RUVO_FIELD(n, "Dimension of the argument; positive."),
      RUVO_FIELD(A, "Quadratic coefficients, one list per row."),
      RUVO_FIELD(b, "Linear coefficients."),
      RUVO_FIELD(c, "Constant term."),
      RUVO_FIELD(xRef, "Reference point subtracted from the argument.")};
};

template <>
struct Fields<UserInput::SurrogatePenaltyFunction>
{
  using R = UserInput::SurrogatePenaltyFunction;
  static constexpr const char* name = "SurrogatePenaltyFunction";
  static constexpr const char* help = "A named parameter penalty term of a custom objective.";
  // The record has a member called `name`, and so has this table. The macro writes `&R::name`,
  // which picks the member of the record, and the class name declared above stays separate from
  // it.
  static constexpr auto list =
      std::tuple{RUVO_FIELD(name, "Name of the term in the output."),
                 RUVO_FIELD(penaltyFunctionList, "Its quadratic penalty functions; at least one.")};
};

template <>
struct Fields<UserInput::SurrogateStatePenaltyFunction>
{
  using R = UserInput::SurrogateStatePenaltyFunction;
  static constexpr const char* name = "SurrogateStatePenaltyFunction";
  static constexpr const char* help = "A named state penalty term of a custom objective, sampled at given times.";
  // This table differs from that of SurrogatePenaltyFunction by timePoints. Tables are found by
  // exact type and share no entries, so a change to a field that both records have must be made in
  // both places.
  static constexpr auto list =
      std::tuple{RUVO_FIELD(name, "Name of the term in the output."),
                 RUVO_FIELD(timePoints, "The sample times of the states; at least one."),
                 RUVO_FIELD(penaltyFunctionList, "Its quadratic penalty functions; at least one.")};
};

template <>
struct Fields<UserInput::CustomObjectiveInput>
{
  using R = UserInput::CustomObjectiveInput;
  static constexpr const char* name = "CustomObjectiveInput";
  static constexpr const char* help = "Penalty terms added to a stage's objective, with their weights.";
  // With the weights named in the texts, 1 for the stage's own objective and 0 for both kinds of
  // penalty, terms added to the lists contribute nothing until penaltyFactor or statePenaltyFactor
  // is set as well.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(originalObjectiveFactor, "Weight of the stage's own objective (default 1)."),
      RUVO_FIELD(penaltyFactor, "Weight of the parameter penalty terms (default 0)."),
      RUVO_FIELD(surrogatePenaltyFunctionList, "The parameter penalty terms."),
      RUVO_FIELD(statePenaltyFactor, "Weight of the state penalty terms (default 0)."),
      RUVO_FIELD(surrogateStatePenaltyFunctionList, "The state penalty terms.")};
};

template <>
struct Fields<UserInput::OptimizerStageInput>
{
  using R = UserInput::OptimizerStageInput;
  static constexpr const char* name = "OptimizerStageInput";
  static constexpr const char* help = "A stage's objective and constraints.";
  // Assigning a whole nested record, such as structureDetection, first copies the new value, then
  // detaches list elements inside the old one, and then moves the copy in. The copy has to come
  // first because the value may be part of the record being overwritten. Python objects that refer
  // to the nested record stay attached and show the new contents.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(objective, "The model variable whose value at the stage's end is the stage's objective; no "
                            "constraint of the stage may name it."),
      RUVO_FIELD(constraints, "The stage's constraints; an optimization needs at least one (an unbounded ENDPOINT "
                              "constraint stands in for none)."),
      RUVO_FIELD(structureDetection, "Structure-detection settings."),
      RUVO_FIELD(customObjectiveInformation, "Penalty terms added to the objective.")};
};

template <>
struct Fields<UserInput::StageMapping>
{
  using R = UserInput::StageMapping;
  static constexpr const char* name = "StageMapping";
  static constexpr const char* help =
      "How a stage's end values start the next stage. A state that nothing maps starts from its model's start "
      "value.";
  // The direction of stateNameMapping matters: the key is a state of this stage and the value a
  // state of the next one. An entry from `x1` to `x2` starts `x2` of the next stage with the end
  // value of `x1`.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(fullStateMapping, "Every state onto the state of the same index in the next stage's model "
                                   "(models with as many states and equations)."),
      RUVO_FIELD(stateNameMapping, "State name in this stage's model -> state name in the next stage's model.")};
};

template <>
struct Fields<UserInput::MappingInput>
{
  using R = UserInput::MappingInput;
  static constexpr const char* name = "MappingInput";
  static constexpr const char* help = "A record of the shape of StageMapping; no field of the input uses it.";
  // The entries match those of StageMapping by name, but the C++ types are distinct. nanobind
  // registers a class per C++ type, so each needs its own table and its own Python name.
  static constexpr auto list =
      std::tuple{RUVO_FIELD(fullStateMapping, "Every state onto the state of the same index."),
                 RUVO_FIELD(stateNameMapping, "State name -> state name.")};
};

// The model object handle esoPtr has no attribute.
template <>
struct Fields<UserInput::StageInput>
{
  using R = UserInput::StageInput;
  static constexpr const char* name = "StageInput";
  static constexpr const char* help = "One stage of a run: its model, integration, optimization and mapping.";
  // A member left out of a table is out of reach for scripts, yet it still takes part when the
  // whole record is copied or assigned, because assignRecord uses the record's own copy and move
  // operations and not the table. The walk in releaseReferences may skip such a member, since
  // Python cannot have obtained a reference into it through these properties.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(treatObjective, "The stage's objective counts in the total objective; at least one stage of an "
                                 "optimization must count."),
      RUVO_FIELD(mapping, "How the stage's end values start the next stage."),
      RUVO_FIELD(eso, "The stage's model."),
      RUVO_FIELD(integrator, "Duration, parameters and plot grid of the stage."),
      RUVO_FIELD(optimizer, "Objective and constraints of the stage.")};
};

template <>
struct Fields<UserInput::LinearSolverInput>
{
  using R = UserInput::LinearSolverInput;
  static constexpr const char* name = "LinearSolverInput";
  static constexpr const char* help = "The linear solver of the consistent initialization.";
  // A single entry still has to be wrapped in a tuple, since std::apply and the folds in
  // RecordBinding.hpp work on one. Field is not itself a tuple, so the deduction gives a tuple
  // with one element.
  static constexpr auto list = std::tuple{RUVO_FIELD(type, "LinearSolverType.KLU (default) or MA28.")};
};

template <>
struct Fields<UserInput::NonLinearSolverInput>
{
  using R = UserInput::NonLinearSolverInput;
  static constexpr const char* name = "NonLinearSolverInput";
  static constexpr const char* help = "The nonlinear solver of the consistent initialization.";
  static constexpr auto list =
      std::tuple{RUVO_FIELD(type, "NonLinearSolverType.CMINPACK (default) or NLEQ1S."),
                 RUVO_FIELD(tolerance, "Its tolerance (default 1e-10).")};
};

template <>
struct Fields<UserInput::DaeInitializationInput>
{
  using R = UserInput::DaeInitializationInput;
  static constexpr const char* name = "DaeInitializationInput";
  static constexpr const char* help =
      "How the algebraic states and the derivatives are made consistent at the start of each stage.";
  // Two tolerances are involved here. The one inside nonLinSolver belongs to the solver, and
  // maximumErrorTolerance is the limit for the residual that remains afterwards, so loosening one
  // does not loosen the other.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(type, "DaeInitializationType.BLOCK (default), FULL, NO or FMI."),
      RUVO_FIELD(linSolver, "The linear solver."),
      RUVO_FIELD(nonLinSolver, "The nonlinear solver."),
      RUVO_FIELD(maximumErrorTolerance, "Largest residual accepted after the initialization (default 1e-10).")};
};

template <>
struct Fields<UserInput::ZoltStepControlInput>
{
  using R = UserInput::ZoltStepControlInput;
  static constexpr const char* name = "ZoltStepControlInput";
  static constexpr const char* help = "Constants of Zolt's step-size control; None keeps Zolt's own value.";
  // None and a number are different settings in these fields: None leaves the integrator's own
  // constant in force, while a number, zero included, is a value of its own.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(orderDependentDivisor, "Divisor of the order-dependent step-size factor."),
      RUVO_FIELD(orderIndependentDivisor, "Divisor of the order-independent step-size factor."),
      RUVO_FIELD(orderDependentSafety, "Safety factor of the order-dependent step size."),
      RUVO_FIELD(orderIndependentSafety, "Safety factor of the order-independent step size.")};
};

template <>
struct Fields<UserInput::IntegratorInput>
{
  using R = UserInput::IntegratorInput;
  static constexpr const char* name = "IntegratorInput";
  static constexpr const char* help = "The integrator and its settings, for every stage.";
  // By the rule in the first text, Zolt's default tolerances of 1e-5 go with an Ipopt `tol` of
  // about 1e-4 or looser, and the 1e-6 of IDAS with about 1e-5. The looser of the two tolerances
  // counts, so tightening only one of them gains nothing here. Adjacent literals are joined
  // without a separator, so the space in an option name split over two lines must stay inside the
  // quotes.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(integratorOptions,
                 "Options as strings: Zolt takes \"absolute tolerance\" and \"relative tolerance\" (1e-5 each), "
                 "\"initial stepsize\" and \"timeout\"; IDAS the two tolerances (1e-6 each) and \"forward "
                 "sensitivity method\". Ipopt's \"tol\" is met from about ten times the looser tolerance on."),
      RUVO_FIELD(zoltStepControl, "Constants of Zolt's step-size control."),
      RUVO_FIELD(zoltSensitivityStrategy, "FAST_SENSITIVITIES (default), ERROR_CONTROLLED_SENSITIVITIES (the "
                                          "sensitivities in Zolt's error control) or NO_SENSITIVITIES."),
      RUVO_FIELD(type, "IntegratorType.ZOLT (default) or IDAS."),
      RUVO_FIELD(order, "order.ZEROTH (states only), FIRST_FORWARD (forward sensitivities), FIRST_REVERSE "
                        "(adjoints) or SECOND_REVERSE (the exact Hessian)."),
      RUVO_FIELD(daeInit, "The consistent initialization at the start of each stage.")};
};

template <>
struct Fields<UserInput::AdaptationOptions>
{
  using R = UserInput::AdaptationOptions;
  static constexpr const char* name = "AdaptationOptions";
  static constexpr const char* help = "Settings of the adaptive loops (grid adaptation, structure detection).";
  // With 4 intermediate points per interval, a grid of 10 intervals is measured at 40 points, so
  // numOfIntermPoints multiplies with the refinement of the grid.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(adaptationThreshold, "Change of the objective between adaptive steps below which the loop stops "
                                      "(default 0.01)."),
      RUVO_FIELD(intermConstraintViolationTolerance, "Tolerance on the constraint violation measured between grid "
                                                     "points (default 0.1)."),
      RUVO_FIELD(numOfIntermPoints, "Points per interval at which that violation is measured (default 4)."),
      RUVO_FIELD(adaptStrategy, "adaptStrategy.NOADAPTATION (default), ADAPTATION, STRUCTURE_DETECTION or "
                                "ADAPT_STRUCTURE.")};
};

template <>
struct Fields<UserInput::OptimizerInput>
{
  using R = UserInput::OptimizerInput;
  static constexpr const char* name = "OptimizerInput";
  static constexpr const char* help = "The optimizer and its settings.";
  // As a nested bound record, adaptationOptions is returned by reference, so a script can set
  // `optimizerInput.adaptationOptions.adaptStrategy` directly without assigning the record back.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(optimizerOptions, "Options as strings, by the solver's own names (Ipopt: \"tol\", \"max_iter\", "
                                   "\"print_level\", ...)."),
      RUVO_FIELD(type, "OptimizerType.IPOPT, SLSQP, SNOPT, NPSOL, FILTER_SQP, ...; the default is SNOPT."),
      RUVO_FIELD(globalConstraints, "Constraints not tied to one stage."),
      RUVO_FIELD(adaptationOptions, "Settings of the adaptive loops."),
      RUVO_FIELD(optimizationMode, "optimizationMode.MINIMIZE (default) or MAXIMIZE.")};
};

template <>
struct Fields<UserInput::CallbackInput>
{
  using R = UserInput::CallbackInput;
  static constexpr const char* name = "CallbackInput";
  static constexpr const char* help = "Output files written at every optimizer iteration.";
  static constexpr auto list = std::tuple{
      RUVO_FIELD(logFullOutput, "Write the output of every iteration to a file of its own (default False)."),
      RUVO_FIELD(path, "The folder that receives these files.")};
};

template <>
struct Fields<UserInput::Input>
{
  using R = UserInput::Input;
  static constexpr const char* name = "Input";
  static constexpr const char* help =
      "Everything a run needs: its stages, what it does (runningMode) and the integrator and optimizer settings. "
      "Run it with RuvoPy(input).runRuvoPy().";
  // The two total end time bounds apply to the sum over the stages, not to a single stage: stages
  // of 10 and 15 time units are held against them as 25. They act in addition to the bounds that
  // each stage duration has of its own.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(stages, "The stages in the order of time; at least one."),
      RUVO_FIELD(totalEndTimeLowerBound, "Lower bound on the sum of the stage durations (default -1e300: none)."),
      RUVO_FIELD(totalEndTimeUpperBound, "Upper bound on the sum of the stage durations (default 1e300: none)."),
      RUVO_FIELD(runningMode, "runningMode.SIMULATION, SINGLE_SHOOTING, MULTIPLE_SHOOTING or SENSITIVITY_INTEGRATION."),
      RUVO_FIELD(solverLibraryPaths, "Library file of a solver loaded at run time, by solver key (\"ipopt\", ...)."),
      RUVO_FIELD(integratorInput, "The integrator and its settings."),
      RUVO_FIELD(optimizerInput, "The optimizer and its settings."),
      RUVO_FIELD(callback, "Output files written at every optimizer iteration."),
      RUVO_FIELD(finalIntegration, "An optimization is followed by an integration at its optimal values "
                                   "(default True).")};
};

// Output records.

template <>
struct Fields<UserOutput::EsoOutput>
{
  using R = UserOutput::EsoOutput;
  static constexpr const char* name = "EsoOutput";
  static constexpr const char* help = "The model of a stage, as the input named it.";
  // Input and output records are separate C++ types even where their fields agree, so an EsoOutput
  // is not accepted where an EsoInput is expected merely because the attributes look alike.
  static constexpr auto list = std::tuple{RUVO_FIELD(model, "Path of the model."),
                                          RUVO_FIELD(type, "EsoType.KELM or EsoType.FMI."),
                                          RUVO_FIELD(relativeFmuTolerance, "The relative tolerance of an FMU.")};
};

template <>
struct Fields<UserOutput::MappingOutput>
{
  using R = UserOutput::MappingOutput;
  static constexpr const char* name = "MappingOutput";
  static constexpr const char* help = "The stage mapping of the input.";
  static constexpr auto list = std::tuple{RUVO_FIELD(fullStateMapping, "Every state onto the state of the same index."),
                                          RUVO_FIELD(stateNameMapping, "State name -> state name in the next stage.")};
};

template <>
struct Fields<UserOutput::StateGridOutput>
{
  using R = UserOutput::StateGridOutput;
  static constexpr const char* name = "StateGridOutput";
  static constexpr const char* help = "A trajectory: values at time points.";
  // These times are absolute within the stage, unlike the relative points of the control and
  // constraint grids. In a stage of 20 time units, the state value at time 5 belongs with a
  // constraint value at 0.25.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(timePoints, "Times in time units from the stage's start, 0 to its duration."),
      RUVO_FIELD(values, "The values at these times.")};
};

template <>
struct Fields<UserOutput::StateOutput>
{
  using R = UserOutput::StateOutput;
  static constexpr const char* name = "StateOutput";
  static constexpr const char* help = "The trajectory of one state of a stage's model.";
  // The walk for live list elements goes through nested records, so a table such as this one must
  // list its nested record for lists further down to be found.
  static constexpr auto list = std::tuple{RUVO_FIELD(name, "The state's name in the model."),
                                          RUVO_FIELD(esoIndex, "The state's index in the model."),
                                          RUVO_FIELD(grid, "Its times and values.")};
};

template <>
struct Fields<UserOutput::FirstSensitivityOutput>
{
  using R = UserOutput::FirstSensitivityOutput;
  static constexpr const char* name = "FirstSensitivityOutput";
  static constexpr const char* help =
      "A block of first-order sensitivities: derivatives of constraints (rows) by parameters (columns).";
  // The two maps turn a constraint name and a parameter index into a position in the matrix. If
  // mapConstrRows takes `T` to 1 and mapParamsCols takes 7 to 2, the derivative of `T` by
  // parameter value 7 is `values[1][2]`. The keys are not positions themselves, so `values` must
  // not be indexed with them directly.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(mapParamsCols, "Index of a parameter value -> column of values."),
      RUVO_FIELD(mapConstrRows, "Name of a constraint or the objective -> row of values."),
      RUVO_FIELD(values, "The sensitivity matrix, one list per row.")};
};

template <>
struct Fields<UserOutput::CustomObjectiveOutput>
{
  using R = UserOutput::CustomObjectiveOutput;
  static constexpr const char* name = "CustomObjectiveOutput";
  static constexpr const char* help = "The value of one penalty term of a custom objective.";
  static constexpr auto list = std::tuple{RUVO_FIELD(name, "Name of the term."), RUVO_FIELD(value, "Its value."),
                                          RUVO_FIELD(firstSensitivity, "Its first-order sensitivities.")};
};

// lowerBounds and upperBounds have no attribute.
template <>
struct Fields<UserOutput::ParameterGridOutput>
{
  using R = UserOutput::ParameterGridOutput;
  static constexpr const char* name = "ParameterGridOutput";
  static constexpr const char* help = "One grid of a control in the result.";
  // The time points start again at 0 for each grid of a control. With grids of 8 and 12 time
  // units, the point 0.5 of the second lies at 8 + 0.5 * 12 = 14 units from the start of the
  // stage.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(numIntervals, "Number of intervals."),
      RUVO_FIELD(timePoints, "Grid points relative to the grid, 0 at its start and 1 at its end."),
      RUVO_FIELD(values, "The control's values: one per interval (piecewise constant) or per point (piecewise "
                         "linear)."),
      RUVO_FIELD(lagrangeMultipliers, "Lagrange multiplier of each value's bounds."),
      RUVO_FIELD(isFixed, "The values are no decision variables."),
      RUVO_FIELD(duration, "The grid's length in time units."),
      RUVO_FIELD(hasFreeDuration, "The grid's duration was a decision variable."),
      RUVO_FIELD(type, "OutputApproximationType.PIECEWISE_CONSTANT or PIECEWISE_LINEAR."),
      RUVO_FIELD(firstSensitivities, "Sensitivities of the stage's constraints by the grid's values.")};
};

template <>
struct Fields<UserOutput::ParameterOutput>
{
  using R = UserOutput::ParameterOutput;
  static constexpr const char* name = "ParameterOutput";
  static constexpr const char* help =
      "A parameter of a stage in the result: a duration (IntegratorStageOutput.durations) or a control, "
      "time-invariant parameter or initial value (IntegratorStageOutput.parameters).";
  // A loop over the parameters of a stage has to test isOptimizationParameter before it treats an
  // entry as a decision of that stage. Unlike in ParameterInput, the paramType entry here comes
  // from the macro, so its property has no docstring.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(name, "The model variable (empty for a duration)."),
      RUVO_FIELD(isOptimizationParameter, "A decision variable of this stage; False for a parameter of an earlier "
                                          "stage listed for its sensitivities."),
      RUVO_FIELD(lowerBound, "Lower bound."),
      RUVO_FIELD(upperBound, "Upper bound."),
      RUVO_FIELD(lowerScaling, "Lower end of the scaling interval; None: not scaled."),
      RUVO_FIELD(upperScaling, "Upper end of the scaling interval; None: not scaled."),
      RUVO_FIELD(value, "The value; of a duration the stage's length in time units."),
      RUVO_FIELD(grids, "The grids of a control."),
      RUVO_FIELD(paramType, "OutputparamType.DURATION, PROFILE, TIME_INVARIANT or INITIAL."),
      RUVO_FIELD(sensType, "OutputsensType.FULL, FRACTIONAL or NO."),
      RUVO_FIELD(lagrangeMultiplier, "Lagrange multiplier of the parameter's bounds.")};
};

template <>
struct Fields<UserOutput::IntegratorStageOutput>
{
  using R = UserOutput::IntegratorStageOutput;
  static constexpr const char* name = "IntegratorStageOutput";
  static constexpr const char* help = "What a stage integrated: durations, parameters, states and adjoints.";
  // Parameters of earlier stages follow the stage's own in the same list, so its length can exceed
  // the number of parameters the input gave the stage.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(durations, "The stage duration; durations[0].value is the stage's length."),
      RUVO_FIELD(parameters, "The stage's own parameters first, then those of earlier stages whose sensitivities its "
                             "constraints carry (isOptimizationParameter False)."),
      RUVO_FIELD(adjoints, "First-order adjoint trajectories (reverse orders)."),
      RUVO_FIELD(adjoints2ndOrder, "Second-order adjoint data."),
      RUVO_FIELD(states, "The trajectory of every state of the stage's model.")};
};

template <>
struct Fields<UserOutput::ConstraintGridOutput>
{
  using R = UserOutput::ConstraintGridOutput;
  static constexpr const char* name = "ConstraintGridOutput";
  static constexpr const char* help = "Values and Lagrange multipliers of a constraint at its time points.";
  // The three lists run in parallel: index i in each belongs to the same time point. Multiplying a
  // time by the stage duration gives time units, so 0.7 in a stage of 20 is 14.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(timePoints, "Times relative to the stage, 0 to 1."),
      RUVO_FIELD(values, "The constrained variable's values there."),
      RUVO_FIELD(lagrangeMultiplier, "The Lagrange multipliers, one per time point.")};
};

template <>
struct Fields<UserOutput::ConstraintOutput>
{
  using R = UserOutput::ConstraintOutput;
  static constexpr const char* name = "ConstraintOutput";
  static constexpr const char* help = "A constraint or an objective in the result.";
  // An objective uses the same record as a constraint, so its single value also sits inside a
  // grid, and a reader has to go through the first grid to reach it.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(name, "The model variable."),
      RUVO_FIELD(lowerBound, "Lower bound."),
      RUVO_FIELD(upperBound, "Upper bound."),
      RUVO_FIELD(lowerScaling, "Lower end of the scaling interval; None: not scaled."),
      RUVO_FIELD(upperScaling, "Upper end of the scaling interval; None: not scaled."),
      RUVO_FIELD(grids, "Values and multipliers over time; an objective's value is grids[0].values[0]."),
      RUVO_FIELD(type, "OutputConstraintType.PATH, POINT, ENDPOINT or MULTIPLE_SHOOTING.")};
};

template <>
struct Fields<UserOutput::OptimizerStageOutput>
{
  using R = UserOutput::OptimizerStageOutput;
  static constexpr const char* name = "OptimizerStageOutput";
  static constexpr const char* help = "A stage's objective and constraints in the result.";
  static constexpr auto list = std::tuple{
      RUVO_FIELD(objective, "The stage's objective and its value."),
      RUVO_FIELD(customObjectives, "Values of the custom penalty terms."),
      RUVO_FIELD(nonlinearConstraints, "The stage's constraints with their values and multipliers."),
      RUVO_FIELD(linearConstraints, "The stage's linear constraints.")};
};

// The model object handle esoPtr has no attribute.
template <>
struct Fields<UserOutput::StageOutput>
{
  using R = UserOutput::StageOutput;
  static constexpr const char* name = "StageOutput";
  static constexpr const char* help = "The result of one stage.";
  // stageGrid can be empty in the result of a run, so a script should check its length before it
  // indexes into it.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(treatObjective, "The stage's objective counted in the total objective."),
      RUVO_FIELD(mapping, "The stage's mapping."),
      RUVO_FIELD(eso, "The stage's model."),
      RUVO_FIELD(integrator, "Durations, parameters, states and adjoints of the stage."),
      RUVO_FIELD(optimizer, "Objective and constraints of the stage."),
      RUVO_FIELD(stageGrid, "Time grid of the stage; filled only when read from a file that holds one.")};
};

template <>
struct Fields<UserOutput::IntegratorOutput>
{
  using R = UserOutput::IntegratorOutput;
  static constexpr const char* name = "IntegratorOutput";
  static constexpr const char* help = "The integrator a run used.";
  static constexpr auto list =
      std::tuple{RUVO_FIELD(type, "OutputIntegratorType.ZOLT or IDAS."), RUVO_FIELD(order, "The integration order.")};
};

template <>
struct Fields<UserOutput::SecondOrderOutput>
{
  using R = UserOutput::SecondOrderOutput;
  static constexpr const char* name = "SecondOrderOutput";
  static constexpr const char* help = "Second-order results of a SECOND_REVERSE run: the Hessian of f + y'g.";
  // One name lookup serves both directions of the matrices: with indicesHessian taking `p` to 0
  // and `q` to 3, the mixed second derivative of the two is `values[0][3]`.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(indicesHessian, "Name of a decision variable -> its row and column in the matrices."),
      RUVO_FIELD(values, "The second derivatives, one list per row."),
      RUVO_FIELD(constParamHessian, "The block of the constant parameters."),
      RUVO_FIELD(compositeAdjoints, "The composite adjoints.")};
};

template <>
struct Fields<UserOutput::OptimizerOutput>
{
  using R = UserOutput::OptimizerOutput;
  static constexpr const char* name = "OptimizerOutput";
  static constexpr const char* help = "The optimizer's result.";
  // For a MAXIMIZE run whose objective reaches 3, objVal reads -3, so a script that reports the
  // objective has to turn the sign back. Reading resultFlag first matters, because an output that
  // no optimizer filled has its other fields too.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(type, "The optimizer used."),
      RUVO_FIELD(resultFlag, "resultFlag.OK, TOO_MANY_ITERATIONS, INFEASIBLE, WRONG_GRADIENTS, NOT_OPTIMAL or FAILED; "
                             "an output no optimizer filled reads FAILED."),
      RUVO_FIELD(globalConstraints, "Results of the global constraints."),
      RUVO_FIELD(linearConstraints, "Results of the linear constraints."),
      RUVO_FIELD(objVal, "The objective the solver minimised: negated for a MAXIMIZE run."),
      RUVO_FIELD(intermConstrVio, "Constraint violation measured between grid points."),
      RUVO_FIELD(secondOrder, "Second-order results.")};
};

// finalIntegration has no attribute; it keeps its value through Python.
template <>
struct Fields<UserOutput::Output>
{
  using R = UserOutput::Output;
  static constexpr const char* name = "Output";
  static constexpr const char* help = "The result of a run: RuvoPy.Output after runRuvoPy().";
  // The entries of solutionHistory are described as outputs themselves, so this record may contain
  // its own kind. That works because the templates read the table only when they are instantiated,
  // after it is complete. Replacing a list of records moves the old elements out as a block
  // without descending into them, because an object taken from inside an element keeps that
  // element's object alive.
  static constexpr auto list = std::tuple{
      RUVO_FIELD(solutionHistory, "The outputs of the steps of an adaptive run, in order."),
      RUVO_FIELD(stages, "One result per stage, in the order of the input's stages."),
      RUVO_FIELD(totalEndTimeLowerBound, "Lower bound on the total end time, from the input."),
      RUVO_FIELD(totalEndTimeUpperBound, "Upper bound on the total end time, from the input."),
      RUVO_FIELD(solutionTime, "Seconds the solve took."),
      RUVO_FIELD(runningMode, "The running mode of the run."),
      RUVO_FIELD(integratorOutput, "The integrator used."),
      RUVO_FIELD(optimizerOutput, "The optimizer's result, with resultFlag.")};
};

#undef RUVO_FIELD

// Every record of the tables, for the program that hands the stubs their texts.
using StubRecords =
    std::tuple<UserInput::EsoInput, UserInput::WaveletAdaptationInput, UserInput::SWAdaptationInput,
               UserInput::AdaptationInput, UserInput::StructureDetectionInput, UserInput::ParameterGridInput,
               UserInput::ParameterInput, UserInput::IntegratorStageInput, UserInput::ConstraintInput,
               UserInput::QuadraticPenaltyFunction, UserInput::SurrogatePenaltyFunction,
               UserInput::SurrogateStatePenaltyFunction, UserInput::CustomObjectiveInput,
               UserInput::OptimizerStageInput, UserInput::StageMapping, UserInput::MappingInput, UserInput::StageInput,
               UserInput::LinearSolverInput, UserInput::NonLinearSolverInput, UserInput::DaeInitializationInput,
               UserInput::ZoltStepControlInput, UserInput::IntegratorInput, UserInput::AdaptationOptions,
               UserInput::OptimizerInput, UserInput::CallbackInput, UserInput::Input, UserOutput::EsoOutput,
               UserOutput::MappingOutput, UserOutput::StateGridOutput, UserOutput::StateOutput,
               UserOutput::FirstSensitivityOutput, UserOutput::CustomObjectiveOutput, UserOutput::ParameterGridOutput,
               UserOutput::ParameterOutput, UserOutput::IntegratorStageOutput, UserOutput::ConstraintGridOutput,
               UserOutput::ConstraintOutput, UserOutput::OptimizerStageOutput, UserOutput::StageOutput,
               UserOutput::IntegratorOutput, UserOutput::SecondOrderOutput, UserOutput::OptimizerOutput,
               UserOutput::Output>;

} // namespace ruvopy
