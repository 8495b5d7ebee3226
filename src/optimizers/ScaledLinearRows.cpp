/*
 * Works out the affine map from scaled to unscaled decision variables and rewrites the linear rows
 * in the scaled coordinates. The constructor measures the map by sending two trial points through
 * the problem, then derives the scaled coefficients and each row's constant part from it.
 * shiftBounds later moves that constant part over to a caller's bounds.
 */
#include "optimizers/ScaledLinearRows.hpp"

#include <cmath>

#include "foundation/CSparse.hpp"

ScaledLinearRows::ScaledLinearRows(OptimizationProblem& problem)
{
  OptimizerProblemDimensions const& dim = problem.getOptProbDim();
  const unsigned n = dim.numDecVars;
  m_scale.assign(n, 1.0);
  m_offset.assign(n, 0.0);
  m_rowOffset.assign(dim.numLinConstraints, 0.0);
  const cs_sparse* linear = dim.linJacStructure ? dim.linJacStructure->get_matrix_ptr() : nullptr;
  if (dim.numLinConstraints > 0) {
    utils::Array<double> saved(n, 0.0);
    utils::Array<double> scaled(n, 0.0);
    utils::Array<double> atZero(n, 0.0);
    utils::Array<double> atOne(n, 0.0);
    // The trial points overwrite the problem's variables, so the current values are kept here and
    // put back once both are read.
    problem.getDecVarValues(saved);
    problem.setUnscaledDecVarValues(scaled);
    problem.getDecVarValues(atZero);
    for (unsigned j = 0; j < n; ++j) {
      scaled.data[j] = 1.0;
    }
    problem.setUnscaledDecVarValues(scaled);
    problem.getDecVarValues(atOne);
    problem.setDecVarValues(saved);
    for (unsigned j = 0; j < n; ++j) {
      m_offset[j] = atZero.data[j];
      // The map is affine per variable, so two points fix it: readings of 2 at 0 and 5 at 1 give
      // offset 2 and scale 3.
      m_scale[j] = atOne.data[j] - atZero.data[j];
    }
  }
  const int dummyIndex = 0;
  const double dummyValue = 0.0;
  if (linear == nullptr) {
    m_coefficients = std::make_shared<CsTripletMatrix>(static_cast<int>(dim.numLinConstraints), static_cast<int>(n), 0,
                                                       &dummyIndex, &dummyIndex, &dummyValue);
    return;
  }
  std::vector<double> values(static_cast<std::size_t>(linear->nz));
  for (int k = 0; k < linear->nz; ++k) {
    // The structure is in triplet form, so p holds one column index per entry. With offset 2 and
    // scale 3, a coefficient 4 becomes 12 and adds 8 to its row's offset.
    const std::size_t column = static_cast<std::size_t>(linear->p[k]);
    values[static_cast<std::size_t>(k)] = linear->x[k] * m_scale[column];
    if (static_cast<unsigned>(linear->i[k]) < m_rowOffset.size()) {
      m_rowOffset[static_cast<std::size_t>(linear->i[k])] += linear->x[k] * m_offset[column];
    }
  }
  // Same entries in the same order as the structure.
  m_coefficients = std::make_shared<CsTripletMatrix>(
      linear->m, linear->n, linear->nz, linear->nz ? linear->i : &dummyIndex, linear->nz ? linear->p : &dummyIndex,
      linear->nz ? values.data() : &dummyValue);
}

void ScaledLinearRows::shiftBounds(double* lower, double* upper) const
{
  for (std::size_t k = 0; k < m_rowOffset.size(); ++k) {
    // Each side is tested on its own, so a one-sided row has just its finite side moved: a lower
    // bound 10 with row offset 8 becomes 2.
    if (std::fabs(lower[k]) < 1e20) {
      lower[k] -= m_rowOffset[k];
    }
    if (std::fabs(upper[k]) < 1e20) {
      upper[k] -= m_rowOffset[k];
    }
  }
}
