#include "driver/RunRuvo.hpp"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "conversion/IOConversions.hpp"
#include "conversion/InputConverter.hpp"
#include "model/InputException.hpp"
#include "conversion/InputUpdater.hpp"
#include "driver/RuVO.hpp"
#include "driver/RuVOFactory.hpp"
#include "foundation/SolverLibraryPathScope.hpp"
#include "model/RunModels.hpp"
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

constexpr int FAILED = UserOutput::OptimizerOutput::FAILED;

void logFailure(Logger& logger, const std::string& text)
{
  logger.sendMessage(0, ERROR, text);
  logger.newlineAndFlush(0, ERROR);
  logger.flushAll();
}

void requireLogger(const std::shared_ptr<Logger>& logger, const char* entry)
{
  if (!logger) {
    throw std::invalid_argument(std::string(entry) + " needs a logger: the given one is empty");
  }
}

// The text of the exception in flight.
std::string currentFailure()
{
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error occurred";
  }
}

// Sends one report; a report that cannot be rendered is logged on channel 0 and the others go on.
void sendReport(Logger& logger, int channel, OutputFormatter& report, const char* what)
{
  try {
    logger.sendMessage(channel, STANDARD, report);
  } catch (...) {
    const std::string text = std::string("The ") + what + " could not be written on channel " +
                             std::to_string(channel) + ": " + currentFailure();
    try {
      logFailure(logger, text);
    } catch (...) {
      // Channel 0 fails as well: nowhere is left to tell.
    }
  }
}

// One run into `result`; when it fails, `result` holds what the problem object saved (the stage
// outputs it reached, with the FAILED flag) and the failure passes on, logged.
void runProblemInto(const ProblemInput& problemInput, const std::shared_ptr<Logger>& logger,
                    RuvoOutput::Output& result)
{
  try {
    RuVOFactory factory;
    factory.setLogger(logger);
    std::shared_ptr<RuVO> problem = factory.createRuVOproblem(problemInput);
    problem->run(result);
  } catch (...) {
    logFailure(*logger, currentFailure());
    throw;
  }
  std::ostringstream counters;
  counters << "Rhs calls (cumulative): " << logger->getRhsCalls() << "\n"
           << "Jac calls (cumulative): " << logger->getJacCalls() << "\n"
           << "JacFup calls (cumulative): " << logger->getJacFupCalls() << "\n"
           << "JacFupReduced calls (cumulative): " << logger->getJacFupReducedCalls() << "\n";
  logger->sendMessage(0, STANDARD, counters.str());
}

// Whether a failed run integrated anything: a stage output with a recorded trajectory.
bool integratedAnything(const RuvoOutput::Output& run)
{
  for (const auto& stage : run.stages) {
    for (const auto& state : stage.integrator.states) {
      if (!state.grid.values.empty()) {
        return true;
      }
    }
  }
  return false;
}

// A run of the guarded block of runRuvo: its output replaces `current` when the run finished or,
// failing, integrated part of the way (the trajectories up to the failure, flag FAILED); the
// failure passes on.
void runReplacing(const ProblemInput& problemInput, const std::shared_ptr<Logger>& logger,
                  RuvoOutput::Output& current)
{
  RuvoOutput::Output run;
  try {
    runProblemInto(problemInput, logger, run);
  } catch (...) {
    if (integratedAnything(run)) {
      run.optimizerOutput.resultFlag = FAILED;
      current = std::move(run);
    }
    throw;
  }
  current = std::move(run);
}
} // namespace

namespace
{
// The conversion of a run's input: its models are the run's.
ProblemInput convertForRun(const UserInput::Input& input, const std::shared_ptr<Logger>& logger, RunModels& models)
{
  try {
    InputConverter converter;
    converter.setLogger(logger);
    converter.setRunModels(&models);
    return converter.convertInput(input);
  } catch (const InputException& e) {
    logFailure(*logger, std::string("exception thrown in input section\n") + e.what());
    throw;
  } catch (...) {
    logFailure(*logger, currentFailure());
    throw;
  }
}

void useRunModels(FactoryInput::IntegratorMetaDataInput& metaData, RunModels& models)
{
  metaData.esoPtr = models.use(metaData.esoPtr);
  for (FactoryInput::IntegratorMetaDataInput& stage : metaData.stages) {
    useRunModels(stage, models);
  }
}

// A copy of the input whose stages hold the models that the run's conversion gave the problem
// input, so that a further conversion in the run uses the same objects, whatever other threads
// have stored in the input's stages since.
UserInput::Input withModelsOf(const UserInput::Input& input, const ProblemInput& problem)
{
  UserInput::Input copy = input;
  const auto& stages = problem.integratorInput.metaDataInput.stages;
  for (std::size_t i = 0; i < copy.stages.size() && i < stages.size(); ++i) {
    copy.stages[i].esoPtr = stages[i].esoPtr;
  }
  return copy;
}

// Every model object of the problem input becomes the run's.
void useRunModels(ProblemInput& problem, RunModels& models)
{
  useRunModels(problem.integratorInput.metaDataInput, models);
  useRunModels(problem.optimizerInput.integratorInput.metaDataInput, models);
}
} // namespace

ProblemInput createProblemInput(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "createProblemInput");
  // The conversion reads the models; it takes them, or works on instances of its own, meanwhile.
  RunModels models;
  return convertForRun(input, logger, models);
}

void runCreateProblemInputToCheckForExceptions(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  createProblemInput(input, logger);
}

RuvoOutput::Output runProblem(const ProblemInput& problemInput, const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "runProblem");
  RunModels models;
  ProblemInput problem = problemInput;
  useRunModels(problem, models);
  RuvoOutput::Output result;
  runProblemInto(problem, logger, result);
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
  requireLogger(logger, "convertRuvoOutput");
  IOConversions conversions;
  conversions.setLogger(logger);
  return conversions.i2oConvertOutput(input, output);
}

void printUserOutput(UserOutput::Output output, const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "printUserOutput");
  logger->newline(0, STANDARD);
  UserOutputFormatter report(output, 0);
  sendReport(*logger, 4, report, "result report");
  StateNamesFormatter legend(output);
  sendReport(*logger, 9, legend, "legend of the trajectory table");
  FinalStatesFormatter table(output);
  sendReport(*logger, 10, table, "trajectory table");
  JsonFormatter json(output);
  sendReport(*logger, 7, json, "output JSON document");
  OptimizationOverviewFormatter overview(output);
  sendReport(*logger, 0, overview, "optimization overview");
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
  // An input that cannot be echoed (an enumeration value outside its enumeration) is refused by
  // the conversion below, whatever channels the logger has.
  JsonInputFormatter inputJson(input);
  sendReport(*logger, 5, inputJson, "input JSON document");
  logger->flushAll();

  // Every model object of the run (pre-simulation, main run, final integration) is the run's
  // until it returns.
  RunModels models;
  RuvoOutput::Output current;
  bool mainRunDone = false;
  try {
    ProblemInput problem = convertForRun(input, logger, models);
    InputUpdater updater;
    if (input.runningMode == UserInput::Input::MULTIPLE_SHOOTING) {
      UserInput::Input simulation = withModelsOf(input, problem);
      simulation.runningMode = UserInput::Input::SIMULATION;
      simulation.integratorInput.order = UserInput::IntegratorInput::ZEROTH;
      runReplacing(convertForRun(simulation, logger, models), logger, current);
      if (current.optimizerOutput.resultFlag == FAILED) {
        // The shooting nodes of the stages the simulation did not reach have no start values.
        const std::string failure = "The multiple-shooting pre-simulation failed: the optimization is not run.";
        logFailure(*logger, failure);
        throw std::runtime_error(failure);
      }
      try {
        problem = updater.updateMultipleShootingInitials(problem, current);
      } catch (const std::exception& e) {
        logFailure(*logger, e.what());
        throw;
      }
    }
    runReplacing(problem, logger, current);
    mainRunDone = true;
    const RuvoOutput::Output mainRun = current;
    updater.setLogger(logger);
    if (!current.problemInputHistory.empty()) {
      problem = current.problemInputHistory.back();
    }
    const bool finalIntegration = problem.optimizerInput.type != kFinalIntegration && input.finalIntegration &&
                                  input.runningMode != UserInput::Input::SIMULATION &&
                                  input.runningMode != UserInput::Input::SENSITIVITY_INTEGRATION;
    if (finalIntegration && current.optimizerOutput.resultFlag == FAILED) {
      // Merged, the final integration's trajectories would read as the result of the failed run.
      logFailure(*logger, "The optimization failed: no final integration, the output is the main run's.");
    } else if (finalIntegration) {
      logger->sendMessage(0, STANDARD, "\nPerforming final integration:\n");
      problem = updater.updateProblemInput(problem, current);
      problem.optimizerInput.type = kFinalIntegration;
      problem.optimizerInput.adaptStrategy = UserInput::AdaptationOptions::NOADAPTATION;
      RuvoOutput::Output finalRun;
      runProblemInto(problem, logger, finalRun);
      current = updateRuvoOutput(mainRun, finalRun);
    }
  } catch (...) {
    // A run that failed before the main run finished has no result to report.
    if (!mainRunDone) {
      if (earlyFailure == EarlyFailure::PassOn) {
        throw;
      }
      current.optimizerOutput.resultFlag = FAILED;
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
  requireLogger(logger, "runRuvo");
  return runGuarded(input, logger, EarlyFailure::ReportAsFailed);
}

UserOutput::Output runRuvoPassingEarlyFailures(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "runRuvoPassingEarlyFailures");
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
  requireLogger(logger, "optimizeFirstForwardWithSecondOrderOutput");
  utils::SolverLibraryPathScope paths(input.solverLibraryPaths);
  JsonInputFormatter inputJson(input);
  sendReport(*logger, 5, inputJson, "input JSON document");

  RunModels models;
  RuvoOutput::Output result;
  try {
    if (input.integratorInput.order != UserInput::IntegratorInput::SECOND_REVERSE ||
        input.runningMode == UserInput::Input::SIMULATION) {
      logger->sendMessage(0, ERROR, "Error: function was not used for 2nd order optimization.");
      throw std::invalid_argument("refused order or running mode");
    }
    UserInput::Input firstOrder = input;
    firstOrder.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
    const ProblemInput problem = convertForRun(firstOrder, logger, models);
    RuvoOutput::Output first;
    runProblemInto(problem, logger, first);
    InputUpdater updater;
    updater.setLogger(logger);
    ProblemInput next = updater.updateProblemInput(problem, first);
    next.optimizerInput.type = kFinalIntegration;
    next.optimizerInput.integratorInput.order = FactoryInput::IntegratorInput::SECOND_REVERSE;
    RuvoOutput::Output second;
    runProblemInto(next, logger, second);
    result = updateRuvoOutput(first, second);
  } catch (...) {
    // No complete run: the default output, marked as failed.
    result = RuvoOutput::Output();
    result.optimizerOutput.resultFlag = FAILED;
  }

  UserOutput::Output converted = convertRuvoOutput(input, result, logger);
  printUserOutput(converted, logger);
  return converted;
}
