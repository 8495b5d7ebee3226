// The step loops of the Zolt core allocate nothing: forward (states, both sensitivity policies)
// and the reverse step (forward pass with records and checkpoints, replays, transposed steps), with
// dense and with KLU iteration matrices, and both through the DAE interface over a stage of a
// compiled model. The counting allocators replace operator new and the C allocation functions, so
// this suite is an executable of its own. Only the first step of a call may allocate: KLU sizes
// its numeric factorization in the first full factorization.
#include "support/ReplacedAllocation.hpp"
#ifndef __SANITIZE_ADDRESS__
#include "support/ReplacedMalloc.hpp"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/Logger.hpp"
#include "integrators/extrapolation/ZoltAdjointIntegrator.hpp"
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/ParameterizationGrid.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace {

long allocationsSoFar()
{
#ifdef __SANITIZE_ADDRESS__
  return alloctest::allocations;
#else
  return alloctest::allocations + alloctest::mallocs;
#endif
}

// A stiff chain of n cells, y_i' = -k y_i + d (y_(i-1) - 2 y_i + y_(i+1)) - y_i^2 with
// y_(-1) = y_n = 0, the sensitivities to p = (k, d) and adjoint sides: one adjoint column as in
// first order, or three (the shape of second order with two parameters), each transported by
// J^T with its parameter quadratures. Every evaluation writes into the storage it is handed,
// which the core sizes once.
struct ChainDae {
  using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;
  int n = 0;
  int adjointColumns = 1;
  double k = 2.0;
  double d = 40.0;

  int numStates() const { return n; }
  int numSens() const { return 2; }
  int getNumAdjoints() const { return adjointColumns; }
  int getNumQuadratures() const { return 2 * adjointColumns; }

  double neighbours(Eigen::VectorXd const& y, int i) const
  {
    return (i > 0 ? y[i - 1] : 0.0) + (i + 1 < n ? y[i + 1] : 0.0);
  }
  void initializeStates(Eigen::VectorXd& y)
  {
    y.resize(n);
    for (int i = 0; i < n; ++i) {
      y[i] = 1.0 + 0.5 * std::sin(0.7 * i);
    }
  }
  void initializeStatesAndSens(Eigen::VectorXd& y, Eigen::MatrixXd& S)
  {
    initializeStates(y);
    S.setZero(n, 2);
  }
  void evalRightHandSide(double const&, Eigen::VectorXd const& y, Eigen::VectorXd& f)
  {
    f.resize(n);
    for (int i = 0; i < n; ++i) {
      f[i] = -k * y[i] + d * (neighbours(y, i) - 2.0 * y[i]) - y[i] * y[i];
    }
  }
  // (J S)_i for column p of S: J is tridiagonal with -k - 2 d - 2 y_i on the diagonal and d beside it.
  void evalRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::MatrixXd const& S, Eigen::VectorXd& f,
                         Eigen::MatrixXd& Sdot)
  {
    evalRightHandSide(t, y, f);
    Sdot.resize(n, 2);
    for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < n; ++i) {
        const double js = (-k - 2.0 * d - 2.0 * y[i]) * S(i, p) + d * ((i > 0 ? S(i - 1, p) : 0.0) +
                                                                       (i + 1 < n ? S(i + 1, p) : 0.0));
        const double fp = p == 0 ? -y[i] : neighbours(y, i) - 2.0 * y[i];
        Sdot(i, p) = js + fp;
      }
    }
  }
  void evalAdjointRightHandSide(double const&, Eigen::VectorXd const& y, Eigen::MatrixXd const& lambda,
                                Eigen::MatrixXd& lambdaDot, Eigen::VectorXd& quadratures)
  {
    lambdaDot.resize(n, adjointColumns);
    quadratures.resize(2 * adjointColumns);
    quadratures.setZero();
    for (int c = 0; c < adjointColumns; ++c) {
      for (int i = 0; i < n; ++i) {
        // J is symmetric.
        lambdaDot(i, c) = (-k - 2.0 * d - 2.0 * y[i]) * lambda(i, c) +
                          d * ((i > 0 ? lambda(i - 1, c) : 0.0) + (i + 1 < n ? lambda(i + 1, c) : 0.0));
        quadratures[2 * c] += -y[i] * lambda(i, c);
        quadratures[2 * c + 1] += (neighbours(y, i) - 2.0 * y[i]) * lambda(i, c);
      }
    }
  }
  void evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::MatrixXd const&,
                                Eigen::MatrixXd const& lambda, Eigen::MatrixXd& lambdaDot, Eigen::VectorXd& quadratures)
  {
    evalAdjointRightHandSide(t, y, lambda, lambdaDot, quadratures);
  }
  void evalFinalAdjoints(Eigen::MatrixXd& lambda)
  {
    lambda.resize(n, adjointColumns);
    lambda.setConstant(1.0);
  }
  void evalMassMatrix(SparseMatrix& M)
  {
    M.resize(n, n);
    M.setIdentity();
    M.makeCompressed();
  }
  // Built once, copied afterwards (as the DAE interface hands out the pattern it keeps).
  void evalJacobianPattern(SparseMatrix& J)
  {
    if (pattern.rows() != n) {
      std::vector<Eigen::Triplet<double, int>> entries;
      for (int i = 0; i < n; ++i) {
        for (int j = std::max(i - 1, 0); j <= std::min(i + 1, n - 1); ++j) {
          entries.emplace_back(i, j, 1.0);
        }
      }
      pattern.resize(n, n);
      pattern.setFromTriplets(entries.begin(), entries.end());
      pattern.makeCompressed();
    }
    J = pattern;
  }
  SparseMatrix pattern;
  void evalJacobianValues(double const&, Eigen::VectorXd const& y, SparseMatrix& J)
  {
    for (int c = 0; c < n; ++c) {
      for (int e = J.outerIndexPtr()[c]; e < J.outerIndexPtr()[c + 1]; ++e) {
        J.valuePtr()[e] = J.innerIndexPtr()[e] == c ? -k - 2.0 * d - 2.0 * y[c] : d;
      }
    }
  }
};

Zolt::ForwardOptions options()
{
  Zolt::ForwardOptions o;
  o.absoluteTolerance = 1e-7;
  o.relativeTolerance = 1e-7;
  return o;
}

struct Size {
  int n;
  Zolt::LinearAlgebra kind;
};

// Dense below the limit, KLU above it.
const std::vector<Size> sizes = {{8, Zolt::LinearAlgebra::Dense}, {Zolt::denseSizeLimit + 160, Zolt::LinearAlgebra::Klu}};

// Runs the step loop of a built core: the first step, then the counted rest.
template <typename Core> long allocationsAfterTheFirstStep(Core& core, int& steps)
{
  Zolt::StepProtocol<Core> protocol(core);
  EXPECT_FALSE(protocol.endReached());
  protocol.takeStep();
  const long before = allocationsSoFar();
  while (!protocol.endReached()) {
    protocol.takeStep();
  }
  steps = core.numAcceptedSteps;
  return allocationsSoFar() - before;
}

template <typename Policy> void expectForwardLoopAllocatesNothing(char const* name)
{
  for (Size const& size : sizes) {
    ChainDae dae;
    dae.n = size.n;
    Zolt::configureInitialValues(options());
    Zolt::Integrator<ChainDae, Policy> core(dae, 1e-7, 1e-7, Zolt::StepSizeControl{}, 0.0, 1.0);
    core.initialize();
    ASSERT_EQ(core.luSolver.kind(), size.kind);
    int steps = 0;
    EXPECT_EQ(allocationsAfterTheFirstStep(core, steps), 0) << name << ", " << size.n << " states";
    EXPECT_GT(steps, 5) << name;
    EXPECT_EQ(core.luSolver.fullFactorizations(), size.kind == Zolt::LinearAlgebra::Klu ? 1 : core.numFactorizations);
  }
}

// A sweep of a reverse core: the forward pass with a checkpoint at the start of every `every`-th
// step, then, after seed(core) has set the final adjoints, every step reversed from its checkpoint
// with the replays it needs. The allocations are counted after the first forward step and after
// the first reversed step (first calls may set up function-local names).
struct SweepAllocations {
  long forward = 0;
  long backward = 0;
  int steps = 0;
};

template <typename Core, typename Seed> SweepAllocations reverseSweep(Core& core, int every, Seed seed)
{
  SweepAllocations counted;
  core.initializeAdjointSolve();
  Zolt::StepProtocol<Core> protocol(core);
  core.takeCheckpoint(0);
  protocol.takeStep();
  core.recordAcceptedStep();
  long before = allocationsSoFar();
  while (!protocol.endReached()) {
    if (core.currentStep % every == 0) {
      core.takeCheckpoint(core.currentStep / every % Core::numCheckpoints);
    }
    protocol.takeStep();
    core.recordAcceptedStep();
  }
  counted.forward = allocationsSoFar() - before;
  counted.steps = core.currentStep;
  seed(core);
  for (int step = counted.steps - 1; step >= 0; --step) {
    core.restoreCheckpoint(step / every % Core::numCheckpoints);
    while (core.currentStep < step) {
      core.replayStep();
    }
    core.reverseStep();
    if (step == counted.steps - 1) {
      before = allocationsSoFar();
    }
  }
  counted.backward = allocationsSoFar() - before;
  return counted;
}

} // namespace

TEST(ZoltAllocation, ForwardStepLoopsAllocateNothing)
{
#ifndef __SANITIZE_ADDRESS__
  {
    // The counters see allocations: Eigen's SparseLU takes storage in its factorizations and solves
    // (through malloc, which the sanitizer build cannot count).
    const Zolt::LinearAlgebraScope reference(Zolt::LinearAlgebra::SparseLU);
    ChainDae dae;
    dae.n = 8;
    Zolt::configureInitialValues(options());
    Zolt::Integrator<ChainDae, Zolt::ForwardStatesPolicy> core(dae, 1e-7, 1e-7, Zolt::StepSizeControl{}, 0.0, 1.0);
    core.initialize();
    int steps = 0;
    EXPECT_GT(allocationsAfterTheFirstStep(core, steps), steps);
  }
#endif
  expectForwardLoopAllocatesNothing<Zolt::ForwardStatesPolicy>("states");
  expectForwardLoopAllocatesNothing<Zolt::ForwardSensitivityPolicy>("fast sensitivities");
  expectForwardLoopAllocatesNothing<Zolt::ForwardErrorControlledSensitivityPolicy>("error-controlled sensitivities");
}

TEST(ZoltAllocation, ReverseSweepsAllocateNothing)
{
  for (auto [size, columns] : {std::pair{sizes[0], 1}, std::pair{sizes[1], 1}, std::pair{sizes[0], 3},
                               std::pair{sizes[1], 3}}) {
    ChainDae dae;
    dae.n = size.n;
    dae.adjointColumns = columns;
    Zolt::configureInitialValues(options());
    using Core = Zolt::AdjointIntegrator<ChainDae, Zolt::AdjointSensitivityPolicy>;
    Core core(dae, 1e-7, 1e-7, Zolt::StepSizeControl{}, 0.0, 1.0);
    const SweepAllocations counted = reverseSweep(core, 2, [](Core& c) { c.loadFinalAdjoints(); });
    ASSERT_GT(counted.steps, 5);
    ASSERT_LT(counted.steps, 2 * Core::numCheckpoints);
    EXPECT_EQ(counted.forward, 0) << size.n << " states, " << columns << " adjoint columns";
    EXPECT_EQ(counted.backward, 0) << size.n << " states, " << columns << " adjoint columns";
    EXPECT_TRUE(core.adjointMatrix.allFinite());
    EXPECT_GT(core.lagrangeAccumulator.norm(), 0.0);
  }
}

namespace {

// The tank (h' = (qin - q) / area, 0 = q - k h^2) over a stage of 3 time units with qin a
// control constant over the stage, sensitivities to it and to the start value of h.
std::shared_ptr<IntegratorSingleStageMetaData> tankStage()
{
  auto eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank"));
  auto grid = std::make_shared<ParameterizationGrid>(1u, PIECEWISE_CONSTANT);
  grid->setDiscretizationGrid({0.0, 1.0});
  grid->setAllParameterizationValues({0.25});
  grid->setDurationValue(3.0);
  Control qin;
  qin.setEsoIndex(4);
  qin.setLowerBound(-10.0);
  qin.setUpperBound(10.0);
  qin.setControlGrid({grid});
  auto h0 = std::make_shared<InitialValueParameter>();
  h0->setEsoIndex(0);
  h0->setParameterValue(1.0);
  h0->setWithSensitivity(true);
  auto stage = std::make_shared<IntegratorSingleStageMetaData>(eso, std::vector<Control>{qin},
                                                               std::vector<InitialValueParameter::Ptr>{h0},
                                                               std::make_shared<DurationParameter>(3.0),
                                                               std::vector<double>{});
  stage->setLogger(std::make_shared<Logger>());
  stage->initializeForFirstIntegration();
  stage->initializeForNewIntegrationStep();
  return stage;
}

} // namespace

TEST(ZoltAllocation, StepLoopsThroughTheDaeInterfaceAllocateNothing)
{
  auto stage = tankStage();
  ZoltDaeInterface dae(stage, false);
  {
    Zolt::configureInitialValues(options());
    Zolt::Integrator<ZoltDaeInterface, Zolt::ForwardSensitivityPolicy> core(dae, 1e-7, 1e-7, Zolt::StepSizeControl{},
                                                                           0.0, 1.0);
    core.initialize();
    ASSERT_EQ(core.numStates, 2);
    ASSERT_GE(core.sensitivities.cols(), 2);
    int steps = 0;
    EXPECT_EQ(allocationsAfterTheFirstStep(core, steps), 0) << "forward";
    EXPECT_GT(steps, 3);
    EXPECT_GT(core.sensitivities.norm(), 0.0);
  }
  // Forward pass and transposed steps of the first-order reverse core, seeded with lambda = 1.
  using Core = Zolt::AdjointIntegrator<ZoltDaeInterface, Zolt::AdjointSensitivityPolicy>;
  Zolt::configureInitialValues(options());
  Core core(dae, 1e-7, 1e-7, Zolt::StepSizeControl{}, 0.0, 1.0);
  const SweepAllocations counted = reverseSweep(core, 1000, [](Core& c) { c.adjointMatrix.setConstant(1.0); });
  ASSERT_GT(counted.steps, 3);
  EXPECT_EQ(counted.forward, 0) << "forward pass of the reverse core";
  EXPECT_EQ(counted.backward, 0) << "replays and reversed steps";
  EXPECT_GT(core.lagrangeAccumulator.norm(), 0.0);
}

// Cores serve the grid steps of a stage and the solves of an optimization: a restarted step driver
// (each policy, recording its steps or not) and a restarted reverse core transposing a recorded
// forward call allocate nothing in their whole calls once the first call has sized their storage.
// Dense only: KLU sizes a new numeric factorization in the first full factorization of each call.
TEST(ZoltAllocation, RestartedCoresAllocateNothingInTheirCalls)
{
  ChainDae dae;
  dae.n = 8;
  dae.adjointColumns = 3;
  const Zolt::ForwardOptions o = options();
  auto forwardCalls = [&](auto driver, Zolt::ForwardPass* recorder, char const* name) {
    driver->recorder = recorder;
    for (int call = 0; call < 3; ++call) {
      utils::Array<double> states(static_cast<unsigned>(dae.n));
      utils::Array<double> sensitivities(static_cast<unsigned>(driver->core.withSensitivities ? 2 * dae.n : 0));
      const double start = 0.5 * call;
      const long before = allocationsSoFar();
      driver->restart(start, start + 0.5);
      double t = start;
      ASSERT_EQ(driver->run(t, states, sensitivities), 0) << name;
      if (call > 0) {
        EXPECT_EQ(allocationsSoFar() - before, 0) << name << ", call " << call + 1;
      }
      EXPECT_GT(driver->core.numAcceptedSteps, 3) << name;
    }
  };
  Zolt::ForwardPass pass;
  pass.strategy = 1;
  pass.withSensitivities = true;
  pass.limit = 1u << 20;
  using States = Zolt::StepDriver<Zolt::ForwardStatesPolicy, ChainDae>;
  using Fast = Zolt::StepDriver<Zolt::ForwardSensitivityPolicy, ChainDae>;
  using Controlled = Zolt::StepDriver<Zolt::ForwardErrorControlledSensitivityPolicy, ChainDae>;
  forwardCalls(std::make_unique<States>(dae, o, 0.0, 0.5), nullptr, "states");
  forwardCalls(std::make_unique<Controlled>(dae, o, 0.0, 0.5), nullptr, "error-controlled sensitivities");
  auto fast = std::make_unique<Fast>(dae, o, 0.0, 0.5);
  forwardCalls(fast.get(), &pass, "fast sensitivities, recorded");
  ASSERT_TRUE(pass.complete);

  using Core = Zolt::AdjointIntegrator<ChainDae, Zolt::AdjointSensitivityPolicy>;
  Core core(dae, o.relativeTolerance, o.absoluteTolerance, Zolt::StepSizeControl{}, 1.0, 1.5);
  Eigen::MatrixXd lambda;
  Eigen::VectorXd lagrange;
  for (int call = 0; call < 3; ++call) {
    const long before = allocationsSoFar();
    Zolt::reverseGridStep<Zolt::AdjointSensitivityPolicy>(core, o, 1.5, 1.0, lambda, lagrange, &pass);
    if (call > 0) {
      EXPECT_EQ(allocationsSoFar() - before, 0) << "reverse, call " << call + 1;
    }
  }
  EXPECT_TRUE(lambda.allFinite());
  EXPECT_GT(lagrange.norm(), 0.0);
}
