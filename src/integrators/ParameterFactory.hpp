#pragma once

#include <memory>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "parameterization/Parameter.hpp"
#include "records/FactoryInput.hpp"

class GenericEso;

// Builds the initial-value and duration parameters of a stage and applies sensitivity types.
// Every parameter it makes gets the factory's logger.
class ParameterFactory : public RuvoObject
{
public:
  // 0 none: sensitivity flag, then decision flag, both false. 1 fractional: decision flag false,
  // then sensitivity true. 2 full: decision flag true, then sensitivity true. Other values change
  // nothing.
  void setSensTypeInformation(std::shared_ptr<Parameter> const& parameter, int sensType) const;
  InitialValueParameter::Ptr createInitialValueParameter(FactoryInput::ParameterInput const& input,
                                                         std::shared_ptr<GenericEso> const& eso) const;
  std::vector<InitialValueParameter::Ptr>
  createInitialValueParameterVector(std::vector<FactoryInput::ParameterInput> const& inputs,
                                    std::shared_ptr<GenericEso> const& eso) const;
  // A duration that is not fully free (sensitivity type 0 or 1) is fixed at its value: both bounds
  // are the value.
  DurationParameter::Ptr createDurationParameter(FactoryInput::ParameterInput const& input) const;
};
