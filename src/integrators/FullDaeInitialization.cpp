/*
 * Brings a DAE model to a consistent point in two independent solves: a nonlinear one for the
 * algebraic variables and a linear one for the derivatives of the differential states. Both read
 * from and write to the eso, evaluate the residuals again afterwards and return a status with the
 * largest absolute residual. The object itself holds only the two solvers and the tolerance, so a
 * call depends on the values the eso has at that moment.
 */
#include "integrators/FullDaeInitialization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/CsTripletMatrix.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

namespace {

bool contains(utils::Array<int> const& list, int value)
{
  for (unsigned k = 0; k < list.size; ++k) {
    if (list.data[k] == value) {
      return true;
    }
  }
  return false;
}

// NaN compares false with everything, so a failed evaluation can't pass the early exit of
// initializeAlgebraicVariables, and statusOf turns it into 2.
constexpr double kUnknownResidual = std::numeric_limits<double>::quiet_NaN();

// Maps a negative count to 0, which would otherwise wrap to a huge unsigned array size.
unsigned count(int n)
{
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

}  // namespace

// A solver result of 1 becomes 2 and other nonzero results pass through. After a successful solve
// the residual decides: 1e-8 against a tolerance of 1e-10 gives 3, while an error equal to the
// tolerance gives 0.
int FullDaeInitialization::statusOf(int result, double err, double tolerance)
{
  if (result != 0) {
    return result == 1 ? 2 : result;
  }
  // A residual that is not finite (or could not be evaluated) is no consistent point.
  if (!std::isfinite(err)) {
    // Has to come before the comparison below, where NaN > tolerance is false and would report
    // success.
    return 2;
  }
  return err > tolerance ? 3 : 0;
}

double FullDaeInitialization::residualError(int evaluationStatus, utils::Array<double> const& residuals) const
{
  return evaluationStatus == 0 ? getMaxAbsError(residuals) : kUnknownResidual;
}

FullDaeInitialization::FullDaeInitialization(std::shared_ptr<LinearSolver> const& linSolver,
                                             std::shared_ptr<NonLinearSolver> const& nonLinSolver,
                                             double maximumErrorTolerance)
    : m_nonLinSolver(nonLinSolver), m_linSolver(linSolver),
      m_maxErrorTolerance(maximumErrorTolerance)
{
}

double FullDaeInitialization::getMaxAbsError(utils::Array<double> const& values) const
{
  if (values.size == 0) {
    return 0.0;
  }
  double largest = values.data[0];
  double smallest = values.data[0];
  for (unsigned k = 0; k < values.size; ++k) {
    // std::max and std::min would drop a NaN.
    if (std::isnan(values.data[k])) {
      return values.data[k];
    }
    largest = std::max(largest, values.data[k]);
    smallest = std::min(smallest, values.data[k]);
  }
  // For the values -3 and 2, largest is 2 and smallest is -3, so the result is max(2, 3) = 3.
  return std::max(largest, -smallest);
}

std::vector<int>
FullDaeInitialization::getTripletIndices(std::shared_ptr<GenericEso> const& eso,
                                         utils::Array<int> const& algVarIndices,
                                         utils::Array<int> const& algEqnIndices) const
{
  const int n = eso->getNumNonZeroes();
  utils::Array<int> rows(count(n), 0);
  utils::Array<int> cols(count(n), 0);
  eso->getJacobianStruct(n, rows.data, cols.data);
  std::vector<int> result;
  for (int k = 0; k < n; ++k) {
    if (contains(algVarIndices, cols.data[k]) && contains(algEqnIndices, rows.data[k])) {
      // Keeps the position in the eso's nonzero list, not the row or column. With entries (0,0),
      // (1,2), (2,2) as (row, column), equations {1, 2} and variable {2}, the result is {1, 2}.
      result.push_back(k);
    }
  }
  return result;
}

std::pair<int, double>
FullDaeInitialization::initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const
{
  const int nEq = eso->getNumAlgEquations();
  const int nVar = eso->getNumAlgebraicVariables();
  utils::Array<int> algEqnIndices(count(nEq), 0);
  eso->getAlgEquationIndex(nEq, algEqnIndices.data);
  utils::Array<double> residuals(count(nEq), 0.0);
  double err = residualError(eso->getResiduals(nEq, residuals.data, algEqnIndices.data), residuals);
  // Strict, so an error equal to the tolerance still goes to the solver.
  if (m_maxErrorTolerance > err) {
    return {0, err};
  }

  utils::Array<int> algVarIndices(count(nVar), 0);
  eso->getAlgebraicIndex(nVar, algVarIndices.data);
  utils::Array<double> x(count(nVar), 0.0);
  eso->getAlgebraicVariableValues(nVar, x.data);
  const std::vector<int> positions = getTripletIndices(eso, algVarIndices, algEqnIndices);
  utils::Array<unsigned int> triplets(static_cast<unsigned>(positions.size()));
  for (std::size_t k = 0; k < positions.size(); ++k) {
    triplets.data[k] = static_cast<unsigned int>(positions[k]);
  }
  const int result = m_nonLinSolver->solve(eso, x, algEqnIndices, algVarIndices, triplets);
  // Written back whatever the solver returned, because the residuals below are evaluated at the
  // values stored in the eso.
  eso->setAlgebraicVariableValues(nVar, x.data);

  std::fill_n(residuals.data, residuals.size, 0.0);
  err = residualError(eso->getAlgebraicResiduals(nEq, residuals.data), residuals);
  return {statusOf(result, err, m_maxErrorTolerance), err};
}

std::pair<int, double>
FullDaeInitialization::initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const
{
  const int nD = eso->getNumDiffEquations();
  std::shared_ptr<CsTripletMatrix> bMatrix = getBMatrix(eso);
  utils::Array<double> rhs(count(nD), 0.0);
  // rhs is still all zero here, so the residuals that follow lack the derivative terms and their
  // negative is the right-hand side. For a residual 2y' - 6 this gives -6, rhs = 6 and y' = 3.
  eso->setDerivativeValues(nD, rhs.data);
  utils::Array<double> residuals(count(nD), 0.0);
  if (eso->getDifferentialResiduals(nD, residuals.data) != 0) {
    // Without the residuals there is no right-hand side to solve for.
    return {2, kUnknownResidual};
  }
  for (int k = 0; k < nD; ++k) {
    rhs.data[k] = -residuals.data[k];
  }
  // Solves in place: rhs goes in as the right-hand side and comes back as the derivatives.
  const int result = m_linSolver->solve(bMatrix, rhs);
  eso->setDerivativeValues(nD, rhs.data);

  std::fill_n(residuals.data, residuals.size, 0.0);
  const double err = residualError(eso->getDifferentialResiduals(nD, residuals.data), residuals);
  return {statusOf(result, err, m_maxErrorTolerance), err};
}
