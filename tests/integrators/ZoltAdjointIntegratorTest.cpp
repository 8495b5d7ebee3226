// The reverse Zolt core on test DAEs: the discrete adjoint of a grid step against forward
// sensitivities integrated on the same steps, against closed forms, the bitwise replay of
// recorded steps, and the failures that leave the results alone.
#include "integrators/extrapolation/ZoltAdjointIntegrator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RunInterrupt.hpp"
#include "integrators/ZoltAdjointTestDae.hpp"

using Zolt::ForwardOptions;

namespace {

ForwardOptions tolerance(double tol)
{
  ForwardOptions options;
  options.absoluteTolerance = tol;
  options.relativeTolerance = tol;
  return options;
}

// y' = -p y, y(0) = 1.5: one parameter.
ZoltAdjointTestDae linearDecay(double p)
{
  ZoltAdjointTestDae dae;
  dae.n = 1;
  dae.mass = Eigen::MatrixXd::Identity(1, 1);
  dae.pattern = Eigen::MatrixXi::Ones(1, 1);
  dae.f = [p](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) { f[0] = -p * y[0]; };
  dae.jac = [p](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) { j(0, 0) = -p; };
  dae.paramJac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& fp) { fp(0, 0) = -y[0]; };
  dae.y0 = Eigen::VectorXd::Constant(1, 1.5);
  dae.s0 = Eigen::MatrixXd::Zero(1, 1);
  return dae;
}

// y' = -exp(-p) y + sin(3 t), y(0) = 1: nonlinear in p, time-dependent.
ZoltAdjointTestDae exponentialRate(double p)
{
  ZoltAdjointTestDae dae = linearDecay(0.0);
  const double r = std::exp(-p);
  dae.f = [r](double t, Eigen::VectorXd const& y, Eigen::VectorXd& f) { f[0] = -r * y[0] + std::sin(3.0 * t); };
  dae.jac = [r](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) { j(0, 0) = -r; };
  dae.paramJac = [r](double, Eigen::VectorXd const& y, Eigen::MatrixXd& fp) { fp(0, 0) = r * y[0]; };
  dae.y0 = Eigen::VectorXd::Ones(1);
  return dae;
}

// y0' = -p0 y0 + y1 y2 + cos(2 t), y1' = -p1 y0 y1, 0 = p2 y0^2 - y2: an algebraic state
// whose equation holds a parameter; y(0) = (1, 0.8, p2) consistent, s0 = dy(0)/dp.
ZoltAdjointTestDae algebraicChain(double p0, double p1, double p2)
{
  ZoltAdjointTestDae dae;
  dae.n = 3;
  dae.mass = Eigen::MatrixXd::Zero(3, 3);
  dae.mass(0, 0) = 1.0;
  dae.mass(1, 1) = 1.0;
  dae.pattern = Eigen::MatrixXi::Ones(3, 3);
  dae.f = [=](double t, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -p0 * y[0] + y[1] * y[2] + std::cos(2.0 * t);
    f[1] = -p1 * y[0] * y[1];
    f[2] = p2 * y[0] * y[0] - y[2];
  };
  dae.jac = [=](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) {
    j << -p0, y[2], y[1], -p1 * y[1], -p1 * y[0], 0.0, 2.0 * p2 * y[0], 0.0, -1.0;
  };
  dae.paramJac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& fp) {
    fp.setZero();
    fp(0, 0) = -y[0];
    fp(1, 1) = -y[0] * y[1];
    fp(2, 2) = y[0] * y[0];
  };
  dae.y0 = (Eigen::VectorXd(3) << 1.0, 0.8, p2).finished();
  dae.s0 = Eigen::MatrixXd::Zero(3, 3);
  dae.s0(2, 2) = 1.0;
  return dae;
}

struct Derivatives {
  Eigen::VectorXd byInitialStates;  // d(w^T y(T)) / dy(0)
  Eigen::VectorXd byParameters;     // total d(w^T y(T)) / dp, through s0 as well
  int steps = 0;
};

// Forward sensitivities on the steps that Policy's error estimate chooses: once with the
// parameters (s0 as given), once with the initial states as parameters.
template <typename Policy> Derivatives forwardDerivatives(ZoltAdjointTestDae dae, ForwardOptions const& options,
                                                          double tEnd, Eigen::VectorXd const& w)
{
  Derivatives out;
  {
    Zolt::StepDriver<Policy, ZoltAdjointTestDae> driver(dae, options, 0.0, tEnd);
    utils::Array<double> states(static_cast<unsigned>(dae.n));
    utils::Array<double> sens(static_cast<unsigned>(dae.s0.size()));
    double t = 0.0;
    EXPECT_EQ(driver.run(t, states, sens), 0);
    out.byParameters = (w.transpose() * driver.core.sensitivities).transpose();
    out.steps = driver.core.numAcceptedSteps;
  }
  ZoltAdjointTestDae byStates = dae;
  byStates.s0 = Eigen::MatrixXd::Identity(dae.n, dae.n);
  byStates.paramJac = [](double, Eigen::VectorXd const&, Eigen::MatrixXd& fp) { fp.setZero(); };
  Zolt::StepDriver<Policy, ZoltAdjointTestDae> driver(byStates, options, 0.0, tEnd);
  utils::Array<double> states(static_cast<unsigned>(dae.n));
  utils::Array<double> sens(static_cast<unsigned>(dae.n * dae.n));
  double t = 0.0;
  EXPECT_EQ(driver.run(t, states, sens), 0);
  if (Policy::strategy != 2) {
    EXPECT_EQ(driver.core.numAcceptedSteps, out.steps);
  }
  out.byInitialStates = (w.transpose() * driver.core.sensitivities).transpose();
  return out;
}

template <typename Policy> Derivatives adjointDerivatives(ZoltAdjointTestDae dae, ForwardOptions const& options,
                                                          double tEnd, Eigen::VectorXd const& w)
{
  dae.finalAdjoints = w;
  Eigen::MatrixXd lambda;
  Eigen::VectorXd lagrange;
  Zolt::reverseGridStep<Policy>(dae, options, tEnd, 0.0, lambda, lagrange);
  EXPECT_EQ(lambda.rows(), dae.n);
  EXPECT_EQ(lambda.cols(), 1);
  Derivatives out;
  out.byInitialStates = lambda.col(0);
  out.byParameters = dae.s0.transpose() * lambda.col(0) + lagrange;
  return out;
}

void expectAgreement(Eigen::VectorXd const& a, Eigen::VectorXd const& b, double relative, std::string const& what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i], b[i], relative * (1.0 + std::fabs(b[i]))) << what << " entry " << i;
  }
}

struct Problem {
  std::string name;
  ZoltAdjointTestDae dae;
  double tEnd;
  Eigen::VectorXd w;
};

std::vector<Problem> problems()
{
  return {{"y' = -p y", linearDecay(1.3), 4.0, Eigen::VectorXd::Constant(1, 0.7)},
          {"y' = -exp(-p) y + sin 3t", exponentialRate(0.4), 20.0, Eigen::VectorXd::Constant(1, -1.1)},
          {"algebraic chain", algebraicChain(0.9, 0.6, 0.5), 12.0, Eigen::Vector3d(0.3, -1.2, 0.8)}};
}

}  // namespace

TEST(ZoltAdjointCore, DiscreteAdjointEqualsForwardSensitivitiesOnTheSameSteps)
{
  for (Problem const& p : problems()) {
    for (double tol : {1e-5, 1e-9}) {
      const std::string what = p.name + ", tolerance " + std::to_string(tol);
      const ForwardOptions options = tolerance(tol);
      const Derivatives forward = forwardDerivatives<Zolt::ForwardSensitivityPolicy>(p.dae, options, p.tEnd, p.w);
      if (p.tEnd > 10.0) {
        // Beyond 20 steps the schedule restores and replays.
        EXPECT_GT(forward.steps, 25) << what;
      }
      const Derivatives states = adjointDerivatives<Zolt::AdjointStatesPolicy>(p.dae, options, p.tEnd, p.w);
      const Derivatives fast = adjointDerivatives<Zolt::AdjointSensitivityPolicy>(p.dae, options, p.tEnd, p.w);
      for (Derivatives const* adjoint : {&states, &fast}) {
        expectAgreement(adjoint->byInitialStates, forward.byInitialStates, 1e-10, what + " dL/dy0");
        expectAgreement(adjoint->byParameters, forward.byParameters, 1e-10, what + " dL/dp");
      }
      // With the sensitivities in the error estimate the steps depend on them: compare the
      // parameters, whose sensitivities both sides carry.
      const Derivatives controlled =
          forwardDerivatives<Zolt::ForwardErrorControlledSensitivityPolicy>(p.dae, options, p.tEnd, p.w);
      const Derivatives controlledAdjoint =
          adjointDerivatives<Zolt::AdjointErrorControlledSensitivityPolicy>(p.dae, options, p.tEnd, p.w);
      expectAgreement(controlledAdjoint.byParameters, controlled.byParameters, 1e-10, what + " controlled dL/dp");
    }
  }
}

TEST(ZoltAdjointCore, AdjointsApproachTheClosedFormWithTheTolerance)
{
  // y' = -p y: y(T) = y0 exp(-p T), so dy(T)/dy0 = exp(-p T) and dy(T)/dp = -T y0 exp(-p T).
  const double p = 1.3, T = 4.0;
  double previous = 1.0;
  for (double tol : {1e-4, 1e-7, 1e-10}) {
    ZoltAdjointTestDae dae = linearDecay(p);
    const Derivatives d =
        adjointDerivatives<Zolt::AdjointStatesPolicy>(dae, tolerance(tol), T, Eigen::VectorXd::Ones(1));
    const double error = std::max(std::fabs(d.byInitialStates[0] - std::exp(-p * T)),
                                  std::fabs(d.byParameters[0] + T * 1.5 * std::exp(-p * T)));
    EXPECT_LT(error, 50.0 * tol) << tol;
    EXPECT_LT(error, previous) << tol;
    previous = error;
  }
}

TEST(ZoltAdjointCore, ReplayReproducesTheFirstPassBitwise)
{
  for (Problem const& p : problems()) {
    ZoltAdjointTestDae dae = p.dae;
    dae.finalAdjoints = p.w;
    using Core = Zolt::AdjointIntegrator<ZoltAdjointTestDae, Zolt::AdjointSensitivityPolicy>;
    const ForwardOptions options = tolerance(1e-9);
    Zolt::configureInitialValues(options);
    Core core(dae, options.relativeTolerance, options.absoluteTolerance, Zolt::StepSizeControl{}, 0.0, p.tEnd);
    core.initializeAdjointSolve();
    core.takeCheckpoint(3);
    Zolt::StepProtocol<Core> protocol(core);
    std::vector<double> times;
    std::vector<Eigen::VectorXd> states;
    std::vector<Eigen::MatrixXd> sensitivities;
    while (!protocol.endReached()) {
      protocol.takeStep();
      core.recordAcceptedStep();
      times.push_back(core.currentTime);
      states.push_back(core.states);
      sensitivities.push_back(core.sensitivities);
    }
    ASSERT_GT(times.size(), 10u) << p.name;
    EXPECT_EQ(core.currentStep, static_cast<int>(times.size()));

    // The forward step routine takes the same steps to the same end values.
    Zolt::StepDriver<Zolt::ForwardSensitivityPolicy, ZoltAdjointTestDae> forward(dae, options, 0.0, p.tEnd);
    utils::Array<double> y(static_cast<unsigned>(dae.n));
    utils::Array<double> s(static_cast<unsigned>(dae.s0.size()));
    double t = 0.0;
    ASSERT_EQ(forward.run(t, y, s), 0);
    EXPECT_EQ(forward.core.numAcceptedSteps, static_cast<int>(times.size()));
    EXPECT_EQ(forward.core.states, states.back()) << p.name;
    EXPECT_EQ(forward.core.sensitivities, sensitivities.back()) << p.name;

    core.restoreCheckpoint(3);
    EXPECT_EQ(core.currentStep, 0);
    EXPECT_EQ(core.currentTime, 0.0);
    for (std::size_t k = 0; k < times.size(); ++k) {
      core.replayStep();
      ASSERT_EQ(core.currentTime, times[k]) << p.name << " step " << k;
      ASSERT_EQ(core.states, states[k]) << p.name << " step " << k;
      ASSERT_EQ(core.sensitivities, sensitivities[k]) << p.name << " step " << k;
    }
    // A checkpoint in the middle, restored after the run, replays the rest alike.
    core.restoreCheckpoint(3);
    for (std::size_t k = 0; k < 4; ++k) {
      core.replayStep();
    }
    core.takeCheckpoint(7);
    core.replayStep();
    core.restoreCheckpoint(7);
    EXPECT_EQ(core.currentStep, 4);
    core.replayStep();
    EXPECT_EQ(core.states, states[4]);
  }
}

TEST(ZoltAdjointCore, GridStepsOfOneStepAndOfNoStep)
{
  // So short that the end test holds at once: the final adjoints come back, no contribution.
  {
    ZoltAdjointTestDae dae = linearDecay(1.3);
    dae.finalAdjoints = Eigen::MatrixXd::Constant(1, 1, 0.7);
    Eigen::MatrixXd lambda;
    Eigen::VectorXd lagrange;
    Zolt::reverseGridStep<Zolt::AdjointStatesPolicy>(dae, tolerance(1e-6), 1.0 + 1e-16, 1.0, lambda, lagrange);
    EXPECT_EQ(lambda(0, 0), 0.7);
    ASSERT_EQ(lagrange.size(), 1);
    EXPECT_EQ(lagrange[0], 0.0);
    EXPECT_EQ(dae.adjointCalls, 0);
  }
  // Covered by one accepted step: the adjoint of that step.
  {
    ZoltAdjointTestDae dae = exponentialRate(0.4);
    ForwardOptions options = tolerance(1e-6);
    options.initialStepSize = 0.1;
    const Eigen::VectorXd w = Eigen::VectorXd::Constant(1, 2.0);
    const Derivatives forward = forwardDerivatives<Zolt::ForwardSensitivityPolicy>(dae, options, 1e-3, w);
    ASSERT_EQ(forward.steps, 1);
    const Derivatives adjoint = adjointDerivatives<Zolt::AdjointStatesPolicy>(dae, options, 1e-3, w);
    expectAgreement(adjoint.byInitialStates, forward.byInitialStates, 1e-13, "one step dL/dy0");
    expectAgreement(adjoint.byParameters, forward.byParameters, 1e-13, "one step dL/dp");
  }
}

TEST(ZoltAdjointCore, FailuresLeaveTheResultsAlone)
{
  const Eigen::MatrixXd untouchedLambda = Eigen::MatrixXd::Constant(2, 2, -9.0);
  const Eigen::VectorXd untouchedLagrange = Eigen::VectorXd::Constant(3, -9.0);
  // No tolerance: the first pass exhausts its step attempts before any adjoint.
  {
    ZoltAdjointTestDae dae = linearDecay(1.3);
    dae.finalAdjoints = Eigen::MatrixXd::Ones(1, 1);
    Eigen::MatrixXd lambda = untouchedLambda;
    Eigen::VectorXd lagrange = untouchedLagrange;
    try {
      Zolt::reverseGridStep<Zolt::AdjointStatesPolicy>(dae, tolerance(0.0), 1.0, 0.0, lambda, lagrange);
      ADD_FAILURE() << "no exception";
    } catch (Zolt::TooManyStepsError const& e) {
      EXPECT_EQ(std::string(e.what()), "Error at time = 0 : \nexceeded maximal number of allowed steps 1000");
    }
    EXPECT_EQ(lambda, untouchedLambda);
    EXPECT_EQ(lagrange, untouchedLagrange);
    EXPECT_EQ(dae.adjointCalls, 0);
  }
  // A model failure in the middle of the backward sweep passes through.
  {
    ZoltAdjointTestDae dae = algebraicChain(0.9, 0.6, 0.5);
    dae.finalAdjoints = Eigen::Vector3d(0.3, -1.2, 0.8);
    dae.throwAdjointFrom = 40;
    Eigen::MatrixXd lambda = untouchedLambda;
    Eigen::VectorXd lagrange = untouchedLagrange;
    EXPECT_THROW(Zolt::reverseGridStep<Zolt::AdjointSensitivityPolicy>(dae, tolerance(1e-8), 3.0, 0.0, lambda,
                                                                        lagrange),
                 std::runtime_error);
    EXPECT_EQ(dae.adjointCalls, 40);
    EXPECT_EQ(lambda, untouchedLambda);
    EXPECT_EQ(lagrange, untouchedLagrange);
  }
}

TEST(ZoltAdjointCore, StartRowFallsBackToOneForUnusableTolerances)
{
  struct Case {
    double tol;
    int row;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Case c : {Case{1e-5, 3}, Case{1e-2, 1}, Case{0.5e-16, 9}, Case{-1e-6, 1}, Case{inf, 1}, Case{nan, 1},
                 Case{-inf, 1}}) {
    EXPECT_EQ(Zolt::initialRowIndex(c.tol, c.tol), c.row) << c.tol;
  }
  // The reverse step writes the start values of its thread before it builds its core.
  ZoltAdjointTestDae dae = linearDecay(1.3);
  dae.finalAdjoints = Eigen::MatrixXd::Ones(1, 1);
  ForwardOptions options = tolerance(1e-8);
  options.initialStepSize = 0.0125;
  Eigen::MatrixXd lambda;
  Eigen::VectorXd lagrange;
  Zolt::reverseGridStep<Zolt::AdjointStatesPolicy>(dae, options, 1.0, 0.0, lambda, lagrange);
  EXPECT_EQ(Zolt::ForwardStatesPolicy::configuredInitialStepSize, 0.0125);
  EXPECT_EQ(Zolt::ForwardStatesPolicy::configuredInitialRowIndex, 5);
}

namespace {
// The test DAE that notes when the sweep asks for the adjoints at the end: the reversal begins.
struct ReversalNotingDae : ZoltAdjointTestDae {
  bool reversing = false;
  void evalFinalAdjoints(Eigen::MatrixXd& lambda)
  {
    reversing = true;
    ZoltAdjointTestDae::evalFinalAdjoints(lambda);
  }
};
}  // namespace

TEST(ZoltReverseGridStep, AnInterruptedSweepStopsDuringItsReversalAndWritesNothing)
{
  // The check says so once the reversal has begun: after every attempt of the forward pass.
  ReversalNotingDae dae;
  static_cast<ZoltAdjointTestDae&>(dae) = exponentialRate(0.4);
  dae.finalAdjoints = Eigen::VectorXd::Ones(1);
  const auto reversing = [](void* context) { return static_cast<ReversalNotingDae*>(context)->reversing; };
  Eigen::MatrixXd lambda = Eigen::MatrixXd::Constant(1, 1, 7.0);
  Eigen::VectorXd lagrange = Eigen::VectorXd::Constant(1, 7.0);
  {
    const utils::InterruptScope scope(reversing, &dae);
    EXPECT_THROW(Zolt::reverseGridStep<Zolt::AdjointSensitivityPolicy>(dae, tolerance(1e-8), 3.0, 0.0, lambda,
                                                                        lagrange),
                 utils::RunInterrupted);
  }
  EXPECT_TRUE(dae.reversing);
  EXPECT_EQ(lambda(0, 0), 7.0);
  EXPECT_EQ(lagrange[0], 7.0);

  // Without a check the same sweep runs to its end.
  dae.reversing = false;
  Zolt::reverseGridStep<Zolt::AdjointSensitivityPolicy>(dae, tolerance(1e-8), 3.0, 0.0, lambda, lagrange);
  EXPECT_TRUE(dae.reversing);
  EXPECT_NE(lambda(0, 0), 7.0);
}

namespace {

template <typename ForwardPolicy, typename AdjointPolicy> struct PolicyPair {
  using Forward = ForwardPolicy;
  using Adjoint = AdjointPolicy;
};

// The three strategies, each with its forward and its adjoint policy.
template <typename Each> void forEachStrategy(Each&& each)
{
  each(PolicyPair<Zolt::ForwardStatesPolicy, Zolt::AdjointStatesPolicy>{}, "states");
  each(PolicyPair<Zolt::ForwardSensitivityPolicy, Zolt::AdjointSensitivityPolicy>{}, "fast sensitivities");
  each(PolicyPair<Zolt::ForwardErrorControlledSensitivityPolicy, Zolt::AdjointErrorControlledSensitivityPolicy>{},
       "error-controlled sensitivities");
}

const std::vector<std::pair<Zolt::LinearAlgebra, std::string>> ways = {
    {Zolt::LinearAlgebra::Dense, "dense"}, {Zolt::LinearAlgebra::SparseLU, "SparseLU"}, {Zolt::LinearAlgebra::Klu, "KLU"}};

bool sameBits(Eigen::MatrixXd const& a, Eigen::MatrixXd const& b)
{
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    return false;
  }
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (!(a.data()[i] == b.data()[i]) || std::signbit(a.data()[i]) != std::signbit(b.data()[i])) {
      return false;
    }
  }
  return true;
}

} // namespace

// A backward grid step given the steps that its forward call took (states, sensitivities, sizes,
// rows) transposes them without integrating the grid step again, with the same results bit for
// bit; KLU (whose refactorizations depend on the factorizations before them), a record that did
// not fit its limit and one of another strategy are not used, and those steps integrate again.
// The core is restarted for every grid step.
TEST(ZoltReverseGridStep, TheForwardCallsStepsGiveTheAdjointsOfIntegratingAgain)
{
  for (Problem const& p : problems()) {
    for (auto const& [way, label] : ways) {
      const Zolt::LinearAlgebraScope scope(way);
      forEachStrategy([&](auto policies, char const* strategy) {
        using Forward = typename decltype(policies)::Forward;
        using Adjoint = typename decltype(policies)::Adjoint;
        const std::string name = p.name + ", " + label + ", " + strategy;
        ZoltAdjointTestDae dae = p.dae;
        dae.finalAdjoints = p.w;
        const ForwardOptions options = tolerance(1e-6);
        Zolt::ForwardPass pass;
        pass.strategy = Adjoint::strategy;
        pass.withSensitivities = Adjoint::strategy != 0;
        pass.limit = 1u << 20;
        Zolt::StepDriver<Forward, ZoltAdjointTestDae> forward(dae, options, 0.0, p.tEnd);
        forward.recorder = &pass;
        utils::Array<double> y(static_cast<unsigned>(dae.n));
        utils::Array<double> s(Adjoint::strategy != 0 ? static_cast<unsigned>(dae.s0.size()) : 0u);
        double t = 0.0;
        ASSERT_EQ(forward.run(t, y, s), 0) << name;
        const bool usable = way != Zolt::LinearAlgebra::Klu;
        ASSERT_EQ(pass.complete, usable) << name;
        if (usable) {
          ASSERT_EQ(pass.steps(), static_cast<std::size_t>(forward.core.numAcceptedSteps)) << name;
        }

        Eigen::MatrixXd lambda;
        Eigen::VectorXd lagrange;
        int calls = dae.rhsCalls;
        Zolt::reverseGridStep<Adjoint>(dae, options, p.tEnd, 0.0, lambda, lagrange);
        const int integratingAgain = dae.rhsCalls - calls;

        Zolt::AdjointIntegrator<ZoltAdjointTestDae, Adjoint> core(dae, options.relativeTolerance,
                                                                  options.absoluteTolerance, Zolt::StepSizeControl{},
                                                                  0.0, p.tEnd);
        Zolt::ForwardPass small = pass;
        small.complete = false; // as a record that outgrew its limit leaves itself
        Zolt::ForwardPass other = pass;
        other.strategy = Adjoint::strategy == 0 ? 1 : 0;
        for (Zolt::ForwardPass const* given : {&pass, &small, &other, &pass}) {
          Eigen::MatrixXd recordedLambda;
          Eigen::VectorXd recordedLagrange;
          calls = dae.rhsCalls;
          Zolt::reverseGridStep<Adjoint>(core, options, p.tEnd, 0.0, recordedLambda, recordedLagrange, given);
          const bool used = usable && given == &pass;
          EXPECT_TRUE(sameBits(recordedLambda, lambda)) << name << (used ? ", recorded" : ", not recorded");
          EXPECT_TRUE(sameBits(recordedLagrange, lagrange)) << name << (used ? ", recorded" : ", not recorded");
          // Without the forward pass the backward step evaluates fewer right-hand sides.
          if (used) {
            EXPECT_LT(dae.rhsCalls - calls, integratingAgain) << name;
          } else {
            EXPECT_EQ(dae.rhsCalls - calls, integratingAgain) << name;
          }
        }
      });
    }
  }
}

// A restarted step driver takes the steps of a new one on every call of a sequence of intervals
// of different lengths, with the same factorizations: KLU pivots afresh in every call.
TEST(ZoltStepDriver, ARestartedDriverStepsAsANewOne)
{
  const std::vector<std::pair<double, double>> calls = {{0.0, 0.4}, {0.4, 1.1}, {1.1, 1.1 + 1e-3}, {1.1 + 1e-3, 3.0}};
  for (Problem const& p : problems()) {
    for (auto const& [way, label] : ways) {
      const Zolt::LinearAlgebraScope scope(way);
      forEachStrategy([&](auto policies, char const* strategy) {
        using Forward = typename decltype(policies)::Forward;
        const std::string name = p.name + ", " + label + ", " + strategy;
        ZoltAdjointTestDae dae = p.dae;
        ForwardOptions options = tolerance(1e-8);
        options.initialStepSize = 0.05;
        std::optional<Zolt::StepDriver<Forward, ZoltAdjointTestDae>> restarted;
        long full = 0;
        long refactorizations = 0;
        for (auto const& [start, end] : calls) {
          const std::string call = name + ", call to " + std::to_string(end);
          utils::Array<double> y(static_cast<unsigned>(dae.n));
          utils::Array<double> s(Forward::strategy != 0 ? static_cast<unsigned>(dae.s0.size()) : 0u);
          Zolt::StepDriver<Forward, ZoltAdjointTestDae> fresh(dae, options, start, end);
          double t = start;
          ASSERT_EQ(fresh.run(t, y, s), 0) << call;
          if (restarted) {
            restarted->restart(start, end);
          } else {
            restarted.emplace(dae, options, start, end);
          }
          t = start;
          ASSERT_EQ(restarted->run(t, y, s), 0) << call;
          auto const& a = restarted->core;
          auto const& b = fresh.core;
          EXPECT_TRUE(sameBits(a.states, b.states)) << call;
          EXPECT_TRUE(sameBits(a.sensitivities, b.sensitivities)) << call;
          EXPECT_EQ(a.currentTime, b.currentTime) << call;
          EXPECT_EQ(a.numAcceptedSteps, b.numAcceptedSteps) << call;
          EXPECT_EQ(a.numRejectedSteps, b.numRejectedSteps) << call;
          EXPECT_EQ(a.numFactorizations, b.numFactorizations) << call;
          EXPECT_EQ(a.stepSize, b.stepSize) << call;
          EXPECT_EQ(a.targetRow, b.targetRow) << call;
          EXPECT_EQ(a.luSolver.fullFactorizations() - full, b.luSolver.fullFactorizations()) << call;
          EXPECT_EQ(a.luSolver.refactorizations() - refactorizations, b.luSolver.refactorizations()) << call;
          full = a.luSolver.fullFactorizations();
          refactorizations = a.luSolver.refactorizations();
        }
      });
    }
  }
}
