// Optimizer output assembly, bound multipliers from the Lagrangian, the final-integration
// pseudo-optimizer and the refusing Knitro and Uno wrappers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "NlpTestSupport.hpp"
#include "optimizers/FinalIntegration.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/KnitroWrapper.hpp"
#include "optimizers/UnoWrapper.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

using namespace optest;

namespace
{
// The base with a solve that is never run.
class OutputOnly : public GenericOptimizerWithOptimizationProblem
{
public:
  using GenericOptimizerWithOptimizationProblem::GenericOptimizerWithOptimizationProblem;
  // Throws so that a test which reaches solve by mistake fails with this message instead of
  // passing on an empty record.
  RuvoOutput::OptimizerOutput solve() override { throw std::logic_error("not solved here"); }
};

// The circle problem with a linear row 3 x1 - x2 in [-1e300, 4].
Nlp circleWithRow()
{
  // The row adds the gradient (3, -1) to the Lagrangian, which the bound multiplier test below
  // uses as its mu A term.
  Nlp p = circle();
  p.linA = {{3.0, -1.0}};
  p.ll = {-1e300};
  p.lu = {4.0};
  return p;
}

utils::Array<double> array(Vector const& v) { return utils::Array<double>(static_cast<unsigned>(v.size()), v.data()); }

// A record whose every field holds something, to see what the assembly replaces.
RuvoOutput::OptimizerOutput filledOutput()
{
  // The values differ from what the tests expect the assembly to write. The four multipliers, for
  // instance, outnumber the two that replace them, so appending or a partial overwrite would show.
  RuvoOutput::OptimizerOutput o;
  o.objVal = -99;
  o.intermConstrVio = 0.125;
  o.lagrangeMultipliers = {9, 9, 9, 9};
  o.decVarValues = {9};
  o.decVarMultipliers = {7, 7};
  o.resultFlag = 3;
  o.secondOrder.indicesHessian = {{"p", 1}};
  o.secondOrder.values = {{1}};
  o.secondOrder.constParamHessian = {{1}};
  o.secondOrder.compositeAdjoints = {{1}};
  return o;
}
} // namespace

// The assembly writes the nonlinear row's multiplier first, then the linear row's, and turns the
// scaled variables back into model units. Blocks that a first-order problem does not have are
// emptied, and fields owned by the solver wrappers keep their old contents.
TEST(OptimizerOutput, FirstOrderProblemGivesMultipliersValuesObjectiveAndNoSecondOrderBlocks)
{
  for (bool minimize : {true, false}) {
    SCOPED_TRACE(minimize ? "minimize" : "maximize");
    FakeProblem fp(circleWithRow(), false, minimize);
    // With this scaling the model value is 1 + 3 times the scaled one: -2/3 becomes 1 + 3 * (-2/3)
    // = -1.
    fp.md->varScale[1] = Affine{1.0, 3.0};
    OutputOnly optimizer(fp.problem);
    int callbacks = 0;
    fp.problem->setIterationCallback([&](double, std::vector<RuvoOutput::StageOutput> const&) { ++callbacks; });
    fp.problem->setLagrangeMultipliers(array({0.5}), array({-0.25}));
    const Vector scaled = {-1.0, -2.0 / 3.0}; // (-1, -1) in model units
    fp.problem->setUnscaledDecVarValues(utils::WrappingArray<const double>(2, scaled.data()));

    RuvoOutput::OptimizerOutput output = filledOutput();
    optimizer.getOptimizerOutput(output);
    EXPECT_EQ(output.lagrangeMultipliers, (Vector{0.5, -0.25}));
    EXPECT_EQ(output.decVarValues, (Vector{-1.0, -1.0}));
    // The objective x1 + x2 is -2 at (-1, -1). objVal is the quantity being minimized, so
    // maximizing turns it into 2, while the objective in getOutput stays -2 in both directions.
    EXPECT_DOUBLE_EQ(output.objVal, minimize ? -2.0 : 2.0);
    EXPECT_TRUE(output.secondOrder.values.empty());
    EXPECT_TRUE(output.secondOrder.constParamHessian.empty());
    EXPECT_TRUE(output.secondOrder.compositeAdjoints.empty());
    // Left to the solver wrappers.
    EXPECT_EQ(output.resultFlag, 3);
    EXPECT_EQ(output.intermConstrVio, 0.125);
    EXPECT_EQ(output.decVarMultipliers, (Vector{7, 7}));
    EXPECT_EQ(output.secondOrder.indicesHessian, (std::map<std::string, int>{{"p", 1}}));
    // The pending point was integrated once for the objective and reported to the callback.
    EXPECT_EQ(fp.integrator->count("solve"), 1);
    EXPECT_EQ(callbacks, 1);
    // The point has not changed since the first call, so its results are reused: no second
    // integration and no second callback.
    optimizer.getOptimizerOutput(output);
    EXPECT_EQ(fp.integrator->count("solve"), 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(optimizer.getOutput().at(0).optimizer.objective.value, -2.0);
  }
}

// The four stale multipliers must be cleared even though there is nothing to put in their place.
// No point was set, so the objective is that of the starting point.
TEST(OptimizerOutput, WithoutConstraintsTheMultipliersAreEmpty)
{
  FakeProblem fp(boundedRosenbrock());
  OutputOnly optimizer(fp.problem);
  RuvoOutput::OptimizerOutput output = filledOutput();
  optimizer.getOptimizerOutput(output);
  EXPECT_TRUE(output.lagrangeMultipliers.empty());
  EXPECT_DOUBLE_EQ(output.objVal, boundedRosenbrock().f(boundedRosenbrock().x0));
}

// After a failed integration there is no new objective, so the -99 of the passed record survives.
// The variable values do not depend on the integration and are replaced all the same.
TEST(OptimizerOutput, FailedIntegrationKeepsThePreviousObjective)
{
  FakeProblem fp(circle());
  fp.integrator->results = {GenericIntegrator::FAILURE};
  OutputOnly optimizer(fp.problem);
  RuvoOutput::OptimizerOutput output = filledOutput();
  optimizer.getOptimizerOutput(output);
  EXPECT_EQ(output.objVal, -99);
  EXPECT_EQ(output.decVarValues, circle().x0);
}

// Each output row is the decision variable block's row followed by the constant parameter block's
// row: {1, 2} and {7} give {1, 2, 7}. This needs equal row counts, which the next test covers.
TEST(OptimizerOutput, SecondOrderBlocksAreJoinedRowByRow)
{
  FakeProblem fp(circle(), true);
  fp.md->adjointsDecVar = {{1, 2}, {3, 4}, {5, 6}};
  fp.md->adjointsConstParam = {{7}, {8}, {9}};
  fp.problem->setObjectiveLagrangeMultiplier(1.0);
  // The circle problem has one nonlinear row and no linear one, hence the empty second array.
  fp.problem->setLagrangeMultipliers(array({0.5}), utils::Array<double>(0));
  OutputOnly optimizer(fp.problem);
  RuvoOutput::OptimizerOutput output = filledOutput();
  optimizer.getOptimizerOutput(output);
  EXPECT_EQ(output.secondOrder.compositeAdjoints, (Matrix{{1, 2, 7}, {3, 4, 8}, {5, 6, 9}}));
  // Hessian of x1 + x2 + 0.5 (x1^2 + x2^2): the identity; the constant-parameter block has no
  // columns but one row per decision variable.
  EXPECT_EQ(output.secondOrder.values, (Matrix{{1, 0}, {0, 1}}));
  EXPECT_EQ(output.secondOrder.constParamHessian, (Matrix{{}, {}}));
}

// Joining row by row would read past the shorter block, so a mismatch in either direction is
// refused. The message gives the decision variable count first: blocks of 2 and 1 rows read "(2
// and 1)".
TEST(OptimizerOutput, SecondOrderBlocksWithDifferentRowCountsAreRefused)
{
  struct Case
  {
    const char* name;
    Matrix decVarBlock, constParamBlock;
    int constParamHessianRows;
    const char* message;
  };
  // In the last case both adjoint blocks are empty and so agree, which lets the call get as far as
  // the Hessian: 2 rows for the two decision variables against 1.
  const std::vector<Case> cases = {
      {"adjoints: fewer constant-parameter rows", {{1, 2}, {3, 4}}, {{5}}, -1,
       "Optimizer output: the two blocks of compositeAdjoints have different row counts (2 and 1)"},
      {"adjoints: more constant-parameter rows", {{1, 2}}, {{5}, {6}}, -1,
       "Optimizer output: the two blocks of compositeAdjoints have different row counts (1 and 2)"},
      {"Hessian: fewer constant-parameter rows", {}, {}, 1,
       "Optimizer output: the two blocks of the Hessian have different row counts (2 and 1)"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProblem fp(circle(), true);
    fp.md->adjointsDecVar = c.decVarBlock;
    fp.md->adjointsConstParam = c.constParamBlock;
    fp.md->constParamHessianRows = c.constParamHessianRows;
    OutputOnly optimizer(fp.problem);
    RuvoOutput::OptimizerOutput output;
    try {
      optimizer.getOptimizerOutput(output);
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A variable gets the gradient of the Lagrangian as its multiplier when it lies within the
// tolerance of a bound, and exactly 0 when it lies further inside.
TEST(OptimizerOutput, BoundMultipliersFromTheLagrangianGradientNearTheBounds)
{
  // Bounds [-10, 10]; x1 within the tolerance of its lower bound, x2 strictly inside.
  Nlp p = circleWithRow();
  FakeProblem fp(p);
  OutputOnly optimizer(fp.problem);
  fp.problem->setLagrangeMultipliers(array({0.5}), array({2.0}));
  const double tolerance = 1e-3;

  struct Case
  {
    const char* name;
    Vector x;
    Vector expected; // NaN: the gradient of the Lagrangian, computed below
  };
  // NaN serves as a marker because no expected multiplier can be NaN. It is detected with
  // std::isnan below, since NaN compares unequal even to itself.
  const double full = std::nan("");
  const std::vector<Case> cases = {
      {"inside both bounds", {1.0, 2.0}, {0.0, 0.0}},
      {"within the tolerance of the lower bound", {-10.0 + 0.5e-3, 2.0}, {full, 0.0}},
      {"at the upper bound", {1.0, 10.0}, {0.0, full}},
      {"just beyond the tolerance", {-10.0 + 2e-3, 10.0 - 2e-3}, {0.0, 0.0}}};
  // With the tolerance 1e-3, x1 = -10 + 0.5e-3 counts as at its bound and gets 1 + 9.9995 - 6 =
  // 4.9995; -10 + 2e-3 is too far away and gets 0. At the upper bound, x2 = 10 gets 1 - 10 + 2 =
  // -7, so the sign tells the two bounds apart.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fp.problem->setDecVarValues(utils::WrappingArray<const double>(2, c.x.data()));
    // Filled with 99 so that a variable inside its bounds has to be written as 0, not merely
    // skipped.
    utils::Array<double> multipliers(2, 99.0);
    optimizer.calculateDecVarLagrangeMultiplier(multipliers, tolerance);
    // grad f - lambda dg - mu A with lambda = 0.5, mu = 2.
    const Vector lagrangian = {1.0 - 0.5 * 2 * c.x[0] - 2.0 * 3.0, 1.0 - 0.5 * 2 * c.x[1] - 2.0 * -1.0};
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_DOUBLE_EQ(multipliers.data[j], std::isnan(c.expected[j]) ? lagrangian[j] : c.expected[j]);
    }
  }

  // A fixed variable (equal bounds) is always at its bound.
  p.xl[1] = p.xu[1] = 2.0;
  // No multipliers are set on this second problem, so the expected 1 for x2 is the gradient of x1
  // + x2 alone. x1 = 1 lies inside [-10, 10] and gets 0.
  FakeProblem fixed(p);
  OutputOnly fixedOptimizer(fixed.problem);
  const Vector x = {1.0, 2.0};
  fixed.problem->setDecVarValues(utils::WrappingArray<const double>(2, x.data()));
  utils::Array<double> multipliers(2, 99.0);
  fixedOptimizer.calculateDecVarLagrangeMultiplier(multipliers, tolerance);
  EXPECT_EQ(toVector(multipliers), (Vector{0.0, 1.0}));
}

// Solving here means one evaluation at the starting point: the variables come back unchanged and
// the result flag tells whether the integration worked. The row multipliers are zeros, one for
// each of the two constraints of hs71, and there are no bound multipliers.
TEST(FinalIntegration, IntegratesOnceAndReportsWhetherTheIntegrationSucceeded)
{
  for (bool minimize : {true, false}) {
    SCOPED_TRACE(minimize ? "minimize" : "maximize");
    FakeProblem fp(hs71(), false, minimize);
    FinalIntegration optimizer(fp.problem);
    const RuvoOutput::OptimizerOutput output = optimizer.solve();
    EXPECT_EQ(output.resultFlag, UserOutput::OptimizerOutput::OK);
    EXPECT_EQ(fp.integrator->count("solve"), 1);
    EXPECT_DOUBLE_EQ(fp.md->objectiveMultiplier, minimize ? 1.0 : -1.0);
    // The objective multiplier of -1 turns maximizing into minimizing, so objVal has the opposite
    // sign of the model's objective.
    EXPECT_DOUBLE_EQ(output.objVal, (minimize ? 1 : -1) * hs71().f(hs71().x0));
    EXPECT_EQ(output.decVarValues, hs71().x0);
    EXPECT_EQ(output.lagrangeMultipliers, (Vector{0.0, 0.0}));
    EXPECT_TRUE(output.decVarMultipliers.empty());
  }

  // A failed integration is no exception, but the flag says it failed.
  FakeProblem failing(hs71());
  failing.integrator->results = {GenericIntegrator::FAILURE, GenericIntegrator::FAILURE};
  const RuvoOutput::OptimizerOutput output = FinalIntegration(failing.problem).solve();
  EXPECT_EQ(output.resultFlag, UserOutput::OptimizerOutput::FAILED);
  // The objective reads 0 after a failure, so callers have to look at resultFlag before using
  // objVal.
  EXPECT_EQ(output.objVal, 0.0);
}

// Both wrappers can be constructed with a problem and options; the refusal comes from solve. The
// integration count at the end shows that they refuse before touching the integrator.
TEST(UnavailableOptimizers, SolveFailsWithTheirMessages)
{
  FakeProblem fp(hs71());
  KnitroWrapper knitro(fp.problem, {{"maxit", "10"}});
  try {
    knitro.solve();
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(),
                 "Artelys Knitro support was not enabled at compile time. Configure RuVO with BUILD_KNITRO=ON.");
  }
  // The optimizer type selects the preset name, and getPreset can be asked even though solve
  // refuses.
  for (auto [type, preset] : {std::pair{UserInput::OptimizerInput::UNO_IPOPT, "ipopt"},
                              std::pair{UserInput::OptimizerInput::UNO_FILTERSQP, "filtersqp"}}) {
    UnoWrapper uno(fp.problem, {}, type);
    EXPECT_EQ(uno.getPreset(), preset);
    try {
      uno.solve();
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Uno was not provided at compile time");
    }
  }
  // IPOPT is no Uno type, so the constructor itself rejects it, without waiting for solve.
  EXPECT_THROW(UnoWrapper(fp.problem, {}, UserInput::OptimizerInput::IPOPT), std::invalid_argument);
  EXPECT_EQ(fp.integrator->count("solve"), 0);
}
