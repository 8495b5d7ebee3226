#include "conversion/InputConverter.hpp"

#include "foundation/StdCapture.hpp"
#include "model/GenericEso.hpp"
#include "model/GenericEsoFactory.hpp"
#include "model/RunModels.hpp"

namespace
{
std::string typeName(EsoType type)
{
  switch (type) {
  case KELM:
    return "KELM";
  case KELM2:
    return "KELM2";
  case FMI:
    return "FMI";
  }
  return std::to_string(static_cast<int>(type));
}

// A model made earlier stands for the requested one only when name and kind agree, and, for a
// second-order run, when it offers the second-order interface.
bool fitsKind(const std::shared_ptr<GenericEso>& model, EsoType type, bool secondOrder)
{
  return model && model->getType() == type &&
         (!secondOrder || dynamic_cast<GenericEso2ndOrder*>(model.get()) != nullptr);
}

void requireModel(const std::shared_ptr<GenericEso>& model, const FactoryInput::EsoInput& eso)
{
  if (!model) {
    throw InputException("The model '" + eso.model + "' of type " + typeName(eso.type) + " cannot be created.");
  }
}
} // namespace

FactoryInput::EsoInput InputConverter::convertEsoInput(const UserInput::EsoInput& eso)
{
  if (eso.model.empty()) {
    throw MissingModelNameException();
  }
  FactoryInput::EsoInput result;
  result.model = eso.model;
  result.type = eso.type;
  result.initialModel = eso.initialModel;
  if (eso.type == FMI) {
    result.relativeFmuTolerance = eso.relativeFmuTolerance;
  }
  return result;
}

void InputConverter::setRunModels(RunModels* models)
{
  m_runModels = models;
}

std::shared_ptr<GenericEso> InputConverter::stageModel(const UserInput::StageInput& stage,
                                                       UserInput::IntegratorInput::IntegrationOrder order)
{
  const bool secondOrder = order == UserInput::IntegratorInput::SECOND_REVERSE;
  // Kind and name are fixed when a model object is made: asking them is safe while another run
  // evaluates the object.
  const std::shared_ptr<GenericEso> held = stage.esoPtr.load();
  if (fitsKind(held, stage.eso.type, secondOrder) && held->getModel() == stage.eso.model) {
    return m_runModels != nullptr ? m_runModels->use(held) : held;
  }
  const FactoryInput::EsoInput eso = convertEsoInput(stage.eso);
  std::shared_ptr<GenericEso> model;
  if (secondOrder) {
    auto create = [&] { return m_hooks.create2ndOrder(eso); };
    model = eso.type == FMI ? ModelCreation::withFmuRetries(create, ModelCreation::secondOrderStageEngine(), m_hooks.sleep)
                            : create();
  } else {
    auto create = [&] { return m_hooks.create(eso); };
    model = eso.type == FMI ? ModelCreation::withFmuRetries(create, ModelCreation::firstOrderStageEngine(), m_hooks.sleep)
                            : create();
  }
  requireModel(model, eso);
  // Taken before it is stored, so that no other run that finds it in the stage comes first.
  if (m_runModels != nullptr) {
    m_runModels->use(model);
  }
  stage.esoPtr = model;
  return model;
}

std::shared_ptr<GenericEso> InputConverter::getGenericEsoPtr(const FactoryInput::EsoInput& eso)
{
  if (eso.model == m_cachedModelName && fitsKind(m_cachedEso, eso.type, false)) {
    return m_cachedEso;
  }
  StdCapture capture;
  capture.beginCapture();
  auto create = [&] { return m_hooks.create(eso); };
  std::shared_ptr<GenericEso> model =
      eso.type == FMI ? ModelCreation::withFmuRetries(create, ModelCreation::singleModelEngine(), m_hooks.sleep)
                      : create();
  requireModel(model, eso);
  m_cachedEso = model;
  m_cachedModelName = eso.model;
  capture.endCapture();
  m_logger->sendMessage(3, OutputChannel::STANDARD, capture.getCapture());
  m_logger->newlineAndFlush(3, OutputChannel::STANDARD);
  return m_cachedEso;
}
