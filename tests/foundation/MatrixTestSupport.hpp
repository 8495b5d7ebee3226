#pragma once

// Dense reference computations for the sparse matrix tests.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CSparse.hpp"

namespace matrix_test {

// The message of what f throws, or "<nothing thrown>".
inline std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}


using Dense = std::vector<std::vector<double>>;

// Dense form of a triplet structure; duplicate positions are summed.
inline Dense tripletToDense(const cs_sparse* T)
{
  Dense d(static_cast<size_t>(T->m), std::vector<double>(static_cast<size_t>(T->n), 0.0));
  for (int k = 0; k < T->nz; ++k) {
    d[T->i[k]][T->p[k]] += T->x ? T->x[k] : 0.0;
  }
  return d;
}

// Dense form of a compressed-column structure; duplicate positions are summed.
inline Dense cscToDense(const cs_sparse* C)
{
  Dense d(static_cast<size_t>(C->m), std::vector<double>(static_cast<size_t>(C->n), 0.0));
  for (int j = 0; j < C->n; ++j) {
    for (int k = C->p[j]; k < C->p[j + 1]; ++k) {
      d[C->i[k]][j] += C->x[k];
    }
  }
  return d;
}

// Rank by Gaussian elimination with complete pivoting.
inline int denseRank(Dense a, double tol = 1e-10)
{
  const size_t m = a.size();
  const size_t n = m ? a[0].size() : 0;
  int rank = 0;
  for (size_t step = 0; step < std::min(m, n); ++step) {
    size_t pr = step, pc = step;
    double best = 0.0;
    for (size_t i = step; i < m; ++i) {
      for (size_t j = step; j < n; ++j) {
        if (std::fabs(a[i][j]) > best) {
          best = std::fabs(a[i][j]);
          pr = i;
          pc = j;
        }
      }
    }
    if (best <= tol) {
      break;
    }
    std::swap(a[pr], a[step]);
    for (auto& row : a) {
      std::swap(row[pc], row[step]);
    }
    for (size_t i = step + 1; i < m; ++i) {
      const double f = a[i][step] / a[step][step];
      for (size_t j = step; j < n; ++j) {
        a[i][j] -= f * a[step][j];
      }
    }
    ++rank;
  }
  return rank;
}

inline std::vector<double> denseTimes(const Dense& a, const std::vector<double>& x)
{
  std::vector<double> y(a.size(), 0.0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < x.size(); ++j) {
      y[i] += a[i][j] * x[j];
    }
  }
  return y;
}

// Deterministic pseudo-random numbers in [-1, 1).
class Lcg
{
public:
  explicit Lcg(unsigned seed) : m_state(seed) {}
  double next()
  {
    m_state = m_state * 1664525u + 1013904223u;
    return static_cast<double>(m_state >> 8) / static_cast<double>(1u << 23) - 1.0;
  }
  int below(int n) { return static_cast<int>((next() + 1.0) * 0.5 * n) % n; }

private:
  unsigned m_state;
};

} // namespace matrix_test
