/*
 * Tests the extrapolation integrator on small problems with known solutions, from the step-size
 * formulas up to complete calls. Most tests build a ZoltTestDae from closures, then run it through
 * solveStepWithOptions, or through a StepDriver when they also need the step counters of its core.
 * The policy type selects states alone, sensitivities, or sensitivities under error control.
 * Failure tests fill the outputs with marker values to see what a failed call has written. The
 * last tests set the core's fields by hand and call single stages of a step, so that each decision
 * on row and step size can be checked by itself.
 */
#include "integrators/extrapolation/ZoltStepDriver.hpp"

#include "foundation/RunInterrupt.hpp"
#include "integrators/ZoltTestDae.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

using Zolt::ForwardErrorControlledSensitivityPolicy;
using Zolt::ForwardOptions;
using Zolt::ForwardSensitivityPolicy;
using Zolt::ForwardStatesPolicy;

namespace {

// Sets both tolerances alike; a test that needs them to differ fills the options itself.
ForwardOptions optionsWith(double tol)
{
  ForwardOptions options;
  options.absoluteTolerance = tol;
  options.relativeTolerance = tol;
  return options;
}

// y' = -lambda y + sin(3 t), y(0) = 1: y = 1.3 e^{-t} + (sin 3t - 3 cos 3t) / 10 for lambda = 1.
ZoltTestDae forcedDecay()
{
  ZoltTestDae dae;
  dae.n = 1;
  dae.mass = Eigen::MatrixXd::Identity(1, 1);
  dae.pattern = Eigen::MatrixXi::Ones(1, 1);
  dae.f = [](double t, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -y[0] + std::sin(3.0 * t);
  };
  // Holds df/dy alone. The explicit time dependence of sin(3 t) does not appear in it.
  dae.jac = [](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) { j(0, 0) = -1.0; };
  dae.y0 = Eigen::VectorXd::Ones(1);
  return dae;
}

double forcedDecaySolution(double t)
{
  // At t = 0 this is 1.3 - 3 / 10 = 1, the start value.
  return 1.3 * std::exp(-t) + (std::sin(3.0 * t) - 3.0 * std::cos(3.0 * t)) / 10.0;
}

// Index-1 DAE: y1' = -y1 + y2, 0 = y1^2 - y2; y1 = 1 / (1 + e^t) for y1(0) = 1/2.
ZoltTestDae algebraicDae()
{
  ZoltTestDae dae;
  dae.n = 2;
  dae.mass = Eigen::MatrixXd::Zero(2, 2);
  // The zero second row of the mass matrix turns the second equation into the constraint y2 =
  // y1^2.
  dae.mass(0, 0) = 1.0;
  dae.pattern = Eigen::MatrixXi::Ones(2, 2);
  dae.f = [](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -y[0] + y[1];
    f[1] = y[0] * y[0] - y[1];
  };
  dae.jac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) {
    j << -1.0, 1.0, 2.0 * y[0], -1.0;
  };
  // The start satisfies the constraint, 0.25 = 0.5^2. The closed form holds for this start value
  // alone.
  dae.y0 = (Eigen::VectorXd(2) << 0.5, 0.25).finished();
  return dae;
}

// Robertson's chemical kinetics, stiff.
ZoltTestDae robertson()
{
  ZoltTestDae dae;
  dae.n = 3;
  dae.mass = Eigen::MatrixXd::Identity(3, 3);
  dae.pattern = Eigen::MatrixXi::Ones(3, 3);
  // The third equation depends on y2 alone, so its other two Jacobian entries are not stored.
  // Pattern and jac have to agree on this.
  dae.pattern(2, 0) = 0;
  dae.pattern(2, 2) = 0;
  dae.f = [](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    // The three right-hand sides add up to zero, which is why a test can check that the sum of the
    // states stays 1.
    f[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    f[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    f[2] = 3e7 * y[1] * y[1];
  };
  dae.jac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) {
    j << -0.04, 1e4 * y[2], 1e4 * y[1], 0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1], 0.0,
        6e7 * y[1], 0.0;
  };
  dae.y0 = (Eigen::VectorXd(3) << 1.0, 0.0, 0.0).finished();
  return dae;
}

// y1' = -p0 y1 + y2, y2' = -p1 y1 y2 with y1(0) = p2, y2(0) = 1: three sensitivity parameters.
ZoltTestDae parametric(double p0, double p1, double p2)
{
  ZoltTestDae dae;
  dae.n = 2;
  dae.mass = Eigen::MatrixXd::Identity(2, 2);
  dae.pattern = Eigen::MatrixXi::Ones(2, 2);
  dae.f = [p0, p1](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -p0 * y[0] + y[1];
    f[1] = -p1 * y[0] * y[1];
  };
  dae.jac = [p0, p1](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) {
    j << -p0, 1.0, -p1 * y[1], -p1 * y[0];
  };
  dae.paramJac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& fp) {
    // Two entries are written below, so the rest has to be cleared. Column 2 stays zero because p2
    // is an initial value: it enters through s0(0, 2) = 1 and not through the equations.
    fp.setZero();
    fp(0, 0) = -y[0];
    fp(1, 1) = -y[0] * y[1];
  };
  dae.y0 = (Eigen::VectorXd(2) << p2, 1.0).finished();
  dae.s0 = Eigen::MatrixXd::Zero(2, 3);
  dae.s0(0, 2) = 1.0;
  return dae;
}

// Policy comes first because it cannot be deduced from the arguments, whereas callers leave the
// types of the others to the compiler.
template <typename Policy>
int integrate(ZoltTestDae& dae, ForwardOptions const& options, double& t, double endTime,
              utils::Array<double>& states, utils::Array<double>& sens)
{
  return Zolt::solveStepWithOptions<Policy>(dae, options, t, endTime, states, sens);
}

// Takes the problem by value, so the call counters of the caller's object do not move.
Eigen::VectorXd integrateStates(ZoltTestDae dae, ForwardOptions const& options, double endTime)
{
  utils::Array<double> states(static_cast<unsigned>(dae.n));
  utils::Array<double> sens(0);
  double t = 0.0;
  EXPECT_EQ(integrate<ForwardStatesPolicy>(dae, options, t, endTime, states, sens), 0);
  EXPECT_EQ(t, endTime);
  return Eigen::Map<Eigen::VectorXd>(states.data, dae.n);
}

}  // namespace

TEST(ZoltCore, StepSizeFactorStaysWithinItsBounds)
{
  const Zolt::StepSizeControl control;
  for (int k : {1, 2, 3, 5, 10, 11}) {
    // The bounds for k = 1 are 0.25 * sqrt(0.1) = 0.0791 and its reciprocal 12.65. Zero error
    // gives the lower bound and a huge error the upper one, so a small factor stands for a step
    // that may grow.
    const double lo = 0.25 * std::pow(0.1, 1.0 / (k + 1));
    EXPECT_DOUBLE_EQ(control.stepSizeFactor(k, 0.0), lo);
    EXPECT_DOUBLE_EQ(control.stepSizeFactor(k, 1e30), 1.0 / lo);
    // In between: the safety formula.
    const double err = 0.3;
    // For k = 1 this is 1.08 * sqrt(0.495) = 0.76, well inside the bounds. The clamp is repeated
    // so that the expectation stays right for other values of err.
    const double f = 1.08 * std::pow(1.65 * err, 1.0 / (k + 1));
    EXPECT_DOUBLE_EQ(control.stepSizeFactor(k, err), std::clamp(f, lo, 1.0 / lo));
  }
  EXPECT_NEAR(1.0 / control.stepSizeFactor(1, 0.0), 12.6491, 1e-4);
}

TEST(ZoltCore, ExtrapolationIsExactForPolynomialsInTheStepSize)
{
  // Entries a + b h + c h^2 + d h^3 with h = 1/n_k: after row k >= 3 column 0 is exactly a.
  const Zolt::ShiftedHarmonicSequence<1, 12> sequence;
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(sequence[k], k + 2);
  }
  Zolt::ExtrapolationTable<double, double, -1, 12> table;
  table.resize(2);
  const Eigen::Vector2d a(1.5, -2.0), b(0.7, 3.0), c(-4.0, 0.25), d(2.0, 1.0);
  for (int k = 0; k <= 5; ++k) {
    const double h = 1.0 / sequence[k];
    // The four coefficients imitate an error expansion in h. Rows 0 to 3 use h = 1/2, 1/3, 1/4 and
    // 1/5, four values that fix a cubic and thus its value a at h = 0.
    const Eigen::VectorXd value = a + b * h + c * h * h + d * h * h * h;
    table.setEntry(k, value);
    // Row k is combined with the rows entered before it, so rows must be entered and extrapolated
    // in ascending order.
    table.extrapolate(k, sequence);
    if (k >= 3) {
      EXPECT_NEAR(table.entry(0)[0], a[0], 1e-12) << k;
      EXPECT_NEAR(table.entry(0)[1], a[1], 1e-12) << k;
    }
  }
  // k = 0 leaves the table alone.
  table.setEntry(0, a);
  table.extrapolate(0, sequence);
  EXPECT_EQ(table.entry(0)[0], a[0]);
}

TEST(ZoltStepDriver, StartRowFollowsTheTolerances)
{
  struct Case {
    double tol;
    int row;
  };
  // The row is bounded on both sides: 1e-20 gives no higher row than 1e-16, and 0.1 still gives
  // row 1. A tolerance of zero also yields row 1, not the highest one.
  for (Case c : {Case{1e-3, 2}, Case{1e-4, 2}, Case{1e-5, 3}, Case{1e-6, 3}, Case{1e-7, 4},
                 Case{1e-8, 5}, Case{1e-10, 6}, Case{1e-12, 7}, Case{1e-14, 8}, Case{1e-16, 9},
                 Case{1e-20, 9}, Case{0.0, 1}, Case{0.1, 1}}) {
    EXPECT_EQ(Zolt::initialRowIndex(c.tol, c.tol), c.row) << c.tol;
  }

  // The step routine writes the configured start values of its thread.
  ZoltTestDae dae = forcedDecay();
  ForwardOptions options = optionsWith(1e-8);
  options.initialStepSize = 0.02;
  integrateStates(dae, options, 1.0);
  EXPECT_EQ(ForwardStatesPolicy::configuredInitialStepSize, 0.02);
  EXPECT_EQ(ForwardStatesPolicy::configuredInitialRowIndex, 5);
  // Zero differs from both the configured 0.02 and the expected default, so the check fails if the
  // thread does not write. Seeing 0.001 there shows that the configured values are kept per
  // thread.
  double otherThread = 0.0;
  std::thread([&] { otherThread = ForwardStatesPolicy::configuredInitialStepSize; }).join();
  EXPECT_EQ(otherThread, 0.001);
}

TEST(ZoltStepDriver, StatesMatchClosedFormsToTheTolerance)
{
  for (double tol : {1e-4, 1e-6, 1e-8, 1e-10}) {
    const Eigen::VectorXd y = integrateStates(forcedDecay(), optionsWith(tol), 3.0);
    // The tolerance governs the error of single steps, and these add up over the interval. The
    // factor 20 leaves room for that.
    EXPECT_NEAR(y[0], forcedDecaySolution(3.0), 20.0 * tol) << tol;

    const Eigen::VectorXd z = integrateStates(algebraicDae(), optionsWith(tol), 2.0);
    // At t = 2 this is about 0.119, and the constraint makes the second state its square, about
    // 0.0142.
    const double y1 = 1.0 / (1.0 + std::exp(2.0));
    EXPECT_NEAR(z[0], y1, 20.0 * tol) << tol;
    EXPECT_NEAR(z[1], y1 * y1, 20.0 * tol) << tol;
  }
}

TEST(ZoltStepDriver, StiffProblemsTakeFewSteps)
{
  {
    // y0' = -1000 y0, y1' = y0 - y1: y1 = (e^{-t} - e^{-1000 t}) / 999.
    ZoltTestDae dae;
    dae.n = 2;
    dae.mass = Eigen::MatrixXd::Identity(2, 2);
    dae.pattern = Eigen::MatrixXi::Ones(2, 2);
    dae.pattern(0, 1) = 0;
    dae.f = [](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
      f[0] = -1000.0 * y[0];
      f[1] = y[0] - y[1];
    };
    dae.jac = [](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) {
      j << -1000.0, 0.0, 1.0, -1.0;
    };
    dae.y0 = (Eigen::VectorXd(2) << 1.0, 0.0).finished();
    // The driver is used directly because the step counters are read from its core after the run.
    Zolt::StepDriver<ForwardStatesPolicy, ZoltTestDae> driver(dae, optionsWith(1e-8), 0.0, 5.0);
    utils::Array<double> states(2), sens(0);
    double t = 0.0;
    ASSERT_EQ(driver.run(t, states, sens), 0);
    EXPECT_NEAR(states.data[0], 0.0, 1e-8);
    EXPECT_NEAR(states.data[1], std::exp(-5.0) / 999.0, 1e-9);
    // An explicit Euler method would need steps below 2 / 1000 for stability, at least 2500 over
    // this interval. A count under 200 shows that accuracy and not the fast decay sets the step
    // size.
    EXPECT_LT(driver.core.numAcceptedSteps, 200);
  }
  {
    // Robertson to t = 40 against the well-known reference values; mass is conserved.
    ZoltTestDae dae = robertson();
    Zolt::StepDriver<ForwardStatesPolicy, ZoltTestDae> driver(dae, optionsWith(1e-8), 0.0, 40.0);
    utils::Array<double> states(3), sens(0);
    double t = 0.0;
    ASSERT_EQ(driver.run(t, states, sens), 0);
    EXPECT_NEAR(states.data[0], 0.7158270687, 1e-6);
    EXPECT_NEAR(states.data[1], 9.185534764e-6, 1e-10);
    EXPECT_NEAR(states.data[2], 0.2841637457, 1e-6);
    EXPECT_NEAR(states.data[0] + states.data[1] + states.data[2], 1.0, 1e-10);
    EXPECT_LT(driver.core.numAcceptedSteps, 300);
    // One Jacobian per accepted step (retries reuse it).
    EXPECT_EQ(dae.jacobianCalls, driver.core.numAcceptedSteps);
  }
}

TEST(ZoltStepDriver, SensitivitiesMatchFiniteDifferencesOfTheStates)
{
  const double p[3] = {0.8, 1.5, 2.0};
  const double endTime = 1.5;
  for (int strategy : {1, 2}) {
    ZoltTestDae dae = parametric(p[0], p[1], p[2]);
    // Two states and three parameters need 2 * 3 = 6 sensitivity values.
    utils::Array<double> states(2), sens(6);
    double t = 0.0;
    const ForwardOptions options = optionsWith(1e-10);
    const int result = strategy == 1 ? integrate<ForwardSensitivityPolicy>(dae, options, t,
                                                                            endTime, states, sens)
                                     : integrate<ForwardErrorControlledSensitivityPolicy>(
                                           dae, options, t, endTime, states, sens);
    ASSERT_EQ(result, 0);
    for (int k = 0; k < 3; ++k) {
      // The step balances two errors of the central difference: truncation of the order of step^2
      // = 1e-10, and state errors near 1e-12 divided by 2e-5, about 5e-8. Both stay below the
      // allowed 1e-6.
      const double step = 1e-5;
      double plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
      // For k = 2 this shifts the initial value y1(0), so the difference also covers the column
      // that starts at 1.
      plus[k] += step;
      minus[k] -= step;
      const Eigen::VectorXd yp =
          integrateStates(parametric(plus[0], plus[1], plus[2]), optionsWith(1e-12), endTime);
      const Eigen::VectorXd ym =
          integrateStates(parametric(minus[0], minus[1], minus[2]), optionsWith(1e-12), endTime);
      for (int i = 0; i < 2; ++i) {
        // Entry (state i, parameter k) at k * n + i.
        EXPECT_NEAR(sens.data[k * 2 + i], (yp[i] - ym[i]) / (2.0 * step), 1e-6)
            << strategy << " " << k << " " << i;
      }
    }
  }
}

TEST(ZoltStepDriver, AlgebraicSensitivitiesStayConsistent)
{
  // y1' = -p y1 + y2, 0 = y1^2 - y2, y1(0) = 1/2. With u = 1/y1: u' = p u - 1, u(0) = 2, so
  // u = 1/p + (2 - 1/p) e^{p t}; dy1/dp = -(du/dp) / u^2 and dy2/dp = 2 y1 dy1/dp.
  const double p = 0.7;
  ZoltTestDae dae;
  dae.n = 2;
  dae.mass = Eigen::MatrixXd::Zero(2, 2);
  dae.mass(0, 0) = 1.0;
  dae.pattern = Eigen::MatrixXi::Ones(2, 2);
  dae.f = [p](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -p * y[0] + y[1];
    f[1] = y[0] * y[0] - y[1];
  };
  dae.jac = [p](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) {
    j << -p, 1.0, 2.0 * y[0], -1.0;
  };
  dae.paramJac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& fp) {
    fp(0, 0) = -y[0];
    fp(1, 0) = 0.0;
  };
  dae.y0 = (Eigen::VectorXd(2) << 0.5, 0.25).finished();
  // Zero sensitivities fit the constraint at the start, since dy2/dp = 2 y1 dy1/dp = 0 there.
  dae.s0 = Eigen::MatrixXd::Zero(2, 1);
  utils::Array<double> states(2), sens(2);
  double t = 0.0;
  ASSERT_EQ(integrate<ForwardErrorControlledSensitivityPolicy>(dae, optionsWith(1e-9), t, 2.0,
                                                                states, sens),
            0);
  const double e = std::exp(p * 2.0);
  const double u = 1.0 / p + (2.0 - 1.0 / p) * e;
  // Product rule on u at t = 2: the terms are the derivatives of 1/p, of -1/p inside the bracket,
  // and of e^{p t}, which brings the factor t = 2. With p = 0.7, u is about 3.746 and du about
  // 10.87, so s1 is about -0.775.
  const double du = -1.0 / (p * p) + (1.0 / (p * p)) * e + (2.0 - 1.0 / p) * 2.0 * e;
  const double y1 = 1.0 / u;
  const double s1 = -du / (u * u);
  EXPECT_NEAR(states.data[0], y1, 1e-7);
  EXPECT_NEAR(states.data[1], y1 * y1, 1e-7);
  EXPECT_NEAR(sens.data[0], s1, 1e-7);
  EXPECT_NEAR(sens.data[1], 2.0 * y1 * s1, 1e-7);
}

TEST(ZoltStepDriver, ErrorControlOfSensitivitiesRefinesOnlyWhenTheyDominate)
{
  // y' = -y + q, y(0) = 1; sensitivity to q scaled by a factor: S' = -S + c, S(0) = 0.
  auto problem = [](double c) {
    ZoltTestDae dae;
    dae.n = 1;
    dae.mass = Eigen::MatrixXd::Identity(1, 1);
    dae.pattern = Eigen::MatrixXi::Ones(1, 1);
    dae.f = [](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) { f[0] = -y[0] + 0.5; };
    dae.jac = [](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) { j(0, 0) = -1.0; };
    // The factor c enters here and not in f, so the states follow the same equation whatever c is.
    // Differences between runs then come from the sensitivities.
    dae.paramJac = [c](double, Eigen::VectorXd const&, Eigen::MatrixXd& fp) { fp(0, 0) = c; };
    dae.y0 = Eigen::VectorXd::Ones(1);
    dae.s0 = Eigen::MatrixXd::Zero(1, 1);
    return dae;
  };
  ForwardOptions options;
  options.absoluteTolerance = 1e-7;
  // Without a relative part a large sensitivity does not loosen its own tolerance. With one,
  // scaling S by c would largely cancel out in the error test.
  options.relativeTolerance = 0.0;
  struct Run {
    double y, s;
    int attempts;
  };
  // The policy argument carries nothing but its type, which decltype hands to the driver.
  auto run = [&](auto policy, double c) {
    ZoltTestDae dae = problem(c);
    Zolt::StepDriver<decltype(policy), ZoltTestDae> driver(dae, options, 0.0, 2.0);
    utils::Array<double> states(1), sens(1);
    double t = 0.0;
    EXPECT_EQ(driver.run(t, states, sens), 0);
    // Rejected steps count too, since tighter control may show up as retries rather than as
    // additional accepted steps.
    return Run{states.data[0], sens.data[0],
               driver.core.numAcceptedSteps + driver.core.numRejectedSteps};
  };
  // Small sensitivities: identical runs.
  const Run fastSmall = run(ForwardSensitivityPolicy{}, 1e-3);
  const Run ecSmall = run(ForwardErrorControlledSensitivityPolicy{}, 1e-3);
  // Exact equality: as long as the sensitivity error does not dominate, error control must not
  // alter a single step.
  EXPECT_EQ(fastSmall.y, ecSmall.y);
  EXPECT_EQ(fastSmall.s, ecSmall.s);
  EXPECT_EQ(fastSmall.attempts, ecSmall.attempts);
  // Large sensitivities under an absolute tolerance: error control works harder and is closer
  // to the closed form S = c (1 - e^{-t}).
  const double c = 1e4;
  const Run fast = run(ForwardSensitivityPolicy{}, c);
  const Run ec = run(ForwardErrorControlledSensitivityPolicy{}, c);
  EXPECT_GT(ec.attempts, fast.attempts) << ec.attempts << " " << fast.attempts;
  // About 8647 for c = 1e4, so an absolute tolerance of 1e-7 is far stricter for S than for y,
  // which stays between 0.5 and 1.
  const double exact = c * (1.0 - std::exp(-2.0));
  EXPECT_LT(std::abs(ec.s - exact), std::abs(fast.s - exact));
  EXPECT_NEAR(ec.s, exact, 1e-3);
}

TEST(ZoltStepDriver, SubStepsEvaluateAtTheirEndTimes)
{
  // The first attempt from t = 0.2 with H = 0.1 computes rows 0 and 1 (start row 1 for loose
  // tolerances): sub-step j of row k ends at t + H (j + 1) / n_k, and the start t itself is
  // never evaluated.
  ZoltTestDae dae = forcedDecay();
  std::vector<double> times;
  // A copy of the closure is taken before dae.f is replaced. Calling dae.f from inside the wrapper
  // would make it call itself.
  const auto rhs = dae.f;
  dae.f = [&times, rhs](double t, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    times.push_back(t);
    rhs(t, y, f);
  };
  ForwardOptions options = optionsWith(0.05);
  options.initialStepSize = 0.1;
  utils::Array<double> states(1), sens(0);
  double t = 0.2;
  ASSERT_EQ(integrate<ForwardStatesPolicy>(dae, options, t, 1.0, states, sens), 0);
  ASSERT_GE(times.size(), 5u);
  // Row 0 has n = 2 sub-steps, ending at 0.2 + 0.05 and 0.2 + 0.1. Row 1 has n = 3, ending at
  // thirds of H after 0.2. Both rows finish at 0.3.
  const std::vector<double> expected = {0.25, 0.3, 0.2 + 0.1 / 3, 0.2 + 0.2 / 3, 0.3};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(times[k], expected[k], 1e-15) << k;
  }
  // The exact comparison suits this check, as an evaluation at the start would receive the
  // unchanged value 0.2.
  EXPECT_EQ(std::count(times.begin(), times.end(), 0.2), 0);
}

TEST(ZoltStepDriver, EdgeIntervalsAndDirections)
{
  {
    // Shorter than ten machine epsilons relative to t: no step, initial states back.
    ZoltTestDae dae = forcedDecay();
    dae.y0[0] = 3.25;
    utils::Array<double> states(1), sens(0);
    double t = 0.5;
    // 0.5 + 1e-16 rounds to the next double above 0.5, so the interval is not empty. It is still
    // shorter than ten epsilons times 0.5, about 1.1e-15.
    ASSERT_EQ(integrate<ForwardStatesPolicy>(dae, optionsWith(1e-6), t, 0.5 + 1e-16, states,
                                             sens),
              0);
    // The time stays at the start and does not jump to the end time, although the call reports
    // success.
    EXPECT_EQ(t, 0.5);
    EXPECT_EQ(states.data[0], 3.25);
    EXPECT_EQ(dae.rhsCalls, 0);
  }
  {
    // Backwards from 1 to 0 (ending exactly at 0): y' = -y gives y(0) = e y(1).
    ZoltTestDae dae = forcedDecay();
    dae.f = [](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) { f[0] = -y[0]; };
    utils::Array<double> states(1), sens(0);
    double t = 1.0;
    // An end time of exactly 0 has no magnitude to compare a step with, which makes it a case of
    // its own for the end test.
    ASSERT_EQ(integrate<ForwardStatesPolicy>(dae, optionsWith(1e-9), t, 0.0, states, sens), 0);
    EXPECT_EQ(t, 0.0);
    EXPECT_NEAR(states.data[0], std::exp(1.0), 1e-7);
  }
  {
    // Without parameters the sensitivity routines behave as the states-only one.
    ZoltTestDae dae = forcedDecay();
    dae.paramJac = [](double, Eigen::VectorXd const&, Eigen::MatrixXd&) {};
    // One row and no column: the number of parameters is zero while the shape still fits the
    // state.
    dae.s0 = Eigen::MatrixXd::Zero(1, 0);
    utils::Array<double> states(1), sens(0);
    double t = 0.0;
    ASSERT_EQ(integrate<ForwardErrorControlledSensitivityPolicy>(dae, optionsWith(1e-8), t, 1.0,
                                                                  states, sens),
              0);
    // Bitwise equality shows that the error control adds nothing to the error measure when there
    // are no sensitivities.
    EXPECT_EQ(states.data[0], integrateStates(forcedDecay(), optionsWith(1e-8), 1.0)[0]);
  }
}

TEST(ZoltStepDriver, WrongSizedArraysAndTimeoutFailTheCall)
{
  {
    ZoltTestDae dae = forcedDecay();
    // Two places for one state. The marker 7 shows whether a failed call has touched the output.
    utils::Array<double> states(2, 7.0), sens(0);
    double t = 0.0;
    // A wrong size is reported through the return value 1, not through an exception.
    EXPECT_EQ(integrate<ForwardStatesPolicy>(dae, optionsWith(1e-6), t, 1.0, states, sens), 1);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(states.data[0], 7.0);
  }
  {
    // Sensitivities of the wrong size: states written, t not.
    ZoltTestDae dae = parametric(0.8, 1.5, 2.0);
    // Five places where 2 * 3 = 6 are needed. The states are written before this size is found
    // wrong, so after a failure the outputs may be partly new, and the unchanged time is what
    // marks the call as failed.
    utils::Array<double> states(2, 7.0), sens(5, 7.0);
    double t = 0.0;
    EXPECT_EQ(integrate<ForwardSensitivityPolicy>(dae, optionsWith(1e-6), t, 1.0, states, sens),
              1);
    EXPECT_EQ(t, 0.0);
    EXPECT_NE(states.data[0], 7.0);
    EXPECT_EQ(sens.data[0], 7.0);
  }
  {
    // A call that outlasts its timeout fails after the integration.
    ZoltTestDae dae = forcedDecay();
    const auto slowRhs = dae.f;
    dae.f = [slowRhs](double t, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
      // The pause makes even a single evaluation outlast the timeout, so the result does not
      // depend on the speed of the machine.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      slowRhs(t, y, f);
    };
    ForwardOptions options = optionsWith(1e-6);
    options.timeout = 1e-9;
    utils::Array<double> states(1, 7.0), sens(0);
    double t = 0.0;
    EXPECT_EQ(integrate<ForwardStatesPolicy>(dae, options, t, 1.0, states, sens), 1);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(states.data[0], 7.0);
  }
}

TEST(ZoltStepDriver, ATimeoutEndsTheCallAtTheFirstStepPastIt)
{
  // Without a timeout the call takes many steps to t = 30.
  ZoltTestDae dae = forcedDecay();
  Zolt::StepDriver<ForwardStatesPolicy, ZoltTestDae> full(dae, optionsWith(1e-10), 0.0, 30.0);
  utils::Array<double> states(1, 7.0), sens(0);
  double t = 0.0;
  ASSERT_EQ(full.run(t, states, sens), 0);
  // Makes sure that the run below, which stops after one step, really ends early and not because
  // the problem is finished.
  ASSERT_GT(full.core.numAcceptedSteps, 10);
  EXPECT_EQ(full.timedOutAfter, 0.0);

  // The first step takes longer than 1 ns: the call ends after it, nothing written.
  ForwardOptions options = optionsWith(1e-10);
  options.timeout = 1e-9;
  Zolt::StepDriver<ForwardStatesPolicy, ZoltTestDae> timed(dae, options, 0.0, 30.0);
  // The first run has overwritten the marker and moved t to the end, so both are set again.
  states.data[0] = 7.0;
  t = 0.0;
  EXPECT_EQ(timed.run(t, states, sens), 1);
  EXPECT_EQ(timed.core.numAcceptedSteps, 1);
  // A timed-out driver keeps the elapsed time here. In the run without a timeout the field stayed
  // 0.
  EXPECT_GT(timed.timedOutAfter, 1e-9);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(states.data[0], 7.0);
}

TEST(ZoltStepDriver, AnInterruptedRunStopsBeforeItsNextAttempt)
{
  // Says so at its `*stopAt`-th time; counts down.
  const auto countdown = [](void* context) { return --*static_cast<int*>(context) <= 0; };
  for (int stopAt : {1, 2, 7}) {
    ZoltTestDae dae = forcedDecay();
    Zolt::StepDriver<ForwardStatesPolicy, ZoltTestDae> driver(dae, optionsWith(1e-10), 0.0, 30.0);
    utils::Array<double> states(1, 7.0), sens(0);
    double t = 0.0;
    int left = stopAt;
    // The scope must be alive during the run and must end before the counter it points to.
    // Declaring it after left gives that order.
    const utils::InterruptScope scope(countdown, &left);
    EXPECT_THROW(driver.run(t, states, sens), utils::RunInterrupted) << stopAt;
    // Each attempt, accepted or rejected, is preceded by one poll.
    EXPECT_EQ(driver.core.numAcceptedSteps + driver.core.numRejectedSteps, stopAt - 1);
    // The exception leaves time and states as they were, even when some steps had already been
    // accepted.
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(states.data[0], 7.0);
  }
}

TEST(ZoltStepDriver, FailuresThrowZoltErrors)
{
  auto nanProblem = [] {
    ZoltTestDae dae = forcedDecay();
    // A NaN must count as a failed row. Comparisons with NaN are false, so an error test written
    // the wrong way round would accept it.
    dae.f = [](double, Eigen::VectorXd const&, Eigen::VectorXd& f) { f[0] = std::nan(""); };
    return dae;
  };
  {
    // Every row fails: 1000 attempts at t = 0.
    ZoltTestDae dae = nanProblem();
    utils::Array<double> states(1), sens(0);
    double t = 0.0;
    try {
      // From t = 0 the step limit is reached before the step gets too small: 0.001 halved 1000
      // times is about 9e-305, still a positive number that changes a time of zero.
      integrate<ForwardStatesPolicy>(dae, optionsWith(1e-6), t, 1.0, states, sens);
      FAIL() << "no exception";
    } catch (Zolt::TooManyStepsError const& e) {
      EXPECT_STREQ(e.what(), "Error at time = 0 : \nexceeded maximal number of allowed steps 1000");
    }
  }
  {
    // Halving from 1e-10 at t = 1 soon stops changing the time.
    ZoltTestDae dae = nanProblem();
    utils::Array<double> states(1), sens(0);
    double t = 1.0;
    try {
      // Twenty halvings of 1e-10 give about 9.5e-17, less than half the spacing of doubles at 1,
      // so time + H equals time.
      integrate<ForwardStatesPolicy>(dae, optionsWith(1e-6), t, 1.0 + 1e-10, states, sens);
      FAIL() << "no exception";
    } catch (Zolt::StepSizeTooSmallError const& e) {
      const std::string message = e.what();
      const std::string head = "Error at time = 1.0000000000000000e+00 : \nstep size H = ";
      const std::string tail = " too small:  time + H == time";
      ASSERT_EQ(message.substr(0, head.size()), head);
      ASSERT_EQ(message.substr(message.size() - tail.size()), tail);
      // stod stops at the first character that does not belong to the number, so the text after
      // the step size does no harm.
      const double h = std::stod(message.substr(head.size()));
      EXPECT_EQ(1.0 + h, 1.0);
      // Twice the reported size still changes the time, so the error came at the first useless
      // halving and not later.
      EXPECT_NE(1.0 + 2.0 * h, 1.0);
    }
  }
  {
    // A singular iteration matrix for every step size: the eleventh failure throws.
    ZoltTestDae dae;
    dae.n = 1;
    // With the mass matrix and the Jacobian both zero, the iteration matrix is zero for each step
    // size, so a smaller step cannot cure it.
    dae.mass = Eigen::MatrixXd::Zero(1, 1);
    dae.pattern = Eigen::MatrixXi::Ones(1, 1);
    dae.f = [](double, Eigen::VectorXd const&, Eigen::VectorXd& f) { f[0] = 1.0; };
    dae.jac = [](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) { j(0, 0) = 0.0; };
    dae.y0 = Eigen::VectorXd::Zero(1);
    Zolt::StepDriver<ForwardStatesPolicy, ZoltTestDae> driver(dae, optionsWith(1e-6), 0.0, 1.0);
    utils::Array<double> states(1), sens(0);
    double t = 0.0;
    try {
      driver.run(t, states, sens);
      FAIL() << "no exception";
    } catch (Zolt::RuntimeError const& e) {
      EXPECT_STREQ(e.what(), "Decomposition of iteration matrix repeatedly failed");
    }
    // Ten failures count as rejections and halve the step each time, 0.001 / 2^10. The eleventh
    // throws before it counts or halves again.
    EXPECT_EQ(driver.core.numRejectedSteps, 10);
    EXPECT_DOUBLE_EQ(driver.core.stepSize, 0.001 / 1024.0);
  }
  // Message formats of the time: general for the step limit, scientific for the step size.
  EXPECT_STREQ(Zolt::TooManyStepsError(1234567.0, 5).what(),
               "Error at time = 1.23457e+06 : \nexceeded maximal number of allowed steps 5");
  // A negative step, as in a backward integration, must keep its sign in the message.
  EXPECT_STREQ(Zolt::StepSizeTooSmallError(0.5, -0.25).what(),
               "Error at time = 5.0000000000000000e-01 : \nstep size H = "
               "-2.5000000000000000e-01 too small:  time + H == time");
}

namespace {

using ForcedDecayCore = Zolt::Integrator<ZoltTestDae, ForwardStatesPolicy>;

// A core on the forced decay, set up for one step from 0 with H = 0.5 towards 5.
void setUpCore(ForcedDecayCore& core)
{
  // The start values are static members of the policy, so they have to be set before initialize().
  // They stay set for this thread until something writes them again.
  ForwardStatesPolicy::configuredInitialStepSize = 0.5;
  ForwardStatesPolicy::configuredInitialRowIndex = 3;
  core.initialize();
  core.updateScale();
  core.evaluateJacobian();
  core.firstStep = false;
  // computeRow() goes on to the next row, so starting at -1 makes its first call compute row 0.
  core.row = -1;
  core.table.setEntry(0, Eigen::VectorXd::Zero(1));
}

}  // namespace

TEST(ZoltCore, DivergenceTestComparesWithFourTimesThePreviousRow)
{
  // Rows 0 to 2 with H = 0.5 at tolerance 1e-10: the error of row 2 is far above 1. With
  // previousError set after row 1, row 2 fails exactly when err >= max(1, 4 previousError),
  // except on a stretched last step.
  auto rowTwo = [](double previousError, bool lastStep, ForcedDecayCore& core) {
    setUpCore(core);
    core.lastStep = lastStep;
    core.computeRow();
    core.computeRow();
    EXPECT_FALSE(core.rowFailed);
    // Replaces what row 1 left behind, so the outcome of row 2 depends on the chosen value alone.
    core.previousError = previousError;
    core.computeRow();
  };
  ZoltTestDae dae = forcedDecay();
  ForcedDecayCore reference(dae, 1e-10, 1e-10, Zolt::StepSizeControl{}, 0.0, 5.0);
  // A stretched last step is exempt from the divergence test, so this run gives the error of row 2
  // even though previousError is 0.
  rowTwo(0.0, true, reference);
  ASSERT_FALSE(reference.rowFailed);
  const double err = reference.error;
  // Keeps err / 4 above 1, so in the second and third case the threshold comes from the previous
  // error and not from the lower limit 1.
  ASSERT_GT(err, 4.0);
  EXPECT_EQ(reference.previousError, err);

  struct Case {
    double previousError;
    bool fails;
  };
  // With previousError = err / 4 the threshold is exactly err, and equality already fails. The
  // tiny increase in the third case lifts the threshold above err, and the row passes.
  for (Case c : {Case{0.0, true}, Case{err / 4.0, true}, Case{err / 4.0 * (1.0 + 1e-12), false},
                 Case{err, false}}) {
    ZoltTestDae d = forcedDecay();
    ForcedDecayCore core(d, 1e-10, 1e-10, Zolt::StepSizeControl{}, 0.0, 5.0);
    rowTwo(c.previousError, false, core);
    EXPECT_EQ(core.rowFailed, c.fails) << c.previousError;
    EXPECT_EQ(core.error, err);
    if (c.fails) {
      EXPECT_EQ(core.stepSize, 0.25);
      EXPECT_TRUE(core.rejected);
      EXPECT_EQ(core.numRejectedSteps, 1);
      // A failed row leaves previousError alone, while a row that passes stores its own error
      // there.
      EXPECT_EQ(core.previousError, c.previousError);
    } else {
      EXPECT_EQ(core.stepSize, 0.5);
      EXPECT_EQ(core.previousError, err);
    }
  }
}

// At the target row k, the row goes down when W[k-1] < 0.7 W[k] and up when W[k] < 0.9 W[k-1].
// With W[4] = 80 the lower limit is 56: W[3] = 50 lowers the row and 60 keeps it. With W[3] = 100,
// 80 < 90 raises it. A raised row has no proposal of its own, so the proposal of row k is scaled
// by a ratio of work, here 0.4 * 55 / 42.
TEST(ZoltCore, NextRowAndStepFollowTheWorkPerUnitStep)
{
  // Work A_j = 10, 15, 22, 31, 42, 55, 70, ...; proposed sizes Hs[j] = j / 10.
  struct Case {
    const char* what;
    int row;         // k, the row at which the step is accepted
    int targetRow;   // k_old
    bool rejected;
    double w[12];    // work per unit step, W[0] = 1e30
    double stepSize; // H of the accepted step
    int nextRow;
    double nextStep;
  };
  const double big = 1e30;
  // Beyond the target, W[5] is compared with the row chosen so far. For 50, 80, 60 that is row 3,
  // because 50 < 56; 60 is below 0.9 * 80 but not below 0.9 * 50 = 45, so row 3 stays. With W[5] =
  // 40 row 5 wins. After a rejection the raise to row 5 is cut back to k = 4, and the step is the
  // smaller of |H| and the proposal.
  const Case cases[] = {
      {"raise at the target", 4, 4, false, {big, 0, 0, 100, 80}, 0.5, 5, 0.4 * 55.0 / 42.0},
      {"lower at the target", 4, 4, false, {big, 0, 0, 50, 80}, 0.5, 3, 0.3},
      {"keep at the target", 4, 4, false, {big, 0, 0, 60, 80}, 0.5, 4, 0.4},
      {"below the target, raise by the work of k + 2", 3, 5, false, {big, 0, 100, 50}, 0.5, 4,
       0.3 * 55.0 / 31.0},
      {"beyond the target, back two rows", 5, 4, false, {big, 0, 0, 50, 80, 60}, 0.5, 3, 0.3},
      {"beyond the target, keep k", 5, 4, false, {big, 0, 0, 50, 80, 40}, 0.5, 5, 0.5},
      {"beyond the target, back one row", 5, 4, false, {big, 0, 0, 70, 80, 90}, 0.5, 4, 0.4},
      {"after a rejection never above k nor |H|", 4, 4, true, {big, 0, 0, 100, 80}, 0.3, 4, 0.3},
      {"after a rejection the proposal if smaller", 4, 4, true, {big, 0, 0, 100, 80}, 0.5, 4,
       0.4},
      {"row 1 after a rejection", 1, 3, true, {big, 50}, 0.05, 1, 0.05},
      {"row 1", 1, 3, false, {big, 50}, 0.5, 2, 0.1 * 31.0 / 15.0},
      {"row 10 is the highest target", 10, 10, false,
       {big, 0, 0, 0, 0, 0, 0, 0, 0, 100, 50}, 0.5, 10, 1.0},
  };
  for (Case const& c : cases) {
    // Proposed sizes are magnitudes. Running each case backwards as well checks that the sign of
    // the direction is put back.
    for (double direction : {1.0, -1.0}) {
      ZoltTestDae dae = forcedDecay();
      ForcedDecayCore core(dae, 1e-6, 1e-6, Zolt::StepSizeControl{}, 0.0, 5.0 * direction);
      setUpCore(core);
      core.row = c.row;
      core.targetRow = c.targetRow;
      core.rejected = c.rejected;
      core.stepSize = c.stepSize * direction;
      // Starts at 1 because row 0 has no error estimate to derive a size from; its work entry
      // keeps the huge value that makes row 1 look cheaper.
      for (int j = 1; j < 12; ++j) {
        core.workPerUnitStep[j] = c.w[j];
        core.optimalStepSizes[j] = j / 10.0;
      }
      core.tryToAcceptStep();
      EXPECT_EQ(core.targetRow, c.nextRow) << c.what;
      EXPECT_NEAR(core.stepSize, c.nextStep * direction, 1e-15) << c.what;
      EXPECT_FALSE(core.rejected) << c.what;
      // The time advances by the step just accepted, not by the size chosen for the next one.
      EXPECT_EQ(core.currentTime, c.stepSize * direction) << c.what;
      EXPECT_EQ(core.numAcceptedSteps, 1) << c.what;
    }
  }

  // Ties are not enough to change the row.
  {
    ZoltTestDae dae = forcedDecay();
    ForcedDecayCore core(dae, 1e-6, 1e-6, Zolt::StepSizeControl{}, 0.0, 5.0);
    setUpCore(core);
    core.row = 4;
    core.targetRow = 4;
    core.workPerUnitStep[4] = 80.0;
    // Exactly 0.7 times the work of row 4, so the strict comparison must not lower the row.
    core.workPerUnitStep[3] = 0.7 * 80.0;
    core.optimalStepSizes[4] = 0.4;
    core.tryToAcceptStep();
    EXPECT_EQ(core.targetRow, 4);
    core.row = 4;
    core.workPerUnitStep[3] = 100.0;
    // Exactly 0.9 times the work of row 3, so the row must not go up either. The same core is used
    // again, with the target row 4 left by the previous acceptance.
    core.workPerUnitStep[4] = 0.9 * 100.0;
    core.tryToAcceptStep();
    EXPECT_EQ(core.targetRow, 4);
    EXPECT_EQ(core.stepSize, 0.4);
    // Accepted beyond the target: W[5] equal to 0.9 W[4] keeps row 4.
    core.row = 5;
    core.workPerUnitStep[3] = 70.0;
    core.workPerUnitStep[4] = 80.0;
    // W[3] = 70 is above 0.7 * 80 = 56, so row 4 is the candidate, and 72 is not below 0.9 * 80.
    // The next step is therefore the 0.4 proposed for row 4.
    core.workPerUnitStep[5] = 0.9 * 80.0;
    core.optimalStepSizes[5] = 0.5;
    core.tryToAcceptStep();
    EXPECT_EQ(core.targetRow, 4);
    EXPECT_EQ(core.stepSize, 0.4);
  }

  // Rejection: the row min(k, k_old), one lower when that row is clearly cheaper per unit step.
  struct RejectCase {
    int row, targetRow;
    double w3, w4;
    int nextRow;
  };
  // The first two cases start from min(6, 4) = 4 and differ in W[3]: 50 < 56 lowers the row to 3,
  // 60 does not. The third reaches row 4 from the other side, min(4, 6). In the last, row 1 is the
  // lowest row allowed.
  for (RejectCase c : {RejectCase{6, 4, 50, 80, 3}, RejectCase{6, 4, 60, 80, 4},
                       RejectCase{4, 6, 50, 80, 3}, RejectCase{1, 3, 50, 80, 1}}) {
    ZoltTestDae dae = forcedDecay();
    // An end time before the start makes the direction negative, so the new step size must come
    // out negative too.
    ForcedDecayCore core(dae, 1e-6, 1e-6, Zolt::StepSizeControl{}, 0.0, -5.0);
    setUpCore(core);
    core.row = c.row;
    core.targetRow = c.targetRow;
    core.lastStep = true;
    core.workPerUnitStep[3] = c.w3;
    core.workPerUnitStep[4] = c.w4;
    for (int j = 1; j < 12; ++j) {
      core.optimalStepSizes[j] = j / 10.0;
    }
    core.workPerUnitStep[1] = 1e3;  // never cheaper than row 1 itself
    core.normalStepReject();
    EXPECT_EQ(core.targetRow, c.nextRow) << c.row << " " << c.targetRow;
    // After a rejection the new size is the proposal of the chosen row, 0.3 for row 3, with the
    // sign of the direction.
    EXPECT_EQ(core.stepSize, -c.nextRow / 10.0);
    EXPECT_TRUE(core.rejected);
    // The retry uses another step size that need not reach the end time, so the mark for the last
    // step has to go.
    EXPECT_FALSE(core.lastStep);
    EXPECT_EQ(core.numRejectedSteps, 1);
    // A rejected step leaves the time where it was; the retry starts from the same point.
    EXPECT_EQ(core.currentTime, 0.0);
  }
}
