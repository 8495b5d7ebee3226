// Switching functions dH/du from stored states and adjoints, the algebraic adjoints of a DAE and
// the set-up of the adjoint run.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>

#include "AdaptationTestSupport.hpp"
#include "driver/DriverTestSupport.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "model/KelmGenericEso.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace
{
using atest::Probe;
using atest::state;

std::shared_ptr<GenericEso> model(const char* name)
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(name));
}

} // namespace

TEST(SwitchingFunctions, HamiltonianDerivativeAlongTheStoredTrajectories)
{
  // sw_ode: F0 = der_x0 - x1*u, F1 = der_x1 - u^2 - w*x0; model indices x0 0, x1 1, u 2, w 3.
  // So dH/du = lambda0 * (-x1) + lambda1 * (-2u). u has two grids on [0, 1] and [1, 2]; w is no
  // decision variable.
  auto u = dtest::controlInput(2, 2, dtest::gridInput(1, {0, 0.5, 1}, {0.5, -0.4}, 1.0));
  u.grids.push_back(dtest::gridInput(1, {0, 1}, {1.5}, 1.0));
  auto w = dtest::controlInput(3, 0, dtest::gridInput(1, {0, 1}, {0.1}, 2.0));
  auto stage = dtest::stageInput(model("sw_ode"), {u, w}, {}, dtest::durationInput(2.0, 0), {0.0, 1.0});
  Probe probe(atest::problemWithStages({stage}));

  const std::vector<double> times{0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
  auto x0 = [](double t) { return 1.0 + 0.3 * t; };
  auto x1 = [](double t) { return std::sin(t); };
  auto l0 = [](double t) { return 2.0 - t * t; };
  auto l1 = [](double t) { return 0.5 * t - 0.3; };
  RuvoOutput::Output run;
  run.stages.resize(1);
  std::vector<double> v0, v1, a0, a1;
  for (double t : times) {
    v0.push_back(x0(t));
    v1.push_back(x1(t));
    a0.push_back(l0(t));
    a1.push_back(l1(t));
  }
  run.stages[0].integrator.states = {state(0, times, v0), state(1, times, v1)};
  run.stages[0].integrator.adjoints = {{times, a0}, {times, a1}};
  probe.m_outputHistory = {run};
  probe.m_adjointsCurrent = true;

  const IterativeDynOpt::SwitchingFunctions result = probe.getDfDu();
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].size(), 2u);
  // w: an entry with one empty map.
  ASSERT_EQ(result[0].at(3).size(), 1u);
  EXPECT_TRUE(result[0].at(3)[0].empty());

  auto uAt = [](double t) { return t < 0.5 ? std::vector<double>{0.5} : t < 1.0 ? std::vector<double>{-0.4}
                                                                                 : std::vector<double>{1.5}; };
  const auto& maps = result[0].at(2);
  ASSERT_EQ(maps.size(), 2u);
  for (std::size_t g = 0; g < 2; ++g) {
    ASSERT_EQ(maps[g].size(), 5u) << g;
    for (auto const& [key, value] : maps[g]) {
      const double t = g + key; // both grids last 1
      std::vector<double> controls = uAt(t);
      // At the joins of the control's pieces either neighbour's value may be set.
      for (double join : {0.5, 1.0}) {
        if (std::fabs(t - join) < 1e-12) {
          controls = {uAt(join - 0.1)[0], uAt(join + 0.1)[0]};
        }
      }
      bool matched = false;
      for (double uValue : controls) {
        const double expected = -l0(t) * x1(t) - 2.0 * uValue * l1(t);
        matched = matched || std::fabs(value - expected) < 1e-12;
      }
      EXPECT_TRUE(matched) << "grid " << g << " key " << key << " value " << value;
    }
  }
  EXPECT_EQ(maps[0].begin()->first, 0.0);
  EXPECT_EQ(maps[1].rbegin()->first, 1.0);
}

TEST(SwitchingFunctions, AlgebraicAdjointsOfADae)
{
  // sw_dae: x = [x0, x1, y0, y1], u at model index 4.
  auto u = dtest::controlInput(4, 2, dtest::gridInput(1, {0, 1}, {0.2}, 1.0));
  auto stageInput = dtest::stageInput(model("sw_dae"), {u}, {}, dtest::durationInput(1.0, 0), {0.0, 1.0});
  IntegratorMetaDataFactory factory;
  const std::shared_ptr<IntegratorMetaData> metaData = factory.createIntegratorMetaData(stageInput);
  metaData->initializeForFirstIntegration();
  const double x[4] = {1.5, 0.7, 0.3, -0.2};
  metaData->getGenericEso()->setStateValues(4, x);
  metaData->setControlsToEso();
  utils::Array<double> adjoints(4);
  adjoints.data[0] = 0.7;
  adjoints.data[1] = -1.3;
  adjoints.data[2] = 99.0;
  adjoints.data[3] = 99.0;
  Probe probe;
  probe.solveLinearSystemForAlgebraicAdjoints(metaData, adjoints);

  // By hand from the residuals: rows F0, F1 (differential), F2, F3 (algebraic); columns y0, y1.
  Eigen::Matrix2d faa;
  faa << 0.0, 1.0, 1.0, 0.5;
  Eigen::Matrix2d fda;
  fda << 0.0, -1.0, -x[0], 0.0;
  Eigen::Matrix2d mdd;
  mdd << 1.0, 0.0, 0.0, 2.0;
  Eigen::RowVector2d lambdaD(0.7, -1.3);
  const Eigen::RowVector2d r = -lambdaD * mdd.inverse() * fda * faa.inverse();
  // The differential adjoints stay; r follows the order of the matched equations: F2 determines
  // y1 (index 3), F3 determines y0 (index 2).
  EXPECT_DOUBLE_EQ(adjoints.data[0], 0.7);
  EXPECT_DOUBLE_EQ(adjoints.data[1], -1.3);
  EXPECT_NEAR(adjoints.data[3], r(0), 1e-14);
  EXPECT_NEAR(adjoints.data[2], r(1), 1e-14);
}

TEST(SwitchingFunctions, AdjointRunInputAndItsFailure)
{
  auto u = atest::control(0, {atest::grid(1, {0, 0.5, 1}, {0, 0}, 2.0), atest::grid(1, {0, 0.5, 1}, {0, 0}, 3.0)});
  ProblemInput input = atest::problemWithStages({atest::stageWith({u}), atest::stageWith({})});
  input.optimizerInput.type = 8;
  input.optimizerInput.integratorInput.type = 2;
  input.optimizerInput.integratorInput.order = FactoryInput::IntegratorInput::FIRST_FORWARD;
  input.optimizerInput.integratorInput.integratorOptions = {{"absolute tolerance", "1e-10"},
                                                             {"relative tolerance", "1e-6"}};
  input.integratorInput.integratorOptions = input.optimizerInput.integratorInput.integratorOptions;
  Probe probe(input);
  atest::Capture log;
  probe.setLogger(log.logger);
  RuvoOutput::Output run;
  run.stages.resize(2);
  run.stages[0].integrator.states = {state(0, {0, 5}, {1, 1})};
  probe.m_outputHistory = {run};

  std::vector<FactoryInput::OptimizerInput> seen;
  IterativeDynOpt::IntegrationRun answer;
  answer.succeeded = true;
  answer.stages.resize(2);
  answer.stages[0].integrator.states = {state(0, {0, 2.5, 5}, {2, 2, 2})};
  answer.stages[0].integrator.adjoints = {{{0, 2.5, 5}, {3, 3, 3}}};
  probe.adjointRun = [&](FactoryInput::OptimizerInput const& optimizer) {
    seen.push_back(optimizer);
    return answer;
  };
  probe.calculateAdjointVariables();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 6);
  EXPECT_EQ(seen[0].integratorInput.type, 0);
  EXPECT_EQ(seen[0].integratorInput.order, FactoryInput::IntegratorInput::FIRST_REVERSE);
  EXPECT_EQ(seen[0].integratorInput.integratorOptions.at("absolute tolerance"), "1e-8");
  EXPECT_EQ(seen[0].integratorInput.integratorOptions.at("relative tolerance"), "1e-6");
  EXPECT_EQ(probe.m_problemInput.optimizerInput.integratorInput.integratorOptions.at("absolute tolerance"), "1e-10");
  // Midpoints 0.5, 1.5, 2.75, 4.25 of the two grids, over the total 5.
  const auto& plot = seen[0].integratorInput.metaDataInput.stages[0].explicitPlotGrid;
  ASSERT_EQ(plot.size(), 4u);
  const std::vector<double> midpoints{0.1, 0.3, 0.55, 0.85};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(plot[k], midpoints[k], 1e-15);
  }
  EXPECT_TRUE(seen[0].integratorInput.metaDataInput.stages[1].explicitPlotGrid.empty());
  EXPECT_EQ(probe.m_outputHistory.back().stages[0].integrator.states[0].grid.values.size(), 3u);
  EXPECT_EQ(probe.m_outputHistory.back().stages[0].integrator.adjoints.size(), 1u);
  EXPECT_TRUE(probe.m_adjointsCurrent);

  // A failed adjoint run: a warning, the history keeps what it had, and no switching function
  // is built from the adjoints of the run before.
  answer.succeeded = false;
  answer.stages[0].integrator.states = {state(0, {0, 1}, {7, 7})};
  probe.calculateAdjointVariables();
  EXPECT_TRUE(log.channel->has("The adjoint integration for the switching functions failed", OutputChannel::WARNING));
  EXPECT_EQ(probe.m_outputHistory.back().stages[0].integrator.states[0].grid.values.size(), 3u);
  EXPECT_FALSE(probe.m_adjointsCurrent);
  const IterativeDynOpt::SwitchingFunctions functions = probe.getDfDu();
  ASSERT_EQ(functions.size(), 2u);
  ASSERT_EQ(functions[0].at(0).size(), 2u);
  EXPECT_TRUE(functions[0].at(0)[0].empty());
  EXPECT_TRUE(functions[0].at(0)[1].empty());
}
