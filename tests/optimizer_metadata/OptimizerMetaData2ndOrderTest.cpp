// Second-order optimizer metadata over hand-driven second-order sweeps: the Hessians of the
// Lagrangian and the second-order adjoints against central differences of first-order adjoint
// gradients, for one stage and for chains (also of stages of different sizes, and in multiple
// shooting); shapes, fresh matrices, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MultiStageProblem.hpp"
#include "SecondOrderProblem.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"

using namespace otest;

namespace
{
// The three-state model (x' = u - k x, y' = x^2, z' = u x) and decay (x' = -k x).
StageDef threeStates(std::vector<double> u, std::string uRoles, std::vector<double> k, std::string kRoles)
{
  StageDef s;
  s.model = "opt_three_states";
  s.controls = {{U, std::move(u), std::move(uRoles)}, {K, std::move(k), std::move(kRoles)}};
  s.constraints = {{X, 0.5}, {Z, 1.0}, {X, 1.0}};
  s.objective = Y;
  return s;
}

StageDef decay(double k, char kRole)
{
  StageDef s;
  s.model = "decay";
  s.controls = {{1, {k}, std::string(1, kRole)}};
  s.objective = 0;
  s.duration = 1.5;
  return s;
}

struct Case
{
  std::string name;
  ChainDef chain;
};

std::vector<Case> cases()
{
  // One stage: u on two parts (a decision variable, then a constant parameter), k free, all
  // initial values free.
  StageDef single = threeStates({0.5, -0.2}, "dc", {1.0}, "d");
  single.initials = {{X, 1.0}, {Y, 0.1}, {Z, -0.2}};

  StageDef first = threeStates({0.5}, "d", {1.0}, "c");
  first.initials = {{X, 1.0}, {Y, 0.1}, {Z, -0.2}};
  StageDef second = threeStates({-0.2}, "d", {0.8}, "d");
  second.durationRole = 'c';
  second.constraints = {{X, 0.5}, {Z, 1.0}};

  StageDef decayFirst = decay(2.0, 'd');
  decayFirst.initials = {{0, 1.2}};
  StageDef threeAfterDecay = threeStates({0.3}, "d", {1.0}, "c");
  threeAfterDecay.initials = {{Y, 0.2}};

  StageDef ownStart = second;
  ownStart.initials = {{X, 0.9}, {Y, 0.4}, {Z, 0.0}};

  return {
      {"one stage", {{single}, Link::SingleShooting, {}}},
      {"two stages, single shooting", {{first, second}, Link::SingleShooting, {{X, X}, {Y, Y}, {Z, Z}}}},
      {"three states into decay through y", {{first, decay(1.5, 'd')}, Link::SingleShooting, {{Y, 0}}}},
      {"decay into the three states' x", {{decayFirst, threeAfterDecay}, Link::SingleShooting, {{0, X}}}},
      {"two stages, multiple shooting", {{first, ownStart}, Link::MultipleShooting, {{X, X}, {Y, Y}, {Z, Z}}}},
  };
}

// The full sorted matrix of the expected shape, entry r * cols + c being (r, c).
void expectFullRowByRow(CsTripletMatrix const& matrix, int numRows, int numCols)
{
  ASSERT_EQ(rows(matrix), numRows);
  ASSERT_EQ(cols(matrix), numCols);
  const auto e = entries(matrix);
  ASSERT_EQ(e.size(), static_cast<std::size_t>(numRows * numCols));
  for (int r = 0; r < numRows; ++r) {
    for (int c = 0; c < numCols; ++c) {
      EXPECT_EQ(e[static_cast<std::size_t>(r * numCols + c)], std::make_pair(r, c));
    }
  }
}

double tolerance(double v) { return 1e-7 * (1.0 + std::fabs(v)); }
} // namespace

TEST(OptimizerMetaData2ndOrder, HessiansAndAdjointsAgreeWithDifferencesOfFirstOrderGradients)
{
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    EulerNlp<FirstOrder> reference(c.chain);
    EulerNlp<SecondOrder> nlp(c.chain);
    const std::vector<unsigned> dec = reference.decisionVariables();
    const std::vector<unsigned> con = reference.constantParameters();
    ASSERT_EQ(nlp.dim().numDecVars, dec.size());
    ASSERT_EQ(nlp.dim().numConstParams, con.size());
    ASSERT_GE(dec.size(), 2u);
    ASSERT_FALSE(con.empty());

    // The adjoint gradient is the gradient of the NLP's Lagrangian: against the forward
    // sensitivities' Jacobian and objective gradient with the same multipliers. A continuity row
    // (next initial value minus the recorded end value) reaches the sweep through its recorded
    // entry; its linear term in the next stage's initial value is added here.
    const std::vector<double> gradient = reference.lagrangeGradient();
    std::vector<double> withLinearTerms = gradient;
    for (auto const& [p, mu] : reference.continuityTerms()) {
      withLinearTerms[p] += mu;
    }
    {
      OptimizerMetaData& first = *reference.nlp;
      auto J = copyOf(*first.getOptProbDim().nonLinJacDecVarStructure);
      first.getNonLinConstraintDerivativesDecVar(J);
      utils::Array<double> g(first.getOptProbDim().numDecVars, 0.0);
      first.getNonLinObjDerivative(g);
      const auto jac = dense(*J);
      const std::vector<double> mu = reference.multipliers();
      for (std::size_t j = 0; j < dec.size(); ++j) {
        double expected = reference.objectiveWeight * g.data[j];
        for (std::size_t i = 0; i < mu.size(); ++i) {
          expected += mu[i] * jac[i][j];
        }
        EXPECT_NEAR(withLinearTerms[dec[j]], expected, 1e-10 * (1.0 + std::fabs(expected)))
            << "decision variable " << j;
      }
    }
    const auto H = lagrangeGradientDifferences(reference);

    nlp.sweep();
    std::shared_ptr<CsTripletMatrix> hessian, constHessian, decAdjoints, constAdjoints;
    nlp.nlp2().getNonLinConstraintHessianDecVar(hessian);
    nlp.nlp2().getNonLinConstraintHessianConstParam(constHessian);
    std::vector<double> lambda = {42.0}, lambdaAgain;
    nlp.nlp2().getAdjointsDecVar(lambda, decAdjoints);
    nlp.nlp2().getAdjointsConstParam(lambdaAgain, constAdjoints);

    // One row per decision variable in both Hessians.
    const int n = static_cast<int>(dec.size());
    expectFullRowByRow(*hessian, n, n);
    expectFullRowByRow(*constHessian, n, static_cast<int>(con.size()));
    const auto h = dense(*hessian), hc = dense(*constHessian);
    double largest = 0.0;
    for (std::size_t i = 0; i < dec.size(); ++i) {
      for (std::size_t k = 0; k < dec.size(); ++k) {
        const double expected = H[dec[k]][dec[i]];
        largest = std::max(largest, std::fabs(expected));
        EXPECT_NEAR(h[i][k], expected, tolerance(expected)) << "row " << i << ", column " << k;
        EXPECT_NEAR(h[i][k], h[k][i], 1e-10 * (1.0 + std::fabs(h[i][k]))) << "symmetric " << i << ", " << k;
      }
      for (std::size_t k = 0; k < con.size(); ++k) {
        const double expected = H[con[k]][dec[i]];
        EXPECT_NEAR(hc[i][k], expected, tolerance(expected)) << "row " << i << ", constant " << k;
      }
    }
    EXPECT_GT(largest, 1e-2);

    // The first stage's adjoints at its start are the derivatives by its initial values; its
    // second-order adjoints their derivatives by the parameters.
    const std::vector<Parameter::Ptr> params = reference.sensitivityParameters();
    const std::vector<InitialValueParameter::Ptr> initials = reference.initials[0];
    const int nS = reference.stages[0]->getGenericEso()->getNumStates();
    ASSERT_EQ(lambda.size(), static_cast<std::size_t>(nS));
    EXPECT_EQ(lambdaAgain, lambda);
    expectFullRowByRow(*decAdjoints, nS, n);
    expectFullRowByRow(*constAdjoints, nS, static_cast<int>(con.size()));
    const auto a = dense(*decAdjoints), ac = dense(*constAdjoints);
    ASSERT_EQ(initials.size(), static_cast<std::size_t>(nS)); // every state of stage 0 has one
    for (auto const& q : initials) {
      const auto p = static_cast<std::size_t>(std::find(params.begin(), params.end(), q) - params.begin());
      ASSERT_LT(p, params.size());
      const unsigned s = q->getStateIndex();
      EXPECT_NEAR(lambda[s], gradient[p], 1e-10 * (1.0 + std::fabs(gradient[p]))) << "state " << s;
      for (std::size_t k = 0; k < dec.size(); ++k) {
        EXPECT_NEAR(a[s][k], H[dec[k]][p], tolerance(H[dec[k]][p])) << "state " << s << ", column " << k;
      }
      for (std::size_t k = 0; k < con.size(); ++k) {
        EXPECT_NEAR(ac[s][k], H[con[k]][p], tolerance(H[con[k]][p])) << "state " << s << ", constant " << k;
      }
    }
  }
}

TEST(OptimizerMetaData2ndOrder, ExtractValuesToMatrixReadsRowsAtAStride)
{
  std::vector<double> v(12);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<double>(i);
  }
  struct Extraction
  {
    std::vector<unsigned> rows, columns;
    std::vector<std::vector<double>> expected;
  };
  const std::vector<Extraction> table = {
      {{0, 1, 2}, {2, 0}, {{2, 0}, {6, 4}, {10, 8}}},
      {{2, 0}, {1, 3}, {{9, 11}, {1, 3}}},
      {{0, 1}, {}, {{}, {}}},
      {{}, {1, 2}, {}},
  };
  for (Extraction const& e : table) {
    std::shared_ptr<CsTripletMatrix> m, byCount;
    OptimizerSSMetaData2ndOrder::extractValuesToMatrix(m, e.columns, e.rows, 4, v);
    expectFullRowByRow(*m, static_cast<int>(e.rows.size()), static_cast<int>(e.columns.size()));
    EXPECT_EQ(dense(*m), e.expected);
    if (e.rows == SparseAssembly::iota(e.rows.size())) {
      OptimizerSSMetaData2ndOrder::extractValuesToMatrix(byCount, e.columns, static_cast<unsigned>(e.rows.size()), 4, v);
      EXPECT_EQ(dense(*byCount), e.expected);
    }
  }
  // Nothing is read past the end of the values.
  std::shared_ptr<CsTripletMatrix> m;
  EXPECT_THROW(OptimizerSSMetaData2ndOrder::extractValuesToMatrix(m, {0}, std::vector<unsigned>{3}, 4, v),
               std::out_of_range);
  EXPECT_THROW(OptimizerSSMetaData2ndOrder::extractValuesToMatrix(m, {4}, 3u, 4, v), std::out_of_range);
}

TEST(OptimizerMetaData2ndOrder, ShapesFreshMatricesAndRefusals)
{
  // One stage whose sensitivity parameters are all decision variables.
  StageDef allFree = threeStates({0.5, -0.2}, "dd", {1.0}, "d");
  allFree.initials = {{X, 1.0}};
  EulerNlp<SecondOrder> single({{allFree}, Link::SingleShooting, {}});
  auto& stageNlp = *single.stageNlps[0];

  // Before a second-order sweep the stage holds no second-order block.
  std::shared_ptr<CsTripletMatrix> h;
  std::vector<double> lambda;
  EXPECT_THROW(stageNlp.getNonLinConstraintHessianDecVar(h), std::out_of_range);
  EXPECT_THROW(stageNlp.getAdjointsDecVar(lambda, h), std::out_of_range);

  single.sweep();
  const int n = static_cast<int>(single.dim().numDecVars);
  ASSERT_EQ(n, 5); // x0, two u values, k, the duration
  stageNlp.getNonLinConstraintHessianConstParam(h);
  expectFullRowByRow(*h, n, 0);
  // Each call hands out a new matrix; the earlier one is released.
  stageNlp.getNonLinConstraintHessianDecVar(h);
  std::weak_ptr<CsTripletMatrix> earlier = h;
  const auto first = dense(*h);
  stageNlp.getNonLinConstraintHessianDecVar(h);
  EXPECT_TRUE(earlier.expired());
  EXPECT_EQ(dense(*h), first);
  // An empty column list: rows but no columns; the first-order adjoints are still filled.
  stageNlp.getNonLinConstraintHessian(h, {});
  expectFullRowByRow(*h, n, 0);
  std::vector<unsigned> none;
  stageNlp.getAdjoints(lambda, h, none);
  expectFullRowByRow(*h, 3, 0);
  std::vector<double> full;
  single.stages[0]->getAdjoints(full);
  EXPECT_EQ(lambda, std::vector<double>(full.begin(), full.begin() + 3));
  // Columns beyond the sensitivity parameters are refused.
  EXPECT_THROW(stageNlp.getNonLinConstraintHessian(h, {5}), std::out_of_range);
  std::vector<unsigned> beyond = {5};
  EXPECT_THROW(stageNlp.getAdjoints(lambda, h, beyond), std::out_of_range);

  // Parameter penalties are refused in second order, state penalties are not.
  try {
    stageNlp.setAndEnableCustomObjective(0.5, 0.8, {{"u", 0, 2}}, parameterPenalty);
    ADD_FAILURE() << "no exception";
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "The custom objective functionality is not yet implemented for second order methods and "
                           "this error in user input should have been catched before.");
  }
  EXPECT_FALSE(stageNlp.getHasCustomObj());
  EXPECT_NO_THROW(stageNlp.setAndEnableCustomStateObjective(
      0.5, 1.3, {{"x", {gridIndex(*single.stages[0], 0.5)}}}, statePenalty));
  EXPECT_TRUE(stageNlp.getHasCustomStatePenalty());

  // A later stage without decision variables adds no rows, its parameters are constant columns.
  StageDef constantOnly = threeStates({-0.2}, "c", {0.8}, "c");
  constantOnly.durationRole = 'c';
  StageDef start = allFree;
  start.controls = {{U, {0.5}, "d"}, {K, {1.0}, "d"}};
  EulerNlp<SecondOrder> chain({{start, constantOnly}, Link::SingleShooting, {{X, X}, {Y, Y}, {Z, Z}}});
  chain.sweep();
  const int m = static_cast<int>(chain.dim().numDecVars);
  ASSERT_EQ(m, static_cast<int>(chain.stageNlps[0]->getOptProbDim().numDecVars));
  chain.nlp2().getNonLinConstraintHessianDecVar(h);
  expectFullRowByRow(*h, m, m);
  chain.nlp2().getNonLinConstraintHessianConstParam(h);
  expectFullRowByRow(*h, m, 3);
  EXPECT_THROW(OptimizerSSMetaData2ndOrder(nullptr), std::invalid_argument);
}
