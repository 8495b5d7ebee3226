/*
 * Configures the loops of IterativeDynOpt into three strategies. Each constructor takes the step
 * limit from the input, run picks the loop, and the loop calls back printStatus and the stopping
 * test that belongs to it. The grid and the structure strategy each drive one loop, so their other
 * stopping test just returns false. The combined strategy drives both in turn over the same
 * histories and exchanges the limit, the control structure and the optimizer in between.
 */
#include "adaptation/AdaptiveStrategies.hpp"

#include <algorithm>
#include <sstream>
#include <string>

namespace
{
// The largest maxAdaptSteps of every grid of every control entry of every stage, at least 1.
std::uint32_t maxAdaptSteps(ProblemInput const& input)
{
  // Starting at 1 gives an input without control grids one optimization run.
  std::uint32_t steps = 1;
  for (auto const& stage : input.optimizerInput.integratorInput.metaDataInput.stages) {
    for (auto const& control : stage.controls) {
      for (auto const& grid : control.grids) {
        steps = std::max(steps, static_cast<std::uint32_t>(grid.adapt.maxAdaptSteps));
      }
    }
  }
  return steps;
}

// The largest maxStructureSteps of the stages, starting from the given value.
std::uint32_t maxStructureSteps(ProblemInput const& input, std::uint32_t start)
{
  std::uint32_t steps = start;
  for (auto const& stage : input.optimizerInput.optimizerMetaDataInput.stages) {
    steps = std::max(steps, static_cast<std::uint32_t>(stage.maxStructureSteps));
  }
  return steps;
}

void logBanner(Logger& logger, const char* label, std::uint32_t step, const char* tail)
{
  std::ostringstream text;
  // Steps count from 0 inside the loops and from 1 in the log: m_step 0 is shown as 1.
  text << label << step + 1 << tail;
  const std::string rule(32, '-');
  logger.sendMessage(0, OutputChannel::STANDARD, "\n\n\n" + rule + "\n");
  logger.sendMessage(0, OutputChannel::STANDARD, text.str());
  logger.sendMessage(0, OutputChannel::STANDARD, rule + "\n");
}
} // namespace

RuvoGridAdaptation::RuvoGridAdaptation(std::shared_ptr<GenericOptimizer> const& optimizer,
                                       ProblemInput const& problemInput)
    : IterativeDynOpt(optimizer, problemInput)
{
  m_maxSteps = maxAdaptSteps(m_problemInput);
}

RuvoGridAdaptation::~RuvoGridAdaptation() = default;

void RuvoGridAdaptation::run(RuvoOutput::Output& output) { controlGridAdaptationLoop(output); }

bool RuvoGridAdaptation::stoppingCriterionAdaptation()
{
  // Despite its name, determineObjectiveError() is true when the relative change of the objective
  // is below the threshold. It is false at step 0, so this test cannot end the loop before a
  // second run.
  return determineObjectiveError() && m_intermConstraintsSatisfied;
}

bool RuvoGridAdaptation::stoppingCriterionStructureDetection() { return false; }

void RuvoGridAdaptation::printStatus() const { logBanner(*m_logger, "     Grid refinement step ", m_step, "  \n"); }

RuvoStructureDetection::RuvoStructureDetection(std::shared_ptr<GenericOptimizer> const& optimizer,
                                               ProblemInput const& problemInput)
    : IterativeDynOpt(optimizer, problemInput)
{
  // The start value 1 guarantees one run even when every stage gives 0 structure steps.
  m_maxSteps = maxStructureSteps(m_problemInput, 1);
}

RuvoStructureDetection::~RuvoStructureDetection() = default;

void RuvoStructureDetection::run(RuvoOutput::Output& output) { structureDetectionLoop(output); }

bool RuvoStructureDetection::stoppingCriterionAdaptation() { return false; }

bool RuvoStructureDetection::stoppingCriterionStructureDetection()
{
  return determineObjectiveError() && m_intermConstraintsSatisfied;
}

void RuvoStructureDetection::printStatus() const
{
  logBanner(*m_logger, "    Structure detection step ", m_step, "   \n");
}

RuvoAdaptStructure::RuvoAdaptStructure(std::shared_ptr<GenericOptimizer> const& optimizer,
                                       ProblemInput const& problemInput)
    : IterativeDynOpt(optimizer, problemInput), m_structureDetectionPhase(false)
{
  m_maxSteps = maxAdaptSteps(m_problemInput);
}

RuvoAdaptStructure::~RuvoAdaptStructure() = default;

// Grid adaptation comes first, then a guarded changeover, then structure detection. A failure in
// either of the first two leaves output holding the last finished result marked FAILED, and run
// returns with it.
void RuvoAdaptStructure::run(RuvoOutput::Output& output)
{
  controlGridAdaptationLoop(output);
  // This has to be tested before the next guardSteps, which resets m_stepFailed.
  if (m_stepFailed) {
    return;
  }
  guardSteps(output, [&] {
    m_logger->sendMessage(0, OutputChannel::STANDARD, "\nBeginning structure detection loop\n");
    // Starting from 0 allows the second phase to be empty: if all stages give 0,
    // structureDetectionLoop makes no run and just copies the histories into output.
    m_maxSteps = maxStructureSteps(m_problemInput, 0);
    // Here m_problemInput itself is passed, not a candidate copy as in the loops, so what the call
    // changes in it reaches the optimizer built by replaceOptimizer() below.
    m_controlStructure = identifiyControlStructure(output, m_problemInput);
    resetRefinementInterface();
    replaceOptimizer();
    m_structureDetectionPhase = true;
  });
  if (m_stepFailed) {
    return;
  }
  structureDetectionLoop(output);
}

// At step 0 the comparison would be against the assumed first structure, not one found from a
// result, so equality counts from the second run on.
bool RuvoAdaptStructure::stoppingCriterionAdaptation() { return isArcStructureEqual() && m_step != 0; }

bool RuvoAdaptStructure::stoppingCriterionStructureDetection()
{
  return determineObjectiveError() && m_intermConstraintsSatisfied;
}

void RuvoAdaptStructure::printStatus() const
{
  // The flag selects the banner text; the steps of the second phase count from 1 again.
  if (m_structureDetectionPhase) {
    logBanner(*m_logger, "     Structure detection step ", m_step, "  \n");
  } else {
    logBanner(*m_logger, "     Adaptive Grid Refinement step ", m_step, "  \n");
  }
}
