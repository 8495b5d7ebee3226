// Whole single stages integrated by the forward Zolt integrator over compiled fixture models:
// states against closed forms and an independent fine Runge-Kutta solution, sensitivities
// against finite differences of the integrated states, consistent DAE starts.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "HybrjRecorder.hpp"
#include "IntegratorTestSupport.hpp"
#include "integrators/BlockDaeInitialization.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/FullDaeInitialization.hpp"
#include "integrators/KLUSolver.hpp"

namespace forward_integrator_zolt_test {

using namespace itest;

namespace {

ForwardIntegratorZolt::Options zoltOptions(double tolerance, int strategy)
{
  ForwardIntegratorZolt::Options o;
  o.absoluteTolerance = tolerance;
  o.relativeTolerance = tolerance;
  o.initialStepSize = 1e-3;
  o.sensitivityStrategy = strategy;
  o.daeInterfaceType = strategy == 0 ? 0 : 1;
  return o;
}

// Decay x' = -k x over a stage of 1.5: k = 2 on the first 0.75, 1 on the second (two integration
// intervals, grid points every quarter of each), x(0) = 1.2 with a sensitivity.
struct DecayStage
{
  std::shared_ptr<RecordingStage> stage;
  DecayStage()
  {
    const std::vector<double> points = {0.0, 0.25, 0.5, 0.75, 1.0};
    Control k = makeControl(1, {makeGrid(points, PIECEWISE_CONSTANT, {2.0, 2.0, 2.0, 2.0}, 0.75),
                                makeGrid(points, PIECEWISE_CONSTANT, {1.0, 1.0, 1.0, 1.0}, 0.75)});
    stage = std::make_shared<RecordingStage>(kelm("decay"), std::vector<Control>{k},
                                             std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.2, true)},
                                             std::make_shared<DurationParameter>(1.5), std::vector<double>{});
  }
  static double exact(double t)
  {
    return t <= 0.75 ? 1.2 * std::exp(-2.0 * t) : 1.2 * std::exp(-2.0 * 0.75 - 1.0 * (t - 0.75));
  }
};

// Newton's method on the algebraic subsystem with the Jacobian entries the initialization hands
// over (dense solve).
class NewtonSolver : public NonLinearSolver
{
public:
  int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x, utils::Array<int> const& eqns,
            utils::Array<int> const& vars, utils::Array<unsigned int> const& triplets) override
  {
    const int n = static_cast<int>(x.size);
    const int nnz = eso->getNumNonZeroes();
    std::vector<int> rows(nnz), cols(nnz);
    std::vector<double> values(nnz);
    eso->getJacobianStruct(nnz, rows.data(), cols.data());
    for (int iteration = 0; iteration < 50; ++iteration) {
      eso->setAlgebraicVariableValues(n, x.data);
      Eigen::VectorXd r(n);
      eso->getResiduals(n, r.data(), eqns.data);
      if (r.size() == 0 || r.cwiseAbs().maxCoeff() < 1e-14) {
        return 0;
      }
      eso->getJacobianValues(nnz, values.data());
      Eigen::MatrixXd jac = Eigen::MatrixXd::Zero(n, n);
      for (unsigned k = 0; k < triplets.size; ++k) {
        const unsigned t = triplets.data[k];
        const int row = static_cast<int>(std::find(eqns.data, eqns.data + n, rows[t]) - eqns.data);
        const int col = static_cast<int>(std::find(vars.data, vars.data + n, cols[t]) - vars.data);
        jac(row, col) = values[t];
      }
      const Eigen::VectorXd step = jac.fullPivLu().solve(-r);
      for (int k = 0; k < n; ++k) {
        x.data[k] += step[k];
      }
    }
    return 1;
  }
};

std::shared_ptr<DaeInitialization> fullInitialization()
{
  return std::make_shared<FullDaeInitialization>(std::make_shared<KLUSolver>(), std::make_shared<NewtonSolver>(),
                                                 1e-10);
}

// The last states recorded at each grid point (time index), and their stage times.
std::vector<std::vector<double>> statesPerPoint(RecordingStage const& stage, std::vector<double>* times = nullptr)
{
  if (times) {
    *times = stage.getGlobalGrid();
  }
  return lastPerPoint(stage, stage.states);
}

} // namespace

TEST(ForwardIntegratorZolt, DecayStatesMatchTheClosedFormToTheRequestedTolerance)
{
  double previousError = 1.0;
  for (double tolerance : {1e-4, 1e-7, 1e-10}) {
    DecayStage d;
    CapturingLogger log;
    ForwardIntegratorZolt zolt(d.stage, zoltOptions(tolerance, 0), std::make_shared<NoDaeInitialization>(), false,
                               false);
    zolt.setLogger(log.logger);
    ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS) << log.all();
    std::vector<double> times;
    const auto states = statesPerPoint(*d.stage, &times);
    ASSERT_EQ(times.size(), 9u);
    double error = 0.0;
    for (std::size_t k = 1; k < times.size(); ++k) {
      ASSERT_EQ(states[k].size(), 1u) << "no states at grid point " << k;
      error = std::max(error, std::fabs(states[k][0] - DecayStage::exact(times[k])));
    }
    EXPECT_LE(error, 20.0 * tolerance) << "tolerance " << tolerance;
    EXPECT_LT(error, previousError) << "tolerance " << tolerance;
    previousError = error;
    EXPECT_EQ(log.all(), "........\n");
  }
}

TEST(ForwardIntegratorZolt, SensitivitiesMatchFiniteDifferencesOfTheStates)
{
  for (int strategy : {1, 2}) {
    DecayStage d;
    ForwardIntegratorZolt zolt(d.stage, zoltOptions(1e-11, strategy), std::make_shared<NoDaeInitialization>(),
                               true, false);
    zolt.setLogger(CapturingLogger().logger);
    ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
    const auto sens = d.stage->sensitivities;
    const auto nominal = statesPerPoint(*d.stage);

    std::vector<Parameter::Ptr> params;
    d.stage->getSensitivityParameters(params);
    ASSERT_GE(params.size(), 3u); // initial value, control values, duration
    const double eps = 1e-5;
    int compared = 0;
    double largest = 0.0;
    for (auto const& param : params) {
      const double v = param->getParameterValue();
      param->setParameterValue(v + eps);
      ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
      const auto plus = statesPerPoint(*d.stage);
      param->setParameterValue(v - eps);
      ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
      const auto minus = statesPerPoint(*d.stage);
      param->setParameterValue(v);
      for (auto const& point : sens) {
        auto it = std::find(point.parameters.begin(), point.parameters.end(), param);
        if (it == point.parameters.end() || point.timeIndex == 0) {
          continue;
        }
        const std::size_t p = static_cast<std::size_t>(it - point.parameters.begin());
        ASSERT_EQ(plus[point.timeIndex].size(), 1u);
        ASSERT_EQ(minus[point.timeIndex].size(), 1u);
        const double fd = (plus[point.timeIndex][0] - minus[point.timeIndex][0]) / (2 * eps);
        EXPECT_NEAR(point.values[p], fd, 1e-6 * (1.0 + std::fabs(fd)))
            << "strategy " << strategy << " time index " << point.timeIndex;
        largest = std::max(largest, std::fabs(fd));
        ++compared;
      }
    }
    EXPECT_GT(compared, 20);
    EXPECT_GT(largest, 0.1);
    // Against the closed form too: dx/dx0 = x / x0 at the stage end.
    const auto& last = sens.back();
    auto x0 = std::find_if(params.begin(), params.end(), [](Parameter::Ptr const& q) {
      return std::dynamic_pointer_cast<InitialValueParameter>(q) != nullptr;
    });
    ASSERT_NE(x0, params.end());
    auto it = std::find(last.parameters.begin(), last.parameters.end(), *x0);
    ASSERT_NE(it, last.parameters.end());
    EXPECT_NEAR(last.values[static_cast<std::size_t>(it - last.parameters.begin())], DecayStage::exact(1.5) / 1.2,
                1e-8);
  }
}

TEST(ForwardIntegratorZolt, InconsistentAlgebraicStartIsMadeConsistentFirst)
{
  // dae fixture: Y = A sin B, 2 A' = Y - k1 A, B' = k1 A - k2 B^2; Y starts at 0, not at sin(0.5).
  Control k1 = makeControl(3, {makeGrid({0.0, 0.25, 0.5, 0.75, 1.0}, PIECEWISE_CONSTANT, {0.3, 0.3, 0.3, 0.3}, 2.0)});
  auto stage = std::make_shared<RecordingStage>(kelm("dae"), std::vector<Control>{k1},
                                                std::vector<InitialValueParameter::Ptr>{},
                                                std::make_shared<DurationParameter>(2.0), std::vector<double>{});
  CapturingLogger log;
  ForwardIntegratorZolt zolt(stage, zoltOptions(1e-9, 0), fullInitialization(), false, false);
  zolt.setLogger(log.logger);
  ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS) << log.all();

  ASSERT_EQ(stage->initialStates.size(), 3u);
  EXPECT_NEAR(stage->initialStates[0], 1.0, 1e-14);
  EXPECT_NEAR(stage->initialStates[1], std::sin(0.5), 1e-12);
  EXPECT_NEAR(stage->initialStates[2], 0.5, 1e-14);

  // Reference: classical Runge-Kutta on the reduced ODE with 4000 steps per grid step.
  const double k1v = 0.3, k2v = 2.0;
  auto rhs = [&](Eigen::Vector2d const& y) {
    const double Y = y[0] * std::sin(y[1]);
    return Eigen::Vector2d((Y - k1v * y[0]) / 2.0, k1v * y[0] - k2v * y[1] * y[1]);
  };
  std::vector<double> times;
  const auto states = statesPerPoint(*stage, &times);
  ASSERT_EQ(times.size(), 5u);
  Eigen::Vector2d y(1.0, 0.5);
  for (std::size_t k = 1; k < times.size(); ++k) {
    const int m = 4000;
    const double h = (times[k] - times[k - 1]) / m;
    for (int j = 0; j < m; ++j) {
      const Eigen::Vector2d a = rhs(y), b = rhs(y + 0.5 * h * a), c = rhs(y + 0.5 * h * b), e = rhs(y + h * c);
      y += h / 6.0 * (a + 2.0 * b + 2.0 * c + e);
    }
    ASSERT_EQ(states[k].size(), 3u);
    EXPECT_NEAR(states[k][0], y[0], 1e-6) << k;
    EXPECT_NEAR(states[k][2], y[1], 1e-6) << k;
    EXPECT_NEAR(states[k][1], states[k][0] * std::sin(states[k][2]), 1e-7) << k;
  }
  // The solution moved: B decays noticeably over the stage.
  EXPECT_LT(states.back()[2], 0.45);
}

TEST(ForwardIntegratorZolt, ZoltErrorsFailTheIntervalWithTheirMessage)
{
  // With a tolerance of zero no step is ever accepted: the step limit of the core is hit.
  DecayStage d;
  CapturingLogger log;
  ForwardIntegratorZolt zolt(d.stage, zoltOptions(0.0, 0), std::make_shared<NoDaeInitialization>(), false, false);
  zolt.setLogger(log.logger);
  EXPECT_EQ(zolt.solve(), GenericIntegrator::FAILURE);
  EXPECT_EQ(log.channel->texts,
            (std::vector<std::string>{"Error at time = 0 : \nexceeded maximal number of allowed steps 1000", "\n",
                                      "The integration of stages[0] failed in its control interval 1 of 8 (stage time 0 to 0.1875).\n"}));
  EXPECT_TRUE(d.stage->states.empty());
  // The same stage integrates afterwards with a sound tolerance.
  ForwardIntegratorZolt again(d.stage, zoltOptions(1e-8, 0), std::make_shared<NoDaeInitialization>(), false, false);
  again.setLogger(log.logger);
  EXPECT_EQ(again.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(d.stage->states.size(), 8u);
}

namespace {

// Sets the flag a reverse integrator sets before it calls the forward step routine.
class PreparedZolt : public ForwardIntegratorZolt
{
public:
  using ForwardIntegratorZolt::ForwardIntegratorZolt;
  bool prepare = false;
  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& x, utils::Array<double>& s) override
  {
    if (prepare) {
      algebraicStatesReady = true;
    }
    return ForwardIntegratorZolt::solveStep(t, endTime, x, s);
  }
};

} // namespace

TEST(ForwardIntegratorZolt, AlgebraicStatesAreReinitializedAfterTheFirstStepOfEachSolve)
{
  // 8 grid steps, one step routine call each: the stage start initializes once, every call
  // but the first of a solve once more; a solve re-arms the first-step flag.
  DecayStage d;
  auto counting = std::make_shared<CountingInitialization>(fullInitialization());
  PreparedZolt zolt(d.stage, zoltOptions(1e-8, 1), counting, true, false);
  zolt.setLogger(CapturingLogger().logger);
  ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(counting->algebraicCalls, 1 + 7);
  ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(counting->algebraicCalls, 2 * (1 + 7));
  // Algebraic states made ready by the caller are not initialized again.
  zolt.prepare = true;
  ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(counting->algebraicCalls, 2 * (1 + 7) + 1);
}

namespace {

// The real root of t^3 + t = c (Cardano).
double cubicRoot(double c)
{
  const double d = std::sqrt(c * c / 4.0 + 1.0 / 27.0);
  return std::cbrt(c / 2.0 + d) + std::cbrt(c / 2.0 - d);
}

} // namespace

TEST(ForwardIntegratorZolt, TwoArgumentConstructorInitializesTheAlgebraicChainByBlocks)
{
  // alg_chain: y1 = a, y2^3 + y2 = y1, z' = y2 - z with a = 3 as a control; y1 and y2 start at
  // 0. Consistent: y1 = 3, y2 = c = cubicRoot(3), and z(t) = c + (1 - c) e^-t, whose derivative
  // with respect to a constant shift of a is c'(a) (1 - e^-t) with c'(a) = 1 / (3 c^2 + 1).
  const double c = cubicRoot(3.0);
  const double dc = 1.0 / (3.0 * c * c + 1.0);
  for (int interfaceType : {0, 1}) {
    Control a = makeControl(3, {makeGrid({0.0, 0.25, 0.5, 0.75, 1.0}, PIECEWISE_CONSTANT, {3.0, 3.0, 3.0, 3.0}, 2.0)});
    auto stage = std::make_shared<RecordingStage>(kelm("alg_chain"), std::vector<Control>{a},
                                                  std::vector<InitialValueParameter::Ptr>{},
                                                  std::make_shared<DurationParameter>(2.0), std::vector<double>{});
    CapturingLogger log;
    ForwardIntegratorZolt zolt(stage, zoltOptions(1e-10, interfaceType));
    zolt.setLogger(log.logger);
    const auto init = zolt.getDaeInitializationPtr();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(typeid(*init), typeid(BlockDaeInitialization));

    itest::HybrjRecorder recorder;
    ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS) << log.all();
    // One call of hybrj per block of size 1 and initialization, each with the tolerance 1e-10.
    ASSERT_GE(recorder.calls.size(), 2u);
    for (auto const& call : recorder.calls) {
      EXPECT_EQ(call.xtol, 1e-10);
      EXPECT_EQ(call.n, 1);
    }

    ASSERT_EQ(stage->initialStates.size(), 3u);
    EXPECT_NEAR(stage->initialStates[0], 1.0, 1e-14);
    EXPECT_NEAR(stage->initialStates[1], 3.0, 1e-12);
    EXPECT_NEAR(stage->initialStates[2], c, 1e-12);
    std::vector<double> times;
    const auto states = statesPerPoint(*stage, &times);
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t k = 1; k < times.size(); ++k) {
      ASSERT_EQ(states[k].size(), 3u);
      EXPECT_NEAR(states[k][0], c + (1.0 - c) * std::exp(-times[k]), 1e-8) << k;
      EXPECT_NEAR(states[k][1], 3.0, 1e-10) << k;
      EXPECT_NEAR(states[k][2], c, 1e-10) << k;
    }
    EXPECT_GT(states.back()[0], 1.15); // z moved from 1 towards c

    // Without sensitivities the loops hand on an empty buffer, whatever number of parameters is
    // active.
    int compared = 0;
    for (auto const& point : stage->sensitivities) {
      if (point.timeIndex == 0) {
        continue;
      }
      if (interfaceType == 0) {
        EXPECT_TRUE(point.values.empty()) << point.timeIndex;
        EXPECT_FALSE(point.parameters.empty()) << point.timeIndex;
        ++compared;
        continue;
      }
      double shift = 0.0;
      for (std::size_t p = 0; p < point.parameters.size(); ++p) {
        if (std::dynamic_pointer_cast<ControlParameter>(point.parameters[p])) {
          shift += point.values.at(3 * p);
        }
      }
      const double expected = dc * (1.0 - std::exp(-times[point.timeIndex]));
      EXPECT_NEAR(shift, expected, 1e-7) << interfaceType << " " << point.timeIndex;
      ++compared;
    }
    EXPECT_EQ(compared, 4);
  }
}

} // namespace forward_integrator_zolt_test
