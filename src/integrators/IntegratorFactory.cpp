#include "integrators/IntegratorFactory.hpp"

#include <locale>
#include <sstream>
#include <string>

#include "integrators/IntegratorMetaDataFactory.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/DaeInitializationFactory.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "integrators/Rev2ndOrdIntegratorZolt.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace {

using IntegratorInput = FactoryInput::IntegratorInput;

std::shared_ptr<DaeInitialization> createDaeInitialization(FactoryInput::DaeInitializationInput const& input)
{
  if (input.type < 0 || input.type > 3) {
    throw IntegratorInputException("Unknown DAE initialization type " + std::to_string(input.type) +
                                   " (0 none, 1 full, 2 block, 3 FMI).");
  }
  if (input.linSolver.type != 0) {
    throw IntegratorInputException("Unknown linear solver type " + std::to_string(input.linSolver.type) +
                                   " of the DAE initialization (0 KLU).");
  }
  if (input.nonLinSolver.type != 0) {
    throw IntegratorInputException("Unknown nonlinear solver type " + std::to_string(input.nonLinSolver.type) +
                                   " of the DAE initialization (0 CMinPack).");
  }
  return std::shared_ptr<DaeInitialization>(DaeInitializationFactory().createDaeInitialization(input));
}

bool isSensitivityStrategy(IntegratorInput::ZoltSensitivityStrategy strategy)
{
  return strategy == IntegratorInput::FAST_SENSITIVITIES || strategy == IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
}

} // namespace

std::shared_ptr<GenericIntegrator> IntegratorFactory::createGenericIntegrator(IntegratorInput const& input)
{
  IntegratorMetaDataFactory metaDataFactory;
  metaDataFactory.setLogger(m_logger);
  return createGenericIntegrator(input, metaDataFactory);
}

std::shared_ptr<GenericIntegrator>
IntegratorFactory::createGenericIntegrator(IntegratorInput const& input, IntegratorMetaDataFactory& metaDataFactory)
{
  const int order = static_cast<int>(input.order);
  if (input.type == 0 && (order < 0 || order > 3)) {
    throw IntegratorInputException("ZOLT received an unsupported integration order.");
  }
  if (input.order == IntegratorInput::SECOND_REVERSE) {
    return createGeneric2ndOrderIntegrator(input, metaDataFactory.createIntegratorMetaData2ndOrder(input.metaDataInput));
  }
  return createGenericIntegrator(input, metaDataFactory.createIntegratorMetaData(input.metaDataInput));
}

std::shared_ptr<GenericIntegrator>
IntegratorFactory::createGenericIntegrator(IntegratorInput const& input,
                                           std::shared_ptr<IntegratorMetaData> const& metaData)
{
  const int order = static_cast<int>(input.order);
  if (input.type == 0 && (order < 0 || order > 2)) {
    throw IntegratorInputException("ZOLT received an unsupported integration order.");
  }
  const std::shared_ptr<DaeInitialization> daeInitialization = createDaeInitialization(input.daeInit);
  switch (input.type) {
  case 0:
    if (input.order == IntegratorInput::FIRST_REVERSE) {
      return createZoltReverse(metaData, TypeDaeInterface::FIRST_REVERSE, daeInitialization, input.integratorOptions,
                               input.zoltStepControl, input.zoltSensitivityStrategy);
    }
    return createZoltForward(metaData, static_cast<TypeDaeInterface>(order), daeInitialization,
                             input.integratorOptions, input.zoltStepControl, input.zoltSensitivityStrategy);
  case 2:
    return createIdas(metaData, input.order, daeInitialization, input.integratorOptions);
  default:
    // LIMEX is not available: no integrator.
    return nullptr;
  }
}

std::shared_ptr<Generic2ndOrderIntegrator>
IntegratorFactory::createGeneric2ndOrderIntegrator(IntegratorInput const& input,
                                                   std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData)
{
  const std::shared_ptr<DaeInitialization> daeInitialization = createDaeInitialization(input.daeInit);
  if (input.type != 0) {
    throw IntegratorInputException("SECOND_REVERSE requires ZOLT.");
  }
  return createZolt2ndOrder(metaData, TypeDaeInterface::SECOND_REVERSE, daeInitialization, input.integratorOptions,
                            input.zoltStepControl, input.zoltSensitivityStrategy);
}

std::shared_ptr<GenericIntegrator>
IntegratorFactory::createZoltForward(std::shared_ptr<IntegratorMetaData> const& metaData, TypeDaeInterface type,
                                     std::shared_ptr<DaeInitialization> const& daeInitialization,
                                     OptionMap const& options, FactoryInput::ZoltStepControlInput const& stepControl,
                                     IntegratorInput::ZoltSensitivityStrategy strategy)
{
  ForwardIntegratorZolt::Options zoltOptions = createZoltOptions(options, stepControl, strategy);
  const int code = static_cast<int>(type);
  zoltOptions.daeInterfaceType = code;
  if (code > 1) {
    throw IntegratorInputException("Forward Zolt requires ZEROTH or FIRST_FORWARD integration order.");
  }
  if (code == 1 && strategy == IntegratorInput::NO_SENSITIVITIES) {
    throw IntegratorInputException("FIRST_FORWARD requires a Zolt sensitivity strategy.");
  }
  auto integrator = std::make_shared<ForwardIntegratorZolt>(metaData, zoltOptions, daeInitialization, code == 1, false);
  integrator->setLogger(m_logger);
  return integrator;
}

std::shared_ptr<GenericIntegratorReverse>
IntegratorFactory::createZoltReverse(std::shared_ptr<IntegratorMetaData> const& metaData, TypeDaeInterface type,
                                     std::shared_ptr<DaeInitialization> const& daeInitialization,
                                     OptionMap const& options, FactoryInput::ZoltStepControlInput const& stepControl,
                                     IntegratorInput::ZoltSensitivityStrategy strategy)
{
  if (type != TypeDaeInterface::FIRST_REVERSE) {
    throw IntegratorInputException("Reverse Zolt requires FIRST_REVERSE integration order.");
  }
  if (!isSensitivityStrategy(strategy)) {
    throw IntegratorInputException("FIRST_REVERSE requires a Zolt sensitivity strategy.");
  }
  ForwardIntegratorZolt::Options zoltOptions = createZoltOptions(options, stepControl, strategy);
  zoltOptions.daeInterfaceType = static_cast<int>(TypeDaeInterface::FIRST_REVERSE);
  auto integrator = std::make_shared<ReverseIntegratorZolt>(metaData, zoltOptions, daeInitialization);
  integrator->setLogger(m_logger);
  return integrator;
}

std::shared_ptr<Generic2ndOrderIntegrator>
IntegratorFactory::createZolt2ndOrder(std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData, TypeDaeInterface type,
                                      std::shared_ptr<DaeInitialization> const& daeInitialization, OptionMap const& options,
                                      FactoryInput::ZoltStepControlInput const& stepControl,
                                      IntegratorInput::ZoltSensitivityStrategy strategy)
{
  if (type != TypeDaeInterface::SECOND_REVERSE) {
    throw IntegratorInputException("Second-order Zolt requires SECOND_REVERSE integration order.");
  }
  if (!isSensitivityStrategy(strategy)) {
    throw IntegratorInputException("SECOND_REVERSE requires a Zolt sensitivity strategy.");
  }
  ForwardIntegratorZolt::Options zoltOptions = createZoltOptions(options, stepControl, strategy);
  zoltOptions.daeInterfaceType = static_cast<int>(TypeDaeInterface::SECOND_REVERSE);
  auto integrator = std::make_shared<Rev2ndOrdIntegratorZolt>(metaData, zoltOptions, daeInitialization);
  integrator->setLogger(m_logger);
  return integrator;
}

std::shared_ptr<GenericIntegrator>
IntegratorFactory::createIdas(std::shared_ptr<IntegratorMetaData> const& metaData,
                              IntegratorInput::IntegrationOrder order,
                              std::shared_ptr<DaeInitialization> const& daeInitialization, OptionMap const& options)
{
  auto integrator = std::make_shared<ForwardIntegratorIdas>(metaData, order != IntegratorInput::ZEROTH,
                                                            daeInitialization, createIdasOptions(options));
  integrator->setLogger(m_logger);
  return integrator;
}

ForwardIntegratorZolt::Options createZoltOptions(std::map<std::string, std::string> const& options,
                                                 FactoryInput::ZoltStepControlInput const& stepControl,
                                                 FactoryInput::IntegratorInput::ZoltSensitivityStrategy strategy)
{
  ForwardIntegratorZolt::Options result;
  result.initialStepSize = getZoltDoubleOption(options, "initial stepsize", 1e-3);
  result.absoluteTolerance = getZoltDoubleOption(options, "absolute tolerance", 1e-5);
  result.relativeTolerance = getZoltDoubleOption(options, "relative tolerance", 1e-5);
  result.timeout = getZoltDoubleOption(options, "timeout", 0.0);
  result.daeInterfaceType = 0;
  result.orderDependentDivisor = stepControl.orderDependentDivisor;
  result.orderIndependentDivisor = stepControl.orderIndependentDivisor;
  result.orderDependentSafety = stepControl.orderDependentSafety;
  result.orderIndependentSafety = stepControl.orderIndependentSafety;
  result.sensitivityStrategy = static_cast<int>(strategy);
  return result;
}

double getZoltDoubleOption(std::map<std::string, std::string> const& options, std::string const& key,
                           double defaultValue)
{
  const auto found = options.find(key);
  if (found == options.end()) {
    return defaultValue;
  }
  std::istringstream stream(found->second);
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  // Only blanks may follow the number (std::ws would fail on a stream already at its end).
  if (!stream.fail() && !stream.eof()) {
    stream >> std::ws;
  }
  if (stream.fail() || !stream.eof()) {
    throw InputException("Invalid numeric Zolt option '" + key + "': " + found->second);
  }
  return value;
}

ForwardIntegratorIdas::IdasOptions createIdasOptions(std::map<std::string, std::string> const& options)
{
  ForwardIntegratorIdas::IdasOptions result;
  if (options.count("absolute tolerance") > 0) {
    result.absoluteTolerance = getDoubleEntry(options, "absolute tolerance");
  }
  if (options.count("relative tolerance") > 0) {
    result.relativeTolerance = getDoubleEntry(options, "relative tolerance");
  }
  const auto method = options.find("forward sensitivity method");
  if (method != options.end()) {
    if (method->second == "simultaneous") {
      result.sensitivityMethod = 1;
    } else if (method->second == "staggered") {
      result.sensitivityMethod = 2;
    } else {
      throw FalseOptionInputException(method->second, "forward sensitivity method");
    }
  }
  return result;
}

double getDoubleEntry(std::map<std::string, std::string> const& options, std::string const& key)
{
  const std::string& text = options.at(key);
  std::stringstream stream;
  stream << text;
  double value = 0.0;
  stream >> value;
  if (stream.fail()) {
    throw FalseOptionInputException(text, key);
  }
  return value;
}
