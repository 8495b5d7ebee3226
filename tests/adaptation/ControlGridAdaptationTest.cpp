// Which control grids are refined between two runs, what their refinement objects are given and
// what comes back into the problem input.
#include <gtest/gtest.h>

#include "AdaptationTestSupport.hpp"

namespace
{
using atest::FakeRefinement;
using atest::Probe;

// Every refinement object the probe builds, in build order.
struct Fakes
{
  std::vector<std::shared_ptr<FakeRefinement>> made;
  void attach(Probe& probe)
  {
    probe.refinement = [this](FactoryInput::AdaptationInput const& adapt) {
      made.push_back(std::make_shared<FakeRefinement>(adapt.adaptType));
      return made.back();
    };
    made.clear();
    probe.resetRefinementInterface();
  }
};

atest::GridInput adaptable(int maxAdaptSteps, int adaptType = 0)
{
  auto g = atest::grid(1, {0, 0.5, 1}, {0.2, 0.4}, 1.0);
  g.adapt.maxAdaptSteps = maxAdaptSteps;
  g.adapt.adaptType = adaptType;
  return g;
}
} // namespace

TEST(ControlGridAdaptation, OnlyAdaptableGridsOfDecisionControlsAreRefined)
{
  auto fixedGrid = adaptable(3);
  fixedGrid.isFixed = true;
  auto fractional = atest::control(1, {adaptable(3)});
  fractional.sensType = FactoryInput::ParameterInput::FRACTIONAL;
  auto continuous = atest::control(2, {adaptable(3)});
  continuous.type = FactoryInput::ParameterInput::CONTINUOUS_CONTROL;
  auto invariant = atest::control(3, {adaptable(3)});
  invariant.type = FactoryInput::ParameterInput::TIME_INVARIANT;
  // Control 0: grid 0 refined, grid 1 never (maxAdaptSteps 0), grid 2 fixed.
  const auto stage = atest::stageWith(
      {atest::control(0, {adaptable(3), adaptable(0), fixedGrid}), fractional, continuous, invariant});
  ProblemInput input = atest::problemWithStages({stage});
  FactoryInput::ConstraintInput c;
  c.lagrangeMultiplier = 2.0;
  c.lagrangeMultiplierVector = {1.0};
  input.optimizerInput.optimizerMetaDataInput.stages[0].constraints = {c, c};
  input.optimizerInput.optimizerMetaDataInput.constraints = {c};

  Probe probe(input);
  atest::Capture log;
  probe.setLogger(log.logger);
  Fakes fakes;
  fakes.attach(probe);
  ASSERT_EQ(fakes.made.size(), 6u);
  ASSERT_EQ(probe.m_refinementInterfaces.size(), 1u);
  ASSERT_EQ(probe.m_refinementInterfaces[0].size(), 4u);
  EXPECT_EQ(probe.m_refinementInterfaces[0][0].size(), 3u);
  EXPECT_FALSE(probe.m_useSwitchingFunctions);

  probe.adaptControlGrid();
  const std::vector<int> meshCalls{1, 0, 0, 0, 0, 0};
  for (std::size_t k = 0; k < fakes.made.size(); ++k) {
    EXPECT_EQ(fakes.made[k]->meshCalls, meshCalls[k]) << k;
  }
  EXPECT_EQ(fakes.made[0]->dataCalls, 0); // a wavelet object gets no switching-function data
  EXPECT_EQ(fakes.made[0]->givenGrid, (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(fakes.made[0]->givenValues, (std::vector<double>{0.2, 0.4}));
  const auto& result = probe.m_problemInput.optimizerInput.integratorInput.metaDataInput.stages[0];
  EXPECT_EQ(result.controls[0].grids[0].timePoints, fakes.made[0]->refinedGrid);
  EXPECT_EQ(result.controls[0].grids[0].values, fakes.made[0]->refinedValues);
  EXPECT_EQ(result.controls[0].grids[0].adapt.maxAdaptSteps, 3); // other fields stay
  EXPECT_EQ(result.controls[0].grids[1].timePoints, (std::vector<double>{0, 0.5, 1}));
  // Stage constraints lose their multipliers; the global ones keep theirs.
  for (auto const& constraint : probe.m_problemInput.optimizerInput.optimizerMetaDataInput.stages[0].constraints) {
    EXPECT_EQ(constraint.lagrangeMultiplier, 0.0);
    EXPECT_TRUE(constraint.lagrangeMultiplierVector.empty());
  }
  EXPECT_EQ(probe.m_problemInput.optimizerInput.optimizerMetaDataInput.constraints[0].lagrangeMultiplier, 2.0);
  EXPECT_TRUE(log.channel->has("Adaptive Refinement of Grid 0 of Control 0on stage 0", OutputChannel::DEBUG));
  EXPECT_FALSE(log.channel->has("of Control 1", OutputChannel::DEBUG));
}

TEST(ControlGridAdaptation, StepLimitsOfEachGridAndSwitchingFunctionSamples)
{
  // One grid may be refined after the first run only, the other after the first three.
  const auto stage = atest::stageWith({atest::control(4, {adaptable(1, 1), adaptable(3, 0)})});
  Probe probe(atest::problemWithStages({stage}));
  Fakes fakes;
  fakes.attach(probe);
  EXPECT_TRUE(probe.m_useSwitchingFunctions);
  // Adjoints of the newest run are missing: the switching functions are built with empty maps.
  probe.m_adjointsCurrent = false;
  for (std::uint32_t step = 0; step < 4; ++step) {
    probe.m_step = step;
    probe.adaptControlGrid();
  }
  EXPECT_EQ(fakes.made[0]->meshCalls, 1);
  EXPECT_EQ(fakes.made[1]->meshCalls, 3);
  EXPECT_EQ(fakes.made[0]->dataCalls, 1);
  EXPECT_EQ(fakes.made[1]->dataCalls, 0);
  EXPECT_TRUE(fakes.made[0]->samples.empty());
  ASSERT_EQ(probe.m_switchingFunctions.size(), 1u);
  ASSERT_EQ(probe.m_switchingFunctions[0].at(4).size(), 2u);
}
