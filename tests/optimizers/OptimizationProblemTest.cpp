// The NLP view over a fake integrator and a closed-form metadata: one integration per new point,
// failures as flags, the iteration callback, the sign rule, and the second-order sweeps.
#include <gtest/gtest.h>

#include <stdexcept>

#include "NlpTestSupport.hpp"
#include "optimizers/OptimizationProblem.hpp"
#include "optimizers/SecondOrderOptimizationProblem.hpp"

namespace optimization_problem_test {

using namespace optest;

namespace
{
// The getters of the problem return one of these flags and write their result through a reference,
// so the tests check the flag and the output separately.
constexpr auto SUCCESS = GenericIntegrator::SUCCESS;
constexpr auto FAILURE = GenericIntegrator::FAILURE;

// The metadata's setDecVarValues copies n values out of x during the call, so a braced temporary
// is enough, but x must hold at least as many entries as the problem has variables.
void setPoint(OptimizationProblem& problem, Vector const& x)
{
  problem.setDecVarValues(utils::WrappingArray<const double>(static_cast<unsigned>(x.size()), x.data()));
}

utils::Array<double> array(Vector const& v) { return utils::Array<double>(static_cast<unsigned>(v.size()), v.data()); }

// Lagrangian Hessian of HS71 in closed form: sigma d2f + sum y_i d2g_i.
Matrix hs71Hessian(Vector const& x, double sigma, Vector const& y)
{
  Nlp p = hs71();
  Matrix h = p.d2f(x);
  auto hg = p.d2g(x);
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t k = 0; k < 4; ++k) {
      // The terms are added in the same order as in FakeMetaData::sweepReverse, and the tests pick
      // numbers that binary floating point holds exactly, so they can compare matrices with ==.
      // For x = (1, 5, 5, 1), sigma = 1.5 and y = (0.25, -2), entry (0, 0) is 1.5 * 2 + 0.25 * 0 -
      // 2 * 2 = -1.
      h[j][k] = sigma * h[j][k] + y[0] * hg[0][j][k] + y[1] * hg[1][j][k];
    }
  }
  return h;
}
} // namespace

// The integrator's log is the measure here: with split off, solveValues() falls back to solve(),
// so each integration leaves exactly one "solve" entry, whichever getter caused it.
TEST(FirstOrderProblem, IntegratesOncePerNewPointWhateverIsAsked)
{
  FakeProblem fp(hs71());
  OptimizationProblem& problem = *fp.problem;
  auto const& dim = problem.getOptProbDim();
  EXPECT_EQ(problem.getOptimizationOrder(), 0);

  // Before any point is set, the first request integrates at the metadata's own values.
  utils::Array<double> g(2, 0.0);
  ASSERT_EQ(problem.getNonLinConstraintValues(g), SUCCESS);
  EXPECT_EQ(toVector(g), hs71().g(hs71().x0));
  double f = 0.0;
  // HS71 has no linear rows, so the array for their values has length 0.
  utils::Array<double> grad(4, 0.0), lin(0);
  EXPECT_EQ(problem.getNonLinObjValue(f), SUCCESS);
  EXPECT_EQ(problem.getScaledNonLinObjValue(f), SUCCESS);
  EXPECT_EQ(problem.getNonLinObjDerivative(grad), SUCCESS);
  EXPECT_EQ(problem.getScaledNonLinObjDerivative(grad), SUCCESS);
  EXPECT_EQ(problem.getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), SUCCESS);
  EXPECT_EQ(problem.getScaledNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), SUCCESS);
  EXPECT_EQ(problem.getScaledNonLinConstraintValues(g), SUCCESS);
  EXPECT_EQ(problem.getLinConstraintValues(lin), SUCCESS);
  // The point is already integrated, so the final integration has nothing left to run and the
  // count below stays at 1.
  EXPECT_EQ(problem.doFinalIntegration(), SUCCESS);
  EXPECT_EQ(fp.integrator->count("solve"), 1);

  // A new point, even with the same values, integrates again on the next request, and only once.
  const Vector x = {2, 3, 4, 1.5};
  // Two settings with no request in between lead to a single integration: setting only marks the
  // point as pending.
  setPoint(problem, x);
  setPoint(problem, x);
  ASSERT_EQ(problem.getNonLinObjDerivative(grad), SUCCESS);
  EXPECT_EQ(toVector(grad), hs71().df(x));
  ASSERT_EQ(problem.getNonLinObjValue(f), SUCCESS);
  EXPECT_DOUBLE_EQ(f, hs71().f(x));
  ASSERT_EQ(problem.getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), SUCCESS);
  // The entry is the derivative of x1 x2 x3 x4 by x4, that is x1 x2 x3 = 24.
  EXPECT_DOUBLE_EQ(dim.nonLinJacDecVarStructure->getValue(0, 3), 2 * 3 * 4);
  EXPECT_EQ(fp.integrator->count("solve"), 2);

  // Scaled values are unscaled by the metadata and count as a new point as well.
  fp.md->varScale[1] = Affine{1.0, 4.0};
  // With offset 1 and scale 4 the second value becomes 1 + 4 * 0.5 = 3, so the model point is
  // again (2, 3, 4, 1.5). The objective is therefore unchanged, and only the count shows that a
  // further integration ran.
  const Vector scaled = {2, 0.5, 4, 1.5};
  problem.setUnscaledDecVarValues(utils::WrappingArray<const double>(4, scaled.data()));
  ASSERT_EQ(problem.getNonLinObjValue(f), SUCCESS);
  EXPECT_DOUBLE_EQ(f, hs71().f(x));
  EXPECT_EQ(fp.integrator->count("solve"), 3);
}

// With split on, the fake logs each part of a solve separately, together with the objective
// multiplier held by the metadata at that moment. The log thus shows both which parts were
// requested and whether they came before or after a change of multipliers.
TEST(FirstOrderProblem, DerivativesAndTheOutputAreCompletedWhenAskedFor)
{
  FakeProblem fp(hs71());
  fp.integrator->split = true;
  OptimizationProblem& problem = *fp.problem;
  auto const& dim = problem.getOptProbDim();
  // Returns a copy of the log as it is at the call, so each comparison sees the entries up to that
  // point.
  const auto log = [&] { return fp.integrator->log; };
  using Log = std::vector<std::string>;
  double f = 0.0;
  utils::Array<double> grad(4, 0.0), g(2, 0.0), lin(0);

  // A trial point's values integrate its values alone.
  setPoint(problem, {2, 3, 4, 1.5});
  ASSERT_EQ(problem.getNonLinObjValue(f), SUCCESS);
  ASSERT_EQ(problem.getNonLinConstraintValues(g), SUCCESS);
  ASSERT_EQ(problem.getLinConstraintValues(lin), SUCCESS);
  EXPECT_EQ(log(), (Log{"values"}));
  // Every derivative asks for the derivatives of the point integrated.
  ASSERT_EQ(problem.getNonLinObjDerivative(grad), SUCCESS);
  ASSERT_EQ(problem.getScaledNonLinObjDerivative(grad), SUCCESS);
  ASSERT_EQ(problem.getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), SUCCESS);
  ASSERT_EQ(problem.getScaledNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), SUCCESS);
  ASSERT_EQ(problem.getNonLinConstraintDerivativesConstParam(dim.nonLinJacConstParStructure), SUCCESS);
  // Five derivative requests give five entries, since the problem passes each one on and leaves it
  // to the integrator to do the work once. The multiplier is still the metadata's initial 0,
  // printed by std::to_string with six decimals.
  EXPECT_EQ(log(), (Log{"values", "derivatives at 0.000000", "derivatives at 0.000000", "derivatives at 0.000000",
                        "derivatives at 0.000000", "derivatives at 0.000000"}));

  // New multipliers tell the integrator, which sweeps with them; the output is completed once,
  // with the last ones.
  fp.integrator->log.clear();
  problem.setObjectiveLagrangeMultiplier(2.0);
  problem.setLagrangeMultipliers(array({1, 1}), lin);
  problem.setScaledObjectiveLagrangeMultiplier(3.0);
  problem.setScaledLagrangeMultipliers(array({1, 1}), lin);
  problem.getOutput();
  // Each of the four setters reports separately, and the output sees 3 because the later scaled
  // setter replaced the 2 and the objective scale is 1.
  EXPECT_EQ(log(), (Log{"multipliers", "multipliers", "multipliers", "multipliers", "output at 3.000000"}));

  // A point set and not yet integrated: nothing of the last one is completed with its values.
  fp.integrator->log.clear();
  setPoint(problem, {1, 2, 3, 4});
  problem.setObjectiveLagrangeMultiplier(1.0);
  problem.getOutput();
  // The new multiplier is still announced, but the output is not completed, because the
  // integrator's last run belongs to the previous point.
  EXPECT_EQ(log(), Log{"multipliers"});
  // The final integration is complete.
  fp.integrator->log.clear();
  EXPECT_EQ(problem.doFinalIntegration(), SUCCESS);
  EXPECT_EQ(log(), (Log{"values", "output at 1.000000"}));

  // A failed integration completes nothing.
  fp.integrator->log.clear();
  // The script holds one failure, which the gradient request uses up. The point stays pending, so
  // getOutput() must not ask for completion either.
  fp.integrator->results = {FAILURE};
  setPoint(problem, {2, 2, 2, 2});
  EXPECT_EQ(problem.getNonLinObjDerivative(grad), FAILURE);
  problem.setObjectiveLagrangeMultiplier(1.0);
  problem.getOutput();
  EXPECT_EQ(log(), (Log{"values", "multipliers"}));
}

// A failed run must leave the caller's outputs alone, so they start with marker values (123 and
// -7) that no successful getter would produce here.
TEST(FirstOrderProblem, FailedIntegrationIsAFlagAndStaysPending)
{
  FakeProblem fp(hs71());
  OptimizationProblem& problem = *fp.problem;
  fp.integrator->results = {FAILURE, FAILURE};

  double f = 123.0;
  utils::Array<double> grad(4, -7.0), g(2, -7.0);
  EXPECT_EQ(problem.getNonLinObjValue(f), FAILURE);
  EXPECT_EQ(f, 123.0);
  EXPECT_EQ(problem.getNonLinObjDerivative(grad), FAILURE);
  EXPECT_EQ(toVector(grad), Vector(4, -7.0));
  // Each request at a pending point tries again, so two failing requests mean two runs.
  EXPECT_EQ(fp.integrator->count("solve"), 2);
  // The first-order problem returns the flag of the last run without integrating. Had it
  // integrated, the script would be empty and the run would succeed, and the later count would be
  // 4 instead of 3.
  EXPECT_EQ(problem.getNonLinConstraintHessianDecVarDotD(array({1, 1, 1, 1}), grad), FAILURE);

  // The third attempt at the same point succeeds; after that nothing integrates again.
  EXPECT_EQ(problem.getNonLinConstraintValues(g), SUCCESS);
  EXPECT_EQ(toVector(g), hs71().g(hs71().x0));
  EXPECT_EQ(problem.doFinalIntegration(), SUCCESS);
  EXPECT_EQ(fp.integrator->count("solve"), 3);

  // An integrator result that is neither 0 nor 1 changes nothing: the flag stays, the point stays
  // pending.
  setPoint(problem, {2, 2, 2, 2});
  // The fake evaluates only on SUCCESS, so a 7 leaves the metadata at the old point. The first
  // call below returns the SUCCESS left from the earlier run, and the second finds the point still
  // pending and integrates it, which makes 3 + 2 = 5 runs.
  fp.integrator->results = {7};
  EXPECT_EQ(problem.doFinalIntegration(), SUCCESS);
  EXPECT_EQ(problem.doFinalIntegration(), SUCCESS);
  EXPECT_EQ(fp.integrator->count("solve"), 5);
  // Only the second run reached evaluate(), so this confirms that the point was really integrated
  // and not just flagged as done.
  EXPECT_EQ(fp.md->at, (Vector{2, 2, 2, 2}));
}

TEST(FirstOrderProblem, ExceptionsOfTheIntegratorPassThroughAndKeepThePointPending)
{
  FakeProblem fp(hs71());
  int throws = 1;
  // The post-decrement lets exactly the first run throw. The fake logs a run before calling
  // beforeRun, so the throwing run is included in the count of 2.
  fp.integrator->beforeRun = [&] {
    if (throws-- > 0) {
      throw std::domain_error("integrator broke");
    }
  };
  double f = 0.0;
  EXPECT_THROW(fp.problem->getNonLinObjValue(f), std::domain_error);
  EXPECT_EQ(fp.problem->getNonLinObjValue(f), SUCCESS);
  EXPECT_EQ(fp.integrator->count("solve"), 2);
}

TEST(FirstOrderProblem, CallbackRunsOncePerPointAtTheFirstSuccessfulObjective)
{
  FakeProblem fp(hs71());
  OptimizationProblem& problem = *fp.problem;
  std::vector<std::pair<double, double>> calls; // objective handed over, objective in the stage output
  // The stage output is read as well as the objective, to show that the callback gets the record
  // of the same evaluation. at(0) throws if no stage is handed over.
  fp.problem->setIterationCallback([&](double objective, std::vector<RuvoOutput::StageOutput> const& stages) {
    calls.emplace_back(objective, stages.at(0).optimizer.objective.value);
  });

  // Constraints and gradients never run it.
  utils::Array<double> g(2, 0.0), grad(4, 0.0);
  problem.getNonLinConstraintValues(g);
  problem.getNonLinObjDerivative(grad);
  EXPECT_TRUE(calls.empty());
  double f = 0.0;
  problem.getNonLinObjValue(f);
  problem.getNonLinObjValue(f);
  problem.getScaledNonLinObjValue(f);
  // The scaled and the unscaled objective share one mark per point, so three requests give one
  // call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_DOUBLE_EQ(calls[0].first, hs71().f(hs71().x0));
  EXPECT_DOUBLE_EQ(calls[0].second, hs71().f(hs71().x0));

  // A failed integration runs no callback; the success at the same point does, once.
  const Vector x = {1, 2, 3, 4};
  setPoint(problem, x);
  // The failure is used up by the first request, so the next one at the same point succeeds and
  // triggers the callback with f = 1 * 4 * (1 + 2 + 3) + 3 = 27.
  fp.integrator->results = {FAILURE};
  EXPECT_EQ(problem.getScaledNonLinObjValue(f), FAILURE);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(problem.getScaledNonLinObjValue(f), SUCCESS);
  EXPECT_EQ(problem.getNonLinObjValue(f), SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_DOUBLE_EQ(calls[1].first, hs71().f(x));
}

// The objective has to be written to the caller before the callback runs, and the callback counts
// as done only once it returns. Otherwise a throwing callback would lose the value or be skipped
// for that point.
TEST(FirstOrderProblem, ThrowingCallbackLeavesTheValueStoredAndStaysPending)
{
  FakeProblem fp(hs71());
  int calls = 0;
  fp.problem->setIterationCallback([&](double, std::vector<RuvoOutput::StageOutput> const&) {
    if (++calls == 1) {
      throw std::runtime_error("writing failed");
    }
  });
  double f = 0.0;
  EXPECT_THROW(fp.problem->getNonLinObjValue(f), std::runtime_error);
  EXPECT_DOUBLE_EQ(f, hs71().f(hs71().x0));
  EXPECT_EQ(fp.problem->getNonLinObjValue(f), SUCCESS);
  fp.problem->getNonLinObjValue(f);
  // One call threw, the second request repeated it, and the third request found it done.
  EXPECT_EQ(calls, 2);
}

TEST(FirstOrderProblem, MaximisationNegatesObjectiveGradientAndObjectiveMultiplierOnly)
{
  for (bool minimize : {true, false}) {
    SCOPED_TRACE(minimize ? "minimize" : "maximize");
    const double sign = minimize ? 1.0 : -1.0;
    FakeProblem fp(hs71(), false, minimize);
    // Offset and scale both differ from the defaults, so the order of scaling and negation shows
    // in the results.
    fp.md->objScale = Affine{1.0, 4.0};
    fp.md->varScale[0] = Affine{0.0, 2.0};
    OptimizationProblem& problem = *fp.problem;
    double callbackObjective = 0.0;
    fp.problem->setIterationCallback(
        [&](double objective, std::vector<RuvoOutput::StageOutput> const&) { callbackObjective = objective; });

    const Vector x0 = hs71().x0;
    const double f = hs71().f(x0);
    const Vector df = hs71().df(x0);
    double value = 0.0;
    problem.getNonLinObjValue(value);
    EXPECT_DOUBLE_EQ(value, sign * f);
    // The callback gets the objective in the model's own sign, even when the solver sees it
    // negated.
    EXPECT_DOUBLE_EQ(callbackObjective, f);
    problem.getScaledNonLinObjValue(value);
    // The sign is applied after scaling. At the start point f = 16, so maximisation gives -(16 -
    // 1) / 4 = -3.75, whereas negating first would give (-16 - 1) / 4 = -4.25.
    EXPECT_DOUBLE_EQ(value, sign * (f - 1.0) / 4.0);
    utils::Array<double> grad(4, 0.0);
    problem.getNonLinObjDerivative(grad);
    EXPECT_EQ(toVector(grad), (Vector{sign * df[0], sign * df[1], sign * df[2], sign * df[3]}));
    problem.getScaledNonLinObjDerivative(grad);
    // The chain rule multiplies by the variable's scale and divides by the objective's: 12 * 2 / 4
    // = 6. The offsets drop out of derivatives.
    EXPECT_DOUBLE_EQ(grad.data[0], sign * df[0] * 2.0 / 4.0);
    EXPECT_DOUBLE_EQ(grad.data[3], sign * df[3] / 4.0);

    problem.setObjectiveLagrangeMultiplier(2.5);
    // The metadata weights the model's f, while the solver weights -f when maximising. Moving the
    // sign into the multiplier keeps the product, and so the Lagrangian, the same.
    EXPECT_DOUBLE_EQ(fp.md->objectiveMultiplier, sign * 2.5);
    // Constraints and their multipliers keep their signs.
    utils::Array<double> g(2, 0.0);
    problem.getNonLinConstraintValues(g);
    EXPECT_EQ(toVector(g), hs71().g(x0));
    problem.setLagrangeMultipliers(array({0.5, -0.25}), utils::Array<double>(0));
    EXPECT_EQ(fp.md->nonLinMultipliers, (Vector{0.5, -0.25}));
  }
}

TEST(FirstOrderProblem, HasNoSecondDerivatives)
{
  FakeProblem fp(hs71());
  OptimizationProblem& problem = *fp.problem;
  Matrix hessian = {{9.0}};
  Vector values = {9.0};
  utils::Array<double> result(4, 9.0);
  // The loop value is both the expected flag and the expected number of runs: 0 before any
  // integration, then 1 after the doFinalIntegration() at the end of the first pass. The
  // second-order getters must neither integrate nor touch their outputs in either state.
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(problem.getNonLinConstraintHessianDecVar(hessian), flag);
    EXPECT_EQ(problem.getNonLinConstraintHessianConstParam(hessian), flag);
    EXPECT_EQ(problem.getAdjointsDecVar(values, hessian), flag);
    EXPECT_EQ(problem.getAdjointsConstParam(values, hessian), flag);
    EXPECT_EQ(problem.getNonLinConstraintHessianDecVarDotD(array({1, 1, 1, 1}), result), flag);
    EXPECT_EQ(hessian, (Matrix{{9.0}}));
    EXPECT_EQ(values, (Vector{9.0}));
    EXPECT_EQ(toVector(result), Vector(4, 9.0));
    EXPECT_EQ(fp.integrator->count("solve"), flag);
    problem.doFinalIntegration();
  }
}

TEST(FirstOrderProblem, ConvertSparseToVectorMatrix)
{
  struct Case
  {
    const char* name;
    std::shared_ptr<CsTripletMatrix> matrix;
    Matrix before;
    Matrix after;
  };
  // The dense result takes the shape of the sparse matrix, but positions without an entry keep
  // what they held before, so a caller reusing a matrix must clear it if it wants zeros there. The
  // last case builds a CsTripletMatrix directly, because triplets() makes the sorted kind, and
  // expects 2 rather than the sum 3.
  const std::vector<Case> cases = {
      {"fresh matrix", triplets(2, 3, {{0, 1}, {1, 2}}, {5, 6}), {}, {{0, 5, 0}, {0, 0, 6}}},
      {"surplus rows dropped, old entries kept", triplets(2, 2, {{1, 0}}, {4}), {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}},
       {{1, 1}, {4, 2}}},
      {"no entries: new rows of zeros", triplets(3, 2, {}), {{7, 7}}, {{7, 7}, {0, 0}, {0, 0}}},
      {"a repeated position keeps the last value",
       std::make_shared<CsTripletMatrix>(1, 1, 2, std::vector<int>{0, 0}.data(), std::vector<int>{0, 0}.data(),
                                         std::vector<double>{1.0, 2.0}.data()),
       {},
       {{2}}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion changes its target in place and the cases are const, so it works on a copy.
    Matrix dense = c.before;
    convertSparseToVectorMatrix(c.matrix, dense);
    EXPECT_EQ(dense, c.after);
  }
}

TEST(SecondOrderProblem, HessianComesFromOneReverseSweepPerSetOfMultipliers)
{
  FakeProblem fp(hs71(), true);
  OptimizationProblem& problem = *fp.problem;
  EXPECT_EQ(problem.getOptimizationOrder(), 1);

  // Values and first derivatives need the forward sweep only.
  double f = 0.0;
  problem.getNonLinObjValue(f);
  EXPECT_EQ(fp.integrator->log, (std::vector<std::string>{"forward"}));

  problem.setObjectiveLagrangeMultiplier(1.5);
  problem.setLagrangeMultipliers(array({0.25, -2.0}), utils::Array<double>(0));
  Matrix h;
  ASSERT_EQ(problem.getNonLinConstraintHessianDecVar(h), SUCCESS);
  // An exact comparison works because all numbers involved are small multiples of powers of two.
  EXPECT_EQ(h, hs71Hessian(hs71().x0, 1.5, {0.25, -2.0}));
  const Vector d = {1, -2, 0.5, 3};
  utils::Array<double> hd(4, 0.0);
  ASSERT_EQ(problem.getNonLinConstraintHessianDecVarDotD(array(d), hd), SUCCESS);
  for (std::size_t i = 0; i < 4; ++i) {
    double expected = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
      expected += h[i][j] * d[j];
    }
    // For the first row the product is -1 * 1 + 2.75 * -2 + 2.75 * 0.5 + 24.25 * 3 = 67.625.
    EXPECT_DOUBLE_EQ(hd.data[i], expected);
  }
  Vector adjoints;
  Matrix block;
  problem.getAdjointsDecVar(adjoints, block);
  problem.getNonLinConstraintHessianConstParam(block);
  // The Hessian, its product with d, the adjoints and the constant-parameter block all read the
  // record of the same reverse sweep.
  EXPECT_EQ(fp.integrator->log, (std::vector<std::string>{"forward", "reverse"}));

  // New decision variables alone: forward sweep, no reverse sweep. Decision-variable multipliers
  // are no Lagrange multipliers of the sweep.
  const Vector x = {2, 2, 3, 1};
  setPoint(problem, x);
  problem.setDecVarLagrangeMultipliers(array({1, 1, 1, 1}));
  // The metadata still holds the Hessian of the earlier sweep, since only sweepReverse() replaces
  // it. The log is therefore the only thing checked here.
  problem.getNonLinConstraintHessianDecVar(h);
  EXPECT_EQ(fp.integrator->log, (std::vector<std::string>{"forward", "reverse", "forward"}));

  // Multipliers first, then the point: forward sweep, then the reverse sweep with those multipliers.
  problem.setLagrangeMultipliers(array({1.0, 0.5}), utils::Array<double>(0));
  setPoint(problem, hs71().x0);
  problem.getNonLinConstraintHessianDecVar(h);
  EXPECT_EQ(fp.integrator->log,
            (std::vector<std::string>{"forward", "reverse", "forward", "forward", "reverse"}));
  // The objective multiplier of 1.5 set earlier still applies, as only the constraint multipliers
  // were replaced.
  EXPECT_EQ(h, hs71Hessian(hs71().x0, 1.5, {1.0, 0.5}));
  EXPECT_EQ(fp.integrator->count("solve"), 0);
}

TEST(SecondOrderProblem, NewMultipliersAtTheSamePointIntegrateForwardAgainBeforeTheirSweep)
{
  FakeProblem fp(hs71(), true);
  OptimizationProblem& problem = *fp.problem;
  // Both setters come before the first request, so they share one sweep.
  problem.setObjectiveLagrangeMultiplier(1.0);
  problem.setLagrangeMultipliers(array({0.25, -2.0}), utils::Array<double>(0));
  Matrix h;
  ASSERT_EQ(problem.getNonLinConstraintHessianDecVar(h), SUCCESS);
  problem.setLagrangeMultipliers(array({1.0, 0.5}), utils::Array<double>(0));
  ASSERT_EQ(problem.getNonLinConstraintHessianDecVar(h), SUCCESS);
  EXPECT_EQ(h, hs71Hessian(hs71().x0, 1.0, {1.0, 0.5}));
  // Each reverse sweep is preceded by its own forward sweep, even though the point did not change.
  EXPECT_EQ(fp.integrator->log, (std::vector<std::string>{"forward", "reverse", "forward", "reverse"}));
  // Without new multipliers nothing runs again.
  ASSERT_EQ(problem.getNonLinConstraintHessianDecVar(h), SUCCESS);
  EXPECT_EQ(fp.integrator->log.size(), 4u);
  // A failing repeated forward sweep: no reverse sweep, the failure reported, the sweep kept waiting.
  fp.integrator->results = {FAILURE};
  problem.setLagrangeMultipliers(array({2.0, 0.5}), utils::Array<double>(0));
  EXPECT_EQ(problem.getNonLinConstraintHessianDecVar(h), FAILURE);
  EXPECT_EQ(fp.integrator->log, (std::vector<std::string>{"forward", "reverse", "forward", "reverse", "forward"}));
  // The script is empty again, so this request repeats the forward sweep and then runs the waiting
  // reverse sweep with the multipliers (2, 0.5).
  ASSERT_EQ(problem.getNonLinConstraintHessianDecVar(h), SUCCESS);
  EXPECT_EQ(fp.integrator->log,
            (std::vector<std::string>{"forward", "reverse", "forward", "reverse", "forward", "forward", "reverse"}));
  EXPECT_EQ(h, hs71Hessian(hs71().x0, 1.0, {2.0, 0.5}));
}

TEST(SecondOrderProblem, FailedForwardSweepSuppressesTheReverseSweep)
{
  FakeProblem fp(hs71(), true);
  OptimizationProblem& problem = *fp.problem;
  fp.integrator->results = {FAILURE};
  Matrix h = {{9.0}};
  Vector adjoints = {9.0};
  EXPECT_EQ(problem.getNonLinConstraintHessianDecVar(h), FAILURE);
  // No multipliers were ever set, so a reverse sweep is due from the start and runs with the
  // metadata's initial zeros.
  EXPECT_EQ(problem.getAdjointsConstParam(adjoints, h), SUCCESS);
  // The second request integrated successfully and ran the sweep that the failure had kept waiting.
  EXPECT_EQ(fp.integrator->log, (std::vector<std::string>{"forward", "forward", "reverse"}));
}

TEST(SecondOrderProblem, AdjointGettersHandOverValuesAndDenseBlocks)
{
  FakeProblem fp(hs71(), true);
  fp.md->adjoints = {1.0, 2.0};
  fp.md->adjointsDecVar = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  fp.md->adjointsConstParam = {{9}, {10}};
  Vector values;
  Matrix matrix;
  ASSERT_EQ(fp.problem->getAdjointsDecVar(values, matrix), SUCCESS);
  EXPECT_EQ(values, (Vector{1.0, 2.0}));
  EXPECT_EQ(matrix, fp.md->adjointsDecVar);
  // The same matrix goes from 2 x 4 to 2 x 1, so this also checks that surplus columns from the
  // previous call are dropped.
  ASSERT_EQ(fp.problem->getAdjointsConstParam(values, matrix), SUCCESS);
  EXPECT_EQ(matrix, fp.md->adjointsConstParam);
  // Both getters were served by one sweep.
  EXPECT_EQ(fp.md->reverseSweeps, 1);
}

} // namespace optimization_problem_test
