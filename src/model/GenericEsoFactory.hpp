#pragma once

#include "model/InputException.hpp"
#include "model/GenericEso.hpp"
#include "records/FactoryInput.hpp"

#include <memory>
#include <string>

// Raised when an EsoInput names no model.
class MissingModelNameException : public InputException
{
public:
  MissingModelNameException();
};

// Creates the model object of one stage from its EsoInput: a compiled model (KELM, with or without
// initialization model) or an FMU (FMI). Any other type gives an empty pointer.
class GenericEsoFactory
{
public:
  std::shared_ptr<GenericEso> create(const FactoryInput::EsoInput& input) const;
  std::shared_ptr<GenericEso2ndOrder> create2ndOrder(const FactoryInput::EsoInput& input) const;
  // New objects owned by the caller.
  GenericEso2ndOrder* createKelmGenericEso(const std::string& model, const std::string& initialModel) const;
  GenericEso2ndOrder* createFMIGenericEso(const std::string& path, double relativeFmuTolerance) const;
};
