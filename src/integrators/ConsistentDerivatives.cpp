/*
 * Cuts square blocks out of a stage's Jacobian and mass matrix and solves them with LU to correct
 * algebraic sensitivities and to obtain differential derivatives. The index lists gathered from
 * the model come first, since they choose the rows and columns of each block. Both solvers then
 * follow one path: extract the block, gather a negated right-hand side, solve it in place, and
 * scatter the result into the caller's array only on success. Nothing is kept between calls, so
 * each call factorizes anew.
 */
#include "integrators/ConsistentDerivatives.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace ConsistentDerivatives {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;

std::vector<int> indexList(int count, void (GenericEso::*get)(int, int*), GenericEso& eso)
{
  std::vector<int> list(static_cast<std::size_t>(count));
  // An empty vector may hand out a null data pointer, so the getter is not called for a count of
  // zero.
  if (count > 0) {
    (eso.*get)(count, list.data());
  }
  return list;
}

// The entries of a (times factor) in the rows and columns listed, renumbered by their position
// in the lists; the block is rows.size() x columns.size().
SparseMatrix block(cs_sparse const* a, double factor, std::vector<int> const& rows, std::vector<int> const& columns)
{
  // These inverse maps turn a matrix index into its place in the list, with -1 for indices left
  // out. With rows {4, 2} and columns {3}, the entry at (2, 3) lands at (1, 0). Listed indices
  // must lie within the matrix, as they are used unchecked.
  std::vector<int> rowPosition(static_cast<std::size_t>(a->m), -1);
  std::vector<int> columnPosition(static_cast<std::size_t>(a->n), -1);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    rowPosition[static_cast<std::size_t>(rows[k])] = static_cast<int>(k);
  }
  for (std::size_t k = 0; k < columns.size(); ++k) {
    columnPosition[static_cast<std::size_t>(columns[k])] = static_cast<int>(k);
  }
  std::vector<Eigen::Triplet<double, int>> triplets;
  for (int c = 0; c < a->n; ++c) {
    const int column = columnPosition[static_cast<std::size_t>(c)];
    if (column < 0) {
      continue;
    }
    // Compressed column storage: the entries of column c occupy positions p[c] up to, but not
    // including, p[c + 1].
    for (int e = a->p[c]; e < a->p[c + 1]; ++e) {
      const int row = rowPosition[static_cast<std::size_t>(a->i[e])];
      if (row >= 0) {
        triplets.emplace_back(row, column, factor * a->x[e]);
      }
    }
  }
  SparseMatrix result(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(columns.size()));
  // Triplets may arrive in any row order, as the lists need not be sorted; entries at the same
  // position are summed.
  result.setFromTriplets(triplets.begin(), triplets.end());
  result.makeCompressed();
  return result;
}

Outcome solveSparse(SparseMatrix const& A, Eigen::MatrixXd& B)
{
  Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
  lu.analyzePattern(A);
  lu.factorize(A);
  if (lu.info() != Eigen::Success) {
    return Outcome::NotFactorized;
  }
  // The solution goes into its own matrix, so a failed solve leaves B as it was.
  const Eigen::MatrixXd X = lu.solve(B);
  if (lu.info() != Eigen::Success) {
    return Outcome::NotSolved;
  }
  B = X;
  return Outcome::Done;
}

Outcome solveDense(SparseMatrix const& A, Eigen::MatrixXd& B)
{
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu{Eigen::MatrixXd(A)};
  // A zero (or not finite) pivot: the block is singular, as the sparse factorization reports it.
  for (Eigen::Index k = 0; k < lu.matrixLU().rows(); ++k) {
    const double pivot = lu.matrixLU()(k, k);
    // The negated comparison also catches NaN, which compares false with everything; infinity
    // needs the second test. A tiny nonzero pivot passes.
    if (!(std::abs(pivot) > 0.0) || !std::isfinite(pivot)) {
      return Outcome::NotFactorized;
    }
  }
  const Eigen::MatrixXd X = lu.solve(B);
  B = X;
  return Outcome::Done;
}

} // namespace

Outcome solveBlock(SparseMatrix const& A, Eigen::MatrixXd& B, int denseLimit)
{
  // The shape test precedes the empty case, so a 0 x 0 block with a nonempty right-hand side gives
  // NotSquare, not Done.
  if (A.rows() != A.cols() || A.rows() != B.rows()) {
    return Outcome::NotSquare;
  }
  if (A.rows() == 0) {
    return Outcome::Done;
  }
  return A.rows() <= denseLimit ? solveDense(A, B) : solveSparse(A, B);
}

DaeStructure daeStructureOf(GenericEso& eso)
{
  DaeStructure dae;
  dae.algebraicVariables = indexList(eso.getNumAlgebraicVariables(), &GenericEso::getAlgebraicIndex, eso);
  dae.algebraicEquations = indexList(eso.getNumAlgEquations(), &GenericEso::getAlgEquationIndex, eso);
  dae.differentialVariables =
      indexList(eso.getNumDifferentialVariables(), &GenericEso::getDifferentialIndex, eso);
  dae.differentialEquations = indexList(eso.getNumDiffEquations(), &GenericEso::getDiffEquationIndex, eso);
  // Rows of S and columns of the Jacobian are state positions; the index lists give model indices.
  const std::vector<int> states = indexList(eso.getNumStates(), &GenericEso::getStateIndex, eso);
  // Inverse of the state list: with states {5, 2, 7}, model index 7 maps to position 2.
  std::vector<int> position(static_cast<std::size_t>(std::max(eso.getNumVariables(), 0)), 0);
  for (std::size_t k = 0; k < states.size(); ++k) {
    if (states[k] >= 0 && static_cast<std::size_t>(states[k]) < position.size()) {
      position[static_cast<std::size_t>(states[k])] = static_cast<int>(k);
    }
  }
  // Only the variable lists are translated; the equation lists already serve as row numbers and
  // stay as delivered.
  for (std::vector<int>* list : {&dae.algebraicVariables, &dae.differentialVariables}) {
    for (int& v : *list) {
      v = v >= 0 && static_cast<std::size_t>(v) < position.size() ? position[static_cast<std::size_t>(v)] : 0;
    }
  }
  return dae;
}

Outcome makeAlgebraicSensitivitiesConsistent(IntegratorMetaData& md, DaeStructure const& dae, double* S, int n,
                                             int np)
{
  const auto na = static_cast<Eigen::Index>(dae.algebraicVariables.size());
  if (na == 0 || np == 0) {
    return Outcome::Done;
  }
  // Eigen stores this matrix column after column, the same layout as S, so the metadata can fill
  // it through a plain array.
  Eigen::MatrixXd R(n, np);
  {
    const utils::WrappingArray<double> sens(static_cast<unsigned>(n * np), S);
    utils::WrappingArray<double> rhs(static_cast<unsigned>(R.size()), R.data());
    md.calculateSensitivitiesForward1stOrder(sens, rhs);
  }
  // The right-hand side already contains the interval duration, so the Jacobian block is
  // multiplied by it to match.
  const SparseMatrix A = block(md.getJacobianFstates()->get_matrix_ptr(), md.getIntegrationGridDuration(),
                               dae.algebraicEquations, dae.algebraicVariables);
  Eigen::MatrixXd B(na, np);
  for (int j = 0; j < np; ++j) {
    for (Eigen::Index k = 0; k < na; ++k) {
      B(k, j) = -R(dae.algebraicEquations[static_cast<std::size_t>(k)], j);
    }
  }
  const Outcome outcome = solveBlock(A, B);
  if (outcome != Outcome::Done) {
    return outcome;
  }
  // The solution is a correction, hence added. With a 1 x 1 block of 6, S = 1 and R = 12, X is -2
  // and S becomes -1; the residual falls to 12 + 6 * (-2) = 0.
  for (int j = 0; j < np; ++j) {
    for (Eigen::Index k = 0; k < na; ++k) {
      S[static_cast<std::size_t>(j) * n + dae.algebraicVariables[static_cast<std::size_t>(k)]] += B(k, j);
    }
  }
  return Outcome::Done;
}

Outcome solveDifferentialDerivatives(IntegratorMetaData& md, DaeStructure const& dae, double const* R, double* Y,
                                     int n, int count)
{
  const auto nd = static_cast<Eigen::Index>(dae.differentialVariables.size());
  // Tested before anything else because the loops below index the equations by the count of
  // variables.
  if (static_cast<Eigen::Index>(dae.differentialEquations.size()) != nd) {
    return Outcome::NotSquare;
  }
  if (nd == 0 || count == 0) {
    return Outcome::Done;
  }
  // The factor is 1.0 because y' enters the equations through M without the duration.
  const SparseMatrix M =
      block(md.getMMatrix()->get_matrix_ptr(), 1.0, dae.differentialEquations, dae.differentialVariables);
  Eigen::MatrixXd B(nd, count);
  for (int j = 0; j < count; ++j) {
    for (Eigen::Index k = 0; k < nd; ++k) {
      B(k, j) = -R[static_cast<std::size_t>(j) * n + dae.differentialEquations[static_cast<std::size_t>(k)]];
    }
  }
  const Outcome outcome = solveBlock(M, B);
  if (outcome != Outcome::Done) {
    return outcome;
  }
  // Assigned, not added, so earlier differential entries of Y do not matter. Column j starts at j
  // * n: with n = 5, state 3 of column 2 is element 13.
  for (int j = 0; j < count; ++j) {
    for (Eigen::Index k = 0; k < nd; ++k) {
      Y[static_cast<std::size_t>(j) * n + dae.differentialVariables[static_cast<std::size_t>(k)]] = B(k, j);
    }
  }
  return Outcome::Done;
}

} // namespace ConsistentDerivatives
