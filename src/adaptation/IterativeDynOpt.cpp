/*
 * Solves a dynamic optimization repeatedly, each result shaping the problem of the next run. A
 * pass solves, merges the result into m_problemInput and records both histories; the loop then
 * compares control structures, refines or reformulates the controls, checks the run budget and
 * builds a new optimizer. Derived classes supply the step limit, the banner and the stopping
 * tests. guardSteps wraps both loops and uses m_finishedRuns to cut the histories back to complete
 * runs after a failure.
 */
#include "adaptation/IterativeDynOpt.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "adaptation/GridRefinementFactory.hpp"
#include "adaptation/GridRefinementInterface.hpp"
#include "conversion/InputUpdater.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "driver/OptimizerFactory.hpp"
#include "driver/OptimizerMetaDataFactory.hpp"
#include "driver/RuvoException.hpp"
#include "foundation/RunInterrupt.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "records/UserOutput.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace
{
// Whether the next run, on the grids of `next`, fits the run budget beside the outputs the loop
// keeps; when it does not, the reason goes to channel 0 at ERROR.
bool nextRunFits(ProblemInput const& next, std::vector<RuvoOutput::Output> const& history, Logger& logger,
                 unsigned step)
{
  std::uint64_t held = 0;
  for (auto const& entry : history) {
    // The kept outputs stay in memory during the next run, so their stored values count against
    // the same budget.
    held += runbudget::storedValues(entry);
  }
  const std::string excess = runbudget::budgetExcess(runbudget::shapeOf(next), held);
  if (excess.empty()) {
    return true;
  }
  logger.sendMessage(0, OutputChannel::ERROR,
                     "The adaptation stops after step " + std::to_string(step + 1) + ", whose result is kept: " +
                         excess + "\n");
  logger.newlineAndFlush(0, OutputChannel::ERROR);
  return false;
}
} // namespace

IterativeDynOpt::IterativeDynOpt(std::shared_ptr<GenericOptimizer> const& optimizer, ProblemInput problemInput)
    : DynamicOptimization(optimizer), m_maxSteps(1), m_step(0), m_useSwitchingFunctions(false),
      m_intermConstraintsSatisfied(false), m_problemInput(std::move(problemInput))
{
  resetRefinementInterface();
}

IterativeDynOpt::~IterativeDynOpt() = default;

std::vector<FactoryInput::IntegratorMetaDataInput>& IterativeDynOpt::stageList(ProblemInput& input)
{
  // Returned by reference, so changes made through it go straight into the given input.
  return input.optimizerInput.integratorInput.metaDataInput.stages;
}

std::vector<FactoryInput::IntegratorMetaDataInput> const& IterativeDynOpt::stageList(ProblemInput const& input)
{
  return input.optimizerInput.integratorInput.metaDataInput.stages;
}

// One complete pass. The histories grow at different points of it, and m_finishedRuns is set last,
// so an exception anywhere before leaves the count at the previous run.
void IterativeDynOpt::run(RuvoOutput::Output& output)
{
  DynamicOptimization::run(output);
  // Recorded before the update, so each entry is the input its run was solved with.
  m_problemInputHistory.push_back(m_problemInput);
  InputUpdater updater;
  m_problemInput = updater.updateProblemInput(m_problemInput, output);
  m_outputHistory.push_back(output);
  m_intermConstraintsSatisfied = evaluateIntermediateConstraintViolation();
  if (m_useSwitchingFunctions) {
    calculateAdjointVariables();
  }
  // An output may arrive with the histories of an earlier loop copied into it, as in the second
  // phase of RuvoAdaptStructure. Clearing them here avoids histories nested within histories.
  m_outputHistory.back().solutionHistory.clear();
  m_finishedRuns = m_outputHistory.size();
}

void IterativeDynOpt::replaceOptimizer()
{
  // Releasing the old optimizer first allows its memory to be freed before the new one is built,
  // unless it is shared elsewhere. If the build throws, m_optimizer stays empty.
  m_optimizer.reset();
  m_optimizer = createOptimizer(m_problemInput.optimizerInput);
}

void IterativeDynOpt::copyHistories(RuvoOutput::Output& output) const
{
  output.solutionHistory = m_outputHistory;
  output.problemInputHistory = m_problemInputHistory;
}

// Runs the given steps and turns a failure into a FAILED output once at least one run has
// finished; before that there is no result to keep and the exception goes on to the caller.
// RunInterrupted has its own handler ahead of the catch-all, which would otherwise record it as a
// failed step. Callers read the outcome from m_stepFailed.
void IterativeDynOpt::guardSteps(RuvoOutput::Output& output, std::function<void()> const& steps)
{
  m_stepFailed = false;
  std::string failure;
  try {
    steps();
    return;
  } catch (const std::exception& e) {
    if (m_finishedRuns == 0) {
      throw;
    }
    failure = e.what();
  } catch (const utils::RunInterrupted&) {
    // The whole run stops, with no result of its own.
    throw;
  } catch (...) {
    if (m_finishedRuns == 0) {
      throw;
    }
    failure = "unknown error";
  }
  // Entries of a run that did not finish its bookkeeping are dropped, so both histories hold the
  // finished runs only.
  m_outputHistory.resize(m_finishedRuns);
  // If the third run throws while its input is being updated, there are 3 inputs but 2 outputs;
  // both are cut to 2.
  m_problemInputHistory.resize(m_finishedRuns);
  m_stepFailed = true;
  m_logger->sendMessage(0, OutputChannel::ERROR,
                        "Adaptive step " + std::to_string(m_step + 1) + " failed: " + failure +
                            "\nThe results of the " + std::to_string(m_finishedRuns) +
                            " finished runs are kept; the adaptive run ends as FAILED.\n");
  m_logger->newlineAndFlush(0, OutputChannel::ERROR);
  // back() is valid because a failure without a finished run was rethrown above.
  output = m_outputHistory.back();
  copyHistories(output);
  // Set on output after the copy, so the history entry of that run keeps its own result flag.
  output.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
}

// Solves and refines in turn: a limit of 3 allows three runs with two refinements between them.
// The loop also ends when the stopping test holds or the refined problem exceeds the budget;
// output then still holds the last solved run.
void IterativeDynOpt::controlGridAdaptationLoop(RuvoOutput::Output& output)
{
  guardSteps(output, [&] {
    m_controlStructure = firstControlStructure();
    m_step = 0;
    while (m_step < m_maxSteps) {
      printStatus();
      IterativeDynOpt::run(output);
      // No run would use a further refinement, so the last step ends before the structure is
      // analysed.
      if (m_step + 1 >= m_maxSteps) {
        break;
      }
      // The analysis works on a copy that is then discarded, so this loop refines the grids
      // without taking over a reformulation.
      ProblemInput candidate = m_problemInput;
      m_newControlStructure = identifiyControlStructure(output, candidate);
      if (stoppingCriterionAdaptation()) {
        break;
      }
      m_controlStructure = m_newControlStructure;
      adaptControlGrid();
      // Checked before replaceOptimizer, so an oversized problem is turned down before its
      // optimizer is built.
      if (!nextRunFits(m_problemInput, m_outputHistory, *m_logger, m_step)) {
        break;
      }
      replaceOptimizer();
      ++m_step;
    }
    copyHistories(output);
  });
}

// Alternates between two kinds of change: while the arcs stay the same the grids are refined, and
// when they differ the reformulated problem is taken over. Convergence is tested in the first case
// alone, because a changed structure calls for another run anyway.
void IterativeDynOpt::structureDetectionLoop(RuvoOutput::Output& output)
{
  guardSteps(output, [&] {
    // A structure found by an earlier grid phase is kept, otherwise the assumed first one is the
    // starting point.
    if (m_newControlStructure.empty()) {
      m_controlStructure = firstControlStructure();
    }
    m_step = 0;
    while (m_step < m_maxSteps) {
      printStatus();
      IterativeDynOpt::run(output);
      ProblemInput candidate = m_problemInput;
      m_newControlStructure = identifiyControlStructure(output, candidate);
      // In the last step the structure is still identified, but nothing is prepared for a run that
      // will not follow.
      if (m_step + 1 < m_maxSteps) {
        if (isArcStructureEqual()) {
          if (stoppingCriterionStructureDetection()) {
            break;
          }
          adaptControlGrid();
          if (!nextRunFits(m_problemInput, m_outputHistory, *m_logger, m_step)) {
            break;
          }
          replaceOptimizer();
        } else {
          // The candidate now holds the reformulation matching the new structure. It must be in
          // place before the constraint grid, the refinement methods and the optimizer are renewed
          // for it.
          m_problemInput = std::move(candidate);
          addAdditionalConstraintGrid();
          m_controlStructure = m_newControlStructure;
          resetRefinementInterface();
          if (!nextRunFits(m_problemInput, m_outputHistory, *m_logger, m_step)) {
            break;
          }
          replaceOptimizer();
        }
      }
      ++m_step;
    }
    copyHistories(output);
  });
}

bool IterativeDynOpt::determineObjectiveError() const
{
  // The history may already hold runs of an earlier phase, so its size alone is not enough: at
  // step 0 the newest result would be compared with one from before the changeover.
  if (m_step == 0 || m_outputHistory.size() < 2) {
    return false;
  }
  const double newest = m_outputHistory.back().optimizerOutput.objVal;
  const double previous = m_outputHistory[m_outputHistory.size() - 2].optimizerOutput.objVal;
  // The change is relative to the newest value, or absolute when that is zero. From 2.02 to 2.0
  // gives -0.02 / 2.0, in magnitude 0.01, which passes a threshold of 0.05 but not one of 0.005.
  double difference = newest - previous;
  if (newest != 0.0) {
    difference /= newest;
  }
  // A NaN fails the comparison.
  return m_problemInput.optimizerInput.adaptationThreshold > std::fabs(difference);
}

// ---------------------------------------------------------------------------------------------
// Objects from default-constructed factories

std::unique_ptr<GenericOptimizer> IterativeDynOpt::createOptimizer(FactoryInput::OptimizerInput const& input) const
{
  // A fresh factory for each call carries nothing over from an earlier step.
  OptimizerFactory factory;
  factory.setLogger(m_logger);
  return factory.createGenericOptimizer(input);
}

IterativeDynOpt::IntegrationRun IterativeDynOpt::runAdjointIntegration(FactoryInput::OptimizerInput const& input) const
{
  // The final-integration optimizer of the optimizer factory, built from its parts so that the
  // result of the integration can be read from the problem.
  const std::shared_ptr<Logger>& logger = m_logger;
  OptimizerFactory factory;
  IntegratorMetaDataFactory integratorMetaDataFactory;
  IntegratorFactory integratorFactory;
  OptimizerMetaDataFactory optimizerMetaDataFactory;
  factory.setLogger(logger);
  integratorMetaDataFactory.setLogger(logger);
  integratorFactory.setLogger(logger);
  optimizerMetaDataFactory.setLogger(logger);
  std::shared_ptr<FirstOrderOptimizationProblem> problem = factory.createFirstOrderOptimizationProblem(
      input, integratorMetaDataFactory, integratorFactory, optimizerMetaDataFactory);
  // Hands on the callback of the input, since the problem is assembled here by hand.
  problem->setIterationCallback(input.iterationCallback);
  std::unique_ptr<GenericOptimizer> optimizer = factory.createFinalIntegration(problem);
  optimizer->solve();
  IntegrationRun run;
  // Returns at once after a successful integration; a failed one is pending and is tried again.
  run.succeeded = problem->doFinalIntegration() == GenericIntegrator::SUCCESS;
  // The stages are read even after a failed integration, so succeeded has to be checked before
  // they are used.
  run.stages = optimizer->getOutput();
  return run;
}

// Integrates the given input once without optimizing. An integrator type the factory cannot build
// raises an exception, while a failed integration is reported through succeeded.
IterativeDynOpt::IntegrationRun IterativeDynOpt::runRefinedSimulation(FactoryInput::IntegratorInput const& input) const
{
  IntegratorFactory factory;
  factory.setLogger(m_logger);
  std::shared_ptr<GenericIntegrator> integrator = factory.createGenericIntegrator(input);
  if (!integrator) {
    throw RuvoException("No integrator can be built for the integrator type " + std::to_string(input.type) +
                        " of the intermediate constraint check");
  }
  IntegrationRun run;
  run.succeeded = integrator->solve() == GenericIntegrator::SUCCESS;
  run.stages = integrator->getOutput();
  return run;
}

std::shared_ptr<IntegratorMetaData>
IterativeDynOpt::createSwitchingFunctionMetaData(FactoryInput::IntegratorMetaDataInput const& input) const
{
  IntegratorMetaDataFactory factory;
  factory.setLogger(m_logger);
  return factory.createIntegratorMetaData(input);
}

std::shared_ptr<GridRefinementInterface>
IterativeDynOpt::createRefinementInterface(FactoryInput::AdaptationInput const& input) const
{
  GridRefinementFactory factory;
  factory.setLogger(m_logger);
  std::shared_ptr<GridRefinementInterface> method = factory.createRefinementInterface(input);
  // The factory answers an unknown adaptType with an empty pointer. It becomes an exception here,
  // so callers of this method need no null check.
  if (!method) {
    throw RuvoException("Unknown adaptation type " + std::to_string(input.adaptType) +
                        " of a control grid: 0 (wavelet) or 1 (switching function) expected");
  }
  return method;
}
