// A hand-driven forward sweep (explicit Euler) over the decay fixture: recorded values, gradients,
// trajectories and the stage output records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "AdjointSupport.hpp"

namespace stage_sweep_test {

using namespace stest;

namespace
{
// The sweep of the adjoint tests, without its trace.
using ExposedStage = ReverseStage;
void eulerSweep(ExposedStage& stage, int m) { forwardEuler(stage, m); }

// Shared fixture with four sensitivity parameters, in the stage's order: x0, the two values of k,
// and the duration. The handles to x0 and duration stay here, so a test can compare them with what
// the stage reports.
struct DecayStage
{
  std::shared_ptr<GenericEso> eso = kelm("decay");
  InitialValueParameter::Ptr x0 = userInitial(0, 1.2, true);
  DurationParameter::Ptr duration = std::make_shared<DurationParameter>(1.5);
  std::shared_ptr<ExposedStage> stage;
  DecayStage()
  {
    // k (eso index 1) is piecewise constant: 2 on the first half of the stage, 1 on the second.
    Control k = makeControl(1, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {2.0, 1.0}, 1.5)});
    // The extra grid point 0.25 merges with k's switch points 0, 0.5 and 1. Scaled by the duration
    // 1.5, these four fractions become the times 0, 0.375, 0.75 and 1.5.
    stage = std::make_shared<ExposedStage>(eso, std::vector<Control>{k}, std::vector<InitialValueParameter::Ptr>{x0},
                                           duration, std::vector<double>{0.25});
    // The return value is the index of the constraint's time on the global grid. The constraints
    // sit at indices 1, 3 and 0; index 2, where k switches, gets none and therefore has no record.
    EXPECT_EQ(stage->addNonlinearConstraint(0, 0, 0.25, 0.0), 1u); // global grid [0, 0.375, 0.75, 1.5]
    EXPECT_EQ(stage->addNonlinearConstraint(0, 1, 1.0, 0.0), 3u);
    EXPECT_EQ(stage->addNonlinearConstraint(0, 2, 0.0, 0.0), 0u);
  }
};
} // namespace

// Sweeps once at the nominal parameters and keeps those records, then sweeps twice per parameter
// to form central differences of the recorded values. The recorded gradients must match these
// differences at every constrained time index.
TEST(StageSweep, RecordedGradientsAgreeWithFiniteDifferencesOfRecordedValues)
{
  DecayStage d;
  ExposedStage& stage = *d.stage;
  eulerSweep(stage, 200);
  // Held by value, because the later sweeps with shifted parameters refill the stage's own
  // records.
  auto records = stage.getIntOptData()[0];
  ASSERT_EQ(records.size(), 3u);

  // Values against the closed form of the exact solution (Euler error of order 1e-3).
  EXPECT_NEAR(records.at(0).values.data[0], 1.2, 1e-15);
  EXPECT_NEAR(records.at(1).values.data[0], 1.2 * std::exp(-2.0 * 0.375), 5e-3);
  // k is 2 for the first 0.75 time units and 1 for the second 0.75, so the exponent is -1.5 - 0.75
  // = -2.25 and the end value is about 0.126.
  EXPECT_NEAR(records.at(3).values.data[0], 1.2 * std::exp(-2.0 * 0.75 - 1.0 * 0.75), 5e-3);

  // Active parameters at each point: x0 (0), first k (1), duration (3); the second k (2) joins
  // at the switch in the middle of the stage.
  EXPECT_EQ(records.at(0).sensParamIndices, (std::vector<unsigned>{0, 1, 3}));
  EXPECT_EQ(records.at(1).sensParamIndices, (std::vector<unsigned>{0, 1, 3}));
  EXPECT_EQ(records.at(3).sensParamIndices, (std::vector<unsigned>{0, 1, 2, 3}));
  EXPECT_EQ(records.at(3).decVarIndices, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(records.at(3).numSensParams, 4u);
  // One gradient entry per active parameter, since each record here holds the single state x.
  EXPECT_EQ(records.at(3).gradients.size, 4u);

  std::vector<Parameter::Ptr> params;
  stage.getSensitivityParameters(params);
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[3], d.duration);
  const double eps = 1e-6;
  for (std::size_t p = 0; p < params.size(); ++p) {
    const double v = params[p]->getParameterValue();
    params[p]->setParameterValue(v + eps);
    eulerSweep(stage, 200);
    auto plus = stage.getIntOptData()[0];
    params[p]->setParameterValue(v - eps);
    eulerSweep(stage, 200);
    auto minus = stage.getIntOptData()[0];
    // Restore the value before the next parameter is shifted, so that each difference varies one
    // parameter alone.
    params[p]->setParameterValue(v);
    for (auto const& [key, record] : records) {
      // Records are paired by time index, not by time: shifting the duration moves the physical
      // time of the later points but leaves their indices unchanged.
      const double fd = (plus.at(key).values.data[0] - minus.at(key).values.data[0]) / (2 * eps);
      // Gradients are stored by position in sensParamIndices, not by parameter number. A parameter
      // missing from the list counts as derivative 0; the second k at time indices 0 and 1 is such
      // a case, as it acts only after the switch.
      auto it = std::find(record.sensParamIndices.begin(), record.sensParamIndices.end(), static_cast<unsigned>(p));
      const double grad = it == record.sensParamIndices.end()
                              ? 0.0
                              : record.gradients.data[it - record.sensParamIndices.begin()];
      // The tolerance is absolute near zero and relative for large derivatives, so a missing
      // parameter still has to show a difference quotient below about 1e-6.
      EXPECT_NEAR(grad, fd, 1e-6 * (1.0 + std::fabs(fd))) << "parameter " << p << " at time index " << key;
    }
  }
  // The derivatives are not trivial: the end value depends on every parameter.
  for (unsigned k = 0; k < 4; ++k) {
    EXPECT_GT(std::fabs(records.at(3).gradients.data[k]), 1e-3) << k;
  }
}

TEST(StageSweep, InitialSensitivitiesAtTheFirstGridPointAndMappedInitialValues)
{
  DecayStage d;
  ExposedStage& stage = *d.stage;
  stage.initializeForFirstIntegration();
  utils::Array<double> x(1u, 0.0);
  // Three entries for the three parameters active on the first interval. The -1 filling shows that
  // the zeros expected below are really written.
  utils::Array<double> s(3u, -1.0);
  stage.evaluateInitialValues(x, s); // time index 0: nothing recorded
  EXPECT_EQ(x.data[0], 1.2);
  // The derivative of x(0) is 1 with respect to x0 and 0 with respect to the first k and the
  // duration.
  EXPECT_EQ((std::vector<double>(s.data, s.data + 3)), (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(stage.getIntOptData()[0].at(0).numSensParams, 0u);
  stage.initializeForNewIntegrationStep();
  ASSERT_EQ(stage.getTimeIndex(), 1u);
  // With the time index now at 1, the same call fills the record of grid point 0, where the new
  // interval starts, and must not advance the index itself.
  stage.evaluateInitialValues(x, s);
  EXPECT_EQ(stage.getTimeIndex(), 1u);
  auto record = stage.getIntOptData()[0].at(0);
  EXPECT_EQ(record.numSensParams, 3u);
  EXPECT_EQ((std::vector<double>(record.gradients.data, record.gradients.data + 3)),
            (std::vector<double>{1.0, 0.0, 0.0}));

  // Mapping: a user-given initial value is kept, an unknown index ignored, others taken.
  auto dae = kelm("dae");
  auto a = userInitial(0, 1.5, false);
  auto daeStage = std::make_shared<IntegratorSingleStageMetaData>(
      dae, std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{a}, std::make_shared<DurationParameter>(1.0),
      std::vector<double>{});
  std::vector<double> mapped = {5.0, 6.0, 7.0};
  // Value i belongs to eso index i here. Index 0 keeps the user's 1.5 instead of 5, index 1 has no
  // initial value so 6 is dropped, and index 2 takes 7, which shows up as the second initial-value
  // parameter.
  daeStage->setMappingValues(utils::Array<double>(3u, mapped.data()), {0, 1, 2});
  std::vector<InitialValueParameter::Ptr> initials;
  daeStage->getInitialValueParameter(initials);
  EXPECT_EQ(initials[0]->getParameterValue(), 1.5);
  EXPECT_EQ(initials[1]->getParameterValue(), 7.0);
  double values[2];
  // The model has to hold the resulting values as well, not just the parameters.
  dae->getDifferentialVariableValues(2, values);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(values[1], 7.0);
}

TEST(StageSweep, StageOutputRecordsTheTrajectoriesDurationsAndInputs)
{
  DecayStage d;
  ExposedStage& stage = *d.stage;
  eulerSweep(stage, 20);
  auto outputs = stage.getOutput();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].stageGrid.empty());
  // Integrator metadata alone fills just the integrator part of the output; the optimizer part
  // stays empty.
  EXPECT_TRUE(outputs[0].optimizer.objective.name.empty());
  EXPECT_TRUE(outputs[0].optimizer.nonlinearConstraints.empty());
  auto const& out = outputs[0].integrator;
  EXPECT_EQ(out.controls.size(), 1u);
  ASSERT_EQ(out.initials.size(), 1u);
  ASSERT_EQ(out.durations.size(), 1u);
  EXPECT_EQ(out.durations[0].name, "durations");
  EXPECT_EQ(out.durations[0].value, 1.5);
  EXPECT_TRUE(out.durations[0].isInvariant);
  ASSERT_EQ(out.durations[0].grids.size(), 1u);
  EXPECT_EQ(out.durations[0].grids[0].values, (std::vector<double>{1.5}));
  EXPECT_EQ(out.durations[0].grids[0].lagrangeMultipliers, (std::vector<double>{0.0}));
  EXPECT_FALSE(out.durations[0].grids[0].firstSensitivities.empty());

  std::vector<double> grid = stage.getGlobalGrid();
  ASSERT_EQ(grid.size(), 4u);
  ASSERT_EQ(out.states.size(), 1u);
  EXPECT_EQ(out.states[0].name, "x");
  EXPECT_EQ(out.states[0].esoIndex, 0);
  // The trajectory covers all four global grid points, whereas optimizer records exist just at
  // indices 0, 1 and 3.
  EXPECT_EQ(out.states[0].grid.timePoints, grid);
  auto records = stage.getIntOptData()[0];
  ASSERT_EQ(out.states[0].grid.values.size(), 4u);
  EXPECT_EQ(out.states[0].grid.values[1], records.at(1).values.data[0]);
  EXPECT_EQ(out.states[0].grid.values[3], records.at(3).values.data[0]);
  // Index 2 has no record to compare with, so the check uses the decay itself: x at 0.75 must
  // exceed x at 1.5.
  EXPECT_GT(out.states[0].grid.values[2], out.states[0].grid.values[3]);
  ASSERT_EQ(out.adjoints.size(), 1u);
  EXPECT_EQ(out.adjoints[0].timePoints, grid);
  // No reverse sweep has run, so the adjoint trajectory is one zero per grid point.
  EXPECT_EQ(out.adjoints[0].values, (std::vector<double>(4, 0.0)));
  EXPECT_TRUE(out.adjoints2ndOrder.timePoints.empty());
  EXPECT_TRUE(out.adjoints2ndOrder.values.empty());

  // Points the observer never saw read 0.
  auto fresh = std::make_shared<IntegratorSingleStageMetaData>(
      kelm("decay"), std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{},
      std::make_shared<DurationParameter>(1.0), std::vector<double>{});
  // Four plot intervals give five grid points, indices 0 to 4. The observer is then fed directly
  // at both ends, without any integration.
  fresh->setPlotGrid(4, {});
  fresh->activatePlotGrid();
  fresh->createGlobalGrid();
  ASSERT_EQ(fresh->getGlobalGrid().size(), 5u);
  std::vector<double> x0 = {3.0}, x4 = {-2.0};
  fresh->getObserver()->setStates(0, utils::Array<double>(1u, x0.data()));
  fresh->getObserver()->setStates(4, utils::Array<double>(1u, x4.data()));
  EXPECT_EQ(fresh->getStateTrajectory(0), (std::vector<double>{3.0, 0.0, 0.0, 0.0, -2.0}));
  auto plain = fresh->getStageOutput();
  EXPECT_TRUE(plain.controls.empty());
  EXPECT_TRUE(plain.initials.empty());
}

} // namespace stage_sweep_test
