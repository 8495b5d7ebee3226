#pragma once

// Random points of problems in SLSQP's form (box bounds, equality rows, inequality rows at most
// 0) that satisfy the first-order optimality conditions exactly: the gradient is built from
// right-signed multipliers of the active rows and bounds. The active columns are linearly
// independent, or dependent (extra active rows in the span of the others). Spoilt copies move a
// multiplier to the wrong sign, a bound variable off its bound or the gradient off the cone; their
// stationarity comes from coneStationarity, which enumerates the supports of the sign-constrained
// multipliers instead of solving a nonnegative least-squares problem.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "optimizers/SlsqpOptimality.hpp"

namespace kkttest
{
enum class Spoil
{
  NONE,
  WRONG_SIGN, // one sign-constrained multiplier of the gradient is negative
  OFF_BOUND,  // a bound variable with a positive multiplier lies 10^-5.5 to 10^-3.3 off its bound
  PERTURBED,  // the gradient moves by a random 10^-3.5 to 10^-1.5 (relative)
};

struct KktPoint
{
  SlsqpPoint point;
  // The active set the point was built with: per variable -1 lower, +1 upper, 2 fixed, 0 none;
  // per row whether it is active.
  std::vector<int> boundState;
  std::vector<bool> rowActive;
  bool everyVariableAtABound = false;
  bool spoilt = false; // whether the spoil found something to act on
};

class KktPointGenerator
{
public:
  explicit KktPointGenerator(unsigned seed) : m_random(seed) {}

  KktPoint next(bool dependent, Spoil spoil)
  {
    KktPoint kkt;
    SlsqpPoint& p = kkt.point;
    const std::size_t n = 2 + static_cast<std::size_t>(uniformInt(0, 4));
    p.x.resize(n);
    p.lower.assign(n, -inf);
    p.upper.assign(n, inf);
    for (double& x : p.x) {
      x = sign() * power(-1.0, 2.5);
    }
    p.objective = sign() * power(-1.0, 3.0);
    const double fSize = std::max(1.0, std::fabs(p.objective));
    kkt.everyVariableAtABound = uniform(0.0, 1.0) < 0.15;
    kkt.boundState.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const double size = std::max(1.0, std::fabs(p.x[i]));
      const double u = uniform(0.0, 1.0);
      const double width = power(-2.0, 2.0) * size;
      if (kkt.everyVariableAtABound || u < 0.45) {
        const int state = u < 0.1 ? 2 : (uniform(0.0, 1.0) < 0.5 ? -1 : 1);
        kkt.boundState[i] = state;
        // On the bound or inside it by at most 1e-9 relative.
        const double inside = uniform(0.0, 1.0) < 0.5 ? 0.0 : 1e-9 * size * uniform(0.0, 1.0);
        if (state == 2) {
          p.lower[i] = p.upper[i] = p.x[i];
        } else if (state == -1) {
          p.lower[i] = p.x[i] - inside;
          p.upper[i] = uniform(0.0, 1.0) < 0.5 ? inf : p.x[i] + width;
        } else {
          p.upper[i] = p.x[i] + inside;
          p.lower[i] = uniform(0.0, 1.0) < 0.5 ? -inf : p.x[i] - width;
        }
      } else if (u < 0.8) {
        p.lower[i] = uniform(0.0, 1.0) < 0.3 ? -inf : p.x[i] - power(-2.0, 2.0) * size;
        p.upper[i] = uniform(0.0, 1.0) < 0.3 ? inf : p.x[i] + power(-2.0, 2.0) * size;
      }
    }

    // Columns of the active set in model units: bound columns first (unit vectors), then rows.
    std::vector<Eigen::VectorXd> columns;
    std::vector<int> kinds; // 0 free (equality row or fixed variable), 1 sign-constrained
    for (std::size_t i = 0; i < n; ++i) {
      if (kkt.boundState[i] != 0) {
        columns.push_back(Eigen::VectorXd::Unit(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(i)) *
                          (kkt.boundState[i] == -1 ? -1.0 : 1.0));
        kinds.push_back(kkt.boundState[i] == 2 ? 0 : 1);
      }
    }
    const std::size_t boundColumns = columns.size();
    // Independent rows fill at most the remaining dimensions.
    const int room = static_cast<int>(n - boundColumns);
    const int equalities = room > 1 ? uniformInt(0, std::min(2, room - 1)) : 0;
    const int inequalities = uniformInt(0, std::min(3, room - equalities));
    for (int k = 0; k < equalities + inequalities; ++k) {
      columns.push_back(randomRow(n));
      kinds.push_back(k < equalities ? 0 : 1);
    }
    if (dependent && columns.size() >= 1) {
      // Extra active inequality rows in the span of the active columns: copies, multiples and
      // combinations of rows and bounds.
      const int extra = uniformInt(1, 3);
      for (int e = 0; e < extra; ++e) {
        Eigen::VectorXd row = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
        const int terms = uniformInt(1, std::min<int>(3, static_cast<int>(columns.size())));
        for (int t = 0; t < terms; ++t) {
          row += normal() * columns[static_cast<std::size_t>(uniformInt(0, static_cast<int>(columns.size()) - 1))];
        }
        if (row.cwiseAbs().maxCoeff() > 1e-3) {
          columns.push_back(row);
          kinds.push_back(1);
        }
      }
    }

    // The gradient from right-signed multipliers: g = -sum mu_j c_j.
    Eigen::VectorXd gradient = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
    std::vector<double> multipliers(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
      double columnSize = 0.0; // the column's largest entry in the coordinates x_i / max(1, |x_i|)
      for (std::size_t i = 0; i < n; ++i) {
        columnSize = std::max(columnSize, std::fabs(columns[j](static_cast<Eigen::Index>(i))) *
                                              std::max(1.0, std::fabs(p.x[i])));
      }
      const double size = fSize / columnSize * power(-1.0, 1.0);
      multipliers[j] = kinds[j] == 0 ? normal() * size : (uniform(0.0, 1.0) < 0.15 ? 0.0 : size);
    }
    if (spoil == Spoil::WRONG_SIGN) {
      std::vector<std::size_t> positive;
      for (std::size_t j = 0; j < columns.size(); ++j) {
        if (kinds[j] == 1 && multipliers[j] > 0.0) {
          positive.push_back(j);
        }
      }
      if (!positive.empty()) {
        multipliers[positive[static_cast<std::size_t>(uniformInt(0, static_cast<int>(positive.size()) - 1))]] *= -1.0;
        kkt.spoilt = true;
      }
    }
    for (std::size_t j = 0; j < columns.size(); ++j) {
      gradient -= multipliers[j] * columns[j];
    }
    if (spoil == Spoil::OFF_BOUND) {
      std::vector<std::size_t> held;
      for (std::size_t j = 0; j < boundColumns; ++j) {
        if (kinds[j] == 1 && multipliers[j] > 0.0) {
          held.push_back(j);
        }
      }
      if (!held.empty()) {
        const std::size_t j = held[static_cast<std::size_t>(uniformInt(0, static_cast<int>(held.size()) - 1))];
        Eigen::Index i = 0;
        columns[j].cwiseAbs().maxCoeff(&i);
        const auto v = static_cast<std::size_t>(i);
        const int state = kkt.boundState[v];
        const double bound = state == -1 ? p.lower[v] : p.upper[v];
        p.x[v] = bound - state * power(-5.5, -3.3) * std::max(1.0, std::fabs(bound));
        kkt.boundState[v] = 0;
        kkt.spoilt = true;
      }
    }
    if (spoil == Spoil::PERTURBED) {
      for (std::size_t i = 0; i < n; ++i) {
        gradient(static_cast<Eigen::Index>(i)) +=
            normal() * fSize / std::max(1.0, std::fabs(p.x[i])) * power(-3.5, -1.5);
      }
      kkt.spoilt = true;
    }
    p.gradient.assign(gradient.data(), gradient.data() + n);

    // Rows: the active ones on their bound (within 1e-9 relative), then inactive inequalities.
    const int inactive = uniformInt(0, 2);
    for (std::size_t j = boundColumns; j < columns.size() + static_cast<std::size_t>(inactive); ++j) {
      const bool active = j < columns.size();
      const Eigen::VectorXd row = active ? columns[j] : randomRow(n);
      const double boundSize = uniform(0.0, 1.0) < 0.2 ? 0.0 : power(-1.0, 3.0);
      const double size = std::max(1.0, boundSize);
      p.rowGradients.insert(p.rowGradients.end(), row.data(), row.data() + n);
      p.isEquality.push_back(active && kinds[j] == 0);
      p.boundSizes.push_back(boundSize);
      p.residuals.push_back(active ? 1e-9 * size * uniform(-1.0, 1.0) : -power(-2.0, 0.0) * size);
      kkt.rowActive.push_back(active);
    }
    return kkt;
  }

private:
  static constexpr double inf = std::numeric_limits<double>::infinity();
  std::mt19937 m_random;

  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(m_random); }
  int uniformInt(int a, int b) { return std::uniform_int_distribution<int>(a, b)(m_random); }
  double normal() { return std::normal_distribution<double>(0.0, 1.0)(m_random); }
  double sign() { return uniform(0.0, 1.0) < 0.5 ? -1.0 : 1.0; }
  // 10 to a uniform power between a and b.
  double power(double a, double b) { return std::pow(10.0, uniform(a, b)); }

  // A row gradient with entries of mixed sizes, about a third of them zero, never all zero.
  Eigen::VectorXd randomRow(std::size_t n)
  {
    Eigen::VectorXd row = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
    row(uniformInt(0, static_cast<int>(n) - 1)) = normal() * power(-1.0, 1.0);
    for (Eigen::Index i = 0; i < row.size(); ++i) {
      if (uniform(0.0, 1.0) < 0.7) {
        row(i) = normal() * power(-1.0, 1.0);
      }
    }
    return row;
  }
};

// The stationarity of a point with its built active set: max_i |r_i| / max(1, |f|), r the
// shortest vector g + sum mu_j c_j in the coordinates x_i / max(1, |x_i|), with the multipliers of
// equality rows and fixed variables free and those of inequality rows and one-sided bounds at
// least 0. The shortest r belongs to a linearly independent support on which the multipliers are
// the plain least-squares ones, so every such support is visited (depth first, each column added
// by Gram-Schmidt) and the shortest r whose multipliers have the right signs is kept.
class ConeProjection
{
public:
  explicit ConeProjection(KktPoint const& kkt) : m_n(kkt.point.x.size())
  {
    SlsqpPoint const& p = kkt.point;
    for (std::size_t i = 0; i < m_n; ++i) {
      m_b.push_back(p.gradient[i] * std::max(1.0, std::fabs(p.x[i])));
    }
    const auto unit = [this](std::size_t i, double sign) {
      std::vector<double> e(m_n, 0.0);
      e[i] = sign;
      return e;
    };
    std::vector<std::vector<double>> freeColumns;
    for (std::size_t i = 0; i < m_n; ++i) {
      const int state = kkt.boundState[i];
      if (state != 0) {
        (state == 2 ? freeColumns : m_signed).push_back(unit(i, state == -1 ? -1.0 : 1.0));
      }
    }
    for (std::size_t k = 0; k < kkt.rowActive.size(); ++k) {
      if (kkt.rowActive[k]) {
        std::vector<double> column(m_n);
        for (std::size_t i = 0; i < m_n; ++i) {
          column[i] = p.rowGradients[k * m_n + i] * std::max(1.0, std::fabs(p.x[i]));
        }
        (p.isEquality[k] ? freeColumns : m_signed).push_back(column);
      }
    }
    for (std::vector<double> const& column : freeColumns) {
      add(column);
    }
    m_freeCount = m_q.size();
    m_best = m_b;
    m_bestNorm = std::numeric_limits<double>::infinity();
    visit(0);
    m_objectiveSize = std::max(1.0, std::fabs(p.objective));
  }

  double stationarity() const
  {
    double largest = 0.0;
    for (double v : m_best) {
      largest = std::max(largest, std::fabs(v));
    }
    return largest / m_objectiveSize;
  }

private:
  std::size_t m_n;
  std::vector<double> m_b;
  std::vector<std::vector<double>> m_signed;
  // The support: orthonormal q_j, and column j = sum_{i <= j} r[j][i] q_i.
  std::vector<std::vector<double>> m_q;
  std::vector<std::vector<double>> m_r;
  std::size_t m_freeCount = 0;
  std::vector<double> m_best;
  double m_bestNorm = 0.0;
  double m_objectiveSize = 1.0;

  static double dot(std::vector<double> const& a, std::vector<double> const& b)
  {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      s += a[i] * b[i];
    }
    return s;
  }

  // Adds the column to the support unless it depends on it (to 1e-10 of its norm).
  bool add(std::vector<double> const& column)
  {
    std::vector<double> v = column;
    std::vector<double> r(m_q.size() + 1, 0.0);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t j = 0; j < m_q.size(); ++j) {
        const double c = dot(m_q[j], v);
        r[j] += c;
        for (std::size_t i = 0; i < m_n; ++i) {
          v[i] -= c * m_q[j][i];
        }
      }
    }
    const double norm = std::sqrt(dot(v, v));
    if (!(norm > 1e-10 * std::sqrt(dot(column, column)))) {
      return false;
    }
    for (double& e : v) {
      e /= norm;
    }
    r.back() = norm;
    m_q.push_back(v);
    m_r.push_back(r);
    return true;
  }

  void visit(std::size_t first)
  {
    // Least-squares multipliers of the support: R mu = -Q^T b, by back substitution.
    const std::size_t size = m_q.size();
    std::vector<double> mu(size);
    for (std::size_t j = 0; j < size; ++j) {
      mu[j] = -dot(m_q[j], m_b);
    }
    for (std::size_t j = size; j-- > 0;) {
      for (std::size_t k = j + 1; k < size; ++k) {
        mu[j] -= m_r[k][j] * mu[k];
      }
      mu[j] /= m_r[j][j];
    }
    double largest = 0.0;
    for (double v : mu) {
      largest = std::max(largest, std::fabs(v));
    }
    bool signsHold = true;
    for (std::size_t j = m_freeCount; j < size; ++j) {
      signsHold = signsHold && mu[j] >= -1e-12 * largest;
    }
    if (signsHold) {
      std::vector<double> r = m_b;
      for (std::size_t j = 0; j < size; ++j) {
        const double c = dot(m_q[j], m_b);
        for (std::size_t i = 0; i < m_n; ++i) {
          r[i] -= c * m_q[j][i];
        }
      }
      const double norm = std::sqrt(dot(r, r));
      if (norm < m_bestNorm) {
        m_bestNorm = norm;
        m_best = r;
      }
    }
    for (std::size_t j = first; j < m_signed.size(); ++j) {
      if (add(m_signed[j])) {
        visit(j + 1);
        m_q.pop_back();
        m_r.pop_back();
      }
    }
  }
};

inline double coneStationarity(KktPoint const& kkt) { return ConeProjection(kkt).stationarity(); }
} // namespace kkttest
