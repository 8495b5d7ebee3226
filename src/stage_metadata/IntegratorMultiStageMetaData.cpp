/*
 * Presents a chain of stages to an integrator as one problem: stepping calls go to the current
 * stage, while sums, parameter lists and records cover the chain. After reset() the first
 * initializeForFirstIntegration() begins stage 0 and later calls move one stage on, where the
 * mapping between the two turns the sensitivities of the stage left into the carried block. That
 * block precedes the new stage's own columns in the sensitivity vectors. Records in intOptData are
 * labelled with global parameter numbers. Independent stages can instead run as nodes:
 * beginNodes(), beginNode(k) per stage, then endNodes().
 */
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

#include <algorithm>
#include <set>

#include "model/GenericEso.hpp"
#include "parameterization/Parameter.hpp"
#include "stage_metadata/IntegratorNodeMetaData.hpp"

IntegratorMultiStageMetaData::IntegratorMultiStageMetaData(std::vector<std::shared_ptr<Mapping>> mappingList,
                                                           std::vector<StagePtr> stageList)
    : mappings(std::move(mappingList)), stages(std::move(stageList))
{
  // One record map and one carried-column count per stage, so both can be indexed by stage number
  // from here on.
  intOptData.resize(stages.size());
  m_carriedColumns.assign(stages.size(), 0u);
  for (unsigned k = 0; k < stages.size(); ++k) {
    stages[k]->setStageStartTime(stageStartTime(k));
  }
}

// Sums the durations of the stages before k, as they stand at the call: durations {2, 3, 4} start
// stage 2 at 5. Stage 0 starts at 0. The sum is not updated when a duration changes later.
double IntegratorMultiStageMetaData::stageStartTime(unsigned k) const
{
  double t = 0.0;
  for (unsigned s = 0; s < k; ++s) {
    t += stages[s]->getStageDuration();
  }
  return t;
}

// Forwarded to the current stage.
void IntegratorMultiStageMetaData::resetGolbalDurationParameter() { stage()->resetGolbalDurationParameter(); }
void IntegratorMultiStageMetaData::initializeMatrices() { stage()->initializeMatrices(); }
void IntegratorMultiStageMetaData::initializeForNextIntegration() { stage()->initializeForNextIntegration(); }
void IntegratorMultiStageMetaData::initializeForPreviousIntegrationBlock()
{
  stage()->initializeForPreviousIntegrationBlock();
}
void IntegratorMultiStageMetaData::initializeForNewIntegrationStep() { stage()->initializeForNewIntegrationStep(); }
void IntegratorMultiStageMetaData::initializeForNewBackwardsIntegrationStep()
{
  stage()->initializeForNewBackwardsIntegrationStep();
}
void IntegratorMultiStageMetaData::setStepStartTime(double t) { stage()->setStepStartTime(t); }
double IntegratorMultiStageMetaData::getStepStartTime() const { return stage()->getStepStartTime(); }
void IntegratorMultiStageMetaData::setStepEndTime(double t) { stage()->setStepEndTime(t); }
double IntegratorMultiStageMetaData::getStepEndTime() const { return stage()->getStepEndTime(); }
void IntegratorMultiStageMetaData::setStepCurrentTime(double t) { stage()->setStepCurrentTime(t); }
double IntegratorMultiStageMetaData::getStepCurrentTime() const { return stage()->getStepCurrentTime(); }
double IntegratorMultiStageMetaData::getStageCurrentTime() const { return stage()->getStageCurrentTime(); }
double IntegratorMultiStageMetaData::getIntegrationGridDuration() const
{
  return stage()->getIntegrationGridDuration();
}
void IntegratorMultiStageMetaData::calculateRhsStates(A const& states, A& rhs)
{
  stage()->calculateRhsStates(states, rhs);
}
void IntegratorMultiStageMetaData::calculateRhsAdjoints(A const& adjoints, A& rhs)
{
  stage()->calculateRhsAdjoints(adjoints, rhs);
}
void IntegratorMultiStageMetaData::calculateRhsStatesDtime(A& rhs) { stage()->calculateRhsStatesDtime(rhs); }
void IntegratorMultiStageMetaData::setStates(A const& states) { stage()->setStates(states); }
void IntegratorMultiStageMetaData::storeInitialStates(A const& states) { stage()->storeInitialStates(states); }
std::shared_ptr<CsCscMatrix> IntegratorMultiStageMetaData::getMMatrix() const { return stage()->getMMatrix(); }
std::shared_ptr<CsTripletMatrix> IntegratorMultiStageMetaData::getMMatrixCoo() const
{
  return stage()->getMMatrixCoo();
}
ControlInterval IntegratorMultiStageMetaData::getCurrentControlInterval() const
{
  return stage()->getCurrentControlInterval();
}

unsigned IntegratorMultiStageMetaData::getNumIntegrationIntervals() const
{
  return stage()->getNumIntegrationIntervals();
}
void IntegratorMultiStageMetaData::setAllInitialValuesFree() { stage()->setAllInitialValuesFree(); }
std::shared_ptr<GenericEso> IntegratorMultiStageMetaData::getGenericEso() { return stage()->getGenericEso(); }
int IntegratorMultiStageMetaData::getNumStateNonZeroes() { return stage()->getNumStateNonZeroes(); }
double IntegratorMultiStageMetaData::getStageDuration() const { return stage()->getStageDuration(); }
void IntegratorMultiStageMetaData::setControlsToEso() { stage()->setControlsToEso(); }
std::shared_ptr<CsCscMatrix> IntegratorMultiStageMetaData::getJacobianFstates()
{
  return stage()->getJacobianFstates();
}
std::shared_ptr<CsCscMatrix> IntegratorMultiStageMetaData::getJacobianFup() { return stage()->getJacobianFup(); }
void IntegratorMultiStageMetaData::foundRoot() { stage()->foundRoot(); }
void IntegratorMultiStageMetaData::completedIntegratorStep(double t, A const& states)
{
  stage()->completedIntegratorStep(t, states);
}
double IntegratorMultiStageMetaData::getNextTimeEvent() const { return stage()->getNextTimeEvent(); }

// Over all stages.
unsigned IntegratorMultiStageMetaData::getNumStages() const { return static_cast<unsigned>(stages.size()); }

// The size of the global parameter numbering, whichever stage is current; it equals
// previousStageOffset() of the number of stages.
unsigned IntegratorMultiStageMetaData::getNumSensitivityParameters() const
{
  unsigned n = 0;
  for (auto const& s : stages) {
    n += s->getNumSensitivityParameters();
  }
  return n;
}

// The duration of the whole chain, where getStageDuration() answers for the current stage alone.
double IntegratorMultiStageMetaData::getMsDurationVal() const
{
  double d = 0.0;
  for (auto const& s : stages) {
    d += s->getStageDuration();
  }
  return d;
}

void IntegratorMultiStageMetaData::activatePlotGrid()
{
  for (auto const& s : stages) {
    s->activatePlotGrid();
  }
}

std::vector<std::shared_ptr<Mapping>> const& IntegratorMultiStageMetaData::getMappings() const { return mappings; }

void IntegratorMultiStageMetaData::reset()
{
  for (auto const& s : stages) {
    s->reset();
  }
  // The records move, node by node, to the spare maps, from which the next integration takes the
  // node of the same stage and time index with buffers of the right sizes.
  m_spareRecords.resize(intOptData.size());
  for (std::size_t k = 0; k < intOptData.size(); ++k) {
    // merge leaves behind a record whose time index the spare map already holds; the clear that
    // follows frees it.
    m_spareRecords[k].merge(intOptData[k]);
    intOptData[k].clear();
  }
  // With forwardStarted false, the next initializeForFirstIntegration() begins at stage 0 instead
  // of moving on from currentStage.
  forwardStarted = false;
  backwardStarted = false;
  carriedSensitivities.clear();
  m_carriedStages.clear();
  m_carriedColumns.assign(stages.size(), 0u);
}

// Begins the next stage of the forward sweep. The carried block must still hold the sensitivities
// at the end of the stage being left, since the mapping reads them before the new stage is
// initialized.
void IntegratorMultiStageMetaData::initializeForFirstIntegration()
{
  unsigned next = 0;
  if (!forwardStarted) {
    forwardStarted = true;
  } else {
    next = currentStage + 1;
  }
  currentStage = next;
  // Counts the stages begun so far: 1, 2, 3 over three stages, and 1 again when a further call
  // wraps round to stage 0.
  stagesReached = next >= stages.size() ? 1u : next + 1;
  if (next >= stages.size()) {
    currentStage = 0;
    // Starting over at stage 0 there is no earlier stage, so the carried block and its bookkeeping
    // must be empty, or old columns would be placed in front of the stage's own.
    carriedSensitivities.clear();
    m_carriedStages.clear();
    m_carriedColumns.assign(stages.size(), 0u);
    stages[0]->setStageStartTime(0.0);
    stages[0]->initializeForFirstIntegration();
    return;
  }
  const unsigned nEq = static_cast<unsigned>(stages[next]->getGenericEso()->getNumEquations());
  if (next > 0) {
    const unsigned nEqPrevious = static_cast<unsigned>(stages[next - 1]->getGenericEso()->getNumEquations());
    // Column counts before and after the mapping, each with its own stage's number of equations,
    // as the block changes its column length here. For example 12 entries of 4 equations are 3
    // columns; 25 entries of 5 equations afterwards are 5, so the stage left has brought in two.
    const std::size_t before = nEqPrevious == 0 ? 0 : carriedSensitivities.size() / nEqPrevious;
    mappings[next - 1]->applyStageMapping(stages[next - 1], stages[next], carriedSensitivities);
    const std::size_t after = nEq == 0 ? 0 : carriedSensitivities.size() / nEq;
    // m_carriedStages must name the stages behind the carried columns in their order, because
    // labelStageRecord() numbers the columns from it. No columns left means no stages; additional
    // columns belong to the stage just left.
    if (after == 0) {
      m_carriedStages.clear();
    } else if (after > before) {
      m_carriedStages.push_back(next - 1);
    }
  }
  m_carriedColumns[next] = nEq == 0 ? 0u : static_cast<unsigned>(carriedSensitivities.size() / nEq);
  // The stage's models see absolute time: the durations of the stages before it, as they stand.
  stages[next]->setStageStartTime(stageStartTime(next));
  stages[next]->initializeForFirstIntegration();
}

// Tells whether the stages can be swept as separate nodes: every link must be a multiple-shooting
// mapping, and no parameter object may belong to two stages.
bool IntegratorMultiStageMetaData::stagesIndependent() const
{
  // A single stage has nothing to separate, and n stages need at least n - 1 mappings, or the loop
  // below would read past the list.
  if (stages.size() < 2 || mappings.size() + 1 < stages.size()) {
    return false;
  }
  for (std::size_t m = 0; m + 1 < stages.size(); ++m) {
    // The cast also gives null for an empty mapping pointer, which therefore counts as not
    // independent.
    if (dynamic_cast<MultipleShootingMapping const*>(mappings[m].get()) == nullptr) {
      return false;
    }
  }
  // A parameter shared by two stages would be written by both.
  std::set<Parameter const*> seen;
  for (auto const& s : stages) {
    std::vector<Parameter::Ptr> own;
    s->getSensitivityParameters(own);
    std::vector<DurationParameter::Ptr> durations;
    s->getDurationParameters(durations);
    own.insert(own.end(), durations.begin(), durations.end());
    if (auto g = s->getGlobalDurationParameter()) {
      own.push_back(g);
    }
    // Collected per stage first, because one stage may list the same parameter twice, for instance
    // as a sensitivity parameter and as a duration; that repetition must not look like sharing
    // between stages.
    std::set<Parameter const*> mine;
    for (auto const& p : own) {
      mine.insert(p.get());
    }
    for (Parameter const* p : mine) {
      if (!seen.insert(p).second) {
        return false;
      }
    }
  }
  return true;
}

std::shared_ptr<IntegratorNodeMetaData> IntegratorMultiStageMetaData::makeNodeMetaData(unsigned k)
{
  return std::make_shared<IntegratorNodeMetaData>(*this, k);
}

// Prepares a sweep of the stages as nodes and must run before the first beginNode(). The start
// times are summed here once, so that beginNode(k) reads a stored number instead of the durations
// of other stages. Setting forwardStarted makes a later initializeForFirstIntegration() move on
// from currentStage.
void IntegratorMultiStageMetaData::beginNodes()
{
  forwardStarted = true;
  currentStage = 0;
  carriedSensitivities.clear();
  m_carriedStages.clear();
  m_nodeStartTimes.resize(stages.size());
  for (unsigned k = 0; k < stages.size(); ++k) {
    m_nodeStartTimes[k] = stageStartTime(k);
  }
  m_nodeSensitivityParameters = getNumSensitivityParameters();
}

void IntegratorMultiStageMetaData::beginNode(unsigned k)
{
  // As initializeForFirstIntegration on reaching stage k: a multiple-shooting mapping carries
  // nothing into it.
  m_carriedColumns[k] = 0u;
  // The start time has to be in place before the stage is initialized, as in the serial sweep.
  stages[k]->setStageStartTime(m_nodeStartTimes[k]);
  stages[k]->initializeForFirstIntegration();
}

// Brings the shared state to what a serial sweep over the first `reached` stages would leave. Call
// it after the nodes have finished: the labels of stage k are read from the end records of the
// stages before it.
void IntegratorMultiStageMetaData::endNodes(unsigned reached)
{
  // Kept within 1 and the number of stages: of three stages, 0 becomes 1 and 7 becomes 3.
  reached = std::min<unsigned>(std::max(reached, 1u), static_cast<unsigned>(stages.size()));
  for (unsigned k = 0; k < reached; ++k) {
    for (auto& entry : intOptData[k]) {
      labelStageRecord(k, entry.second);
    }
  }
  // Stages the serial sweep would not have begun keep no records.
  for (std::size_t k = reached; k < intOptData.size(); ++k) {
    m_spareRecords[k].merge(intOptData[k]);
    intOptData[k].clear();
  }
  currentStage = reached - 1;
  stagesReached = reached;
}

// Fills the start values of the current stage. The sensitivity vector holds the carried block
// first and then the stage's own active columns, the order that the right-hand side and
// setSensitivities() use as well.
void IntegratorMultiStageMetaData::evaluateInitialValues(A& states, A& sensitivities)
{
  const unsigned n = static_cast<unsigned>(carriedSensitivities.size());
  const unsigned ncur = stage()->getNumCurrentSensitivityParameters();
  const unsigned nEq = static_cast<unsigned>(stage()->getGenericEso()->getNumEquations());
  // An empty sensitivity vector means an integration without sensitivities; the carried block must
  // not be copied into it.
  if (n > 0 && sensitivities.size > 0) {
    std::copy(carriedSensitivities.begin(), carriedSensitivities.end(), sensitivities.data);
    // The stage sees only the part behind the carried block. With 10 carried entries, 5 equations
    // and 2 active parameters it gets entries 10 to 19.
    utils::WrappingArray<double> own(ncur * nEq, sensitivities.data + n);
    stage()->evaluateInitialValues(states, own);
  } else {
    stage()->evaluateInitialValues(states, sensitivities);
  }
  const unsigned t = stage()->getTimeIndex();
  // At the start of the stage a record is made under index 0, even when the stage already counts
  // its first grid step as 1.
  if (t == 0 || t == 1) {
    addIntOptDataPoint(0);
  }
}

void IntegratorMultiStageMetaData::calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs)
{
  // No stage precedes stage 0, so its vector consists of its own columns alone.
  if (currentStage == 0) {
    stage()->calculateSensitivitiesForward1stOrder(sensitivities, rhs);
    return;
  }
  const unsigned n = static_cast<unsigned>(carriedSensitivities.size());
  const unsigned ncur = stage()->getNumCurrentSensitivityParameters();
  const unsigned nEq = static_cast<unsigned>(stage()->getGenericEso()->getNumEquations());
  // Both parts below read this copy, so writing the carried part of rhs cannot alter the input of
  // the stage's own part. The member keeps its buffer between calls.
  m_sensitivityCopy.assign(sensitivities.data, sensitivities.data + sensitivities.size);
  // Parameters of earlier stages act on this stage only through its states, so their columns need
  // the state Jacobian and the interval duration but no direct parameter term. The stage adds such
  // terms for its own columns below.
  if (n >= nEq) {
    auto J = stage()->getJacobianFstates();
    const double d = stage()->getIntegrationGridDuration();
    Parameter::getDfDxTimesBlocks(m_sensitivityCopy.data(), J->get_matrix_ptr(), d, nEq, n / nEq, rhs.data);
  }
  utils::WrappingArray<double> ownSens(ncur * nEq, m_sensitivityCopy.data() + n);
  utils::WrappingArray<double> ownRhs(ncur * nEq, rhs.data + n);
  stage()->calculateSensitivitiesForward1stOrder(ownSens, ownRhs);
}

void IntegratorMultiStageMetaData::setSensitivities(A const& sensitivities)
{
  const unsigned n = static_cast<unsigned>(carriedSensitivities.size());
  // Refreshes the carried block in place; its length changes only at a stage switch or a restart.
  // This must precede the new record, whose gradients labelStageRecord() reads from the block.
  std::copy(sensitivities.data, sensitivities.data + n, carriedSensitivities.begin());
  const utils::WrappingArray<double> own(sensitivities.size - n, sensitivities.data + n);
  stage()->setSensitivities(own);
  // Stage 0 has no columns of earlier stages to record here; its start record comes from
  // evaluateInitialValues().
  if (currentStage != 0) {
    addIntOptDataPoint(stage()->getTimeIndex());
  }
}

void IntegratorMultiStageMetaData::addIntOptDataPoint(unsigned t)
{
  if (SavedOptDataStruct* record = addStageRecord(currentStage, t)) {
    labelStageRecord(currentStage, *record);
  }
}

// Creates the record of stage k at time index t from the stage's own record, or returns null when
// there is nothing to add. The pointer refers into intOptData[k] and survives later insertions, as
// std::map nodes do not move. The record is incomplete until labelStageRecord() has run: it has no
// parameters yet, and its gradients may still be those of the previous integration.
SavedOptDataStruct* IntegratorMultiStageMetaData::addStageRecord(unsigned k, unsigned t)
{
  auto& target = intOptData[k];
  if (target.find(t) != target.end()) {
    // The first record for a time index after a reset stays.
    return nullptr;
  }
  StagePtr const& current = stages[k];
  const IntOptData& own = current->getIntOptDataView();
  const SavedOptDataStruct* rec = nullptr;
  if (!own.empty()) {
    auto found = own[0].find(t);
    if (found != own[0].end()) {
      rec = &found->second;
    }
  }
  // Between the stage's own records (its constraint points) a record would hold no row, only the
  // labels of every earlier stage's parameters: the plot points keep none beyond the stage start.
  if (rec == nullptr && t != 0) {
    return nullptr;
  }
  // A record of the previous integration lends its node and buffers: after the first integration
  // of a run no record allocates.
  RecordNode node;
  if (k < m_spareRecords.size() && !m_spareRecords[k].empty()) {
    auto& spare = m_spareRecords[k];
    // The node of the same time index is preferred, as its buffers are likely to fit. Failing
    // that, the first spare is given a new key: with spares 4 and 8, a request for 6 takes node 4.
    node = spare.extract(t);
    if (node.empty()) {
      node = spare.extract(spare.begin());
      node.key() = t;
    }
  } else {
    // A map node cannot be constructed on its own, so it is made in a temporary map and extracted.
    std::map<unsigned, SavedOptDataStruct> fresh;
    fresh.try_emplace(t);
    node = fresh.extract(fresh.begin());
  }
  SavedOptDataStruct& R = node.mapped();
  R.numSensParams = 0;
  // Time index 0 is the stage start, also when the stage is already inside its first grid step.
  R.time = t == 0 ? 0.0 : current->getStageCurrentTimeScaled();
  // Stands in for a missing stage record, which can happen only at index 0 here; the lists then
  // end up empty.
  static const SavedOptDataStruct none;
  const SavedOptDataStruct& from = rec != nullptr ? *rec : none;
  // assign and clear keep the capacity of the lent vectors, which is what makes the reuse of nodes
  // worthwhile.
  R.esoIndices.assign(from.esoIndices.begin(), from.esoIndices.end());
  R.stateIndices.assign(from.stateIndices.begin(), from.stateIndices.end());
  R.constraintPositions.assign(from.constraintPositions.begin(), from.constraintPositions.end());
  R.values = from.values;
  R.sensParamIndices.clear();
  R.decVarIndices.clear();
  R.lagrangeMultipliers.clear();
  return &target.insert(std::move(node)).position->second;
}

// Completes a record from addStageRecord(): the global numbers of the earlier stages' parameters,
// their count, and one gradient row per recorded state. It appends to sensParamIndices and adds to
// numSensParams, so it must run once per record, on one whose list and count are empty.
void IntegratorMultiStageMetaData::labelStageRecord(unsigned k, SavedOptDataStruct& R)
{
  // The parameters of the carried columns in global order; without a carried block (no forward
  // sensitivities, or a start of its own) those of every earlier stage, whose gradients stay zero.
  m_labelledStages.assign(m_carriedStages.begin(), m_carriedStages.end());
  if (carriedSensitivities.empty()) {
    m_labelledStages.clear();
    for (unsigned s = 0; s < k; ++s) {
      m_labelledStages.push_back(s);
    }
  }
  // The stages come in ascending order: each one's offset continues the sum of the one before,
  // so a record of stage k costs O(k), not O(k^2).
  unsigned offset = 0;
  unsigned summedUpTo = 0;  // offset == previousStageOffset(summedUpTo)
  for (unsigned s : m_labelledStages) {
    if (s < summedUpTo) {
      offset = 0;
      summedUpTo = 0;
    }
    for (; summedUpTo < s; ++summedUpTo) {
      offset += stages[summedUpTo]->getNumSensitivityParameters();
    }
    const IntOptData& ms = stages[s]->getIntOptDataView();
    const SavedOptDataStruct* end = nullptr;
    if (!ms.empty()) {
      // The end record knows which of the stage's parameters had columns at its end, and in what
      // order.
      auto it = ms[0].find(findTimeIndex(ms[0], 1.0));
      if (it != ms[0].end()) {
        end = &it->second;
      }
    }
    if (end != nullptr) {
      // The smaller of the count and the list's length, so that the loop stays inside the list
      // when the two differ.
      const std::size_t ne = std::min<std::size_t>(end->numSensParams, end->sensParamIndices.size());
      for (std::size_t j = 0; j < ne; ++j) {
        // From the stage's own numbering to the global one: after a stage with 3 parameters, local
        // indices 0 and 2 become 3 and 5.
        R.sensParamIndices.push_back(end->sensParamIndices[j] + offset);
      }
      R.numSensParams += static_cast<unsigned>(ne);
    } else {
      // No end record: the stage's carried columns still follow, in its parameter order.
      const unsigned np = stages[s]->getNumSensitivityParameters();
      for (unsigned j = 0; j < np; ++j) {
        R.sensParamIndices.push_back(j + offset);
      }
      R.numSensParams += np;
    }
  }
  const unsigned nEq = static_cast<unsigned>(stages[k]->getGenericEso()->getNumEquations());
  // The carried block may hold fewer columns than labelled (no forward sensitivities): then the
  // gradients stay zero.
  const unsigned count = static_cast<unsigned>(R.stateIndices.size()) * R.numSensParams;
  // A buffer of the right size is reused, but must be zeroed: the copy below may not take place,
  // and the values of the previous integration would remain.
  if (R.gradients.size != count) {
    R.gradients = utils::Array<double>(count, 0.0);
  } else {
    std::fill(R.gradients.data, R.gradients.data + count, 0.0);
  }
  // Copied only when every labelled parameter has a column; otherwise the read would run past the
  // end of the carried block.
  if (carriedSensitivities.size() / nEq >= R.numSensParams) {
    getConstraintSensitivities(R.stateIndices, R.numSensParams, nEq, R.gradients);
  }
}

// Picks the rows of the given states out of the carried block, which is stored column by column,
// and writes them row by row. For indices {1, 3}, two columns and stride 4, out receives the
// carried entries 1, 5, 3, 7. `out` must hold indices.size() * nCols entries; it is left untouched
// when there is nothing to copy.
void IntegratorMultiStageMetaData::getConstraintSensitivities(std::vector<unsigned> const& indices, unsigned nCols,
                                                              unsigned stride, utils::Array<double>& out) const
{
  if (carriedSensitivities.empty() || indices.empty() || nCols == 0) {
    return;
  }
  for (std::size_t i = 0; i < indices.size(); ++i) {
    for (unsigned j = 0; j < nCols; ++j) {
      out.data[i * nCols + j] = carriedSensitivities[indices[i] + static_cast<std::size_t>(j) * stride];
    }
  }
}

// Copies of the records the stages keep themselves, without the labels of earlier stages that
// intOptData carries. A stage without records gives an empty map, so that entry s still belongs to
// stage s.
IntegratorMetaData::IntOptData IntegratorMultiStageMetaData::getIntOptDataStages() const
{
  IntOptData result;
  for (auto const& s : stages) {
    auto d = s->getIntOptData();
    result.push_back(d.empty() ? std::map<unsigned, SavedOptDataStruct>{} : d[0]);
  }
  return result;
}

// Counts the parameters of all stages before the current one, whether or not the mappings carried
// their columns along; getNumCurrentSensitivityParameters() counts only the columns really
// carried.
unsigned IntegratorMultiStageMetaData::getNumMappingParameters() const
{
  unsigned n = 0;
  for (unsigned s = 0; s < currentStage && s < stages.size(); ++s) {
    n += stages[s]->getNumSensitivityParameters();
  }
  return n;
}

// Where the parameters of stage s begin in the global numbering: with {3, 2, 4} parameters, stage
// 2 begins at 5.
unsigned IntegratorMultiStageMetaData::previousStageOffset(unsigned s) const
{
  unsigned n = 0;
  for (unsigned k = 0; k < s; ++k) {
    n += stages[k]->getNumSensitivityParameters();
  }
  return n;
}

// The columns of the sensitivity vector at this moment: the stage's own active ones plus the
// carried ones. A carried block of 10 entries with 5 equations adds two.
unsigned IntegratorMultiStageMetaData::getNumCurrentSensitivityParameters() const
{
  const unsigned nEq = static_cast<unsigned>(stage()->getGenericEso()->getNumEquations());
  return stage()->getNumCurrentSensitivityParameters() + static_cast<unsigned>(carriedSensitivities.size()) / nEq;
}

// Hands out the carried block alone; the own columns of the current stage are not part of it.
void IntegratorMultiStageMetaData::getCurrentSensitivities(std::vector<double>& out) const
{
  out = carriedSensitivities;
}

// The concatenation in stage order defines the global numbering: entry previousStageOffset(s) + j
// is parameter j of stage s.
void IntegratorMultiStageMetaData::getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>& out) const
{
  out.clear();
  for (auto const& s : stages) {
    std::vector<Parameter::Ptr> p;
    s->getSensitivityParameters(p);
    out.insert(out.end(), p.begin(), p.end());
  }
}

void IntegratorMultiStageMetaData::getSensitivityParametersofastage(std::vector<std::shared_ptr<Parameter>>& out,
                                                                    unsigned s) const
{
  out.clear();
  stages[s]->getSensitivityParameters(out);
}

// Compares one model index in each of the first numStages stages, which finds the same variable
// only if their models number it alike; the overload by name looks the index up per stage. Initial
// values and other parameters are not told apart, and numStages must not exceed the number of
// stages.
std::vector<unsigned> IntegratorMultiStageMetaData::getParameterIndicesOfPreviousStages(int esoIndex,
                                                                                        unsigned numStages)
{
  std::vector<unsigned> result;
  unsigned offset = 0;
  for (unsigned s = 0; s < numStages; ++s) {
    std::vector<Parameter::Ptr> p;
    stages[s]->getSensitivityParameters(p);
    for (auto const& q : p) {
      if (q->getEsoIndex() == esoIndex) {
        result.push_back(offset + static_cast<unsigned>(q->getParameterIndex()));
      }
    }
    offset += static_cast<unsigned>(p.size());
  }
  return result;
}

// Global indices of the parameters belonging to a named variable in the first numStages stages,
// either its initial values or its other parameters. The answer comes from the table of
// indexParametersByName() when that covers enough stages, else from a scan with the same result.
std::vector<unsigned> IntegratorMultiStageMetaData::getParameterIndicesOfPreviousStages(std::string const& name,
                                                                                        bool initial,
                                                                                        unsigned numStages)
{
  std::vector<unsigned> result;
  if (!m_parametersByName.empty() && numStages <= m_parametersByName.size()) {
    const std::pair<std::string, bool> key(name, initial);
    for (unsigned s = 0; s < numStages; ++s) {
      auto found = m_parametersByName[s].find(key);
      if (found != m_parametersByName[s].end()) {
        result.insert(result.end(), found->second.begin(), found->second.end());
      }
    }
    return result;
  }
  unsigned offset = 0;
  for (unsigned s = 0; s < numStages && s < stages.size(); ++s) {
    std::vector<Parameter::Ptr> p;
    stages[s]->getSensitivityParameters(p);
    // The variable's index in this stage's own model, if it has one of that name.
    const int index = name.empty() ? -1 : stages[s]->getGenericEso()->getEsoIndexOfVariable(name);
    for (auto const& q : p) {
      const bool isInitial = dynamic_cast<InitialValueParameter const*>(q.get()) != nullptr;
      // The test for index >= 0 is needed because an unknown name must not match a parameter that
      // itself has a negative model index.
      if (index >= 0 && q->getEsoIndex() == index && isInitial == initial) {
        result.push_back(offset + static_cast<unsigned>(q->getParameterIndex()));
      }
    }
    offset += static_cast<unsigned>(p.size());
  }
  return result;
}

// Builds the lookup table for the first `count` stages, replacing an earlier one. It holds the
// parameters as they are now, so it has to be rebuilt when the stages' parameters or their order
// change.
void IntegratorMultiStageMetaData::indexParametersByName(unsigned count)
{
  m_parametersByName.assign(std::min<std::size_t>(count, stages.size()), {});
  unsigned offset = 0;
  for (std::size_t s = 0; s < m_parametersByName.size(); ++s) {
    std::vector<Parameter::Ptr> p;
    stages[s]->getSensitivityParameters(p);
    auto const eso = stages[s]->getGenericEso();
    const int variables = eso->getNumVariables();
    for (auto const& q : p) {
      const int index = q->getEsoIndex();
      // A parameter without a variable in the model has no name to be found by. It still counts in
      // the offset below, which advances by the full list.
      if (index < 0 || index >= variables) {
        continue;
      }
      const bool isInitial = dynamic_cast<InitialValueParameter const*>(q.get()) != nullptr;
      // The first variable of the name, as the model's lookup by name finds it.
      const std::string name = eso->getVariableNameOfIndex(index);
      // If variables 4 and 9 bear the same name and the lookup returns 4, parameters of 9 are left
      // out, just as the scan by name would not find them.
      if (name.empty() || eso->getEsoIndexOfVariable(name) != index) {
        continue;
      }
      m_parametersByName[s][{name, isInitial}].push_back(offset + static_cast<unsigned>(q->getParameterIndex()));
    }
    offset += static_cast<unsigned>(p.size());
  }
}

// Bounds on the total duration, added up stage by stage. A stage with one free duration in [1, 4]
// and a fixed one of 2 gives [3, 6]; a free global duration in [4, 5] narrows that to [4, 5].
void IntegratorMultiStageMetaData::getSumOfDurationBounds(double& lower, double& upper) const
{
  lower = 0.0;
  upper = 0.0;
  for (auto const& s : stages) {
    double lo = 0.0, up = 0.0;
    std::vector<DurationParameter::Ptr> d;
    s->getDurationParameters(d);
    for (auto const& p : d) {
      if (p->getIsDecisionVariable()) {
        lo += p->getParameterLowerBound();
        up += p->getParameterUpperBound();
      } else {
        // A fixed duration counts with its value on both sides.
        lo += p->getParameterValue();
        up += p->getParameterValue();
      }
    }
    auto g = s->getGlobalDurationParameter();
    // A global duration that is not a decision variable leaves the sums as they are.
    if (g && g->getIsDecisionVariable()) {
      lo = std::max(g->getParameterLowerBound(), lo);
      up = std::min(g->getParameterUpperBound(), up);
    }
    lower += lo;
    upper += up;
  }
}

// The indices are in each stage's own numbering, without the global offset. A stage without free
// durations contributes an empty list, so that the position in the result remains the stage
// number.
std::vector<std::vector<int>> IntegratorMultiStageMetaData::getFreeDurationIndices() const
{
  std::vector<std::vector<int>> result;
  for (auto const& s : stages) {
    std::vector<DurationParameter::Ptr> d;
    s->getDurationParameters(d);
    std::vector<int> free;
    for (auto const& p : d) {
      if (p->getIsDecisionVariable()) {
        free.push_back(p->getParameterIndex());
      }
    }
    result.push_back(std::move(free));
  }
  return result;
}
