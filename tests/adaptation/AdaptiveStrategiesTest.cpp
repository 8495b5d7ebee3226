// Step limits, stopping tests and banners of the three strategies, and the objective test of
// the loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AdaptationTestSupport.hpp"
#include "adaptation/AdaptiveStrategies.hpp"

namespace
{
using atest::Probe;

// A strategy whose state the tests set.
template <class Strategy> class Open : public Strategy
{
public:
  using Strategy::Strategy;
  using Strategy::m_controlStructure;
  using Strategy::m_intermConstraintsSatisfied;
  using Strategy::m_maxSteps;
  using Strategy::m_newControlStructure;
  using Strategy::m_outputHistory;
  using Strategy::m_problemInput;
  using Strategy::m_step;
};

// Sets the objective only, the one field of a run that the objective test is fed here; the rest of
// the output keeps its defaults.
RuvoOutput::Output withObjective(double value)
{
  RuvoOutput::Output out;
  out.optimizerOutput.objVal = value;
  return out;
}

// Stages whose grids allow the given adaptation steps and whose stages the given structure steps.
ProblemInput limits(std::vector<std::vector<int>> adaptSteps, std::vector<int> structureSteps)
{
  std::vector<atest::StageInput> stages;
  for (auto const& perGrid : adaptSteps) {
    std::vector<atest::GridInput> grids;
    for (int steps : perGrid) {
      auto g = atest::grid(1, {0, 1}, {0}, 1.0);
      g.adapt.maxAdaptSteps = steps;
      grids.push_back(g);
    }
    stages.push_back(atest::stageWith({atest::control(0, grids)}));
  }
  ProblemInput input = atest::problemWithStages(stages);
  // The optimizer's stages are a list separate from the integrator's stages built above and are
  // sized by structureSteps alone, so both arguments need one entry per stage, as every call here
  // gives.
  input.optimizerInput.optimizerMetaDataInput.stages.resize(structureSteps.size());
  for (std::size_t s = 0; s < structureSteps.size(); ++s) {
    input.optimizerInput.optimizerMetaDataInput.stages[s].maxStructureSteps = structureSteps[s];
  }
  return input;
}
} // namespace

TEST(AdaptiveLoops, ObjectiveTestComparesTheLastTwoRuns)
{
  struct Case
  {
    std::uint32_t step;
    double newest, previous, threshold;
    bool settled;
  };
  // The change is measured against the newest objective: |2.0 - 2.03| / 2.0 = 0.015 misses the
  // threshold 0.01, |2.0 - 2.01| / 2.0 = 0.005 meets it. A newest value of 0 cannot be a divisor,
  // so there the plain difference 0.005 or 0.02 is compared.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {0, 2.0, 2.0, 0.01, false},      // never in a loop's first step
      {1, 2.0, 2.03, 0.01, false},     // relative 0.015
      {1, 2.0, 2.01, 0.01, true},      // relative 0.005
      {1, 0.0, 0.005, 0.01, true},     // absolute when the newest is 0
      {1, 0.0, 0.02, 0.01, false},
      {1, nan, 1.0, 0.01, false},      // NaN: never settled
      {2, 1.0, nan, 0.01, false},
  };
  for (auto const& c : cases) {
    Probe probe;
    probe.m_step = c.step;
    probe.m_problemInput.optimizerInput.adaptationThreshold = c.threshold;
    // The history runs from oldest to newest, so the previous run goes in first. Swapped, the row
    // with 0.0 and 0.005 would give a relative change of 1 and no longer count as settled.
    probe.m_outputHistory = {withObjective(c.previous), withObjective(c.newest)};
    EXPECT_EQ(probe.determineObjectiveError(), c.settled) << c.newest << " " << c.previous;
  }
}

TEST(AdaptiveStrategies, StepLimitsComeFromGridsAndStages)
{
  struct Case
  {
    std::vector<std::vector<int>> adapt;
    std::vector<int> structure;
    std::uint32_t grid, detection;
  };
  // A limit is the largest value over all stages and grids: {2, 5} and {3} give 5, structure steps
  // 4 and 1 give 4. Structure steps of 0 in both stages still give 1. RuvoAdaptStructure follows
  // the grid limit, so in the last row it gets 1 although the stage allows 7 structure steps.
  const std::vector<Case> cases = {
      {{{0}, {1}}, {0, 0}, 1, 1},          // at least one run
      {{{2, 5}, {3}}, {4, 1}, 5, 4},
      {{{1}}, {7}, 1, 7},
  };
  for (auto const& c : cases) {
    const ProblemInput input = limits(c.adapt, c.structure);
    EXPECT_EQ(Open<RuvoGridAdaptation>(nullptr, input).m_maxSteps, c.grid);
    EXPECT_EQ(Open<RuvoAdaptStructure>(nullptr, input).m_maxSteps, c.grid);
    EXPECT_EQ(Open<RuvoStructureDetection>(nullptr, input).m_maxSteps, c.detection);
  }
}

TEST(AdaptiveStrategies, StoppingCriteria)
{
  // The adaptation threshold stays at its default, so the objectives below are chosen far apart: a
  // relative change of 0 when settled, of 0.5 when not.
  const ProblemInput input = limits({{1}}, {1});
  const ControlStructure upperLower{{{0, {UPPER_BOUND_ACTIVE, LOWER_BOUND_ACTIVE}}}};
  const ControlStructure lower{{{0, {LOWER_BOUND_ACTIVE}}}};
  struct Case
  {
    bool settledObjective, constraintsHold, sameStructure;
    std::uint32_t step;
  };
  // The first row meets every condition and each later row breaks exactly one, the last by being
  // in step 0. A failing row therefore points to the condition that a strategy misjudges.
  for (const Case c : std::vector<Case>{{true, true, true, 1},
                                        {true, false, true, 1},
                                        {false, true, true, 1},
                                        {true, true, false, 1},
                                        {true, true, true, 0}}) {
    // Generic because the three Open instances are unrelated types; each gets the same state, so
    // differing answers come from the strategy alone.
    auto prepare = [&](auto& strategy) {
      strategy.m_step = c.step;
      strategy.m_outputHistory = {withObjective(1.0), withObjective(c.settledObjective ? 1.0 : 2.0)};
      strategy.m_intermConstraintsSatisfied = c.constraintsHold;
      strategy.m_controlStructure = upperLower;
      strategy.m_newControlStructure = c.sameStructure ? upperLower : lower;
    };
    const bool objectiveAndConstraints = c.settledObjective && c.constraintsHold && c.step != 0;
    Open<RuvoGridAdaptation> grid(nullptr, input);
    prepare(grid);
    EXPECT_EQ(grid.stoppingCriterionAdaptation(), objectiveAndConstraints);
    // Holds in all five rows, also when every condition is met: grid adaptation leaves this second
    // criterion unmet, and structure detection does the same with the adaptation criterion below.
    EXPECT_FALSE(grid.stoppingCriterionStructureDetection());
    Open<RuvoStructureDetection> detection(nullptr, input);
    prepare(detection);
    EXPECT_FALSE(detection.stoppingCriterionAdaptation());
    EXPECT_EQ(detection.stoppingCriterionStructureDetection(), objectiveAndConstraints);
    Open<RuvoAdaptStructure> both(nullptr, input);
    prepare(both);
    // Only the structure and the step count here: the rows with an unsettled objective or violated
    // constraints still expect true. With a changed structure the two criteria part the other way,
    // false here and true for structure detection.
    EXPECT_EQ(both.stoppingCriterionAdaptation(), c.sameStructure && c.step != 0);
    EXPECT_EQ(both.stoppingCriterionStructureDetection(), objectiveAndConstraints);
  }
}

TEST(AdaptiveStrategies, BannersOpenEveryStep)
{
  const ProblemInput input = limits({{1}}, {1});
  const std::string rule(32, '-');
  struct Case
  {
    std::shared_ptr<IterativeDynOpt> strategy;
    std::string text;
  };
  // Kept as Open pointers so that m_step can be set; the cases then hold them as IterativeDynOpt,
  // so printStatus is reached through the base class.
  auto grid = std::make_shared<Open<RuvoGridAdaptation>>(nullptr, input);
  grid->m_step = 2;
  // Its step is left untouched; the banner counts from 1, so the initial step 0 shows as 1, as 2
  // shows as 3 and 11 as 12.
  auto detection = std::make_shared<Open<RuvoStructureDetection>>(nullptr, input);
  auto both = std::make_shared<Open<RuvoAdaptStructure>>(nullptr, input);
  both->m_step = 11;
  for (auto const& c : std::vector<Case>{{grid, "     Grid refinement step 3  \n"},
                                         {detection, "    Structure detection step 1   \n"},
                                         {both, "     Adaptive Grid Refinement step 12  \n"}}) {
    // A fresh capture for each strategy, so that the count of three messages covers one banner
    // only.
    atest::Capture log;
    c.strategy->setLogger(log.logger);
    c.strategy->printStatus();
    // Must stop the test on failure, because the lines below index the messages 0 to 2.
    ASSERT_EQ(log.channel->messages.size(), 3u);
    EXPECT_EQ(log.channel->messages[0].first, "\n\n\n" + rule + "\n");
    EXPECT_EQ(log.channel->messages[1].first, c.text);
    EXPECT_EQ(log.channel->messages[2].first, rule + "\n");
    for (auto const& m : log.channel->messages) {
      EXPECT_EQ(m.second, OutputChannel::STANDARD);
    }
  }
}
