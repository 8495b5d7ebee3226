/*
 * Feeds a forward integrator with what it needs to cross one stage: step times, right-hand sides,
 * Jacobians and sensitivities, and stores results at selected grid points. Each integration
 * interval runs in its own step time from 0 to 1, so derivatives are multiplied by the interval's
 * duration. A run starts with initializeForFirstIntegration, goes from step to step with
 * initializeForNewIntegrationStep and enters the next interval with initializeForNextIntegration.
 * Writing states or controls marks the Jacobians outdated, and the getters evaluate them again
 * only then. The model object is shared state, so several methods depend on which point was
 * written to it last.
 */
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

#include "foundation/CSparse.hpp"
#include "foundation/Instrumentor.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "parameterization/MetaDataException.hpp"
#include "stage_metadata/EsoEvaluationErrorException.hpp"

namespace
{
// In compressed-column storage p has n + 1 entries and the last one is the number of stored
// values. Column pointers 0, 2, 3 therefore give 3.
int storedEntries(CsCscMatrix const& m)
{
  const cs_sparse* A = m.get_matrix_ptr();
  return A->p[A->n];
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Step times

void IntegratorSingleStageMetaData::setStepStartTime(double t) { stepStartTime = t; }
void IntegratorSingleStageMetaData::setStepEndTime(double t) { stepEndTime = t; }
void IntegratorSingleStageMetaData::setStepCurrentTime(double t) { stepCurrentTime = t; }
double IntegratorSingleStageMetaData::getStepStartTime() const { return stepStartTime; }
double IntegratorSingleStageMetaData::getStepEndTime() const { return stepEndTime; }
double IntegratorSingleStageMetaData::getStepCurrentTime() const { return stepCurrentTime; }
double IntegratorSingleStageMetaData::getIntegrationGridDuration() const { return integrationGridDuration; }

// Converts step time to time since the start of the stage: step time 0.5 in an interval that
// starts at 10 and lasts 4 gives 12. The stage's own absolute start is not included;
// setControlsToEso adds it.
double IntegratorSingleStageMetaData::getStageCurrentTime() const
{
  return getStepCurrentTime() * integrationGridDuration + intervalStartTime;
}

// Uses the grid point at timeIndex, not the step time, so the result stays the same while the
// integrator moves inside a step.
double IntegratorSingleStageMetaData::getStageCurrentTimeScaled() const
{
  return globalGrid[timeIndex] / getStageDuration();
}

unsigned IntegratorSingleStageMetaData::getTimeIndex() const { return timeIndex; }

// ---------------------------------------------------------------------------------------------
// Model point, right-hand sides and Jacobians

void IntegratorSingleStageMetaData::setControlsToEso()
{
  // The step time must already be set for the point to evaluate, because both the control values
  // and the model's time below are derived from it.
  const double tau = getStepCurrentTime();
  const std::size_t count = controls.size();
  // The controls switch only with the sweep state: between two changes of it, the value of a
  // profile that is constant in time is the current value of one parameter, read through a flat
  // table; any other profile is evaluated by its control. The model gets the whole vector, as
  // another user of the model may have written it in between.
  if (m_controlSources.size() != count || m_controlSourcesVersion != m_sweepVersion) {
    // At least one entry is kept so that data() points at real storage even for a stage without
    // controls.
    m_controlIndices.resize(std::max<std::size_t>(count, 1), 0);
    m_controlValues.resize(std::max<std::size_t>(count, 1), 0.0);
    // Both tables start as null, since null in both is what sends a control to
    // calculateCurrentControlValue in the loop below.
    m_controlSources.assign(count, nullptr);
    m_controlValueAddresses.assign(count, nullptr);
    m_controlSourcesVersion = m_sweepVersion;
    for (std::size_t i = 0; i < count; ++i) {
      m_controlIndices[i] = static_cast<int>(controls[i].getEsoIndex());
      Parameter const* const source = controls[i].getConstantValueParameter();
      // The test is for the exact type: a class derived from ControlParameter may compute its
      // value in another way, so it is asked through getParameterValue instead of being read from
      // its stored address.
      if (source != nullptr && typeid(*source) == typeid(ControlParameter)) {
        m_controlValueAddresses[i] = source->getStoredValueAddress();
      } else {
        m_controlSources[i] = source;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The address is read again on each call, so a new value in the same parameter is seen at
    // once. A change to another parameter object is seen only after m_sweepVersion has moved on.
    if (double const* const value = m_controlValueAddresses[i]) {
      m_controlValues[i] = *value;
    } else if (Parameter const* const source = m_controlSources[i]) {
      m_controlValues[i] = source->getParameterValue();
    } else {
      m_controlValues[i] = controls[i].calculateCurrentControlValue(tau);
    }
  }
  genericEso->setVariableValues(static_cast<int>(controls.size()), m_controlValues.data(), m_controlIndices.data());
  // The model evaluates at the absolute time of the point (FMUs read it; compiled models ignore it).
  genericEso->setIndependentVariable(stageStartTime + getStageCurrentTime());
  markJacobiansOutdated();
}

// Puts the finished point back into the model before reporting the step, as the model may still
// hold another point that was evaluated in between. The step time comes first because
// setControlsToEso reads it. For models that need no report, nothing is touched, not even the step
// time.
void IntegratorSingleStageMetaData::completedIntegratorStep(double t, A const& states)
{
  if (!genericEso->needsCompletedIntegratorStep()) {
    return;
  }
  setStepCurrentTime(t);
  genericEso->setStateValues(static_cast<int>(states.size), states.data);
  setControlsToEso();
  genericEso->completedIntegratorStep();
}

// Converts the model's absolute event time to step time of the current interval. With a stage
// start of 100, an interval start of 10 and a duration of 4, an event at 112 gives 0.5. Results
// above 1 lie beyond the interval and negative ones before it.
double IntegratorSingleStageMetaData::getNextTimeEvent() const
{
  const double event = genericEso->getNextTimeEvent();
  if (event == std::numeric_limits<double>::infinity()) {
    return event;
  }
  const double start = stageStartTime + intervalStartTime;
  // Written as a negation so that a NaN duration also ends up here and is never used as a divisor.
  // An event at or before the start gives minus infinity.
  if (!(integrationGridDuration > 0.0)) {
    // An interval without length: an event after its point lies beyond it.
    return event > start ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  return (event - start) / integrationGridDuration;
}

// The model's residuals, evaluated with the derivatives from m_zeroDerivatives, serve as the
// right-hand side. They are then multiplied by the interval's duration, because the integrator
// differentiates by step time: a value of 3 with a duration of 4 becomes 12.
void IntegratorSingleStageMetaData::calculateRhsStates(A const& states, A& rhs)
{
  static const std::string name = "virtual void IntegratorSingleStageMetaData::calculateRhsStates(const "
                                  "utils::Array<double>&, utils::Array<double>&)";
  InstrumentationTimer timer(name);
  m_logger->incrementRhsCalls();
  genericEso->setStateValues(static_cast<int>(states.size), states.data);
  markJacobiansOutdated();
  setControlsToEso();
  genericEso->setDerivativeValues(genericEso->getNumDifferentialVariables(), m_zeroDerivatives.data());
  const int status = genericEso->getAllResiduals(static_cast<int>(rhs.size), rhs.data);
  // On failure the states are logged by name, followed by the model's own cause if it has one. The
  // exception leaves before the scaling, so the content of rhs must not be used afterwards.
  if (status != 0) {
    m_logger->sendMessage(0, OutputChannel::ERROR, "Error while calculating rhs states. Listing all states:\n");
    const int n = genericEso->getNumStates();
    std::vector<int> stateIdx(static_cast<std::size_t>(std::max(n, 1)), 0);
    genericEso->getStateIndex(n, stateIdx.data());
    for (int i = 0; i < n; ++i) {
      char value[64];
      // States beyond the end of the array are shown as 0 instead of being read. A value such as
      // 1e100 needs more than 64 characters with %f, and snprintf cuts it off rather than writing
      // past the buffer.
      std::snprintf(value, sizeof(value), "%f", static_cast<unsigned>(i) < states.size ? states.data[i] : 0.0);
      m_logger->sendMessage(0, OutputChannel::ERROR,
                            "state[" + std::to_string(i) + "] '" +
                                genericEso->getVariableNameOfIndex(stateIdx[static_cast<std::size_t>(i)]) + "'= " +
                                value + "\n");
    }
    const std::string cause = genericEso->lastFailure();
    if (!cause.empty()) {
      m_logger->sendMessage(0, OutputChannel::ERROR, cause + "\n");
    }
    throw EsoEvaluationErrorException();
  }
  const double T = getIntegrationGridDuration();
  for (unsigned k = 0; k < rhs.size; ++k) {
    rhs.data[k] *= T;
  }
}

// Evaluates nothing: it copies the vector computed at the stage start or at the latest control
// switch. If rhs is longer than that vector, its remaining entries keep their old content.
void IntegratorSingleStageMetaData::calculateRhsStatesDtime(A& rhs)
{
  static const std::string name =
      "virtual void IntegratorSingleStageMetaData::calculateRhsStatesDtime(utils::Array<double>&)";
  InstrumentationTimer timer(name);
  const unsigned n = std::min(rhs.size, rhsStatesDtime.size);
  std::copy(rhsStatesDtime.data, rhsStatesDtime.data + n, rhs.data);
}

// Returns the shared matrix and not a copy, so a later evaluation changes the values under a
// caller that still holds it. fstatesEntryIndices names the model's nonzeros that belong to this
// matrix, in its storage order.
std::shared_ptr<CsCscMatrix> IntegratorSingleStageMetaData::getJacobianFstates()
{
  static const std::string name = "virtual CsCscMatrix::Ptr IntegratorSingleStageMetaData::getJacobianFstates()";
  InstrumentationTimer timer(name);
  if (jacobianFstatesOutdated) {
    const int nnz = storedEntries(*jacobianFstates);
    double* values = jacobianFstates->get_matrix_ptr()->x;
    // The check stands before the flag is cleared, so if it throws, the matrix stays outdated and
    // the next call evaluates it again.
    checkModelDerivatives(*genericEso, "state Jacobian",
                          genericEso->getJacobianValues(nnz, values, fstatesEntryIndices.data()), values,
                          static_cast<std::size_t>(std::max(nnz, 0)), fstatesEntryIndices.data());
    m_logger->incrementJacCalls();
    jacobianFstatesOutdated = false;
  }
  return jacobianFstates;
}

// Fills the state and the parameter Jacobian from one model evaluation. It acts only if both are
// outdated and the parameter part has entries; otherwise the getters do the work. With entry
// indices 0 and 2 and model values 5, 6, 7, the state matrix receives 5 and 7.
void IntegratorSingleStageMetaData::refreshStateAndControlJacobians()
{
  if (!jacobianFstatesOutdated || !jacobianFupOutdated || fupEntryIndices.empty()) {
    return;
  }
  const int nnz = genericEso->getNumNonZeroes();
  m_wholeJacobian.resize(static_cast<std::size_t>(std::max(nnz, 1)));
  // Tested on the buffer before anything is copied, so a failed or non-finite evaluation leaves
  // both matrices and both flags as they were.
  if (genericEso->getJacobianValues(nnz, m_wholeJacobian.data()) != 0 ||
      !allFinite(m_wholeJacobian.data(), static_cast<std::size_t>(std::max(nnz, 0)))) {
    // Left to the getters, which evaluate their parts themselves and name the part that fails.
    return;
  }
  double* states = jacobianFstates->get_matrix_ptr()->x;
  for (std::size_t k = 0; k < fstatesEntryIndices.size(); ++k) {
    states[k] = m_wholeJacobian[static_cast<std::size_t>(fstatesEntryIndices[k])];
  }
  double* controls = jacobianFup->get_matrix_ptr()->x;
  for (std::size_t k = 0; k < fupEntryIndices.size(); ++k) {
    controls[k] = m_wholeJacobian[static_cast<std::size_t>(fupEntryIndices[k])];
  }
  // One model evaluation is counted as a call of each kind, which gives the same totals as two
  // separate getter calls.
  m_logger->incrementJacCalls();
  m_logger->incrementJacFupCalls();
  jacobianFstatesOutdated = false;
  jacobianFupOutdated = false;
}

std::shared_ptr<CsCscMatrix> IntegratorSingleStageMetaData::getJacobianFup()
{
  static const std::string name = "virtual CsCscMatrix::Ptr IntegratorSingleStageMetaData::getJacobianFup()";
  InstrumentationTimer timer(name);
  if (jacobianFupOutdated) {
    const int nnz = storedEntries(*jacobianFup);
    double* values = jacobianFup->get_matrix_ptr()->x;
    checkModelDerivatives(*genericEso, "parameter Jacobian",
                          genericEso->getJacobianValues(nnz, values, fupEntryIndices.data()), values,
                          static_cast<std::size_t>(std::max(nnz, 0)), fupEntryIndices.data());
    m_logger->incrementJacFupCalls();
    jacobianFupOutdated = false;
  }
  return jacobianFup;
}

// The matrix has a column for each control: its product with controlDerivatives gives
// rhsStatesDtime, the part of the right-hand side's time derivative that comes from the controls.
std::shared_ptr<CsCscMatrix> IntegratorSingleStageMetaData::getJacobianFupReduced()
{
  static const std::string name = "virtual CsCscMatrix::Ptr IntegratorSingleStageMetaData::getJacobianFupReduced()";
  InstrumentationTimer timer(name);
  if (jacobianFupReducedOutdated) {
    const int nnz = storedEntries(*jacobianFupReduced);
    // A matrix without entries needs no model call, but it is still marked current below.
    if (nnz > 0) {
      // Evaluated at the start of a stage and at control switches, before the steps check the
      // Jacobians they use: the values are taken as they come.
      genericEso->getJacobianValues(nnz, jacobianFupReduced->get_matrix_ptr()->x, m_fupReducedEntryIndices.data());
      m_logger->incrementJacFupReducedCalls();
    }
    jacobianFupReducedOutdated = false;
  }
  return jacobianFupReduced;
}

// Both arrays hold one block of n values per active parameter, in the order of
// currentSensitivityParameters, so with n = 3 the third block starts at 6. The model must already
// hold the states and controls of this point, as only the derivatives are written here. rhs needs
// room for a block of every active parameter.
void IntegratorSingleStageMetaData::calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs)
{
  static const std::string name = "virtual void IntegratorSingleStageMetaData::calculateSensitivitiesForward1stOrder("
                                  "const utils::Array<double>&, utils::Array<double>&)";
  InstrumentationTimer timer(name);
  const unsigned n = static_cast<unsigned>(genericEso->getNumEquations());
  genericEso->setDerivativeValues(genericEso->getNumDifferentialVariables(), m_zeroDerivatives.data());
  // The blocks are read from a copy only when the output overlaps them: the results are the same,
  // and a copy of n values per parameter and call is saved otherwise.
  const std::less<double const*> before;
  // std::less gives a consistent order even for pointers into unrelated arrays, which the built-in
  // comparison does not promise. Two ranges overlap if each begins before the other ends; ranges
  // that merely touch need no copy.
  const bool overlapping = sensitivities.size > 0 && rhs.size > 0 &&
                           before(rhs.data, sensitivities.data + sensitivities.size) &&
                           before(sensitivities.data, rhs.data + rhs.size);
  double* source = sensitivities.data;
  if (overlapping) {
    // The buffer only grows, so calls with the same or a smaller number of parameters do not
    // allocate.
    if (m_sensitivityCopy.size() < sensitivities.size) {
      m_sensitivityCopy.resize(sensitivities.size);
    }
    std::copy(sensitivities.data, sensitivities.data + sensitivities.size, m_sensitivityCopy.begin());
    source = m_sensitivityCopy.data();
  }
  refreshStateAndControlJacobians();
  // Still outdated if the combined evaluation was skipped or failed; the getter then evaluates
  // this part alone and checks it.
  if (jacobianFstatesOutdated) {
    getJacobianFstates();
  }
  // Current now: the products T * (J * s_k) of all parameters in one pass over J, then each
  // parameter's own term (getRhsSensForward1stOrder in two parts, the same sums).
  const cs_sparse* J = jacobianFstates->get_matrix_ptr();
  std::vector<Parameter::Ptr> const& active = currentSensitivityParameters.ordered();
  const std::size_t count = active.size();
  Parameter::getDfDxTimesBlocks(source, J, getIntegrationGridDuration(), n, count, rhs.data);
  // One view is moved along rhs, so each parameter adds its term directly to the product already
  // stored in its block. The products must therefore be complete before this loop.
  utils::WrappingArray<double> out(n, rhs.data);
  for (std::size_t k = 0; k < count; ++k) {
    out.data = rhs.data + k * n;
    active[k]->addRhsSensForward1stOrderTerm(out, this);
  }
}

// ---------------------------------------------------------------------------------------------
// Stepping

void IntegratorSingleStageMetaData::updateControlParameter()
{
  // timeIndex must still point at the start of the coming step here. At the last grid point there
  // is no following step, and its end is taken to be t itself.
  const double t = globalGrid[timeIndex];
  // A switching point that the grid merged into the start of this step lies inside the step:
  // the control passes it here too, as no later grid point comes before it.
  const double stepEnd = timeIndex + 1 < globalGrid.size() ? globalGrid[timeIndex + 1] : t;
  bool switched = false;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    Control& c = controls[i];
    // A switch is due at the start of the step, or if the next switching point lies before its end
    // by more than the tolerance. In a step from 2 to 3, a point at 2.4 is passed now, while one
    // at 3 waits for the next step.
    bool due = c.checkParameterChange(t) || c.getNextTimePoint() < stepEnd - kGridTolerance;
    // Several switching points can fall into one step, so the control is advanced until its next
    // point lies outside. The loop ends only because changeActiveParameter moves that point
    // forward.
    while (due) {
      switched = true;
      c.changeActiveParameter();
      auto active = c.getActiveParameter();
      for (auto const& p : active) {
        // A negative index means not yet numbered; a parameter that already has its number keeps
        // it.
        if (p->getWithSensitivity() && p->isOriginal() && p->getParameterIndex() < 0) {
          p->setParameterIndex(static_cast<int>(getNumCurrentSensitivityParameters()));
        }
      }
      controlDerivatives.data[i] = c.getControlDerivative();
      for (auto const& p : active) {
        if (p->getWithSensitivity()) {
          addNewParameterToParameterWithSensitivityVector(p);
        }
      }
      due = c.getNextTimePoint() < stepEnd - kGridTolerance;
    }
  }
  if (switched) {
    // Makes setControlsToEso rebuild its tables, which still refer to the parameters that were
    // active before the switch.
    ++m_sweepVersion;
    auto J = getJacobianFupReduced();
    // cs_gaxpy adds the product to what the vector holds, so without clearing it the contribution
    // of the previous switch would remain.
    std::fill(rhsStatesDtime.data, rhsStatesDtime.data + rhsStatesDtime.size, 0.0);
    cs_gaxpy(J->get_matrix_ptr(), controlDerivatives.data, rhsStatesDtime.data);
  }
}

// Advances inside the current interval: on a grid of 0, 0.5 and 1 the first call sets the step 0
// to 0.5 and the second 0.5 to 1. The interval must have a step left, which setIntOptData ensures
// by checking that the step end is below 1.
void IntegratorSingleStageMetaData::initializeForNewIntegrationStep()
{
  stepStartTime = stepEndTime;
  stepIndex += 1;
  stepEndTime = integrationGrids[integrationIntervalIndex][static_cast<std::size_t>(stepIndex)];
  // Has to run before timeIndex moves on, since it looks up the start of this step there.
  updateControlParameter();
  timeIndex += 1;
}

// Enters the following interval, which must exist. timeIndex stays as it is, because the end of
// one interval and the start of the next are the same grid point. The step is left empty at 0
// until initializeForNewIntegrationStep sets the first one.
void IntegratorSingleStageMetaData::initializeForNextIntegration()
{
  const unsigned k = integrationIntervalIndex;
  intervalStartTime = finalTimes[k];
  integrationIntervalIndex = k + 1;
  integrationGridDuration = durationParameters[k + 1]->getParameterValue();
  stepIndex = 0;
  stepStartTime = 0.0;
  stepEndTime = 0.0;
  updateControlParameter();
  updateDurationParameter();
}

// Returns model and stage to the beginning, so repeated runs start alike. The order is fixed:
// restore and reset the model, clear the bookkeeping, register the initial value parameters, set
// up the controls, solve the initial section, then register the control parameters. If the reset
// or the initial section fails, it throws and leaves the stage only partly set up.
void IntegratorSingleStageMetaData::initializeForFirstIntegration()
{
  // Whatever an earlier integration or run left in the model: every variable that nothing below
  // sets starts from the model's start values, the mapped ones from what the mapping carried in.
  genericEso->restoreStartValues();
  if (m_hasMappingValues) {
    applyMappingValues();
  }
  markJacobiansOutdated();
  // The model restarts at the stage's absolute start before anything evaluates it there.
  if (genericEso->resetForNewIntegration(stageStartTime) != 0) {
    throw EsoResetErrorException(genericEso->lastFailure());
  }
  stepCurrentTime = stepStartTime = stepEndTime = 0.0;
  timeIndex = 0;
  integrationIntervalIndex = 0;
  stepIndex = 0;
  currentSensitivities.clear();
  finalTimes.clear();
  currentSensitivityParameters.clear();
  m_uninitializedParameters.clear();
  ++m_sweepVersion;

  createFinalTimeVector();
  createGlobalGrid();

  integrationGridDuration = durationParameters[0]->getParameterValue();
  intervalStartTime = 0.0;

  std::vector<int> fixedIndices;
  std::vector<double> fixedValues;
  std::vector<int> defaultIndices;
  std::vector<double> defaultValues;
  // The list of active parameters was just cleared, so numbering starts at 0 and initial value
  // parameters get their numbers before those of the controls.
  for (auto const& q : initialValueParameters) {
    if (q->getWithSensitivity()) {
      q->setParameterIndex(static_cast<int>(getNumCurrentSensitivityParameters()));
      addNewParameterToParameterWithSensitivityVector(q);
    }
    // Values from the input go to setInitialValues as given quantities. The others are only
    // written to the model as ordinary variable values beforehand, so the initial section may
    // still change them.
    if (q->getIsFromInput()) {
      fixedIndices.push_back(q->getEsoIndex());
      fixedValues.push_back(q->getParameterValue());
    } else {
      defaultIndices.push_back(q->getEsoIndex());
      defaultValues.push_back(q->getParameterValue());
    }
  }

  std::vector<int> controlIndices;
  for (auto& c : controls) {
    c.initializeForFirstIntegration();
    controlIndices.push_back(static_cast<int>(c.getEsoIndex()));
  }
  // Initialising the controls may have changed their active parameters, so the tables have to be
  // invalidated again before the controls are written.
  ++m_sweepVersion;
  setControlsToEso();
  genericEso->setVariableValues(static_cast<int>(defaultValues.size()),
                                defaultValues.empty() ? nullptr : defaultValues.data(),
                                defaultIndices.empty() ? nullptr : defaultIndices.data());
  markJacobiansOutdated();

  const int status = genericEso->setInitialValues(
      static_cast<int>(fixedValues.size()), fixedIndices.empty() ? nullptr : fixedIndices.data(),
      fixedValues.empty() ? nullptr : fixedValues.data(), static_cast<int>(controlIndices.size()),
      controlIndices.empty() ? nullptr : controlIndices.data());
  if (status != 0) {
    // The failed attempt may have left other values in the model, so no Jacobian from before it
    // may be reused by a caller that catches the exception.
    markJacobiansOutdated();
    throw InitialSectionException(
        "An error occurred while setting initial values. This error probably has its origin in the initial "
        "section of the model. If any initial equation contains any parameters, following restrictions are "
        "made:\n1. Each equation must have at least one degree of freedom. Do not specify initial value "
        "parameter and all controls of an initial equation at the same time\n2. The equations containing "
        "parameters must be explicitly solvable.\n");
  }

  updateDurationParameter();

  for (std::size_t i = 0; i < controls.size(); ++i) {
    controlDerivatives.data[i] = controls[i].getControlDerivative();
    for (auto const& p : controls[i].getActiveParameter()) {
      if (!p->getWithSensitivity()) {
        continue;
      }
      if (p->getParameterIndex() < 0) {
        // Numbering and adding happen in the same pass, so the count grows between parameters:
        // after 2 initial value parameters, the first two new control parameters get 2 and 3.
        p->setParameterIndex(static_cast<int>(getNumCurrentSensitivityParameters()));
      }
      addNewParameterToParameterWithSensitivityVector(p);
    }
  }

  auto J = getJacobianFupReduced();
  std::fill(rhsStatesDtime.data, rhsStatesDtime.data + rhsStatesDtime.size, 0.0);
  // Without controls the vector keeps its zeros, as there is no product to add.
  if (!controls.empty()) {
    cs_gaxpy(J->get_matrix_ptr(), controlDerivatives.data, rhsStatesDtime.data);
  }
}

// ---------------------------------------------------------------------------------------------
// Initial values and recording

void IntegratorSingleStageMetaData::evaluateInitialValues(A& states, A& sensitivities)
{
  setControlsToEso();
  genericEso->getInitialStateValues(static_cast<int>(states.size), states.data);
  // An empty array means that no sensitivities are integrated, and those stored from before are
  // left alone.
  if (sensitivities.size == 0) {
    return;
  }
  const unsigned n = static_cast<unsigned>(genericEso->getNumEquations());
  // r walks through the stored sensitivities, which have blocks only for parameters already
  // initialised, while k counts all active ones. With n = 3 and a new parameter second of three,
  // the third one is written at offset 6 but read from offset 3.
  std::size_t r = 0;
  std::vector<Parameter::Ptr> const& active = currentSensitivityParameters.ordered();
  for (std::size_t k = 0; k < active.size(); ++k) {
    auto const& p = active[k];
    utils::WrappingArray<double> block(n, sensitivities.data + k * n);
    if (p->getIsInitialized()) {
      // A block the integrator did not fill (no sensitivities integrated) starts at 0.
      if (r + n <= currentSensitivities.size()) {
        std::copy(currentSensitivities.begin() + static_cast<std::ptrdiff_t>(r),
                  currentSensitivities.begin() + static_cast<std::ptrdiff_t>(r + n), block.data);
      } else {
        std::fill(block.data, block.data + n, 0.0);
      }
      r += n;
    } else {
      p->getInitialValuesForIntegration(block, genericEso);
    }
  }
  // At index 1 the first step has already been set up, but these values belong to the stage start.
  // Setting the index to 0 for the call puts the gradients into the record of point 0.
  if (timeIndex == 1) {
    timeIndex = 0;
    setSensitivities(sensitivities);
    timeIndex = 1;
  }
}

// Reads the recorded variables back from the model, so the model must hold the point of timeIndex
// before the call. A grid point without a record is skipped.
void IntegratorSingleStageMetaData::setNonlinearConstraints()
{
  auto& records = intOptData.at(0);
  auto it = records.find(timeIndex);
  if (it == records.end()) {
    return;
  }
  SavedOptDataStruct& r = it->second;
  genericEso->getVariableValues(static_cast<int>(r.values.size), r.values.data, r.esoIndices.data());
}

void IntegratorSingleStageMetaData::setStates(A const& states)
{
  genericEso->setStateValues(static_cast<int>(states.size), states.data);
  markJacobiansOutdated();
  setNonlinearConstraints();
  // Counts the start as a point, so index 3 means 4 points. The maximum keeps the count if an
  // earlier point is set again.
  pointsReached = std::max(pointsReached, timeIndex + 1);
  if (observer) {
    observer->setStates(timeIndex, states);
  }
}

// Expects the initial states to be in the model already, as it does not write them the way
// setStates does. The count of reached points is set back to 1, which drops that of an earlier
// run.
void IntegratorSingleStageMetaData::storeInitialStates(A const& states)
{
  pointsReached = 1;
  setNonlinearConstraints();
  if (observer) {
    observer->setStates(0, states);
  }
}

// The values must be stored before the gradients are formed, because those are read from
// currentSensitivities. Once marked as initialised, a parameter gets its start values in
// evaluateInitialValues from this stored block and no longer computes them itself.
void IntegratorSingleStageMetaData::setSensitivities(A const& sensitivities)
{
  currentSensitivities.assign(sensitivities.data, sensitivities.data + sensitivities.size);
  setNonlinearConstraintsGradients();
  // Only the parameters added since the last call are not yet marked (the others were marked by
  // an earlier call), so the cost does not grow with the parameters activated before.
  for (auto const& p : m_uninitializedParameters) {
    p->setIsInitialized(true);
  }
  m_uninitializedParameters.clear();
}

// Notes which parameter each gradient column belongs to. The order must be the one
// getConstraintSensitivities uses for its columns, or gradients would be assigned to the wrong
// decision variables.
void IntegratorSingleStageMetaData::fillActiveIndices(SavedOptDataStruct& record) const
{
  std::vector<Parameter::Ptr> const& active = currentSensitivityParameters.ordered();
  const std::size_t np = active.size();
  record.numSensParams = static_cast<unsigned>(np);
  record.sensParamIndices.resize(np);
  record.decVarIndices.resize(np);
  for (std::size_t j = 0; j < np; ++j) {
    record.sensParamIndices[j] = static_cast<unsigned>(active[j]->getParameterIndex());
    record.decVarIndices[j] = active[j]->getDecVarIndex();
  }
}

void IntegratorSingleStageMetaData::setNonlinearConstraintsGradients()
{
  auto& records = intOptData.at(0);
  auto it = records.find(timeIndex);
  if (it == records.end()) {
    return;
  }
  SavedOptDataStruct& r = it->second;
  const unsigned np = getNumCurrentSensitivityParameters();
  const unsigned count = np * static_cast<unsigned>(r.stateIndices.size());
  // The number of active parameters changes along the stage, so the array is fitted to it: 3
  // parameters and 2 state indices need 6 entries. The copied old values do not matter for the
  // result, as the call below writes the gradients anew.
  if (r.gradients.size != count) {
    utils::Array<double> grown(count, 0.0);
    std::copy(r.gradients.data, r.gradients.data + std::min(count, r.gradients.size), grown.data);
    r.gradients = std::move(grown);
  }
  getConstraintSensitivities(r.stateIndices, r.gradients);
  fillActiveIndices(r);
}

// Changes the layout from one block per parameter to one row per constraint. With 4 equations and
// 2 parameters, state index 3 of the second parameter is read at 3 + 1 * 4 = 7 and, for the first
// constraint, written to position 1. Every index must be below the number of equations, and out
// must hold indices.size() * b values.
void IntegratorSingleStageMetaData::getConstraintSensitivities(std::vector<unsigned> const& indices,
                                                               utils::Array<double>& out) const
{
  const std::size_t b = currentSensitivityParameters.size();
  const std::size_t c = static_cast<std::size_t>(genericEso->getNumEquations());
  // Without sensitivities from the integrator (an empty or shorter block) the gradients are 0.
  const std::size_t available = c == 0 ? 0 : std::min(b, currentSensitivities.size() / c);
  for (std::size_t r = 0; r < indices.size(); ++r) {
    for (std::size_t p = 0; p < b; ++p) {
      // The integer division above ignores an incomplete last block: 7 stored values with 4
      // equations serve one parameter, and the rest get 0.
      out.data[r * b + p] = p < available ? currentSensitivities[indices[r] + p * c] : 0.0;
    }
  }
}

void IntegratorSingleStageMetaData::getCurrentSensitivities(std::vector<double>& out) const
{
  out = currentSensitivities;
}

// Walks the whole stage without integrating, using the same calls as a real run, to note which
// parameters are active at each recorded point. It leaves the stage at its end and the model
// changed, so an integration must begin with initializeForFirstIntegration again.
void IntegratorSingleStageMetaData::setIntOptData()
{
  initializeForFirstIntegration();
  auto& records = intOptData.at(0);
  // Point 0 is reached before the first step, so the loop below would never fill its record.
  if (!records.empty() && records.begin()->first == 0) {
    fillActiveIndices(records.begin()->second);
  }
  const unsigned intervals = getNumIntegrationIntervals();
  for (unsigned i = 0; i < intervals; ++i) {
    while (getStepEndTime() < 1.0) {
      initializeForNewIntegrationStep();
      auto it = records.find(timeIndex);
      if (it != records.end()) {
        fillActiveIndices(it->second);
      }
    }
    // The call reads the duration of the following interval, which the last one does not have.
    if (i + 1 < intervals) {
      initializeForNextIntegration();
    }
  }
}

// Values and indices are paired by position, so values must be at least as long as esoIndices. An
// initial value parameter takes over its mapped value unless it comes from the input. Both lists
// are kept, because initializeForFirstIntegration restores the model's start values and has to
// apply the mapping again.
void IntegratorSingleStageMetaData::setMappingValues(utils::Array<double> const& values,
                                                     std::vector<int> const& esoIndices)
{
  for (std::size_t i = 0; i < esoIndices.size(); ++i) {
    for (auto const& q : initialValueParameters) {
      if (static_cast<int>(q->getEsoIndex()) == esoIndices[i]) {
        if (!q->getIsFromInput()) {
          q->setParameterValue(values.data[i]);
        }
        break;
      }
    }
  }
  m_mappingValues.assign(values.data, values.data + esoIndices.size());
  m_mappingIndices = esoIndices;
  m_hasMappingValues = true;
  applyMappingValues();
  markJacobiansOutdated();
}

void IntegratorSingleStageMetaData::applyMappingValues()
{
  if (!m_mappingIndices.empty()) {
    genericEso->setVariableValues(static_cast<int>(m_mappingIndices.size()), m_mappingValues.data(),
                                  m_mappingIndices.data());
  }
  m_mappedInitialValues.clear();
  for (auto const& q : initialValueParameters) {
    m_mappedInitialValues.push_back(q->getParameterValue());
  }
  // Comes after the mapped values so that the initial value parameters, including those kept from
  // the input, have the last word on the differential variables. No indices are passed, so the
  // parameters must stand in the model's order of differential variables.
  genericEso->setDifferentialVariableValues(static_cast<int>(m_mappedInitialValues.size()),
                                            m_mappedInitialValues.empty() ? nullptr : m_mappedInitialValues.data());
}

// ---------------------------------------------------------------------------------------------
// Switching functions

void IntegratorSingleStageMetaData::foundRoot()
{
  // Finds the one condition whose residual is near zero, flips it in the model and rebuilds the
  // matrices. The throwing checks all come before the model's conditions are changed.
  m_logger->sendMessage(0, OutputChannel::STANDARD, "A switch in the conditions was reported to ISSMD.\n");
  const int m = genericEso->getNumConditions();
  if (m <= 0) {
    throw MetaDataException("The integrator reported a root of the switching function but I can't find one!");
  }
  // Buffers start at values that no root matches, so a model that fills nothing reports no root.
  std::vector<double> residuals(static_cast<std::size_t>(m), HUGE_VAL);
  genericEso->getConditionResiduals(m, residuals.data());
  int active = -1;
  for (int i = 0; i < m; ++i) {
    if (std::fabs(residuals[static_cast<std::size_t>(i)]) < 1e-6) {
      // Exactly one candidate is accepted: residuals 0.3, 2e-8 and -1.5 select index 1, while a
      // second value within 1e-6 of zero makes the choice ambiguous and throws.
      if (active >= 0) {
        throw MetaDataException("Found more than one active switching function. Don't know what to do...");
      }
      active = i;
    }
  }
  if (active < 0) {
    throw MetaDataException("The integrator reported a root of the switching function but I can't find one!");
  }
  m_logger->sendMessage(0, OutputChannel::STANDARD, "Found switch in function ");
  std::vector<int> conditions(static_cast<std::size_t>(m), 0);
  genericEso->getCurrentConditions(m, conditions.data());
  int& c = conditions[static_cast<std::size_t>(active)];
  c = (c == 0) ? 1 : 0;
  genericEso->setConditions(m, conditions.data());
  // The value 1 is set for every condition, not just for the one that was flipped.
  std::vector<int> locks(static_cast<std::size_t>(m), 1);
  genericEso->setLocks(m, locks.data());

  // A flipped condition can bring other equations into force and with them other nonzero
  // positions, so marking the values outdated is not enough. The triplet form is created first, as
  // both Jacobians are built from it.
  auto J = createJacobianInTriplet();
  createJacobianFstates(J);
  createJacobianFup(J);
  createMassMatrix();
}
