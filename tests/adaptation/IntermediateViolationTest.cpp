// The refined simulation between the path constraints' points and the violation measured on it.
#include <gtest/gtest.h>

#include "AdaptationTestSupport.hpp"

namespace
{
using atest::Probe;
using atest::state;
using Run = IterativeDynOpt::IntegrationRun;

FactoryInput::ConstraintInput path(unsigned esoIndex, double lower, double upper)
{
  FactoryInput::ConstraintInput c;
  c.type = 0;
  c.esoIndex = esoIndex;
  c.lowerBound = lower;
  c.upperBound = upper;
  return c;
}

RuvoOutput::ConstraintOutput pointOf(int esoIndex, double time)
{
  RuvoOutput::ConstraintOutput c;
  c.esoIndex = esoIndex;
  c.timePoint = time;
  return c;
}

// A probe over `stages` stages with the given path constraints per stage and one finished run
// whose constraint outputs sit at the given times.
struct Check
{
  Probe probe;
  atest::Capture log;
  std::vector<FactoryInput::IntegratorInput> simulated;
  Run answer;

  Check(std::vector<std::vector<FactoryInput::ConstraintInput>> constraints,
        std::vector<std::vector<RuvoOutput::ConstraintOutput>> outputs)
      : probe(atest::problemWithStages(std::vector<atest::StageInput>(constraints.size())))
  {
    probe.setLogger(log.logger);
    for (std::size_t s = 0; s < constraints.size(); ++s) {
      probe.m_problemInput.optimizerInput.optimizerMetaDataInput.stages[s].constraints = constraints[s];
    }
    probe.m_problemInput.optimizerInput.integratorInput.order = FactoryInput::IntegratorInput::FIRST_FORWARD;
    RuvoOutput::Output run;
    run.stages.resize(constraints.size());
    for (std::size_t s = 0; s < outputs.size(); ++s) {
      run.stages[s].optimizer.nonlinearConstraints = outputs[s];
      run.stages[s].integrator.states = {state(9, {0.0}, {0.0})};
    }
    probe.m_outputHistory = {run};
    answer.succeeded = true;
    answer.stages.resize(constraints.size());
    probe.simulation = [this](FactoryInput::IntegratorInput const& input) {
      simulated.push_back(input);
      return answer;
    };
  }
  std::vector<double> gridOf(std::size_t stage) const
  {
    return simulated.back().metaDataInput.stages.at(stage).stageGrid;
  }
};
} // namespace

TEST(IntermediateViolation, RefinedGridDividesTheGapsBetweenConstraintPoints)
{
  struct Case
  {
    int parts;
    std::vector<double> stage0;
    bool warned;
  };
  for (auto const& c : std::vector<Case>{{4, {0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0}, false},
                                         {1, {0, 0.5, 1.0}, false},
                                         {0, {0, 0.5, 1.0}, true}}) {
    // Stage 0: a path constraint on 1 at 0, 0.5, 1, a point constraint on 2 at 0.3. Stage 1: the
    // path constraint of stage 0 continues into it (0 is added); a single point of its own.
    Check setup({{path(1, 0, 1), [] { auto p = path(2, 0, 1); p.type = 1; return p; }()}, {path(3, 0, 1)}},
                {{pointOf(1, 0.0), pointOf(1, 0.5), pointOf(1, 1.0), pointOf(2, 0.3)},
                 {pointOf(1, 0.0), pointOf(3, 1.0)}});
    setup.probe.m_problemInput.optimizerInput.numOfIntermPoints = c.parts;
    setup.probe.evaluateIntermediateConstraintViolation();
    ASSERT_EQ(setup.simulated.size(), 1u);
    EXPECT_EQ(setup.simulated[0].order, FactoryInput::IntegratorInput::ZEROTH);
    EXPECT_EQ(setup.gridOf(0), c.stage0) << c.parts;
    const std::vector<double> stage1 = c.parts == 4 ? std::vector<double>{0, 0.25, 0.5, 0.75, 1.0}
                                                    : std::vector<double>{0, 1.0};
    EXPECT_EQ(setup.gridOf(1), stage1) << c.parts;
    EXPECT_EQ(setup.log.channel->has("numOfIntermPoints 0", OutputChannel::WARNING), c.warned) << c.parts;
  }
  // A stage whose constraint points are a single point gets no intermediate points.
  Check single({{path(1, 0, 1)}}, {{pointOf(1, 0.4)}});
  single.probe.evaluateIntermediateConstraintViolation();
  EXPECT_EQ(single.gridOf(0), (std::vector<double>{0.4}));
}

TEST(IntermediateViolation, RightEndRectangleRuleWithPeaks)
{
  // Variable 1 on [0, 4] with bounds [0, 1]: below by 0.5 at t = 2 (width 2: 1.0), above by 0.25 at
  // t = 3 (width 1: 0.25); its first point (far below) never counts. Variable 2 carries two path
  // constraints: the later bounds [0, 0.5] apply, and it is measured once per constraint.
  Check setup({{path(1, 0, 1), path(2, -9, 9), path(2, 0, 0.5)}}, {{pointOf(1, 0), pointOf(1, 1)}});
  setup.answer.stages[0].integrator.states = {state(1, {0, 2, 3, 4}, {-7, -0.5, 1.25, 0.5}),
                                              state(2, {0, 2, 3, 4}, {0, 0, 0.75, 0})};
  setup.probe.m_problemInput.optimizerInput.intermConstraintViolationTolerance = 2.0;
  // Total: 1.0 + 0.25 + 2 * (0.25 * 1) = 1.75.
  EXPECT_TRUE(setup.probe.evaluateIntermediateConstraintViolation());
  EXPECT_DOUBLE_EQ(setup.probe.m_outputHistory.back().optimizerOutput.intermConstrVio, 1.75);
  EXPECT_TRUE(setup.log.channel->has("intermediate constraint violation: 1.75\n", OutputChannel::STANDARD));
  // The newest history entry shows the refined trajectories.
  EXPECT_EQ(setup.probe.m_outputHistory.back().stages[0].integrator.states.size(), 2u);
  // Largest excess 0.25 at t = 3 (variable 1 first, then 2 with the same excess: the earlier
  // keeps it); largest shortfall 0.5 at t = 2.
  ASSERT_EQ(setup.probe.m_additionalConstraintTimePoints.size(), 1u);
  EXPECT_EQ(setup.probe.m_additionalConstraintTimePoints[0], (std::set<double>{0.5, 0.75}));

  // A total equal to the tolerance is not below it.
  setup.probe.m_problemInput.optimizerInput.intermConstraintViolationTolerance = 1.75;
  EXPECT_FALSE(setup.probe.evaluateIntermediateConstraintViolation());
}

TEST(IntermediateViolation, NoPathConstraintsMeasureNothing)
{
  Check setup({{}, {}}, {{}, {}});
  setup.answer.stages[1].integrator.states = {state(0, {0, 1}, {5, 5})};
  setup.probe.m_problemInput.optimizerInput.intermConstraintViolationTolerance = 1e-12;
  EXPECT_TRUE(setup.probe.evaluateIntermediateConstraintViolation());
  EXPECT_TRUE(setup.log.channel->has("intermediate constraint violation: 0\n", OutputChannel::STANDARD));
  EXPECT_EQ(setup.probe.m_additionalConstraintTimePoints.size(), 2u);
  EXPECT_TRUE(setup.probe.m_additionalConstraintTimePoints[0].empty());
  EXPECT_EQ(setup.probe.m_outputHistory.back().stages[1].integrator.states.size(), 1u);
  EXPECT_EQ(setup.gridOf(0), std::vector<double>{});
}

TEST(IntermediateViolation, ConstraintOnAVariableNoTrajectoryCarriesIsSkipped)
{
  // Only variable 4 has a trajectory, far outside the bounds of the constraint on variable 1.
  Check setup({{path(1, 0, 1)}}, {{pointOf(1, 0), pointOf(1, 1)}});
  setup.answer.stages[0].integrator.states = {state(4, {0, 1}, {50, 50})};
  EXPECT_TRUE(setup.probe.evaluateIntermediateConstraintViolation());
  EXPECT_EQ(setup.probe.m_outputHistory.back().optimizerOutput.intermConstrVio, 0.0);
  EXPECT_TRUE(setup.log.channel->has("with model index 1 of a path constraint; that constraint is skipped",
                                     OutputChannel::WARNING));
  EXPECT_TRUE(setup.probe.m_additionalConstraintTimePoints[0].empty());
}

TEST(IntermediateViolation, FailedRefinedSimulationIsNotSatisfied)
{
  // The simulation stops early: what it left shows no violation, and yet the check fails.
  Check setup({{path(1, 0, 1)}}, {{pointOf(1, 0), pointOf(1, 1)}});
  setup.answer.succeeded = false;
  setup.answer.stages[0].integrator.states = {state(1, {0, 0.1}, {0.5, 0.5})};
  setup.probe.m_outputHistory.back().optimizerOutput.intermConstrVio = 123.0;
  setup.probe.m_problemInput.optimizerInput.intermConstraintViolationTolerance = 1e9;
  EXPECT_FALSE(setup.probe.evaluateIntermediateConstraintViolation());
  EXPECT_TRUE(setup.log.channel->has("the refined simulation failed", OutputChannel::ERROR));
  // The violation could not be measured (NaN, not the 0 the truncated trajectory would give);
  // the run's own trajectories stay.
  EXPECT_TRUE(std::isnan(setup.probe.m_outputHistory.back().optimizerOutput.intermConstrVio));
  EXPECT_EQ(setup.probe.m_outputHistory.back().stages[0].integrator.states[0].esoIndex, 9);
  EXPECT_FALSE(setup.log.channel->has("intermediate constraint violation: ", OutputChannel::STANDARD));
}
