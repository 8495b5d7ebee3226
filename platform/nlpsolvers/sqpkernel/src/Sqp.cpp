/*
 * Minimizes an objective under bounds on the variables and on the constraint rows by sequential
 * quadratic programming. Each iteration linearizes the rows at the current point, solves a QP with
 * a positive definite Hessian model for a step and new multipliers, tests for termination, and
 * then searches along the step on an l1 merit function. When the plain QP has no solution, the
 * rows get slacks at a price that rises until the linearized violation falls. The Hessian model
 * comes either from the user's exact Hessian, made convex, or from damped BFGS updates. A separate
 * entry point compares the user's derivatives with finite differences.
 */
#include "sqpkernel/Sqp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "sqpkernel/QuadraticProgram.hpp"

namespace sqpkernel
{
Model::~Model() = default;

// A model that does not override this ends with EvaluationFailed as soon as exactHessian is set.
Evaluation Model::hessian(const double*, const double*, const double*, double*) { return Evaluation::Failed; }

// Called once per iteration, before the convergence tests; returning false ends the run with
// Status::Stopped.
bool Model::iteration(IterationReport const&) { return true; }

std::string statusText(Status status)
{
  switch (status) {
  case Status::Optimal:
    return "optimal";
  case Status::Infeasible:
    return "infeasible";
  case Status::IterationLimit:
    return "iteration limit";
  case Status::CannotImprove:
    return "cannot improve";
  case Status::Unbounded:
    return "unbounded";
  case Status::EvaluationFailed:
    return "evaluation failed";
  case Status::Stopped:
    return "stopped";
  case Status::QpFailure:
    return "QP failure";
  }
  return "unknown";
}

namespace
{
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Fraction of the predicted merit decrease that a step must achieve to be accepted.
constexpr double armijo = 1e-4;
// Each rejected try at least halves the step, so 40 tries shrink it below 1e-12 of its first
// length.
constexpr int maxBacktracks = 40;

// An iterate with its function data. g and J are filled only by gradients(), so they stay empty
// when values() fails first.
struct Point
{
  VectorXd x, c, g;
  MatrixXd J;
  double f = 0.0;
};

// Result of one QP. The vectors are sized only when status is Optimal.
struct Step
{
  QpStatus status = QpStatus::Failed;
  VectorXd d;
  VectorXd lambda, z;
  // l1 violation of the linearized rows after the full step d; the line search uses it to predict
  // the merit decrease.
  double linearViolation = 0.0;
  bool elastic = false;
};

// Which multiplier a QP constraint belongs to, and with which sign.
struct Owner
{
  bool row;
  // Row or variable number, or -1 for the sign constraint of a slack, whose multiplier is dropped.
  int index;
  double sign;
};

// State of one run. The problem, the model and the settings are held by reference and must outlive
// the object.
class Solver
{
public:
  Solver(Problem const& problem, Model& model, Settings const& settings)
      : m_p(problem), m_model(model), m_s(settings), m_n(problem.n), m_m(problem.m)
  {
  }

  // Multipliers lambda and z belong to the last accepted step, while step.lambda and step.z are
  // the new estimates at the current point. Exits before the step is judged return the former,
  // later exits the latter.
  Result run(std::vector<double> const& x0)
  {
    Result result;
    result.x = x0;
    if (!consistentBounds()) {
      result.status = Status::Infeasible;
      result.linearInfeasibility = true;
      return result;
    }
    Point pt;
    pt.x = Eigen::Map<const VectorXd>(x0.data(), m_n);
    // Starting inside the variable bounds makes d = 0 satisfy the bound constraints of every QP;
    // the line search clamps its trial points for the same reason.
    clamp(pt.x);
    Evaluation e = values(pt.x, pt.f, pt.c);
    if (e == Evaluation::Ok) {
      e = gradients(pt);
    }
    if (e != Evaluation::Ok) {
      result.status = e == Evaluation::Stop ? Status::Stopped : Status::EvaluationFailed;
      return finish(result, pt, VectorXd::Zero(m_m), VectorXd::Zero(m_n));
    }

    MatrixXd B = MatrixXd::Identity(m_n, m_n);
    VectorXd lambda = VectorXd::Zero(m_m), z = VectorXd::Zero(m_n);
    // Merit penalty of the non-elastic steps; zero means not yet set. It never decreases during
    // the run.
    double rho = 0.0;
    double lastStep = 0.0;
    bool firstUpdate = true;
    for (int k = 0;; ++k) {
      result.iterations = k;
      // The exact Hessian is evaluated afresh with the latest multipliers, which are zero in the
      // first iteration. Without it, B carries over from the BFGS update.
      if (m_s.exactHessian) {
        MatrixXd H(m_n, m_n);
        const Evaluation h = m_model.hessian(pt.x.data(), z.data(), lambda.data(), H.data());
        if (h != Evaluation::Ok) {
          result.status = h == Evaluation::Stop ? Status::Stopped : Status::EvaluationFailed;
          return finish(result, pt, lambda, z);
        }
        // H is stored row-major by the model; the matrix is symmetric up to rounding.
        if (!convexified(0.5 * (H + H.transpose()), pt, lambda, z, B)) {
          result.status = Status::QpFailure;
          return finish(result, pt, lambda, z);
        }
      }
      // Kept for finish(), so that the result reports the matrix of the last QP.
      m_lastHessian = B;

      const double violation = l1Violation(pt.c);
      Step step = subproblem(pt, pt.c, B, 0.0);
      double elasticPenalty = 0.0;
      bool stationaryInfeasible = false;
      // Any failure of the plain QP, not only infeasibility, leads to the elastic form, which
      // always has a feasible point.
      if (step.status != QpStatus::Optimal) {
        // With rho = 0 and a largest gradient entry of 5, the price starts at 500 and can rise
        // tenfold at a time up to 5e10.
        elasticPenalty = std::max(10.0 * rho, 100.0 * std::max(1.0, pt.g.lpNorm<Eigen::Infinity>()));
        const double penaltyLimit = 1e10 * std::max(1.0, pt.g.lpNorm<Eigen::Infinity>());
        for (;;) {
          step = subproblem(pt, pt.c, B, elasticPenalty);
          if (step.status != QpStatus::Optimal) {
            result.status = Status::QpFailure;
            return finish(result, pt, lambda, z);
          }
          // No progress means that the linearized violation does not fall below the present one,
          // or that the step is negligible. A higher price then weighs feasibility more heavily
          // against the objective.
          const bool noProgress = step.linearViolation >= violation * (1.0 - 1e-8) ||
                                  step.d.lpNorm<Eigen::Infinity>() <= 1e-12 * (1.0 + pt.x.lpNorm<Eigen::Infinity>());
          if (!noProgress) {
            break;
          }
          if (elasticPenalty >= penaltyLimit) {
            // Even the highest price cannot reduce the violation to first order, which marks a
            // stationary point of the infeasibility.
            stationaryInfeasible = true;
            break;
          }
          elasticPenalty *= 10.0;
        }
      }

      IterationReport report;
      report.iteration = k;
      report.objective = pt.f;
      report.infeasibility = relativeViolation(pt.c);
      // The new multipliers are judged at the current point, so convergence is noticed before
      // another step is taken.
      report.optimality = optimality(pt, step.lambda, step.z);
      report.step = lastStep;
      report.penalty = step.elastic ? elasticPenalty : rho;
      report.evaluations = m_evaluations;
      report.elastic = step.elastic;
      result.infeasibility = report.infeasibility;
      result.optimality = report.optimality;
      if (!m_model.iteration(report)) {
        result.status = Status::Stopped;
        return finish(result, pt, lambda, z);
      }
      const bool feasible = report.infeasibility <= m_s.feasibilityTolerance;
      if (feasible && report.optimality <= m_s.optimalityTolerance) {
        result.status = Status::Optimal;
        return finish(result, pt, step.lambda, step.z);
      }
      if (feasible && pt.f <= m_s.objectiveLowerLimit) {
        result.status = Status::Unbounded;
        return finish(result, pt, step.lambda, step.z);
      }
      // A feasible point can also end up here, since a zero violation cannot be reduced further;
      // it must not be reported as infeasible.
      if (stationaryInfeasible && !feasible) {
        result.status = Status::Infeasible;
        result.linearInfeasibility = onlyLinearRowsViolated(pt.c);
        return finish(result, pt, step.lambda, step.z);
      }
      // Tested after the other outcomes, so a limit of 0 still lets the starting point be
      // recognized as optimal.
      if (k >= m_s.maxIterations) {
        result.status = Status::IterationLimit;
        return finish(result, pt, step.lambda, step.z);
      }

      double penalty;
      if (step.elastic) {
        // The merit function must charge the same price as the elastic QP, or its step might not
        // be a descent direction. Later plain steps keep at least this penalty.
        rho = std::max(rho, elasticPenalty);
        penalty = elasticPenalty;
      } else {
        const double needed = step.lambda.size() ? step.lambda.lpNorm<Eigen::Infinity>() : 0.0;
        // The penalty must exceed the largest row multiplier for the step to reduce the merit.
        // With a largest multiplier of 3, a rho below 3.3 is raised to 6; the margin of two avoids
        // a change at each iteration.
        if (rho < 1.1 * needed || rho == 0.0) {
          rho = std::max({2.0 * needed, rho, 1e-4 * std::max(1.0, pt.g.lpNorm<Eigen::Infinity>())});
        }
        penalty = rho;
      }

      Point next;
      double alpha = 0.0;
      const Status searched = lineSearch(pt, step, B, penalty, violation, next, alpha);
      if (searched != Status::Optimal) {
        result.status = searched;
        return finish(result, pt, step.lambda, step.z);
      }
      lastStep = alpha * step.d.lpNorm<Eigen::Infinity>();
      // Must precede the move of next into pt, because the update needs the data of both points.
      if (!m_s.exactHessian) {
        updateBfgs(B, pt, next, step.lambda, firstUpdate);
      }
      lambda = step.lambda;
      z = step.z;
      pt = std::move(next);
    }
  }

  // Counts every call, failed ones included, and turns non-finite results into Failed so that the
  // line search can back off from them.
  Evaluation values(VectorXd const& x, double& f, VectorXd& c)
  {
    ++m_evaluations;
    c.resize(m_m);
    const Evaluation e = m_model.values(x.data(), f, c.data());
    if (e == Evaluation::Ok && (!std::isfinite(f) || !c.allFinite())) {
      return Evaluation::Failed;
    }
    return e;
  }

  // Must follow values() at the same point. These calls are not included in the evaluation count.
  Evaluation gradients(Point& pt)
  {
    pt.g.resize(m_n);
    // The model writes row-major.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> J(m_m, m_n);
    const Evaluation e = m_model.gradients(pt.x.data(), pt.g.data(), J.data());
    pt.J = J;
    if (e == Evaluation::Ok && (!pt.g.allFinite() || !pt.J.allFinite())) {
      return Evaluation::Failed;
    }
    return e;
  }

  int evaluations() const { return m_evaluations; }

private:
  // Infinite, NaN or very large limits mean no bound; every use of a limit goes through this test.
  bool hasBound(double b) const { return std::isfinite(b) && std::fabs(b) < m_s.infiniteBound; }

  // Equal limits are accepted and later become equality constraints. The other methods rely on
  // lower <= upper.
  bool consistentBounds() const
  {
    for (int j = 0; j < m_n; ++j) {
      if (hasBound(m_p.xl[j]) && hasBound(m_p.xu[j]) && m_p.xl[j] > m_p.xu[j]) {
        return false;
      }
    }
    for (int i = 0; i < m_m; ++i) {
      if (hasBound(m_p.cl[i]) && hasBound(m_p.cu[i]) && m_p.cl[i] > m_p.cu[i]) {
        return false;
      }
    }
    return true;
  }

  void clamp(VectorXd& x) const
  {
    for (int j = 0; j < m_n; ++j) {
      if (hasBound(m_p.xl[j])) {
        x(j) = std::max(x(j), m_p.xl[j]);
      }
      if (hasBound(m_p.xu[j])) {
        x(j) = std::min(x(j), m_p.xu[j]);
      }
    }
  }

  // Distance outside the limits in the row's own units, zero inside. For limits 1 and 3, a value
  // of 3.5 gives 0.5.
  double rowViolation(int i, double value) const
  {
    double v = 0.0;
    if (hasBound(m_p.cl[i]) && value < m_p.cl[i]) {
      v += m_p.cl[i] - value;
    }
    if (hasBound(m_p.cu[i]) && value > m_p.cu[i]) {
      v += value - m_p.cu[i];
    }
    return v;
  }

  // Makes the feasibility test relative to the larger limit. For a lower limit of 99 the scale is
  // 100, so a violation of 1 counts as 0.01.
  double rowScale(int i) const
  {
    double s = 1.0;
    if (hasBound(m_p.cl[i])) {
      s = std::max(s, 1.0 + std::fabs(m_p.cl[i]));
    }
    if (hasBound(m_p.cu[i])) {
      s = std::max(s, 1.0 + std::fabs(m_p.cu[i]));
    }
    return s;
  }

  // Unscaled sum over the rows, as the merit function and the slacks of the elastic QP need it.
  double l1Violation(VectorXd const& c) const
  {
    double h = 0.0;
    for (int i = 0; i < m_m; ++i) {
      h += rowViolation(i, c(i));
    }
    return h;
  }

  // Largest scaled violation, used for the feasibility test and the reports rather than for the
  // merit.
  double relativeViolation(VectorXd const& c) const
  {
    double h = 0.0;
    for (int i = 0; i < m_m; ++i) {
      h = std::max(h, rowViolation(i, c(i)) / rowScale(i));
    }
    return h;
  }

  bool onlyLinearRowsViolated(VectorXd const& c) const
  {
    for (int i = 0; i < m_m; ++i) {
      // Rows beyond the end of linearRow count as nonlinear.
      const bool linear = i < static_cast<int>(m_p.linearRow.size()) && m_p.linearRow[i];
      if (!linear && rowViolation(i, c(i)) / rowScale(i) > m_s.feasibilityTolerance) {
        return false;
      }
    }
    return true;
  }

  // Largest of the relative stationarity and complementarity of the multipliers at the point.
  double optimality(Point const& pt, VectorXd const& lambda, VectorXd const& z) const
  {
    // Missing multipliers can never pass the optimality test.
    if (lambda.size() != m_m || z.size() != m_n) {
      return std::numeric_limits<double>::infinity();
    }
    const double scale = std::max(1.0, pt.g.lpNorm<Eigen::Infinity>());
    // The Lagrangian is f - lambda'c - z'x, so a positive multiplier belongs to a lower limit and
    // a negative one to an upper limit.
    const VectorXd gradL = pt.g - pt.J.transpose() * lambda - z;
    double worst = gradL.lpNorm<Eigen::Infinity>();
    // Multiplier times relative distance from its limit: a multiplier of 2 at value 1.5 with lower
    // limit 1 gives 2 * 0.5 / 2 = 0.5. A multiplier that points to a missing limit gives infinity.
    const auto gap = [&](double multiplier, double value, double lower, double upper) {
      if (multiplier > 0.0) {
        return hasBound(lower) ? multiplier * std::fabs(value - lower) / (1.0 + std::fabs(lower))
                               : std::numeric_limits<double>::infinity();
      }
      if (multiplier < 0.0) {
        return hasBound(upper) ? -multiplier * std::fabs(upper - value) / (1.0 + std::fabs(upper))
                               : std::numeric_limits<double>::infinity();
      }
      return 0.0;
    };
    for (int i = 0; i < m_m; ++i) {
      worst = std::max(worst, gap(lambda(i), pt.c(i), m_p.cl[i], m_p.cu[i]));
    }
    for (int j = 0; j < m_n; ++j) {
      worst = std::max(worst, gap(z(j), pt.x(j), m_p.xl[j], m_p.xu[j]));
    }
    return worst / scale;
  }

  bool positiveDefinite(MatrixXd const& B, double size) const
  {
    Eigen::LLT<MatrixXd> cholesky(B);
    if (cholesky.info() != Eigen::Success) {
      return false;
    }
    const MatrixXd L = cholesky.matrixL();
    // A successful factorization is not enough, because solveQp inverts the factor and a nearly
    // singular matrix would give huge steps. For size 100 the smallest diagonal entry must exceed
    // 1e-6.
    return L.diagonal().minCoeff() > 1e-7 * std::sqrt(size);
  }

  // A positive definite model from the exact Hessian of the Lagrangian, which need only be positive
  // definite along the active constraints. First the constraints active at the last step (equality
  // rows, rows and bounds with a multiplier) are added with a penalty weight, which leaves the step
  // along them unchanged; then, if needed, a multiple of the identity.
  bool convexified(MatrixXd const& H, Point const& pt, VectorXd const& lambda, VectorXd const& z, MatrixXd& B) const
  {
    if (!H.allFinite()) {
      return false;
    }
    const double size = std::max(1.0, H.cwiseAbs().maxCoeff());
    B = H;
    if (positiveDefinite(B, size)) {
      return true;
    }
    MatrixXd active = MatrixXd::Zero(m_n, m_n);
    for (int i = 0; i < m_m; ++i) {
      const bool equality = hasBound(m_p.cl[i]) && hasBound(m_p.cu[i]) && m_p.cl[i] == m_p.cu[i];
      if (equality || (lambda.size() == m_m && lambda(i) != 0.0)) {
        // The outer product of a row normal with itself adds curvature only across that
        // constraint, not along it.
        active += pt.J.row(i).transpose() * pt.J.row(i);
      }
    }
    for (int j = 0; j < m_n; ++j) {
      if (z.size() == m_n && z(j) != 0.0) {
        active(j, j) += 1.0;
      }
    }
    if (active.cwiseAbs().maxCoeff() > 0.0) {
      const double activeSize = active.cwiseAbs().maxCoeff();
      // The weights are relative to both matrices: size 200 and activeSize 4 start at 0.5. For H =
      // diag(-1, 1) with the first variable at its bound, any weight above 1 gives a positive
      // definite matrix.
      for (double weight = 1e-2 * size / activeSize; weight <= 1e8 * size / activeSize; weight *= 10.0) {
        B = H + weight * active;
        if (positiveDefinite(B, size)) {
          return true;
        }
      }
    }
    // This restarts from H without the active terms. It adds curvature in all directions and so
    // shortens the step, which is why it comes last.
    for (double delta = 1e-8 * size; delta <= 1e12 * size; delta *= 10.0) {
      B = H + delta * MatrixXd::Identity(m_n, m_n);
      if (positiveDefinite(B, size)) {
        return true;
      }
    }
    return false;
  }

  // The QP of the step from pt with row constants `constants` (the row values, or corrected ones);
  // elasticPenalty > 0 adds slacks v, w >= 0 to every bounded row at that price per unit.
  Step subproblem(Point const& pt, VectorXd const& constants, MatrixXd const& B, double elasticPenalty) const
  {
    // Number s of the slack pair of each row, or -1. Its v is QP variable m_n + 2s and its w is
    // m_n + 2s + 1.
    std::vector<int> slackOf(static_cast<std::size_t>(m_m), -1);
    int slacks = 0;
    if (elasticPenalty > 0.0) {
      for (int i = 0; i < m_m; ++i) {
        if (hasBound(m_p.cl[i]) || hasBound(m_p.cu[i])) {
          slackOf[static_cast<std::size_t>(i)] = slacks++;
        }
      }
    }
    // With 3 variables and 2 bounded rows the elastic QP has 3 + 4 = 7 unknowns.
    const int N = m_n + 2 * slacks;
    QpProblem qp;
    qp.G = MatrixXd::Zero(N, N);
    qp.G.topLeftCorner(m_n, m_n) = B;
    qp.a = VectorXd::Zero(N);
    qp.a.head(m_n) = pt.g;
    // The slacks have only a linear cost, but solveQp needs a positive definite G; this small
    // curvature provides it.
    const double epsilon = 1e-6 * elasticPenalty;
    for (int s = 0; s < 2 * slacks; ++s) {
      qp.G(m_n + s, m_n + s) = epsilon;
      qp.a(m_n + s) = elasticPenalty;
    }

    std::vector<VectorXd> normals;
    std::vector<double> rhs;
    std::vector<Owner> owners;
    // Keeps the four lists in step, so that the multiplier at position r of the solution belongs
    // to owners[r].
    const auto add = [&](VectorXd normal, double b, bool equality, Owner owner) {
      normals.push_back(std::move(normal));
      rhs.push_back(b);
      qp.equality.push_back(equality);
      owners.push_back(owner);
    };
    for (int i = 0; i < m_m; ++i) {
      const bool lower = hasBound(m_p.cl[i]);
      const bool upper = hasBound(m_p.cu[i]);
      if (!lower && !upper) {
        continue;
      }
      VectorXd normal = VectorXd::Zero(N);
      normal.head(m_n) = pt.J.row(i).transpose();
      const int s = slackOf[static_cast<std::size_t>(i)];
      if (s >= 0) {
        // The row becomes J d + v - w, so v makes up for a value that is too low and w for one
        // that is too high.
        normal(m_n + 2 * s) = 1.0;
        normal(m_n + 2 * s + 1) = -1.0;
      }
      if (lower && upper && m_p.cl[i] == m_p.cu[i]) {
        add(normal, m_p.cl[i] - constants(i), true, {true, i, 1.0});
        continue;
      }
      if (lower) {
        // QP constraints have the form C d >= b. A row value of 0.5 with lower limit 2 requires J
        // d >= 1.5.
        add(normal, m_p.cl[i] - constants(i), false, {true, i, 1.0});
      }
      if (upper) {
        // The upper limit is negated to fit the same form; sign -1 turns its non-negative QP
        // multiplier into a negative lambda.
        add(-normal, constants(i) - m_p.cu[i], false, {true, i, -1.0});
      }
    }
    // Variable bounds get no slacks, so even an elastic step respects them.
    for (int j = 0; j < m_n; ++j) {
      const bool lower = hasBound(m_p.xl[j]);
      const bool upper = hasBound(m_p.xu[j]);
      VectorXd unit = VectorXd::Zero(N);
      unit(j) = 1.0;
      if (lower && upper && m_p.xl[j] == m_p.xu[j]) {
        add(unit, m_p.xl[j] - pt.x(j), true, {false, j, 1.0});
        continue;
      }
      if (lower) {
        add(unit, m_p.xl[j] - pt.x(j), false, {false, j, 1.0});
      }
      if (upper) {
        add(-unit, pt.x(j) - m_p.xu[j], false, {false, j, -1.0});
      }
    }
    for (int s = 0; s < 2 * slacks; ++s) {
      VectorXd unit = VectorXd::Zero(N);
      unit(m_n + s) = 1.0;
      add(unit, 0.0, false, {false, -1, 0.0});
    }
    qp.C.resize(static_cast<Eigen::Index>(normals.size()), N);
    qp.b.resize(static_cast<Eigen::Index>(normals.size()));
    for (std::size_t r = 0; r < normals.size(); ++r) {
      qp.C.row(static_cast<Eigen::Index>(r)) = normals[r].transpose();
      qp.b(static_cast<Eigen::Index>(r)) = rhs[r];
    }

    const QpSolution solution = solveQp(qp);
    Step step;
    step.status = solution.status;
    step.elastic = elasticPenalty > 0.0;
    if (solution.status != QpStatus::Optimal) {
      return step;
    }
    step.d = solution.x.head(m_n);
    step.lambda = VectorXd::Zero(m_m);
    step.z = VectorXd::Zero(m_n);
    for (std::size_t r = 0; r < owners.size(); ++r) {
      const Owner& o = owners[r];
      if (o.index < 0) {
        continue;
      }
      // A row or variable with two limits has two QP constraints, whose signed multipliers are
      // summed into one entry.
      const double u = o.sign * solution.u(static_cast<Eigen::Index>(r));
      (o.row ? step.lambda(o.index) : step.z(o.index)) += u;
    }
    // Uses the given constants and leaves the slacks out, so in elastic mode it measures the
    // violation that remains.
    const VectorXd linearized = constants + pt.J * step.d;
    step.linearViolation = l1Violation(linearized);
    return step;
  }

  // Caps the largest component of the first trial step. A limit of 2 and a longest component of 5
  // give 0.4; a limit that is not positive means none.
  double initialStep(Point const& pt, VectorXd const& d) const
  {
    const double length = d.lpNorm<Eigen::Infinity>();
    if (length == 0.0 || !(m_s.stepLimit > 0.0)) {
      return 1.0;
    }
    const double limit = m_s.relativeStepLimit ? m_s.stepLimit * std::max(1.0, pt.x.lpNorm<Eigen::Infinity>())
                                               : m_s.stepLimit;
    return std::min(1.0, limit / length);
  }

  // Backtracking on the l1 merit function; Optimal means a point was accepted into `next`.
  Status lineSearch(Point const& pt, Step const& step, MatrixXd const& B, double penalty, double violation,
                    Point& next, double& alpha)
  {
    const double merit0 = pt.f + penalty * violation;
    // Predicted change of the merit over the full step. With g'd = -1, penalty 10 and a violation
    // falling from 0.2 to 0, it is -1 - 2 = -3.
    const double slope = pt.g.dot(step.d) + penalty * (step.linearViolation - violation);
    alpha = initialStep(pt, step.d);
    int failures = 0;
    bool triedCorrection = false;
    for (int tries = 0; tries < maxBacktracks; ++tries) {
      Point trial;
      trial.x = pt.x + alpha * step.d;
      clamp(trial.x);
      Evaluation e = values(trial.x, trial.f, trial.c);
      if (e == Evaluation::Stop) {
        return Status::Stopped;
      }
      double merit = std::numeric_limits<double>::infinity();
      if (e == Evaluation::Ok) {
        // Only failures in a row count towards the limit; a successful call of values() starts the
        // count again.
        failures = 0;
        merit = trial.f + penalty * l1Violation(trial.c);
        if (merit <= merit0 + armijo * alpha * slope) {
          // Gradients are computed only for a point that passes the decrease test. If they fail,
          // the point is treated like a failed evaluation and the step is shortened.
          e = gradients(trial);
          if (e == Evaluation::Stop) {
            return Status::Stopped;
          }
          if (e == Evaluation::Ok) {
            next = std::move(trial);
            return Status::Optimal;
          }
          merit = std::numeric_limits<double>::infinity();
        } else if (!triedCorrection && alpha == 1.0 && !step.elastic) {
          // Second-order correction: the same QP with the rows linearized at the trial point.
          triedCorrection = true;
          const Status corrected = correction(pt, step, B, trial, penalty, merit0, slope, next);
          // An accepted point or a stop request ends the search; otherwise backtracking goes on
          // along the original step.
          if (corrected != Status::CannotImprove) {
            return corrected;
          }
        }
      }
      if (e == Evaluation::Failed && ++failures >= m_s.maxFailedEvaluations) {
        return Status::EvaluationFailed;
      }
      // Safeguarded quadratic interpolation of the merit along the step.
      double factor = 0.5;
      if (std::isfinite(merit)) {
        const double curvature = merit - merit0 - slope * alpha;
        if (curvature > 0.0) {
          // Minimizer of the parabola through the merit at both ends with the given initial slope.
          // For alpha 1, slope -2 and a merit increase of 2, the curvature is 4 and the factor 2 /
          // 8 = 0.25.
          factor = std::clamp(-slope * alpha / (2.0 * curvature), 0.1, 0.5);
        }
      }
      alpha *= factor;
    }
    return Status::CannotImprove;
  }

  // Counters the curvature of the constraints, which can make a good full step raise the merit. A
  // CannotImprove here only sends the caller back to backtracking.
  Status correction(Point const& pt, Step const& step, MatrixXd const& B, Point const& trial, double penalty,
                    double merit0, double slope, Point& next)
  {
    // Chosen so that the linearization matches the true rows at the full step. For the row x * x =
    // 3 at x = 1, the step 1 gives 4, the constant becomes 4 - 2 = 2, and the corrected step is
    // 0.5.
    const VectorXd constants = trial.c - pt.J * step.d;
    const Step corrected = subproblem(pt, constants, B, 0.0);
    if (corrected.status != QpStatus::Optimal) {
      return Status::CannotImprove;
    }
    Point point;
    point.x = pt.x + corrected.d;
    clamp(point.x);
    Evaluation e = values(point.x, point.f, point.c);
    if (e == Evaluation::Stop) {
      return Status::Stopped;
    }
    // Held to the same decrease as the original full step, hence no alpha in the test.
    if (e != Evaluation::Ok || point.f + penalty * l1Violation(point.c) > merit0 + armijo * slope) {
      return Status::CannotImprove;
    }
    e = gradients(point);
    if (e == Evaluation::Stop) {
      return Status::Stopped;
    }
    if (e != Evaluation::Ok) {
      return Status::CannotImprove;
    }
    next = std::move(point);
    return Status::Optimal;
  }

  // Damped BFGS on the Lagrangian with the new multipliers; the first update rescales B.
  static void updateBfgs(MatrixXd& B, Point const& from, Point const& to, VectorXd const& lambda, bool& first)
  {
    const VectorXd s = to.x - from.x;
    if (s.lpNorm<Eigen::Infinity>() == 0.0) {
      return;
    }
    // Both gradients use the same multipliers; the bound multipliers would cancel in the
    // difference and are left out.
    VectorXd y = (to.g - to.J.transpose() * lambda) - (from.g - from.J.transpose() * lambda);
    double sy = s.dot(y);
    if (first && sy > 0.0) {
      // Replaces the identity by the curvature seen along the first step: s = 1 and y = 4 give 16
      // / 4 = 4.
      B = (y.squaredNorm() / sy) * MatrixXd::Identity(B.rows(), B.cols());
    }
    first = false;
    const VectorXd Bs = B * s;
    const double sBs = s.dot(Bs);
    if (!(sBs > 0.0)) {
      return;
    }
    if (sy < 0.2 * sBs) {
      // Blends y with B s so that s'y becomes exactly 0.2 s'Bs, which keeps B positive definite.
      // For s'Bs = 1 and s'y = -1, theta is 0.4 and the new s'y is -0.4 + 0.6 = 0.2.
      const double theta = 0.8 * sBs / (sBs - sy);
      y = theta * y + (1.0 - theta) * Bs;
      sy = s.dot(y);
    }
    if (!(sy > 0.0) || !y.allFinite()) {
      return;
    }
    B += y * y.transpose() / sy - Bs * Bs.transpose() / sBs;
    // Removes the asymmetry that rounding leaves behind.
    B = 0.5 * (B + B.transpose());
  }

  // Copies the point and the multipliers into the result, with the matrices in row-major order
  // like those of the model. Vectors that were never computed stay empty, except the multipliers,
  // which are filled with zeros.
  Result& finish(Result& result, Point const& pt, VectorXd const& lambda, VectorXd const& z)
  {
    result.x.assign(pt.x.data(), pt.x.data() + pt.x.size());
    result.c.assign(pt.c.data(), pt.c.data() + pt.c.size());
    result.g.assign(pt.g.data(), pt.g.data() + pt.g.size());
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> J = pt.J;
    result.jacobian.assign(J.data(), J.data() + J.size());
    result.lambda.assign(lambda.data(), lambda.data() + lambda.size());
    result.z.assign(z.data(), z.data() + z.size());
    result.lambda.resize(static_cast<std::size_t>(m_m), 0.0);
    result.z.resize(static_cast<std::size_t>(m_n), 0.0);
    // The identity stands in when the run ends before the first QP.
    const MatrixXd B = m_lastHessian.size() ? m_lastHessian : MatrixXd::Identity(m_n, m_n);
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> H = B;
    result.hessian.assign(H.data(), H.data() + H.size());
    result.f = pt.f;
    result.evaluations = m_evaluations;
    return result;
  }

  Problem const& m_p;
  Model& m_model;
  Settings const& m_s;
  int m_n;
  int m_m;
  int m_evaluations = 0;
  MatrixXd m_lastHessian;
};
} // namespace

Result solve(Problem const& problem, Model& model, std::vector<double> const& x0, Settings const& settings)
{
  Solver solver(problem, model, settings);
  return solver.run(x0);
}

// Checks the derivatives at x with one-sided differences, which takes n + 1 calls of values(). A
// stop request from the model is reported as EvaluationFailed as well.
DerivativeCheck verifyDerivatives(Problem const& problem, Model& model, std::vector<double> const& x,
                                  double tolerance)
{
  const int n = problem.n;
  const int m = problem.m;
  double f = 0.0;
  std::vector<double> c(static_cast<std::size_t>(m)), g(static_cast<std::size_t>(n));
  std::vector<double> J(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
  if (model.values(x.data(), f, c.data()) != Evaluation::Ok ||
      model.gradients(x.data(), g.data(), J.data()) != Evaluation::Ok) {
    return DerivativeCheck::EvaluationFailed;
  }
  bool objectiveWrong = false;
  bool jacobianWrong = false;
  std::vector<double> shifted = x, cShifted(static_cast<std::size_t>(m));
  for (int j = 0; j < n; ++j) {
    // Relative to the size of the variable: x = 50 gives a step of 5e-6.
    double h = 1e-7 * std::max(1.0, std::fabs(x[j]));
    // Steps backwards where a forward step would leave the upper bound; the signed h keeps the
    // quotients right.
    if (j < static_cast<int>(problem.xu.size()) && x[j] + h > problem.xu[j]) {
      h = -h;
    }
    shifted[j] = x[j] + h;
    double fShifted = 0.0;
    if (model.values(shifted.data(), fShifted, cShifted.data()) != Evaluation::Ok) {
      return DerivativeCheck::EvaluationFailed;
    }
    // Restored at once, so that only one variable is shifted at a time.
    shifted[j] = x[j];
    const double objectiveDifference = (fShifted - f) / h;
    // Absolute for small entries and relative for large ones: a tolerance of 1e-3 and an entry of
    // 9 allow a difference of 0.01.
    objectiveWrong = objectiveWrong || std::fabs(objectiveDifference - g[j]) > tolerance * (1.0 + std::fabs(g[j]));
    for (int i = 0; i < m; ++i) {
      const double entry = J[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)];
      const double difference = (cShifted[i] - c[i]) / h;
      jacobianWrong = jacobianWrong || std::fabs(difference - entry) > tolerance * (1.0 + std::fabs(entry));
    }
  }
  // A wrong objective gradient takes precedence when both are wrong.
  if (objectiveWrong) {
    return DerivativeCheck::WrongObjectiveGradient;
  }
  return jacobianWrong ? DerivativeCheck::WrongConstraintJacobian : DerivativeCheck::Correct;
}
} // namespace sqpkernel
