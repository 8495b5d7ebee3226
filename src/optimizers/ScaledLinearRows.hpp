#pragma once

#include <memory>
#include <vector>

#include "foundation/CsTripletMatrix.hpp"
#include "optimizers/OptimizationProblem.hpp"

// The linear rows a x of a problem in the scaled coordinates xs of its decision variables, in which
// the solvers work: x = offset + scale * xs, so a x = a offset + (a * scale) xs. The map is read off
// the problem's own unscaling at xs = 0 and xs = 1; the problem's decision variables are set back
// afterwards. Without linear rows nothing is measured and the map is the identity.
class ScaledLinearRows
{
public:
  explicit ScaledLinearRows(OptimizationProblem& problem);

  // dx / dxs of every decision variable.
  std::vector<double> const& columnScales() const { return m_scale; }
  // x at xs = 0.
  std::vector<double> const& columnOffsets() const { return m_offset; }
  // A copy of the linear structure (entries in its order; an empty q x n matrix when there is none)
  // with every coefficient times the scale of its column.
  std::shared_ptr<CsTripletMatrix> coefficients() const { return m_coefficients; }
  // The value of each row at xs = 0, which a solver that forms a xs itself must take off the
  // row's bounds.
  std::vector<double> const& rowOffsets() const { return m_rowOffset; }
  // Takes the row offsets off the bounds of the linear rows; bounds of 1e20 or more in size stay,
  // as solvers read them as absent.
  void shiftBounds(double* lower, double* upper) const;

private:
  std::vector<double> m_scale;
  std::vector<double> m_offset;
  std::vector<double> m_rowOffset;
  std::shared_ptr<CsTripletMatrix> m_coefficients;
};
