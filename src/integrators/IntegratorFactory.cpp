/*
 * Turns integrator input into a ready integrator: metadata first, then the DAE initialization,
 * then the concrete integrator with its options, logger and thread count. The order separates the
 * second-order path, which needs its own kind of metadata, from the rest; the type then selects
 * Zolt or IDAS. Options arrive as text and pass three stages before an integrator is constructed:
 * unknown keys are refused, numbers are parsed, ranges are checked. Wrong input is reported by
 * exceptions, while a type without an integrator yields a null pointer outside the second-order
 * path, so callers must test the result.
 */
#include "integrators/IntegratorFactory.hpp"

#include <array>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>

#include "foundation/WorkerPool.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/DaeInitializationFactory.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "integrators/Rev2ndOrdIntegratorZolt.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace {

using IntegratorInput = FactoryInput::IntegratorInput;

// Checks all three type numbers before the initialization is created. The solver types must be
// valid even when type 0 asks for no initialization.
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

// The keys each integrator reads. A key of the other integrator has no effect (a map can serve
// both); any other key is refused.
constexpr std::array<const char*, 4> kZoltKeys = {"initial stepsize", "absolute tolerance", "relative tolerance",
                                                  "timeout"};
// The two tolerance keys stand in both lists, so one entry serves whichever integrator is built. A
// key added to an integrator must also be added to its list, or it is refused as unknown before it
// is read.
constexpr std::array<const char*, 3> kIdasKeys = {"absolute tolerance", "relative tolerance",
                                                  "forward sensitivity method"};

// Compares text, not pointers, because one side is a std::string. The match is exact, including
// case and blanks.
template <std::size_t N> bool isOneOf(std::string const& key, std::array<const char*, N> const& keys)
{
  for (const char* known : keys) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

// Joins the keys for a message: three keys come out as "a", "b" and "c". The test for the first
// element comes first, so a single key gets no separator.
template <std::size_t N> std::string quotedList(std::array<const char*, N> const& keys)
{
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    text += (i == 0 ? "" : i + 1 == N ? " and " : ", ") + std::string("\"") + keys[i] + "\"";
  }
  return text;
}

template <std::size_t N>
void refuseUnknownKeys(std::string const& integrator, std::map<std::string, std::string> const& options,
                       std::array<const char*, N> const& keysRead)
{
  for (auto const& entry : options) {
    // Both lists are consulted although the message names only the keys of this integrator:
    // "timeout" passes silently for IDAS, while "time out" is refused for either.
    if (!isOneOf(entry.first, kZoltKeys) && !isOneOf(entry.first, kIdasKeys)) {
      throw IntegratorInputException("Unknown " + integrator + " option '" + entry.first + "'; " + integrator +
                                     " reads " + quotedList(keysRead) + ".");
    }
  }
}

// Largest absolute tolerance: beyond it the squared weighted errors of the step-size control
// underflow for any error a double state can carry, so no step is ever rejected.
constexpr double kMaxAbsoluteTolerance = 1e100;

[[noreturn]] void refuseValue(std::string const& integrator, std::string const& key, std::string const& text,
                              std::string const& rule)
{
  // Shows the option's original text and not the parsed number, so the user recognizes the entry.
  throw IntegratorInputException(integrator + " option '" + key + "' must be " + rule + ": " + text);
}

// A tolerance is finite and above 0; a relative one below 1, an absolute one at most 1e100.
void requireTolerance(std::string const& integrator, std::string const& key, std::string const& text, double value)
{
  // Any other key falls under the rule for absolute tolerances, so callers must pass one of the
  // two tolerance keys. The value 1 shows the difference: refused as a relative tolerance,
  // accepted as an absolute one.
  if (key == "relative tolerance") {
    if (!(std::isfinite(value) && value > 0.0 && value < 1.0)) {
      refuseValue(integrator, key, text, "a finite number above 0 and below 1");
    }
  } else if (!(std::isfinite(value) && value > 0.0 && value <= kMaxAbsoluteTolerance)) {
    refuseValue(integrator, key, text, "a finite number above 0 and at most 1e100");
  }
}

// Smallest relative tolerance of Zolt, whose error test holds each step to the relative
// tolerance times the states' scale: a few units of double rounding (2.2e-16). Below it the step
// size shrinks until the integration fails.
constexpr double kMinZoltRelativeTolerance = 1e-14;

// A Zolt option read by getZoltDoubleOption, then held to its range: tolerances as above (a
// relative one at least kMinZoltRelativeTolerance), a positive initial step size, a timeout of 0
// (none) or more seconds.
double checkedZoltOption(std::map<std::string, std::string> const& options, std::string const& key,
                         double defaultValue)
{
  // Reads first and checks afterwards, so text that is not a number is reported as such and not as
  // a value out of range.
  const double value = getZoltDoubleOption(options, key, defaultValue);
  const auto found = options.find(key);
  // A default is returned without a range check; only a value from the map is held to the rules
  // below, whose messages need its text.
  if (found == options.end()) {
    return value;
  }
  if (key == "initial stepsize") {
    if (!(std::isfinite(value) && value > 0.0)) {
      refuseValue("Zolt", key, found->second, "a finite number above 0");
    }
  } else if (key == "timeout") {
    if (!(std::isfinite(value) && value >= 0.0)) {
      refuseValue("Zolt", key, found->second, "a finite number of seconds, 0 or more (0: no timeout)");
    }
  } else {
    requireTolerance("Zolt", key, found->second, value);
    // An additional bound for Zolt: 1e-15 passes requireTolerance() and is refused here, whereas
    // the IDAS options go through requireTolerance() alone.
    if (key == "relative tolerance" && value < kMinZoltRelativeTolerance) {
      refuseValue("Zolt", key, found->second, "at least 1e-14: double precision holds no state more closely");
    }
  }
  return value;
}

// Names the accepted strategies instead of excluding NO_SENSITIVITIES, so a number cast to the
// enumeration that matches neither is refused too.
bool isSensitivityStrategy(IntegratorInput::ZoltSensitivityStrategy strategy)
{
  return strategy == IntegratorInput::FAST_SENSITIVITIES || strategy == IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
}

} // namespace

std::shared_ptr<GenericIntegrator> IntegratorFactory::createGenericIntegrator(IntegratorInput const& input)
{
  IntegratorMetaDataFactory metaDataFactory;
  // Passes the logger on, so the creation of the metadata reports to the same place as the
  // integrator.
  metaDataFactory.setLogger(m_logger);
  return createGenericIntegrator(input, metaDataFactory);
}

std::shared_ptr<GenericIntegrator>
IntegratorFactory::createGenericIntegrator(IntegratorInput const& input, IntegratorMetaDataFactory& metaDataFactory)
{
  // Compared as a number because the input may hold a value that matches no enumerator. For Zolt
  // the check comes before any metadata is built.
  const int order = static_cast<int>(input.order);
  if (input.type == 0 && (order < 0 || order > 3)) {
    throw IntegratorInputException("ZOLT received an unsupported integration order.");
  }
  // The second-order integrator takes another metadata class, so the branch has to be made before
  // the metadata exists.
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
  // The limit is 2 here and 3 in the overload above: plain metadata cannot serve the second-order
  // integrator, which has a creation method of its own.
  if (input.type == 0 && (order < 0 || order > 2)) {
    throw IntegratorInputException("ZOLT received an unsupported integration order.");
  }
  // Created before the type is examined, so a wrong initialization input throws even for a type
  // that would give a null pointer.
  const std::shared_ptr<DaeInitialization> daeInitialization = createDaeInitialization(input.daeInit);
  // Shooting nodes on as many threads as the run may use.
  const unsigned threads = configuredThreads();
  std::shared_ptr<GenericIntegrator> integrator;
  switch (input.type) {
  case 0:
    if (input.order == IntegratorInput::FIRST_REVERSE) {
      integrator = createZoltReverse(metaData, TypeDaeInterface::FIRST_REVERSE, daeInitialization,
                                     input.integratorOptions, input.zoltStepControl, input.zoltSensitivityStrategy);
    } else {
      // The cast relies on both enumerations numbering the orders alike. createZoltForward() then
      // accepts only the codes 0 and 1.
      integrator = createZoltForward(metaData, static_cast<TypeDaeInterface>(order), daeInitialization,
                                     input.integratorOptions, input.zoltStepControl, input.zoltSensitivityStrategy);
    }
    break;
  case 2:
    integrator = createIdas(metaData, input.order, daeInitialization, input.integratorOptions);
    break;
  default:
    // LIMEX is not available: no integrator.
    return nullptr;
  }
  // GenericIntegrator is a virtual base, from which static_cast cannot go down, hence
  // dynamic_cast. An integrator that is not a forward one simply gets no thread count.
  if (auto* forward = dynamic_cast<GenericIntegratorForward*>(integrator.get())) {
    forward->setNodeThreads(threads);
  }
  return integrator;
}

std::shared_ptr<Generic2ndOrderIntegrator>
IntegratorFactory::createGeneric2ndOrderIntegrator(IntegratorInput const& input,
                                                   std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData)
{
  const std::shared_ptr<DaeInitialization> daeInitialization = createDaeInitialization(input.daeInit);
  // Type 0 is the only one with a second-order integrator; others throw here, where the overload
  // for plain metadata would return null for an unknown type.
  if (input.type != 0) {
    throw IntegratorInputException("SECOND_REVERSE requires ZOLT.");
  }
  auto integrator = createZolt2ndOrder(metaData, TypeDaeInterface::SECOND_REVERSE, daeInitialization,
                                       input.integratorOptions, input.zoltStepControl, input.zoltSensitivityStrategy);
  // Shooting nodes on as many threads as the run may use.
  if (auto* forward = dynamic_cast<GenericIntegratorForward*>(integrator.get())) {
    forward->setNodeThreads(configuredThreads());
  }
  return integrator;
}

std::shared_ptr<GenericIntegrator>
IntegratorFactory::createZoltForward(std::shared_ptr<IntegratorMetaData> const& metaData, TypeDaeInterface type,
                                     std::shared_ptr<DaeInitialization> const& daeInitialization,
                                     OptionMap const& options, FactoryInput::ZoltStepControlInput const& stepControl,
                                     IntegratorInput::ZoltSensitivityStrategy strategy)
{
  // The options are built first, so a wrong option is reported before a wrong order or strategy.
  ForwardIntegratorZolt::Options zoltOptions = createZoltOptions(options, stepControl, strategy);
  const int code = static_cast<int>(type);
  // Replaces the 0 that createZoltOptions() enters; each of the three Zolt creation methods has to
  // set its own code.
  zoltOptions.daeInterfaceType = code;
  if (code > 1) {
    throw IntegratorInputException("Forward Zolt requires ZEROTH or FIRST_FORWARD integration order.");
  }
  // The strategy matters only for code 1; at order zero any strategy is accepted, NO_SENSITIVITIES
  // included.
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
  // Needed for callers other than createGenericIntegrator(), which passes the matching order
  // itself.
  if (type != TypeDaeInterface::FIRST_REVERSE) {
    throw IntegratorInputException("Reverse Zolt requires FIRST_REVERSE integration order.");
  }
  // The adjoint sweep needs one of the two sensitivity strategies. The check comes before the
  // options are parsed, so a wrong strategy is reported ahead of a wrong option.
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
  // The order and the strategy are checked before the options are read, as for the first-order
  // reverse integrator.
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
  // Reduces the order to a flag: false for ZEROTH, true for any other order.
  auto integrator = std::make_shared<ForwardIntegratorIdas>(metaData, order != IntegratorInput::ZEROTH,
                                                            daeInitialization, createIdasOptions(options));
  integrator->setLogger(m_logger);
  return integrator;
}

ForwardIntegratorZolt::Options createZoltOptions(std::map<std::string, std::string> const& options,
                                                 FactoryInput::ZoltStepControlInput const& stepControl,
                                                 FactoryInput::IntegratorInput::ZoltSensitivityStrategy strategy)
{
  // Comes before the reading, because a misspelled key would otherwise go unnoticed and leave its
  // option at the default.
  refuseUnknownKeys("Zolt", options, kZoltKeys);
  ForwardIntegratorZolt::Options result;
  // The numbers are the values used when the key is absent: a first step of 1e-3, both tolerances
  // 1e-5 and no timeout.
  result.initialStepSize = checkedZoltOption(options, "initial stepsize", 1e-3);
  result.absoluteTolerance = checkedZoltOption(options, "absolute tolerance", 1e-5);
  result.relativeTolerance = checkedZoltOption(options, "relative tolerance", 1e-5);
  result.timeout = checkedZoltOption(options, "timeout", 0.0);
  // A starting value that the creation methods overwrite with the code of their order; a direct
  // caller has to do the same for any order but zero.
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
  // The classic locale fixes the point as the decimal sign, so "0.5" reads the same whatever
  // global locale the program has set.
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  // Only blanks may follow the number (std::ws would fail on a stream already at its end).
  if (!stream.fail() && !stream.eof()) {
    stream >> std::ws;
  }
  // The whole text must be one number. "1e-3" ends the stream during the reading and passes, and
  // so does "1e-3 " after its blank is skipped; "1e-3s" leaves the "s" unread and throws, and an
  // empty text fails at the reading itself.
  if (stream.fail() || !stream.eof()) {
    throw InputException("Invalid numeric Zolt option '" + key + "': " + found->second);
  }
  return value;
}

ForwardIntegratorIdas::IdasOptions createIdasOptions(std::map<std::string, std::string> const& options)
{
  refuseUnknownKeys("IDAS", options, kIdasKeys);
  ForwardIntegratorIdas::IdasOptions result;
  // An absent key leaves the tolerance at the value IdasOptions starts with; unlike for Zolt, no
  // default is given here.
  const auto readTolerance = [&](std::string const& key, double& tolerance) {
    const auto found = options.find(key);
    if (found != options.end()) {
      tolerance = getDoubleEntry(options, key);
      requireTolerance("IDAS", key, found->second, tolerance);
    }
  };
  readTolerance("absolute tolerance", result.absoluteTolerance);
  readTolerance("relative tolerance", result.relativeTolerance);
  const auto method = options.find("forward sensitivity method");
  // The two method names must match exactly and become the codes 1 and 2. Any other text,
  // "Staggered" for instance, throws with the value and the key in the message.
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
  // The key must be present, since at() throws std::out_of_range for a missing one;
  // readTolerance() looks it up beforehand.
  const std::string& text = options.at(key);
  std::stringstream stream;
  stream << text;
  double value = 0.0;
  stream >> value;
  // Text that does not begin with a number, the empty text included, ends here with the option
  // error.
  if (stream.fail()) {
    throw FalseOptionInputException(text, key);
  }
  return value;
}
