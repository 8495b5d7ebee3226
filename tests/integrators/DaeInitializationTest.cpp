/*
 * Runs the two steps of a DAE initialization: the algebraic step hands the algebraic equations to
 * a nonlinear solver, and the derivative step solves a mass matrix system with a linear one. Real
 * solvers check the numbers on small models, while scripted solvers that write fixed values and
 * return a fixed code check how the status and the maximum residual are formed. Status 0 means
 * success, 3 a finite residual above the tolerance after a successful solve, and 2 a solver result
 * of 1 or a residual that is not finite. The KLU solver is also tested alone, against dense solves
 * and on singular, mis-sized and empty systems.
 */
#include "integrators/DaeInitialization.hpp"
#include "integrators/FullDaeInitialization.hpp"
#include "integrators/KLUSolver.hpp"

#include "FunctionEso.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/KelmGenericEso.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace dae_initialization_test {

namespace {

std::shared_ptr<GenericEso> loadModel(const std::string& name)
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(name));
}

std::vector<double> allValues(GenericEso& eso)
{
  std::vector<double> values(eso.getNumVariables());
  eso.getAllVariableValues(static_cast<int>(values.size()), values.data());
  return values;
}

std::vector<double> derivatives(GenericEso& eso)
{
  std::vector<double> values(eso.getNumDifferentialVariables());
  eso.getDerivativeValues(static_cast<int>(values.size()), values.data());
  return values;
}

// Newton's method on the algebraic subsystem, with the Jacobian entries the initialization
// hands over (dense solve).
class NewtonSolver : public NonLinearSolver
{
public:
  int calls = 0;
  // The positions received in the last call, which index the model's list of Jacobian nonzeros.
  // They are copied so that a test can still count them after the solve.
  std::vector<unsigned> lastTriplets;

  // Iterates on the model itself: x is written into it, the residuals of the given equations are
  // read back, and a full Newton step is added to x. Returns 0 once the largest residual is below
  // 1e-14 and 1 if 50 iterations do not get there.
  int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
            utils::Array<int> const& eqns, utils::Array<int> const& vars,
            utils::Array<unsigned int> const& triplets) override
  {
    ++calls;
    lastTriplets.assign(triplets.data, triplets.data + triplets.size);
    const int n = static_cast<int>(x.size);
    const int nnz = eso->getNumNonZeroes();
    std::vector<int> rows(nnz), cols(nnz);
    std::vector<double> values(nnz);
    // The sparsity pattern is fetched once, before the loop, since only the values change from one
    // iterate to the next.
    eso->getJacobianStruct(nnz, rows.data(), cols.data());
    for (int iteration = 0; iteration < 50; ++iteration) {
      // Must come before the residuals and the Jacobian are read, so that both belong to the
      // current x. It also means that the model already holds the solution when the loop returns.
      eso->setAlgebraicVariableValues(n, x.data);
      Eigen::VectorXd r(n);
      eso->getResiduals(n, r.data(), eqns.data);
      if (r.cwiseAbs().maxCoeff() < 1e-14) {
        return 0;
      }
      eso->getJacobianValues(nnz, values.data());
      Eigen::MatrixXd jac = Eigen::MatrixXd::Zero(n, n);
      for (unsigned t : lastTriplets) {
        // Translates a model-wide equation index into a row of the small system. With the
        // equations 1 and 2, for example, model row 2 becomes local row 1. An entry outside the
        // given equations or variables would yield n, past the end of the matrix, so the caller
        // must hand over entries of the block only.
        const int row = static_cast<int>(std::find(eqns.data, eqns.data + n, rows[t]) - eqns.data);
        const int col = static_cast<int>(std::find(vars.data, vars.data + n, cols[t]) - vars.data);
        // Assigns and does not add, which presumes that a matrix position occurs only once among
        // the given entries.
        jac(row, col) = values[t];
      }
      // The block can be unsymmetric and have zeros on its diagonal, which full pivoting copes
      // with.
      const Eigen::VectorXd step = jac.fullPivLu().solve(-r);
      for (int k = 0; k < n; ++k) {
        x.data[k] += step[k];
      }
    }
    return 1;
  }
};

// Writes fixed values and returns a fixed result.
class FixedSolver : public NonLinearSolver
{
public:
  FixedSolver(int result, std::vector<double> values) : m_result(result), m_values(std::move(values))
  {
  }
  int solve(std::shared_ptr<GenericEso> const&, utils::Array<double>& x, utils::Array<int> const&,
            utils::Array<int> const&, utils::Array<unsigned int> const&) override
  {
    // The values are written whatever the result code is, so a failing solver leaves a trace that
    // the tests can look for. Their number must match the size of x, since the copy does not check
    // it.
    std::copy(m_values.begin(), m_values.end(), x.data);
    return m_result;
  }

private:
  int m_result;
  std::vector<double> m_values;
};

// Writes fixed values into the right-hand side and returns a fixed result.
class FixedLinearSolver : public LinearSolver
{
public:
  FixedLinearSolver(int result, std::vector<double> values)
      : m_result(result), m_values(std::move(values))
  {
  }
  int solve(std::shared_ptr<CsTripletMatrix> const&, utils::Array<double>& rhs) const override
  {
    // As with a real linear solver, the result replaces the right-hand side in place, and this
    // also happens for a nonzero result code.
    std::copy(m_values.begin(), m_values.end(), rhs.data);
    return m_result;
  }

private:
  int m_result;
  std::vector<double> m_values;
};

}  // namespace

TEST(TrivialDaeInitialization, NoAndFmiInitializationLeaveTheModelAlone)
{
  auto eso = loadModel("dae");
  const std::vector<double> before = allValues(*eso);
  const std::vector<double> derBefore = derivatives(*eso);

  NoDaeInitialization none;
  // Doing nothing is reported as status 1 here, whereas the FMI variant below reports 0 for the
  // same lack of action. The error is 0 in both cases.
  EXPECT_EQ(none.initializeAlgebraicVariables(eso), std::make_pair(1, 0.0));
  EXPECT_EQ(none.initializeDaeDerivatives(eso), std::make_pair(1, 0.0));
  EXPECT_EQ(allValues(*eso), before);

  FmiDaeInitialization fmi;
  EXPECT_EQ(fmi.initializeAlgebraicVariables(eso), std::make_pair(0, 0.0));
  EXPECT_EQ(fmi.initializeDaeDerivatives(eso), std::make_pair(0, 0.0));
  EXPECT_EQ(allValues(*eso), before);
  EXPECT_EQ(derivatives(*eso), derBefore);
}

TEST(FullDaeInitialization, MaxAbsErrorIsTheLargestMagnitude)
{
  FullDaeInitialization init;
  struct Case {
    std::vector<double> values;
    double expected;
  };
  // Covers the empty array, which gives 0, and the largest magnitude at the start, in the middle
  // and at the end. In the third case -3 wins over 2, so the sign must be dropped before
  // comparing.
  const std::vector<Case> cases = {
      {{}, 0.0}, {{0.5}, 0.5}, {{1.0, -3.0, 2.0}, 3.0}, {{-1.0, -2.0}, 2.0}, {{4.0, -1.0}, 4.0}};
  for (const Case& c : cases) {
    utils::Array<double> values(static_cast<unsigned>(c.values.size()));
    std::copy(c.values.begin(), c.values.end(), values.data);
    EXPECT_EQ(init.getMaxAbsError(values), c.expected);
  }
}

TEST(FullDaeInitialization, TripletIndicesSelectTheAlgebraicBlock)
{
  // Algebraic equations 1, 2 in the variables y1 (1), y2 (2); equation 0 also has y1.
  auto eso = loadModel("algebraic_loop");
  const int nnz = eso->getNumNonZeroes();
  std::vector<int> rows(nnz), cols(nnz);
  eso->getJacobianStruct(nnz, rows.data(), cols.data());

  utils::Array<int> vars(2), eqns(2);
  eso->getAlgebraicIndex(2, vars.data);
  eso->getAlgEquationIndex(2, eqns.data);
  FullDaeInitialization init;
  // The result holds positions in the nonzero list, not rows or columns, so they are looked up in
  // rows and cols below.
  const std::vector<int> positions = init.getTripletIndices(eso, vars, eqns);
  ASSERT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  std::set<std::pair<int, int>> entries;
  for (int k : positions) {
    entries.insert({rows[k], cols[k]});
  }
  // The set would hide a repeated entry, so the number of positions is checked as well. Four
  // positions and four distinct pairs mean that none is listed twice, and that the entry of y1 in
  // equation 0 is left out.
  EXPECT_EQ(positions.size(), 4u);
  EXPECT_EQ(entries, (std::set<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
}

TEST(FullDaeInitialization, AlgebraicStepSolvesTheAlgebraicLoop)
{
  // For z = 1, p0 = 0.5 Newton from (0, 0) reaches y1 = 1, y2 = 0.
  auto eso = loadModel("algebraic_loop");
  auto newton = std::make_shared<NewtonSolver>();
  FullDaeInitialization init(std::make_shared<KLUSolver>(), newton, 1e-10);
  const auto [status, err] = init.initializeAlgebraicVariables(eso);
  EXPECT_EQ(status, 0);
  EXPECT_LT(err, 1e-10);
  EXPECT_EQ(newton->calls, 1);
  // The solver must receive the four entries of the 2 x 2 algebraic block, not the whole Jacobian
  // of the model.
  EXPECT_EQ(newton->lastTriplets.size(), 4u);
  double y[2];
  eso->getAlgebraicVariableValues(2, y);
  EXPECT_NEAR(y[0], 1.0, 1e-12);
  EXPECT_NEAR(y[1], 0.0, 1e-12);

  // Consistent now: a second call solves nothing.
  const auto again = init.initializeAlgebraicVariables(eso);
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(newton->calls, 1);
}

TEST(FullDaeInitialization, AlgebraicStepSkipsOnlyBelowTheTolerance)
{
  auto eso = loadModel("dae");
  // F0 = Y - A sin(B) with A = 1, B = 0.5: exact for Y = sin(0.5).
  const double y = std::sin(0.5);
  eso->setAlgebraicVariableValues(1, &y);
  auto newton = std::make_shared<NewtonSolver>();
  FullDaeInitialization tolerant(std::make_shared<KLUSolver>(), newton, 1e-8);
  EXPECT_EQ(tolerant.initializeAlgebraicVariables(eso).first, 0);
  // The residual is below 1e-8, so the step succeeds without a call of the solver.
  EXPECT_EQ(newton->calls, 0);

  // A tolerance equal to the residual (0 here) does not skip the solve.
  FullDaeInitialization strict(std::make_shared<KLUSolver>(), newton, 0.0);
  double r;
  int eq = 0;
  eso->getResiduals(1, &r, &eq);
  // The check below needs a residual of exactly 0. Any rounding error here would make it pass
  // without testing the boundary.
  ASSERT_EQ(r, 0.0);
  strict.initializeAlgebraicVariables(eso);
  // The comparison with the tolerance is strict: 0 < 0 is false, so the solver is called although
  // the model is already consistent.
  EXPECT_EQ(newton->calls, 1);
}

TEST(FullDaeInitialization, AlgebraicStepStatusFollowsSolverAndResidual)
{
  struct Case {
    int solverResult;
    std::vector<double> written;
    // With solver result 0 the residual decides between 0 and 3. Result 1 becomes status 2 even if
    // the written values are consistent, and 7 is passed on unchanged.
    int status;
  };
  // algebraic_loop at z = 1, p0 = 0.5: (1, 0) is consistent, (2, 0) leaves F1 = 1, F2 = 3.
  const std::vector<Case> cases = {
      {0, {1.0, 0.0}, 0}, {0, {2.0, 0.0}, 3}, {1, {2.0, 0.0}, 2}, {1, {1.0, 0.0}, 2},
      {7, {1.0, 0.0}, 7}};
  for (const Case& c : cases) {
    // A new model for every case, because the values written by the previous one would change the
    // starting point.
    auto eso = loadModel("algebraic_loop");
    FullDaeInitialization init(std::make_shared<KLUSolver>(),
                               std::make_shared<FixedSolver>(c.solverResult, c.written), 1e-10);
    const auto [status, err] = init.initializeAlgebraicVariables(eso);
    EXPECT_EQ(status, c.status) << c.solverResult << " " << c.written[0];
    double y[2];
    // The scripted solver does not touch the model, so finding its values here shows that the
    // initialization stores them, also after a failed solve.
    eso->getAlgebraicVariableValues(2, y);
    EXPECT_EQ(y[0], c.written[0]);
    EXPECT_EQ(y[1], c.written[1]);
    // The error is computed from the stored values and not from the solver's result: (2, 0) gives
    // max(1, 3) = 3 and (1, 0) gives exactly 0, whatever the solver returned.
    EXPECT_EQ(err, c.written[0] == 2.0 ? 3.0 : 0.0);
  }
}

TEST(FullDaeInitialization, DerivativeStepSolvesTheMassMatrixSystem)
{
  {
    // dae: 2 der_A = Y - k1 A, der_B = k1 A - k2 B^2 at A = 1, Y = 0, B = 0.5.
    auto eso = loadModel("dae");
    FullDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<NewtonSolver>(),
                               1e-10);
    const auto [status, err] = init.initializeDaeDerivatives(eso);
    EXPECT_EQ(status, 0);
    EXPECT_LT(err, 1e-12);
    const std::vector<double> der = derivatives(*eso);
    ASSERT_EQ(der.size(), 2u);
    // With k1 = 0.3 this is -0.15. The algebraic step has not run, so Y still has its start value
    // 0.
    EXPECT_NEAR(der[0], (0.0 - 0.3) / 2.0, 1e-14);
    EXPECT_NEAR(der[1], 0.3 - 2.0 * 0.25, 1e-14);
  }
  {
    // mass_matrix: (1 + x1^2) der_x0 = p0 - x0, exp(x0) der_x1 = x0 x1.
    auto eso = loadModel("mass_matrix");
    FullDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<NewtonSolver>(),
                               1e-10);
    EXPECT_EQ(init.initializeDaeDerivatives(eso).first, 0);
    const std::vector<double> der = derivatives(*eso);
    // At x0 = 0.5, x1 = 2 and p0 = 1 the first row reads 5 der_x0 = 0.5 and the second exp(0.5)
    // der_x1 = 1. The mass matrix depends on the state here, so it has to be evaluated at the
    // current values.
    EXPECT_NEAR(der[0], 0.5 / 5.0, 1e-14);
    EXPECT_NEAR(der[1], 1.0 / std::exp(0.5), 1e-14);
  }
}

TEST(FullDaeInitialization, DerivativeStepStatusAndWrittenValues)
{
  struct Case {
    int solverResult;
    std::vector<double> written;
    // Follows the same scheme as the algebraic step: 0 or 3 by the residual after a successful
    // solve, 2 for the solver result 1, and other results such as 4 unchanged.
    int status;
  };
  // dae: the exact derivatives are (-0.15, -0.2).
  const std::vector<Case> cases = {
      {0, {-0.15, -0.2}, 0}, {0, {0.0, -0.2}, 3}, {1, {-0.15, -0.2}, 2}, {4, {0.0, 0.0}, 4}};
  for (const Case& c : cases) {
    auto eso = loadModel("dae");
    FullDaeInitialization init(std::make_shared<FixedLinearSolver>(c.solverResult, c.written),
                               std::make_shared<NewtonSolver>(), 1e-10);
    const auto [status, err] = init.initializeDaeDerivatives(eso);
    EXPECT_EQ(status, c.status);
    // Compared exactly, since the solver's output must arrive in the model unaltered, also when
    // the solver reports a failure.
    EXPECT_EQ(derivatives(*eso), c.written);
    // Residual of 2 der_A + k1 A - Y and der_B - k1 A + k2 B^2.
    const double expectedErr = std::max(std::abs(2.0 * c.written[0] + 0.3),
                                        std::abs(c.written[1] - 0.3 + 0.5));
    // For the written (0, -0.2) the first equation leaves 0.3 and the second 0, so the error is
    // 0.3, far above 1e-10, and the status is 3.
    EXPECT_NEAR(err, expectedErr, 1e-14);
  }
}

TEST(KLUSolver, SolvesSparseSystemsAndReportsFailures)
{
  // 5 x 5 unsymmetric sparse matrix, checked against a dense solve.
  const std::vector<int> rows = {0, 1, 2, 3, 4, 0, 2, 4, 1, 3};
  const std::vector<int> cols = {0, 1, 2, 3, 4, 3, 0, 1, 4, 2};
  const std::vector<double> vals = {4.0, -3.0, 5.0, 2.0, 6.0, 1.5, -2.0, 0.5, 1.0, -1.0};
  auto matrix = std::make_shared<CsTripletMatrix>(5, 5, 10, rows.data(), cols.data(), vals.data());
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(5, 5);
  for (int k = 0; k < 10; ++k) {
    // Adds entries up, as a triplet matrix does for a repeated position. The ten positions here
    // are distinct, so the order does not matter.
    dense(rows[k], cols[k]) += vals[k];
  }
  const Eigen::VectorXd b = (Eigen::VectorXd(5) << 1.0, -2.0, 3.0, 0.25, 7.0).finished();
  utils::Array<double> rhs(5);
  std::copy(b.data(), b.data() + 5, rhs.data);
  KLUSolver klu;
  // The solution overwrites rhs. The untouched b is what the dense reference solve needs
  // afterwards.
  ASSERT_EQ(klu.solve(matrix, rhs), 0);
  const Eigen::VectorXd expected = dense.lu().solve(b);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(rhs.data[k], expected[k], 1e-13);
  }

  // Singular: an empty column.
  const std::vector<int> sRows = {0, 1, 2};
  // No entry falls in column 1, so the matrix has no pivot there and the solve must return 1.
  const std::vector<int> sCols = {0, 0, 2};
  const std::vector<double> sVals = {1.0, 2.0, 3.0};
  auto singular =
      std::make_shared<CsTripletMatrix>(3, 3, 3, sRows.data(), sCols.data(), sVals.data());
  utils::Array<double> sRhs(3, 1.0);
  EXPECT_EQ(klu.solve(singular, sRhs), 1);

  // A right-hand side of another length than the matrix order is refused.
  utils::Array<double> shortRhs(4, 1.0);
  EXPECT_EQ(klu.solve(matrix, shortRhs), 1);
}

TEST(FullDaeInitialization, MaxAbsErrorKeepsANaN)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  FullDaeInitialization init;
  // The NaN stands first, in the middle and last, because any ordered comparison with NaN is false
  // and a plain running maximum could lose it depending on its place. In the last case it must
  // also win over an infinity.
  for (const std::vector<double>& values :
       {std::vector<double>{nan}, {1.0, nan, 2.0}, {5.0, -7.0, nan}, {nan, -inf}}) {
    utils::Array<double> array(static_cast<unsigned>(values.size()), values.data());
    EXPECT_TRUE(std::isnan(init.getMaxAbsError(array))) << values.size();
  }
  utils::Array<double> infinite(2, std::vector<double>{1.0, -inf}.data());
  // Without a NaN an infinity is an ordinary largest magnitude, and -inf comes back as +inf.
  EXPECT_EQ(init.getMaxAbsError(infinite), inf);
}

namespace {

// [z, y]: F0 = z - 1 (differential), F1 = y - 2 (algebraic); either residual can be made NaN or
// infinite, and the model's evaluations can be made to fail.
struct ScriptedResiduals
{
  double differential = 0.0; // added to F0
  double algebraic = 0.0;    // added to F1
  // The residual function captures this and reads the two offsets at each call, so a test can set
  // them after construction. A copy of the struct would share this model, whose function still
  // points to the original, so it must be used in place.
  std::shared_ptr<itest::FunctionEso> eso = std::make_shared<itest::FunctionEso>(
      2, 2, std::vector<int>{1}, std::vector<int>{1}, std::vector<std::pair<int, int>>{{0, 0}, {1, 1}},
      [this](std::vector<double> const& x, std::vector<double>& r) {
        r[0] = x[0] - 1.0 + differential;
        r[1] = x[1] - 2.0 + algebraic;
      },
      [](std::vector<double> const&, std::vector<double>& v) { v = {1.0, 1.0}; });
};

// Adds a call counter to the fixed solver, so a test can tell a step that skipped its solve from
// one that ran it.
class CountingSolver : public FixedSolver
{
public:
  using FixedSolver::FixedSolver;
  int calls = 0;
  int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x, utils::Array<int> const& eqns,
            utils::Array<int> const& vars, utils::Array<unsigned int> const& triplets) override
  {
    ++calls;
    return FixedSolver::solve(eso, x, eqns, vars, triplets);
  }
};

class CountingLinearSolver : public FixedLinearSolver
{
public:
  using FixedLinearSolver::FixedLinearSolver;
  // Mutable because solve is const in the linear solver interface.
  mutable int calls = 0;
  int solve(std::shared_ptr<CsTripletMatrix> const& m, utils::Array<double>& rhs) const override
  {
    ++calls;
    return FixedLinearSolver::solve(m, rhs);
  }
};

} // namespace

TEST(FullDaeInitialization, NonFiniteResidualsAndFailedEvaluationsAreFailures)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    bool algebraicStep;
    double differential;
    double algebraic;
    // Counts the residual evaluations from 1 and makes them fail from that one on. With 2 the
    // evaluation before the solve succeeds and the one after it fails. The scripted solvers
    // evaluate nothing themselves, so they do not shift the count.
    int failResidualsFrom; // 0: evaluations succeed
    bool solverCalled;
    bool nanResidual; // the maximum residual reported is NaN (else infinite)
  };
  // The two steps differ when the first evaluation fails. The algebraic step still calls its
  // solver, while the derivative step stops before the linear solve, having no right-hand side to
  // solve for. A failed evaluation is reported as a NaN residual in both.
  const std::vector<Case> cases = {
      {"algebraic residual NaN", true, 0.0, nan, 0, true, true},
      {"algebraic residual infinite", true, 0.0, inf, 0, true, false},
      {"every algebraic evaluation fails", true, 0.0, 0.0, 1, true, true},
      {"final algebraic evaluation fails", true, 0.0, 0.0, 2, true, true},
      {"differential residual NaN", false, nan, 0.0, 0, true, true},
      {"first differential evaluation fails", false, 0.0, 0.0, 1, false, true},
      {"final differential evaluation fails", false, 0.0, 0.0, 2, true, true},
  };
  for (const Case& c : cases) {
    ScriptedResiduals model;
    model.differential = c.differential;
    model.algebraic = c.algebraic;
    model.eso->failResidualsFrom = c.failResidualsFrom;
    // Here z = 1 makes F0 zero and y = 5 gives F1 = 5 - 2 = 3, so an algebraic step with working
    // evaluations has a reason to call its solver.
    model.eso->x = {1.0, 5.0}; // the algebraic residual is 3 before the solve
    auto linear = std::make_shared<CountingLinearSolver>(0, std::vector<double>{0.0});
    // Both solvers report success and write the consistent values.
    auto nonlinear = std::make_shared<CountingSolver>(0, std::vector<double>{2.0});
    FullDaeInitialization init(linear, nonlinear, 1e-10);
    const auto [status, err] =
        c.algebraicStep ? init.initializeAlgebraicVariables(model.eso) : init.initializeDaeDerivatives(model.eso);
    // The solvers return 0 in these cases, so the 2 comes from the initialization's own check of
    // the residual. A bare comparison of a NaN with the tolerance would be false either way and
    // cannot be relied on.
    EXPECT_EQ(status, 2) << c.name;
    EXPECT_EQ(std::isnan(err), c.nanResidual) << c.name << " " << err;
    EXPECT_EQ(c.algebraicStep ? nonlinear->calls : linear->calls, c.solverCalled ? 1 : 0) << c.name;
  }
}

TEST(KLUSolver, SumsRepeatedEntriesAndSolvesTheEmptySystem)
{
  // (0, 0) given twice (1 + 3) and (1, 0) given three times (0.5 + 0.25 + 0.25): [[4, 0], [1, 2]].
  const std::vector<int> rows = {0, 1, 1, 0, 1, 1};
  const std::vector<int> cols = {0, 1, 0, 0, 0, 0};
  const std::vector<double> vals = {1.0, 2.0, 0.5, 3.0, 0.25, 0.25};
  // The count 6 is the number of triplets given, although they fill just three distinct positions.
  auto matrix = std::make_shared<CsTripletMatrix>(2, 2, 6, rows.data(), cols.data(), vals.data());
  utils::Array<double> rhs(2, std::vector<double>{8.0, 4.0}.data());
  KLUSolver klu;
  ASSERT_EQ(klu.solve(matrix, rhs), 0);
  // The sums give 4 x0 = 8 and x0 + 2 x1 = 4, hence (2, 1). Had the last of the repeated entries
  // replaced the others, (0, 0) would be 3 and the result would differ.
  EXPECT_NEAR(rhs.data[0], 2.0, 1e-15);
  EXPECT_NEAR(rhs.data[1], 1.0, 1e-15);

  // A system of order 0 has nothing to factorize. It counts as solved, not as singular, and the
  // index and value arrays may be null because there are no entries to read.
  auto empty = std::make_shared<CsTripletMatrix>(0, 0, 0, nullptr, nullptr, nullptr);
  utils::Array<double> none(0u);
  EXPECT_EQ(klu.solve(empty, none), 0);
}

} // namespace dae_initialization_test
