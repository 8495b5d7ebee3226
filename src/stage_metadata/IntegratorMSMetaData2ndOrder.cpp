#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"

#include <algorithm>

#include "model/GenericEso.hpp"

namespace
{
std::vector<IntegratorMultiStageMetaData::StagePtr>
asSingleStages(std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> const& stages)
{
  return {stages.begin(), stages.end()};
}

double valueOrZero(utils::Array<double> const& a, std::size_t i) { return i < a.size ? a.data[i] : 0.0; }
} // namespace

IntegratorMSMetaData2ndOrder::IntegratorMSMetaData2ndOrder(
    std::vector<std::shared_ptr<Mapping>> mappingList,
    std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> stageList)
    : IntegratorMultiStageMetaData(std::move(mappingList), asSingleStages(stageList)),
      stages2ndOrder(std::move(stageList))
{
}

IntegratorMSMetaData2ndOrder::~IntegratorMSMetaData2ndOrder() = default;

std::shared_ptr<GenericEso2ndOrder> IntegratorMSMetaData2ndOrder::getGenericEso2ndOrder() const
{
  return stages2ndOrder[currentStage]->getGenericEso2ndOrder();
}

void IntegratorMSMetaData2ndOrder::copyAdjointsAndLagrangeDersToPreviousStage() {}

unsigned IntegratorMSMetaData2ndOrder::currentNumStates() const
{
  return static_cast<unsigned>(stage()->getGenericEso()->getNumStates());
}

void IntegratorMSMetaData2ndOrder::initializeAtStageDuration()
{
  const bool switching = backwardStarted;
  const unsigned from = currentStage;
  const unsigned nFrom = currentNumStates();
  if (switching) {
    // The left stage's sweep has reached its start: its own initial values take their derivatives
    // from the adjoints there, before the blocks move into the previous stage's equations.
    addInitialLagrangeDerivatives(from);
  }
  IntegratorMultiStageMetaData::initializeAtStageDuration();
  const unsigned npTotal = getNumSensitivityParameters();
  for (auto const& s : stages2ndOrder) {
    s->resizeLagrangeDerivatives(npTotal);
    s->getSensitivityParameters(m_stageParameters);
    for (auto const& p : m_stageParameters) {
      p->setParameterSensActivity(false);
    }
  }
  stage()->reactivateParameters();
  m_equationMapsValid = false;
  if (switching) {
    const Mapping::IndexMap map = Mapping::getEquationsVectorMap(mappings, nFrom, from, currentStage);
    carryBlocks(&map, nFrom);
  } else {
    carryBlocks(nullptr, 0);
  }
}

void IntegratorMSMetaData2ndOrder::carryBlocks(Mapping::IndexMap const* map, unsigned nFrom)
{
  const std::size_t nTo = currentNumStates();
  for (auto const& st : stages2ndOrder) {
    st->getAdjoints(m_stageAdjoints);
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    const std::size_t np = st->getNumSensitivityParameters();
    m_adjointBuffer.assign(nEq + np * nTo, 0.0);
    std::copy(m_stageAdjoints.begin(), m_stageAdjoints.begin() + static_cast<std::ptrdiff_t>(std::min(nEq, m_stageAdjoints.size())),
              m_adjointBuffer.begin());
    if (map) {
      for (std::size_t j = 0; j < np; ++j) {
        for (auto const& [k, v] : *map) {
          const std::size_t source = nEq + j * nFrom + k;
          if (k < nFrom && v < nTo && source < m_stageAdjoints.size()) {
            m_adjointBuffer[nEq + j * nTo + v] = m_stageAdjoints[source];
          }
        }
      }
    }
    utils::WrappingArray<double> a(static_cast<unsigned>(m_adjointBuffer.size()), m_adjointBuffer.data());
    utils::WrappingArray<double> none(0u, m_adjointBuffer.data());
    st->setAdjointsAndLagrangeDerivativesNoObserver(a, none);
  }
}

void IntegratorMSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder,
                                                                    Eso2ndOrderEvaluation& evaluation, A& rhs)
{
  m_allParameters.clear();
  for (auto const& s : stages2ndOrder) {
    s->getSensitivityParameters(m_stageParameters);
    m_allParameters.insert(m_allParameters.end(), m_stageParameters.begin(), m_stageParameters.end());
  }
  IntegratorSSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(adjoints, adjoints2ndOrder, evaluation, rhs,
                                                                 m_allParameters, this);
}

void IntegratorMSMetaData2ndOrder::calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints,
                                                                    A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder)
{
  auto eso = getGenericEso();
  eso->setStateValues(static_cast<int>(states.size), states.data);
  stage()->setControlsToEso();
  const int numDiff = eso->getNumDifferentialVariables();
  m_zeroDerivatives.assign(static_cast<std::size_t>(std::max(numDiff, 1)), 0.0);
  eso->setDerivativeValues(numDiff, m_zeroDerivatives.data());

  const unsigned nS = static_cast<unsigned>(eso->getNumStates());
  const unsigned npTotal = getNumSensitivityParameters();
  utils::WrappingArray<double> first(nS, adjoints.data);
  std::size_t oS = 0, oL = 0, oQ = 0;
  for (auto const& s : stages2ndOrder) {
    const unsigned ncur = s->getNumCurrentSensitivityParameters();
    const unsigned np = s->getNumSensitivityParameters();
    utils::WrappingArray<double> S(ncur * nS, sensitivities.data + oS);
    utils::WrappingArray<double> L(np * nS, adjoints.data + nS + oL);
    utils::WrappingArray<double> R(np * nS, rhsAdjoints2ndOrder.data + oL);
    utils::WrappingArray<double> Q(np * npTotal, rhsLagrangeDers2ndOrder.data + oQ);
    s->calculateAdjointsReverse2ndOrder(S, first, L, R, Q, this);
    oS += static_cast<std::size_t>(ncur) * nS;
    oL += static_cast<std::size_t>(np) * nS;
    oQ += static_cast<std::size_t>(np) * npTotal;
  }
}

void IntegratorMSMetaData2ndOrder::getAdjoints(std::vector<double>& out) const
{
  const std::size_t nS = currentNumStates();
  out.reserve(nS * (getNumSensitivityParameters() + 1));
  stage()->getAdjoints(m_stageAdjoints);
  out.assign(nS, 0.0);
  std::copy(m_stageAdjoints.begin(), m_stageAdjoints.begin() + static_cast<std::ptrdiff_t>(std::min(nS, m_stageAdjoints.size())),
            out.begin());
  for (auto const& st : stages2ndOrder) {
    st->getAdjoints(m_stageAdjoints);
    const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
    const std::size_t count = static_cast<std::size_t>(st->getNumSensitivityParameters()) * nS;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(nEq + i < m_stageAdjoints.size() ? m_stageAdjoints[nEq + i] : 0.0);
    }
  }
}

void IntegratorMSMetaData2ndOrder::mapFirstOrderAdjoints(unsigned s, double const* lambda, std::size_t nS,
                                                         std::vector<double>& buf)
{
  auto const& maps = equationMaps();
  const std::size_t nEq = static_cast<std::size_t>(stages2ndOrder[s]->getGenericEso()->getNumEquations());
  std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(nEq), 0.0);
  for (auto const& [k, v] : maps[s]) {
    if (k < nS && v < nEq) {
      buf[v] = lambda[k];
    }
  }
}

void IntegratorMSMetaData2ndOrder::updateAdjoints()
{
  stage()->updateAdjoints();
  stage()->getAdjoints(m_currentAdjoints);
  const std::size_t nS = std::min<std::size_t>(currentNumStates(), m_currentAdjoints.size());
  for (unsigned s = 0; s < stages2ndOrder.size(); ++s) {
    auto const& st = stages2ndOrder[s];
    st->getAdjoints(m_stageAdjoints);
    if (s != currentStage) {
      const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
      m_stageAdjoints.resize(std::max(nEq, m_stageAdjoints.size()), 0.0);
      mapFirstOrderAdjoints(s, m_currentAdjoints.data(), nS, m_stageAdjoints);
    }
    st->getLagrangeDers(m_lagrangeBuffer);
    std::fill(m_lagrangeBuffer.begin(), m_lagrangeBuffer.end(), 0.0);
    utils::WrappingArray<double> a(static_cast<unsigned>(m_stageAdjoints.size()), m_stageAdjoints.data());
    utils::WrappingArray<double> zeros(static_cast<unsigned>(m_lagrangeBuffer.size()), m_lagrangeBuffer.data());
    if (s == currentStage) {
      st->setAdjointsAndLagrangeDerivatives(a, zeros);
    } else {
      st->setAdjointsAndLagrangeDerivativesNoObserver(a, zeros);
    }
  }
}

std::vector<std::vector<std::pair<unsigned, unsigned>>> const& IntegratorMSMetaData2ndOrder::equationMaps()
{
  if (m_equationMapsValid && m_equationMapsStage == currentStage) {
    return m_equationMaps;
  }
  // Keyed by the equations of the current stage: the map starts from all of them.
  const unsigned nS = static_cast<unsigned>(stage()->getGenericEso()->getNumEquations());
  m_equationMaps.assign(stages2ndOrder.size(), {});
  for (unsigned s = 0; s < stages2ndOrder.size(); ++s) {
    for (auto const& entry : Mapping::getEquationsVectorMap(mappings, nS, currentStage, s)) {
      m_equationMaps[s].push_back(entry);
    }
  }
  m_equationMapsStage = currentStage;
  m_equationMapsValid = true;
  return m_equationMaps;
}

void IntegratorMSMetaData2ndOrder::setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers)
{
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
    oL += np;
    oA += nS * np;
  }
}

void IntegratorMSMetaData2ndOrder::addInitialLagrangeDerivatives(unsigned s)
{
  std::vector<InitialValueParameter::Ptr> initials;
  stages2ndOrder[s]->getInitialValueParameter(initials);
  stages2ndOrder[s]->getSensitivityParameters(m_stageParameters);
  const std::size_t nS = currentNumStates();
  if (initials.empty() || m_stageParameters.empty() || nS == 0) {
    return;
  }
  std::vector<double> a, ld;
  getAdjoints(a);
  getLagrangeDers(ld);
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

void IntegratorMSMetaData2ndOrder::setInitialLagrangeDerivatives()
{
  addInitialLagrangeDerivatives(currentStage);
  for (auto const& s : stages2ndOrder) {
    s->store2ndOrderAdjoints();
  }
}
