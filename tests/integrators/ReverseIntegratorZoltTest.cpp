// The reverse Zolt integrator over compiled fixture models and chains of stages: gradients by
// the backward sweep against forward sensitivities on the same steps and against finite
// differences, the initial-point adjoints against the closed form of the consistent
// initialization, the checkpoints of the forward sweep, the loop marks and the error texts.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "IntegratorTestSupport.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"
#include "stage_metadata/MultiStageTestSupport.hpp"

namespace reverse_integrator_zolt_test {

using namespace itest;
using StagePtr = std::shared_ptr<IntegratorSingleStageMetaData>;

namespace {

ForwardIntegratorZolt::Options zoltOptions(double tolerance, int strategy)
{
  return itest::zoltOptions(tolerance, strategy, 2);
}

StagePtr makeStage(std::string const& model, std::vector<Control> controls, std::vector<InitialValueParameter::Ptr> x0,
                   double duration, std::vector<std::pair<unsigned, double>> const& constraints,
                   bool constraintTimesOnTheGrid = false)
{
  return itest::makeStage<IntegratorSingleStageMetaData>(model, std::move(controls), std::move(x0), duration,
                                                          constraints, constraintTimesOnTheGrid);
}

// x' = -k x with k on two integration intervals (0.6 and 0.9 long).
StagePtr decayStage(bool ownInitial, double scale = 1.0)
{
  Control k = makeControl(1, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {2.0 * scale, 1.4}, 0.6),
                              makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {1.0, 1.5 * scale}, 0.9)});
  std::vector<InitialValueParameter::Ptr> x0;
  if (ownInitial) {
    x0.push_back(userInitial(0, 1.2, true));
  }
  return makeStage("decay", {k}, x0, 1.5, {{0, 0.3}, {0, 1.0}, {0, 0.7}});
}

// Y = A sin B, 2 A' = Y - k1 A, B' = k1 A - k2 B^2: constraints on B, on the algebraic Y, on A.
StagePtr daeStage()
{
  Control k1 = makeControl(3, {makeGrid({0.0, 0.25, 0.5, 0.75, 1.0}, PIECEWISE_CONSTANT, {0.3, 0.5, 0.2, 0.4}, 2.0)});
  Control k2 = makeControl(4, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {2.0}, 2.0)});
  return makeStage("dae", {k1, k2}, {userInitial(0, 1.0, true)}, 2.0, {{2, 0.5}, {1, 1.0}, {0, 1.0}});
}

// area h' = qin - q, q = k h^2 (q algebraic, its equation holds k): constraints on q and h.
StagePtr tankStage(bool ownInitial)
{
  Control k = makeControl(3, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {0.5, 0.8}, 3.0)});
  Control qin = makeControl(4, {makeGrid({0.0, 1.0 / 3.0, 1.0}, PIECEWISE_CONSTANT, {0.25, 0.6}, 3.0)});
  std::vector<InitialValueParameter::Ptr> x0;
  if (ownInitial) {
    x0.push_back(userInitial(0, 1.0, true));
  }
  return makeStage("tank", {k, qin}, x0, 3.0, {{1, 0.5}, {0, 1.0}, {1, 1.0}});
}

// The tank with k piecewise linear: the Jacobian of q's equation holds k, which changes within
// every integration step.
StagePtr tankStageLinearK()
{
  Control k = makeControl(3, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_LINEAR, {0.5, 0.9, 0.3}, 3.0)});
  Control qin = makeControl(4, {makeGrid({0.0, 1.0 / 3.0, 1.0}, PIECEWISE_CONSTANT, {0.25, 0.6}, 3.0)});
  return makeStage("tank", {k, qin}, {userInitial(0, 1.0, true)}, 3.0, {{1, 0.5}, {0, 1.0}, {1, 1.0}});
}

// y1 = a, y2^3 + y2 = y1, z' = y2 - z: a reaches the differential state only algebraically.
StagePtr algChainStage()
{
  Control a = makeControl(3, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {3.0, 2.0}, 2.0)});
  return makeStage("alg_chain", {a}, {userInitial(0, 1.0, true)}, 2.0, {{2, 0.5}, {0, 1.0}, {1, 1.0}});
}

struct Chain
{
  std::string name;
  std::vector<StagePtr> stages;
  std::shared_ptr<IntegratorMultiStageMetaData> md;
  Chain(std::string n, std::vector<StagePtr> s, std::vector<std::shared_ptr<Mapping>> maps = {})
      : name(std::move(n)), stages(std::move(s)), md(std::make_shared<IntegratorMultiStageMetaData>(maps, stages))
  {
  }
};

std::vector<Chain> modelChains()
{
  std::vector<Chain> chains;
  chains.emplace_back("decay", std::vector<StagePtr>{decayStage(true)});
  chains.emplace_back("dae", std::vector<StagePtr>{daeStage()});
  chains.emplace_back("tank", std::vector<StagePtr>{tankStage(true)});
  chains.emplace_back("alg_chain", std::vector<StagePtr>{algChainStage()});
  chains.emplace_back("tank, k piecewise linear", std::vector<StagePtr>{tankStageLinearK()});
  chains.emplace_back("three decay stages",
                      std::vector<StagePtr>{decayStage(true), decayStage(false, 0.7), decayStage(false, 1.3)},
                      std::vector<std::shared_ptr<Mapping>>{mstest::identityMapping(), mstest::identityMapping()});
  chains.emplace_back("decay into tank", std::vector<StagePtr>{decayStage(true), tankStage(false)},
                      std::vector<std::shared_ptr<Mapping>>{mstest::nameMapping({{0, 0}}, {{0, 0}})});
  chains.emplace_back("multiple shooting", std::vector<StagePtr>{decayStage(true), tankStage(true)},
                      std::vector<std::shared_ptr<Mapping>>{std::make_shared<MultipleShootingMapping>()});
  chains.emplace_back("multiple then single shooting",
                      std::vector<StagePtr>{decayStage(true), tankStage(true), decayStage(false, 1.3)},
                      std::vector<std::shared_ptr<Mapping>>{std::make_shared<MultipleShootingMapping>(),
                                                            mstest::nameMapping({{0, 0}}, {{0, 0}})});
  chains.emplace_back("single then multiple shooting",
                      std::vector<StagePtr>{decayStage(true), decayStage(false, 0.7), tankStage(true)},
                      std::vector<std::shared_ptr<Mapping>>{mstest::identityMapping(),
                                                            std::make_shared<MultipleShootingMapping>()});
  return chains;
}

struct Gradients
{
  std::vector<double> adjoint;
  std::vector<double> forward;
  std::string log;
};

// The adjoint gradient of sum(mu * constraint values) and the forward-sensitivity gradient on
// the same steps (the reverse integrator's own forward sweep, or for strategy 0 a forward Zolt
// integrator with fast sensitivities, which chooses the same steps).
Gradients gradients(Chain& c, double tolerance, int strategy)
{
  Gradients g;
  mstest::setStageMultipliers(c.stages);
  CapturingLogger log;
  ReverseIntegratorZolt reverse(c.md, zoltOptions(tolerance, strategy));
  reverse.setLogger(log.logger);
  EXPECT_EQ(reverse.solve(), GenericIntegrator::SUCCESS) << log.all();
  c.md->getLagrangeDers(g.adjoint);
  g.log = log.all();
  if (strategy == 0) {
    ForwardIntegratorZolt forward(c.md, zoltOptions(tolerance, 1), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                                  true, false);
    forward.setLogger(CapturingLogger().logger);
    EXPECT_EQ(forward.solve(), GenericIntegrator::SUCCESS);
  }
  g.forward = mstest::recordedGradient(*c.md, c.stages);
  return g;
}

double plainObjective(Chain& c, double tolerance)
{
  ForwardIntegratorZolt forward(c.md, zoltOptions(tolerance, 0), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                                false, false);
  forward.setLogger(CapturingLogger().logger);
  EXPECT_EQ(forward.solve(), GenericIntegrator::SUCCESS);
  return mstest::recordedObjective(c.stages);
}

} // namespace

TEST(ReverseIntegratorZolt, AdjointGradientsEqualForwardSensitivitiesOnTheSameSteps)
{
  for (int strategy : {0, 1, 2}) {
    for (Chain& c : modelChains()) {
      SCOPED_TRACE(c.name + ", strategy " + std::to_string(strategy));
      const Gradients g = gradients(c, 1e-7, strategy);
      ASSERT_EQ(g.adjoint.size(), g.forward.size());
      ASSERT_GE(g.adjoint.size(), 4u);
      double largest = 0.0;
      for (std::size_t p = 0; p < g.forward.size(); ++p) {
        EXPECT_NEAR(g.adjoint[p], g.forward[p], 1e-10 * (1.0 + std::fabs(g.forward[p]))) << "parameter " << p;
        largest = std::max(largest, std::fabs(g.forward[p]));
      }
      EXPECT_GT(largest, 0.1);
    }
  }
}

TEST(ReverseIntegratorZolt, DenseKluAndSparseLuIterationMatricesGiveTheSameGradients)
{
  // Same steps in all three ways: the gradients differ by rounding only.
  for (int strategy : {0, 1, 2}) {
    std::vector<std::vector<Gradients>> byKind; // [way][chain]
    std::vector<std::string> names;
    for (Zolt::LinearAlgebra kind :
         {Zolt::LinearAlgebra::SparseLU, Zolt::LinearAlgebra::Dense, Zolt::LinearAlgebra::Klu}) {
      const Zolt::LinearAlgebraScope scope(kind);
      byKind.emplace_back();
      names.clear();
      for (Chain& c : modelChains()) {
        byKind.back().push_back(gradients(c, 1e-8, strategy));
        names.push_back(c.name);
      }
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      SCOPED_TRACE(names[k] + ", strategy " + std::to_string(strategy));
      Gradients const& reference = byKind[0][k];
      ASSERT_GE(reference.adjoint.size(), 4u);
      for (std::size_t w = 1; w < byKind.size(); ++w) {
        Gradients const& g = byKind[w][k];
        ASSERT_EQ(g.adjoint.size(), reference.adjoint.size());
        ASSERT_EQ(g.forward.size(), reference.forward.size());
        for (std::size_t p = 0; p < reference.adjoint.size(); ++p) {
          EXPECT_NEAR(g.adjoint[p], reference.adjoint[p], 1e-12 * (1.0 + std::fabs(reference.adjoint[p])))
              << "way " << w << ", parameter " << p;
          EXPECT_NEAR(g.forward[p], reference.forward[p], 1e-12 * (1.0 + std::fabs(reference.forward[p])))
              << "way " << w << ", parameter " << p;
        }
      }
    }
  }
}

TEST(ReverseIntegratorZolt, AdjointGradientsMatchFiniteDifferences)
{
  for (Chain& c : modelChains()) {
    SCOPED_TRACE(c.name);
    const Gradients g = gradients(c, 1e-10, 1);
    std::vector<Parameter::Ptr> params;
    c.md->getSensitivityParameters(params);
    ASSERT_EQ(params.size(), g.adjoint.size());
    const double eps = 1e-5;
    for (std::size_t p = 0; p < params.size(); ++p) {
      const double v = params[p]->getParameterValue();
      params[p]->setParameterValue(v + eps);
      const double plus = plainObjective(c, 1e-11);
      params[p]->setParameterValue(v - eps);
      const double minus = plainObjective(c, 1e-11);
      params[p]->setParameterValue(v);
      EXPECT_NEAR(g.adjoint[p], (plus - minus) / (2.0 * eps), 2e-6 * (1.0 + std::fabs(g.adjoint[p])))
          << "parameter " << p;
    }
  }
}

TEST(ReverseIntegratorZolt, TheFactoryCreatesItForFirstReverseOrder)
{
  for (int strategy : {1, 2}) {
    Chain direct("tank", {tankStage(true)});
    Chain made("tank", {tankStage(true)});
    SCOPED_TRACE(strategy);
    const Gradients expected = gradients(direct, 1e-7, strategy);

    FactoryInput::IntegratorInput input;
    input.type = 0; // ZOLT
    input.order = FactoryInput::IntegratorInput::FIRST_REVERSE;
    input.zoltSensitivityStrategy = static_cast<FactoryInput::IntegratorInput::ZoltSensitivityStrategy>(strategy);
    input.integratorOptions = {{"absolute tolerance", "1e-7"}, {"relative tolerance", "1e-7"}};
    CapturingLogger log;
    IntegratorFactory factory;
    factory.setLogger(log.logger);
    mstest::setStageMultipliers(made.stages);
    const auto integrator = factory.createGenericIntegrator(input, made.md);
    ASSERT_NE(integrator, nullptr);
    ASSERT_EQ(typeid(*integrator), typeid(ReverseIntegratorZolt));
    ASSERT_EQ(integrator->solve(), GenericIntegrator::SUCCESS) << log.all();
    EXPECT_EQ(log.all(), expected.log);
    std::vector<double> adjoint;
    made.md->getLagrangeDers(adjoint);
    EXPECT_EQ(adjoint, expected.adjoint);
  }
}

namespace {

// Counts the backward sweeps and gives the tests the checkpoints.
class ObservedReverse : public ReverseIntegratorZolt
{
public:
  ObservedReverse(std::shared_ptr<IntegratorMetaData> md, Options const& options,
                  std::shared_ptr<DaeInitialization> init = ForwardIntegratorZolt::createDefaultDaeInitialization())
      : ForwardIntegratorZolt(md, options, init, true, false), ReverseIntegratorZolt(md, options, init)
  {
  }
  int reverseSweeps = 0;
  void solveReverse() override
  {
    ++reverseSweeps;
    ReverseIntegratorZolt::solveReverse();
  }
  std::vector<ReplayCheckpoint>& checkpoints() { return m_checkpoints; }
};

std::string dots(int n) { return std::string(static_cast<std::size_t>(n), '.'); }

// Hands the metadata of a single stage, back at its start after a backward sweep, the adjoints
// lambda (and zero Lagrange derivatives).
void setAdjoints(IntegratorMetaData& md, std::vector<double> lambda)
{
  std::vector<double> zeros(md.getNumSensitivityParameters(), 0.0);
  md.setAdjointsAndLagrangeDerivatives(utils::WrappingArray<double>(static_cast<unsigned>(lambda.size()), lambda.data()),
                                       utils::WrappingArray<double>(static_cast<unsigned>(zeros.size()), zeros.data()));
}

} // namespace

TEST(ReverseIntegratorZolt, BackwardLoopsPrintTheMarksOfTheForwardSweepInReverse)
{
  Chain c("three decay stages",
          std::vector<StagePtr>{decayStage(true), decayStage(false, 0.7), tankStage(false)},
          std::vector<std::shared_ptr<Mapping>>{mstest::identityMapping(), mstest::nameMapping({{0, 0}}, {{0, 0}})});
  mstest::setStageMultipliers(c.stages);
  CapturingLogger log;
  ObservedReverse reverse(c.md, zoltOptions(1e-7, 1));
  reverse.setLogger(log.logger);
  ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS) << log.all();
  EXPECT_EQ(reverse.reverseSweeps, 1);
  int perStage[3] = {0, 0, 0};
  for (auto const& checkpoint : reverse.checkpoints()) {
    ASSERT_GE(checkpoint.stage, 0);
    ASSERT_LT(checkpoint.stage, 3);
    ++perStage[checkpoint.stage];
  }
  EXPECT_GT(perStage[0], 3);
  EXPECT_GT(perStage[2], 2);
  const std::string forward = dots(perStage[0]) + "|" + dots(perStage[1]) + "|" + dots(perStage[2]) + "\n";
  const std::string backward = dots(perStage[2]) + "|" + dots(perStage[1]) + "|" + dots(perStage[0]) + "\n";
  EXPECT_EQ(log.all(), forward + backward);

  // One stage: no "|".
  Chain single("decay", std::vector<StagePtr>{decayStage(true)});
  CapturingLogger singleLog;
  ReverseIntegratorZolt one(single.md, zoltOptions(1e-7, 0));
  one.setLogger(singleLog.logger);
  ASSERT_EQ(one.solve(), GenericIntegrator::SUCCESS);
  const std::string marks = dots(static_cast<int>(one.getCheckpoints().size())) + "\n";
  EXPECT_EQ(singleLog.all(), marks + marks);
}

TEST(ReverseIntegratorZolt, AFailedForwardSweepSkipsTheBackwardSweep)
{
  Chain c("decay", std::vector<StagePtr>{decayStage(true)});
  CapturingLogger log;
  ObservedReverse reverse(c.md, zoltOptions(0.0, 1));
  reverse.setLogger(log.logger);
  EXPECT_EQ(reverse.solve(), GenericIntegrator::FAILURE);
  EXPECT_EQ(reverse.reverseSweeps, 0);
  EXPECT_NE(log.all().find("exceeded maximal number of allowed steps 1000"), std::string::npos);
  // The checkpoint of the failed grid step stays.
  EXPECT_EQ(reverse.getCheckpoints().size(), 1u);
}

TEST(ReverseIntegratorZolt, ForwardSweepKeepsOneCheckpointPerGridStep)
{
  Chain c("tank", std::vector<StagePtr>{tankStage(true)});
  auto counting = std::make_shared<CountingInitialization>(ForwardIntegratorZolt::createDefaultDaeInitialization());
  CapturingLogger log;
  ObservedReverse reverse(c.md, zoltOptions(1e-8, 1), counting);
  reverse.setLogger(log.logger);
  ASSERT_EQ(reverse.solveForward(), GenericIntegrator::SUCCESS) << log.all();
  const auto& checkpoints = reverse.getCheckpoints();
  const std::size_t G = log.all().size() - 1; // one "." per grid step, then "\n"
  ASSERT_EQ(checkpoints.size(), G);
  EXPECT_EQ(checkpoints.front().t, 0.0);
  ASSERT_EQ(checkpoints.front().states.size(), 2);
  EXPECT_EQ(checkpoints.front().states[0], 1.0);
  EXPECT_NEAR(checkpoints.front().states[1], 0.5, 1e-12); // q = k h^2, made consistent
  EXPECT_EQ(checkpoints.front().sensitivities.rows(), 2);
  for (std::size_t k = 1; k < G; ++k) {
    EXPECT_EQ(checkpoints[k].t, checkpoints[k - 1].tEnd) << k; // grid steps follow each other
  }
  // The stage start initializes once; every grid step but the first once more, before its
  // checkpoint, and the forward step does not repeat it.
  EXPECT_EQ(counting->algebraicCalls, static_cast<int>(G));
  const std::size_t capacity = checkpoints.capacity();
  ASSERT_EQ(reverse.solveForward(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(reverse.getCheckpoints().size(), G);
  EXPECT_EQ(reverse.getCheckpoints().capacity(), capacity);
  EXPECT_EQ(counting->algebraicCalls, 2 * static_cast<int>(G));

  // Without sensitivities a checkpoint holds the states alone, whatever is active.
  ObservedReverse statesOnly(c.md, zoltOptions(1e-8, 0));
  statesOnly.setLogger(CapturingLogger().logger);
  ASSERT_EQ(statesOnly.solveForward(), GenericIntegrator::SUCCESS);
  ASSERT_EQ(statesOnly.getCheckpoints().size(), G);
  for (auto const& checkpoint : statesOnly.getCheckpoints()) {
    EXPECT_EQ(checkpoint.states.size(), 2);
    EXPECT_EQ(checkpoint.sensitivities.size(), 0);
  }
}

namespace {

// A piecewise-constant grid of `intervals` equal intervals lasting `duration`.
ParameterizationGrid::Ptr uniformGrid(unsigned intervals, double duration)
{
  std::vector<double> points(intervals + 1);
  std::vector<double> values(intervals);
  for (unsigned k = 0; k <= intervals; ++k) {
    points[k] = static_cast<double>(k) / intervals;
  }
  for (unsigned k = 0; k < intervals; ++k) {
    values[k] = 1.0 + 0.5 * k / intervals;
  }
  return makeGrid(points, PIECEWISE_CONSTANT, values, duration);
}

// The run budget's view of a stage: its states, a user initial value when given, controls on
// uniform grids of the given intervals (distinct points) and its point constraints.
runbudget::StageShape budgetStage(std::uint64_t states, bool initial, std::vector<std::uint64_t> intervals,
                                  std::uint64_t pointConstraints)
{
  runbudget::StageShape stage;
  stage.states = states;
  stage.statesKnown = true;
  if (initial) {
    stage.parameters.push_back({"x0", true, true, {}});
  }
  for (std::size_t c = 0; c < intervals.size(); ++c) {
    runbudget::GridShape grid;
    grid.field = "control " + std::to_string(c);
    grid.intervals = intervals[c];
    grid.pointsKey = c;
    stage.parameters.push_back({"p" + std::to_string(c), false, true, {grid}});
  }
  stage.pointConstraints = pointConstraints;
  stage.endpointConstraints = 1;
  return stage;
}

} // namespace

// The checkpoints the forward sweep keeps, each the states and their sensitivities to the
// parameters active at its grid step, against the run budget's estimate of them.
TEST(ReverseIntegratorZolt, TheRunBudgetBoundsTheCheckpointsWithinAFactorOfTwo)
{
  struct Case
  {
    const char* what;
    std::function<Chain()> chain;
    std::vector<runbudget::StageShape> shape;
  };
  const std::vector<Case> cases = {
      {"decay with k on 40 intervals",
       [] {
         return Chain("decay", {makeStage("decay", {makeControl(1, {uniformGrid(40, 1.5)})}, {userInitial(0, 1.2, true)},
                                          1.5, {{0, 0.31}, {0, 1.0}})});
       },
       {budgetStage(1, true, {40}, 1)}},
      {"tank with k on 24 and qin on 7 intervals",
       [] {
         return Chain("tank", {makeStage("tank",
                                         {makeControl(3, {uniformGrid(24, 3.0)}), makeControl(4, {uniformGrid(7, 3.0)})},
                                         {userInitial(0, 1.0, true)}, 3.0, {{1, 0.5}, {0, 1.0}})});
       },
       {budgetStage(2, true, {24, 7}, 1)}},
      {"three decay stages of 15 intervals",
       [] {
         std::vector<StagePtr> stages;
         for (int s = 0; s < 3; ++s) {
           stages.push_back(makeStage("decay", {makeControl(1, {uniformGrid(15, 1.0)})},
                                      s == 0 ? std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.2, true)}
                                             : std::vector<InitialValueParameter::Ptr>{},
                                      1.0, {{0, 1.0}}));
         }
         return Chain("three decay stages", stages,
                      std::vector<std::shared_ptr<Mapping>>{mstest::identityMapping(), mstest::identityMapping()});
       },
       {budgetStage(1, true, {15}, 0), budgetStage(1, false, {15}, 0), budgetStage(1, false, {15}, 0)}},
  };
  for (const Case& c : cases) {
    Chain chain = c.chain();
    CapturingLogger log;
    ObservedReverse reverse(chain.md, zoltOptions(1e-8, 2));
    reverse.setLogger(log.logger);
    ASSERT_EQ(reverse.solveForward(), GenericIntegrator::SUCCESS) << c.what << "\n" << log.all();
    std::uint64_t held = 0;
    for (const auto& checkpoint : reverse.getCheckpoints()) {
      held += static_cast<std::uint64_t>(checkpoint.states.size() + checkpoint.sensitivities.size());
    }
    runbudget::RunShape run;
    run.stages = c.shape;
    run.sensitivities = true;
    run.checkpoints = true;
    run.checkpointSensitivities = true;
    const std::uint64_t estimate = runbudget::estimateParts(run).checkpoints;
    EXPECT_GE(estimate, held) << c.what;
    EXPECT_LE(estimate, 2 * held) << c.what << ": estimate " << estimate << ", held " << held;
  }
}

namespace {

// The reverse integrator with the Lagrange derivatives swept over every parameter in every grid
// step: the layout of the interface that the sweep by active positions must reproduce.
class AllPositionsReverse : public ReverseIntegratorZolt
{
public:
  AllPositionsReverse(std::shared_ptr<IntegratorMetaData> md, Options const& options)
      : ForwardIntegratorZolt(md, options, ForwardIntegratorZolt::createDefaultDaeInitialization(), true, false),
        ReverseIntegratorZolt(md, options)
  {
  }
  bool sweepsLagrangeDerivativesByPosition() const override { return false; }
};

// The metadata of a chain that keeps the active positions it reports, with the step times.
class PositionsRecordingChain : public IntegratorMultiStageMetaData
{
public:
  using IntegratorMultiStageMetaData::IntegratorMultiStageMetaData;
  struct Seen
  {
    unsigned stage;
    double start, end;
    std::vector<unsigned> positions;
  };
  void getActiveLagrangePositions(std::vector<unsigned>& positions) override
  {
    IntegratorMultiStageMetaData::getActiveLagrangePositions(positions);
    seen.push_back({getCurrentStage(), getStepStartTime(), getStepEndTime(), positions});
  }
  std::vector<Seen> seen;
};

} // namespace

TEST(ReverseIntegratorZolt, LagrangeDerivativesByActivePositionEqualThoseOverAllParameters)
{
  for (int strategy : {0, 1}) {
    for (Chain& c : modelChains()) {
      SCOPED_TRACE(c.name + ", strategy " + std::to_string(strategy));
      mstest::setStageMultipliers(c.stages);
      std::vector<double> byPosition, overAll, adjointsByPosition, adjointsOverAll;
      {
        ReverseIntegratorZolt reverse(c.md, zoltOptions(1e-7, strategy));
        reverse.setLogger(CapturingLogger().logger);
        ASSERT_TRUE(reverse.sweepsLagrangeDerivativesByPosition());
        ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
        c.md->getLagrangeDers(byPosition);
        c.stages.front()->getAdjoints(adjointsByPosition);
      }
      {
        AllPositionsReverse reverse(c.md, zoltOptions(1e-7, strategy));
        reverse.setLogger(CapturingLogger().logger);
        ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
        c.md->getLagrangeDers(overAll);
        c.stages.front()->getAdjoints(adjointsOverAll);
      }
      ASSERT_EQ(byPosition.size(), overAll.size());
      for (std::size_t p = 0; p < overAll.size(); ++p) {
        EXPECT_NEAR(byPosition[p], overAll[p], 1e-14 * (1.0 + std::fabs(overAll[p]))) << "parameter " << p;
      }
      ASSERT_EQ(adjointsByPosition.size(), adjointsOverAll.size());
      for (std::size_t i = 0; i < adjointsOverAll.size(); ++i) {
        EXPECT_NEAR(adjointsByPosition[i], adjointsOverAll[i], 1e-14 * (1.0 + std::fabs(adjointsOverAll[i])));
      }
    }
  }
}

TEST(ReverseIntegratorZolt, EachBackwardGridStepSweepsTheParametersActiveInIt)
{
  // k on two integration intervals of two piecewise-constant pieces each (0.3 and 0.45 long in
  // stage time), and the user's initial value: parameter 0 is x(0), 1 .. 4 the pieces of k, 5
  // and 6 the durations of the two intervals. A grid step sweeps its piece and its duration.
  std::vector<StagePtr> stages{decayStage(true)};
  auto md = std::make_shared<PositionsRecordingChain>(std::vector<std::shared_ptr<Mapping>>{}, stages);
  mstest::setStageMultipliers(stages);
  ReverseIntegratorZolt reverse(md, zoltOptions(1e-8, 0));
  reverse.setLogger(CapturingLogger().logger);
  ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
  std::vector<Parameter::Ptr> parameters;
  md->getSensitivityParameters(parameters);
  ASSERT_EQ(parameters.size(), 7u);
  ASSERT_TRUE(std::dynamic_pointer_cast<DurationParameter>(parameters[5]));
  ASSERT_TRUE(std::dynamic_pointer_cast<DurationParameter>(parameters[6]));
  ASSERT_FALSE(md->seen.empty());
  const std::vector<double> starts = {0.0, 0.3, 0.6, 1.05};
  std::vector<int> visits(5, 0);
  for (auto const& s : md->seen) {
    SCOPED_TRACE("grid step " + std::to_string(s.start) + " .. " + std::to_string(s.end));
    ASSERT_EQ(s.positions.size(), 2u);
    // Normalized interval times: the first interval lasts 0.6, the second 0.9.
    const unsigned piece = s.positions[0];
    ASSERT_GE(piece, 1u);
    ASSERT_LE(piece, 4u);
    const bool second = piece >= 3;
    EXPECT_EQ(s.positions[1], second ? 6u : 5u);
    const double length = second ? 0.9 : 0.6;
    const double offset = second ? 0.6 : 0.0;
    const double pieceStart = (starts[piece - 1] - offset) / length;
    const double pieceEnd = (piece < 4 ? starts[piece] - offset : 0.9) / length;
    EXPECT_GE(s.start, pieceStart - 1e-12);
    EXPECT_LE(s.end, pieceEnd + 1e-12);
    ++visits[piece];
  }
  for (unsigned piece = 1; piece <= 4; ++piece) {
    EXPECT_GT(visits[piece], 0) << piece;
  }
}

TEST(ReverseIntegratorZolt, WithoutSensitivitiesTheRecordsKeepZeroGradientsOfTheActiveParameters)
{
  // The plain forward sweep hands the metadata no sensitivities; every record still lists the
  // parameters active at its point, with a gradient of zeros for each, as a sweep with
  // sensitivities lays them out.
  for (Chain& c : modelChains()) {
    SCOPED_TRACE(c.name);
    ForwardIntegratorZolt withSensitivities(c.md, zoltOptions(1e-7, 1),
                                            ForwardIntegratorZolt::createDefaultDaeInitialization(), true, false);
    withSensitivities.setLogger(CapturingLogger().logger);
    ASSERT_EQ(withSensitivities.solve(), GenericIntegrator::SUCCESS);
    const auto expected = c.md->getIntOptDataStages();
    ForwardIntegratorZolt plain(c.md, zoltOptions(1e-7, 0), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                                false, false);
    plain.setLogger(CapturingLogger().logger);
    ASSERT_FALSE(plain.stepsFillSensitivities());
    ASSERT_EQ(plain.solve(), GenericIntegrator::SUCCESS);
    const auto records = c.md->getIntOptDataStages();
    ASSERT_EQ(records.size(), expected.size());
    int nonzero = 0;
    for (std::size_t s = 0; s < records.size(); ++s) {
      ASSERT_EQ(records[s].size(), expected[s].size());
      for (auto const& [time, r] : records[s]) {
        SavedOptDataStruct const& e = expected[s].at(time);
        EXPECT_EQ(r.sensParamIndices, e.sensParamIndices) << "stage " << s << " time " << time;
        ASSERT_EQ(r.gradients.size, e.gradients.size) << "stage " << s << " time " << time;
        for (unsigned k = 0; k < r.gradients.size; ++k) {
          EXPECT_EQ(r.gradients.data[k], 0.0);
          nonzero += e.gradients.data[k] != 0.0 ? 1 : 0;
        }
      }
    }
    EXPECT_GT(nonzero, 0);
  }
}

TEST(ReverseIntegratorZolt, RecordGradientsByAdjointsEqualThoseOfForwardSensitivities)
{
  // One stage with fewer recorded values than parameters and fast sensitivities: the gradients of
  // every record come from one backward sweep with a column per recorded value.
  for (Chain& c : modelChains()) {
    if (c.stages.size() != 1) {
      continue;
    }
    SCOPED_TRACE(c.name);
    mstest::setStageMultipliers(c.stages);
    ForwardIntegratorZolt forward(c.md, zoltOptions(1e-8, 1), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                                  true, false);
    forward.setLogger(CapturingLogger().logger);
    ASSERT_EQ(forward.solve(), GenericIntegrator::SUCCESS);
    const auto expected = c.md->getIntOptDataStages();
    const std::vector<double> weighted = mstest::recordedGradient(*c.md, c.stages);

    ObservedReverse reverse(c.md, zoltOptions(1e-8, 1));
    reverse.setLogger(CapturingLogger().logger);
    ASSERT_TRUE(reverse.deliversGradientsByAdjoints());
    ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
    const auto records = c.md->getIntOptDataStages();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), expected[0].size());
    int compared = 0;
    for (auto const& [time, r] : records[0]) {
      SavedOptDataStruct const& e = expected[0].at(time);
      ASSERT_EQ(r.sensParamIndices, e.sensParamIndices) << "time " << time;
      ASSERT_EQ(r.gradients.size, e.gradients.size) << "time " << time;
      for (unsigned k = 0; k < r.gradients.size; ++k) {
        EXPECT_NEAR(r.gradients.data[k], e.gradients.data[k], 1e-9 * (1.0 + std::fabs(e.gradients.data[k])))
            << "time " << time << " entry " << k;
        compared += e.gradients.data[k] != 0.0 ? 1 : 0;
      }
    }
    EXPECT_GT(compared, 3);
    // The multiplier-weighted adjoints and Lagrange derivatives are those of one column.
    std::vector<double> lagrange, adjoints;
    c.md->getLagrangeDers(lagrange);
    c.stages.front()->getAdjoints(adjoints);
    EXPECT_EQ(adjoints.size(), static_cast<std::size_t>(c.stages.front()->getGenericEso()->getNumStates()));
    ASSERT_EQ(lagrange.size(), weighted.size());
    for (std::size_t p = 0; p < weighted.size(); ++p) {
      EXPECT_NEAR(lagrange[p], weighted[p], 1e-9 * (1.0 + std::fabs(weighted[p]))) << "parameter " << p;
    }
    // The forward sweep integrated the states alone: only the first checkpoint holds the initial
    // sensitivities, for the records at the start.
    auto const& checkpoints = reverse.getCheckpoints();
    ASSERT_GT(checkpoints.size(), 1u);
    EXPECT_GT(checkpoints.front().sensitivities.size(), 0);
    for (std::size_t k = 1; k < checkpoints.size(); ++k) {
      EXPECT_EQ(checkpoints[k].sensitivities.size(), 0) << k;
    }
  }
}

TEST(ReverseIntegratorZolt, ValuesFirstDerivativesWhenAsked)
{
  Chain c("decay", std::vector<StagePtr>{decayStage(true)});
  mstest::setStageMultipliers(c.stages);
  ObservedReverse reverse(c.md, zoltOptions(1e-8, 1));
  reverse.setLogger(CapturingLogger().logger);
  ASSERT_TRUE(reverse.deliversGradientsByAdjoints());
  ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(reverse.reverseSweeps, 1);
  const auto complete = c.md->getIntOptDataStages();

  // The values alone: no backward sweep, the same values, zero gradients.
  ASSERT_EQ(reverse.solveValues(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(reverse.reverseSweeps, 1);
  auto records = c.md->getIntOptDataStages();
  int gradients = 0;
  for (auto const& [time, r] : records[0]) {
    SavedOptDataStruct const& e = complete[0].at(time);
    ASSERT_EQ(r.values.size, e.values.size);
    for (unsigned k = 0; k < r.values.size; ++k) {
      EXPECT_EQ(r.values.data[k], e.values.data[k]);
    }
    for (unsigned k = 0; time > 0 && k < r.gradients.size; ++k) {
      EXPECT_EQ(r.gradients.data[k], 0.0);
      gradients += e.gradients.data[k] != 0.0 ? 1 : 0;
    }
  }
  EXPECT_GT(gradients, 0);

  // Asked for, the derivatives come with one backward sweep, whatever the number of requests.
  reverse.completeDerivatives();
  reverse.completeDerivatives();
  EXPECT_EQ(reverse.reverseSweeps, 2);
  records = c.md->getIntOptDataStages();
  for (auto const& [time, r] : records[0]) {
    SavedOptDataStruct const& e = complete[0].at(time);
    ASSERT_EQ(r.gradients.size, e.gradients.size);
    for (unsigned k = 0; k < r.gradients.size; ++k) {
      EXPECT_EQ(r.gradients.data[k], e.gradients.data[k]) << time << " " << k;
    }
  }
  // A forward sweep of its own discards what was pending.
  ASSERT_EQ(reverse.solveValues(), GenericIntegrator::SUCCESS);
  ASSERT_EQ(reverse.solveForward(), GenericIntegrator::SUCCESS);
  reverse.completeDerivatives();
  EXPECT_EQ(reverse.reverseSweeps, 2);

  // The output needs the backward sweep too.
  ASSERT_EQ(reverse.solveValues(), GenericIntegrator::SUCCESS);
  reverse.completeOutput();
  reverse.completeDerivatives();
  EXPECT_EQ(reverse.reverseSweeps, 3);

  // Without gradients by adjoints the forward sweep carries the sensitivities, and the backward
  // sweep, which then feeds the output's adjoints alone, waits for the output.
  ObservedReverse carrying(c.md, zoltOptions(1e-8, 2));
  carrying.setLogger(CapturingLogger().logger);
  ASSERT_FALSE(carrying.deliversGradientsByAdjoints());
  ASSERT_EQ(carrying.solveValues(), GenericIntegrator::SUCCESS);
  carrying.completeDerivatives();
  EXPECT_EQ(carrying.reverseSweeps, 0);
  carrying.completeOutput();
  carrying.completeOutput();
  EXPECT_EQ(carrying.reverseSweeps, 1);
  ASSERT_EQ(carrying.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(carrying.reverseSweeps, 2);
}

namespace
{
// Every number of a chain's output: trajectories, adjoints and the records' values and gradients.
std::vector<double> outputNumbers(Chain& c)
{
  std::vector<double> numbers;
  const auto append = [&](std::vector<double> const& v) { numbers.insert(numbers.end(), v.begin(), v.end()); };
  for (auto const& stage : c.md->getOutput()) {
    for (auto const& state : stage.integrator.states) {
      append(state.grid.timePoints);
      append(state.grid.values);
    }
    for (auto const& adjoint : stage.integrator.adjoints) {
      append(adjoint.timePoints);
      append(adjoint.values);
    }
  }
  for (auto const& records : c.md->getIntOptDataStages()) {
    for (auto const& [time, r] : records) {
      numbers.push_back(time);
      for (unsigned k = 0; k < r.values.size; ++k) {
        numbers.push_back(r.values.data[k]);
      }
      for (unsigned k = 0; k < r.gradients.size; ++k) {
        numbers.push_back(r.gradients.data[k]);
      }
    }
  }
  return numbers;
}
} // namespace

TEST(ReverseIntegratorZolt, AnOutputWhoseSweepWaitedEqualsTheWholeSolve)
{
  // Solves of one point, over two equal chains: one integrator solves whole every time, the other
  // integrates forward only and completes the backward sweep when the output is read. Chains of
  // stages (records' gradients from the forward sensitivities) with DAE stages, whose
  // initialization starts where the model was left; one point integrated twice before its output
  // is read, and again after.
  for (std::string const& name : {std::string("three decay stages"), std::string("decay into tank"),
                                   std::string("multiple shooting"), std::string("single then multiple shooting")}) {
    SCOPED_TRACE(name);
    std::vector<Chain> whole = modelChains();
    std::vector<Chain> waited = modelChains();
    const auto pick = [&](std::vector<Chain>& chains) -> Chain& {
      return *std::find_if(chains.begin(), chains.end(), [&](Chain const& c) { return c.name == name; });
    };
    Chain& a = pick(whole);
    Chain& b = pick(waited);
    mstest::setStageMultipliers(a.stages);
    mstest::setStageMultipliers(b.stages);
    ObservedReverse full(a.md, zoltOptions(1e-8, 1));
    ObservedReverse lazy(b.md, zoltOptions(1e-8, 1));
    full.setLogger(CapturingLogger().logger);
    lazy.setLogger(CapturingLogger().logger);
    ASSERT_FALSE(lazy.deliversGradientsByAdjoints());

    ASSERT_EQ(full.solve(), GenericIntegrator::SUCCESS);
    ASSERT_EQ(full.solve(), GenericIntegrator::SUCCESS);
    ASSERT_EQ(lazy.solveValues(), GenericIntegrator::SUCCESS);
    ASSERT_EQ(lazy.solveValues(), GenericIntegrator::SUCCESS);
    lazy.completeDerivatives();
    EXPECT_EQ(lazy.reverseSweeps, 0);
    lazy.completeOutput();
    EXPECT_EQ(lazy.reverseSweeps, 1);
    std::vector<double> expected = outputNumbers(a);
    std::vector<double> actual = outputNumbers(b);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(double)), 0);

    ASSERT_EQ(full.solve(), GenericIntegrator::SUCCESS);
    ASSERT_EQ(lazy.solveValues(), GenericIntegrator::SUCCESS);
    lazy.completeOutput();
    expected = outputNumbers(a);
    actual = outputNumbers(b);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(double)), 0);
  }
}

// Multipliers other than those of mstest::setStageMultipliers, as an optimizer's last ones are.
template <class StagePtrs> void setOtherStageMultipliers(StagePtrs const& stages)
{
  for (unsigned s = 0; s < stages.size(); ++s) {
    std::vector<double> mu = mstest::stageMultipliers(s);
    for (double& m : mu) {
      m = 0.5 - 2.0 * m;
    }
    stages[s]->setLagrangeMultipliers(utils::Array<double>(static_cast<unsigned>(mu.size()), mu.data()));
  }
}

TEST(ReverseIntegratorZolt, NewMultipliersAfterTheSweepGiveTheOutputOfAWholeSolveWithThem)
{
  // The output of a point was read (swept with the multipliers then), the multipliers change: the
  // next output is that of a whole solve with the new multipliers, to the last digit. A single
  // stage (gradients by adjoints), chains of stages and multiple shooting.
  for (std::string const& name : {std::string("decay"), std::string("three decay stages"),
                                   std::string("decay into tank"), std::string("multiple shooting")}) {
    SCOPED_TRACE(name);
    std::vector<Chain> whole = modelChains();
    std::vector<Chain> waited = modelChains();
    const auto pick = [&](std::vector<Chain>& chains) -> Chain& {
      return *std::find_if(chains.begin(), chains.end(), [&](Chain const& c) { return c.name == name; });
    };
    Chain& a = pick(whole);
    Chain& b = pick(waited);
    ObservedReverse full(a.md, zoltOptions(1e-8, 1));
    ObservedReverse lazy(b.md, zoltOptions(1e-8, 1));
    full.setLogger(CapturingLogger().logger);
    lazy.setLogger(CapturingLogger().logger);
    setOtherStageMultipliers(a.stages);
    ASSERT_EQ(full.solve(), GenericIntegrator::SUCCESS);

    mstest::setStageMultipliers(b.stages);
    ASSERT_EQ(lazy.solveValues(), GenericIntegrator::SUCCESS);
    lazy.completeOutput();
    const std::vector<double> before = outputNumbers(b);
    const int sweeps = lazy.reverseSweeps;
    EXPECT_GE(sweeps, 1);
    setOtherStageMultipliers(b.stages);
    lazy.multipliersChanged();
    lazy.completeOutput();
    EXPECT_EQ(lazy.reverseSweeps, sweeps + 1);
    const std::vector<double> expected = outputNumbers(a);
    const std::vector<double> actual = outputNumbers(b);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_NE(before, expected) << "the two sets of multipliers give the same output";
    EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(double)), 0);
    // Once swept with them, the output stays.
    lazy.completeOutput();
    EXPECT_EQ(lazy.reverseSweeps, sweeps + 1);
  }
}

TEST(ReverseIntegratorZolt, GradientsByAdjointsOnlyWhereTheyTakeFewerColumns)
{
  struct Case
  {
    std::string name;
    std::function<Chain()> chain;
    int strategy;
    bool byAdjoints;
  };
  auto decayWithValues = [](unsigned values) {
    std::vector<std::pair<unsigned, double>> constraints;
    for (unsigned k = 1; k <= values; ++k) {
      constraints.emplace_back(0, static_cast<double>(k) / values);
    }
    Control k = makeControl(1, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {2.0, 1.4}, 0.6),
                                makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {1.0, 1.5}, 0.9)});
    return Chain("decay", std::vector<StagePtr>{makeStage("decay", {k}, {userInitial(0, 1.2, true)}, 1.5, constraints)});
  };
  const std::vector<Case> cases = {
      {"three values, seven parameters", [&] { return decayWithValues(3); }, 1, true},
      {"six values, seven parameters", [&] { return decayWithValues(6); }, 1, true},
      {"seven values, seven parameters", [&] { return decayWithValues(7); }, 1, false},
      {"error-controlled sensitivities choose the steps", [&] { return decayWithValues(3); }, 2, false},
      {"no sensitivities", [&] { return decayWithValues(3); }, 0, false},
      {"two stages", [] {
         return Chain("two decay stages", std::vector<StagePtr>{decayStage(true), decayStage(false, 0.7)},
                      std::vector<std::shared_ptr<Mapping>>{mstest::identityMapping()});
       }, 1, false},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c = k.chain();
    ReverseIntegratorZolt reverse(c.md, zoltOptions(1e-8, k.strategy));
    reverse.setLogger(CapturingLogger().logger);
    EXPECT_EQ(reverse.deliversGradientsByAdjoints(), k.byAdjoints);
    // Either way the records hold the gradients of forward sensitivities (none without them).
    ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
    const auto records = c.md->getIntOptDataStages();
    ForwardIntegratorZolt forward(c.md, zoltOptions(1e-8, k.strategy == 0 ? 1 : k.strategy),
                                  ForwardIntegratorZolt::createDefaultDaeInitialization(), true, false);
    forward.setLogger(CapturingLogger().logger);
    ASSERT_EQ(forward.solve(), GenericIntegrator::SUCCESS);
    const auto expected = c.md->getIntOptDataStages();
    for (std::size_t s = 0; s < records.size(); ++s) {
      for (auto const& [time, r] : records[s]) {
        SavedOptDataStruct const& e = expected[s].at(time);
        ASSERT_EQ(r.gradients.size, e.gradients.size);
        for (unsigned j = 0; j < r.gradients.size; ++j) {
          const double want = k.strategy == 0 && time > 0 ? 0.0 : e.gradients.data[j];
          EXPECT_NEAR(r.gradients.data[j], want, 1e-9 * (1.0 + std::fabs(want))) << "stage " << s << " time " << time;
        }
      }
    }
  }
}

TEST(ReverseIntegratorZolt, InitialAdjointsAreThoseOfTheConsistentInitialization)
{
  // tank: q = k h^2 at the start (h = 1, k = 0.5), so the adjoint of h takes 2 k h times that of
  // q and the algebraic adjoint vanishes.
  {
    Chain c("tank", std::vector<StagePtr>{tankStage(true)});
    ReverseIntegratorZolt reverse(c.md, zoltOptions(1e-8, 1));
    reverse.setLogger(CapturingLogger().logger);
    ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
    setAdjoints(*c.md, {0.4, -0.7});
    utils::Array<double> adjoints(2u, 9.0);
    utils::Array<double> lagrange(static_cast<unsigned>(reverse.getNumLagrangeDers()), 9.0);
    reverse.evaluateAtInitialPointReverse(adjoints, lagrange);
    EXPECT_NEAR(adjoints.data[0], 0.4 + 2.0 * 0.5 * 1.0 * -0.7, 1e-12);
    EXPECT_NEAR(adjoints.data[1], 0.0, 1e-12);
    for (unsigned i = 0; i < lagrange.size; ++i) {
      EXPECT_EQ(lagrange.data[i], 0.0);
    }
  }
  // dae: Y = A sin B at A = 1, B = 0.5.
  {
    Chain c("dae", std::vector<StagePtr>{daeStage()});
    ReverseIntegratorZolt reverse(c.md, zoltOptions(1e-8, 1));
    reverse.setLogger(CapturingLogger().logger);
    ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
    setAdjoints(*c.md, {0.3, 1.1, -0.6});
    utils::Array<double> adjoints(3u, 9.0);
    utils::Array<double> lagrange(static_cast<unsigned>(reverse.getNumLagrangeDers()), 9.0);
    reverse.evaluateAtInitialPointReverse(adjoints, lagrange);
    EXPECT_NEAR(adjoints.data[0], 0.3 + std::sin(0.5) * 1.1, 1e-12);
    EXPECT_NEAR(adjoints.data[1], 0.0, 1e-12);
    EXPECT_NEAR(adjoints.data[2], -0.6 + std::cos(0.5) * 1.1, 1e-12);
  }
  // Without algebraic equations the adjoints pass unchanged.
  {
    Chain c("decay", std::vector<StagePtr>{decayStage(true)});
    ReverseIntegratorZolt reverse(c.md, zoltOptions(1e-8, 0));
    reverse.setLogger(CapturingLogger().logger);
    ASSERT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
    setAdjoints(*c.md, {-2.5});
    utils::Array<double> adjoints(1u, 9.0);
    utils::Array<double> lagrange(static_cast<unsigned>(reverse.getNumLagrangeDers()), 9.0);
    reverse.evaluateAtInitialPointReverse(adjoints, lagrange);
    EXPECT_NEAR(adjoints.data[0], -2.5, 1e-14);
  }
}

TEST(ReverseIntegratorZolt, AGridStepTheForwardLoopSkippedPassesUnchanged)
{
  // The control grid holds a step of 5e-11 in normalized time: no forward step, no checkpoint.
  Control k = makeControl(1, {makeGrid({0.0, 0.25, 0.5, 0.5 + 5e-11, 0.75, 1.0}, PIECEWISE_CONSTANT,
                                       {2.0, 1.5, 3.0, 1.0, 0.5}, 1.5)});
  Chain c("decay with a tiny grid step",
          std::vector<StagePtr>{makeStage("decay", {k}, {userInitial(0, 1.2, true)}, 1.5,
                                          {{0, 0.75}, {0, 1.0}, {0, 0.25}}, true)});
  for (int strategy : {0, 1}) {
    const Gradients g = gradients(c, 1e-8, strategy);
    ASSERT_EQ(g.adjoint.size(), g.forward.size());
    for (std::size_t p = 0; p < g.forward.size(); ++p) {
      EXPECT_NEAR(g.adjoint[p], g.forward[p], 1e-10 * (1.0 + std::fabs(g.forward[p]))) << strategy << " " << p;
    }
    EXPECT_GT(std::fabs(g.adjoint[0]), 0.1);
    // Five grid steps: four forward step calls, five backward ones (the short one passes).
    EXPECT_EQ(g.log, "....\n.....\n");
  }
}

TEST(ReverseIntegratorZolt, StageGridPointsNextToTinyControlIntervals)
{
  // k is piecewise constant with one interval of 5e-11; a stage-grid point (a constraint time)
  // within 1e-10 of its ends absorbs the control's switching point there, so one grid step holds
  // two switches. Forward and backward sweeps see the same parameters in every grid step, and the
  // end state and its gradient are those of the closed form x(T) = x0 exp(-sum k_i dt_i).
  const double T = 1.5, x0 = 1.2, tiny = 5e-11;
  struct TinyCase
  {
    std::string name;
    std::vector<double> grid; // normalized switching points of k
    std::vector<double> values;
    std::vector<std::pair<unsigned, double>> constraints; // positions 0, 1 (the end), 2
  };
  const std::vector<TinyCase> cases = {
      {"tiny interval after the stage-grid point", {0.0, 0.25, 0.5, 0.5 + tiny, 1.0}, {2.0, 1.5, 3.0, 1.0},
       {{0, 0.5}, {0, 1.0}, {0, 0.25}}},
      {"tiny interval before the stage-grid point", {0.0, 0.25, 0.5 - tiny, 0.5, 1.0}, {2.0, 1.5, 3.0, 1.0},
       {{0, 0.5}, {0, 1.0}, {0, 0.25}}},
      {"tiny first interval", {0.0, tiny, 0.5, 1.0}, {3.0, 2.0, 1.0}, {{0, 0.0}, {0, 1.0}, {0, 0.5}}},
  };
  for (TinyCase const& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control k = makeControl(1, {makeGrid(tc.grid, PIECEWISE_CONSTANT, tc.values, T)});
    auto stage = makeStage("decay", {k}, {userInitial(0, x0, true)}, T, tc.constraints);
    Chain c(tc.name, std::vector<StagePtr>{stage});
    double exponent = 0.0;
    std::vector<double> expected = {0.0}; // x0 first, then the values of k, then the duration
    for (std::size_t i = 0; i < tc.values.size(); ++i) {
      exponent += tc.values[i] * (tc.grid[i + 1] - tc.grid[i]) * T;
    }
    const double xT = x0 * std::exp(-exponent);
    expected[0] = xT / x0;
    for (std::size_t i = 0; i < tc.values.size(); ++i) {
      expected.push_back(-(tc.grid[i + 1] - tc.grid[i]) * T * xT);
    }
    expected.push_back(-exponent / T * xT);
    ASSERT_EQ(stage->getNumSensitivityParameters(), expected.size());
    for (int strategy : {0, 1, 2}) {
      SCOPED_TRACE(strategy);
      const Gradients g = gradients(c, 1e-10, strategy);
      ASSERT_EQ(g.adjoint.size(), g.forward.size());
      ASSERT_EQ(g.adjoint.size(), expected.size());
      for (std::size_t p = 0; p < g.forward.size(); ++p) {
        EXPECT_NEAR(g.adjoint[p], g.forward[p], 1e-10 * (1.0 + std::fabs(g.forward[p]))) << "parameter " << p;
      }
      const auto records = stage->getIntOptData()[0];
      const SavedOptDataStruct& end = records.at(static_cast<unsigned>(stage->getGlobalGrid().size() - 1));
      ASSERT_EQ(end.constraintPositions, std::vector<unsigned>{1u});
      EXPECT_NEAR(end.values.data[0], xT, 1e-9);
      ASSERT_EQ(end.numSensParams, expected.size());
      for (unsigned j = 0; j < end.numSensParams; ++j) {
        EXPECT_NEAR(end.gradients.data[j], expected[end.sensParamIndices[j]], 1e-8)
            << "parameter " << end.sensParamIndices[j];
      }
    }
  }
}

TEST(ReverseIntegratorZolt, ErrorsAndTheStateTheyLeave)
{
  Chain c("decay", std::vector<StagePtr>{decayStage(true)});
  ObservedReverse reverse(c.md, zoltOptions(1e-8, 1));
  reverse.setLogger(CapturingLogger().logger);
  auto message = [](std::function<void()> const& f) {
    try {
      f();
    } catch (std::exception const& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  utils::Array<double> adjoints(1u, 9.0);
  utils::Array<double> lagrange(static_cast<unsigned>(reverse.getNumLagrangeDers()), 9.0);
  double t = 0.5;
  EXPECT_EQ(message([&] { reverse.solveStepReverse(t, 0.0, adjoints, lagrange); }),
            "Missing Zolt forward replay values");
  EXPECT_EQ(message([&] { reverse.evaluateAtInitialPointReverse(adjoints, lagrange); }),
            "Missing Zolt initial-point values");

  ASSERT_EQ(reverse.solveForward(), GenericIntegrator::SUCCESS);
  auto const& last = reverse.getCheckpoints().back();
  setAdjoints(*c.md, {1.0});
  // Wrong result sizes are found after the backward step: t and the arrays stay.
  utils::Array<double> wrong(2u, 9.0);
  t = last.tEnd;
  EXPECT_EQ(message([&] { reverse.solveStepReverse(t, last.t, wrong, lagrange); }),
            "Unexpected Zolt reverse result size");
  EXPECT_EQ(t, last.tEnd);
  EXPECT_EQ(wrong.data[0], 9.0);
  EXPECT_EQ(wrong.data[1], 9.0);
  for (unsigned i = 0; i < lagrange.size; ++i) {
    EXPECT_EQ(lagrange.data[i], 9.0);
  }
  // A grid step that no checkpoint belongs to.
  double inside = 0.7;
  EXPECT_EQ(message([&] { reverse.solveStepReverse(inside, 0.2, adjoints, lagrange); }),
            "Invalid Zolt reverse checkpoint index");
  EXPECT_EQ(message([&] { reverse.evaluateAtInitialPointReverse(wrong, lagrange); }),
            "Unexpected initial Zolt adjoint size");
  EXPECT_EQ(wrong.data[0], 9.0);
  // A checkpoint whose sensitivities do not fit the grid step's parameters, where the backward
  // step carries them (error-controlled sensitivities choose the steps); fast first-order steps
  // read the states alone.
  {
    ObservedReverse carrying(c.md, zoltOptions(1e-8, 2));
    carrying.setLogger(CapturingLogger().logger);
    ASSERT_EQ(carrying.solveForward(), GenericIntegrator::SUCCESS);
    auto const& own = carrying.getCheckpoints().back();
    setAdjoints(*c.md, {1.0});
    utils::Array<double> ownLagrange(static_cast<unsigned>(carrying.getNumLagrangeDers()), 9.0);
    const Eigen::MatrixXd sensitivities = carrying.checkpoints().back().sensitivities;
    carrying.checkpoints().back().sensitivities.resize(1, sensitivities.cols() + 1);
    double tOwn = own.tEnd;
    EXPECT_EQ(message([&] { carrying.solveStepReverse(tOwn, own.t, adjoints, ownLagrange); }),
              "Zolt checkpoint has an invalid sensitivity layout");
    EXPECT_EQ(tOwn, own.tEnd);
    carrying.checkpoints().back().sensitivities = sensitivities;
    tOwn = own.tEnd;
    carrying.solveStepReverse(tOwn, own.t, adjoints, ownLagrange);
    EXPECT_EQ(tOwn, own.t);
  }
  ASSERT_EQ(reverse.solveForward(), GenericIntegrator::SUCCESS);
  setAdjoints(*c.md, {1.0});

  // The override was cleared: the next backward step of the last grid step works.
  t = last.tEnd;
  reverse.solveStepReverse(t, last.t, adjoints, lagrange);
  EXPECT_EQ(t, last.t);
  EXPECT_NE(adjoints.data[0], 9.0);

  EXPECT_EQ(message([&] { ReverseIntegratorZolt(c.md, zoltOptions(1e-8, 1), nullptr, true); }),
            "Second-order Zolt requires second-order integrator metadata");
}

TEST(ReverseIntegratorZolt, CountsFollowTheOrderOfTheInterface)
{
  Chain c("decay", std::vector<StagePtr>{decayStage(true)});
  ReverseIntegratorZolt first(c.md, zoltOptions(1e-8, 1), ForwardIntegratorZolt::createDefaultDaeInitialization());
  const int np = static_cast<int>(c.md->getNumSensitivityParameters());
  EXPECT_EQ(first.getNumAdjoints(), 1);
  EXPECT_EQ(first.getNumLagrangeDers(), np);
  auto second = mstest::BasicDecayStage<IntegratorSSMetaData2ndOrder>(2.0, 1.0, true).stage;
  ReverseIntegratorZolt secondOrder(second, zoltOptions(1e-8, 1), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                                    true);
  const int np2 = static_cast<int>(second->getNumSensitivityParameters());
  EXPECT_GT(np2, 1);
  EXPECT_EQ(secondOrder.getNumAdjoints(), np2 + 1);
  EXPECT_EQ(secondOrder.getNumLagrangeDers(), np2 * (np2 + 1));
}

} // namespace reverse_integrator_zolt_test
