// The custom objective of the single-stage NLP: the forwarding setters and queries, and the check
// that every state penalty sample lies on a constraint row of the stage.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/GenericEso.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"

using namespace CustomObjectiveUtils;

// A sample passes only if some constraint has the same variable index and the same time index, so
// the check relies on the time indices that addConstraint stored in m_constraints. With
// constraints on variable 4 at grid points 3 and 7, samples {3, 7} pass and {3, 5} throws at 5.
// Empty requests pass.
void OptimizerSingleStageMetaData::checkStateSamples(std::vector<StateSamplingRequest> const& requests) const
{
  auto eso = m_integratorMetaData->getGenericEso();
  for (auto const& [name, samples] : requests) {
    const int esoIndex = eso->getEsoIndexOfVariable(name);
    for (unsigned k : samples) {
      // A negative index is refused before it is compared with anything. The objective's own
      // variable is refused even where a constraint exists on it, judged by m_objective as it
      // stands at the time of the call.
      const bool constrained =
          esoIndex >= 0 && esoIndex != static_cast<int>(m_objective.getEsoIndex()) &&
          std::any_of(m_constraints.begin(), m_constraints.end(), [&](StatePointConstraint const& c) {
            return static_cast<int>(c.getEsoIndex()) == esoIndex && c.getTimeIndex() == k;
          });
      if (!constrained) {
        throw std::invalid_argument("Custom objective: the state penalty samples '" + name + "' at grid point " +
                                    std::to_string(k) +
                                    ", where the stage has no point constraint on it; the penalty's gradient is "
                                    "built from the sensitivities of such constraints");
      }
    }
  }
}

// The constraints are not consulted here: the parameter penalty's derivative is added without the
// constraint Jacobian, so it needs no constrained grid points.
void OptimizerSingleStageMetaData::setAndEnableCustomObjective(double originalObjectiveFactor,
                                                               double parameterPenaltyFactor,
                                                               std::vector<ParameterizationRequest> const& requests,
                                                               ParameterPenaltyFunction const& penalty)
{
  m_customObjective.enableParameterPenalty(originalObjectiveFactor, parameterPenaltyFactor, requests, penalty);
}

void OptimizerSingleStageMetaData::setAndEnableCustomStateObjective(double originalObjectiveFactor,
                                                                    double statePenaltyFactor,
                                                                    std::vector<StateSamplingRequest> const& requests,
                                                                    StatePenaltyFunction const& penalty)
{
  // Checking first means that a refused sample leaves the custom objective as it was.
  checkStateSamples(requests);
  m_customObjective.enableStatePenalty(originalObjectiveFactor, statePenaltyFactor, requests, penalty);
}

void OptimizerSingleStageMetaData::setCustomObjectivePenaltyFactor(double factor)
{
  // This factor goes to the parameter penalty; the state penalty gets its own in
  // setAndEnableCustomStateObjective.
  m_customObjective.setParameterPenaltyFactor(factor);
}

void OptimizerSingleStageMetaData::setCustomObjectiveOriginalFactor(double factor)
{
  m_customObjective.setOriginalObjectiveFactor(factor);
}

void OptimizerSingleStageMetaData::setCustomObjectiveRequestedListOfParameterization(
    std::vector<ParameterizationRequest> const& requests)
{
  m_customObjective.setParameterizationRequests(requests);
}

void OptimizerSingleStageMetaData::setCustomObjectiveParameterComponents(
    std::vector<ParameterPenaltyComponent> const& components)
{
  m_customObjective.setParameterPenaltyComponents(components);
}

void OptimizerSingleStageMetaData::setCustomObjectiveStateComponents(
    std::vector<StatePenaltyComponent> const& components)
{
  // Every component is checked before one is stored, so the replacement is all or nothing: if the
  // second of two has a bad sample, the first is not installed either.
  for (StatePenaltyComponent const& component : components) {
    checkStateSamples(component.requests);
  }
  m_customObjective.setStatePenaltyComponents(components);
}

bool OptimizerSingleStageMetaData::getHasCustomObj() const { return m_customObjective.isEnabled(); }

// This is narrower than getHasCustomObj: the gradient code tests the general switch first and this
// one only for the part that needs constraint sensitivities.
bool OptimizerSingleStageMetaData::getHasCustomStatePenalty() const { return m_customObjective.hasStatePenalty(); }

double OptimizerSingleStageMetaData::getCustomObjectiveOriginalFactor() const
{
  return m_customObjective.getOriginalObjectiveFactor();
}

ParameterPenaltyInputs
OptimizerSingleStageMetaData::extractValuesOfParameterization(std::vector<ParameterizationRequest> const& requests) const
{
  return extractParameterizationValues(requests, m_integratorMetaData);
}

ParameterMap
OptimizerSingleStageMetaData::extractParameterization(std::vector<ParameterizationRequest> const& requests) const
{
  // The namespace must be written out, because the member of the same name hides the free function
  // inside this class despite the using directive.
  return CustomObjectiveUtils::extractParameterization(requests, m_integratorMetaData);
}

// Unlike the setters, this does not require the samples to be constraint rows; that rule exists
// for the penalty's gradient, and only values are read here.
StatePenaltyInputs OptimizerSingleStageMetaData::sampleValues(std::vector<StateSamplingRequest> const& requests) const
{
  return sampleStateValues(requests, m_integratorMetaData);
}

ConstraintRowMap OptimizerSingleStageMetaData::getNonLinConstraintIndexMap(Records const& records,
                                                                           std::shared_ptr<GenericEso> const& eso,
                                                                           int numberOfRows) const
{
  return buildNonlinearConstraintIndexMap(records, eso, numberOfRows);
}
