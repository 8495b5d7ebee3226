/*
 * Builds the model object of a stage from its input record, choosing the class by the type field.
 * The base-interface call forwards to the second-order one, so both go through the same two
 * checks: the name before anything is built, the equation count once the model can report it.
 */
#include "model/GenericEsoFactory.hpp"

#include "model/FMIGenericEso.hpp"
#include "model/KelmGenericEso.hpp"
#include "model/KelmGenericEsoWithInitialization.hpp"

MissingModelNameException::MissingModelNameException()
    : InputException("A model name has not been provided for an EsoInput struct.")
{
}

GenericEso2ndOrder* GenericEsoFactory::createKelmGenericEso(const std::string& model,
                                                            const std::string& initialModel) const
{
  // The initialization model is optional: an empty name selects the plain compiled model.
  if (!initialModel.empty()) {
    return new KelmGenericEsoWithInitialization(model, initialModel);
  }
  return new KelmGenericEso(model);
}

GenericEso2ndOrder* GenericEsoFactory::createFMIGenericEso(const std::string& path, double relativeFmuTolerance) const
{
  return new FMIGenericEso(path, relativeFmuTolerance);
}

std::shared_ptr<GenericEso2ndOrder> GenericEsoFactory::create2ndOrder(const FactoryInput::EsoInput& input) const
{
  if (input.model.empty()) {
    throw MissingModelNameException();
  }
  // The shared pointer owns the object from the start: it is deleted if the pointer cannot be made.
  std::shared_ptr<GenericEso2ndOrder> model;
  switch (input.type) {
  case KELM:
    model.reset(createKelmGenericEso(input.model, input.initialModel));
    break;
  case FMI:
    // For an FMU the model field is handed on as the path.
    model.reset(createFMIGenericEso(input.model, input.relativeFmuTolerance));
    break;
  default:
    return nullptr;
  }
  // The stage metadata divides by the number of equations.
  if (model->getNumEquations() <= 0) {
    // The local shared pointer deletes the model just built when this throws.
    throw InputException("The model '" + input.model + "' has no equations: a stage model needs at least one.");
  }
  return model;
}

std::shared_ptr<GenericEso> GenericEsoFactory::create(const FactoryInput::EsoInput& input) const
{
  return create2ndOrder(input);
}
