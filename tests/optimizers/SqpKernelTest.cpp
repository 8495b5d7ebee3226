// The SQP method inside the solver stand-ins: its QP solver against the KKT conditions of small
// QPs, and its runs on standard NLPs against their known optima and multipliers, with both
// Hessian kinds, and its answers to infeasible problems, iteration limits, failed evaluations and
// stop requests.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "NlpTestSupport.hpp"
#include "sqpkernel/QuadraticProgram.hpp"
#include "sqpkernel/Sqp.hpp"

using namespace optest;

namespace
{
using sqpkernel::Evaluation;
using sqpkernel::Status;

// Each field holds the largest violation of one optimality condition. They start at zero and grow
// through std::max, so zero means that no violation was found.
struct QpKkt
{
  double stationarity = 0.0, feasibility = 0.0, complementarity = 0.0, dualSign = 0.0;
};

// Reads the problem as minimising x'Gx/2 + a'x subject to Cx >= b, with equality in the flagged
// rows. The stationarity residual is therefore Gx + a - C'u, and an inequality's multiplier must
// not be negative.
QpKkt qpKkt(sqpkernel::QpProblem const& qp, sqpkernel::QpSolution const& s)
{
  QpKkt r;
  r.stationarity = (qp.G * s.x + qp.a - qp.C.transpose() * s.u).lpNorm<Eigen::Infinity>();
  for (Eigen::Index i = 0; i < qp.C.rows(); ++i) {
    const double slack = qp.C.row(i).dot(s.x) - qp.b(i);
    // An equality's multiplier may have either sign, and its product with the slack vanishes once
    // the row holds, so feasibility is all there is to measure.
    if (qp.equality[static_cast<std::size_t>(i)]) {
      r.feasibility = std::max(r.feasibility, std::fabs(slack));
    } else {
      r.feasibility = std::max(r.feasibility, -slack);
      r.complementarity = std::max(r.complementarity, std::fabs(s.u(i) * slack));
      r.dualSign = std::max(r.dualSign, -s.u(i));
    }
  }
  return r;
}

// Builds a QP from literal rows that mean row * x >= b. An upper limit has to be passed negated: x
// + y <= 2 becomes the row {-1, -1} with b = -2. The rows must have equal length, and b needs an
// entry for each of them.
sqpkernel::QpProblem box(Eigen::MatrixXd G, Eigen::VectorXd a, std::vector<std::vector<double>> rows,
                         std::vector<double> b, std::vector<bool> equality)
{
  // The column count comes from the first row, so a problem without rows gets a 0 by 0 matrix C,
  // whatever the size of G.
  sqpkernel::QpProblem qp{std::move(G), std::move(a), Eigen::MatrixXd(rows.size(), rows.empty() ? 0 : rows[0].size()),
                          Eigen::VectorXd(b.size()), std::move(equality)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      qp.C(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
    }
    qp.b(static_cast<Eigen::Index>(i)) = b[i];
  }
  return qp;
}

// An Nlp as a kernel model, with scripted failures and a stop.
class NlpModel : public sqpkernel::Model
{
public:
  explicit NlpModel(Nlp nlp) : nlp(std::move(nlp)) {}

  Evaluation values(const double* x, double& f, double* c) override
  {
    // Counted before the scripted checks, so failWhere sees the number of the current call, and
    // failed or stopped calls count too.
    ++valueCalls;
    Vector v(x, x + nlp.n);
    if (failWhere && failWhere(v)) {
      return Evaluation::Failed;
    }
    // With stopAfter = 3, calls 1 to 3 are answered and the fourth returns Stop. A failure takes
    // precedence, and in both cases f and c stay unwritten.
    if (stopAfter >= 0 && valueCalls > stopAfter) {
      return Evaluation::Stop;
    }
    f = nlp.f(v);
    auto [rows, jac, lower, upper] = stackedRows(nlp, v);
    std::copy(rows.begin(), rows.end(), c);
    return Evaluation::Ok;
  }
  Evaluation gradients(const double* x, double* g, double* J) override
  {
    Vector v(x, x + nlp.n);
    Vector grad = nlp.df(v);
    std::copy(grad.begin(), grad.end(), g);
    auto [rows, jac, lower, upper] = stackedRows(nlp, v);
    for (std::size_t i = 0; i < jac.size(); ++i) {
      // J is dense and row by row: with four variables, row 1 starts at J + 4.
      std::copy(jac[i].begin(), jac[i].end(), J + i * nlp.n);
    }
    return Evaluation::Ok;
  }
  // Hessian of f - lambda' g (the linear rows have none).
  Evaluation hessian(const double* x, const double*, const double* lambda, double* h) override
  {
    ++hessianCalls;
    Vector v(x, x + nlp.n);
    Matrix H = nlp.d2f(v);
    // d2g is called only if there are nonlinear constraints, so a problem without them need not
    // supply it.
    std::vector<Matrix> hg = nlp.m ? nlp.d2g(v) : std::vector<Matrix>{};
    for (unsigned j = 0; j < nlp.n; ++j) {
      for (unsigned k = 0; k < nlp.n; ++k) {
        double s = H[j][k];
        for (unsigned i = 0; i < nlp.m; ++i) {
          // Indexing lambda from zero relies on the nonlinear rows coming first, the same order
          // that problemOf declares in linearRow. The multipliers of the linear rows behind them
          // are not read.
          s -= lambda[i] * hg[i][j][k];
        }
        h[j * nlp.n + k] = s;
      }
    }
    return Evaluation::Ok;
  }
  bool iteration(sqpkernel::IterationReport const& report) override
  {
    reports.push_back(report);
    return true;
  }

  Nlp nlp;
  int valueCalls = 0;
  int hessianCalls = 0;
  // A negative value turns the scripted stop off.
  int stopAfter = -1;
  // An empty function means that no evaluation fails.
  std::function<bool(Vector const&)> failWhere;
  std::vector<sqpkernel::IterationReport> reports;
};

// Describes the Nlp to the kernel. Its rows must match in number and order what NlpModel writes
// into c and J, since both come from stackedRows.
sqpkernel::Problem problemOf(Nlp const& nlp)
{
  sqpkernel::Problem p;
  p.n = static_cast<int>(nlp.n);
  p.m = static_cast<int>(nlp.m + nlp.linA.size());
  p.xl = nlp.xl;
  p.xu = nlp.xu;
  // Only the bounds are used here; x0 merely serves as a point at which the rows can be evaluated.
  auto [rows, jac, lower, upper] = stackedRows(nlp, nlp.x0);
  p.cl = lower;
  p.cu = upper;
  // assign marks the nonlinear rows, and resize then appends true for the rest without touching
  // them: two nonlinear rows and one linear row give {false, false, true}.
  p.linearRow.assign(nlp.m, false);
  p.linearRow.resize(static_cast<std::size_t>(p.m), true);
  return p;
}
} // namespace

TEST(SqpKernelQp, SolutionsSatisfyTheKktConditions)
{
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    // The sizes run through 1 to 6 variables and 0 to 8 constraints, so problems without
    // constraints and problems with more constraints than variables both occur.
    const int n = 1 + trial % 6;
    const int k = trial % 9;
    // Storing the result in a MatrixXd draws the numbers once. With auto, the lazy expression
    // would draw new ones at each read.
    Eigen::MatrixXd M = Eigen::MatrixXd::NullaryExpr(n, n, [&] { return uniform(random); });
    sqpkernel::QpProblem qp;
    // M M' alone could be singular; the added term keeps the eigenvalues at 0.1 or more, up to
    // rounding, so the minimiser is unique.
    qp.G = M * M.transpose() + 0.1 * Eigen::MatrixXd::Identity(n, n);
    qp.a = Eigen::VectorXd::NullaryExpr(n, [&] { return 3.0 * uniform(random); });
    qp.C = Eigen::MatrixXd::NullaryExpr(k, n, [&] { return uniform(random); });
    // Feasible by construction: the constraints hold at a random point, with some slack.
    const Eigen::VectorXd feasible = Eigen::VectorXd::NullaryExpr(n, [&] { return uniform(random); });
    qp.b = qp.C * feasible;
    for (int i = 0; i < k; ++i) {
      // At most half as many equalities as variables, which leaves the solver some freedom. Trial
      // 3, for example, has n = 4 and k = 3, hence two equalities and one inequality.
      const bool equality = i < n / 2 && trial % 3 == 0;
      qp.equality.push_back(equality);
      if (!equality) {
        // Rows are lower limits, so lowering b by up to 0.5 adds slack. Equalities keep b exactly,
        // or the chosen point would no longer satisfy them.
        qp.b(i) -= 0.5 * std::fabs(uniform(random));
      }
    }
    const sqpkernel::QpSolution s = sqpkernel::solveQp(qp);
    ASSERT_EQ(s.status, sqpkernel::QpStatus::Optimal);
    const QpKkt kkt = qpKkt(qp, s);
    EXPECT_LT(kkt.stationarity, 1e-10);
    EXPECT_LT(kkt.feasibility, 1e-10);
    EXPECT_LT(kkt.complementarity, 1e-10);
    // No tolerance here: an inequality multiplier that is negative even by rounding fails the
    // test.
    EXPECT_LE(kkt.dualSign, 0.0);
  }
}

TEST(SqpKernelQp, ClosedFormsInfeasibilityAndFailures)
{
  // min (x - 2)^2 + (y - 1)^2 with x + y <= 2: (1.5, 0.5), multiplier 1.
  auto qp = box(2 * Eigen::MatrixXd::Identity(2, 2), Eigen::Vector2d(-4, -2), {{-1, -1}}, {-2}, {false});
  auto s = sqpkernel::solveQp(qp);
  ASSERT_EQ(s.status, sqpkernel::QpStatus::Optimal);
  EXPECT_NEAR(s.x(0), 1.5, 1e-14);
  EXPECT_NEAR(s.x(1), 0.5, 1e-14);
  // Check by hand: Gx + a = (3 - 4, 1 - 2) = (-1, -1), which is the row {-1, -1} times 1.
  EXPECT_NEAR(s.u(0), 1.0, 1e-14);
  // The same with an equality x = 3 and a bound y >= 0 that becomes active: (3, 0)? No: x + y <= 2
  // and x = 3 need y <= -1 < 0: infeasible.
  qp = box(2 * Eigen::MatrixXd::Identity(2, 2), Eigen::Vector2d(-4, -2), {{-1, -1}, {1, 0}, {0, 1}}, {-2, 3, 0},
           {false, true, false});
  EXPECT_EQ(sqpkernel::solveQp(qp).status, sqpkernel::QpStatus::Infeasible);
  // x >= 1 and -x >= 0.
  qp = box(Eigen::MatrixXd::Identity(1, 1), Eigen::VectorXd::Zero(1), {{1}, {-1}}, {1, 0}, {false, false});
  EXPECT_EQ(sqpkernel::solveQp(qp).status, sqpkernel::QpStatus::Infeasible);
  // Two copies of one equality, and a G that is not positive definite.
  qp = box(Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Zero(2), {{1, 1}, {1, 1}}, {1, 1}, {true, true});
  // The two rows agree with each other, so the problem has solutions; the expected answer to
  // dependent equalities is nonetheless Failed, not Infeasible.
  EXPECT_EQ(sqpkernel::solveQp(qp).status, sqpkernel::QpStatus::Failed);
  qp = box(-Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Zero(2), {}, {}, {});
  EXPECT_EQ(sqpkernel::solveQp(qp).status, sqpkernel::QpStatus::Failed);
  // A degenerate vertex: three constraints active at (0, 0) in the plane.
  qp = box(Eigen::MatrixXd::Identity(2, 2), Eigen::Vector2d(1, 1), {{1, 0}, {0, 1}, {1, 1}}, {0, 0, 0},
           {false, false, false});
  s = sqpkernel::solveQp(qp);
  ASSERT_EQ(s.status, sqpkernel::QpStatus::Optimal);
  EXPECT_LT(s.x.lpNorm<Eigen::Infinity>(), 1e-14);
  // The multipliers are not unique at this vertex: (1, 1, 0) and (0, 0, 1) both balance a = (1,
  // 1). So the test checks the conditions instead of particular values.
  const QpKkt kkt = qpKkt(qp, s);
  EXPECT_LT(kkt.stationarity, 1e-14);
  EXPECT_LE(kkt.dualSign, 0.0);
}

TEST(SqpKernel, SolvesStandardProblemsWithBothHessians)
{
  struct Case
  {
    const char* name;
    Nlp nlp;
  };
  const std::vector<Case> cases = {
      {"HS71", hs71()}, {"bounded Rosenbrock", boundedRosenbrock()}, {"circle", circle()}, {"linear row", linearRow()}};
  for (auto const& c : cases) {
    for (bool exact : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (exact ? ", exact Hessian" : ", BFGS"));
      // A fresh model for each run, because the call counter and the reports checked below
      // accumulate.
      NlpModel model(c.nlp);
      sqpkernel::Settings settings;
      settings.exactHessian = exact;
      const sqpkernel::Result r = sqpkernel::solve(problemOf(c.nlp), model, c.nlp.x0, settings);
      ASSERT_EQ(r.status, Status::Optimal) << sqpkernel::statusText(r.status);
      EXPECT_LT(maxDistance(r.x, c.nlp.xStar), 1e-6);
      EXPECT_NEAR(r.f, c.nlp.fStar, 1e-7);
      // The kernel's multipliers (f - lambda'c - z'x) are the negated y and the z of kktResiduals.
      Vector y(r.lambda.size());
      std::transform(r.lambda.begin(), r.lambda.end(), y.begin(), [](double v) { return -v; });
      // The run stops at 1e-8 relative to the size of the gradient (up to about 30 here).
      const Kkt kkt = kktResiduals(c.nlp, r.x, y, r.z);
      EXPECT_LT(kkt.stationarity, 5e-7);
      EXPECT_LT(kkt.feasibility, 1e-7);
      EXPECT_LT(kkt.complementarity, 5e-7);
      // The BFGS run must not ask for second derivatives at all, and the exact run must do so at
      // least once.
      EXPECT_EQ(model.hessianCalls > 0, exact);
      // One report more than iterations is expected: a run of 5 iterations leaves 6.
      EXPECT_EQ(static_cast<int>(model.reports.size()), r.iterations + 1);
    }
  }
  // Closed-form multipliers of HS71 (Lagrangian f - lambda'c).
  NlpModel model(hs71());
  const auto r = sqpkernel::solve(problemOf(hs71()), model, hs71().x0, {});
  EXPECT_NEAR(r.lambda[0], 0.55229366, 1e-6);
  EXPECT_NEAR(r.lambda[1], -0.16146857, 1e-6);
  EXPECT_NEAR(r.z[0], 1.08787122, 1e-6);
}

TEST(SqpKernel, InfeasibleLimitedFailingAndStoppedRuns)
{
  Nlp infeasible = circle();
  // The raised lower bounds rule out the points that satisfy the nonlinear constraint. The bounds
  // themselves can be met, hence no linear infeasibility, and the run is expected to end at their
  // corner (2, 2).
  infeasible.xl = {2, 2};
  infeasible.x0 = {3, 3};
  NlpModel none(infeasible);
  auto r = sqpkernel::solve(problemOf(infeasible), none, infeasible.x0, {});
  EXPECT_EQ(r.status, Status::Infeasible);
  EXPECT_FALSE(r.linearInfeasibility);
  EXPECT_LT(maxDistance(r.x, {2, 2}), 1e-12);

  Nlp linear = linearRow();
  // Here the linear row already contradicts the variable bounds, which the result has to report
  // separately through linearInfeasibility.
  linear.ll = {20};
  linear.lu = {30};
  NlpModel rows(linear);
  r = sqpkernel::solve(problemOf(linear), rows, linear.x0, {});
  EXPECT_EQ(r.status, Status::Infeasible);
  EXPECT_TRUE(r.linearInfeasibility);

  sqpkernel::Settings limited;
  limited.maxIterations = 2;
  NlpModel hs(hs71());
  r = sqpkernel::solve(problemOf(hs71()), hs, hs71().x0, limited);
  EXPECT_EQ(r.status, Status::IterationLimit);
  EXPECT_EQ(r.iterations, 2);

  // The first trial point is undefined: the method steps back and still reaches the optimum.
  NlpModel region(boundedRosenbrock());
  // The counter is already incremented when this runs, so 2 means the second evaluation. The
  // lambda refers to region itself, which therefore must not be copied or moved while it is in
  // use.
  region.failWhere = [&region](Vector const&) { return region.valueCalls == 2; };
  r = sqpkernel::solve(problemOf(boundedRosenbrock()), region, boundedRosenbrock().x0, {});
  EXPECT_EQ(r.status, Status::Optimal);
  EXPECT_LT(maxDistance(r.x, {0.5, 0.25}), 1e-6);

  NlpModel broken(hs71());
  // Even the starting point fails, so there is no valid point to step back to.
  broken.failWhere = [](Vector const&) { return true; };
  EXPECT_EQ(sqpkernel::solve(problemOf(hs71()), broken, hs71().x0, {}).status, Status::EvaluationFailed);

  NlpModel stopped(hs71());
  stopped.stopAfter = 3;
  r = sqpkernel::solve(problemOf(hs71()), stopped, hs71().x0, {});
  EXPECT_EQ(r.status, Status::Stopped);
  // Three answered calls plus the one that returned Stop: the solver must not evaluate again after
  // that.
  EXPECT_EQ(stopped.valueCalls, 4);
}

TEST(SqpKernel, DerivativeCheckFindsWrongGradients)
{
  NlpModel right(hs71());
  EXPECT_EQ(sqpkernel::verifyDerivatives(problemOf(hs71()), right, {1.2, 4.5, 3.5, 1.4}),
            sqpkernel::DerivativeCheck::Correct);
  Nlp objective = hs71();
  // The init capture copies the old function before the assignment replaces it. Calling
  // objective.df inside the lambda instead would recurse without end.
  objective.df = [df = objective.df](Vector const& x) {
    Vector g = df(x);
    // Only the gradient is shifted while f stays as it was, so the two disagree in one component
    // by 0.01.
    g[2] += 0.01;
    return g;
  };
  NlpModel wrongObjective(objective);
  EXPECT_EQ(sqpkernel::verifyDerivatives(problemOf(objective), wrongObjective, {1.2, 4.5, 3.5, 1.4}),
            sqpkernel::DerivativeCheck::WrongObjectiveGradient);
  Nlp constraint = hs71();
  constraint.dg = [dg = constraint.dg](Vector const& x) {
    Matrix J = dg(x);
    // A relative error of 1% shows only where the entry is not zero, so the check point matters.
    // The objective gradient stays right, which lets the result name the constraints.
    J[1][0] *= 1.01;
    return J;
  };
  NlpModel wrongJacobian(constraint);
  EXPECT_EQ(sqpkernel::verifyDerivatives(problemOf(constraint), wrongJacobian, {1.2, 4.5, 3.5, 1.4}),
            sqpkernel::DerivativeCheck::WrongConstraintJacobian);
}
