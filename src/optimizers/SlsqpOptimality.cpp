#include "optimizers/SlsqpOptimality.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace
{
// The shortest gradient of the Lagrangian r = b + A mu + sum_i s_i z_i e_i in the coordinates
// x_i / max(1, |x_i|): b the objective's gradient, the columns of A the active rows, s_i -1 at a
// lower and +1 at an upper bound. The multipliers of equality rows and fixed variables are free,
// those of inequality rows and one-sided bounds at least 0: a nonnegative least-squares problem,
// solved by Lawson and Hanson's active-set method. A bound in the fit takes its variable's
// component of r (its multiplier is what makes it 0), so each fit is a plain least-squares problem
// over the variables no bound holds.
class LagrangianFit
{
public:
  // boundState per variable: 0 free, -1 at the lower, +1 at the upper bound, 2 fixed.
  LagrangianFit(Eigen::VectorXd const& b, Eigen::MatrixXd const& rows, std::vector<bool> const& rowIsSigned,
                std::vector<int> const& boundState)
      : m_b(b), m_rows(rows), m_boundState(boundState), m_signedOfRow(static_cast<std::size_t>(rows.cols()))
  {
    for (Eigen::Index c = 0; c < rows.cols(); ++c) {
      const auto k = static_cast<std::size_t>(c);
      m_signedOfRow[k] = rowIsSigned[k] ? m_signed.size() : kNone;
      if (rowIsSigned[k]) {
        m_signed.push_back({false, c});
      }
    }
    for (Eigen::Index i = 0; i < b.size(); ++i) {
      const int state = boundState[static_cast<std::size_t>(i)];
      if (state == -1 || state == 1) {
        m_signed.push_back({true, i});
      }
    }
  }

  Eigen::VectorXd residual() const
  {
    const std::size_t count = m_signed.size();
    std::vector<char> passive(count, 1);
    std::vector<double> candidate(count, 0.0);
    // With every multiplier in the fit: when none comes out negative, this is the shortest r.
    Eigen::VectorXd r = fit(passive, candidate);
    if (std::all_of(candidate.begin(), candidate.end(), [](double v) { return v >= 0.0; })) {
      return r;
    }
    std::fill(passive.begin(), passive.end(), 0);
    std::vector<double> value(count, 0.0);
    std::vector<char> refused(count, 0);
    r = fit(passive, candidate);
    const double stop = 1e-13 * m_b.norm();
    for (std::size_t round = 0; round < 3 * count + 10; ++round) {
      // The multiplier whose increase shortens r the fastest enters the fit.
      std::size_t entering = count;
      double steepest = stop;
      for (std::size_t j = 0; j < count; ++j) {
        const double descent = passive[j] || refused[j] ? 0.0 : -along(j, r);
        if (descent > steepest) {
          steepest = descent;
          entering = j;
        }
      }
      if (entering == count) {
        break;
      }
      passive[entering] = 1;
      Eigen::VectorXd trial = fit(passive, candidate);
      if (!(candidate[entering] > 0.0)) {
        // In the span of the others after all (rounding): left out until the fit changes.
        passive[entering] = 0;
        refused[entering] = 1;
        continue;
      }
      std::fill(refused.begin(), refused.end(), 0);
      // While a multiplier of the fit is not positive, go from the last values towards the fit as
      // far as they stay at least 0, drop those that reach 0 and fit again.
      for (;;) {
        double step = 1.0;
        std::size_t blocking = count;
        for (std::size_t j = 0; j < count; ++j) {
          if (passive[j] && candidate[j] <= 0.0) {
            const double ratio = value[j] > 0.0 ? value[j] / (value[j] - candidate[j]) : 0.0;
            if (blocking == count || ratio < step) {
              step = ratio;
              blocking = j;
            }
          }
        }
        if (blocking == count) {
          break;
        }
        for (std::size_t j = 0; j < count; ++j) {
          if (passive[j]) {
            value[j] += step * (candidate[j] - value[j]);
            if (j == blocking || value[j] <= 0.0) {
              passive[j] = 0;
              value[j] = 0.0;
            }
          }
        }
        trial = fit(passive, candidate);
      }
      for (std::size_t j = 0; j < count; ++j) {
        value[j] = passive[j] ? candidate[j] : 0.0;
      }
      r = trial;
    }
    return r;
  }

private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct SignedMultiplier
  {
    bool isBound;
    Eigen::Index index; // the row's column in A, or the bound's variable
  };
  Eigen::VectorXd const& m_b;
  Eigen::MatrixXd const& m_rows;
  std::vector<int> const& m_boundState;
  std::vector<std::size_t> m_signedOfRow;
  std::vector<SignedMultiplier> m_signed;

  // The component of r along the column of signed multiplier j.
  double along(std::size_t j, Eigen::VectorXd const& r) const
  {
    SignedMultiplier const& s = m_signed[j];
    return s.isBound ? m_boundState[static_cast<std::size_t>(s.index)] * r(s.index) : m_rows.col(s.index).dot(r);
  }

  // The least-squares fit with the free and the passive signed multipliers: their values go to
  // `candidate` (0 for the others); returns r.
  Eigen::VectorXd fit(std::vector<char> const& passive, std::vector<double>& candidate) const
  {
    const Eigen::Index n = m_b.size();
    std::vector<char> held(static_cast<std::size_t>(n), 0);
    for (Eigen::Index i = 0; i < n; ++i) {
      held[static_cast<std::size_t>(i)] = m_boundState[static_cast<std::size_t>(i)] == 2;
    }
    for (std::size_t j = 0; j < m_signed.size(); ++j) {
      if (m_signed[j].isBound && passive[j]) {
        held[static_cast<std::size_t>(m_signed[j].index)] = 1;
      }
    }
    std::vector<Eigen::Index> equations, columns;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!held[static_cast<std::size_t>(i)]) {
        equations.push_back(i);
      }
    }
    // A row whose part on the equations is rounding (at most 1e-12 of its largest entry) takes
    // no part; its multiplier stays 0.
    for (Eigen::Index c = 0; c < m_rows.cols(); ++c) {
      const std::size_t j = m_signedOfRow[static_cast<std::size_t>(c)];
      if ((j == kNone || passive[j]) && !equations.empty() && m_rows(equations, c).cwiseAbs().maxCoeff() > 1e-12) {
        columns.push_back(c);
      }
    }
    // The minimum-norm solution over the columns scaled to norm 1 on the equations, those
    // dependent to 1e-10 counted as dependent: copies and multiples of rows share a multiplier
    // instead of cancelling with huge values on rounding errors.
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(columns.size()));
    if (!columns.empty()) {
      Eigen::MatrixXd system = m_rows(equations, columns);
      const Eigen::VectorXd norms = system.colwise().norm().transpose();
      system *= norms.cwiseInverse().asDiagonal();
      Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition(system.rows(), system.cols());
      decomposition.setThreshold(1e-10);
      decomposition.compute(system);
      mu = decomposition.solve(-m_b(equations)).cwiseQuotient(norms);
    }
    Eigen::VectorXd r = m_b;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      r += mu(static_cast<Eigen::Index>(c)) * m_rows.col(columns[c]);
    }
    std::fill(candidate.begin(), candidate.end(), 0.0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::size_t j = m_signedOfRow[static_cast<std::size_t>(columns[c])];
      if (j != kNone) {
        candidate[j] = mu(static_cast<Eigen::Index>(c));
      }
    }
    for (std::size_t j = 0; j < m_signed.size(); ++j) {
      if (m_signed[j].isBound && passive[j]) {
        const Eigen::Index i = m_signed[j].index;
        candidate[j] = -m_boundState[static_cast<std::size_t>(i)] * r(i);
      }
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      if (held[static_cast<std::size_t>(i)]) {
        r(i) = 0.0;
      }
    }
    return r;
  }
};
} // namespace

SlsqpOptimality slsqpOptimality(SlsqpPoint const& point, double activityTolerance)
{
  const std::size_t n = point.x.size();
  const std::size_t rows = point.residuals.size();
  const auto relative = [](double amount, double size) { return amount / std::max(1.0, std::fabs(size)); };

  SlsqpOptimality result;
  const auto finite = [](std::vector<double> const& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  if (!std::isfinite(point.objective) || !finite(point.x) || !finite(point.gradient) || !finite(point.residuals) ||
      !finite(point.rowGradients)) {
    result.stationarity = result.infeasibility = std::numeric_limits<double>::infinity();
    return result;
  }
  // Activity of the bounds: 0 free, -1 at the lower, +1 at the upper bound, 2 fixed (or within
  // the threshold of both).
  std::vector<int> boundState(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = point.x[i];
    const double lower = point.lower[i];
    const double upper = point.upper[i];
    if (std::isfinite(lower)) {
      result.infeasibility = std::max(result.infeasibility, relative(lower - x, lower));
    }
    if (std::isfinite(upper)) {
      result.infeasibility = std::max(result.infeasibility, relative(x - upper, upper));
    }
    const bool atLower = std::isfinite(lower) && relative(x - lower, lower) <= activityTolerance;
    const bool atUpper = std::isfinite(upper) && relative(upper - x, upper) <= activityTolerance;
    boundState[i] = lower == upper || (atLower && atUpper) ? 2 : atLower ? -1 : atUpper ? 1 : 0;
  }
  // Active rows, each scaled to a largest entry of 1 in the coordinates x_i / max(1, |x_i|).
  Eigen::VectorXd scale(static_cast<Eigen::Index>(n));
  Eigen::VectorXd gradient(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    scale(e) = std::max(1.0, std::fabs(point.x[i]));
    gradient(e) = point.gradient[i] * scale(e);
  }
  std::vector<std::size_t> active;
  for (std::size_t k = 0; k < rows; ++k) {
    const double r = point.residuals[k];
    result.infeasibility =
        std::max(result.infeasibility, relative(point.isEquality[k] ? std::fabs(r) : std::max(r, 0.0),
                                                point.boundSizes[k]));
    // A row that does not depend on x carries no multiplier.
    const bool isActive = point.isEquality[k] || relative(-r, point.boundSizes[k]) <= activityTolerance;
    const bool dependsOnX = std::any_of(point.rowGradients.begin() + static_cast<std::ptrdiff_t>(k * n),
                                        point.rowGradients.begin() + static_cast<std::ptrdiff_t>((k + 1) * n),
                                        [](double v) { return v != 0.0; });
    if (isActive && dependsOnX) {
      active.push_back(k);
    }
  }
  Eigen::MatrixXd activeRows(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(active.size()));
  std::vector<bool> rowIsSigned(active.size());
  for (std::size_t c = 0; c < active.size(); ++c) {
    const std::size_t k = active[c];
    auto column = activeRows.col(static_cast<Eigen::Index>(c));
    for (std::size_t i = 0; i < n; ++i) {
      column(static_cast<Eigen::Index>(i)) = point.rowGradients[k * n + i] * scale(static_cast<Eigen::Index>(i));
    }
    column /= column.cwiseAbs().maxCoeff();
    rowIsSigned[c] = !point.isEquality[k];
  }
  const Eigen::VectorXd r = LagrangianFit(gradient, activeRows, rowIsSigned, boundState).residual();
  result.stationarity = (n > 0 ? r.cwiseAbs().maxCoeff() : 0.0) / std::max(1.0, std::fabs(point.objective));
  return result;
}

SlsqpOptimalityCheck checkSlsqpOptimality(SlsqpPoint const& point, double constraintTolerance)
{
  SlsqpOptimalityCheck check;
  check.optimality = slsqpOptimality(point, kSlsqpActivityTolerance);
  check.feasibilityTolerance = std::max(kSlsqpFeasibilityTolerance, constraintTolerance);
  check.optimal = check.optimality.stationarity <= kSlsqpStationarityTolerance &&
                  check.optimality.infeasibility <= check.feasibilityTolerance;
  return check;
}
