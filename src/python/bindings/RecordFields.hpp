#pragma once

// The fields of every record class of the module, in registration order: one table per record,
// read by the field bindings and by the walk that keeps Python objects of list elements valid.

#include <tuple>

#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

namespace ruvopy
{

// One Python attribute over one record member. `doc` is the property's docstring, if any.
template <class C, class M>
struct Field
{
  const char* name;
  M C::*member;
  const char* doc = nullptr;
};

template <class C, class M>
Field(const char*, M C::*) -> Field<C, M>;
template <class C, class M>
Field(const char*, M C::*, const char*) -> Field<C, M>;

// Specialised for every bound record: `static constexpr auto list = std::tuple{...}`.
template <class R>
struct Fields;

// A record the module binds as a class of its own.
template <class T>
concept BoundRecord = requires { Fields<T>::list; };

#define RUVO_FIELD(member) Field{#member, &R::member}

// Input records.

template <>
struct Fields<UserInput::EsoInput>
{
  using R = UserInput::EsoInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(model), RUVO_FIELD(initialModel), RUVO_FIELD(type),
                                          RUVO_FIELD(relativeFmuTolerance)};
};

template <>
struct Fields<UserInput::WaveletAdaptationInput>
{
  using R = UserInput::WaveletAdaptationInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(maxRefinementLevel), RUVO_FIELD(minRefinementLevel), RUVO_FIELD(horRefinementDepth),
                 RUVO_FIELD(verRefinementDepth), RUVO_FIELD(etres), RUVO_FIELD(epsilon)};
};

template <>
struct Fields<UserInput::SWAdaptationInput>
{
  using R = UserInput::SWAdaptationInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(maxRefinementLevel), RUVO_FIELD(includeTol)};
};

template <>
struct Fields<UserInput::AdaptationInput>
{
  using R = UserInput::AdaptationInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(adaptType), RUVO_FIELD(adaptWave), RUVO_FIELD(swAdapt), RUVO_FIELD(maxAdaptSteps)};
};

template <>
struct Fields<UserInput::StructureDetectionInput>
{
  using R = UserInput::StructureDetectionInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(maxStructureSteps), RUVO_FIELD(createContinuousGrids)};
};

template <>
struct Fields<UserInput::ParameterGridInput>
{
  using R = UserInput::ParameterGridInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(numIntervals), RUVO_FIELD(pcresolution), RUVO_FIELD(timePoints), RUVO_FIELD(values),
                 RUVO_FIELD(lowerBounds),  RUVO_FIELD(upperBounds),  RUVO_FIELD(duration),   RUVO_FIELD(hasFreeDuration),
                 RUVO_FIELD(type),         RUVO_FIELD(adapt)};
};

template <>
struct Fields<UserInput::ParameterInput>
{
  using R = UserInput::ParameterInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(name),         RUVO_FIELD(lowerBound), RUVO_FIELD(upperBound),
                 RUVO_FIELD(lowerScaling), RUVO_FIELD(upperScaling), RUVO_FIELD(value),
                 RUVO_FIELD(grids),        Field{"paramType", &R::paramType, "Type: paramType"},
                 RUVO_FIELD(sensType)};
};

template <>
struct Fields<UserInput::IntegratorStageInput>
{
  using R = UserInput::IntegratorStageInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(duration), RUVO_FIELD(parameters), RUVO_FIELD(plotGridResolution),
                                          RUVO_FIELD(explicitPlotGrid)};
};

template <>
struct Fields<UserInput::ConstraintInput>
{
  using R = UserInput::ConstraintInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(name),      RUVO_FIELD(lowerBound),         RUVO_FIELD(upperBound),
                 RUVO_FIELD(lowerScaling), RUVO_FIELD(upperScaling),    RUVO_FIELD(timePoint),
                 RUVO_FIELD(lagrangeMultiplier), RUVO_FIELD(lagrangeMultiplierVector), RUVO_FIELD(type),
                 RUVO_FIELD(excludeZero)};
};

// parameterName and n belong to the base record OneDimPenaltyFunction, which has no class of its own.
template <>
struct Fields<UserInput::QuadraticPenaltyFunction>
{
  using R = UserInput::QuadraticPenaltyFunction;
  static constexpr auto list = std::tuple{RUVO_FIELD(parameterName), RUVO_FIELD(n), RUVO_FIELD(A),
                                          RUVO_FIELD(b),             RUVO_FIELD(c), RUVO_FIELD(xRef)};
};

template <>
struct Fields<UserInput::SurrogatePenaltyFunction>
{
  using R = UserInput::SurrogatePenaltyFunction;
  static constexpr auto list = std::tuple{RUVO_FIELD(name), RUVO_FIELD(penaltyFunctionList)};
};

template <>
struct Fields<UserInput::SurrogateStatePenaltyFunction>
{
  using R = UserInput::SurrogateStatePenaltyFunction;
  static constexpr auto list = std::tuple{RUVO_FIELD(name), RUVO_FIELD(timePoints), RUVO_FIELD(penaltyFunctionList)};
};

template <>
struct Fields<UserInput::CustomObjectiveInput>
{
  using R = UserInput::CustomObjectiveInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(originalObjectiveFactor), RUVO_FIELD(penaltyFactor), RUVO_FIELD(surrogatePenaltyFunctionList),
                 RUVO_FIELD(statePenaltyFactor), RUVO_FIELD(surrogateStatePenaltyFunctionList)};
};

template <>
struct Fields<UserInput::OptimizerStageInput>
{
  using R = UserInput::OptimizerStageInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(objective), RUVO_FIELD(constraints),
                                          RUVO_FIELD(structureDetection), RUVO_FIELD(customObjectiveInformation)};
};

template <>
struct Fields<UserInput::StageMapping>
{
  using R = UserInput::StageMapping;
  static constexpr auto list = std::tuple{RUVO_FIELD(fullStateMapping), RUVO_FIELD(stateNameMapping)};
};

template <>
struct Fields<UserInput::MappingInput>
{
  using R = UserInput::MappingInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(fullStateMapping), RUVO_FIELD(stateNameMapping)};
};

// The model object handle esoPtr has no attribute.
template <>
struct Fields<UserInput::StageInput>
{
  using R = UserInput::StageInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(treatObjective), RUVO_FIELD(mapping), RUVO_FIELD(eso),
                                          RUVO_FIELD(integrator), RUVO_FIELD(optimizer)};
};

template <>
struct Fields<UserInput::LinearSolverInput>
{
  using R = UserInput::LinearSolverInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(type)};
};

template <>
struct Fields<UserInput::NonLinearSolverInput>
{
  using R = UserInput::NonLinearSolverInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(type), RUVO_FIELD(tolerance)};
};

template <>
struct Fields<UserInput::DaeInitializationInput>
{
  using R = UserInput::DaeInitializationInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(type), RUVO_FIELD(linSolver), RUVO_FIELD(nonLinSolver),
                                          RUVO_FIELD(maximumErrorTolerance)};
};

template <>
struct Fields<UserInput::ZoltStepControlInput>
{
  using R = UserInput::ZoltStepControlInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(orderDependentDivisor), RUVO_FIELD(orderIndependentDivisor),
                                          RUVO_FIELD(orderDependentSafety), RUVO_FIELD(orderIndependentSafety)};
};

template <>
struct Fields<UserInput::IntegratorInput>
{
  using R = UserInput::IntegratorInput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(integratorOptions), RUVO_FIELD(zoltStepControl), RUVO_FIELD(zoltSensitivityStrategy),
                 RUVO_FIELD(type), RUVO_FIELD(order), RUVO_FIELD(daeInit)};
};

template <>
struct Fields<UserInput::AdaptationOptions>
{
  using R = UserInput::AdaptationOptions;
  static constexpr auto list = std::tuple{RUVO_FIELD(adaptationThreshold), RUVO_FIELD(intermConstraintViolationTolerance),
                                          RUVO_FIELD(numOfIntermPoints), RUVO_FIELD(adaptStrategy)};
};

template <>
struct Fields<UserInput::OptimizerInput>
{
  using R = UserInput::OptimizerInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(optimizerOptions), RUVO_FIELD(type), RUVO_FIELD(globalConstraints),
                                          RUVO_FIELD(adaptationOptions), RUVO_FIELD(optimizationMode)};
};

template <>
struct Fields<UserInput::CallbackInput>
{
  using R = UserInput::CallbackInput;
  static constexpr auto list = std::tuple{RUVO_FIELD(logFullOutput), RUVO_FIELD(path)};
};

template <>
struct Fields<UserInput::Input>
{
  using R = UserInput::Input;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(stages),           RUVO_FIELD(totalEndTimeLowerBound), RUVO_FIELD(totalEndTimeUpperBound),
                 RUVO_FIELD(runningMode),      RUVO_FIELD(solverLibraryPaths),     RUVO_FIELD(integratorInput),
                 RUVO_FIELD(optimizerInput),   RUVO_FIELD(callback),               RUVO_FIELD(finalIntegration)};
};

// Output records.

template <>
struct Fields<UserOutput::EsoOutput>
{
  using R = UserOutput::EsoOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(model), RUVO_FIELD(type), RUVO_FIELD(relativeFmuTolerance)};
};

template <>
struct Fields<UserOutput::MappingOutput>
{
  using R = UserOutput::MappingOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(fullStateMapping), RUVO_FIELD(stateNameMapping)};
};

template <>
struct Fields<UserOutput::StateGridOutput>
{
  using R = UserOutput::StateGridOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(timePoints), RUVO_FIELD(values)};
};

template <>
struct Fields<UserOutput::StateOutput>
{
  using R = UserOutput::StateOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(name), RUVO_FIELD(esoIndex), RUVO_FIELD(grid)};
};

template <>
struct Fields<UserOutput::FirstSensitivityOutput>
{
  using R = UserOutput::FirstSensitivityOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(mapParamsCols), RUVO_FIELD(mapConstrRows), RUVO_FIELD(values)};
};

template <>
struct Fields<UserOutput::CustomObjectiveOutput>
{
  using R = UserOutput::CustomObjectiveOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(name), RUVO_FIELD(value), RUVO_FIELD(firstSensitivity)};
};

// lowerBounds and upperBounds have no attribute.
template <>
struct Fields<UserOutput::ParameterGridOutput>
{
  using R = UserOutput::ParameterGridOutput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(numIntervals), RUVO_FIELD(timePoints),      RUVO_FIELD(values),
                 RUVO_FIELD(lagrangeMultipliers), RUVO_FIELD(isFixed), RUVO_FIELD(duration),
                 RUVO_FIELD(hasFreeDuration), RUVO_FIELD(type),        RUVO_FIELD(firstSensitivities)};
};

template <>
struct Fields<UserOutput::ParameterOutput>
{
  using R = UserOutput::ParameterOutput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(name),         RUVO_FIELD(isOptimizationParameter), RUVO_FIELD(lowerBound),
                 RUVO_FIELD(upperBound),   RUVO_FIELD(lowerScaling),            RUVO_FIELD(upperScaling),
                 RUVO_FIELD(value),        RUVO_FIELD(grids),                   RUVO_FIELD(paramType),
                 RUVO_FIELD(sensType),     RUVO_FIELD(lagrangeMultiplier)};
};

template <>
struct Fields<UserOutput::IntegratorStageOutput>
{
  using R = UserOutput::IntegratorStageOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(durations), RUVO_FIELD(parameters), RUVO_FIELD(adjoints),
                                          RUVO_FIELD(adjoints2ndOrder), RUVO_FIELD(states)};
};

template <>
struct Fields<UserOutput::ConstraintGridOutput>
{
  using R = UserOutput::ConstraintGridOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(timePoints), RUVO_FIELD(values), RUVO_FIELD(lagrangeMultiplier)};
};

template <>
struct Fields<UserOutput::ConstraintOutput>
{
  using R = UserOutput::ConstraintOutput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(name),         RUVO_FIELD(lowerBound), RUVO_FIELD(upperBound), RUVO_FIELD(lowerScaling),
                 RUVO_FIELD(upperScaling), RUVO_FIELD(grids),      RUVO_FIELD(type)};
};

template <>
struct Fields<UserOutput::OptimizerStageOutput>
{
  using R = UserOutput::OptimizerStageOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(objective), RUVO_FIELD(customObjectives),
                                          RUVO_FIELD(nonlinearConstraints), RUVO_FIELD(linearConstraints)};
};

// The model object handle esoPtr has no attribute.
template <>
struct Fields<UserOutput::StageOutput>
{
  using R = UserOutput::StageOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(treatObjective), RUVO_FIELD(mapping),   RUVO_FIELD(eso),
                                          RUVO_FIELD(integrator),     RUVO_FIELD(optimizer), RUVO_FIELD(stageGrid)};
};

template <>
struct Fields<UserOutput::IntegratorOutput>
{
  using R = UserOutput::IntegratorOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(type), RUVO_FIELD(order)};
};

template <>
struct Fields<UserOutput::SecondOrderOutput>
{
  using R = UserOutput::SecondOrderOutput;
  static constexpr auto list = std::tuple{RUVO_FIELD(indicesHessian), RUVO_FIELD(values), RUVO_FIELD(constParamHessian),
                                          RUVO_FIELD(compositeAdjoints)};
};

template <>
struct Fields<UserOutput::OptimizerOutput>
{
  using R = UserOutput::OptimizerOutput;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(type),   RUVO_FIELD(resultFlag),      RUVO_FIELD(globalConstraints), RUVO_FIELD(linearConstraints),
                 RUVO_FIELD(objVal), RUVO_FIELD(intermConstrVio), RUVO_FIELD(secondOrder)};
};

// finalIntegration has no attribute; it keeps its value through Python.
template <>
struct Fields<UserOutput::Output>
{
  using R = UserOutput::Output;
  static constexpr auto list =
      std::tuple{RUVO_FIELD(solutionHistory),        RUVO_FIELD(stages),       RUVO_FIELD(totalEndTimeLowerBound),
                 RUVO_FIELD(totalEndTimeUpperBound), RUVO_FIELD(solutionTime), RUVO_FIELD(runningMode),
                 RUVO_FIELD(integratorOutput),       RUVO_FIELD(optimizerOutput)};
};

#undef RUVO_FIELD

} // namespace ruvopy
