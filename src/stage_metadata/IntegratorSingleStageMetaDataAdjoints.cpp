// Reverse sweep of a single stage: multiplier jumps, adjoint and Lagrange-derivative right-hand
// sides, stepping back over grid points and integration intervals, initial-value derivatives.
#include <algorithm>
#include <string>
#include <typeinfo>

#include "foundation/CSparse.hpp"
#include "foundation/Instrumentor.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

// Runs the backward sweep of one stage: it carries adjoints and Lagrange derivatives from the
// stage end to its start. Both arrays hold one block per adjoint column, n states or np parameters
// long; column 0 is weighted by the multipliers, and the optional further columns yield constraint
// gradients. The column layout has to be fixed by setAdjointGradients before
// initializeAtStageDuration sizes the arrays. Then updateAdjoints adds jumps at grid points, the
// right-hand sides serve the steps between them, and the backward initializers move the step,
// interval and active parameters. setInitialLagrangeDerivatives has to precede
// storeAdjointGradients, which drops the extra columns.
void IntegratorSingleStageMetaData::setLagrangeMultipliers(utils::Array<double> const& multipliers)
{
  for (auto& entry : intOptData.at(0)) {
    SavedOptDataStruct& record = entry.second;
    const std::size_t count = std::min(record.constraintPositions.size(), record.lagrangeMultipliers.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (record.constraintPositions[i] < multipliers.size) {
        record.lagrangeMultipliers[i] = multipliers.data[record.constraintPositions[i]];
      }
    }
  }
}

// Both arrays are sized from the column count in force at this moment, so switching gradient mode
// on afterwards would leave them too short. With 4 states, 6 parameters and 3 columns they hold 12
// and 18 zeros.
void IntegratorSingleStageMetaData::initializeAtStageDuration()
{
  const std::size_t columns = getNumAdjointColumns();
  adjoints.assign(static_cast<std::size_t>(genericEso->getNumStates()) * columns, 0.0);
  lagrangeDers.assign(getNumSensitivityParameters() * columns, 0.0);
  // Puts the controls' reverse switching position in place before the first backward step asks for
  // it.
  for (auto& control : controls) {
    control.setReverseTimePoint();
  }
}

// Applies the jump that the point constraints at the current time index cause. The values are
// added, so calling this twice at one grid point would count the jump twice; a time index without
// a record changes nothing.
void IntegratorSingleStageMetaData::updateAdjoints()
{
  auto const& records = intOptData.at(0);
  auto it = records.find(timeIndex);
  if (it == records.end()) {
    return;
  }
  SavedOptDataStruct const& record = it->second;
  const std::size_t count = std::min(record.stateIndices.size(), record.lagrangeMultipliers.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Indexing by the bare state index reaches column 0 only, and two constraints on the same
    // state add up.
    adjoints[record.stateIndices[i]] += record.lagrangeMultipliers[i];
  }
  // A gradient column is not weighted by a multiplier: it starts from a unit jump in the state of
  // its own constraint, at that constraint's time. With n = 4, first column 1, i = 1 and state
  // index 2, the 1 goes to element (1 + 1) * 4 + 2 = 10.
  if (m_adjointGradients) {
    auto column = m_gradientColumns.find(timeIndex);
    if (column != m_gradientColumns.end()) {
      const std::size_t n = static_cast<std::size_t>(genericEso->getNumStates());
      for (std::size_t i = 0; i < record.stateIndices.size(); ++i) {
        adjoints[(column->second + i) * n + record.stateIndices[i]] += 1.0;
      }
    }
  }
}

// Counts recorded values rather than records, leaving out time index 0. The test has to match the
// one in setAdjointGradients, because the array sizes come from this count and the column numbers
// from there.
unsigned IntegratorSingleStageMetaData::getNumGradientFunctions() const
{
  unsigned count = 0;
  for (auto const& [time, record] : intOptData.at(0)) {
    if (time > 0) {
      count += static_cast<unsigned>(record.stateIndices.size());
    }
  }
  return count;
}

void IntegratorSingleStageMetaData::setAdjointGradients(bool on)
{
  m_adjointGradients = on;
  m_gradientColumns.clear();
  if (on) {
    // Numbering starts at 1 because column 0 belongs to the weighted adjoints. The map is walked
    // in rising time index: records with 2 values at index 3 and 1 value at index 5 get first
    // columns 1 and 3, which makes 4 columns in total.
    unsigned column = 1;
    for (auto const& [time, record] : intOptData.at(0)) {
      if (time > 0 && !record.stateIndices.empty()) {
        m_gradientColumns.emplace(time, column);
        column += static_cast<unsigned>(record.stateIndices.size());
      }
    }
  }
  // Back to one column: the weighted adjoints and their Lagrange derivatives stay.
  const std::size_t n = static_cast<std::size_t>(genericEso->getNumStates());
  // Shrinking keeps the leading elements, which are exactly column 0. Switching on does not
  // enlarge the arrays; initializeAtStageDuration does that.
  if (!on && adjoints.size() > n) {
    adjoints.resize(n);
  }
  if (!on && lagrangeDers.size() > getNumSensitivityParameters()) {
    lagrangeDers.resize(getNumSensitivityParameters());
  }
}

unsigned IntegratorSingleStageMetaData::getNumAdjointColumns() const
{
  return m_adjointGradients ? 1 + getNumGradientFunctions() : 1;
}

// Copies the finished gradient columns into the records, one row of numSensParams entries per
// constraint value. It does nothing outside gradient mode.
void IntegratorSingleStageMetaData::storeAdjointGradients()
{
  if (!m_adjointGradients) {
    return;
  }
  const std::size_t np = getNumSensitivityParameters();
  for (auto& [time, record] : intOptData.at(0)) {
    auto column = m_gradientColumns.find(time);
    if (column == m_gradientColumns.end()) {
      continue;
    }
    const std::size_t b = record.numSensParams;
    for (std::size_t i = 0; i < record.stateIndices.size(); ++i) {
      // The Lagrange derivatives of value i form one block of np entries. With np = 5, first
      // column 2 and i = 1 the block starts at 15, and a parameter with index 3 is read from 18.
      const std::size_t block = (column->second + i) * np;
      for (std::size_t k = 0; k < b && i * b + k < record.gradients.size && k < record.sensParamIndices.size(); ++k) {
        const std::size_t position = block + record.sensParamIndices[k];
        // A parameter whose position lies beyond the derivative array gets gradient 0 instead of
        // an out-of-range read.
        record.gradients.data[i * b + k] = position < lagrangeDers.size() ? lagrangeDers[position] : 0.0;
      }
    }
  }
  // Has to come after the copy, since it clears the column map and cuts off the blocks just read.
  // The sweep data is back to a single column from here on.
  setAdjointGradients(false);
}

// Handles a single adjoint column; calculateRhsAdjointColumns calls it once per column with views
// into the larger arrays.
void IntegratorSingleStageMetaData::calculateRhsAdjoints(A const& lambda, A& rhs)
{
  static const std::string name = "virtual void IntegratorSingleStageMetaData::calculateRhsAdjoints("
                                  "const utils::Array<double>&, utils::Array<double>&)";
  InstrumentationTimer timer(name);
  auto J = getJacobianFstates();
  const cs_sparse* m = J->get_matrix_ptr();
  const unsigned c = static_cast<unsigned>(genericEso->getNumStates());
  // The loop below adds to rhs, so leftovers from an earlier call would otherwise enter the sum.
  std::fill(rhs.data, rhs.data + std::min(c, rhs.size), 0.0);
  // (J^T lambda)_j = sum over the stored entries of column j; no transposed copy is formed.
  for (int j = 0; j < m->n; ++j) {
    double sum = 0.0;
    for (int k = m->p[j]; k < m->p[j + 1]; ++k) {
      sum += m->x[k] * lambda.data[m->i[k]];
    }
    rhs.data[j] += sum;
  }
  // The factor T turns a derivative by physical time into one by the interval's scaled time, in
  // which the steps are taken.
  const double T = getIntegrationGridDuration();
  for (unsigned i = 0; i < rhs.size; ++i) {
    rhs.data[i] *= T;
  }
}

// Full version, which writes at parameter-index positions for the parameters in the active list.
// The entries of other parameters are not touched, so the caller has to have zeroed them.
void IntegratorSingleStageMetaData::calculateAdjointsReverse1stOrder(A const& states, A const& lambda,
                                                                     A& rhsAdjoints, A& rhsLagrangeDers)
{
  static const std::string name = "virtual void IntegratorSingleStageMetaData::calculateAdjointsReverse1stOrder("
                                  "const utils::Array<double>&, const utils::Array<double>&, "
                                  "utils::Array<double>&, utils::Array<double>&)";
  InstrumentationTimer timer(name);
  // Has to run first: it sets the model to this state and refreshes the Jacobians before the
  // parameters form their own terms.
  const std::size_t columns = calculateRhsAdjointColumns(states, lambda, rhsAdjoints);
  const std::size_t n = static_cast<std::size_t>(genericEso->getNumStates());
  const std::size_t np = getNumSensitivityParameters();
  for (std::size_t c = 0; c < columns; ++c) {
    utils::WrappingArray<double> column(static_cast<unsigned>(n), lambda.data + c * n);
    for (auto const& p : currentSensitivityParameters.ordered()) {
      rhsLagrangeDers.data[c * np + static_cast<std::size_t>(p->getParameterIndex())] =
          p->getRhsDerReverse1stOrder(column, this);
    }
  }
}

std::size_t IntegratorSingleStageMetaData::calculateRhsAdjointColumns(A const& states, A const& lambda,
                                                                      A& rhsAdjoints)
{
  // The Jacobians at the point as the forward right-hand side sees it: the controls at the
  // point's time (they vary within a step on piecewise linear grids) and zero derivatives.
  genericEso->setStateValues(static_cast<int>(states.size), states.data);
  setControlsToEso();
  genericEso->setDerivativeValues(genericEso->getNumDifferentialVariables(), m_zeroDerivatives.data());
  // Comes after states, controls and derivatives are set, so the Jacobians belong to this point.
  // The loop below then reuses the state Jacobian for all columns.
  refreshStateAndControlJacobians();
  // One column, or every column of the gradient sweep that the adjoints hold.
  const std::size_t n = static_cast<std::size_t>(genericEso->getNumStates());
  // The column count follows from the length of lambda, so a caller may pass just the weighted
  // column even in gradient mode. The test n > 0 guards the division.
  const std::size_t columns = m_adjointGradients && n > 0 ? std::max<std::size_t>(1, lambda.size / n) : 1;
  for (std::size_t c = 0; c < columns; ++c) {
    utils::WrappingArray<double> column(static_cast<unsigned>(n), lambda.data + c * n);
    utils::WrappingArray<double> rhs(static_cast<unsigned>(n), rhsAdjoints.data + c * n);
    calculateRhsAdjoints(column, rhs);
  }
  return columns;
}

Parameter::Ptr IntegratorSingleStageMetaData::findCurrentSensitivityParameter(int index) const
{
  return currentSensitivityParameters.find(index);
}

// Lists, in ascending order, where the reverse right-hand side can be nonzero, so that integrators
// can work on a short vector. The list holds for the current grid step and has to be fetched again
// once the active parameters change.
void IntegratorSingleStageMetaData::getActiveLagrangePositions(std::vector<unsigned>& positions)
{
  positions.clear();
  // A parameter's reverse right-hand side is 0 unless it is active; within a grid step only the
  // controls' active parameters and the current durations can be.
  auto consider = [&](Parameter::Ptr const& p) {
    if (!p || !p->getParameterSensActivity()) {
      return;
    }
    const int index = p->getParameterIndex();
    if (index >= 0 && findCurrentSensitivityParameter(index)) {
      positions.push_back(static_cast<unsigned>(index));
    }
  };
  for (auto const& control : controls) {
    for (auto const& p : control.getActiveParameter()) {
      // A substitute parameter is replaced by the one it relates to, because that one owns the
      // index in the derivative array.
      consider(p->isOriginal() ? p : Parameter::Ptr(p->getRelatedParameter()));
    }
    consider(control.getActiveDurationParameter());
  }
  if (integrationIntervalIndex < durationParameters.size()) {
    consider(durationParameters[integrationIntervalIndex]);
  }
  // Controls may share a duration parameter, and a substitute may lead to one already listed; a
  // duplicate position would have its contribution added twice later.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // The same parameters in every further adjoint column, block after block.
  const std::size_t columns = getNumAdjointColumns();
  const std::size_t active = positions.size();
  const unsigned np = getNumSensitivityParameters();
  // Starts at 1 because the positions found so far already are column 0. With np = 6, active
  // positions 1 and 4 and 3 columns, the result is 1, 4, 7, 10, 13, 16.
  for (std::size_t c = 1; c < columns; ++c) {
    for (std::size_t k = 0; k < active; ++k) {
      positions.push_back(static_cast<unsigned>(c) * np + positions[k]);
    }
  }
}

// Short version: rhsActive[k] belongs to positions[k], not to parameter k. The lookup from
// position to parameter is kept between calls and made again only when one of its keys differs.
void IntegratorSingleStageMetaData::calculateAdjointsReverse1stOrderAt(A const& states, A const& lambda,
                                                                       A& rhsAdjoints,
                                                                       std::vector<unsigned> const& positions,
                                                                       A& rhsActive)
{
  static const std::string name = "virtual void IntegratorSingleStageMetaData::calculateAdjointsReverse1stOrderAt("
                                  "const utils::Array<double>&, const utils::Array<double>&, "
                                  "utils::Array<double>&, const std::vector<unsigned int>&, utils::Array<double>&)";
  InstrumentationTimer timer(name);
  const std::size_t columns = calculateRhsAdjointColumns(states, lambda, rhsAdjoints);
  const std::size_t n = static_cast<std::size_t>(genericEso->getNumStates());
  const std::size_t np = getNumSensitivityParameters();
  if (m_reverseTermsVersion != m_sweepVersion || m_reverseTermsColumns != columns || m_reverseTermsParameters != np ||
      positions != m_reverseTermPositions) {
    makeReverseTerms(positions, columns);
  }
  // What every control parameter's own getRhsDerReverse1stOrder reads, taken once.
  const int equations = genericEso->getNumEquations();
  const double tau = getStepCurrentTime();
  const double h = getIntegrationGridDuration();
  cs_sparse const* fup = nullptr;
  const std::size_t count = std::min<std::size_t>(m_reverseTerms.size(), rhsActive.size);
  for (std::size_t k = 0; k < count; ++k) {
    ReverseTerm const& term = m_reverseTerms[k];
    double value = 0.0;
    switch (term.kind) {
    case ReverseTerm::CONSTANT_CONTROL:
    case ReverseTerm::CONTROL: {
      double d = term.dudp;
      if (term.kind == ReverseTerm::CONTROL) {
        // This profile varies within the step, so du/dp has to be taken at the current time on
        // each call and cannot be stored with the term.
        d = term.parameter->getParameterSensActivity() ? term.control->getCurrentDSplineValue(tau, term.index) : 0.0;
      }
      if (d != 0.0) {
        // Fetched on first need and then shared by the remaining terms; a call in which each
        // control term has du/dp = 0 never asks for the control Jacobian.
        if (fup == nullptr) {
          fup = getJacobianFup()->get_matrix_ptr();
        }
        value = ControlParameter::columnTimesAdjoints(fup, term.esoColumn, h, d, lambda.data + term.column * n,
                                                      equations, m_columnOrderWork);
      }
      break;
    }
    case ReverseTerm::OTHER: {
      utils::WrappingArray<double> column(static_cast<unsigned>(n), lambda.data + term.column * n);
      value = term.parameter->getRhsDerReverse1stOrder(column, this);
      break;
    }
    case ReverseTerm::NONE:
      break;
    }
    // Written for unmatched positions too, with 0, so the caller need not clear the vector.
    rhsActive.data[k] = value;
  }
}

// Resolves positions into parameters and stores the keys that the result depends on. The terms
// hold raw pointers, so a change of the active list has to raise m_sweepVersion before they are
// used again.
void IntegratorSingleStageMetaData::makeReverseTerms(std::vector<unsigned> const& positions, std::size_t columns)
{
  const std::size_t np = getNumSensitivityParameters();
  m_reverseTermPositions = positions;
  m_reverseTermsVersion = m_sweepVersion;
  m_reverseTermsColumns = columns;
  m_reverseTermsParameters = np;
  m_reverseTerms.assign(positions.size(), ReverseTerm{});
  for (std::size_t k = 0; k < positions.size(); ++k) {
    // Position c * np + p: parameter p in adjoint column c.
    const std::size_t c = np == 0 ? 0 : positions[k] / np;
    const int p = static_cast<int>(np == 0 ? positions[k] : positions[k] % np);
    Parameter::Ptr const listed = c < columns ? currentSensitivityParameters.find(p) : Parameter::Ptr();
    // A parameter outside the active list, or a column beyond those in use, keeps the kind NONE
    // and contributes 0.
    if (!listed) {
      continue;
    }
    ReverseTerm& term = m_reverseTerms[k];
    term.kind = ReverseTerm::OTHER;
    term.parameter = listed.get();
    term.column = c;
    term.index = static_cast<unsigned>(p);
    // A plain control parameter (no substitute, nothing derived) is evaluated here, with its du/dp
    // taken once while its profile is constant in time; any other parameter by its own
    // getRhsDerReverse1stOrder.
    if (typeid(*term.parameter) != typeid(ControlParameter)) {
      continue;
    }
    Control* const control = static_cast<ControlParameter*>(term.parameter)->getControl();
    if (control == nullptr) {
      continue;
    }
    term.control = control;
    term.esoColumn = static_cast<int>(control->getEsoIndex());
    if (control->isActiveProfileConstant()) {
      term.kind = ReverseTerm::CONSTANT_CONTROL;
      // An inactive parameter is stored with 0, so a later change of its activity shows only after
      // m_sweepVersion has been raised.
      term.dudp = term.parameter->getParameterSensActivity() ? control->getCurrentDSplineValue(getStepCurrentTime(), term.index) : 0.0;
    } else {
      term.kind = ReverseTerm::CONTROL;
    }
  }
}

// The two arguments are treated differently: the adjoints replace the stored ones, while the
// Lagrange derivatives are increments added to the running sums.
void IntegratorSingleStageMetaData::setAdjointsAndLagrangeDerivatives(A const& lambda, A const& deltaLagrangeDers)
{
  setAdjointsAndLagrangeDerivativesNoObserver(lambda, deltaLagrangeDers);
  notifyObserverOfAdjoints(lambda);
}

void IntegratorSingleStageMetaData::notifyObserverOfAdjoints(A const& lambda)
{
  if (observer) {
    // In gradient mode lambda holds several columns; the cut to n values passes on the weighted
    // column alone. It is filed under timeIndex as it stands at the call.
    const unsigned c = std::min(static_cast<unsigned>(genericEso->getNumStates()), lambda.size);
    observer->setAdjoints(timeIndex, utils::WrappingArray<const double>(c, lambda.data));
  }
}

void IntegratorSingleStageMetaData::setAdjointsAndLagrangeDerivativesAt(A const& lambda,
                                                                        std::vector<unsigned> const& positions,
                                                                        A const& values)
{
  setAdjointsAndLagrangeDerivativesAtNoObserver(lambda, positions, values);
  notifyObserverOfAdjoints(lambda);
}

// Counterpart of calculateAdjointsReverse1stOrderAt: positions has to be the list the values were
// computed for, as values[k] is added at positions[k]. Parameters not listed keep their sums.
void IntegratorSingleStageMetaData::setAdjointsAndLagrangeDerivativesAtNoObserver(
    A const& lambda, std::vector<unsigned> const& positions, A const& values)
{
  adjoints.assign(lambda.data, lambda.data + lambda.size);
  for (std::size_t k = 0; k < positions.size() && k < values.size; ++k) {
    if (positions[k] < lagrangeDers.size()) {
      lagrangeDers[positions[k]] += values.data[k];
    }
  }
}

void IntegratorSingleStageMetaData::setAdjointsAndLagrangeDerivativesNoObserver(A const& lambda,
                                                                                A const& deltaLagrangeDers)
{
  adjoints.assign(lambda.data, lambda.data + lambda.size);
  const std::size_t count = std::min<std::size_t>(deltaLagrangeDers.size, lagrangeDers.size());
  for (std::size_t i = 0; i < count; ++i) {
    lagrangeDers[i] += deltaLagrangeDers.data[i];
  }
}

// Moves one grid step back. It needs stepIndex and timeIndex to be at least 1; at stepIndex 0 the
// interval is used up and initializeForPreviousIntegrationBlock has to come first. With stepIndex
// 3 the step runs between grid points 2 and 3, and stepIndex becomes 2.
void IntegratorSingleStageMetaData::initializeForNewBackwardsIntegrationStep()
{
  const int k = stepIndex;
  std::vector<double> const& grid = integrationGrids[integrationIntervalIndex];
  stepEndTime = grid[static_cast<std::size_t>(k)];
  stepStartTime = grid[static_cast<std::size_t>(k - 1)];
  stepIndex = k - 1;
  // Skipped at the last grid point, where no later step exists whose switching would have to be
  // undone.
  if (timeIndex + 1 < globalGrid.size()) {
    updateControlParameterBackwardsIntegration();
  }
  // Lowered last, because the control update reads globalGrid[timeIndex] as the end of the step
  // and the element before it as the start.
  timeIndex -= 1;
}

void IntegratorSingleStageMetaData::updateControlParameterBackwardsIntegration()
{
  const double t = globalGrid[timeIndex - 1];
  // Back over every switching point the forward sweep passed at the end of this step or later;
  // one that the grid merged into the start of the step was passed there, inside the step.
  const double stepEnd = globalGrid[timeIndex];
  for (auto& control : controls) {
    // A loop, since several switching points may lie at the step's end. For a step from 0.4 to
    // 0.6, a switch at 0.6 is undone now, while one at 0.4 + 5e-11 waits until the next step back.
    while (control.checkParameterChangeReverse(t) && !(control.getReverseTimePoint() < stepEnd - kGridTolerance)) {
      std::vector<Parameter::Ptr> active = control.getActiveParameter();
      if (!active.empty()) {
        Parameter::Ptr const& q = active.back();
        // Only the last active parameter leaves the list here, unlike at a change of interval,
        // where all original ones do.
        if (q->getWithSensitivity() && q->isOriginal()) {
          removeParameterFromParameterWithSensitivityVector(q);
        }
      }
      control.changeActiveParameterReverse();
      for (auto const& p : control.getActiveParameter()) {
        p->setParameterSensActivity(true);
      }
      // Makes calculateAdjointsReverse1stOrderAt rebuild its stored terms, which still point to
      // the parameters active before the switch.
      ++m_sweepVersion;
    }
  }
}

// Enters the preceding integration interval at its end. It needs integrationIntervalIndex to be at
// least 1, and leaves timeIndex alone because both intervals share that grid point.
void IntegratorSingleStageMetaData::initializeForPreviousIntegrationBlock()
{
  const unsigned k = integrationIntervalIndex;
  integrationIntervalIndex = k - 1;
  // The interval's start is the end of the one before it. With final times 2, 5, 9 and k = 2,
  // interval 1 is entered, which starts at finalTimes[0] = 2; interval 0 starts at 0.
  intervalStartTime = k == 1 ? 0.0 : finalTimes[k - 2];
  integrationGridDuration = durationParameters[k - 1]->getParameterValue();
  std::vector<double> const& grid = integrationGrids[k - 1];
  stepIndex = static_cast<int>(grid.size()) - 1;
  // An empty step at the interval's end; initializeForNewBackwardsIntegrationStep sets the first
  // real one from stepIndex.
  stepStartTime = stepEndTime = grid.back();
  // Reads integrationIntervalIndex, so it has to follow the decrement above.
  updateDurationParameterBackwardsIntegration();
  for (auto& control : controls) {
    for (auto const& p : control.getActiveParameter()) {
      if (p->isOriginal() && p->getWithSensitivity()) {
        removeParameterFromParameterWithSensitivityVector(p);
      }
    }
    // Called without asking for a switching point, as the change of interval itself ends the
    // controls' current parameters.
    control.changeActiveParameterReverse();
    for (auto const& p : control.getActiveParameter()) {
      p->setParameterSensActivity(true);
    }
  }
  ++m_sweepVersion;
}

void IntegratorSingleStageMetaData::updateDurationParameterBackwardsIntegration()
{
  const unsigned k = integrationIntervalIndex;
  // Element k + 1 is the duration of the interval just left; earlier steps do not depend on it, so
  // it leaves the active list.
  if (k + 1 < durationParameters.size() && durationParameters[k + 1]->getWithSensitivity()) {
    removeParameterFromParameterWithSensitivityVector(durationParameters[k + 1]);
  }
  durationParameters[k]->setParameterSensActivity(true);
}

// Closes the sweep at the stage start, column by column. It returns early if the adjoints do not
// fill one column or there are no parameters.
void IntegratorSingleStageMetaData::setInitialLagrangeDerivatives()
{
  const int n = genericEso->getNumEquations();
  const unsigned b = getNumSensitivityParameters();
  if (static_cast<long>(adjoints.size()) < n || b == 0 || n <= 0) {
    return;
  }
  const std::size_t blocks = adjoints.size() / static_cast<std::size_t>(n);
  for (std::size_t j = 0; j < blocks; ++j) {
    // Stops at the first column without a complete block of derivatives, so the view below stays
    // inside the array.
    if ((j + 1) * b > lagrangeDers.size()) {
      break;
    }
    utils::WrappingArray<double> lambda(static_cast<unsigned>(n), adjoints.data() + j * static_cast<std::size_t>(n));
    utils::WrappingArray<double> block(b, lagrangeDers.data() + j * b);
    updateInitialLagrangeDerivatives(initialValueParameters, sensitivityParameters, lambda, block);
  }
}

// An initial value enters its state directly, with derivative 1, so the adjoint at the start is
// already the full derivative. Parameters without sensitivity are passed over.
void updateInitialLagrangeDerivatives(std::vector<InitialValueParameter::Ptr> const& initialValueParameters,
                                      std::vector<Parameter::Ptr> const& sensitivityParameters,
                                      utils::Array<double> const& adjoints, utils::Array<double>& lagrangeDers)
{
  for (auto const& q : initialValueParameters) {
    if (!q->getWithSensitivity()) {
      continue;
    }
    const int index = q->getParameterIndex();
    auto it = std::find_if(sensitivityParameters.begin(), sensitivityParameters.end(),
                           [index](Parameter::Ptr const& p) { return p->getParameterIndex() == index; });
    // The slot written is the parameter's place in sensitivityParameters, found by matching the
    // parameter index.
    const std::size_t k = static_cast<std::size_t>(it - sensitivityParameters.begin());
    if (it == sensitivityParameters.end() || k >= lagrangeDers.size || q->getStateIndex() >= adjoints.size) {
      continue;
    }
    // Assigned, not added: whatever the sweep left in this slot is overwritten, so repeating the
    // call with the same adjoints gives the same result.
    lagrangeDers.data[k] = adjoints.data[q->getStateIndex()];
  }
}
