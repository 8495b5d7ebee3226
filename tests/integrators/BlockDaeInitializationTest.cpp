// The block initialization of the algebraic variables: blocks of the Dulmage-Mendelsohn
// decomposition solved from the last to the first, over compiled fixture models and a scripted
// model, with values checked against closed forms.
#include "integrators/BlockDaeInitialization.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FunctionEso.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "integrators/CMinPackSolver.hpp"
#include "integrators/KLUSolver.hpp"
#include "model/KelmGenericEso.hpp"

namespace {

std::shared_ptr<GenericEso> loadModel(std::string const& name)
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(name));
}

std::vector<double> allValues(GenericEso& eso)
{
  std::vector<double> values(static_cast<std::size_t>(eso.getNumVariables()));
  eso.getAllVariableValues(static_cast<int>(values.size()), values.data());
  return values;
}

// The real root of t^3 + t = c (Cardano).
double cubicRoot(double c)
{
  const double d = std::sqrt(c * c / 4.0 + 1.0 / 27.0);
  return std::cbrt(c / 2.0 + d) + std::cbrt(c / 2.0 - d);
}

// Records every block it is handed, with the model's values at that moment, and delegates to
// cminpack; the result of chosen calls can be overridden.
class RecordingSolver : public NonLinearSolver
{
public:
  struct Call
  {
    std::vector<int> equations;
    std::vector<int> variables;
    std::vector<unsigned> triplets;
    std::vector<double> start;
    std::vector<double> modelValues;
  };
  std::vector<Call> calls;
  bool delegate = true;
  std::vector<std::pair<std::size_t, int>> overriddenResults; // (call index, result)

  int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x, utils::Array<int> const& eqns,
            utils::Array<int> const& vars, utils::Array<unsigned int> const& triplets) override
  {
    calls.push_back({std::vector<int>(eqns.data, eqns.data + eqns.size),
                     std::vector<int>(vars.data, vars.data + vars.size),
                     std::vector<unsigned>(triplets.data, triplets.data + triplets.size),
                     std::vector<double>(x.data, x.data + x.size), allValues(*eso)});
    int result = delegate ? m_cminpack.solve(eso, x, eqns, vars, triplets) : 0;
    for (auto const& [index, value] : overriddenResults) {
      if (index + 1 == calls.size()) {
        result = value;
      }
    }
    return result;
  }

private:
  CMinPackSolver m_cminpack{1e-12};
};

struct Structure
{
  std::vector<int> rows;
  std::vector<int> cols;
  explicit Structure(GenericEso& eso)
  {
    const int n = eso.getNumNonZeroes();
    rows.resize(static_cast<std::size_t>(n));
    cols.resize(static_cast<std::size_t>(n));
    eso.getJacobianStruct(n, rows.data(), cols.data());
  }
};

} // namespace

TEST(BlockDaeInitialization, DiagonalStructureGivesTwoBlocksOfOneEntryEach)
{
  auto eso = loadModel("alg_diagonal");
  auto solver = std::make_shared<RecordingSolver>();
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-10);
  const auto [status, err] = init.initializeAlgebraicVariables(eso);
  EXPECT_EQ(status, 0);
  EXPECT_LT(err, 1e-10);

  const Structure s(*eso);
  ASSERT_EQ(solver->calls.size(), 2u);
  std::set<std::pair<int, int>> blocks;
  for (auto const& call : solver->calls) {
    ASSERT_EQ(call.equations.size(), 1u);
    ASSERT_EQ(call.variables.size(), 1u);
    ASSERT_EQ(call.triplets.size(), 1u);
    EXPECT_EQ(s.rows[call.triplets[0]], call.equations[0]);
    EXPECT_EQ(s.cols[call.triplets[0]], call.variables[0]);
    EXPECT_EQ(call.start, std::vector<double>{0.0});
    blocks.insert({call.equations[0], call.variables[0]});
  }
  // Equation 0 holds y2 (index 2), equation 2 holds y1 (index 0).
  EXPECT_EQ(blocks, (std::set<std::pair<int, int>>{{0, 2}, {2, 0}}));
  const std::vector<double> x = allValues(*eso);
  EXPECT_NEAR(x[0], std::log(3.0), 1e-11);
  EXPECT_EQ(x[1], 1.0);
  EXPECT_NEAR(x[2], cubicRoot(10.0), 1e-11);
  EXPECT_NEAR(x[2], 2.0, 1e-11);
}

TEST(BlockDaeInitialization, ChainIsSolvedFromItsStartWhateverTheOrderOfTheVariables)
{
  struct Case
  {
    std::string model;
    int y1;
    int y2;
  };
  for (Case const& c : {Case{"alg_chain", 1, 2}, Case{"alg_chain_reversed", 2, 0}}) {
    auto eso = loadModel(c.model);
    auto solver = std::make_shared<RecordingSolver>();
    BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-10);
    const auto [status, err] = init.initializeAlgebraicVariables(eso);
    EXPECT_EQ(status, 0) << c.model;
    EXPECT_LT(err, 1e-10) << c.model;

    ASSERT_EQ(solver->calls.size(), 2u) << c.model;
    EXPECT_EQ(solver->calls[0].variables, std::vector<int>{c.y1}) << c.model;
    EXPECT_EQ(solver->calls[1].variables, std::vector<int>{c.y2}) << c.model;
    // y1 is settled when the block of y2 is solved.
    EXPECT_NEAR(solver->calls[1].modelValues[static_cast<std::size_t>(c.y1)], 3.0, 1e-12) << c.model;
    const std::vector<double> x = allValues(*eso);
    EXPECT_NEAR(x[static_cast<std::size_t>(c.y1)], 3.0, 1e-12) << c.model;
    EXPECT_NEAR(x[static_cast<std::size_t>(c.y2)], cubicRoot(3.0), 1e-11) << c.model;
  }
}

TEST(BlockDaeInitialization, ConsistentModelIsStillSolved)
{
  auto eso = loadModel("alg_chain");
  const double consistent[2] = {3.0, cubicRoot(3.0)};
  eso->setAlgebraicVariableValues(2, consistent);
  auto solver = std::make_shared<RecordingSolver>();
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-10);
  const auto [status, err] = init.initializeAlgebraicVariables(eso);
  EXPECT_EQ(status, 0);
  EXPECT_LT(err, 1e-12);
  EXPECT_EQ(solver->calls.size(), 2u);
  EXPECT_EQ(solver->calls[0].start, std::vector<double>{3.0});
  EXPECT_NEAR(allValues(*eso)[2], consistent[1], 1e-13);
}

TEST(BlockDaeInitialization, StatusFollowsFailedBlocksAndTheFinalResidual)
{
  struct Case
  {
    bool delegate;
    std::vector<std::pair<std::size_t, int>> results;
    double tolerance;
    int status;
  };
  // Without solving, the chain at y1 = y2 = 0 keeps the residuals F1 = -3, F2 = 0.
  const std::vector<Case> cases = {
      {true, {{0, 1}}, 1e-10, 2},  // the first block fails, the second is still solved
      {true, {{1, 7}}, 1e-10, 2},  // any nonzero result counts as a failure
      {false, {}, 1e-10, 3},       // nothing solved: the residual stays above the tolerance
      {false, {}, 3.5, 0},         // ... unless the tolerance admits it
      {false, {{0, 1}}, 3.5, 2},
  };
  for (Case const& c : cases) {
    auto eso = loadModel("alg_chain");
    auto solver = std::make_shared<RecordingSolver>();
    solver->delegate = c.delegate;
    solver->overriddenResults = c.results;
    BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, c.tolerance);
    const auto [status, err] = init.initializeAlgebraicVariables(eso);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(solver->calls.size(), 2u);
    if (c.delegate) {
      EXPECT_LT(err, 1e-10);
      EXPECT_NEAR(allValues(*eso)[2], cubicRoot(3.0), 1e-11);
    } else {
      EXPECT_EQ(err, 3.0);
    }
  }
}

TEST(BlockDaeInitialization, UnequalAlgebraicCountsAreRejectedBeforeAnythingIsSolved)
{
  // [z, y1, y2] with the algebraic equations 1, 2 and 3 of four.
  auto eso = std::make_shared<itest::FunctionEso>(
      3, 4, std::vector<int>{1, 2}, std::vector<int>{1, 2, 3},
      std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 1}},
      [](std::vector<double> const& x, std::vector<double>& r) {
        r[0] = x[0];
        r[1] = x[1] - 1.0;
        r[2] = x[2] - 2.0;
        r[3] = x[1] - 1.0;
      },
      [](std::vector<double> const&, std::vector<double>& v) { v = {1.0, 1.0, 1.0, 1.0}; });
  eso->x = {0.5, 0.25, 0.125};
  auto solver = std::make_shared<RecordingSolver>();
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-10);
  try {
    init.initializeAlgebraicVariables(eso);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()),
              "BlockDaeInitialization: mismatch between algebraic variables and algebraic equations. numAlgVars=2, "
              "numAlgEqns=3. The FMU does not appear to provide a square algebraic subsystem.");
  }
  EXPECT_TRUE(solver->calls.empty());
  EXPECT_EQ(eso->residualCalls, 0);
  EXPECT_EQ(eso->x, (std::vector<double>{0.5, 0.25, 0.125}));
}

TEST(BlockDaeInitialization, EmptyBlockIsRejectedAfterTheBlocksBeforeIt)
{
  // y2 appears in no algebraic equation: the block of y2 has no entry. The block of y1 comes
  // later in the decomposition and is solved first.
  auto eso = loadModel("alg_empty_block");
  auto solver = std::make_shared<RecordingSolver>();
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-10);
  try {
    init.initializeAlgebraicVariables(eso);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()),
              "BlockDaeInitialization: empty Jacobian block detected during algebraic initialization. This usually "
              "means the FMU exposes an algebraic variable/output without structural dependency on the selected "
              "algebraic equations. block=0, blockSize=1, indStart=0, indEnd=1, numAlgEqns=2, numAlgVars=2");
  }
  ASSERT_EQ(solver->calls.size(), 1u);
  EXPECT_EQ(solver->calls[0].variables, std::vector<int>{1});
  const std::vector<double> x = allValues(*eso);
  EXPECT_NEAR(x[1], 1.0, 1e-12);
  EXPECT_EQ(x[2], 0.0);
}

TEST(BlockDaeInitialization, NoAlgebraicEquationsMeansNothingToSolve)
{
  auto eso = loadModel("decay");
  const std::vector<double> before = allValues(*eso);
  auto solver = std::make_shared<RecordingSolver>();
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-8);
  EXPECT_EQ(init.initializeAlgebraicVariables(eso), std::make_pair(0, 0.0));
  EXPECT_TRUE(solver->calls.empty());
  EXPECT_EQ(allValues(*eso), before);
  // Nor does an initialization without a nonlinear solver need one here; with algebraic
  // equations it refuses to run.
  BlockDaeInitialization empty;
  EXPECT_EQ(empty.initializeAlgebraicVariables(eso), std::make_pair(0, 0.0));
  auto chain = loadModel("alg_chain");
  try {
    empty.initializeAlgebraicVariables(chain);
    FAIL() << "no exception";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "BlockDaeInitialization: no nonlinear solver");
  }
}

TEST(BlockDaeInitialization, TripletIndicesAreTheNumberedEntriesRowByRow)
{
  // Entry k of a 3 x 3 structure carries the value k.
  const std::vector<int> rows = {0, 0, 1, 2, 2};
  const std::vector<int> cols = {0, 2, 1, 0, 1};
  const std::vector<double> values = {0.0, 1.0, 2.0, 3.0, 4.0};
  CsTripletMatrix numbered(3, 3, 5, rows.data(), cols.data(), values.data());
  const std::shared_ptr<CsCscMatrix> jacobian = numbered.compress();
  BlockDaeInitialization init;
  struct Case
  {
    std::vector<int> rows;
    std::vector<int> cols;
    std::vector<int> positions;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3, 4}},
      {{2, 0}, {1, 0}, {4, 3, 0}},
      {{1}, {0, 2}, {}},
      {{0}, {2, 1, 0}, {1, 0}},
  };
  for (Case const& c : cases) {
    utils::Array<int> r(static_cast<unsigned>(c.rows.size()), c.rows.data());
    utils::Array<int> k(static_cast<unsigned>(c.cols.size()), c.cols.data());
    EXPECT_EQ(init.getTripletIndices(jacobian, r, k), c.positions);
  }
}

TEST(BlockDaeInitialization, DerivativeStepIsThatOfTheFullInitialization)
{
  // dae: 2 der_A = Y - k1 A, der_B = k1 A - k2 B^2 at A = 1, Y = 0, B = 0.5.
  auto eso = loadModel("dae");
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<CMinPackSolver>(), 1e-10);
  const auto [status, err] = init.initializeDaeDerivatives(eso);
  EXPECT_EQ(status, 0);
  EXPECT_LT(err, 1e-12);
  double der[2];
  eso->getDerivativeValues(2, der);
  EXPECT_NEAR(der[0], -0.15, 1e-14);
  EXPECT_NEAR(der[1], 0.3 - 2.0 * 0.25, 1e-14);
  // And the algebraic step makes Y = A sin B.
  EXPECT_EQ(init.initializeAlgebraicVariables(eso).first, 0);
  const std::vector<double> x = allValues(*eso);
  EXPECT_NEAR(x[1], std::sin(0.5), 1e-12);
}

TEST(BlockDaeInitialization, FailedOrNonFiniteFinalResidualsAreFailures)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    double offset; // added to the residual
    int failResidualsFrom;
  };
  for (Case const& c : {Case{nan, 0}, Case{0.0, 1}}) {
    // One algebraic equation y - 2 = 0 that the solver (not delegating) leaves as it is.
    auto eso = std::make_shared<itest::FunctionEso>(
        1, 1, std::vector<int>{0}, std::vector<int>{0}, std::vector<std::pair<int, int>>{{0, 0}},
        [&c](std::vector<double> const& x, std::vector<double>& r) { r[0] = x[0] - 2.0 + c.offset; },
        [](std::vector<double> const&, std::vector<double>& v) { v = {1.0}; });
    eso->x = {2.0};
    eso->failResidualsFrom = c.failResidualsFrom;
    auto solver = std::make_shared<RecordingSolver>();
    solver->delegate = false;
    BlockDaeInitialization init(std::make_shared<KLUSolver>(), solver, 1e-10);
    const auto [status, err] = init.initializeAlgebraicVariables(eso);
    EXPECT_EQ(status, 2) << c.failResidualsFrom;
    EXPECT_TRUE(std::isnan(err)) << err;
    EXPECT_EQ(solver->calls.size(), 1u);
  }
}

TEST(BlockDaeInitialization, PurelyAlgebraicModelInitializes)
{
  // Without any differential state: the algebraic step solves both blocks and the derivative
  // step has nothing to solve.
  auto eso = itest::cubicExponentialModel();
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<CMinPackSolver>(1e-12), 1e-10);
  const auto algebraic = init.initializeAlgebraicVariables(eso);
  EXPECT_EQ(algebraic.first, 0);
  EXPECT_NEAR(eso->x[0], 2.0, 1e-11);
  EXPECT_NEAR(eso->x[1], std::log(3.0), 1e-11);
  EXPECT_EQ(init.initializeDaeDerivatives(eso), std::make_pair(0, 0.0));
}

namespace {

// A FunctionEso that counts the reads of its Jacobian structure.
class StructureCountingEso : public itest::FunctionEso
{
public:
  using itest::FunctionEso::FunctionEso;
  int structureReads = 0;
  void getJacobianStruct(int n, int* rows, int* cols) override
  {
    ++structureReads;
    itest::FunctionEso::getJacobianStruct(n, rows, cols);
  }
};

// Hands every block to cminpack's plain solve, which reads the model's structure itself.
class PlainCMinPack : public NonLinearSolver
{
public:
  int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x, utils::Array<int> const& eqns,
            utils::Array<int> const& vars, utils::Array<unsigned int> const& triplets) override
  {
    return m_cminpack.solve(eso, x, eqns, vars, triplets);
  }

private:
  CMinPackSolver m_cminpack{1e-12};
};

// A differential state z (variable 0, equation 0) and the chain y_k^3 + y_k = y_{k+1} + 1 for
// k < m, y_m^3 + y_m = 10 (variables and equations 1 .. m): m blocks of one variable,
// solved from the last to the first.
std::shared_ptr<StructureCountingEso> cubicChain(int m)
{
  std::vector<int> algebraic;
  std::vector<std::pair<int, int>> entries{{0, 0}};
  for (int k = 1; k <= m; ++k) {
    algebraic.push_back(k);
    entries.emplace_back(k, k);
    if (k < m) {
      entries.emplace_back(k, k + 1);
    }
  }
  auto eso = std::make_shared<StructureCountingEso>(
      m + 1, m + 1, algebraic, algebraic, entries,
      [m](std::vector<double> const& x, std::vector<double>& r) {
        r[0] = x[0];
        for (int k = 1; k <= m; ++k) {
          const double y = x[static_cast<std::size_t>(k)];
          r[static_cast<std::size_t>(k)] = y * y * y + y - (k < m ? x[static_cast<std::size_t>(k + 1)] + 1.0 : 10.0);
        }
      },
      [m](std::vector<double> const& x, std::vector<double>& v) {
        v.assign(1, 1.0);
        for (int k = 1; k <= m; ++k) {
          const double y = x[static_cast<std::size_t>(k)];
          v.push_back(3.0 * y * y + 1.0);
          if (k < m) {
            v.push_back(-1.0);
          }
        }
      });
  for (int k = 1; k <= m; ++k) {
    eso->x[static_cast<std::size_t>(k)] = 0.1 * k;
  }
  return eso;
}

} // namespace

TEST(BlockDaeInitialization, ReadsTheStructureOnceAndGivesEachBlockItsOwnEntries)
{
  const int m = 6;
  auto eso = cubicChain(m);
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<CMinPackSolver>(1e-12), 1e-10);
  const auto [status, err] = init.initializeAlgebraicVariables(eso);
  EXPECT_EQ(status, 0);
  EXPECT_LT(err, 1e-10);
  EXPECT_EQ(eso->structureReads, 1) << "the structure is read for each of " << m << " blocks";
  // From the last link on: y_m solves y^3 + y = 10 (y = 2), then each y_k solves
  // y^3 + y = y_{k+1} + 1.
  double expected = cubicRoot(10.0);
  for (int k = m; k >= 1; --k) {
    EXPECT_NEAR(eso->x[static_cast<std::size_t>(k)], expected, 1e-11) << k;
    expected = cubicRoot(expected + 1.0);
  }

  // The blocks' own entries give the iterates of the plain solve, which reads the whole
  // structure for each block: the same values to the last bit.
  auto reference = cubicChain(m);
  BlockDaeInitialization plain(std::make_shared<KLUSolver>(), std::make_shared<PlainCMinPack>(), 1e-10);
  EXPECT_EQ(plain.initializeAlgebraicVariables(reference).first, 0);
  EXPECT_EQ(reference->structureReads, 1 + m);
  EXPECT_EQ(eso->x, reference->x);
}

// Compiled models that give each equation alone: the blocks of their initialization evaluate
// their own equations, not the model (a model of 2000 blocks once took blocks x equations
// evaluations), and give the iterates of the same model evaluated as a whole to the last bit; on
// blocks of one variable and on blocks of two with a parameter.
TEST(BlockDaeInitialization, BlocksOfACompiledModelEvaluateTheirOwnEquationsOnly)
{
  struct Case {
    const char* model;
    int equations;
  };
  for (const Case& c : {Case{"alg_long_chain", 2001}, Case{"alg_pair_chain", 1001}}) {
    SCOPED_TRACE(c.model);
    auto byEquation = loadModel(c.model);
    auto whole = loadModel(std::string(c.model) + "_whole");
    void* library = dlopen(kelm_fixtures::modelPath(c.model).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto evaluations = reinterpret_cast<long (*)()>(dlsym(library, (std::string(c.model) + "_evaluations").c_str()));
    ASSERT_NE(evaluations, nullptr);

    BlockDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<CMinPackSolver>(1e-12), 1e-10);
    const long before = evaluations();
    const auto [status, err] = init.initializeAlgebraicVariables(byEquation);
    const long evaluated = evaluations() - before;
    EXPECT_EQ(status, 0);
    EXPECT_LT(err, 1e-10);
    EXPECT_LT(evaluated, 100L * c.equations) << "equations evaluated for a model of " << c.equations;
    std::vector<double> residuals(static_cast<std::size_t>(c.equations));
    ASSERT_EQ(byEquation->getAllResiduals(c.equations, residuals.data()), 0);
    for (std::size_t k = 1; k < residuals.size(); ++k) {
      EXPECT_LT(std::fabs(residuals[k]), 1e-10) << "equation " << k;
    }

    EXPECT_EQ(init.initializeAlgebraicVariables(whole).first, 0);
    EXPECT_EQ(allValues(*whole), allValues(*byEquation));
    dlclose(library);
  }
}

// The chain of one-variable blocks from its last link: yN = 2, and each link the real root of
// t^3 + t = y(k+1) + 1, which tends to 1.
TEST(BlockDaeInitialization, LongChainOfACompiledModelHasItsClosedForm)
{
  const int chain = 2000;
  auto eso = loadModel("alg_long_chain");
  BlockDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<CMinPackSolver>(1e-12), 1e-10);
  ASSERT_EQ(init.initializeAlgebraicVariables(eso).first, 0);
  const std::vector<double> x = allValues(*eso);
  double expected = cubicRoot(10.0);
  for (int k = chain; k >= chain - 5; --k) {
    EXPECT_NEAR(x[static_cast<std::size_t>(k)], expected, 1e-11) << k;
    expected = cubicRoot(expected + 1.0);
  }
  EXPECT_NEAR(x[1], 1.0, 1e-12);
}
