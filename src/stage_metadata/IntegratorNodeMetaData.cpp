/*
 * Lets an integrator drive a single stage through the interface it would use for a whole problem.
 * Most calls go straight to the stage fetched in the constructor; the few that do more tie the
 * node to its owner. The start of the integration is handed to the owner, and initial values and
 * new sensitivities first reach the stage and are then recorded in the owner under this stage's
 * index. Parameter totals come from the owner, while the number of current columns comes from the
 * stage, so the two may differ.
 */
#include "stage_metadata/IntegratorNodeMetaData.hpp"

#include "model/GenericEso.hpp"

// The owner is held by reference and must outlive the node. The stage is fetched once, so the node
// keeps this stage object for its whole life.
IntegratorNodeMetaData::IntegratorNodeMetaData(IntegratorMultiStageMetaData& owner, unsigned stage)
    : m_owner(owner), m_index(stage), m_stage(owner.getStage(stage))
{
}

// Goes to the owner with the stage index, not to the stage's method of the same name.
void IntegratorNodeMetaData::initializeForFirstIntegration() { m_owner.beginNode(m_index); }

void IntegratorNodeMetaData::evaluateInitialValues(A& states, A& sensitivities)
{
  // The stage must have evaluated its values before the owner is asked to record them.
  m_stage->evaluateInitialValues(states, sensitivities);
  const unsigned t = m_stage->getTimeIndex();
  // Time index 0 and 1 both give record 0; from index 2 on, evaluating the initial values again
  // adds no record.
  if (t == 0 || t == 1) {
    m_owner.addStageRecord(m_index, 0);
  }
}

void IntegratorNodeMetaData::setSensitivities(A const& sensitivities)
{
  // Must precede the record below, which also reads the time index only after this call.
  m_stage->setSensitivities(sensitivities);
  // Stage 0 adds no record here, only the one from its initial values.
  if (m_index != 0) {
    m_owner.addStageRecord(m_index, m_stage->getTimeIndex());
  }
}

void IntegratorNodeMetaData::calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs)
{
  // Stage 0 works directly on the caller's arrays, at their full size.
  if (m_index == 0) {
    m_stage->calculateSensitivitiesForward1stOrder(sensitivities, rhs);
    return;
  }
  // Later stages see a copy, as in the sweep over all stages.
  const unsigned ncur = m_stage->getNumCurrentSensitivityParameters();
  const unsigned nEq = static_cast<unsigned>(m_stage->getGenericEso()->getNumEquations());
  // The buffer is a member, so repeated calls can reuse its memory, and each node has its own.
  m_sensitivityCopy.assign(sensitivities.data, sensitivities.data + sensitivities.size);
  // Covers only the current columns, nEq entries each: 3 columns of 4 equations give 12 entries.
  // The input must hold at least that many, or the view would run past the copy.
  utils::WrappingArray<double> own(ncur * nEq, m_sensitivityCopy.data());
  // No copy on this side: the results land at the front of the caller's array, and entries behind
  // the current columns lie outside the view.
  utils::WrappingArray<double> ownRhs(ncur * nEq, rhs.data);
  m_stage->calculateSensitivitiesForward1stOrder(own, ownRhs);
}

unsigned IntegratorNodeMetaData::getNumStages() const { return 1; }
unsigned IntegratorNodeMetaData::getNumSensitivityParameters() const
{
  // Don't size the current sensitivity block by this number; getNumCurrentSensitivityParameters
  // gives its columns.
  return m_owner.getNodeSensitivityParameters();
}
void IntegratorNodeMetaData::getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>& out) const
{
  m_owner.getSensitivityParameters(out);
}
// Whatever the caller's vector held is dropped.
void IntegratorNodeMetaData::getCurrentSensitivities(std::vector<double>& out) const { out.clear(); }
// Passing this on to the owner would reach beyond this stage, while other nodes may be in the
// middle of their sweeps.
void IntegratorNodeMetaData::reset() {}

// Unchanged to the stage.
std::vector<RuvoOutput::StageOutput> IntegratorNodeMetaData::getOutput() { return m_stage->getOutput(); }
void IntegratorNodeMetaData::resetGolbalDurationParameter() { m_stage->resetGolbalDurationParameter(); }
void IntegratorNodeMetaData::setStepStartTime(double t) { m_stage->setStepStartTime(t); }
double IntegratorNodeMetaData::getStepStartTime() const { return m_stage->getStepStartTime(); }
void IntegratorNodeMetaData::setStepEndTime(double t) { m_stage->setStepEndTime(t); }
double IntegratorNodeMetaData::getStepEndTime() const { return m_stage->getStepEndTime(); }
void IntegratorNodeMetaData::setStepCurrentTime(double t) { m_stage->setStepCurrentTime(t); }
double IntegratorNodeMetaData::getStepCurrentTime() const { return m_stage->getStepCurrentTime(); }
double IntegratorNodeMetaData::getStageCurrentTime() const { return m_stage->getStageCurrentTime(); }
double IntegratorNodeMetaData::getIntegrationGridDuration() const { return m_stage->getIntegrationGridDuration(); }
void IntegratorNodeMetaData::calculateRhsStates(A const& states, A& rhs) { m_stage->calculateRhsStates(states, rhs); }
void IntegratorNodeMetaData::calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                                              A& rhsLagrangeDers)
{
  // The Lagrange derivatives are in the stage's own numbering: entry 0 is its first parameter,
  // with no offset for earlier stages as in the multi-stage metadata.
  m_stage->calculateAdjointsReverse1stOrder(states, adjoints, rhsAdjoints, rhsLagrangeDers);
}
void IntegratorNodeMetaData::calculateRhsAdjoints(A const& adjoints, A& rhs)
{
  m_stage->calculateRhsAdjoints(adjoints, rhs);
}
void IntegratorNodeMetaData::calculateRhsStatesDtime(A& rhs) { m_stage->calculateRhsStatesDtime(rhs); }
void IntegratorNodeMetaData::setStates(A const& states) { m_stage->setStates(states); }
void IntegratorNodeMetaData::storeInitialStates(A const& states) { m_stage->storeInitialStates(states); }
void IntegratorNodeMetaData::setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers)
{
  // The whole array belongs to this stage; it is not cut into slices over the stages.
  m_stage->setAdjointsAndLagrangeDerivatives(adjoints, lagrangeDers);
}
void IntegratorNodeMetaData::setInitialLagrangeDerivatives() { m_stage->setInitialLagrangeDerivatives(); }
void IntegratorNodeMetaData::updateAdjoints() { m_stage->updateAdjoints(); }
void IntegratorNodeMetaData::initializeForNewIntegrationStep() { m_stage->initializeForNewIntegrationStep(); }
void IntegratorNodeMetaData::initializeForNewBackwardsIntegrationStep()
{
  m_stage->initializeForNewBackwardsIntegrationStep();
}
void IntegratorNodeMetaData::initializeForNextIntegration() { m_stage->initializeForNextIntegration(); }
void IntegratorNodeMetaData::initializeForPreviousIntegrationBlock()
{
  m_stage->initializeForPreviousIntegrationBlock();
}
void IntegratorNodeMetaData::initializeMatrices() { m_stage->initializeMatrices(); }
// Only the stage's own step: no adjoints are handed to an earlier stage, and the owner's current
// stage does not move.
void IntegratorNodeMetaData::initializeAtStageDuration() { m_stage->initializeAtStageDuration(); }
std::shared_ptr<CsCscMatrix> IntegratorNodeMetaData::getMMatrix() const { return m_stage->getMMatrix(); }
std::shared_ptr<CsTripletMatrix> IntegratorNodeMetaData::getMMatrixCoo() const { return m_stage->getMMatrixCoo(); }
unsigned IntegratorNodeMetaData::getNumCurrentSensitivityParameters() const
{
  return m_stage->getNumCurrentSensitivityParameters();
}
unsigned IntegratorNodeMetaData::getNumIntegrationIntervals() const { return m_stage->getNumIntegrationIntervals(); }
ControlInterval IntegratorNodeMetaData::getCurrentControlInterval() const
{
  return m_stage->getCurrentControlInterval();
}
void IntegratorNodeMetaData::setAllInitialValuesFree() { m_stage->setAllInitialValuesFree(); }
std::shared_ptr<GenericEso> IntegratorNodeMetaData::getGenericEso() { return m_stage->getGenericEso(); }
int IntegratorNodeMetaData::getNumStateNonZeroes() { return m_stage->getNumStateNonZeroes(); }
double IntegratorNodeMetaData::getStageDuration() const { return m_stage->getStageDuration(); }
void IntegratorNodeMetaData::setControlsToEso() { m_stage->setControlsToEso(); }
std::shared_ptr<CsCscMatrix> IntegratorNodeMetaData::getJacobianFup() { return m_stage->getJacobianFup(); }
std::shared_ptr<CsCscMatrix> IntegratorNodeMetaData::getJacobianFstates() { return m_stage->getJacobianFstates(); }
void IntegratorNodeMetaData::getAdjoints(std::vector<double>& out) const { m_stage->getAdjoints(out); }
// Filled in the stage's own order, not the global parameter order.
void IntegratorNodeMetaData::getLagrangeDers(std::vector<double>& out) const { m_stage->getLagrangeDers(out); }
void IntegratorNodeMetaData::foundRoot() { m_stage->foundRoot(); }
void IntegratorNodeMetaData::completedIntegratorStep(double t, A const& states)
{
  m_stage->completedIntegratorStep(t, states);
}
double IntegratorNodeMetaData::getNextTimeEvent() const { return m_stage->getNextTimeEvent(); }
void IntegratorNodeMetaData::activatePlotGrid() { m_stage->activatePlotGrid(); }
