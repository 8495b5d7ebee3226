/*
 * Stands between a solver and the integrator: a setter stores a trial point in the metadata and
 * marks it new, and the first request that depends on the point integrates it. The metadata then
 * supplies values, derivatives and output, while this class adds the sign for maximisation and the
 * result flag. Values and derivatives come in two stages, so a solver that asks only for values
 * does not pay for sensitivities. m_newX, m_resultFlag and m_callbackPending carry the state
 * between calls, so a point has to be set before the getters are asked about it.
 */
#include "optimizers/OptimizationProblem.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/CSparse.hpp"

OptimizationProblem::~OptimizationProblem() = default;

// Builds the dense Hessian on each call and multiplies it row by row. With H = [[2, 1], [1, 3]]
// and d = (1, 2) the result is (4, 7).
OptimizationProblem::ResultFlag OptimizationProblem::getNonLinConstraintHessianDecVarDotD(utils::Array<double> const& d,
                                                                                         utils::Array<double>& result)
{
  std::vector<std::vector<double>> hessian;
  const ResultFlag flag = getNonLinConstraintHessianDecVar(hessian);
  if (flag != GenericIntegrator::SUCCESS) {
    return flag;
  }
  for (std::size_t i = 0; i < hessian.size(); ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < hessian[i].size(); ++j) {
      sum += hessian[i][j] * d.data[j];
    }
    // Later rows still read d, so result and d must not share storage.
    result.data[i] = sum;
  }
  return flag;
}

// Claiming no sparsity is correct for a Hessian of any pattern; a derived class overrides this
// only to report entries that are known to be zero.
bool OptimizationProblem::getHessianDecVarStructure(std::vector<unsigned>&, std::vector<unsigned>&) const
{
  return false;
}

// Gets the full scaled Hessian and picks the listed entries. For H = [[2, 1], [1, 3]], rows (0, 1,
// 1) and columns (0, 0, 1) give values 2, 1, 3.
OptimizationProblem::ResultFlag OptimizationProblem::getScaledHessianDecVarValues(std::vector<unsigned> const& rows,
                                                                                 std::vector<unsigned> const& columns,
                                                                                 double* values)
{
  std::vector<std::vector<double>> hessian;
  const ResultFlag flag = getScaledNonLinConstraintHessianDecVar(hessian);
  if (flag != GenericIntegrator::SUCCESS) {
    return flag;
  }
  // Stops at the end of the shorter list; values needs room for that many entries.
  for (std::size_t k = 0; k < rows.size() && k < columns.size(); ++k) {
    // The row is tested first, because the column test already reads that row. A Hessian left
    // empty fails here for the first pair. When this throws, the entries before k have been
    // written.
    const bool inside = rows[k] < hessian.size() && columns[k] < hessian[rows[k]].size();
    if (!inside) {
      throw std::out_of_range("Hessian entry (" + std::to_string(rows[k]) + ", " + std::to_string(columns[k]) +
                              ") outside the Hessian of " + std::to_string(hessian.size()) + " rows");
    }
    values[k] = hessian[rows[k]][columns[k]];
  }
  return flag;
}

// The member defaults matter here: the point counts as new and the flag is FAILURE, so the first
// request that depends on the point integrates.
FirstOrderOptimizationProblem::FirstOrderOptimizationProblem(std::shared_ptr<GenericIntegrator> integrator,
                                                             std::shared_ptr<OptimizerMetaData> metaData, bool minimize)
    : m_minimize(minimize), m_integrator(std::move(integrator)), m_optimizerMetaData(std::move(metaData))
{
}

// Calls that stay off both pointers work on such an object, for example minimizes() and
// getAdjointsDecVar(), which reports the initial FAILURE.
FirstOrderOptimizationProblem::FirstOrderOptimizationProblem(bool minimize) : m_minimize(minimize) {}

FirstOrderOptimizationProblem::~FirstOrderOptimizationProblem() = default;

// Order 0 also makes getScaledNonLinConstraintHessianDecVar() skip its scaling, so a derived class
// that fills Hessians has to override this.
int FirstOrderOptimizationProblem::getOptimizationOrder() const { return 0; }

OptimizerProblemDimensions const& FirstOrderOptimizationProblem::getOptProbDim() const
{
  return m_optimizerMetaData->getOptProbDim();
}

// Bounds do not depend on the trial point, so they are read from the metadata without integrating.
void FirstOrderOptimizationProblem::getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  m_optimizerMetaData->getDecVarBounds(lower, upper);
}

void FirstOrderOptimizationProblem::getScaledDecVarBounds(utils::Array<double>& lower,
                                                          utils::Array<double>& upper) const
{
  m_optimizerMetaData->getScaledDecVarBounds(lower, upper);
}

void FirstOrderOptimizationProblem::getDecVarValues(utils::Array<double>& values) const
{
  m_optimizerMetaData->getDecVarValues(values);
}

void FirstOrderOptimizationProblem::getScaledDecVarValues(utils::Array<double>& values) const
{
  m_optimizerMetaData->getScaledDecVarValues(values);
}

// There is no comparison with the previous values: setting the same vector again costs another
// integration and another callback.
void FirstOrderOptimizationProblem::setDecVarValues(utils::Array<const double> const& values)
{
  // Both marks go up before the metadata is touched, so if the call below throws, the old
  // integration is not taken for the current point.
  m_newX = true;
  m_callbackPending = true;
  m_optimizerMetaData->setDecVarValues(values);
}

void FirstOrderOptimizationProblem::setUnscaledDecVarValues(utils::Array<const double> const& values)
{
  m_newX = true;
  m_callbackPending = true;
  m_optimizerMetaData->setUnscaledDecVarValues(values);
}

void FirstOrderOptimizationProblem::getNonLinConstraintBounds(utils::Array<double>& lower,
                                                              utils::Array<double>& upper) const
{
  m_optimizerMetaData->getNonLinConstraintBounds(lower, upper);
}

void FirstOrderOptimizationProblem::getScaledNonLinConstraintBounds(utils::Array<double>& lower,
                                                                    utils::Array<double>& upper) const
{
  m_optimizerMetaData->getScaledNonLinConstraintBounds(lower, upper);
}

// Gate for requests that need values. After a failed integration the point is still pending, so
// each further request tries to solve it again.
bool FirstOrderOptimizationProblem::integrationReady()
{
  apply_new_x();
  return m_resultFlag == GenericIntegrator::SUCCESS;
}

// Values come first because the derivatives belong to the point integrated last. This class does
// not record that they are complete, so the integrator is called on each derivative request.
bool FirstOrderOptimizationProblem::derivativesReady()
{
  if (!integrationReady()) {
    return false;
  }
  m_integrator->completeDerivatives();
  return true;
}

// Does not integrate by itself. getOutput() relies on that, and doFinalIntegration() therefore
// calls apply_new_x() first.
void FirstOrderOptimizationProblem::completeOutputOfThePoint()
{
  // A point set since the last integration has its parameters in the metadata already: what was
  // pending of the integrated one is dropped.
  if (!m_newX && m_resultFlag == GenericIntegrator::SUCCESS) {
    m_integrator->completeOutput();
  }
}

// m_newX stays as it is: new multipliers change the weighting, not the point, and need no new
// integration of the values.
void FirstOrderOptimizationProblem::takeNewMultipliers()
{
  m_newLagrange = true;
  if (m_integrator) {
    m_integrator->multipliersChanged();
  }
}

// Pattern of the getters below: on failure the output argument is left untouched and only the flag
// tells the caller so.
OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getNonLinConstraintValues(utils::Array<double>& values)
{
  if (integrationReady()) {
    m_optimizerMetaData->getNonLinConstraintValues(values);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getScaledNonLinConstraintValues(utils::Array<double>& values)
{
  if (integrationReady()) {
    m_optimizerMetaData->getScaledNonLinConstraintValues(values);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix> jacobian)
{
  if (derivativesReady()) {
    m_optimizerMetaData->getNonLinConstraintDerivativesDecVar(jacobian);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix> jacobian)
{
  if (derivativesReady()) {
    m_optimizerMetaData->getScaledNonLinConstraintDerivativesDecVar(jacobian);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix> jacobian)
{
  if (derivativesReady()) {
    m_optimizerMetaData->getNonLinConstraintDerivativesConstParam(jacobian);
  }
  return m_resultFlag;
}

bool OptimizationProblem::minimizes() const { return true; }

bool FirstOrderOptimizationProblem::minimizes() const { return m_minimize; }

// Maximising f is minimising -f: an objective of 5 reaches the solver as -5 when m_minimize is
// false.
double FirstOrderOptimizationProblem::withSign(double value) const { return m_minimize ? value : -value; }

// Works in place, so it must run exactly once on a freshly filled gradient; a second call would
// undo the first. (2, -3) becomes (-2, 3).
void FirstOrderOptimizationProblem::applySign(utils::Array<double>& values) const
{
  if (m_minimize) {
    return;
  }
  for (unsigned i = 0; i < values.size; ++i) {
    values.data[i] = -values.data[i];
  }
}

OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getNonLinObjValue(double& value)
{
  if (integrationReady()) {
    value = withSign(m_optimizerMetaData->getNonLinObjValue());
    // Only the two objective getters get here, and only after a successful integration; constraint
    // and gradient requests do not trigger the callback.
    runCallbackIfPending();
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getScaledNonLinObjValue(double& value)
{
  if (integrationReady()) {
    value = withSign(m_optimizerMetaData->getScaledNonLinObjValue());
    runCallbackIfPending();
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getNonLinObjDerivative(utils::Array<double>& gradient)
{
  if (derivativesReady()) {
    m_optimizerMetaData->getNonLinObjDerivative(gradient);
    applySign(gradient);
  }
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getScaledNonLinObjDerivative(utils::Array<double>& gradient)
{
  if (derivativesReady()) {
    m_optimizerMetaData->getScaledNonLinObjDerivative(gradient);
    applySign(gradient);
  }
  return m_resultFlag;
}

// Constraint multipliers keep their sign in a maximisation, since only the objective is negated.
void FirstOrderOptimizationProblem::setLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                                           utils::Array<double> const& linear)
{
  takeNewMultipliers();
  m_optimizerMetaData->setLagrangeMultipliers(nonLinear, linear);
}

void FirstOrderOptimizationProblem::getLagrangeMultipliers(utils::Array<double>& nonLinear,
                                                           utils::Array<double>& linear) const
{
  m_optimizerMetaData->getLagrangeMultipliers(nonLinear, linear);
}

void FirstOrderOptimizationProblem::setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers)
{
  m_optimizerMetaData->setDecVarLagrangeMultipliers(multipliers);
}

void FirstOrderOptimizationProblem::setObjectiveLagrangeMultiplier(double multiplier)
{
  takeNewMultipliers();
  // The metadata holds the user's f, not -f. In a maximisation s * (-f) equals (-s) * f, so a
  // solver's multiplier of 1 is stored as -1 and the Lagrangian stays the one the solver
  // minimises.
  m_optimizerMetaData->setObjectiveLagrangeMultiplier(withSign(multiplier));
}

void FirstOrderOptimizationProblem::setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                                                 utils::Array<double> const& linear)
{
  takeNewMultipliers();
  m_optimizerMetaData->setScaledLagrangeMultipliers(nonLinear, linear);
}

void FirstOrderOptimizationProblem::setScaledObjectiveLagrangeMultiplier(double multiplier)
{
  takeNewMultipliers();
  m_optimizerMetaData->setScaledObjectiveLagrangeMultiplier(withSign(multiplier));
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getScaledNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian)
{
  // At order 0 the request fills nothing, so scaling would multiply whatever the caller already
  // had in hessian.
  if (getOptimizationOrder() == 0) {
    return getNonLinConstraintHessianDecVar(hessian);
  }
  const ResultFlag flag = getNonLinConstraintHessianDecVar(hessian);
  if (flag != GenericIntegrator::SUCCESS) {
    return flag;
  }
  const unsigned n = getOptProbDim().numDecVars;
  // A factor of 1 leaves an entry unchanged, so it is the neutral start value.
  utils::Array<double> factors(n, 1.0);
  m_optimizerMetaData->getDecVarScaleFactors(factors);
  for (std::size_t i = 0; i < hessian.size(); ++i) {
    const double rowFactor = i < n ? factors.data[i] : 1.0;
    std::vector<double>& row = hessian[i];
    for (std::size_t j = 0; j < row.size() && j < n; ++j) {
      // Entry (i, j) gets the factors of both its variables. With factors (2, 10), [[3, 1], [1,
      // 4]] becomes [[12, 20], [20, 400]].
      row[j] *= rowFactor * factors.data[j];
    }
  }
  return flag;
}

OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getLinConstraintValues(utils::Array<double>& values)
{
  if (integrationReady()) {
    m_optimizerMetaData->getLinConstraintValues(values);
  }
  return m_resultFlag;
}

void FirstOrderOptimizationProblem::getLinConstraintBounds(utils::Array<double>& lower,
                                                           utils::Array<double>& upper) const
{
  m_optimizerMetaData->getLinConstraintBounds(lower, upper);
}

// Gives no flag and does not integrate a pending point. A caller that wants the output of the
// newest point first runs doFinalIntegration() or a value getter and checks its flag.
std::vector<RuvoOutput::StageOutput> FirstOrderOptimizationProblem::getOutput()
{
  completeOutputOfThePoint();
  return m_optimizerMetaData->getOutput();
}

// SUCCESS here speaks of the last integration, not of a filled Hessian, and the call does not
// integrate a pending point.
OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getNonLinConstraintHessianDecVar(std::vector<std::vector<double>>&)
{
  return m_resultFlag;
}

OptimizationProblem::ResultFlag
FirstOrderOptimizationProblem::getNonLinConstraintHessianConstParam(std::vector<std::vector<double>>&)
{
  return m_resultFlag;
}

OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getAdjointsDecVar(std::vector<double>&,
                                                                                 std::vector<std::vector<double>>&)
{
  return m_resultFlag;
}

OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::getAdjointsConstParam(std::vector<double>&,
                                                                                     std::vector<std::vector<double>>&)
{
  return m_resultFlag;
}

// The order matters: completing the output is skipped while a point is pending, so the integration
// has to come first.
OptimizationProblem::ResultFlag FirstOrderOptimizationProblem::doFinalIntegration()
{
  apply_new_x();
  completeOutputOfThePoint();
  return m_resultFlag;
}

void FirstOrderOptimizationProblem::apply_new_x()
{
  if (!m_newX) {
    return;
  }
  // Solves for values only; derivativesReady() and completeOutputOfThePoint() ask for the rest
  // when it is needed.
  takeIntegrationResult(m_integrator->solveValues());
}

void FirstOrderOptimizationProblem::takeIntegrationResult(ResultFlag result)
{
  if (result == GenericIntegrator::FAILURE) {
    m_resultFlag = GenericIntegrator::FAILURE;
  } else if (result == GenericIntegrator::SUCCESS) {
    m_resultFlag = GenericIntegrator::SUCCESS;
    // Cleared on success alone, so that a failed point is solved again instead of being answered
    // from older results.
    m_newX = false;
  }
}

void FirstOrderOptimizationProblem::setIterationCallback(IterationCallback callback)
{
  m_iterationCallback = std::move(callback);
}

void FirstOrderOptimizationProblem::runCallbackIfPending()
{
  // Without a callback the mark stays up, so one installed later still runs at the next objective
  // request for the same point.
  if (!m_callbackPending || !m_iterationCallback) {
    return;
  }
  const std::vector<RuvoOutput::StageOutput> stages = getOutput();
  // Read from the metadata again, so the callback sees the objective unscaled and in the user's
  // sense, even when the solver asked for the scaled, negated value.
  const double objective = m_optimizerMetaData->getNonLinObjValue();
  m_iterationCallback(objective, stages);
  // Lowered only after the callback returns: if it throws, the next objective request runs it
  // again. For the same reason the callback must not request this problem's objective itself.
  m_callbackPending = false;
}

// Expects triplet form, where i holds row indices and p column indices, one pair per entry.
void convertSparseToVectorMatrix(std::shared_ptr<CsTripletMatrix> matrix, std::vector<std::vector<double>>& dense)
{
  const cs_sparse* A = matrix->get_matrix_ptr();
  dense.resize(static_cast<std::size_t>(A->m));
  for (auto& row : dense) {
    row.resize(static_cast<std::size_t>(A->n), 0.0);
  }
  // Assigns and does not add: of two triplets for the same position the later one wins, so 2
  // followed by 5 leaves 5. Positions without a triplet keep what dense held before.
  for (int k = 0; k < A->nz; ++k) {
    // A pattern-only matrix stores no values: its entries read as 0.
    dense[static_cast<std::size_t>(A->i[k])][static_cast<std::size_t>(A->p[k])] = A->x ? A->x[k] : 0.0;
  }
}
