// A stage and a two-stage chain built by the factories from resolved records alone, integrated
// with Zolt: the recorded constraint values and gradients equal those of the same problem built
// by hand, and agree with finite differences (single stage) and the closed form (chain).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DriverTestSupport.hpp"
#include "IntegrationTables.hpp"
#include "driver/ConstraintFactory.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "model/EsoUtilities.hpp"

using namespace dtest;

namespace
{
// ---------------------------------------------------------------------------------------------
// The single stage: the dae fixture (F0 = Y - A sin B, F1 = 2 A' + k1 A - Y, F2 = B' - k1 A +
// k2 B^2) over 2 time units, k1 (eso index 3) piecewise constant on two intervals, k2 (4) time
// invariant, A(0) (0) free, B(0) from the model; a path constraint on B, an end point on Y and a
// point on A.
struct DaeValues
{
  // One value for each half of the stage.
  std::vector<double> k1 = {0.3, 0.6};
  double k2 = 2.0;
  double A0 = 1.0;
  // Feeds the k1 grid, the k2 grid and the stage duration alike, so moving it keeps the three
  // consistent.
  double duration = 2.0;
  // Makes the duration a decision variable, the fifth of this stage.
  int durationSensType = 2;
};

// The stage grid adds 0.25 to the control's points 0, 0.5 and 1, so the problem grid becomes 0,
// 0.25, 0.5, 1.
StageInput daeRecord(DaeValues const& v)
{
  return stageInput(stest::kelm("dae"),
                    {controlInput(3, 2, gridInput(PWC, {0.0, 0.5, 1.0}, v.k1, v.duration)),
                     invariantInput(4, 2, v.k2, v.duration)},
                    {initialInput(0, 2, v.A0)}, durationInput(v.duration, v.durationSensType, 0.5, 4.0), {0.25});
}

// The path constraint on B expands to one point per problem grid time, four in total. With the end
// point on Y and the point on A that makes six entries. The 0.0 passed for the end point is not
// its time: it is recorded at 1.
std::vector<ConstraintInput> daeConstraints()
{
  return {constraintInput(PATH, 2, 0.0, -10.0, 10.0), constraintInput(ENDPOINT, 1, 0.0),
          constraintInput(POINT, 0, 0.25, 0.0, 5.0)};
}

// Keeps the logger together with the stage that reports to it, so a test can read the counts after
// the integration.
struct BuiltStage
{
  IntegratorSingleStageMetaData::Ptr stage;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
};

BuiltStage factoryDaeStage(DaeValues const& v)
{
  BuiltStage b;
  IntegratorMetaDataFactory factory;
  factory.setLogger(b.logger);
  // The stage has to be created before the constraints, because getProblemGrid returns the grid
  // that this call worked out and the path constraint is expanded over it.
  b.stage = factory.createIntegratorSingleStageMetaData(daeRecord(v));
  ConstraintFactory constraints;
  constraints.setLogger(b.logger);
  addConstraints(*b.stage, constraints.createConstraintVector(daeConstraints(), factory.getProblemGrid().at(0)));
  return b;
}

// Writes out by hand what the factories should derive: the merged time grid, the expanded path
// constraint and the normalized constraint times. Changes to daeRecord or daeConstraints need the
// same change here.
BuiltStage handDaeStage(DaeValues const& v)
{
  BuiltStage b;
  auto eso = stest::kelm("dae");
  Control k1 = handControl(3, {0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, v.k1, v.duration);
  Control k2 = handControl(4, {0.0, 1.0}, PIECEWISE_CONSTANT, {v.k2}, v.duration, true);
  auto duration = std::make_shared<DurationParameter>(v.duration);
  duration->setParameterSensActivity(true);
  b.stage = std::make_shared<IntegratorSingleStageMetaData>(eso, std::vector<Control>{k1, k2},
                                                            std::vector<InitialValueParameter::Ptr>{handInitial(0, v.A0, eso)},
                                                            duration, std::vector<double>{0.0, 0.25, 0.5, 1.0});
  b.stage->setLogger(b.logger);
  std::vector<StatePointConstraint> constraints;
  for (double t : {0.0, 0.25, 0.5, 1.0}) {
    StatePointConstraint c;
    c.setEsoIndex(2);
    c.setTime(t);
    constraints.push_back(c);
    // At 0.25 the same record is reused for A: it keeps its time, and push_back has already copied
    // the entry for B. The exact comparison is fine because t comes from the same literal.
    if (t == 0.25) {
      c.setEsoIndex(0);
      constraints.push_back(c);
    }
  }
  StatePointConstraint end;
  end.setEsoIndex(1);
  end.setTime(1.0);
  constraints.push_back(end);
  addConstraints(*b.stage, constraints);
  return b;
}

// The integration fills the stage's optimization data, so the table can be read only afterwards.
Table integratedTable(BuiltStage const& b)
{
  integrate(b.stage, b.logger);
  return table(b.stage->getIntOptData().at(0));
}

// ---------------------------------------------------------------------------------------------
// The chain: two decay stages (x' = -k x). Stage 0 lasts 1 with k = 2 then 1 on its halves and
// x(0) = 1.2 free; stage 1 lasts 1.5 with k = 0.5 time invariant and starts where stage 0 ends.
StageInput chainRecord()
{
  // The top record serves as a container: its stages and mappings describe the chain. Stage 1 has
  // no initial value record, since its start comes from stage 0 through the mapping.
  StageInput top;
  top.stages = {stageInput(stest::kelm("decay"), {controlInput(1, 2, gridInput(PWC, {0.0, 0.5, 1.0}, {2.0, 1.0}, 1.0))},
                           {initialInput(0, 2, 1.2)}, durationInput(1.0, 0)),
                stageInput(stest::kelm("decay"), {invariantInput(1, 2, 0.5, 1.5)}, {}, durationInput(1.5, 0), {0.5})};
  FactoryInput::MappingInput mapping;
  // Both models have a single state and a single equation, so index 0 maps to index 0.
  mapping.variableIndexMap = {{0u, 0u}};
  mapping.equationIndexMap = {{0u, 0u}};
  top.mappings = {mapping};
  return top;
}

struct BuiltChain
{
  IntegratorMultiStageMetaData::Ptr md;
  std::vector<IntegratorSingleStageMetaData::Ptr> stages;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
};

BuiltChain buildChain()
{
  BuiltChain b;
  IntegratorMetaDataFactory factory;
  factory.setLogger(b.logger);
  const StageInput top = chainRecord();
  // The multi-stage object is built around these same stage pointers, so constraints added to
  // b.stages below also belong to the chain.
  b.stages = factory.createIntegratorSingleStageMetaDataVector(top.stages);
  b.md = factory.createIntegratorMultiStageMetaData(top, b.stages);
  const auto grids = factory.getProblemGrid();
  const ConstraintFactory constraints;
  addConstraints(*b.stages[0], constraints.createConstraintVector({constraintInput(ENDPOINT, 0, 0.0)}, grids.at(0)));
  // Stage 1's problem grid is 0, 0.5, 1, so the path constraint gives three points there, matching
  // the loop in handChain.
  addConstraints(*b.stages[1], constraints.createConstraintVector({constraintInput(PATH, 0, 0.0)}, grids.at(1)));
  return b;
}

BuiltChain handChain()
{
  BuiltChain b;
  auto eso0 = stest::kelm("decay");
  auto eso1 = stest::kelm("decay");
  auto d0 = std::make_shared<DurationParameter>(1.0);
  auto d1 = std::make_shared<DurationParameter>(1.5);
  // Counterpart of sensType 0 in the records: the durations are neither decision variables nor
  // given sensitivities.
  for (auto const& d : {d0, d1}) {
    d->setWithSensitivity(false);
    d->setIsDecisionVariable(false);
    d->setParameterSensActivity(true);
  }
  b.stages = {std::make_shared<IntegratorSingleStageMetaData>(
                  eso0, std::vector<Control>{handControl(1, {0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {2.0, 1.0}, 1.0)},
                  std::vector<InitialValueParameter::Ptr>{handInitial(0, 1.2, eso0)}, d0,
                  std::vector<double>{0.0, 0.5, 1.0}),
              std::make_shared<IntegratorSingleStageMetaData>(
                  eso1, std::vector<Control>{handControl(1, {0.0, 1.0}, PIECEWISE_CONSTANT, {0.5}, 1.5, true)},
                  std::vector<InitialValueParameter::Ptr>{}, d1, std::vector<double>{0.0, 0.5, 1.0})};
  auto mapping = std::make_shared<SingleShootingMapping>();
  mapping->setIndexMaps({{0u, 0u}}, {{0u, 0u}});
  // Two stages need one mapping, which links the end of the first to the start of the second.
  b.md = std::make_shared<IntegratorMultiStageMetaData>(std::vector<std::shared_ptr<Mapping>>{mapping}, b.stages);
  b.md->setLogger(b.logger);
  for (auto const& s : b.stages) {
    s->setLogger(b.logger);
  }
  b.stages[0]->addNonlinearConstraint(0, 0, 1.0, 0.0);
  for (unsigned i = 0; i < 3; ++i) {
    // Times are normalized to the stage: i = 0, 1, 2 gives 0, 0.5 and 1, whatever the stage's
    // length of 1.5.
    b.stages[1]->addNonlinearConstraint(0, i, 0.5 * i, 0.0);
  }
  return b;
}
} // namespace

// Two independent checks: equality with the hand-built stage covers what the factories assemble,
// and finite differences cover the gradients, which both stages could otherwise get wrong in the
// same way.
TEST(FactoryBuiltStages, DaeStageFromRecordsMatchesTheHandBuiltStageAndFiniteDifferences)
{
  const DaeValues v;
  BuiltStage factoryBuilt = factoryDaeStage(v);
  BuiltStage handBuilt = handDaeStage(v);
  const Table fromFactory = integratedTable(factoryBuilt);
  const Table byHand = integratedTable(handBuilt);
  expectSameTables(fromFactory, byHand, "factory against hand");
  // k1 on both intervals, k2, A(0) and the duration.
  EXPECT_EQ(factoryBuilt.stage->getNumDecisionVariables(), 5u);
  EXPECT_EQ(handBuilt.stage->getNumDecisionVariables(), 5u);
  EXPECT_EQ(factoryBuilt.stage->getNumSensitivityParameters(), handBuilt.stage->getNumSensitivityParameters());
  EXPECT_GT(factoryBuilt.logger->getRhsCalls(), 0) << "the stage reports through the factory's logger";

  // Constraint points: B on the problem grid 0, 0.25, 0.5, 1; A at 0.25; Y at 1.
  ASSERT_EQ(fromFactory.size(), 6u);
  // Keys are time index and eso index, so {1, 0} is A at the second grid point and {3, 1} is Y at
  // the last.
  ASSERT_EQ(fromFactory.count({1, 0}), 1u);
  EXPECT_EQ(fromFactory.at({1, 0}).time, 0.25);
  ASSERT_EQ(fromFactory.count({3, 1}), 1u);
  EXPECT_EQ(fromFactory.at({3, 1}).time, 1.0);

  // Columns: the sensitivity parameters of the stage, each a record value to move.
  std::vector<Parameter::Ptr> parameters;
  // The position in this list is the column index used in the recorded gradients.
  factoryBuilt.stage->getSensitivityParameters(parameters);
  std::vector<InitialValueParameter::Ptr> initials;
  factoryBuilt.stage->getInitialValueParameter(initials);
  auto& controls = factoryBuilt.stage->getControls();
  // Pairs a parameter of the built stage with the record value it came from, so its gradient
  // column can be compared with a rebuilt and newly integrated stage.
  const std::vector<std::pair<Parameter*, std::function<void(DaeValues&, double)>>> moves = {
      {controls[0].getParameterizationGrid(0)->getControlParameter(0).get(), [](DaeValues& w, double h) { w.k1[0] += h; }},
      {controls[0].getParameterizationGrid(0)->getControlParameter(1).get(), [](DaeValues& w, double h) { w.k1[1] += h; }},
      {controls[1].getParameterizationGrid(0)->getControlParameter(0).get(), [](DaeValues& w, double h) { w.k2 += h; }},
      {initials.at(0).get(), [](DaeValues& w, double h) { w.A0 += h; }},
      {factoryBuilt.stage->getGlobalDurationParameter().get(), [](DaeValues& w, double h) { w.duration += h; }},
  };
  // Equal counts, together with the lookup of each pointer below, ensure that no sensitivity
  // parameter goes unchecked.
  ASSERT_EQ(parameters.size(), moves.size());
  // The error of a central difference shrinks with h squared, about 1e-8 here, which leaves room
  // below the 1e-6 tolerance.
  const double h = 1e-4;
  int nonzero = 0;
  for (auto const& [parameter, move] : moves) {
    int index = -1;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      // Matched by pointer identity, so the test does not depend on the order in which the stage
      // lists its parameters.
      if (parameters[i].get() == parameter) {
        index = static_cast<int>(i);
      }
    }
    ASSERT_GE(index, 0) << "a moved value is no sensitivity parameter";
    DaeValues up = v, down = v;
    move(up, h);
    move(down, -h);
    // The rebuilt stage keeps the time points of the unmoved one (normalized), so the entries match.
    const Table plus = integratedTable(factoryDaeStage(up));
    const Table minus = integratedTable(factoryDaeStage(down));
    for (auto const& [key, entry] : fromFactory) {
      const double fd = (plus.at(key).value - minus.at(key).value) / (2 * h);
      auto column = entry.gradient.find(static_cast<unsigned>(index));
      // A column absent from the sparse gradient means zero, and the finite difference must then
      // be close to zero too.
      const double gradient = column == entry.gradient.end() ? 0.0 : column->second;
      // Absolute for small derivatives and relative for large ones: a difference of 3 allows an
      // error of 4e-6.
      EXPECT_NEAR(gradient, fd, 1e-6 * (1.0 + std::fabs(fd)))
          << "parameter " << index << " at t = " << entry.time << ", eso index " << key.second;
      nonzero += std::fabs(fd) > 1e-3;
    }
  }
  // Six entries times five parameters give 30 comparisons. Requiring more than 15 clear
  // derivatives keeps the test from passing on zeros that merely agree.
  EXPECT_GT(nonzero, 15) << "the differences see the parameters";
}

TEST(FactoryBuiltStages, ChainFromRecordsMatchesTheHandBuiltChainAndTheClosedForm)
{
  BuiltChain factoryBuilt = buildChain();
  BuiltChain byHand = handChain();
  integrate(factoryBuilt.md, factoryBuilt.logger);
  integrate(byHand.md, byHand.logger);
  // Stage 0 has x(0) and two values of k, stage 1 just its k. The fixed durations add nothing.
  EXPECT_EQ(factoryBuilt.stages[0]->getNumDecisionVariables(), 3u);
  EXPECT_EQ(factoryBuilt.stages[1]->getNumDecisionVariables(), 1u);
  for (unsigned s = 0; s < 2; ++s) {
    expectSameTables(table(factoryBuilt.stages[s]->getIntOptData().at(0)), table(byHand.stages[s]->getIntOptData().at(0)),
                     "stage " + std::to_string(s));
    // The multi-stage object holds separate data for a stage: derivatives with respect to the
    // parameters of the stage before it.
    expectSameTables(table(factoryBuilt.md->getIntOptData().at(s)), table(byHand.md->getIntOptData().at(s)),
                     "coupling of stage " + std::to_string(s));
  }

  // Closed form: x(1) = 1.2 e^(-1.5) at the end of stage 0, then x = x(1) e^(-0.5 t) in stage 1.
  const double end0 = 1.2 * std::exp(-1.5);
  // The exponent is 2 * 0.5 + 1 * 0.5 = 1.5, the sum of k times length over the two halves.
  const Table stage0 = table(factoryBuilt.stages[0]->getIntOptData().at(0));
  ASSERT_EQ(stage0.count({2, 0}), 1u);
  const Entry& e0 = stage0.at({2, 0});
  EXPECT_EQ(e0.time, 1.0);
  EXPECT_NEAR(e0.value, end0, 1e-11);
  // Own parameters of stage 0: x(0), k on the first half, k on the second half.
  std::map<unsigned, double> expected0 = {{0, std::exp(-1.5)}, {1, -0.5 * end0}, {2, -0.5 * end0}};
  // Each k acts for half a time unit, so its derivative is -0.5 times the end value, the same for
  // both halves.
  ASSERT_EQ(e0.gradient.size(), 3u);
  for (auto const& [index, value] : e0.gradient) {
    EXPECT_NEAR(value, expected0.at(index), 1e-11) << "stage 0 parameter " << index;
  }

  const Table stage1 = table(factoryBuilt.stages[1]->getIntOptData().at(0));
  const Table coupling1 = table(factoryBuilt.md->getIntOptData().at(1));
  for (unsigned timeIndex = 0; timeIndex < 3; ++timeIndex) {
    const double tau = 0.5 * timeIndex;
    // The recorded times are normalized, but the decay runs in stage time: 0, 0.75 and 1.5.
    const double t = 1.5 * tau;
    const double x = end0 * std::exp(-0.5 * t);
    ASSERT_EQ(stage1.count({timeIndex, 0}), 1u) << tau;
    const Entry& own = stage1.at({timeIndex, 0});
    EXPECT_EQ(own.time, tau);
    EXPECT_NEAR(own.value, x, 1e-11) << tau;
    // Own parameter: k of stage 1.
    ASSERT_EQ(own.gradient.size(), 1u) << tau;
    EXPECT_NEAR(own.gradient.begin()->second, -t * x, 1e-11) << tau;
    // Through the mapping: stage 0's parameters.
    ASSERT_EQ(coupling1.count({timeIndex, 0}), 1u) << tau;
    const Entry& carried = coupling1.at({timeIndex, 0});
    // Both tables record the same state, so the values must agree exactly, not just closely.
    EXPECT_EQ(carried.value, own.value) << tau;
    ASSERT_EQ(carried.gradient.size(), 3u) << tau;
    // x is linear in x(0), so this derivative is the decay factor over both stages; at the end of
    // stage 1 it is e^(-2.25).
    EXPECT_NEAR(carried.gradient.at(0), std::exp(-1.5 - 0.5 * t), 1e-11) << tau;
    // Stage 1 multiplies the end value of stage 0 by a factor that does not depend on stage 0's k,
    // so the -0.5 carries over unchanged.
    EXPECT_NEAR(carried.gradient.at(1), -0.5 * x, 1e-11) << tau;
    EXPECT_NEAR(carried.gradient.at(2), -0.5 * x, 1e-11) << tau;
  }
}
