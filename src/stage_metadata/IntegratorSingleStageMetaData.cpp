/*
 * Builds and holds the data of one integration stage: Jacobian and mass-matrix structures, initial
 * values, and the lists of sensitivity parameters and decision variables. The constructor derives
 * these from the model, controls and durations, and numbers the parameters by their place in the
 * sensitivity list. During integration a second list holds the currently active parameters, keyed
 * by those numbers, and the add, remove, sort, clear and reactivate methods change it. The lists
 * share the same parameter objects, so a flag or index set through one is seen through the others.
 */
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

#include <algorithm>
#include <string>

#include "foundation/CSparse.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "parameterization/MetaDataException.hpp"

namespace
{
// Model indices of the states, in the model's state order. The buffer has at least one element so
// that the model gets a valid pointer even for n = 0; the final resize drops that spare element
// again.
std::vector<int> stateIndicesOf(GenericEso& eso)
{
  const int n = eso.getNumStates();
  std::vector<int> idx(static_cast<std::size_t>(std::max(n, 1)), 0);
  eso.getStateIndex(n, idx.data());
  idx.resize(static_cast<std::size_t>(std::max(n, 0)));
  return idx;
}

// Row selection 0..n-1, which makes a matrix slice keep every equation. For n = 0 one unused
// element remains so that data() can be passed on; callers pass the count separately.
std::vector<int> allRows(int n)
{
  std::vector<int> rows(static_cast<std::size_t>(std::max(n, 1)), 0);
  for (int i = 0; i < n; ++i) {
    rows[static_cast<std::size_t>(i)] = i;
  }
  return rows;
}

// The stored values of a matrix built from the entry-numbered triplet, as entry numbers.
std::vector<int> entryNumbers(CsCscMatrix const& m)
{
  const cs_sparse* A = m.get_matrix_ptr();
  // In compressed-column form the last column pointer is the number of stored entries.
  const int nnz = A->p[A->n];
  std::vector<int> out(static_cast<std::size_t>(nnz));
  for (int k = 0; k < nnz; ++k) {
    // Example: model entries at (0,0), (0,1), (1,0) carry the values 0, 1, 2. A slice of column 0
    // stores 0 and 2, so its first value comes from model entry 0 and its second from model entry
    // 2.
    out[static_cast<std::size_t>(k)] = static_cast<int>(A->x[k]);
  }
  return out;
}

// Compressed matrix of the given size without entries.
std::shared_ptr<CsCscMatrix> emptyMatrix(int rows, int cols)
{
  const int dummyIndex = 0;
  const double dummyValue = 0.0;
  CsTripletMatrix empty(rows, cols, 0, &dummyIndex, &dummyIndex, &dummyValue);
  return empty.compress();
}
} // namespace

IntegratorSingleStageMetaData::IntegratorSingleStageMetaData()
{
  intOptData.resize(1);
}

// The model must not be null, since the initializer list already calls it. Model and controls are
// stored before the matrices are made because the create methods read these members. The parameter
// lists come last, as they collect from the initial values, controls and durations set up before.
IntegratorSingleStageMetaData::IntegratorSingleStageMetaData(std::shared_ptr<GenericEso> const& eso,
                                                             std::vector<Control> const& controlList,
                                                             std::vector<InitialValueParameter::Ptr> const& initials,
                                                             DurationParameter::Ptr const& duration,
                                                             std::vector<double> const& stageGridIn)
    : controlDerivatives(static_cast<unsigned>(controlList.size()), 0.0),
      rhsStatesDtime(static_cast<unsigned>(std::max(eso->getNumStates(), 0)), 0.0)
{
  controls = controlList;
  genericEso = eso;
  globalDurationParameter = duration;
  stageGrid = stageGridIn;
  intOptData.resize(1);

  m_zeroDerivatives.assign(static_cast<std::size_t>(std::max(eso->getNumDifferentialVariables(), 1)), 0.0);
  m_controlIndices.assign(std::max<std::size_t>(controls.size(), 1), 0);
  m_controlValues.assign(std::max<std::size_t>(controls.size(), 1), 0.0);

  auto J = createJacobianInTriplet();
  createJacobianFstates(J);
  createJacobianFup(J);
  createMassMatrix();

  createGridDurationVector();

  // The stage grid is scaled in place by the sum of the durations: points 0, 0.5, 1 with durations
  // 2 and 3 become 0, 2.5, 5. The controls receive the grid only after this, so they get the
  // scaled points.
  double D = 0.0;
  for (auto const& d : durationParameters) {
    D += d->getParameterValue();
  }
  for (auto& t : stageGrid) {
    t *= D;
  }
  for (auto& c : controls) {
    c.setGridPointsVector(stageGrid);
  }

  const int S = genericEso->getNumDifferentialVariables();
  const std::vector<int> diffIndex = getDifferentialIndices(*genericEso);
  // The model's own start values, not whatever an earlier run left in the object.
  const int numVariables = genericEso->getNumVariables();
  std::vector<double> startValues(static_cast<std::size_t>(std::max(numVariables, 1)), 0.0);
  genericEso->getStartValues(numVariables, startValues.data());
  // One entry per differential state, in the order of diffIndex. Each starts as a default
  // parameter without sensitivity, holding the model's start value.
  initialValueParameters.resize(static_cast<std::size_t>(std::max(S, 0)));
  // Equations and state positions of all differential states at once, not a pass over the model
  // per state.
  const std::vector<int> diffEquations = getDifferentialEquationIndices(genericEso);
  const std::vector<int> statePositions = getStatePositions(*genericEso);
  for (int i = 0; i < S; ++i) {
    auto q = std::make_shared<InitialValueParameter>();
    const int e = diffIndex[static_cast<std::size_t>(i)];
    q->setParameterValue(startValues[static_cast<std::size_t>(e)]);
    q->setEsoIndex(static_cast<unsigned>(e));
    q->setEquationIndex(static_cast<unsigned>(diffEquations[static_cast<std::size_t>(i)]));
    const int position = e >= 0 && static_cast<std::size_t>(e) < statePositions.size()
                             ? statePositions[static_cast<std::size_t>(e)]
                             : -1;
    // A variable without a state position gets the number of states, one past the last valid
    // position, instead of -1 wrapped to a huge unsigned value.
    q->setStateIndex(static_cast<unsigned>(position >= 0 ? position : genericEso->getNumStates()));
    q->setWithSensitivity(false);
    initialValueParameters[static_cast<std::size_t>(i)] = q;
  }

  for (auto const& u : initials) {
    u->setIsFromInput(true);
    // The caller's parameter takes the place of the default one with the same model index and
    // keeps its own value and sensitivity flag. The object itself is shared with the caller, not
    // copied. If two inputs name the same state, the second finds the first in the list and
    // replaces it.
    auto it = std::find_if(initialValueParameters.begin(), initialValueParameters.end(),
                           [&](InitialValueParameter::Ptr const& q) { return q->getEsoIndex() == u->getEsoIndex(); });
    if (it == initialValueParameters.end()) {
      const int index = u->getEsoIndex();
      throw MetaDataException("The initial value of " +
                              (index >= 0 && index < numVariables
                                   ? "'" + genericEso->getVariableNameOfIndex(index) + "'"
                                   : "index " + std::to_string(index)) +
                              " could not be set in the model '" + genericEso->getModel() +
                              "': an initial value must name a differential state of the stage's model.");
    }
    // Where its state sits and which equation it belongs to follow from the model alone, as for
    // the value it replaces; a parameter made without them would otherwise point at state 0.
    u->setStateIndex((*it)->getStateIndex());
    u->setEquationIndex((*it)->getEquationIndex());
    *it = u;
  }

  // Both lists must be complete before the indices are assigned, because assignParameterIndices
  // numbers exactly what they hold.
  defineSensParameters(sensitivityParameters);
  defineDecisionVariables(decisionVariables);
  assignParameterIndices();

  observer = std::make_shared<IntegrationObserver>();
  plotGridActive = false;
}

IntegratorSingleStageMetaData::~IntegratorSingleStageMetaData() = default;

// ---------------------------------------------------------------------------------------------
// Jacobian and mass-matrix structures

std::shared_ptr<CsTripletMatrix> IntegratorSingleStageMetaData::createJacobianInTriplet()
{
  // The value of each entry is its own number k, not a derivative. Slicing and compressing reorder
  // the entries, and these numbers then tell which model entry each stored value belongs to.
  const int n = genericEso->getNumNonZeroes();
  std::vector<int> rows(static_cast<std::size_t>(std::max(n, 1)), 0);
  std::vector<int> cols(rows.size(), 0);
  std::vector<double> values(rows.size(), 0.0);
  genericEso->getJacobianStruct(n, rows.data(), cols.data());
  for (int k = 0; k < n; ++k) {
    values[static_cast<std::size_t>(k)] = static_cast<double>(k);
  }
  return std::make_shared<CsTripletMatrix>(genericEso->getNumEquations(), genericEso->getNumVariables(), n,
                                           rows.data(), cols.data(), values.data());
}

void IntegratorSingleStageMetaData::createJacobianFstates(std::shared_ptr<CsTripletMatrix> const& J)
{
  const int neq = genericEso->getNumEquations();
  std::vector<int> stateIdx = stateIndicesOf(*genericEso);
  std::vector<int> rows = allRows(neq);
  // An empty vector may return a null data pointer, so a model without states passes the address
  // of this dummy with a count of 0.
  const int dummy = 0;
  auto slice = J->get_matrix_slices(neq, rows.data(), static_cast<int>(stateIdx.size()),
                                    stateIdx.empty() ? &dummy : stateIdx.data());
  jacobianFstates = slice->compress();
  // The numbers have to be read before derivative values are written into the matrix, since they
  // exist only as its initial values.
  fstatesEntryIndices = entryNumbers(*jacobianFstates);
}

void IntegratorSingleStageMetaData::createJacobianFup(std::shared_ptr<CsTripletMatrix> const& J)
{
  const int neq = genericEso->getNumEquations();
  // Without equations or controls there is nothing to slice. Both matrices then take the full size
  // of the model Jacobian with no entries, and the index lists are emptied to match.
  if (neq == 0 || controls.empty()) {
    const cs_sparse* A = J->get_matrix_ptr();
    jacobianFup = emptyMatrix(A->m, A->n);
    jacobianFupReduced = emptyMatrix(A->m, A->n);
    fupEntryIndices.clear();
    m_fupReducedEntryIndices.clear();
  } else {
    std::vector<int> controlIdx;
    controlIdx.reserve(controls.size());
    for (auto const& c : controls) {
      controlIdx.push_back(static_cast<int>(c.getEsoIndex()));
    }
    std::vector<int> rows = allRows(neq);
    const int nc = static_cast<int>(controlIdx.size());
    // Two layouts of the same entries: jacobianFup keeps the full width, so a control's column is
    // its model index, while in the reduced matrix column j belongs to controls[j]. With controls
    // at model indices 7 and 4, the columns are 7 and 4 in the first and 0 and 1 in the second.
    jacobianFup = J->get_matrix_slices_keep_size(neq, rows.data(), nc, controlIdx.data())->compress();
    jacobianFupReduced = J->get_matrix_slices(neq, rows.data(), nc, controlIdx.data())->compress();
    fupEntryIndices = entryNumbers(*jacobianFup);
    // The reduced matrix carries the model entry numbers too, so each of its entries is refreshed
    // from its own (row, control) position whatever the order of the controls.
    m_fupReducedEntryIndices = entryNumbers(*jacobianFupReduced);
  }
  // The new matrices still hold entry numbers as values, so they must be evaluated before use.
  // This also covers jacobianFstates, which the constructor and initializeMatrices build just
  // before.
  markJacobiansOutdated();
}

void IntegratorSingleStageMetaData::createMassMatrix()
{
  const int m = genericEso->getNumDifferentialNonZeroes();
  const int neq = genericEso->getNumEquations();
  const int ns = genericEso->getNumStates();
  const int nv = genericEso->getNumVariables();
  // The slice below takes all equations and only the state columns, so it is square only when both
  // counts agree. A mismatch also ends construction, since the constructor calls this method.
  if (neq != ns) {
    throw MetaDataException("The number of states must match the number of equations (numstates=" +
                            std::to_string(ns) + ", numEquations=" + std::to_string(neq) + ")");
  }
  std::vector<double> values(static_cast<std::size_t>(std::max(m, 1)), 0.0);
  std::vector<int> rows(values.size(), 0);
  std::vector<int> cols(values.size(), 0);
  genericEso->getDiffJacobianValues(m, values.data());
  genericEso->getDiffJacobianStruct(m, rows.data(), cols.data());
  CsTripletMatrix M(neq, nv, m, rows.data(), cols.data(), values.data());
  std::vector<int> allEq = allRows(neq);
  std::vector<int> stateIdx = stateIndicesOf(*genericEso);
  const int dummy = 0;
  mMatrixCoo = M.get_matrix_slices(neq, allEq.data(), static_cast<int>(stateIdx.size()),
                                   stateIdx.empty() ? &dummy : stateIdx.data());
  mMatrix = mMatrixCoo->compress();
}

// Repeats the constructor's matrix steps for the current model and controls. One triplet serves
// both Jacobians, so their entry numbers refer to the same model ordering.
void IntegratorSingleStageMetaData::initializeMatrices()
{
  auto J = createJacobianInTriplet();
  createJacobianFstates(J);
  createJacobianFup(J);
  createMassMatrix();
}

void IntegratorSingleStageMetaData::markJacobiansOutdated()
{
  jacobianFstatesOutdated = true;
  jacobianFupOutdated = true;
  jacobianFupReducedOutdated = true;
}

// ---------------------------------------------------------------------------------------------
// Accessors

std::shared_ptr<CsCscMatrix> IntegratorSingleStageMetaData::getMMatrix() const { return mMatrix; }
std::shared_ptr<CsTripletMatrix> IntegratorSingleStageMetaData::getMMatrixCoo() const { return mMatrixCoo; }
std::shared_ptr<GenericEso> IntegratorSingleStageMetaData::getGenericEso() { return genericEso; }
DurationParameter::Ptr IntegratorSingleStageMetaData::getGlobalDurationParameter() const
{
  return globalDurationParameter;
}
// Hands out the stage's own list, not a copy. The Jacobian slices keep the control indices they
// were built with until initializeMatrices runs again.
std::vector<Control>& IntegratorSingleStageMetaData::getControls() { return controls; }
unsigned IntegratorSingleStageMetaData::getNumStages() const { return 1; }

int IntegratorSingleStageMetaData::getNumStateNonZeroes()
{
  // Counts the structural entries in the state columns of the Jacobian, including those whose
  // value happens to be zero.
  const cs_sparse* A = jacobianFstates->get_matrix_ptr();
  return A->p[A->n];
}

unsigned IntegratorSingleStageMetaData::getNumIntegrationIntervals() const
{
  return static_cast<unsigned>(integrationGrids.size());
}

ControlInterval IntegratorSingleStageMetaData::getCurrentControlInterval() const
{
  // The ends 0 and 1 are put in first, so a stage without controls has the single interval from 0
  // to 1.
  std::vector<double> points{0.0, 1.0};
  for (Control const& c : controls) {
    const std::vector<double> grid = c.getControlGridScaled();
    points.insert(points.end(), grid.begin(), grid.end());
  }
  std::sort(points.begin(), points.end());
  // Points that the problem grid merges (closer than kGridTolerance) are one.
  std::vector<double> distinct;
  // Each point is compared with the last one kept, not with its neighbour. With a tolerance of
  // 0.01, the points 0, 0.006 and 0.012 would leave 0 and 0.012.
  for (double x : points) {
    if (distinct.empty() || x > distinct.back() + kGridTolerance) {
      distinct.push_back(x);
    }
  }
  if (distinct.back() < 1.0 - kGridTolerance) {
    distinct.push_back(1.0);
  }
  // The middle of the current grid step, which lies inside one interval of the control grid.
  const double duration = getStageDuration();
  // Step times are fractions of the current integration grid. With a start at 5, a grid duration
  // of 2 and a step from 0.25 to 0.75, the middle is 5 + 0.5 * 1 * 2 = 6.
  const double step = intervalStartTime + 0.5 * (stepStartTime + stepEndTime) * integrationGridDuration;
  const double t = duration > 0.0 ? step / duration : 0.0;
  std::size_t k = 0;
  // The bound keeps k + 1 a valid index, so a time past the end stays in the last interval.
  // Example: points 0, 0.25, 0.5, 1, duration 10 and step middle 4 give t = 0.4, hence k = 1 of 3
  // intervals, running from 2.5 to 5.
  while (k + 2 < distinct.size() && t >= distinct[k + 1]) {
    ++k;
  }
  return ControlInterval{static_cast<unsigned>(k), static_cast<unsigned>(distinct.size() - 1), distinct[k] * duration,
                         distinct[k + 1] * duration};
}

double IntegratorSingleStageMetaData::getStageDuration() const
{
  // Summed anew on each call, so it follows changes of the duration parameters' values; without
  // durations it is 0.
  double sum = 0.0;
  for (auto const& d : durationParameters) {
    sum += d->getParameterValue();
  }
  return sum;
}

unsigned IntegratorSingleStageMetaData::getNumSensitivityParameters() const
{
  return static_cast<unsigned>(sensitivityParameters.size());
}
unsigned IntegratorSingleStageMetaData::getNumCurrentSensitivityParameters() const
{
  return static_cast<unsigned>(currentSensitivityParameters.size());
}
unsigned IntegratorSingleStageMetaData::getNumDecisionVariables() const
{
  return static_cast<unsigned>(decisionVariables.size());
}
void IntegratorSingleStageMetaData::getSensitivityParameters(std::vector<Parameter::Ptr>& out) const
{
  out = sensitivityParameters;
}
void IntegratorSingleStageMetaData::getDecisionVariables(std::vector<Parameter::Ptr>& out) const
{
  out = decisionVariables;
}
void IntegratorSingleStageMetaData::getInitialValueParameter(std::vector<InitialValueParameter::Ptr>& out) const
{
  out = initialValueParameters;
}
void IntegratorSingleStageMetaData::getAdjoints(std::vector<double>& out) const { out = adjoints; }
void IntegratorSingleStageMetaData::getLagrangeDers(std::vector<double>& out) const { out = lagrangeDers; }

void IntegratorSingleStageMetaData::reset()
{
  // Only the results are dropped. Parameters, active list and matrices stay, and getAdjoints and
  // getLagrangeDers return empty vectors until new results are stored.
  adjoints.clear();
  lagrangeDers.clear();
}

// ---------------------------------------------------------------------------------------------
// Sensitivity parameters and decision variables

void IntegratorSingleStageMetaData::defineSensParameters(std::vector<Parameter::Ptr>& out)
{
  // The order here fixes the parameter indices: initial values first, then the controls grid by
  // grid, then the durations.
  out.clear();
  for (auto const& q : initialValueParameters) {
    if (q->getWithSensitivity()) {
      out.push_back(q);
    }
  }
  for (auto const& c : controls) {
    for (unsigned g = 0; g < c.getNumParameterizationGrids(); ++g) {
      for (auto const& p : c.getParameterizationGrid(g)->getAllControlParameter()) {
        // Substitutes that stand for another parameter are left out, so that parameter is not
        // counted a second time.
        if (p->getWithSensitivity() && p->isOriginal()) {
          out.push_back(p);
        }
      }
    }
  }
  for (auto const& d : durationParameters) {
    if (d->getWithSensitivity()) {
      out.push_back(d);
    }
  }
}

void IntegratorSingleStageMetaData::defineDecisionVariables(std::vector<Parameter::Ptr>& out)
{
  // Starts from the full sensitivity list and filters it. remove_if keeps the relative order, so
  // decision variables appear in the same order as among the sensitivity parameters, and each of
  // them needs a sensitivity.
  defineSensParameters(out);
  out.erase(std::remove_if(out.begin(), out.end(), [](Parameter::Ptr const& p) { return !p->getIsDecisionVariable(); }),
            out.end());
}

void IntegratorSingleStageMetaData::assignParameterIndices()
{
  // The active list holds its parameters by index: listed anew under the new indices.
  const std::vector<Parameter::Ptr> listed = currentSensitivityParameters.ordered();
  // The two numberings are independent. For sensitivity parameters q, c0, c1 with c0 not a
  // decision variable, the parameter indices are 0, 1, 2 and the decision-variable indices of q
  // and c1 are 0 and 1.
  for (std::size_t k = 0; k < sensitivityParameters.size(); ++k) {
    sensitivityParameters[k]->setParameterIndex(static_cast<int>(k));
  }
  for (std::size_t j = 0; j < decisionVariables.size(); ++j) {
    decisionVariables[j]->setDecVarIndex(static_cast<int>(j));
  }
  currentSensitivityParameters.assign(listed);
  // The methods here that change the active list raise this count, while an insertion or removal
  // that has no effect leaves it alone. A new method that changes the list should raise it too.
  ++m_sweepVersion;
}

void IntegratorSingleStageMetaData::setAllInitialValuesFree()
{
  for (auto const& q : initialValueParameters) {
    q->setWithSensitivity(true);
  }
  // Initial values come first in the list, so freeing them shifts the others: with two newly freed
  // states, a control parameter of index 0 moves to 2. Lists and indices must therefore be renewed
  // together. The freed values are not added to the active list.
  defineSensParameters(sensitivityParameters);
  defineDecisionVariables(decisionVariables);
  assignParameterIndices();
}

// ---------------------------------------------------------------------------------------------
// The active list

void IntegratorSingleStageMetaData::addNewParameterToParameterWithSensitivityVector(Parameter::Ptr const& p)
{
  // Listed under its index (a substitute's parameter has the substitute's index): the list keeps
  // the order of the indices, and its cost does not depend on where the index falls.
  Parameter::Ptr const inserted = p->isOriginal() ? p : Parameter::Ptr(p->getRelatedParameter());
  // A refused insertion leaves the version, the initialized flag and the queue of uninitialized
  // parameters as they were.
  if (!currentSensitivityParameters.insert(p, inserted)) {
    return;
  }
  ++m_sweepVersion;
  p->setIsInitialized(false);
  m_uninitializedParameters.push_back(inserted);
}

void IntegratorSingleStageMetaData::removeParameterFromParameterWithSensitivityVector(Parameter::Ptr const& p)
{
  // The lookup goes by index alone, so p may be another object than the listed one as long as it
  // has the same index. The activity flag is then cleared on the listed object. An index that is
  // not listed changes nothing.
  Parameter::Ptr const removed = currentSensitivityParameters.erase(p->getParameterIndex());
  if (!removed) {
    return;
  }
  removed->setParameterSensActivity(false);
  // Parameters added since the last setSensitivities: few, and none in a reverse sweep.
  m_uninitializedParameters.erase(std::remove(m_uninitializedParameters.begin(), m_uninitializedParameters.end(),
                                              removed),
                                  m_uninitializedParameters.end());
  ++m_sweepVersion;
}

void IntegratorSingleStageMetaData::sortControlParameters()
{
  // A list in order (the usual case) is left as it is: one pass instead of a sort.
  if (currentSensitivityParameters.sortByIndex()) {
    ++m_sweepVersion;
  }
}

void IntegratorSingleStageMetaData::clearActiveParameters()
{
  // The activity flags of the parameters are not touched here, unlike on removal of a single
  // parameter.
  currentSensitivityParameters.clear();
  m_uninitializedParameters.clear();
  ++m_sweepVersion;
}

void IntegratorSingleStageMetaData::reactivateParameters()
{
  // The list takes all sensitivity parameters, but the flags set below mark only those in effect
  // at the end of the stage: the initial values, the last control values and the last duration.
  // Flags of other parameters keep their state. Nothing is left waiting for initialization.
  currentSensitivityParameters.assign(sensitivityParameters);
  m_uninitializedParameters.clear();
  ++m_sweepVersion;
  for (auto const& q : initialValueParameters) {
    q->setParameterSensActivity(true);
  }
  for (auto const& c : controls) {
    const unsigned n = c.getNumParameterizationGrids();
    if (n == 0) {
      continue;
    }
    auto grid = c.getParameterizationGrid(n - 1);
    auto params = grid->getAllControlParameter();
    if (params.empty()) {
      continue;
    }
    params.back()->setParameterSensActivity(true);
    // On its last interval a piecewise linear control depends on two values, so with parameters p0
    // to p3 both p2 and p3 become active; for other control types p3 alone does.
    if (grid->getControlType() == PIECEWISE_LINEAR && params.size() >= 2) {
      params[params.size() - 2]->setParameterSensActivity(true);
    }
  }
  if (!durationParameters.empty()) {
    durationParameters.back()->setParameterSensActivity(true);
  }
}

void IntegratorSingleStageMetaData::updateDurationParameter()
{
  // Expects integrationIntervalIndex to be on the new interval already. With two durations, index
  // 0 activates the first, index 1 activates the second and switches the first off, and index 2
  // only switches the second off.
  const unsigned k = integrationIntervalIndex;
  if (k < durationParameters.size() && durationParameters[k]->getWithSensitivity()) {
    addNewParameterToParameterWithSensitivityVector(durationParameters[k]);
    durationParameters[k]->setParameterSensActivity(true);
  }
  // Only the flag of the previous duration is cleared; the parameter stays in the active list, so
  // its sensitivity column is kept.
  if (k > 0 && k - 1 < durationParameters.size()) {
    durationParameters[k - 1]->setParameterSensActivity(false);
  }
}
