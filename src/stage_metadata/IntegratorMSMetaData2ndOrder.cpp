/*
 * Carries first- and second-order adjoints and Lagrange derivatives of a multi-stage problem
 * backward through its stages, translating between one combined vector and the separate vectors
 * the stages hold. The combined adjoints are the current stage's nS first-order entries followed
 * by one block of nS per sensitivity parameter, stage by stage; a stage itself keeps nEq
 * first-order entries and then its own blocks. At a stage switch the blocks are re-indexed from
 * the old stage's states to the new one's, and blocks that cannot pass the boundary are stored
 * first. A stage-local mode narrows the sweep to a window of stages and to the current stage's
 * parameters as columns. In that mode initializeAtStageDuration has to build offsets, window and
 * buffers before the sweep methods can use them.
 */
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorNodeMetaData2ndOrder.hpp"

namespace
{
// Converts the pointers to the type the base class takes; both lists share ownership of the same
// stage objects.
std::vector<IntegratorMultiStageMetaData::StagePtr>
asSingleStages(std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> const& stages)
{
  return {stages.begin(), stages.end()};
}

// Reads past the end count as zero, so a caller may pass a vector shorter than the full layout,
// for example one without second-order entries.
double valueOrZero(utils::Array<double> const& a, std::size_t i) { return i < a.size ? a.data[i] : 0.0; }
} // namespace

// The base class is initialized first, so asSingleStages reads stageList before it is moved from.
// m_firstStoredStage starts at the stage count, meaning that no stage has stored its blocks yet;
// its initializer reads stages2ndOrder, which must therefore be declared before it.
IntegratorMSMetaData2ndOrder::IntegratorMSMetaData2ndOrder(
    std::vector<std::shared_ptr<Mapping>> mappingList,
    std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> stageList)
    : IntegratorMultiStageMetaData(std::move(mappingList), asSingleStages(stageList)),
      stages2ndOrder(std::move(stageList)), m_firstStoredStage(static_cast<unsigned>(stages2ndOrder.size()))
{
}

IntegratorMSMetaData2ndOrder::~IntegratorMSMetaData2ndOrder() = default;

std::shared_ptr<GenericEso2ndOrder> IntegratorMSMetaData2ndOrder::getGenericEso2ndOrder() const
{
  return stages2ndOrder[currentStage]->getGenericEso2ndOrder();
}

// Does nothing, because the handover happens elsewhere: first-order adjoints go through
// mapFirstOrderAdjoints or the switch in initializeAtStageDurationLocal, second-order blocks
// through carryBlocks.
void IntegratorMSMetaData2ndOrder::copyAdjointsAndLagrangeDersToPreviousStage() {}

// The block length nS used throughout: it follows currentStage, so a value needed after a switch
// has to be read before it.
unsigned IntegratorMSMetaData2ndOrder::currentNumStates() const
{
  return static_cast<unsigned>(stage()->getGenericEso()->getNumStates());
}

// Prepares the stage that becomes current, either at the first setup or at a switch during the
// backward sweep. What belongs to the stage being left is taken before the base class call, and
// everything sized by the new stage comes after it.
void IntegratorMSMetaData2ndOrder::initializeAtStageDuration()
{
  if (m_local) {
    initializeAtStageDurationLocal();
    return;
  }
  // These three describe the stage being left and are read before the base call moves
  // currentStage.
  const bool switching = backwardStarted;
  const unsigned from = currentStage;
  const unsigned nFrom = currentNumStates();
  if (switching) {
    // The left stage's sweep has reached its start: its own initial values take their derivatives
    // from the adjoints there, before the blocks move onto the previous stage's states.
    addInitialLagrangeDerivatives(from);
  }
  IntegratorMultiStageMetaData::initializeAtStageDuration();
  // Second-order rows span the parameters of all stages, so every stage's Lagrange storage gets
  // npTotal columns. All parameters are deactivated before the current stage reactivates its own,
  // which keeps another stage's parameters from staying active.
  const unsigned npTotal = getNumSensitivityParameters();
  for (auto const& s : stages2ndOrder) {
    s->resizeLagrangeDerivatives(npTotal);
    s->getSensitivityParameters(m_stageParameters);
    for (auto const& p : m_stageParameters) {
      p->setParameterSensActivity(false);
    }
  }
  stage()->reactivateParameters();
  m_stateMapsValid = false;
  if (switching) {
    // An empty map means no state links the two stages, so nothing behind the boundary can change
    // any more. Storing must come before carryBlocks, which replaces unmapped blocks with zeros.
    const Mapping::IndexMap map = Mapping::getStatesVectorMap(mappings, stages, from, currentStage);
    if (map.empty()) {
      storeEndedBlocks(from, true);
    }
    carryBlocks(0, lastStage(), &map, nFrom);
  } else {
    // A fresh start: nothing is stored yet, and without a map carryBlocks gives every stage zero
    // blocks of the current size.
    m_firstStoredStage = static_cast<unsigned>(stages2ndOrder.size());
    carryBlocks(0, lastStage(), nullptr, 0);
  }
}

// Picks the parameters that form the columns and leaves the evaluation to the single-stage
// routine. Outside a stage-local sweep they are the parameters of all stages joined in stage
// order, the same order as the columns of the combined Lagrange vector.
void IntegratorMSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder,
                                                                    Eso2ndOrderEvaluation& evaluation, A& rhs)
{
  if (local()) {
    // The sweep's columns: the current stage's own parameters.
    IntegratorSSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(adjoints, adjoints2ndOrder, evaluation, rhs,
                                                                   m_columnParameters, this);
    return;
  }
  m_allParameters.clear();
  for (auto const& s : stages2ndOrder) {
    s->getSensitivityParameters(m_stageParameters);
    m_allParameters.insert(m_allParameters.end(), m_stageParameters.begin(), m_stageParameters.end());
  }
  IntegratorSSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(adjoints, adjoints2ndOrder, evaluation, rhs,
                                                                 m_allParameters, this);
}

// Sets the model to the sweep point once, then lets sweepStages visit the stages. The stage-local
// call covers only the window and has one column per parameter of the current stage; the other
// covers all stages and all parameters.
void IntegratorMSMetaData2ndOrder::calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints,
                                                                    A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder)
{
  setSweepPoint(states);
  if (local()) {
    sweepStages(m_firstSweepStage, m_lastSweepStage, m_firstSweepStage, stage()->getNumSensitivityParameters(),
                sensitivities, adjoints, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder);
    return;
  }
  sweepStages(0, lastStage(), firstCarriedStage(), getNumSensitivityParameters(),
              sensitivities, adjoints, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder);
}

// Puts the current stage's model at the given states and controls with zero derivatives, the point
// at which the stages are then evaluated.
void IntegratorMSMetaData2ndOrder::setSweepPoint(A& states)
{
  auto eso = getGenericEso();
  eso->setStateValues(static_cast<int>(states.size), states.data);
  stage()->setControlsToEso();
  const int numDiff = eso->getNumDifferentialVariables();
  // At least one element is kept so that data() points to real storage even when the model has no
  // differential variables.
  m_zeroDerivatives.assign(static_cast<std::size_t>(std::max(numDiff, 1)), 0.0);
  eso->setDerivativeValues(numDiff, m_zeroDerivatives.data());
}

// Cuts the combined vectors into one view per stage without copying, so the stages write straight
// into the caller's right-hand sides. The second-order right-hand side has no leading first-order
// block, unlike the adjoints. With nS = 3, three columns and stages of 2 and 1 parameters, the
// second stage finds its adjoints at 3 + 6 = 9, its right-hand side at 6 and its Lagrange rows at
// 2 * 3 = 6.
void IntegratorMSMetaData2ndOrder::sweepStages(unsigned first, unsigned last, unsigned firstCarried,
                                               std::size_t columns, A& sensitivities, A& adjoints,
                                               A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder,
                                               std::vector<Parameter::Ptr>* lagrangeColumns)
{
  const unsigned nS = currentNumStates();
  utils::WrappingArray<double> lambda(nS, adjoints.data);
  std::size_t oS = 0, oL = 0, oQ = 0;
  for (unsigned s = first; s <= last; ++s) {
    const unsigned np = stages2ndOrder[s]->getNumSensitivityParameters();
    utils::WrappingArray<double> L(np * nS, adjoints.data + nS + oL);
    utils::WrappingArray<double> R(np * nS, rhsAdjoints2ndOrder.data + oL);
    utils::WrappingArray<double> Q(static_cast<unsigned>(np * columns), rhsLagrangeDers2ndOrder.data + oQ);
    // The sensitivity offset advances by what sweepStage reports, not by np * nS, because some
    // stages have no columns in that vector.
    oS += sweepStage(s, firstCarried, sensitivities, oS, lambda, L, R, Q, lagrangeColumns);
    oL += static_cast<std::size_t>(np) * nS;
    oQ += np * columns;
  }
}

unsigned IntegratorMSMetaData2ndOrder::firstCarriedStage() const
{
  // The carried block holds the parameters of the stages just before the current one, stage by
  // stage, one column per parameter.
  const unsigned nEq = static_cast<unsigned>(stage()->getGenericEso()->getNumEquations());
  // Counts whole columns of nEq entries; a model without equations counts as carrying none, which
  // avoids dividing by zero.
  std::size_t carried = nEq == 0 ? 0 : carriedSensitivities.size() / nEq;
  unsigned first = currentStage;
  // Walks back until the stages passed account for all carried columns. With nEq = 4 and 20
  // entries there are 5 columns; from stage 3, a stage 2 with 3 parameters and a stage 1 with 2
  // use them up, so the result is 1. With nothing carried the result is the current stage.
  while (carried > 0 && first > 0) {
    --first;
    carried -= std::min<std::size_t>(carried, stages2ndOrder[first]->getNumSensitivityParameters());
  }
  return first;
}

// Evaluates the contribution of stage k and returns how many sensitivity entries it occupies, so
// that sweepStages can find the next stage's.
std::size_t IntegratorMSMetaData2ndOrder::sweepStage(unsigned k, unsigned firstCarried, A& sensitivities,
                                                    std::size_t offset, A& first, A& lambda2, A& rhsAdjoints2ndOrder,
                                                    A& rhsLagrangeDers2ndOrder,
                                                    std::vector<Parameter::Ptr>* lagrangeColumns)
{
  // The current stage's sensitivities follow the carried block's columns: those of the stages
  // since firstCarried, one per parameter. Every other stage's parameters have none here.
  auto const& s = stages2ndOrder[k];
  const std::size_t nS = currentNumStates();
  // Compared before subtracting, since the unsigned difference would wrap around when the offset
  // lies beyond the end.
  const std::size_t available = sensitivities.size > offset ? sensitivities.size - offset : 0;
  std::size_t columns = 0;
  // Stages before firstCarried and after the current one keep columns at 0 and get an empty view.
  // The current stage counts only its current sensitivity parameters, which is a separate count
  // from all of its parameters.
  if (k >= firstCarried && k < currentStage) {
    columns = s->getNumSensitivityParameters();
  } else if (k == currentStage) {
    columns = s->getNumCurrentSensitivityParameters();
  }
  utils::WrappingArray<double> S(static_cast<unsigned>(std::min(columns * nS, available)), sensitivities.data + offset);
  // Earlier stages go through the carried variant; the current stage and later ones use the
  // ordinary one.
  if (k < currentStage) {
    s->calculateAdjointsReverse2ndOrderCarried(S, first, lambda2, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, this,
                                               lagrangeColumns);
  } else {
    s->calculateAdjointsReverse2ndOrder(S, first, lambda2, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, this,
                                        lagrangeColumns);
  }
  // The full size is returned even when the view was cut to the entries available, so the offsets
  // of later stages do not depend on the length of the input.
  return columns * nS;
}

// Builds the combined adjoint vector: nS first-order entries of the current stage, then the blocks
// of every stage in order. Block lengths come from the current stage's nS even for other stages,
// because carryBlocks has expressed all blocks in the current states.
void IntegratorMSMetaData2ndOrder::getAdjoints(std::vector<double>& out) const
{
  if (local()) {
    getAdjointsLocal(out);
    return;
  }
  const std::size_t nS = currentNumStates();
  out.reserve(nS * (getNumSensitivityParameters() + 1));
  stage()->getAdjoints(m_stageAdjoints);
  out.assign(nS, 0.0);
  // The stage's vector begins with nEq entries, of which the first nS are taken; a shorter vector
  // leaves zeros behind.
  std::copy(m_stageAdjoints.begin(), m_stageAdjoints.begin() + static_cast<std::ptrdiff_t>(std::min(nS, m_stageAdjoints.size())),
            out.begin());
  for (auto const& st : stages2ndOrder) {
    st->getAdjoints(m_stageAdjoints);
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    const std::size_t count = static_cast<std::size_t>(st->getNumSensitivityParameters()) * nS;
    for (std::size_t i = 0; i < count; ++i) {
      // A stage's blocks start after its own nEq first-order entries, and entries it does not have
      // read as zero.
      out.push_back(nEq + i < m_stageAdjoints.size() ? m_stageAdjoints[nEq + i] : 0.0);
    }
  }
}

// Translates first-order adjoints from the current stage's states to stage s. Only the first nEq
// entries of buf are rewritten, so buf must hold at least that many; second-order blocks behind
// them are untouched. Entries of stage s without a partner in the map become zero, and pairs
// outside either range are skipped.
void IntegratorMSMetaData2ndOrder::mapFirstOrderAdjoints(unsigned s, double const* lambda, std::size_t nS,
                                                         std::vector<double>& buf)
{
  auto const& maps = stateMaps();
  const std::size_t nEq = static_cast<std::size_t>(stages2ndOrder[s]->getGenericEso()->getNumEquations());
  std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(nEq), 0.0);
  for (auto const& [k, v] : maps[s]) {
    if (k < nS && v < nEq) {
      buf[v] = lambda[k];
    }
  }
}

// Lets the current stage update its adjoints and then passes the first-order part on to all other
// stages through the state maps, so that they agree at this grid point.
void IntegratorMSMetaData2ndOrder::updateAdjoints()
{
  if (local()) {
    updateAdjointsLocal();
    return;
  }
  stage()->updateAdjoints();
  stage()->getAdjoints(m_currentAdjoints);
  const std::size_t nS = std::min<std::size_t>(currentNumStates(), m_currentAdjoints.size());
  for (unsigned s = 0; s < stages2ndOrder.size(); ++s) {
    auto const& st = stages2ndOrder[s];
    st->getAdjoints(m_stageAdjoints);
    // The current stage already holds its updated vector. For the others the buffer is widened to
    // nEq if needed, as mapFirstOrderAdjoints writes that many entries.
    if (s != currentStage) {
      const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
      m_stageAdjoints.resize(std::max(nEq, m_stageAdjoints.size()), 0.0);
      mapFirstOrderAdjoints(s, m_currentAdjoints.data(), nS, m_stageAdjoints);
    }
    // The derivatives are fetched for their size only; the zeros mean that this call brings no
    // Lagrange contribution.
    st->getLagrangeDers(m_lagrangeBuffer);
    std::fill(m_lagrangeBuffer.begin(), m_lagrangeBuffer.end(), 0.0);
    utils::WrappingArray<double> a(static_cast<unsigned>(m_stageAdjoints.size()), m_stageAdjoints.data());
    utils::WrappingArray<double> zeros(static_cast<unsigned>(m_lagrangeBuffer.size()), m_lagrangeBuffer.data());
    // The current stage alone uses the setter that involves its observer, because the grid point
    // belongs to it.
    if (s == currentStage) {
      st->setAdjointsAndLagrangeDerivatives(a, zeros);
    } else {
      st->setAdjointsAndLagrangeDerivativesNoObserver(a, zeros);
    }
  }
}

// Returns, for every stage, the pairs of current-stage state index and that stage's index. The
// maps are rebuilt only after a stage change or an invalidation, since the setters ask for them
// again and again during one sweep. The reference points to a member whose contents change at the
// next rebuild.
std::vector<std::vector<std::pair<unsigned, unsigned>>> const& IntegratorMSMetaData2ndOrder::stateMaps()
{
  // The stage is compared as well as the flag, so maps built for another current stage are not
  // reused.
  if (m_stateMapsValid && m_stateMapsStage == currentStage) {
    return m_stateMaps;
  }
  // Keyed by the states of the current stage: the map starts from all of them.
  m_stateMaps.assign(stages2ndOrder.size(), {});
  for (unsigned s = 0; s < stages2ndOrder.size(); ++s) {
    for (auto const& entry : Mapping::getStatesVectorMap(mappings, stages, currentStage, s)) {
      m_stateMaps[s].push_back(entry);
    }
  }
  m_stateMapsStage = currentStage;
  m_stateMapsValid = true;
  return m_stateMaps;
}

// Splits the combined vectors into the layout of the stages, the inverse of getAdjoints for the
// second-order blocks. The first-order adjoints are mapped to each stage instead of being cut out,
// because they exist only once in the combined vector.
void IntegratorMSMetaData2ndOrder::setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers)
{
  if (local()) {
    setAdjointsAndLagrangeDerivativesLocal(adjoints, lagrangeDers);
    return;
  }
  const std::size_t nS = currentNumStates();
  const std::size_t npTotal = getNumSensitivityParameters();
  std::size_t oA = nS, oL = 0;
  for (unsigned s = 0; s < stages2ndOrder.size(); ++s) {
    auto const& st = stages2ndOrder[s];
    const std::size_t np = st->getNumSensitivityParameters();
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    m_adjointBuffer.assign(nEq + np * nS, 0.0);
    mapFirstOrderAdjoints(s, adjoints.data, std::min<std::size_t>(nS, adjoints.size), m_adjointBuffer);
    for (std::size_t i = 0; i < np * nS; ++i) {
      m_adjointBuffer[nEq + i] = valueOrZero(adjoints, oA + i);
    }
    // A stage holds np first-order derivatives followed by np rows of npTotal. With npTotal = 3
    // and a one-parameter stage at oL = 2, entry 0 comes from position 2 and its row from
    // positions 3 + 2 * 3 = 9 to 11.
    m_lagrangeBuffer.assign((npTotal + 1) * np, 0.0);
    for (std::size_t j = 0; j < np; ++j) {
      m_lagrangeBuffer[j] = valueOrZero(lagrangeDers, oL + j);
      for (std::size_t c = 0; c < npTotal; ++c) {
        m_lagrangeBuffer[np + j * npTotal + c] = valueOrZero(lagrangeDers, npTotal + (oL + j) * npTotal + c);
      }
    }
    utils::WrappingArray<double> a(static_cast<unsigned>(m_adjointBuffer.size()), m_adjointBuffer.data());
    utils::WrappingArray<double> l(static_cast<unsigned>(m_lagrangeBuffer.size()), m_lagrangeBuffer.data());
    st->setAdjointsAndLagrangeDerivativesNoObserver(a, l);
    // Both offsets advance only after the stage has been served: one counts parameters, the other
    // adjoint entries.
    oL += np;
    oA += nS * np;
  }
}

// Adds the derivatives with respect to the initial values of stage s, taken from the adjoints at
// its start. It must run while s is still the current stage, because the adjoint blocks are
// expressed in the current stage's states.
void IntegratorMSMetaData2ndOrder::addInitialLagrangeDerivatives(unsigned s)
{
  std::vector<InitialValueParameter::Ptr> initials;
  stages2ndOrder[s]->getInitialValueParameter(initials);
  stages2ndOrder[s]->getSensitivityParameters(m_stageParameters);
  const std::size_t nS = currentNumStates();
  // Without initial values, parameters or states there is nothing to add, and the stages are left
  // as they are.
  if (initials.empty() || m_stageParameters.empty() || nS == 0) {
    return;
  }
  std::vector<double> a, ld;
  getAdjoints(a);
  getLagrangeDers(ld);
  // The existing derivatives are read only for their size. What goes back holds nothing but the
  // new entries, with zeros elsewhere.
  std::vector<double> newLd(ld.size(), 0.0);
  const std::size_t npTotal = getNumSensitivityParameters();
  const std::size_t np = m_stageParameters.size();
  const std::size_t offset = previousStageOffset(s);
  // Block 0 gives the first-order derivatives, block b + 1 row b of the second-order ones.
  for (std::size_t b = 0; (b + 1) * nS <= a.size() && b * npTotal + offset + np <= newLd.size(); ++b) {
    utils::WrappingArray<double> lambda(static_cast<unsigned>(nS), a.data() + b * nS);
    utils::WrappingArray<double> slice(static_cast<unsigned>(np), newLd.data() + b * npTotal + offset);
    updateInitialLagrangeDerivatives(initials, m_stageParameters, lambda, slice);
  }
  utils::WrappingArray<double> av(static_cast<unsigned>(a.size()), a.data());
  utils::WrappingArray<double> lv(static_cast<unsigned>(newLd.size()), newLd.data());
  setAdjointsAndLagrangeDerivatives(av, lv);
}

std::shared_ptr<IntegratorNodeMetaData> IntegratorMSMetaData2ndOrder::makeNodeMetaData(unsigned k)
{
  return std::make_shared<IntegratorNodeMetaData2ndOrder>(*this, k);
}

// Prepares the tables for a reverse pass over the nodes. m_offsets holds running parameter counts
// with a leading zero: stages of 2, 3 and 1 parameters give 0, 2, 5, 6, so the last entry is the
// total and stage s owns the range from entry s up to entry s + 1.
void IntegratorMSMetaData2ndOrder::beginNodesReverse()
{
  m_offsets.assign(1, 0u);
  m_nodeStates.clear();
  for (auto const& s : stages2ndOrder) {
    m_offsets.push_back(m_offsets.back() + s->getNumSensitivityParameters());
    m_nodeStates.push_back(static_cast<std::size_t>(s->getGenericEso()->getNumStates()));
  }
}

// Leaves the object as a backward sweep that has arrived at the first stage. Since currentStage is
// set directly here, the stage-local buffers and the cached state maps are marked out of date by
// hand, and the blocks are resized before stage 0 stores its own.
void IntegratorMSMetaData2ndOrder::endNodesReverse()
{
  backwardStarted = true;
  currentStage = 0;
  m_sweepReady = false;
  m_stateMapsValid = false;
  resizeBlocksToCurrentStage();
  // Every node after the first stored its own at its start.
  m_firstStoredStage = std::min(1u, static_cast<unsigned>(stages2ndOrder.size()));
  storeEndedBlocks(0, false);
}

// Stores the second-order adjoints of the stages from `from` up to the first one already stored.
// With `ends` the mark moves down, so a later call does not store them again: with four stages and
// nothing stored, leaving stage 2 across an unlinked boundary stores 2 and 3, and the final call
// from 0 stores just 0 and 1.
void IntegratorMSMetaData2ndOrder::storeEndedBlocks(unsigned from, bool ends)
{
  for (unsigned s = from; s < m_firstStoredStage && s < stages2ndOrder.size(); ++s) {
    stages2ndOrder[s]->store2ndOrderAdjoints();
  }
  if (ends) {
    m_firstStoredStage = std::min(m_firstStoredStage, from);
  }
}

void IntegratorMSMetaData2ndOrder::resizeBlocksToCurrentStage()
{
  // Blocks of stages that no sweep of the last stages reached are zeros; they take the current
  // stage's size, as a problem-wide sweep leaves them.
  const std::size_t nS = currentNumStates();
  for (unsigned s = 0; s < stages2ndOrder.size(); ++s) {
    auto const& st = stages2ndOrder[s];
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    const std::size_t np = st->getNumSensitivityParameters();
    st->getAdjoints(m_stageAdjoints);
    // A matching size is taken as up to date. Otherwise the first nEq entries survive and all
    // blocks are zeroed, since their old entries were spaced for another number of states.
    if (m_stageAdjoints.size() != nEq + np * nS) {
      m_stageAdjoints.resize(nEq + np * nS, 0.0);
      std::fill(m_stageAdjoints.begin() + static_cast<std::ptrdiff_t>(nEq), m_stageAdjoints.end(), 0.0);
      utils::WrappingArray<double> a(static_cast<unsigned>(m_stageAdjoints.size()), m_stageAdjoints.data());
      // The empty position list leaves the Lagrange derivatives alone; the last argument only
      // fills the parameter.
      st->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_noPositions, a);
    }
  }
}

// Closes the backward sweep: the current stage's initial values contribute last, and then the
// blocks not yet stored are stored. In the stage-local case the contribution comes before the
// resize, because it works on the window's buffers.
void IntegratorMSMetaData2ndOrder::setInitialLagrangeDerivatives()
{
  if (local()) {
    addInitialLagrangeDerivativesLocal();
    resizeBlocksToCurrentStage();
  } else {
    addInitialLagrangeDerivatives(currentStage);
  }
  storeEndedBlocks(0, false);
}

// In a stage-local sweep the current stage answers alone, so the Lagrange right-hand side is
// numbered by its own parameters; otherwise the base class handles the whole problem.
void IntegratorMSMetaData2ndOrder::calculateAdjointsReverse1stOrder(A const& states, A const& adjoints,
                                                                    A& rhsAdjoints, A& rhsLagrangeDers)
{
  if (local()) {
    stage()->calculateAdjointsReverse1stOrder(states, adjoints, rhsAdjoints, rhsLagrangeDers);
    return;
  }
  IntegratorMultiStageMetaData::calculateAdjointsReverse1stOrder(states, adjoints, rhsAdjoints, rhsLagrangeDers);
}

int IntegratorMSMetaData2ndOrder::getActiveParameterPosition(Parameter const& p)
{
  return stages2ndOrder[currentStage]->getActiveParameterPosition(p);
}

// Reads single second-order derivatives by problem-wide row and column, one value for each index
// pair; surplus entries of the longer list are ignored. The offsets are built here because
// m_offsets is filled only by the node pass and the stage-local setup.
void IntegratorMSMetaData2ndOrder::getLagrangeDers2ndOrderAt(std::vector<unsigned> const& rows,
                                                             std::vector<unsigned> const& columns,
                                                             double* values) const
{
  std::vector<unsigned> offsets(1, 0u);
  for (auto const& s : stages2ndOrder) {
    offsets.push_back(offsets.back() + s->getNumSensitivityParameters());
  }
  for (std::size_t k = 0; k < rows.size() && k < columns.size(); ++k) {
    if (rows[k] >= offsets.back()) {
      throw std::out_of_range("Second-order multi-stage metadata: parameter " + std::to_string(rows[k]) +
                              " outside the " + std::to_string(offsets.back()) + " sensitivity parameters");
    }
    // Finds the last stage whose offset is not beyond the row. With offsets 0, 2, 5, 6, row 4
    // belongs to stage 1 as its row 2. Stages without parameters repeat an offset and are passed
    // over: with 0, 2, 2, 5, row 2 belongs to stage 2.
    const auto s = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), rows[k]) - offsets.begin()) - 1;
    values[k] = stages2ndOrder[s]->getLagrangeDer2ndOrder(rows[k] - offsets[s], columns[k]);
  }
}

// ---------------------------------------------------------------------------------------------
// Stage-local sweeps

void IntegratorMSMetaData2ndOrder::setStageLocalSweep(bool on)
{
  m_local = on;
  m_sweepReady = false;
}

// Matches calculateAdjointsReverse2ndOrderAt, which throws outside a stage-local sweep.
bool IntegratorMSMetaData2ndOrder::sweepsSecondOrderByPosition() const { return local(); }

void IntegratorMSMetaData2ndOrder::getActiveLagrangePositions(std::vector<unsigned>& positions)
{
  if (local()) {
    // The sweep's columns are the current stage's own parameters, numbered from 0.
    stage()->getActiveLagrangePositions(positions);
    return;
  }
  IntegratorMultiStageMetaData::getActiveLagrangePositions(positions);
}

void IntegratorMSMetaData2ndOrder::calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints,
                                                                      A& rhsAdjoints,
                                                                      std::vector<unsigned> const& positions,
                                                                      A& rhsActive)
{
  if (local()) {
    stage()->calculateAdjointsReverse1stOrderAt(states, adjoints, rhsAdjoints, positions, rhsActive);
    return;
  }
  IntegratorMultiStageMetaData::calculateAdjointsReverse1stOrderAt(states, adjoints, rhsAdjoints, positions,
                                                                   rhsActive);
}

// Sweeps the window for selected columns only. Each position names a parameter of the current
// stage, and the Lagrange rows then have one column per position, in the order given. All
// positions are checked before the model is touched, so a bad one throws without moving the sweep
// point.
void IntegratorMSMetaData2ndOrder::calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints,
                                                                      A& rhsAdjoints2ndOrder,
                                                                      std::vector<unsigned> const& positions,
                                                                      A& rhsLagrangeDers2ndOrder)
{
  if (!local()) {
    throw std::logic_error("Second-order multi-stage metadata: Lagrange derivatives by position need a stage-local "
                           "sweep");
  }
  m_activeColumns.clear();
  for (unsigned p : positions) {
    if (p >= m_columnParameters.size()) {
      throw std::out_of_range("Second-order multi-stage metadata: Lagrange-derivative position " + std::to_string(p) +
                              " outside the current stage's " + std::to_string(m_columnParameters.size()) +
                              " parameters");
    }
    m_activeColumns.push_back(m_columnParameters[p]);
  }
  setSweepPoint(states);
  sweepStages(m_firstSweepStage, m_lastSweepStage, m_firstSweepStage, m_activeColumns.size(), sensitivities, adjoints,
              rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, &m_activeColumns);
}

// Distributes sparse Lagrange contributions over the stages of the window. Positions refer to the
// compact stage-local layout and are converted to places in each stage's own vector, whose rows
// span all npTotal parameters.
void IntegratorMSMetaData2ndOrder::setAdjointsAndLagrangeDerivativesAt(A const& adjoints,
                                                                       std::vector<unsigned> const& positions,
                                                                       A const& values)
{
  if (!local()) {
    IntegratorMultiStageMetaData::setAdjointsAndLagrangeDerivativesAt(adjoints, positions, values);
    return;
  }
  // As setAdjointsAndLagrangeDerivativesLocal with the contributions values[k] at the stage-local
  // positions[k] alone: the first-order entries (below `columns`), then the rows of the directions.
  const unsigned k = currentStage;
  const std::size_t nS = currentNumStates();
  const std::size_t columns = stages2ndOrder[k]->getNumSensitivityParameters();
  const std::size_t npTotal = m_offsets.back();
  const std::size_t firstDirection = m_offsets[m_firstSweepStage];
  const unsigned count = m_lastSweepStage - m_firstSweepStage + 1;
  m_stepPositions.resize(count);
  m_stepValues.resize(count);
  // Cleared rather than rebuilt, so the lists keep their memory from one call to the next.
  for (unsigned w = 0; w < count; ++w) {
    m_stepPositions[w].clear();
    m_stepValues[w].clear();
  }
  const std::size_t n = std::min<std::size_t>(positions.size(), values.size);
  // Without columns there are no valid positions, and the test also keeps the divisions below from
  // dividing by zero.
  for (std::size_t q = 0; q < n && columns > 0; ++q) {
    const std::size_t p = positions[q];
    if (p < columns) {
      m_stepPositions[k - m_firstSweepStage].push_back(static_cast<unsigned>(p));
      m_stepValues[k - m_firstSweepStage].push_back(values.data[q]);
      continue;
    }
    // The first group of `columns` entries is the first-order part, hence the minus one. With 2
    // columns, offsets 0, 3, 5, current stage 1 and a window starting at 0, position 5 is
    // direction 1, column 1. That is row 1 of stage 0, stored at 3 + 1 * 5 + 3 + 1 = 12.
    const std::size_t direction = p / columns - 1 + firstDirection;
    const std::size_t column = p % columns;
    // The stage of the direction: the last whose offset is not beyond it.
    const auto s = static_cast<unsigned>(std::upper_bound(m_offsets.begin(), m_offsets.end(), direction) -
                                         m_offsets.begin()) - 1;
    // A direction beyond the window has no stage here to receive it and is dropped.
    if (s < m_firstSweepStage || s > m_lastSweepStage) {
      continue;
    }
    const std::size_t np = stages2ndOrder[s]->getNumSensitivityParameters();
    const std::size_t r = direction - m_offsets[s];
    m_stepPositions[s - m_firstSweepStage].push_back(static_cast<unsigned>(np + r * npTotal + m_offsets[k] + column));
    m_stepValues[s - m_firstSweepStage].push_back(values.data[q]);
  }
  std::size_t oA = nS;
  // Every stage of the window gets its adjoints, even one whose list of positions is empty.
  for (unsigned s = m_firstSweepStage; s <= m_lastSweepStage; ++s) {
    auto const& st = stages2ndOrder[s];
    const unsigned w = s - m_firstSweepStage;
    const std::size_t np = st->getNumSensitivityParameters();
    std::vector<double>& buffer = fillSweepAdjoints(s, adjoints, oA);
    utils::WrappingArray<double> a(static_cast<unsigned>(buffer.size()), buffer.data());
    utils::WrappingArray<double> v(static_cast<unsigned>(m_stepValues[w].size()), m_stepValues[w].data());
    st->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_stepPositions[w], v);
    oA += np * nS;
  }
}

// The number of second-order rows in the sweep. With offsets 0, 2, 5, 6 and a window of stages 1
// to 2 there are 6 - 2 = 4.
unsigned IntegratorMSMetaData2ndOrder::getNumSweepDirections() const
{
  return local() ? m_offsets[m_lastSweepStage + 1] - m_offsets[m_firstSweepStage] : getNumSensitivityParameters();
}

unsigned IntegratorMSMetaData2ndOrder::getNumSweepColumns() const
{
  return local() ? stage()->getNumSensitivityParameters() : getNumSensitivityParameters();
}

// The stage-local counterpart of initializeAtStageDuration. It updates only the stages that the
// old or new window touches and hands the first-order adjoints over once, at the switch, instead
// of at every grid point.
void IntegratorMSMetaData2ndOrder::initializeAtStageDurationLocal()
{
  const bool switching = backwardStarted;
  const unsigned from = currentStage;
  const unsigned nFrom = currentNumStates();
  // The old window is kept because findSweepStages overwrites it before the blocks are carried.
  const unsigned fromFirst = m_firstSweepStage;
  const unsigned fromLast = m_lastSweepStage;
  if (switching) {
    // The left stage's sweep has reached its start: its own initial values take their derivatives
    // from the adjoints there; its first-order adjoints go to the previous stage below.
    addInitialLagrangeDerivativesLocal();
    // Taken after the initial-value contribution and before the base call, while stage() is still
    // the stage being left.
    stage()->getAdjoints(m_currentAdjoints);
  }
  // The window and its buffers describe the old stage from here until loadSweepStages has run.
  m_sweepReady = false;
  IntegratorMultiStageMetaData::initializeAtStageDuration();
  // Offsets and storage sizes depend only on the parameter counts, so they are set up at the start
  // and reused at later switches.
  if (!switching) {
    m_offsets.assign(1, 0u);
    for (auto const& s : stages2ndOrder) {
      m_offsets.push_back(m_offsets.back() + s->getNumSensitivityParameters());
    }
    for (auto const& s : stages2ndOrder) {
      s->resizeLagrangeDerivatives(m_offsets.back());
      s->getSensitivityParameters(m_stageParameters);
      for (auto const& p : m_stageParameters) {
        p->setParameterSensActivity(false);
      }
    }
  } else {
    // Only the stage left can have active parameters: every other one was deactivated at the
    // first switch and none but the current stage has been reactivated since.
    stages2ndOrder[from]->getSensitivityParameters(m_stageParameters);
    for (auto const& p : m_stageParameters) {
      p->setParameterSensActivity(false);
    }
    stage()->getSensitivityParameters(m_stageParameters);
    for (auto const& p : m_stageParameters) {
      p->setParameterSensActivity(false);
    }
  }
  stage()->reactivateParameters();
  m_stateMapsValid = false;
  if (!switching) {
    m_firstStoredStage = static_cast<unsigned>(stages2ndOrder.size());
    carryBlocks(0, lastStage(), nullptr, 0);
    findSweepStages(nullptr);
  } else {
    const Mapping::IndexMap map = Mapping::getStatesVectorMap(mappings, stages, from, currentStage);
    if (map.empty()) {
      storeEndedBlocks(from, true);
    }
    findSweepStages(&map);
    // Covers the old and the new window together. Stages dropped from the window must lose their
    // blocks, and stages entering it need blocks of the new size. If a window of 1 to 3 becomes 0
    // to 1 across an unlinked boundary, stages 0 to 3 are all processed.
    carryBlocks(std::min(fromFirst, m_firstSweepStage), std::max(fromLast, m_lastSweepStage),
                map.empty() ? nullptr : &map, nFrom);
    // The first-order adjoints of the stage left, through the states into the current stage.
    auto const& current = stages2ndOrder[currentStage];
    // Read again after carryBlocks, which has changed the block size; only the first nEq entries
    // are replaced below.
    current->getAdjoints(m_stageAdjoints);
    const std::size_t nEq = static_cast<std::size_t>(current->getGenericEso()->getNumEquations());
    std::fill(m_stageAdjoints.begin(), m_stageAdjoints.begin() + static_cast<std::ptrdiff_t>(nEq), 0.0);
    for (auto const& [k, v] : map) {
      if (k < nFrom && k < m_currentAdjoints.size() && v < nEq) {
        m_stageAdjoints[v] = m_currentAdjoints[k];
      }
    }
    utils::WrappingArray<double> a(static_cast<unsigned>(m_stageAdjoints.size()), m_stageAdjoints.data());
    current->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_noPositions, a);
  }
  // The columns, window, offsets and carried blocks must all be in place before the buffers are
  // loaded, and only then is the sweep marked ready.
  stage()->getSensitivityParameters(m_columnParameters);
  loadSweepStages();
  m_sweepReady = true;
}

// Sets the range of stages that can contribute at the current one: back to the first stage with
// carried sensitivities, and forward to the old end if states link the stages. Without a map the
// range ends at the current stage.
void IntegratorMSMetaData2ndOrder::findSweepStages(Mapping::IndexMap const* map)
{
  const unsigned k = currentStage;
  m_firstSweepStage = firstCarriedStage();
  // Later stages reach this one through the states, or not at all.
  m_lastSweepStage = map == nullptr || map->empty() ? k : std::max(k, m_lastSweepStage);
}

// Re-expresses the second-order blocks of the given stages in the states of the new current stage,
// keeping each stage's first nEq entries. States without a partner, or all of them when map is
// null, get zero.
void IntegratorMSMetaData2ndOrder::carryBlocks(unsigned first, unsigned last, Mapping::IndexMap const* map,
                                               unsigned nFrom)
{
  const std::size_t nTo = currentNumStates();
  for (unsigned s = first; s <= last && s < stages2ndOrder.size(); ++s) {
    auto const& st = stages2ndOrder[s];
    st->getAdjoints(m_stageAdjoints);
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    const std::size_t np = st->getNumSensitivityParameters();
    m_adjointBuffer.assign(nEq + np * nTo, 0.0);
    std::copy(m_stageAdjoints.begin(),
              m_stageAdjoints.begin() + static_cast<std::ptrdiff_t>(std::min(nEq, m_stageAdjoints.size())),
              m_adjointBuffer.begin());
    if (map) {
      for (std::size_t j = 0; j < np; ++j) {
        for (auto const& [k, v] : *map) {
          // Source and target have different strides, so the result is built in a second buffer.
          // With nEq = 4, nFrom = 3 and nTo = 2, column 1 with the pair 2 to 0 moves entry 4 + 3 +
          // 2 = 9 to 4 + 2 + 0 = 6.
          const std::size_t source = nEq + j * nFrom + k;
          if (k < nFrom && v < nTo && source < m_stageAdjoints.size()) {
            m_adjointBuffer[nEq + j * nTo + v] = m_stageAdjoints[source];
          }
        }
      }
    }
    utils::WrappingArray<double> a(static_cast<unsigned>(m_adjointBuffer.size()), m_adjointBuffer.data());
    st->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_noPositions, a);
  }
}

// Copies the adjoints of the window's stages into m_sweepAdjoints and lists where the sweep's
// columns lie in each stage's Lagrange vector. The order of the positions must match the order in
// which setAdjointsAndLagrangeDerivativesLocal gathers its values.
void IntegratorMSMetaData2ndOrder::loadSweepStages()
{
  const unsigned k = currentStage;
  const unsigned count = m_lastSweepStage - m_firstSweepStage + 1;
  const std::size_t npTotal = m_offsets.back();
  const std::size_t columns = stages2ndOrder[k]->getNumSensitivityParameters();
  const std::size_t columnOffset = m_offsets[k];
  m_sweepAdjoints.resize(count);
  m_sweepPositions.resize(count);
  for (unsigned w = 0; w < count; ++w) {
    const unsigned s = m_firstSweepStage + w;
    stages2ndOrder[s]->getAdjoints(m_sweepAdjoints[w]);
    const std::size_t np = stages2ndOrder[s]->getNumSensitivityParameters();
    std::vector<unsigned>& positions = m_sweepPositions[w];
    positions.clear();
    // Only the current stage receives first-order derivatives, since the columns are its own
    // parameters.
    if (s == k) {
      for (std::size_t j = 0; j < columns; ++j) {
        positions.push_back(static_cast<unsigned>(j));
      }
    }
    for (std::size_t r = 0; r < np; ++r) {
      for (std::size_t j = 0; j < columns; ++j) {
        // Skips the np first-order entries and r full rows, then moves to the current stage's
        // columns. With offsets 0, 2, 5 and current stage 1, row 1 of stage 0 gives 2 + 5 + 2 = 9,
        // then 10 and 11.
        positions.push_back(static_cast<unsigned>(np + r * npTotal + columnOffset + j));
      }
    }
  }
}

// Gives the same layout as getAdjoints but for the window only, and reads the buffers in
// m_sweepAdjoints instead of asking the stages. Whatever changes a stage's adjoints during the
// sweep must therefore refresh its buffer too.
void IntegratorMSMetaData2ndOrder::getAdjointsLocal(std::vector<double>& out) const
{
  const std::size_t nS = currentNumStates();
  std::vector<double> const& own = m_sweepAdjoints[currentStage - m_firstSweepStage];
  out.assign(nS, 0.0);
  std::copy(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(nS, own.size())), out.begin());
  for (unsigned s = m_firstSweepStage; s <= m_lastSweepStage; ++s) {
    auto const& st = stages2ndOrder[s];
    std::vector<double> const& a = m_sweepAdjoints[s - m_firstSweepStage];
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    const std::size_t count = static_cast<std::size_t>(st->getNumSensitivityParameters()) * nS;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(nEq + i < a.size() ? a[nEq + i] : 0.0);
    }
  }
}

// Writes a stage's share of the combined adjoints into its window buffer and returns that buffer.
// The next getAdjointsLocal thus sees the new values; `offset` is where the stage's blocks begin
// in the combined vector.
std::vector<double>& IntegratorMSMetaData2ndOrder::fillSweepAdjoints(unsigned s, A const& adjoints, std::size_t offset)
{
  const std::size_t nS = currentNumStates();
  auto const& st = stages2ndOrder[s];
  std::vector<double>& buffer = m_sweepAdjoints[s - m_firstSweepStage];
  const std::size_t np = st->getNumSensitivityParameters();
  const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
  buffer.resize(nEq + np * nS, 0.0);
  if (s == currentStage) {
    // The current stage's own first-order adjoints; the other stages' are handed over at the switch.
    for (std::size_t i = 0; i < nEq; ++i) {
      buffer[i] = i < nS ? valueOrZero(adjoints, i) : 0.0;
    }
  }
  for (std::size_t i = 0; i < np * nS; ++i) {
    buffer[nEq + i] = valueOrZero(adjoints, offset + i);
  }
  return buffer;
}

// Stage-local form of the split: one leading group of `columns` first-order values, then one group
// per direction of the window. The values are paired with the positions prepared by
// loadSweepStages.
void IntegratorMSMetaData2ndOrder::setAdjointsAndLagrangeDerivativesLocal(A const& adjoints, A const& lagrangeDers)
{
  const unsigned k = currentStage;
  const std::size_t nS = currentNumStates();
  const std::size_t columns = stages2ndOrder[k]->getNumSensitivityParameters();
  const std::size_t firstDirection = m_offsets[m_firstSweepStage];
  std::size_t oA = nS;
  for (unsigned s = m_firstSweepStage; s <= m_lastSweepStage; ++s) {
    auto const& st = stages2ndOrder[s];
    const unsigned w = s - m_firstSweepStage;
    const std::size_t np = st->getNumSensitivityParameters();
    std::vector<double>& buffer = fillSweepAdjoints(s, adjoints, oA);
    m_sweepValues.clear();
    if (s == k) {
      for (std::size_t j = 0; j < columns; ++j) {
        m_sweepValues.push_back(valueOrZero(lagrangeDers, j));
      }
    }
    for (std::size_t r = 0; r < np; ++r) {
      // Directions count from the start of the window. With 2 columns, offsets 0, 2, 5, 7 and a
      // window starting at stage 1, row 1 of stage 2 is direction 5 + 1 - 2 = 4 and starts at 2 +
      // 4 * 2 = 10.
      const std::size_t row = columns + (m_offsets[s] + r - firstDirection) * columns;
      for (std::size_t j = 0; j < columns; ++j) {
        m_sweepValues.push_back(valueOrZero(lagrangeDers, row + j));
      }
    }
    utils::WrappingArray<double> a(static_cast<unsigned>(buffer.size()), buffer.data());
    utils::WrappingArray<double> values(static_cast<unsigned>(m_sweepValues.size()), m_sweepValues.data());
    st->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_sweepPositions[w], values);
    oA += np * nS;
  }
}

// Unlike updateAdjoints, this touches the current stage alone; the other stages of the window
// receive nothing until the switch. The window buffer is read back after the update, so that
// getAdjointsLocal does not return the old values.
void IntegratorMSMetaData2ndOrder::updateAdjointsLocal()
{
  auto const& current = stages2ndOrder[currentStage];
  current->updateAdjoints();
  std::vector<double>& own = m_sweepAdjoints[currentStage - m_firstSweepStage];
  current->getAdjoints(own);
  // The grid point's adjoints for the current stage's observer; the Lagrange derivatives stay.
  utils::WrappingArray<double> a(static_cast<unsigned>(own.size()), own.data());
  current->setAdjointsAndLagrangeDerivativesAt(a, m_noPositions, a);
}

// Stage-local form of addInitialLagrangeDerivatives. It reads and writes through the window
// buffers, so it must run before the window is moved to another stage.
void IntegratorMSMetaData2ndOrder::addInitialLagrangeDerivativesLocal()
{
  auto const& current = stages2ndOrder[currentStage];
  std::vector<InitialValueParameter::Ptr> initials;
  current->getInitialValueParameter(initials);
  current->getSensitivityParameters(m_stageParameters);
  const std::size_t nS = currentNumStates();
  if (initials.empty() || m_stageParameters.empty() || nS == 0) {
    return;
  }
  std::vector<double> a;
  getAdjointsLocal(a);
  std::vector<double> newLd = blockInitialLagrangeDerivatives(initials, m_stageParameters, a, nS);
  utils::WrappingArray<double> av(static_cast<unsigned>(a.size()), a.data());
  utils::WrappingArray<double> lv(static_cast<unsigned>(newLd.size()), newLd.data());
  setAdjointsAndLagrangeDerivativesLocal(av, lv);
}
