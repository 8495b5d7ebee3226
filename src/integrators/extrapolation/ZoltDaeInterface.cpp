/*
 * Adapts the stage metadata to the calls the Zolt core makes, by wrapping the storage of Eigen
 * vectors and matrices as arrays so that results land directly in the caller's buffers. The
 * metadata is shared state: an evaluation first sets the time and passes the states, and calls
 * that take neither, such as the sensitivity right-hand sides or the Jacobian, follow at that
 * point. Second-order adjoints therefore build on the first-order pass, which sizes the outputs
 * and fills their first part. Initial values come from the metadata unless a checkpoint override
 * is set, and sparse matrices are copied with a scale factor.
 */
#include "integrators/extrapolation/ZoltDaeInterface.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "integrators/ConsistentDerivatives.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace {

// Wraps existing storage without copying. The const_cast lets inputs and outputs share one array
// type, so a view of a const argument must only be read. The storage must not be resized while its
// view is in use.
utils::WrappingArray<double> view(double const* data, Eigen::Index count)
{
  return utils::WrappingArray<double>(static_cast<unsigned>(count), const_cast<double*>(data));
}

// True when target is compressed and stores exactly the entries of a, whose columns list
// their rows strictly increasing (no duplicates to sum, nothing to sort).
bool samePattern(const cs_sparse* a, Eigen::SparseMatrix<double, 0, int> const& target)
{
  // The entry counts are compared before the loops, which then index both matrices with the same
  // e.
  if (!target.isCompressed() || target.rows() != a->m || target.cols() != a->n ||
      target.nonZeros() != a->p[a->n]) {
    return false;
  }
  const int* outer = target.outerIndexPtr();
  const int* inner = target.innerIndexPtr();
  for (int j = 0; j < a->n; ++j) {
    if (outer[j] != a->p[j]) {
      return false;
    }
    for (int e = a->p[j]; e < a->p[j + 1]; ++e) {
      if (inner[e] != a->i[e] || (e > a->p[j] && a->i[e] <= a->i[e - 1])) {
        return false;
      }
    }
  }
  return outer[a->n] == a->p[a->n];
}

}  // namespace

// The parameter is empty after the move, so the body tests the member. A failed cast leaves a null
// pointer, which is accepted for first order only; the second-order branches below can thus use
// integratorMetaData2ndOrder without a check.
ZoltDaeInterface::ZoltDaeInterface(std::shared_ptr<IntegratorMetaData> metaData, bool secondOrder)
    : integratorMetaData(std::move(metaData)), secondOrder(secondOrder)
{
  if (integratorMetaData) {
    integratorMetaData2ndOrder =
        std::dynamic_pointer_cast<IntegratorMetaData2ndOrder>(integratorMetaData);
  }
  if (secondOrder && !integratorMetaData2ndOrder) {
    throw std::invalid_argument("Second-order Zolt requires second-order integrator metadata");
  }
}

int ZoltDaeInterface::numStates() const
{
  return integratorMetaData->getGenericEso()->getNumStates();
}

int ZoltDaeInterface::numSens() const
{
  return static_cast<int>(integratorMetaData->getNumCurrentSensitivityParameters());
}

int ZoltDaeInterface::getNumAdjoints() const
{
  // Column 0 is the first-order adjoint and each sweep direction adds one: 3 directions give 4
  // columns.
  if (secondOrder) {
    return 1 + static_cast<int>(integratorMetaData2ndOrder->getNumSweepDirections());
  }
  return static_cast<int>(integratorMetaData->getNumAdjointColumns());
}

int ZoltDaeInterface::getNumQuadratures() const
{
  // Selected positions take precedence in both orders and fix the size of the quadrature vector.
  // Otherwise it is a full table, for example 5 sweep columns and 3 directions give 5 * 4 = 20
  // entries.
  if (lagrangePositions != nullptr) {
    return static_cast<int>(lagrangePositions->size());
  }
  if (secondOrder) {
    // The columns' first-order entries, then one row of them per direction.
    return static_cast<int>(integratorMetaData2ndOrder->getNumSweepColumns()) * getNumAdjoints();
  }
  return static_cast<int>(integratorMetaData->getNumSensitivityParameters()) * getNumAdjoints();
}

void ZoltDaeInterface::evalRightHandSide(double const& t, Eigen::VectorXd const& x,
                                         Eigen::VectorXd& f)
{
  integratorMetaData->setStepCurrentTime(t);
  // The core hands in states of the model's size: no lookup of the model per evaluation.
  const Eigen::Index n = x.size();
  // Resize before taking the view, since resizing may move the storage.
  f.resize(n);
  auto states = view(x.data(), n);
  auto rhs = view(f.data(), n);
  integratorMetaData->calculateRhsStates(states, rhs);
}

void ZoltDaeInterface::evalRightHandSide(double const& t, Eigen::VectorXd const& x,
                                         Eigen::MatrixXd const& S, Eigen::VectorXd& f,
                                         Eigen::MatrixXd& Sdot)
{
  // The state evaluation must come first: the sensitivity call below receives neither time nor
  // states and relies on the point set here.
  evalRightHandSide(t, x, f);
  // S is the core's n x numSens() block: its shape is that of the result.
  Sdot.resize(S.rows(), S.cols());
  auto sens = view(S.data(), S.size());
  auto rhs = view(Sdot.data(), Sdot.size());
  integratorMetaData->calculateSensitivitiesForward1stOrder(sens, rhs);
}

void ZoltDaeInterface::evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& x,
                                                Eigen::MatrixXd const& lambda,
                                                Eigen::MatrixXd& lambdaDot,
                                                Eigen::VectorXd& quadratures)
{
  integratorMetaData->setStepCurrentTime(t);
  const int n = numStates();
  // Sizes and clears all columns. In second order the direction columns and their quadratures stay
  // zero until the overload with S fills them.
  lambdaDot.setZero(n, getNumAdjoints());
  quadratures.setZero(getNumQuadratures());
  auto states = view(x.data(), x.size());
  // First order: every adjoint column (several in a gradient sweep); second order: column 0 here.
  const Eigen::Index columns = secondOrder ? 1 : lambdaDot.cols();
  // Storage is column-major, so the first n * columns values are exactly the leading columns: with
  // n = 10 in second order, values 0 to 9.
  auto adjoints = view(lambda.data(), n * columns);
  auto rhsAdjoints = view(lambdaDot.data(), n * columns);
  if (lagrangePositions != nullptr) {
    std::vector<unsigned> const& first = secondOrder ? firstOrderPositions : *lagrangePositions;
    auto rhsActive = view(quadratures.data(), first.size());
    integratorMetaData->calculateAdjointsReverse1stOrderAt(states, adjoints, rhsAdjoints, first, rhsActive);
    return;
  }
  auto rhsLagrange = view(quadratures.data(), secondOrder ? integratorMetaData2ndOrder->getNumSweepColumns()
                                                          : quadratures.size());
  integratorMetaData->calculateAdjointsReverse1stOrder(states, adjoints, rhsAdjoints, rhsLagrange);
}

// Call again after changing the positions: the vector itself is not copied, but
// firstOrderPositions is derived from its contents here. The vector must outlive its use by the
// evaluations.
void ZoltDaeInterface::setLagrangePositions(std::vector<unsigned> const* positions)
{
  lagrangePositions = positions;
  firstOrderPositions.clear();
  if (positions != nullptr && secondOrder) {
    // The first row: the positions below the first direction's row.
    const unsigned columns = integratorMetaData2ndOrder->getNumSweepColumns();
    for (unsigned p : *positions) {
      // With 5 sweep columns and one direction, positions {1, 3, 6, 8} give {1, 3}. The
      // second-order evaluation expects the same selection in each direction's row, here 6 and 8,
      // so that the size is 2 * (1 + 1) = 4.
      if (p < columns) {
        firstOrderPositions.push_back(p);
      }
    }
  }
}

void ZoltDaeInterface::evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& x,
                                                Eigen::MatrixXd const& S,
                                                Eigen::MatrixXd const& lambda,
                                                Eigen::MatrixXd& lambdaDot,
                                                Eigen::VectorXd& quadratures)
{
  // Sets time and states, sizes both outputs and fills adjoint column 0 and the first quadrature
  // row. It has to run before the second-order part, which writes behind those values. In first
  // order this is the whole result and S is not used.
  evalAdjointRightHandSide(t, x, lambda, lambdaDot, quadratures);
  if (!secondOrder) {
    return;
  }
  const Eigen::Index directions = lambdaDot.cols() - 1;
  const Eigen::Index n = numStates();
  auto states = view(x.data(), x.size());
  auto sens = view(S.data(), S.size());
  auto adjoints = view(lambda.data(), lambda.size());
  // The offset n skips column 0: with n = 10 and 3 directions the view covers values 10 to 39.
  auto rhsAdjoints = view(lambdaDot.data() + n, directions * n);
  if (lagrangePositions != nullptr) {
    const Eigen::Index active = static_cast<Eigen::Index>(firstOrderPositions.size());
    auto rhsActive = view(quadratures.data() + active, directions * active);
    integratorMetaData2ndOrder->calculateAdjointsReverse2ndOrderAt(states, sens, adjoints, rhsAdjoints,
                                                                  firstOrderPositions, rhsActive);
    return;
  }
  const Eigen::Index columns = integratorMetaData2ndOrder->getNumSweepColumns();
  // Starts behind the first-order row: with 5 columns and 3 directions, entries 5 to 19 of 20.
  auto rhsLagrange = view(quadratures.data() + columns, directions * columns);
  integratorMetaData2ndOrder->calculateAdjointsReverse2ndOrder(states, sens, adjoints,
                                                              rhsAdjoints, rhsLagrange);
}

void ZoltDaeInterface::initializeStates(Eigen::VectorXd& x0)
{
  if (initialValuesOverridden) {
    x0 = overrideStates;
    return;
  }
  x0.resize(numStates());
  auto states = view(x0.data(), x0.size());
  utils::WrappingArray<double> noSensitivities;
  integratorMetaData->evaluateInitialValues(states, noSensitivities);
}

// Both checks come before the assignments, so a rejected checkpoint leaves an earlier override as
// it was. The shape of S0 is checked in second order only; the values are copied.
void ZoltDaeInterface::setInitialValuesOverride(Eigen::VectorXd const& x0,
                                                Eigen::MatrixXd const& S0)
{
  if (x0.size() != numStates()) {
    throw std::invalid_argument("Zolt checkpoint has an invalid state size");
  }
  if (secondOrder && (S0.rows() != numStates() || S0.cols() != numSens())) {
    throw std::invalid_argument("Zolt checkpoint has an invalid sensitivity layout");
  }
  overrideStates = x0;
  overrideSensitivities = S0;
  initialValuesOverridden = true;
}

void ZoltDaeInterface::clearInitialValuesOverride()
{
  // Only the flag is reset; the stored values stay but are no longer read.
  initialValuesOverridden = false;
}

void ZoltDaeInterface::evalFinalAdjoints(Eigen::MatrixXd& lambda)
{
  std::vector<double> adjoints;
  integratorMetaData->getAdjoints(adjoints);
  lambda.resize(numStates(), getNumAdjoints());
  // The copy below runs over the whole source vector, so a different length would overrun lambda
  // or leave part of it unset. The values are taken column by column.
  if (static_cast<Eigen::Index>(adjoints.size()) != lambda.size()) {
    throw std::runtime_error("Unexpected Zolt adjoint vector size");
  }
  std::copy(adjoints.begin(), adjoints.end(), lambda.data());
}

// Source must be non-null and in compressed-column form. The result is compressed in both paths,
// and the factor is ignored when patternOnly is set.
void ZoltDaeInterface::copyCscMatrix(std::shared_ptr<CsCscMatrix> const& source,
                                     SparseMatrix& target, double factor, bool patternOnly)
{
  const cs_sparse* a = source->get_matrix_ptr();
  if (samePattern(a, target)) {
    // Same sorted pattern as the last copy: the values are written in place, as the general
    // path below would store them.
    double* values = target.valuePtr();
    const int entries = a->p[a->n];
    for (int e = 0; e < entries; ++e) {
      values[e] = patternOnly ? 1.0 : factor * a->x[e];
    }
    return;
  }
  std::vector<Eigen::Triplet<double, int>> triplets;
  triplets.reserve(static_cast<std::size_t>(a->nzmax));
  for (int j = 0; j < a->n; ++j) {
    for (int e = a->p[j]; e < a->p[j + 1]; ++e) {
      triplets.emplace_back(a->i[e], j, patternOnly ? 1.0 : factor * a->x[e]);
    }
  }
  target.resize(a->m, a->n);
  // Sorts the rows within each column and sums duplicates: entries 2 and 3 at one position become
  // 5 with factor 1.
  target.setFromTriplets(triplets.begin(), triplets.end());
  target.makeCompressed();
}

void ZoltDaeInterface::evalJacobianPattern(SparseMatrix& J)
{
  const int n = numStates();
  // The size test keeps a pattern remembered for another number of states from being returned.
  if (jacobianPatternKnown && lastJacobianPattern.rows() == n && lastJacobianPattern.cols() == n) {
    // The pattern of the last Jacobian evaluated, without evaluating one more at the start
    // point: the core compares every Jacobian it evaluates with the pattern it was built on.
    J = lastJacobianPattern;
    return;
  }
  copyCscMatrix(integratorMetaData->getJacobianFstates(), J, 1.0, true);
  lastJacobianPattern = J;
  jacobianPatternKnown = true;
}

void ZoltDaeInterface::evalJacobianValues(double const& t, Eigen::VectorXd const& x,
                                          SparseMatrix& J)
{
  integratorMetaData->setStepCurrentTime(t);
  jacobianScratch.resize(numStates());
  auto states = view(x.data(), x.size());
  auto rhs = view(jacobianScratch.data(), jacobianScratch.size());
  // The resulting right-hand side is discarded. The call is needed because getJacobianFstates
  // takes no time or states, so the point has to be set beforehand.
  integratorMetaData->calculateRhsStates(states, rhs);
  const std::shared_ptr<CsCscMatrix> jacobian = integratorMetaData->getJacobianFstates();
  // Scaling by the duration matches the normalized time of the right-hand sides: an entry 3 over a
  // duration of 2 becomes 6.
  copyCscMatrix(jacobian, J, integratorMetaData->getIntegrationGridDuration(), false);
  // The remembered pattern is rewritten only when it differs. A source with unsorted rows never
  // compares equal, so its pattern is copied on each call.
  if (!jacobianPatternKnown || !samePattern(jacobian->get_matrix_ptr(), lastJacobianPattern)) {
    lastJacobianPattern = J;
    std::fill(lastJacobianPattern.valuePtr(), lastJacobianPattern.valuePtr() + lastJacobianPattern.nonZeros(), 1.0);
    jacobianPatternKnown = true;
  }
}

void ZoltDaeInterface::evalMassMatrix(SparseMatrix& M)
{
  // The factor flips the sign of each entry: a stored -1 becomes +1 on the left of M y' = f.
  copyCscMatrix(integratorMetaData->getMMatrix(), M, -1.0, false);
}

void ZoltDaeInterface::initializeStatesAndSens(Eigen::VectorXd& x0, Eigen::MatrixXd& S0)
{
  // Override values are returned as they are, without the consistency correction below, so the
  // sensitivities passed in must already be consistent.
  if (initialValuesOverridden) {
    x0 = overrideStates;
    S0 = overrideSensitivities;
    return;
  }
  const int n = numStates();
  const int np = numSens();
  x0.resize(n);
  S0.resize(n, np);
  {
    auto states = view(x0.data(), x0.size());
    auto sens = view(S0.data(), S0.size());
    integratorMetaData->evaluateInitialValues(states, sens);
  }
  std::shared_ptr<GenericEso> eso = integratorMetaData->getGenericEso();
  // Without algebraic variables or parameters there are no algebraic sensitivities to correct.
  if (eso->getNumAlgebraicVariables() == 0 || np == 0) {
    return;
  }
  const ConsistentDerivatives::DaeStructure dae = ConsistentDerivatives::daeStructureOf(*eso);
  // Corrects S0 in place, after the initial values were evaluated into it. Any outcome other than
  // Done throws, so the integration does not start from inconsistent sensitivities.
  switch (ConsistentDerivatives::makeAlgebraicSensitivitiesConsistent(*integratorMetaData, dae, S0.data(), n, np)) {
  case ConsistentDerivatives::Outcome::Done:
    return;
  case ConsistentDerivatives::Outcome::NotSolved:
    throw std::runtime_error("Could not initialize consistent algebraic sensitivities");
  default:
    throw std::runtime_error("Could not factorize the algebraic sensitivity Jacobian");
  }
}

void ZoltDaeInterface::acceptedStep(double t, Eigen::VectorXd const& x)
{
  // The time travels as an argument here, so setStepCurrentTime is not called first.
  integratorMetaData->completedIntegratorStep(t, view(x.data(), x.size()));
}
