/*
 * Turns parameter records into initial-value and duration parameters. Both kinds copy their
 * numbers from the record, then pass through setSensTypeInformation, which translates the
 * sensitivity type into two flags. Initial values also need the model, which supplies the equation
 * and state index of the variable.
 */
#include "integrators/ParameterFactory.hpp"

#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

void ParameterFactory::setSensTypeInformation(std::shared_ptr<Parameter> const& parameter, int sensType) const
{
  switch (sensType) {
  case FactoryInput::ParameterInput::NO:
    parameter->setWithSensitivity(false);
    parameter->setIsDecisionVariable(false);
    break;
  // The middle case: sensitivities are wanted although the parameter is not a decision variable.
  case FactoryInput::ParameterInput::FRACTIONAL:
    parameter->setIsDecisionVariable(false);
    parameter->setWithSensitivity(true);
    break;
  case FactoryInput::ParameterInput::FULL:
    parameter->setIsDecisionVariable(true);
    parameter->setWithSensitivity(true);
    break;
  default:
    break;
  }
}

InitialValueParameter::Ptr ParameterFactory::createInitialValueParameter(FactoryInput::ParameterInput const& input,
                                                                         std::shared_ptr<GenericEso> const& eso) const
{
  auto parameter = std::make_shared<InitialValueParameter>();
  // The model lookups below take a signed index, while the parameter gets the record's own. The
  // model is dereferenced unchecked, so the pointer must not be empty.
  const int esoIndex = static_cast<int>(input.esoIndex);
  parameter->setEsoIndex(input.esoIndex);
  parameter->setEquationIndex(static_cast<unsigned>(getEquationIndexOfVariable(esoIndex, eso)));
  // The record's bounds are kept for every sensitivity type, unlike those of a duration.
  parameter->setParameterLowerBound(input.lowerBound);
  parameter->setParameterUpperBound(input.upperBound);
  parameter->setParameterValue(input.value);
  parameter->setParameterLowerScaling(input.lowerScaling);
  parameter->setParameterUpperScaling(input.upperScaling);
  parameter->setStateIndex(static_cast<unsigned>(eso->getStateIndexOfVariable(esoIndex)));
  setSensTypeInformation(parameter, input.sensType);
  parameter->setLogger(m_logger);
  return parameter;
}

std::vector<InitialValueParameter::Ptr>
ParameterFactory::createInitialValueParameterVector(std::vector<FactoryInput::ParameterInput> const& inputs,
                                                    std::shared_ptr<GenericEso> const& eso) const
{
  std::vector<InitialValueParameter::Ptr> parameters;
  parameters.reserve(inputs.size());
  for (auto const& input : inputs) {
    parameters.push_back(createInitialValueParameter(input, eso));
  }
  return parameters;
}

DurationParameter::Ptr ParameterFactory::createDurationParameter(FactoryInput::ParameterInput const& input) const
{
  auto duration = std::make_shared<DurationParameter>(input.value);
  if (input.sensType == FactoryInput::ParameterInput::FULL) {
    duration->setParameterLowerBound(input.lowerBound);
    duration->setParameterUpperBound(input.upperBound);
  } else {
    // The record's bounds are ignored here. With value 10 and bounds 5 and 20, FRACTIONAL gives 10
    // and 10, while FULL keeps 5 and 20. An unknown type also lands here: its bounds are fixed,
    // but its flags stay as constructed.
    duration->setParameterLowerBound(input.value);
    duration->setParameterUpperBound(input.value);
  }
  setSensTypeInformation(duration, input.sensType);
  duration->setLogger(m_logger);
  return duration;
}
