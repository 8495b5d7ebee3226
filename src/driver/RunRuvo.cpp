#include "driver/RunRuvo.hpp"

#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "conversion/IOConversions.hpp"
#include "conversion/InputChecks.hpp"
#include "conversion/InputConverter.hpp"
#include "model/InputException.hpp"
#include "conversion/InputUpdater.hpp"
#include "driver/RuVO.hpp"
#include "driver/RuVOFactory.hpp"
#include "driver/ToleranceAdvice.hpp"
#include "foundation/RunInterrupt.hpp"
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
constexpr int TOO_MANY_ITERATIONS = UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;

void logFailure(Logger& logger, const std::string& text)
{
  logger.sendMessage(0, ERROR, text);
  logger.newlineAndFlush(0, ERROR);
  logger.flushAll();
}

// Before an optimization: a warning when its tolerance cannot be met with the integrator's.
void warnOfTolerances(const UserInput::Input& input, Logger& logger)
{
  if (const std::string warning = toleranceWarning(input); !warning.empty()) {
    logger.sendMessage(0, OutputChannel::WARNING, warning);
  }
}

// After it: a run that ended at the optimizer's limit says why it likely did.
void explainResult(const UserInput::Input& input, int resultFlag, Logger& logger)
{
  if (resultFlag == TOO_MANY_ITERATIONS) {
    logFailure(logger, tooManyIterationsMessage(input));
  }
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
  } catch (const std::bad_alloc& e) {
    return std::string("not enough memory (") + e.what() + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (const utils::RunInterrupted&) {
    return "The run was interrupted.";
  } catch (...) {
    return "unknown error occurred";
  }
}

// Whether the exception in flight is an E.
template <typename E>
bool inFlight()
{
  try {
    throw;
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Whether the exception in flight stops the whole run: it passes every guarded block.
bool interrupted() { return inFlight<utils::RunInterrupted>(); }

// Whether the exception in flight is an allocation failure.
bool outOfMemory() { return inFlight<std::bad_alloc>(); }

// Made before any run: what is logged when memory ran out and no longer text can be built.
const std::string runOutOfMemoryText = "Not enough memory (the message on it could not be made).";

// Logs the text `build` makes on channel 0 at ERROR, unless channel 0 fails as well: then nowhere
// is left to tell. A text that cannot be made or logged for want of memory is replaced by the
// preallocated word that memory ran out.
template <typename Build>
void tryLogFailure(Logger& logger, Build&& build)
{
  try {
    logFailure(logger, build());
  } catch (...) {
    if (outOfMemory()) {
      try {
        logFailure(logger, runOutOfMemoryText);
      } catch (...) {
      }
    }
  }
}

// Runs `step`; an allocation failure in it is logged on channel 0 as `what` failing, and the run
// goes on.
template <typename Step>
void withinMemory(Logger& logger, const char* what, Step&& step)
{
  try {
    step();
  } catch (const std::bad_alloc&) {
    tryLogFailure(logger, [&] { return std::string(what) + " failed: " + currentFailure(); });
  }
}

// A report built from `args` only when the logger renders it: the formatters copy their record,
// and a channel nobody registered would otherwise cost a copy of the whole output.
template <typename Report, typename... Args>
class DeferredReport : public OutputFormatter
{
public:
  explicit DeferredReport(const Args&... args) : m_args(args...) {}

  void putDataIntoStream() override {}
  std::string toString() override
  {
    return std::apply([](const Args&... a) { return Report(a...).toString(); }, m_args);
  }

private:
  std::tuple<const Args&...> m_args;
};

// Builds one report from `args` and sends it; a report that cannot be built or rendered (memory
// included) is logged on channel 0 and the others go on. Each report exists only while it is sent.
template <typename Report, typename... Args>
void sendReport(Logger& logger, int channel, const char* what, const Args&... args)
{
  try {
    DeferredReport<Report, Args...> report(args...);
    logger.sendMessage(channel, STANDARD, report);
  } catch (...) {
    tryLogFailure(logger, [&] { return std::string("The ") + what + " could not be written on channel " + std::to_string(channel) +
                              ": " + currentFailure(); });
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
// A step of the input section: its failure is logged, then passed on.
template <typename Step>
auto inInputSection(Logger& logger, Step&& step) -> decltype(step())
{
  try {
    return step();
  } catch (const InputException& e) {
    logFailure(logger, std::string("exception thrown in input section\n") + e.what());
    throw;
  } catch (...) {
    logFailure(logger, currentFailure());
    throw;
  }
}

// The conversion of a run's input: its models are the run's.
ProblemInput convertForRun(const UserInput::Input& input, const std::shared_ptr<Logger>& logger, RunModels& models)
{
  return inInputSection(*logger, [&] {
    InputConverter converter;
    converter.setLogger(logger);
    converter.setRunModels(&models);
    return converter.convertInput(input);
  });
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

namespace
{
void printReports(const UserOutput::Output& output, Logger& logger)
{
  withinMemory(logger, "The line end before the reports", [&] { logger.newline(0, STANDARD); });
  sendReport<UserOutputFormatter>(logger, 4, "result report", output, 0);
  sendReport<StateNamesFormatter>(logger, 9, "legend of the trajectory table", output);
  sendReport<FinalStatesFormatter>(logger, 10, "trajectory table", output);
  sendReport<JsonFormatter>(logger, 7, "output JSON document", output);
  sendReport<OptimizationOverviewFormatter>(logger, 0, "optimization overview", output);
  withinMemory(logger, "Flushing the channels", [&] { logger.flushAll(); });
  withinMemory(logger, "The check of the file channels", [&] { logger.reportFailedFileChannels(); });
}

// The output of a run that ran out of memory before it could make one.
UserOutput::Output outOfMemoryOutput(Logger& logger)
{
  tryLogFailure(logger, [&] { return "The run ran out of memory: " + currentFailure() +
                            ". It returns an empty output with the result flag FAILED."; });
  UserOutput::Output failed;
  failed.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
  return failed;
}

// The user output of `run`, converted without copying it. A conversion that runs out of memory is
// logged on channel 0 and repeated without the histories of an adaptive run, then without the
// stages; such an output has the result flag FAILED.
UserOutput::Output convertWithinMemory(const UserInput::Input& input, RuvoOutput::Output& run,
                                       const std::shared_ptr<Logger>& logger)
{
  double historyTime = 0.0;
  for (const auto& entry : run.solutionHistory) {
    historyTime += entry.solutionTime;
  }
  const bool hadHistory = !run.solutionHistory.empty();
  IOConversions conversions;
  conversions.setLogger(logger);
  for (int attempt = 0;; ++attempt) {
    try {
      UserOutput::Output result = conversions.i2oConvertOutput(input, run);
      if (hadHistory) {
        result.solutionTime = historyTime;
      }
      if (attempt > 0) {
        result.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
      }
      return result;
    } catch (const std::bad_alloc&) {
      const bool dropHistory = !run.solutionHistory.empty() || !run.problemInputHistory.empty();
      const bool dropStages = !dropHistory && !run.stages.empty();
      tryLogFailure(*logger, [&] { return std::string("The output could not be converted: ") + currentFailure() + ". It is returned " +
                                 (dropHistory  ? "without the history of the adaptive run"
                                  : dropStages ? "without its stages"
                                               : "empty") +
                                 ", with the result flag FAILED."; });
      if (!dropHistory && !dropStages) {
        UserOutput::Output empty;
        empty.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
        return empty;
      }
      if (dropHistory) {
        std::vector<RuvoOutput::Output>().swap(run.solutionHistory);
        std::vector<ProblemInput>().swap(run.problemInputHistory);
      } else {
        std::vector<RuvoOutput::StageOutput>().swap(run.stages);
      }
    }
  }
}
} // namespace

void printUserOutput(UserOutput::Output output, const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "printUserOutput");
  printReports(output, *logger);
}

namespace
{
// What a run does with a failure that comes before the main run has produced an output. A run
// under an interrupt check that is to stop (utils::RunInterrupted) ends at once, whatever it had
// reached: the interruption passes on, logged, and nothing is reported.
enum class EarlyFailure
{
  ReportAsFailed,
  PassOn
};

// The multiple-shooting problem with the start values of its nodes taken from a zeroth-order
// simulation of the input; the simulation's output is left in current.
ProblemInput withPreSimulatedNodes(const UserInput::Input& input, const ProblemInput& problem,
                                   const std::shared_ptr<Logger>& logger, RunModels& models, InputUpdater& updater,
                                   RuvoOutput::Output& current)
{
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
    return updater.updateMultipleShootingInitials(problem, current);
  } catch (const std::exception& e) {
    logFailure(*logger, e.what());
    throw;
  }
}

UserOutput::Output runGuarded(const UserInput::Input& input, const std::shared_ptr<Logger>& logger,
                              EarlyFailure earlyFailure)
{
  utils::SolverLibraryPathScope paths(input.solverLibraryPaths);
  logger->sendMessage(0, STANDARD, std::string(kBanner) + kGitHash + "\n \n");
  // An input that cannot be echoed (an enumeration value outside its enumeration) is refused by
  // the conversion below, whatever channels the logger has.
  sendReport<JsonInputFormatter>(*logger, 5, "input JSON document", input);
  logger->flushAll();
  withinMemory(*logger, "The check of the file channels", [&] { logger->reportFailedFileChannels(); });

  // Every model object of the run (pre-simulation, main run, final integration) is the run's
  // until it returns.
  RunModels models;
  RuvoOutput::Output current;
  bool mainRunDone = false;
  try {
    ProblemInput problem = convertForRun(input, logger, models);
    warnOfTolerances(input, *logger);
    InputUpdater updater;
    if (input.runningMode == UserInput::Input::MULTIPLE_SHOOTING) {
      problem = withPreSimulatedNodes(input, problem, logger, models, updater, current);
    }
    runReplacing(problem, logger, current);
    mainRunDone = true;
    explainResult(input, current.optimizerOutput.resultFlag, *logger);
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
    if (interrupted()) {
      throw;
    }
    // A run that failed before the main run finished has no result to report.
    if (!mainRunDone) {
      if (earlyFailure == EarlyFailure::PassOn) {
        throw;
      }
      if (outOfMemory()) {
        tryLogFailure(*logger, [&] { return "The run ran out of memory: " + currentFailure() +
                                   ". Its output is what it reached, with the result flag FAILED."; });
      }
      current.optimizerOutput.resultFlag = FAILED;
    } else if (outOfMemory()) {
      // Whatever ran short after the main run, the result is not the one asked for.
      tryLogFailure(*logger, [&] { return "The run ran out of memory after its main run: " + currentFailure() +
                                 ". Its output is the main run's, with the result flag FAILED."; });
      current.optimizerOutput.resultFlag = FAILED;
    }
  }

  // The run's last boundary: a run told to stop where nothing polled any more (its check answered
  // while the caller waited for the shooting nodes, or asked only now) reports nothing either.
  try {
    utils::pollInterrupt();
  } catch (const utils::RunInterrupted&) {
    tryLogFailure(*logger, [&] { return "The run was interrupted."; });
    throw;
  }

  // The solution time of an adaptive run is the sum of its runs' times.
  UserOutput::Output result = convertWithinMemory(input, current, logger);
  withinMemory(*logger, "The message of the solution time", [&] {
    std::ostringstream time;
    time << " Solution time: \t " << result.solutionTime << " seconds\n";
    logger->sendMessage(0, STANDARD, time.str());
  });
  printReports(result, *logger);
  return result;
}
} // namespace

UserOutput::Output runRuvo(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "runRuvo");
  try {
    return runGuarded(input, logger, EarlyFailure::ReportAsFailed);
  } catch (const std::bad_alloc&) {
    return outOfMemoryOutput(*logger);
  }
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

namespace
{
UserOutput::Output firstForwardThenSecondOrder(const UserInput::Input& input, const std::shared_ptr<Logger>& logger)
{
  utils::SolverLibraryPathScope paths(input.solverLibraryPaths);
  sendReport<JsonInputFormatter>(*logger, 5, "input JSON document", input);
  withinMemory(*logger, "The check of the file channels", [&] { logger->reportFailedFileChannels(); });

  RunModels models;
  RuvoOutput::Output result;
  try {
    if (input.integratorInput.order != UserInput::IntegratorInput::SECOND_REVERSE ||
        input.runningMode == UserInput::Input::SIMULATION) {
      logger->sendMessage(0, ERROR, "Error: function was not used for 2nd order optimization.");
      throw std::invalid_argument("refused order or running mode");
    }
    // The first run's order is not the one asked for: FMUs, which give first derivatives only, are
    // refused for the second run before the first one starts.
    inInputSection(*logger, [&] { inputchecks::refuseSecondOrderOfFmus(input); });
    UserInput::Input firstOrder = input;
    firstOrder.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
    const ProblemInput problem = convertForRun(firstOrder, logger, models);
    warnOfTolerances(firstOrder, *logger);
    RuvoOutput::Output first;
    runProblemInto(problem, logger, first);
    explainResult(firstOrder, first.optimizerOutput.resultFlag, *logger);
    InputUpdater updater;
    updater.setLogger(logger);
    ProblemInput next = updater.updateProblemInput(problem, first);
    next.optimizerInput.type = kFinalIntegration;
    next.optimizerInput.integratorInput.order = FactoryInput::IntegratorInput::SECOND_REVERSE;
    RuvoOutput::Output second;
    runProblemInto(next, logger, second);
    result = updateRuvoOutput(first, second);
  } catch (...) {
    if (interrupted()) {
      throw;
    }
    if (outOfMemory()) {
      tryLogFailure(*logger, [&] { return "The run ran out of memory: " + currentFailure() + "."; });
    }
    // No complete run: the default output, marked as failed.
    result = RuvoOutput::Output();
    result.optimizerOutput.resultFlag = FAILED;
  }

  UserOutput::Output converted = convertWithinMemory(input, result, logger);
  printReports(converted, *logger);
  return converted;
}
} // namespace

UserOutput::Output optimizeFirstForwardWithSecondOrderOutput(const UserInput::Input& input,
                                                             const std::shared_ptr<Logger>& logger)
{
  requireLogger(logger, "optimizeFirstForwardWithSecondOrderOutput");
  try {
    return firstForwardThenSecondOrder(input, logger);
  } catch (const std::bad_alloc&) {
    return outOfMemoryOutput(*logger);
  }
}
