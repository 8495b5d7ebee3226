/*
 * Keeps a forward and a reverse integration up to date on demand and reads second-order results
 * from the metadata afterwards. The getters that need sweeps first go through sweepsReady, which
 * runs the forward sweep for a pending point and then the reverse sweep for pending multipliers.
 * The inherited flags for a new point and new multipliers, with m_sweptSinceForward, decide which
 * sweeps run. When the forward sweep failed, those getters leave their outputs untouched and
 * return the result flag.
 */
#include "optimizers/SecondOrderOptimizationProblem.hpp"

#include <algorithm>

SecondOrderOptimizationProblem::SecondOrderOptimizationProblem(
    std::shared_ptr<GenericIntegratorReverse> const& integrator,
    std::shared_ptr<OptimizerMetaData2ndOrder> const& metaData, bool minimize)
    : FirstOrderOptimizationProblem(std::shared_ptr<GenericIntegrator>(integrator),
                                    std::shared_ptr<OptimizerMetaData>(metaData), minimize),
      m_optimizerMetaData2ndOrder(metaData), m_integratorReverse(integrator)
{
}

SecondOrderOptimizationProblem::~SecondOrderOptimizationProblem() = default;

int SecondOrderOptimizationProblem::getOptimizationOrder() const { return 1; }

// Does nothing unless a new point is pending. What a fresh forward sweep leaves behind has not
// been used yet, hence the reset of m_sweptSinceForward.
void SecondOrderOptimizationProblem::apply_new_x()
{
  if (!m_newX) {
    return;
  }
  takeIntegrationResult(m_integratorReverse->solveForward());
  m_sweptSinceForward = false;
}

// After a failed forward sweep this returns with m_newLagrange still set, so the multipliers stay
// pending for a later call. Two sets of multipliers at one point give the sequence forward,
// reverse, forward, reverse.
void SecondOrderOptimizationProblem::applyNewLagrange()
{
  if (!m_newLagrange || m_resultFlag != GenericIntegrator::SUCCESS) {
    return;
  }
  // A backward sweep uses up what the forward sweep left (checkpoints, the stages' grid
  // positions): new multipliers at the same point integrate forward again first.
  if (m_sweptSinceForward) {
    // The point is pending again until that forward sweep succeeds.
    m_newX = true;
    // Without the flag set just above, this call would return at once, as the point itself has not
    // changed.
    apply_new_x();
    if (m_resultFlag != GenericIntegrator::SUCCESS) {
      return;
    }
  }
  m_integratorReverse->solveReverse();
  m_sweptSinceForward = true;
  m_newLagrange = false;
}

// The order matters: applyNewLagrange tests the result flag of the forward sweep and uses what
// that sweep left. With nothing pending, neither call integrates and the last result flag decides.
bool SecondOrderOptimizationProblem::sweepsReady()
{
  apply_new_x();
  applyNewLagrange();
  return m_resultFlag == GenericIntegrator::SUCCESS;
}

OptimizationProblem::ResultFlag
SecondOrderOptimizationProblem::getNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian)
{
  if (sweepsReady()) {
    std::shared_ptr<CsTripletMatrix> matrix;
    m_optimizerMetaData2ndOrder->getNonLinConstraintHessianDecVar(matrix);
    convertSparseToVectorMatrix(matrix, hessian);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
SecondOrderOptimizationProblem::getNonLinConstraintHessianConstParam(std::vector<std::vector<double>>& hessian)
{
  if (sweepsReady()) {
    std::shared_ptr<CsTripletMatrix> matrix;
    m_optimizerMetaData2ndOrder->getNonLinConstraintHessianConstParam(matrix);
    convertSparseToVectorMatrix(matrix, hessian);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag SecondOrderOptimizationProblem::getAdjointsDecVar(std::vector<double>& values,
                                                                                  std::vector<std::vector<double>>& matrix)
{
  if (sweepsReady()) {
    std::shared_ptr<CsTripletMatrix> adjoints;
    m_optimizerMetaData2ndOrder->getAdjointsDecVar(values, adjoints);
    convertSparseToVectorMatrix(adjoints, matrix);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
SecondOrderOptimizationProblem::getAdjointsConstParam(std::vector<double>& values,
                                                      std::vector<std::vector<double>>& matrix)
{
  if (sweepsReady()) {
    std::shared_ptr<CsTripletMatrix> adjoints;
    m_optimizerMetaData2ndOrder->getAdjointsConstParam(values, adjoints);
    convertSparseToVectorMatrix(adjoints, matrix);
  }
  return m_resultFlag;
}

bool SecondOrderOptimizationProblem::getHessianDecVarStructure(std::vector<unsigned>& rows,
                                                              std::vector<unsigned>& columns) const
{
  return m_optimizerMetaData2ndOrder->getHessianDecVarStructure(rows, columns);
}

// Fills one value per pair of row and column, then applies the chain rule for scaled variables: an
// entry 4 whose row and column variables have factors 2 and 3 becomes 24. A diagonal entry gets
// its factor squared.
OptimizationProblem::ResultFlag SecondOrderOptimizationProblem::getScaledHessianDecVarValues(
    std::vector<unsigned> const& rows, std::vector<unsigned> const& columns, double* values)
{
  if (!sweepsReady()) {
    return m_resultFlag;
  }
  m_optimizerMetaData2ndOrder->getHessianDecVarValues(rows, columns, values);
  const unsigned n = getOptProbDim().numDecVars;
  m_scaleFactors.resize(n);
  // Wraps the member's own storage, so the vector must have its final size before this line, and
  // the factors written through the wrapper are read from m_scaleFactors below.
  utils::WrappingArray<double> factors(n, m_scaleFactors.data());
  std::fill(m_scaleFactors.begin(), m_scaleFactors.end(), 1.0);
  m_optimizerMetaData->getDecVarScaleFactors(factors);
  for (std::size_t k = 0; k < rows.size() && k < columns.size(); ++k) {
    // An index outside the decision variables counts as unscaled, which also keeps the lookup
    // within the vector.
    const double r = rows[k] < n ? m_scaleFactors[rows[k]] : 1.0;
    const double c = columns[k] < n ? m_scaleFactors[columns[k]] : 1.0;
    values[k] *= r * c;
  }
  return m_resultFlag;
}
