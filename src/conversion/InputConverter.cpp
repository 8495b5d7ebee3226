/*
 * Keeps track of the place in the user input that is being converted, and translates the input's
 * enumerations and DAE initialization records into those of the factory. Place objects set the
 * shared m_whereabouts for the length of a scope, and the path functions turn it into the field
 * path that error messages show. The translations read no shared state; some map each enumerator
 * by name, others pass the number through unchanged.
 */
#include "conversion/InputConverter.hpp"

#include "conversion/InputExceptions.hpp"
#include "parameterization/ParameterizationGrid.hpp"

#include <utility>

InputConverter::InputConverter()
    : m_hooks(ModelCreation::factoryHooks()), m_iterationOutput(systemIterationOutputConversion())
{
}

InputConverter::InputConverter(ModelCreation::Hooks hooks, IterationOutputConversion iterationOutput)
    : m_hooks(std::move(hooks)), m_iterationOutput(std::move(iterationOutput))
{
}

// The previous whereabouts are copied before they are overwritten. The record is cleared so that
// one belonging to an earlier stage does not show up in this stage's paths.
InputConverter::Place::Place(InputConverter& converter, std::size_t stage)
    : m_converter(converter), m_previous(converter.m_whereabouts)
{
  m_converter.m_whereabouts = {stage, ""};
}

// The stage stays and the record is replaced, not extended. To go one level deeper, a caller
// builds the longer text with recordWith: the record "optimizer.constraints" and the suffix "[2]
// 'x'" give "optimizer.constraints[2] 'x'".
InputConverter::Place::Place(InputConverter& converter, std::string record)
    : m_converter(converter), m_previous(converter.m_whereabouts)
{
  m_converter.m_whereabouts.record = std::move(record);
}

// Places have to end in the reverse order of their creation, as local objects do. This also runs
// while an exception leaves the scope, so a message that needs the path has to be built before the
// throw.
InputConverter::Place::~Place() { m_converter.m_whereabouts = std::move(m_previous); }

std::string InputConverter::stagePath() const
{
  return m_whereabouts.stage ? "stages[" + std::to_string(*m_whereabouts.stage) + "]" : "";
}

// The dot is added only when both parts exist: stage 0 with the record "integrator.parameters[1]
// 'u'" gives "stages[0].integrator.parameters[1] 'u'", and without a record just "stages[0]".
std::string InputConverter::placePath() const
{
  const Whereabouts& where = m_whereabouts;
  if (!where.stage) {
    return where.record;
  }
  const std::string stage = stagePath();
  return where.record.empty() ? stage : stage + "." + where.record;
}

std::string InputConverter::recordWith(const std::string& suffix, const std::string& fallback) const
{
  return (m_whereabouts.record.empty() ? fallback : m_whereabouts.record) + suffix;
}

// Catches the plain exception and throws a new one that carries the place. This also works for an
// overridden getEsoIndex, provided it throws VariableNotFoundException; other exceptions pass
// unchanged.
int InputConverter::lookUpEsoIndex(const Names& names, const std::string& name)
{
  try {
    return getEsoIndex(names, name);
  } catch (const VariableNotFoundException&) {
    throw VariableNotFoundException(name, placePath(), names);
  }
}

int InputConverter::convertApproximationType(UserInput::ParameterGridInput::ApproximationType type) const
{
  // Any value other than PIECEWISE_LINEAR becomes piecewise constant.
  return type == UserInput::ParameterGridInput::PIECEWISE_LINEAR ? PIECEWISE_LINEAR : PIECEWISE_CONSTANT;
}

// Mapped by name, so the two enumerations may be numbered differently. A value without a case is
// returned as it is.
int InputConverter::convertParamSensType(UserInput::ParameterInput::ParameterSensitivityType type) const
{
  switch (type) {
  case UserInput::ParameterInput::FULL:
    return FactoryInput::ParameterInput::FULL;
  case UserInput::ParameterInput::FRACTIONAL:
    return FactoryInput::ParameterInput::FRACTIONAL;
  case UserInput::ParameterInput::NO:
    return FactoryInput::ParameterInput::NO;
  }
  return type;
}

int InputConverter::convertParamType(UserInput::ParameterInput::ParameterType type) const
{
  switch (type) {
  case UserInput::ParameterInput::INITIAL:
    return FactoryInput::ParameterInput::INITIAL;
  case UserInput::ParameterInput::TIME_INVARIANT:
    return FactoryInput::ParameterInput::TIME_INVARIANT;
  case UserInput::ParameterInput::PROFILE:
    // The factory's name for a profile is CONTROL.
    return FactoryInput::ParameterInput::CONTROL;
  case UserInput::ParameterInput::DURATION:
    return FactoryInput::ParameterInput::DURATION;
  }
  return type;
}

int InputConverter::convertMappingType(const RunningMode& mode) const
{
  // Every mode but MULTIPLE_SHOOTING, simulation included, gets the single shooting mapping.
  return mode == UserInput::Input::MULTIPLE_SHOOTING ? FactoryInput::MappingInput::MULTIPLE_SHOOTING
                                                     : FactoryInput::MappingInput::SINGLE_SHOOTING;
}

// The number passes unchanged, so whoever reads it has to number the orders as UserInput does.
// Renumbering one side alone would select another order without an error.
int InputConverter::convertIntegrationOrder(UserInput::IntegratorInput::IntegrationOrder order) const
{
  return order;
}

int InputConverter::convertIntegratorType(UserInput::IntegratorInput::IntegratorType type) const
{
  return type;
}

int InputConverter::convertZoltSensitivityStrategy(UserInput::IntegratorInput::ZoltSensitivityStrategy strategy) const
{
  switch (strategy) {
  case UserInput::IntegratorInput::NO_SENSITIVITIES:
    return FactoryInput::IntegratorInput::NO_SENSITIVITIES;
  case UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES:
    return FactoryInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  // Covers FAST_SENSITIVITIES itself and any number without a case.
  default:
    return FactoryInput::IntegratorInput::FAST_SENSITIVITIES;
  }
}

// KLU is the only linear solver of the DAE initialization.
int InputConverter::convertSolverType(const UserInput::LinearSolverInput::SolverType&) const
{
  return 0;
}

FactoryInput::LinearSolverInput InputConverter::convertLinearSolverInput(const UserInput::LinearSolverInput& input) const
{
  FactoryInput::LinearSolverInput result;
  // The argument's type picks between the two overloads of convertSolverType.
  result.type = convertSolverType(input.type);
  return result;
}

// The cminpack solver is the only nonlinear solver of the DAE initialization.
int InputConverter::convertSolverType(const UserInput::NonLinearSolverInput::SolverType&) const
{
  return 0;
}

FactoryInput::NonLinearSolverInput
InputConverter::convertNonLinearSolverInput(const UserInput::NonLinearSolverInput& input) const
{
  FactoryInput::NonLinearSolverInput result;
  result.type = convertSolverType(input.type);
  result.tolerance = input.tolerance;
  return result;
}

int InputConverter::convertDaeInitializationType(
    const UserInput::DaeInitializationInput::DaeInitializationType& type) const
{
  return type;
}

FactoryInput::DaeInitializationInput
InputConverter::convertDaeInitializationInput(const UserInput::DaeInitializationInput& input) const
{
  FactoryInput::DaeInitializationInput result;
  // The nested records go through virtual calls, so a derived converter that replaces one solver
  // conversion changes the result here too.
  result.linSolver = convertLinearSolverInput(input.linSolver);
  result.nonLinSolver = convertNonLinearSolverInput(input.nonLinSolver);
  result.type = convertDaeInitializationType(input.type);
  result.maximumErrorTolerance = input.maximumErrorTolerance;
  return result;
}

int InputConverter::convertConstraintType(UserInput::ConstraintInput::ConstraintType type) const
{
  return type;
}

int InputConverter::convertOptimizerType(const UserInput::OptimizerInput::OptimizerType& type) const
{
  return type;
}

// Like the constraint and optimizer types above, the strategy keeps its number, so its enumerators
// cannot be reordered on one side only.
int InputConverter::convertAdaptiveStrategy(UserInput::AdaptationOptions::AdaptiveStrategy strategy) const
{
  return strategy;
}
