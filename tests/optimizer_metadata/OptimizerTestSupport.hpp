#pragma once

// Stages over compiled fixture models, a hand-driven forward sweep that fills their grid-point
// records, and dense views of triplet matrices.

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "stage_metadata/AdjointSupport.hpp"
#include "stage_metadata/StageTestSupport.hpp"
#include "stage_metadata/StatePointConstraint.hpp"

namespace otest
{
using stest::kelm;
using stest::makeControl;
using stest::makeGrid;
using stest::userInitial;

// A stage whose active sensitivity parameters the sweep can see.
using SweepStage = stest::ReverseStage;

// Integrates the stage with explicit Euler steps, m per grid step, sensitivities alongside. The
// recorded values are those of this discretization, so finite differences of them match the
// recorded gradients.
inline void eulerSweep(SweepStage& stage, int m = 40) { stest::forwardEuler(stage, m); }

// The matrix as rows x cols doubles (positions without an entry 0).
inline std::vector<std::vector<double>> dense(CsTripletMatrix const& matrix)
{
  const cs_sparse* A = matrix.get_matrix_ptr();
  std::vector<std::vector<double>> out(static_cast<std::size_t>(A->m), std::vector<double>(static_cast<std::size_t>(A->n), 0.0));
  for (int k = 0; k < A->nz; ++k) {
    out[static_cast<std::size_t>(A->i[k])][static_cast<std::size_t>(A->p[k])] = A->x[k];
  }
  return out;
}

// The (row, column) pairs of the entries, in stored order.
inline std::vector<std::pair<int, int>> entries(CsTripletMatrix const& matrix)
{
  const cs_sparse* A = matrix.get_matrix_ptr();
  std::vector<std::pair<int, int>> out;
  for (int k = 0; k < A->nz; ++k) {
    out.emplace_back(A->i[k], A->p[k]);
  }
  return out;
}

inline int rows(CsTripletMatrix const& matrix) { return matrix.get_matrix_ptr()->m; }
inline int cols(CsTripletMatrix const& matrix) { return matrix.get_matrix_ptr()->n; }

// A fresh matrix with the same structure and values.
inline std::shared_ptr<CsTripletMatrix> copyOf(CsTripletMatrix const& matrix)
{
  const cs_sparse* A = matrix.get_matrix_ptr();
  const int dummy = 0;
  const double zero = 0.0;
  return std::make_shared<SortedCsTripletMatrix>(A->m, A->n, A->nz, A->nz ? A->i : &dummy, A->nz ? A->p : &dummy,
                                                 A->nz ? A->x : &zero);
}

// Central differences of f (a vector function) with respect to each of n coordinates moved by
// move(j, delta); column j holds the derivatives with respect to coordinate j.
inline std::vector<std::vector<double>> centralDifferences(std::size_t n, std::function<void(std::size_t, double)> move,
                                                           std::function<std::vector<double>()> f, double eps = 1e-6)
{
  std::vector<std::vector<double>> columns;
  for (std::size_t j = 0; j < n; ++j) {
    move(j, eps);
    std::vector<double> plus = f();
    move(j, -2 * eps);
    std::vector<double> minus = f();
    move(j, eps);
    std::vector<double> column(plus.size());
    for (std::size_t i = 0; i < plus.size(); ++i) {
      column[i] = (plus[i] - minus[i]) / (2 * eps);
    }
    columns.push_back(column);
  }
  return columns;
}

inline std::vector<double> toVector(utils::Array<double> const& a) { return std::vector<double>(a.data, a.data + a.size); }

// The NLP's decision variables, in model units or scaled.
inline std::vector<double> decisionVariables(OptimizerMetaData const& nlp, bool scaled = false)
{
  utils::Array<double> v(nlp.getOptProbDim().numDecVars, 0.0);
  if (scaled) {
    nlp.getScaledDecVarValues(v);
  } else {
    nlp.getDecVarValues(v);
  }
  return toVector(v);
}

// Sets them from model-unit or scaled values.
inline void setDecisionVariables(OptimizerMetaData& nlp, std::vector<double> const& v, bool scaled = false)
{
  utils::Array<double> a(static_cast<unsigned>(v.size()), v.data());
  if (scaled) {
    nlp.setUnscaledDecVarValues(a);
  } else {
    nlp.setDecVarValues(a);
  }
}

// A point constraint (or objective) on one model variable.
inline StatePointConstraint pointConstraint(unsigned esoIndex, double time, double lower = -1e10, double upper = 1e10)
{
  StatePointConstraint c;
  c.setEsoIndex(esoIndex);
  c.setTime(time);
  c.setLowerBound(lower);
  c.setUpperBound(upper);
  return c;
}
} // namespace otest
