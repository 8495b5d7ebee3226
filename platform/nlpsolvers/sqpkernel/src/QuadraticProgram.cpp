#include "sqpkernel/QuadraticProgram.hpp"

#include <cmath>
#include <limits>

namespace sqpkernel
{
namespace
{
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double machineEps = std::numeric_limits<double>::epsilon();

// State of the dual method. With G = L L', J starts as L^-T; the first iq columns of J span the
// normals of the active constraints (in the metric of G), the others their complement, and the
// upper triangle R relates the two: J' N = [R; 0] for the active normals N.
class DualActiveSet
{
public:
  DualActiveSet(QpProblem const& qp, Eigen::MatrixXd J)
      : m_qp(qp), m_n(static_cast<int>(J.rows())), m_J(std::move(J)), m_R(Eigen::MatrixXd::Zero(m_n, m_n)),
        m_d(m_n), m_z(m_n), m_r(m_n), m_u(Eigen::VectorXd::Zero(m_n + 1)), m_active(m_n + 1, -1),
        m_isActive(static_cast<std::size_t>(qp.C.rows()), false)
  {
  }

  QpSolution run(Eigen::VectorXd x)
  {
    const int k = static_cast<int>(m_qp.C.rows());
    // Equalities first: they keep the leading positions of the active set for good.
    for (int i = 0; i < k; ++i) {
      if (!m_qp.equality[static_cast<std::size_t>(i)]) {
        continue;
      }
      const Eigen::VectorXd np = m_qp.C.row(i).transpose();
      directions(np);
      const double zn = m_z.dot(np);
      const double t = hasPrimalDirection() ? (m_qp.b(i) - np.dot(x)) / zn : 0.0;
      x += t * m_z;
      m_u(m_iq) = t;
      m_u.head(m_iq) -= t * m_r.head(m_iq);
      m_active[static_cast<std::size_t>(m_iq)] = i;
      if (!addConstraint()) {
        return {QpStatus::Failed, x, {}};
      }
      m_isActive[static_cast<std::size_t>(i)] = true;
    }
    m_numEqualities = m_iq;

    const int limit = 50 * (m_n + k) + 100;
    for (int iteration = 0;; ++iteration) {
      if (iteration > limit) {
        return {QpStatus::Failed, x, {}};
      }
      const int p = mostViolated(x);
      if (p < 0) {
        return {QpStatus::Optimal, x, multipliers(k)};
      }
      const Eigen::VectorXd np = m_qp.C.row(p).transpose();
      double slack = np.dot(x) - m_qp.b(p);
      m_u(m_iq) = 0.0;
      m_active[static_cast<std::size_t>(m_iq)] = p;
      for (int inner = 0;; ++inner) {
        if (inner > limit) {
          return {QpStatus::Failed, x, {}};
        }
        directions(np);
        // Largest dual step that keeps the active inequality multipliers non-negative.
        double t1 = inf;
        int leaving = -1;
        for (int j = m_numEqualities; j < m_iq; ++j) {
          if (m_r(j) > 0.0 && m_u(j) / m_r(j) < t1) {
            t1 = m_u(j) / m_r(j);
            leaving = j;
          }
        }
        // Step that satisfies constraint p.
        const double t2 = hasPrimalDirection() ? -slack / m_z.dot(np) : inf;
        const double t = std::min(t1, t2);
        if (t == inf) {
          return {QpStatus::Infeasible, x, {}};
        }
        m_u.head(m_iq) -= t * m_r.head(m_iq);
        m_u(m_iq) += t;
        if (t2 == inf) {
          // Only a dual step: drop the blocking constraint and try again.
          m_isActive[static_cast<std::size_t>(m_active[static_cast<std::size_t>(leaving)])] = false;
          deleteConstraint(leaving);
          continue;
        }
        x += t * m_z;
        if (t == t2) {
          if (!addConstraint()) {
            return {QpStatus::Failed, x, {}};
          }
          m_isActive[static_cast<std::size_t>(p)] = true;
          break;
        }
        m_isActive[static_cast<std::size_t>(m_active[static_cast<std::size_t>(leaving)])] = false;
        deleteConstraint(leaving);
        slack = np.dot(x) - m_qp.b(p);
      }
    }
  }

private:
  // d = J' np, z = primal step direction, r = dual step direction of the active set.
  void directions(Eigen::VectorXd const& np)
  {
    m_d = m_J.transpose() * np;
    m_z = m_J.rightCols(m_n - m_iq) * m_d.tail(m_n - m_iq);
    for (int i = m_iq - 1; i >= 0; --i) {
      double sum = 0.0;
      for (int j = i + 1; j < m_iq; ++j) {
        sum += m_R(i, j) * m_r(j);
      }
      m_r(i) = (m_d(i) - sum) / m_R(i, i);
    }
  }

  // A normal in the span of the active normals leaves no primal direction.
  bool hasPrimalDirection() const
  {
    return m_iq < m_n && m_d.tail(m_n - m_iq).norm() > 1e-12 * std::max(1.0, m_d.norm());
  }

  int mostViolated(Eigen::VectorXd const& x) const
  {
    int p = -1;
    double worst = 0.0;
    for (int i = 0; i < m_qp.C.rows(); ++i) {
      if (m_qp.equality[static_cast<std::size_t>(i)] || m_isActive[static_cast<std::size_t>(i)]) {
        continue;
      }
      const double norm = m_qp.C.row(i).norm();
      const double slack = m_qp.C.row(i).dot(x) - m_qp.b(i);
      const double tolerance = 1e-13 * (1.0 + std::fabs(m_qp.b(i)) + norm * x.lpNorm<Eigen::Infinity>());
      if (slack < -tolerance && norm > 0.0 && slack / norm < worst) {
        worst = slack / norm;
        p = i;
      }
    }
    return p;
  }

  Eigen::VectorXd multipliers(int k) const
  {
    Eigen::VectorXd u = Eigen::VectorXd::Zero(k);
    for (int j = 0; j < m_iq; ++j) {
      u(m_active[static_cast<std::size_t>(j)]) = m_u(j);
    }
    return u;
  }

  // Rotates d so that only its first iq + 1 entries are non-zero (the rotations applied to J) and
  // appends it to R as the new active constraint.
  bool addConstraint()
  {
    if (m_iq >= m_n) {
      return false;
    }
    for (int j = m_n - 1; j >= m_iq + 1; --j) {
      double cc = m_d(j - 1);
      double ss = m_d(j);
      const double h = std::hypot(cc, ss);
      if (h == 0.0) {
        continue;
      }
      m_d(j) = 0.0;
      ss /= h;
      cc /= h;
      if (cc < 0.0) {
        cc = -cc;
        ss = -ss;
        m_d(j - 1) = -h;
      } else {
        m_d(j - 1) = h;
      }
      const double xny = ss / (1.0 + cc);
      for (int k = 0; k < m_n; ++k) {
        const double t1 = m_J(k, j - 1);
        const double t2 = m_J(k, j);
        m_J(k, j - 1) = t1 * cc + t2 * ss;
        m_J(k, j) = xny * (t1 + m_J(k, j - 1)) - t2;
      }
    }
    ++m_iq;
    for (int i = 0; i < m_iq; ++i) {
      m_R(i, m_iq - 1) = m_d(i);
    }
    if (std::fabs(m_d(m_iq - 1)) <= machineEps * m_Rnorm) {
      return false;
    }
    m_Rnorm = std::max(m_Rnorm, std::fabs(m_d(m_iq - 1)));
    return true;
  }

  // Removes the active constraint at position q (the constraint being added, at position iq,
  // moves down with the others) and restores the triangle of R by rotations, applied to J too.
  void deleteConstraint(int q)
  {
    for (int i = q; i < m_iq - 1; ++i) {
      m_active[static_cast<std::size_t>(i)] = m_active[static_cast<std::size_t>(i + 1)];
      m_u(i) = m_u(i + 1);
      m_R.col(i) = m_R.col(i + 1);
    }
    m_active[static_cast<std::size_t>(m_iq - 1)] = m_active[static_cast<std::size_t>(m_iq)];
    m_u(m_iq - 1) = m_u(m_iq);
    m_active[static_cast<std::size_t>(m_iq)] = -1;
    m_u(m_iq) = 0.0;
    m_R.col(m_iq - 1).setZero();
    --m_iq;
    for (int j = q; j < m_iq; ++j) {
      double cc = m_R(j, j);
      double ss = m_R(j + 1, j);
      const double h = std::hypot(cc, ss);
      if (h == 0.0) {
        continue;
      }
      cc /= h;
      ss /= h;
      m_R(j + 1, j) = 0.0;
      if (cc < 0.0) {
        m_R(j, j) = -h;
        cc = -cc;
        ss = -ss;
      } else {
        m_R(j, j) = h;
      }
      const double xny = ss / (1.0 + cc);
      for (int k = j + 1; k < m_iq; ++k) {
        const double t1 = m_R(j, k);
        const double t2 = m_R(j + 1, k);
        m_R(j, k) = t1 * cc + t2 * ss;
        m_R(j + 1, k) = xny * (t1 + m_R(j, k)) - t2;
      }
      for (int k = 0; k < m_n; ++k) {
        const double t1 = m_J(k, j);
        const double t2 = m_J(k, j + 1);
        m_J(k, j) = t1 * cc + t2 * ss;
        m_J(k, j + 1) = xny * (m_J(k, j) + t1) - t2;
      }
    }
  }

  QpProblem const& m_qp;
  int m_n;
  Eigen::MatrixXd m_J;
  Eigen::MatrixXd m_R;
  Eigen::VectorXd m_d, m_z, m_r;
  Eigen::VectorXd m_u;
  std::vector<int> m_active;
  std::vector<bool> m_isActive;
  int m_iq = 0;
  int m_numEqualities = 0;
  double m_Rnorm = 1.0;
};
} // namespace

QpSolution solveQp(QpProblem const& qp)
{
  const Eigen::Index n = qp.G.rows();
  Eigen::LLT<Eigen::MatrixXd> cholesky(qp.G);
  if (cholesky.info() != Eigen::Success) {
    return {QpStatus::Failed, Eigen::VectorXd::Zero(n), {}};
  }
  const Eigen::MatrixXd upper = cholesky.matrixU();
  Eigen::MatrixXd J = upper.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(n, n));
  if (!J.allFinite()) {
    return {QpStatus::Failed, Eigen::VectorXd::Zero(n), {}};
  }
  const Eigen::VectorXd start = -cholesky.solve(qp.a);
  return DualActiveSet(qp, std::move(J)).run(start);
}
} // namespace sqpkernel
