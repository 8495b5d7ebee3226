// Reverse sweep over the stages: stepping back from stage to stage, handing the adjoints of a
// stage to the one before it, and spreading and collecting the Lagrange derivatives in the global
// parameter order.
#include <algorithm>

#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

void IntegratorMultiStageMetaData::initializeAtStageDuration()
{
  if (!backwardStarted) {
    backwardStarted = true;
    for (auto const& s : stages) {
      s->initializeAtStageDuration();
    }
    // Without a carried block (adjoints only) just the last stage's parameters stay active.
    if (carriedSensitivities.empty() && stages.size() > 1) {
      for (std::size_t s = 0; s + 1 < stages.size(); ++s) {
        stages[s]->clearActiveParameters();
      }
    }
  } else {
    stage()->clearActiveParameters();
    currentStage -= 1;
    copyAdjointsAndLagrangeDersToPreviousStage();
    // Back to the columns the block had while this stage was integrated forward, each as long as
    // this stage's equation count (a multiple-shooting mapping emptied it on the way forward).
    const unsigned nEq = static_cast<unsigned>(stage()->getGenericEso()->getNumEquations());
    carriedSensitivities.resize(static_cast<std::size_t>(m_carriedColumns[currentStage]) * nEq);
  }
  stage()->reactivateParameters();
}

void IntegratorMultiStageMetaData::copyAdjointsAndLagrangeDersToPreviousStage()
{
  StagePtr const& later = stages[currentStage + 1];
  // The later stage's sweep has reached its start: its own initial values (those not mapped from
  // this stage) take their derivatives from its adjoints now, as the first stage's do at the end.
  later->setInitialLagrangeDerivatives();
  std::vector<double> laterAdjoints;
  later->getAdjoints(laterAdjoints);
  const std::size_t nEq = static_cast<std::size_t>(stage()->getGenericEso()->getNumEquations());
  // The adjoints are those of the states. Keys: states of the later stage; values: the states of
  // this stage they start from.
  const Mapping::IndexMap map = Mapping::getStatesVectorMap(mappings, stages, currentStage + 1, currentStage);
  std::vector<double> handed(nEq, 0.0);
  for (auto const& [k, v] : map) {
    if (k < laterAdjoints.size() && v < nEq) {
      handed[v] = laterAdjoints[k];
    }
  }
  std::vector<double> zeros(stage()->getNumSensitivityParameters(), 0.0);
  utils::WrappingArray<double> adjointView(static_cast<unsigned>(handed.size()), handed.data());
  utils::WrappingArray<double> zeroView(static_cast<unsigned>(zeros.size()), zeros.data());
  stage()->setAdjointsAndLagrangeDerivatives(adjointView, zeroView);
}

void IntegratorMultiStageMetaData::calculateAdjointsReverse1stOrder(A const& states, A const& adjoints,
                                                                    A& rhsAdjoints, A& rhsLagrangeDers)
{
  const unsigned offset = previousStageOffset(currentStage);
  // The stage's slice (and, for a chain of one stage, its gradient columns after it).
  utils::WrappingArray<double> own(rhsLagrangeDers.size > offset ? rhsLagrangeDers.size - offset : 0u,
                                   rhsLagrangeDers.data + offset);
  stage()->calculateAdjointsReverse1stOrder(states, adjoints, rhsAdjoints, own);
}

void IntegratorMultiStageMetaData::getActiveLagrangePositions(std::vector<unsigned>& positions)
{
  stage()->getActiveLagrangePositions(positions);
  const unsigned offset = previousStageOffset(currentStage);
  for (unsigned& p : positions) {
    p += offset;
  }
}

void IntegratorMultiStageMetaData::calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints,
                                                                      A& rhsAdjoints,
                                                                      std::vector<unsigned> const& positions,
                                                                      A& rhsActive)
{
  const unsigned offset = previousStageOffset(currentStage);
  m_localPositions.clear();
  for (unsigned p : positions) {
    // A position of another stage gets the number that no parameter of this stage has.
    m_localPositions.push_back(p >= offset ? p - offset : stage()->getNumSensitivityParameters());
  }
  stage()->calculateAdjointsReverse1stOrderAt(states, adjoints, rhsAdjoints, m_localPositions, rhsActive);
}

unsigned IntegratorMultiStageMetaData::getNumGradientFunctions() const
{
  return stages.size() == 1 ? stages.front()->getNumGradientFunctions() : 0u;
}

void IntegratorMultiStageMetaData::setAdjointGradients(bool on)
{
  if (stages.size() == 1) {
    stages.front()->setAdjointGradients(on);
  }
}

unsigned IntegratorMultiStageMetaData::getNumAdjointColumns() const { return stage()->getNumAdjointColumns(); }

void IntegratorMultiStageMetaData::storeAdjointGradients()
{
  if (stages.size() == 1) {
    stages.front()->storeAdjointGradients();
  }
}

void IntegratorMultiStageMetaData::setAdjointsAndLagrangeDerivativesAt(A const& adjoints,
                                                                       std::vector<unsigned> const& positions,
                                                                       A const& values)
{
  if (stages.size() == 1) {
    // One stage: its positions are the chain's, gradient columns included.
    stages.front()->setAdjointsAndLagrangeDerivativesAt(adjoints, positions, values);
    return;
  }
  unsigned offset = 0;
  std::size_t k = 0;
  const std::size_t count = std::min<std::size_t>(positions.size(), values.size);
  for (unsigned s = 0; s < stages.size(); ++s) {
    const unsigned np = stages[s]->getNumSensitivityParameters();
    // Positions ascend: this stage's run of them starts at k.
    const std::size_t first = k;
    m_localPositions.clear();
    while (k < count && positions[k] < offset + np) {
      m_localPositions.push_back(positions[k] >= offset ? positions[k] - offset : np);
      ++k;
    }
    utils::WrappingArray<double> slice(static_cast<unsigned>(k - first), values.data + first);
    if (s == currentStage) {
      stages[s]->setAdjointsAndLagrangeDerivativesAt(adjoints, m_localPositions, slice);
    } else {
      stages[s]->setAdjointsAndLagrangeDerivativesAtNoObserver(adjoints, m_localPositions, slice);
    }
    offset += np;
  }
}

void IntegratorMultiStageMetaData::setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers)
{
  std::size_t offset = 0;
  for (unsigned s = 0; s < stages.size(); ++s) {
    const std::size_t np = stages[s]->getNumSensitivityParameters();
    m_lagrangeSlice.assign(np, 0.0);
    const std::size_t available =
        lagrangeDers.size > offset ? std::min<std::size_t>(np, lagrangeDers.size - offset) : 0;
    std::copy(lagrangeDers.data + offset, lagrangeDers.data + offset + available, m_lagrangeSlice.begin());
    utils::WrappingArray<double> slice(static_cast<unsigned>(np), m_lagrangeSlice.data());
    if (s == currentStage) {
      stages[s]->setAdjointsAndLagrangeDerivatives(adjoints, slice);
    } else {
      stages[s]->setAdjointsAndLagrangeDerivativesNoObserver(adjoints, slice);
    }
    offset += np;
  }
}

void IntegratorMultiStageMetaData::getLagrangeDers(std::vector<double>& out) const
{
  out.assign(getNumSensitivityParameters(), 0.0);
  std::vector<double> own;
  std::size_t offset = 0;
  for (auto const& s : stages) {
    const std::size_t np = s->getNumSensitivityParameters();
    s->getLagrangeDers(own);
    const std::size_t first = std::min(np, own.size());
    const auto firstEnd = own.begin() + static_cast<std::ptrdiff_t>(first);
    std::copy(own.begin(), firstEnd, out.begin() + static_cast<std::ptrdiff_t>(offset));
    out.insert(out.end(), firstEnd, own.end());
    offset += np;
  }
}

void IntegratorMultiStageMetaData::setInitialLagrangeDerivatives() { stage()->setInitialLagrangeDerivatives(); }
void IntegratorMultiStageMetaData::updateAdjoints() { stage()->updateAdjoints(); }
void IntegratorMultiStageMetaData::getAdjoints(std::vector<double>& out) const { stage()->getAdjoints(out); }
