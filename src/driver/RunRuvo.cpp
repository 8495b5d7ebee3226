#include "driver/RunRuvo.hpp"

#include <exception>
#include <sstream>
#include <string>

#include "conversion/IOConversions.hpp"
#include "conversion/InputConverter.hpp"
#include "model/InputException.hpp"
#include "conversion/InputUpdater.hpp"
#include "driver/RuVO.hpp"
#include "driver/RuVOFactory.hpp"
#include "foundation/SolverLibraryPathScope.hpp"
#include "reporting/FinalStatesFormatter.hpp"
#include "reporting/JsonFormatter.hpp"
#include "reporting/OptimizationOverviewFormatter.hpp"
#include "reporting/UserOutputFormatter.hpp"

namespace
{
constexpr int kFinalIntegration = 6;
constexpr auto STANDARD = OutputChannel::STANDARD;
constexpr auto ERROR = OutputChannel::ERROR;

const char* const kBanner = "------------- RuVO ------------- \n"
                            "  \n"
                            " If you use RuVO, please cite: \n"
                            " The libRuvo and ruvopy developers, with everyone\n"
                            " listed in the history of the project's repository.\n"
                            " libRuvo and ruvopy: simulation, sensitivities and dynamic\n"
                            " optimization of multi-stage differential-algebraic models.\n"
                            " Software manual, volume 1, pages 1 to 2 (README.md), 2025.\n"
                            " DOI: not assigned so far; cite the repository and its commit below.\n"
                            " \n"
                            " Git commit hash: ";

void logFailure(Logger& logger, const std::string& text)
{
  logger.sendMessage(0, ERROR, text);
  logger.newlineAndFlush(0, ERROR);
  logger.flushAll();
}
} // namespace

ProblemInput createProblemInput(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  try {
    InputConverter converter;
    converter.setLogger(logger);
    return converter.convertInput(input);
  } catch (const InputException& e) {
    logFailure(*logger, std::string("exception thrown in input section\n") + e.what());
    throw;
  } catch (const std::exception& e) {
    logFailure(*logger, e.what());
    throw;
  } catch (...) {
    logFailure(*logger, "unknown error occurred");
    throw;
  }
}

void runCreateProblemInputToCheckForExceptions(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  createProblemInput(input, logger);
}

RuvoOutput::Output runProblem(const ProblemInput& problemInput, const std::shared_ptr<Logger>& logger)
{
  RuvoOutput::Output result;
  try {
    RuVOFactory factory;
    factory.setLogger(logger);
    std::shared_ptr<RuVO> problem = factory.createRuVOproblem(problemInput);
    problem->run(result);
  } catch (const std::exception& e) {
    logFailure(*logger, e.what());
    throw;
  } catch (...) {
    logFailure(*logger, "unknown error occurred");
    throw;
  }
  std::ostringstream counters;
  counters << "Rhs calls (cumulative): " << logger->getRhsCalls() << "\n"
           << "Jac calls (cumulative): " << logger->getJacCalls() << "\n"
           << "JacFup calls (cumulative): " << logger->getJacFupCalls() << "\n"
           << "JacFupReduced calls (cumulative): " << logger->getJacFupReducedCalls() << "\n";
  logger->sendMessage(0, STANDARD, counters.str());
  return result;
}

RuvoOutput::Output updateRuvoOutput(RuvoOutput::Output first, RuvoOutput::Output second)
{
  RuvoOutput::Output result = std::move(second);
  result.optimizerOutput.resultFlag = first.optimizerOutput.resultFlag;
  result.solutionHistory = std::move(first.solutionHistory);
  result.problemInputHistory = std::move(first.problemInputHistory);
  result.solutionTime += first.solutionTime;
  for (std::size_t s = 0; s < result.stages.size() && s < first.stages.size(); ++s) {
    auto& parameters = result.stages[s].integrator.controls;
    const auto& firstParameters = first.stages[s].integrator.controls;
    for (std::size_t p = 0; p < parameters.size() && p < firstParameters.size(); ++p) {
      parameters[p].lagrangeMultiplier = firstParameters[p].lagrangeMultiplier;
      auto& grids = parameters[p].grids;
      for (std::size_t g = 0; g < firstParameters[p].grids.size() && g < grids.size(); ++g) {
        grids[g].lagrangeMultipliers = firstParameters[p].grids[g].lagrangeMultipliers;
      }
    }
  }
  return result;
}

UserOutput::Output convertRuvoOutput(UserInput::Input input, RuvoOutput::Output output,
                                     const std::shared_ptr<Logger>& logger)
{
  IOConversions conversions;
  conversions.setLogger(logger);
  return conversions.i2oConvertOutput(input, output);
}

void printUserOutput(UserOutput::Output output, const std::shared_ptr<Logger>& logger)
{
  logger->newline(0, STANDARD);
  UserOutputFormatter report(output, 0);
  logger->sendMessage(4, STANDARD, report);
  StateNamesFormatter legend(output);
  logger->sendMessage(9, STANDARD, legend);
  FinalStatesFormatter table(output);
  logger->sendMessage(10, STANDARD, table);
  JsonFormatter json(output);
  logger->sendMessage(7, STANDARD, json);
  OptimizationOverviewFormatter overview(output);
  logger->sendMessage(0, STANDARD, overview);
  logger->flushAll();
}

namespace
{
// What a run does with a failure that comes before the main run has produced an output.
enum class EarlyFailure
{
  ReportAsFailed,
  PassOn
};

UserOutput::Output runGuarded(const UserInput::Input& input, const std::shared_ptr<Logger>& logger,
                              EarlyFailure earlyFailure)
{
  utils::SolverLibraryPathScope paths(input.solverLibraryPaths);
  logger->sendMessage(0, STANDARD, std::string(kBanner) + kGitHash + "\n \n");
  JsonInputFormatter inputJson(input);
  logger->sendMessage(5, STANDARD, inputJson);
  logger->flushAll();

  RuvoOutput::Output current;
  bool mainRunDone = false;
  try {
    ProblemInput problem = createProblemInput(input, logger);
    InputUpdater updater;
    if (input.runningMode == UserInput::Input::MULTIPLE_SHOOTING) {
      UserInput::Input simulation = input;
      simulation.runningMode = UserInput::Input::SIMULATION;
      simulation.integratorInput.order = UserInput::IntegratorInput::ZEROTH;
      current = runProblem(createProblemInput(simulation, logger), logger);
      try {
        problem = updater.updateMultipleShootingInitials(problem, current);
      } catch (const std::exception& e) {
        logFailure(*logger, e.what());
        throw;
      }
    }
    current = runProblem(problem, logger);
    mainRunDone = true;
    const RuvoOutput::Output mainRun = current;
    updater.setLogger(logger);
    if (!current.problemInputHistory.empty()) {
      problem = current.problemInputHistory.back();
    }
    if (problem.optimizerInput.type != kFinalIntegration && input.finalIntegration &&
        input.runningMode != UserInput::Input::SIMULATION &&
        input.runningMode != UserInput::Input::SENSITIVITY_INTEGRATION) {
      logger->sendMessage(0, STANDARD, "\nPerforming final integration:\n");
      problem = updater.updateProblemInput(problem, current);
      problem.optimizerInput.type = kFinalIntegration;
      problem.optimizerInput.adaptStrategy = UserInput::AdaptationOptions::NOADAPTATION;
      const RuvoOutput::Output finalRun = runProblem(problem, logger);
      current = updateRuvoOutput(mainRun, finalRun);
    }
  } catch (...) {
    // A run that failed before the main run finished has no result to report.
    if (!mainRunDone) {
      if (earlyFailure == EarlyFailure::PassOn) {
        throw;
      }
      current.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
    }
  }

  UserOutput::Output result = convertRuvoOutput(input, current, logger);
  if (!result.solutionHistory.empty()) {
    result.solutionTime = 0.0;
    for (const auto& entry : result.solutionHistory) {
      result.solutionTime += entry.solutionTime;
    }
  }
  std::ostringstream time;
  time << " Solution time: \t " << result.solutionTime << " seconds\n";
  logger->sendMessage(0, STANDARD, time.str());
  printUserOutput(result, logger);
  return result;
}
} // namespace

UserOutput::Output runRuvo(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  return runGuarded(input, logger, EarlyFailure::ReportAsFailed);
}

UserOutput::Output runRuvoPassingEarlyFailures(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  return runGuarded(input, logger, EarlyFailure::PassOn);
}

UserOutput::Output runRuvo(const UserInput::Input& input)
{
  const std::shared_ptr<Logger> logger = std::make_shared<StandardLogger>();
  return runRuvo(input, logger);
}

UserOutput::Output optimizeFirstForwardWithSecondOrderOutput(const UserInput::Input& input,
                                                             const std::shared_ptr<Logger>& logger)
{
  utils::SolverLibraryPathScope paths(input.solverLibraryPaths);
  JsonInputFormatter inputJson(input);
  logger->sendMessage(5, STANDARD, inputJson);

  RuvoOutput::Output result;
  try {
    if (input.integratorInput.order != UserInput::IntegratorInput::SECOND_REVERSE ||
        input.runningMode == UserInput::Input::SIMULATION) {
      logger->sendMessage(0, ERROR, "Error: function was not used for 2nd order optimization.");
      throw std::invalid_argument("refused order or running mode");
    }
    UserInput::Input firstOrder = input;
    firstOrder.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
    const ProblemInput problem = createProblemInput(firstOrder, logger);
    const RuvoOutput::Output first = runProblem(problem, logger);
    InputUpdater updater;
    updater.setLogger(logger);
    ProblemInput next = updater.updateProblemInput(problem, first);
    next.optimizerInput.type = kFinalIntegration;
    next.optimizerInput.integratorInput.order = FactoryInput::IntegratorInput::SECOND_REVERSE;
    const RuvoOutput::Output second = runProblem(next, logger);
    result = updateRuvoOutput(first, second);
  } catch (...) {
    // No complete run: the default output, marked as failed.
    result = RuvoOutput::Output();
    result.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
  }

  UserOutput::Output converted = convertRuvoOutput(input, result, logger);
  printUserOutput(converted, logger);
  return converted;
}
