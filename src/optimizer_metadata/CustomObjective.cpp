/*
 * Combines a stage's model objective with weighted penalty terms and adds the derivatives of those
 * terms to a gradient. A penalty is evaluated on a tape local to the call; for derivatives its
 * result node is then seeded with the penalty factor and the tape swept, so the input adjoints
 * already carry the factor when they are accumulated. Parameter penalties need only the
 * parameterization for that last step, while state penalties also need the constraint Jacobian and
 * a map to its rows. Evaluation changes no member, so the settings must be made beforehand.
 */
#include "optimizer_metadata/CustomObjective.hpp"

#include <stdexcept>

#include "foundation/Array.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace CustomObjectiveUtils
{
namespace
{
// The tape of one evaluation call; no tape stays active once the call is left, also when a
// penalty throws.
struct CallTape
{
  // differentiate makes g_ADGraph point at this member, so the object has to outlive every use of
  // the active tape. A copy would clear that pointer on its own destruction, while the first
  // object was still in use.
  had::ADGraph tape;
  CallTape() = default;
  CallTape(CallTape const&) = delete;
  CallTape& operator=(CallTape const&) = delete;
  ~CallTape() { had::g_ADGraph = nullptr; }
};

// Seeds the result node and sweeps the tape.
void differentiate(had::ADGraph& tape, had::AReal const& result, double seed)
{
  // Tested before the write below, which would otherwise reach past the node array. An empty tape
  // fails here too, since index 0 is not below size 0.
  if (result.index >= tape.nodes.size()) {
    throw std::logic_error("Custom objective: the penalty returned a value that is not on its tape");
  }
  tape.nodes[result.index].adjoint = seed;
  had::g_ADGraph = &tape;
  had::PropagateAdjoint();
}

// Gives the first record map of the stage, or an empty one when there is none. The move takes it
// out of the local vector, which is about to be destroyed anyway.
Records firstRecordMap(Stage const& stage)
{
  IntegratorMetaData::IntOptData data = stage->getIntOptData();
  return data.empty() ? Records() : std::move(data.front());
}
} // namespace

// evaluate and addStatePenaltyDerivative both choose their terms here, so value and gradient
// belong to the same sum. Once components are set, the single function and its requests are passed
// over.
template <typename F> void CustomObjective::forEachStatePenalty(F&& f) const
{
  if (m_statePenaltyComponents.empty()) {
    f(m_statePenalty, m_stateSamplingRequests);
    return;
  }
  for (StatePenaltyComponent const& component : m_statePenaltyComponents) {
    f(component.penalty, component.requests);
  }
}

// The setters do not enable anything: until one of the enable methods has run, evaluate returns
// the model objective unscaled.
void CustomObjective::setParameterPenaltyFactor(double factor) { m_parameterPenaltyFactor = factor; }
void CustomObjective::setOriginalObjectiveFactor(double factor) { m_originalObjectiveFactor = factor; }
void CustomObjective::setParameterizationRequests(std::vector<ParameterizationRequest> const& requests)
{
  m_parameterizationRequests = requests;
}

void CustomObjective::enableParameterPenalty(double originalObjectiveFactor, double parameterPenaltyFactor,
                                             std::vector<ParameterizationRequest> const& requests,
                                             ParameterPenaltyFunction const& penalty)
{
  m_originalObjectiveFactor = originalObjectiveFactor;
  m_parameterPenaltyFactor = parameterPenaltyFactor;
  m_parameterizationRequests = requests;
  m_parameterPenalty = penalty;
  m_parameterPenaltyEnabled = true;
}

// Overwrites the original objective factor as well: after enableParameterPenalty with 1.0, a call
// with 0.5 here leaves 0.5 for both.
void CustomObjective::enableStatePenalty(double originalObjectiveFactor, double statePenaltyFactor,
                                         std::vector<StateSamplingRequest> const& requests,
                                         StatePenaltyFunction const& penalty)
{
  m_originalObjectiveFactor = originalObjectiveFactor;
  m_statePenaltyFactor = statePenaltyFactor;
  m_stateSamplingRequests = requests;
  m_statePenalty = penalty;
  m_statePenaltyEnabled = true;
}

// These components are read by evaluateComponents alone; evaluate and
// addParameterPenaltyDerivative use the single function given to enableParameterPenalty.
void CustomObjective::setParameterPenaltyComponents(std::vector<ParameterPenaltyComponent> const& components)
{
  m_parameterPenaltyComponents = components;
}

// Unlike the parameter components, these replace the single function in the objective and its
// gradient; an empty list brings the function back.
void CustomObjective::setStatePenaltyComponents(std::vector<StatePenaltyComponent> const& components)
{
  m_statePenaltyComponents = components;
}

bool CustomObjective::isEnabled() const { return m_parameterPenaltyEnabled || m_statePenaltyEnabled; }
bool CustomObjective::hasParameterPenalty() const { return m_parameterPenaltyEnabled; }
bool CustomObjective::hasStatePenalty() const { return m_statePenaltyEnabled; }
double CustomObjective::getOriginalObjectiveFactor() const { return m_originalObjectiveFactor; }

// Example: with original factor 0.5, model objective 10, parameter factor 2 and a penalty value of
// 3, J is 5 + 6 = 11. No sweep is needed, as only the values are read.
double CustomObjective::evaluate(double modelObjective, Stage const& stage) const
{
  if (!isEnabled()) {
    return modelObjective;
  }
  double J = m_originalObjectiveFactor * modelObjective;
  CallTape call;
  if (m_parameterPenaltyEnabled) {
    J += m_parameterPenaltyFactor *
         evaluateParameterPenalty(m_parameterPenalty, m_parameterizationRequests, stage, call.tape).result.value;
    // The value has been read by now, so the nodes can go and the next penalty starts on an empty
    // tape.
    call.tape.clear();
  }
  if (m_statePenaltyEnabled) {
    forEachStatePenalty([&](StatePenaltyFunction const& penalty, std::vector<StateSamplingRequest> const& requests) {
      J += m_statePenaltyFactor * evaluateStatePenalty(penalty, requests, stage, call.tape).result.value;
      call.tape.clear();
    });
  }
  return J;
}

// Multiplies whatever the gradient holds, so it has to run before the penalty derivatives are
// added. With factor 0.5, a model entry of 4 and a penalty part of 6, that order gives 2 + 6 = 8,
// the reverse one 5.
void CustomObjective::scaleModelDerivative(utils::Array<double>& gradient) const
{
  if (!isEnabled()) {
    return;
  }
  for (unsigned k = 0; k < gradient.size; ++k) {
    gradient.data[k] *= m_originalObjectiveFactor;
  }
}

void CustomObjective::addParameterPenaltyDerivative(utils::Array<double>& gradient, Stage const& stage) const
{
  if (!m_parameterPenaltyEnabled) {
    return;
  }
  CallTape call;
  ParameterPenaltyEvaluation const r =
      evaluateParameterPenalty(m_parameterPenalty, m_parameterizationRequests, stage, call.tape);
  differentiate(call.tape, r.result, m_parameterPenaltyFactor);
  // No tape is passed here; differentiate has left this call's tape active, with the input
  // adjoints on it.
  accumulateParameterPenaltyAdjoints(gradient, r.inputs, extractParameterization(m_parameterizationRequests, stage));
}

void CustomObjective::addStatePenaltyDerivative(utils::Array<double>& gradient, Stage const& stage, int numberOfRows,
                                                std::shared_ptr<CsTripletMatrix> const& jacobianStructure,
                                                std::vector<unsigned> const& decisionVariableIndices,
                                                FillJacobian const& fillJacobian) const
{
  // Returning here also spares a disabled penalty the call of fillJacobian.
  if (!m_statePenaltyEnabled) {
    return;
  }
  const ConstraintRowMap rows =
      buildNonlinearConstraintIndexMap(firstRecordMap(stage), stage->getGenericEso(), numberOfRows);
  // The row map and the Jacobian do not depend on the penalty, so they are built once and shared
  // by all terms.
  std::shared_ptr<CsTripletMatrix> jacobian = makeZeroedMatrixWithSameStructure(jacobianStructure);
  fillJacobian(jacobian);
  CallTape call;
  // Terms are added to the gradient one after another, so if a later penalty throws, the gradient
  // already holds the parts of the earlier ones.
  forEachStatePenalty([&](StatePenaltyFunction const& penalty, std::vector<StateSamplingRequest> const& requests) {
    call.tape.clear();
    StatePenaltyEvaluation const r = evaluateStatePenalty(penalty, requests, stage, call.tape);
    differentiate(call.tape, r.result, m_statePenaltyFactor);
    accumulateStatePenaltyAdjoints(gradient, r.inputs, requests, rows, jacobian, decisionVariableIndices);
  });
}

// Values and gradients are weighted by the penalty factors but leave out the model objective. The
// state penalty factor is set only by enableStatePenalty; before that call it is 0, and the sweeps
// of the state components are seeded with 0.
std::vector<CustomObjectiveComponentResult>
CustomObjective::evaluateComponents(Stage const& stage, int numberOfRows,
                                    std::shared_ptr<CsTripletMatrix> const& jacobianStructure,
                                    std::vector<unsigned> const& decisionVariableIndices,
                                    FillJacobian const& fillJacobian) const
{
  std::vector<CustomObjectiveComponentResult> results;
  results.reserve(m_parameterPenaltyComponents.size() + m_statePenaltyComponents.size());
  const unsigned n = stage->getNumDecisionVariables();
  CallTape call;
  for (ParameterPenaltyComponent const& component : m_parameterPenaltyComponents) {
    call.tape.clear();
    // A new zeroed gradient for each component keeps the contributions apart;
    // addStatePenaltyDerivative, in contrast, sums them in the caller's array.
    utils::Array<double> gradient(n, 0.0);
    ParameterPenaltyEvaluation const r = evaluateParameterPenalty(component.penalty, component.requests, stage, call.tape);
    differentiate(call.tape, r.result, m_parameterPenaltyFactor);
    accumulateParameterPenaltyAdjoints(gradient, r.inputs, extractParameterization(component.requests, stage));
    results.push_back({component.name, m_parameterPenaltyFactor * r.result.value,
                       std::vector<double>(gradient.data, gradient.data + n)});
  }
  // Without state components the Jacobian structure, the variable indices and fillJacobian are not
  // used.
  if (!m_statePenaltyComponents.empty()) {
    const ConstraintRowMap rows =
        buildNonlinearConstraintIndexMap(firstRecordMap(stage), stage->getGenericEso(), numberOfRows);
    std::shared_ptr<CsTripletMatrix> jacobian = makeZeroedMatrixWithSameStructure(jacobianStructure);
    fillJacobian(jacobian);
    for (StatePenaltyComponent const& component : m_statePenaltyComponents) {
      call.tape.clear();
      utils::Array<double> gradient(n, 0.0);
      StatePenaltyEvaluation const r = evaluateStatePenalty(component.penalty, component.requests, stage, call.tape);
      differentiate(call.tape, r.result, m_statePenaltyFactor);
      accumulateStatePenaltyAdjoints(gradient, r.inputs, component.requests, rows, jacobian, decisionVariableIndices);
      results.push_back({component.name, m_statePenaltyFactor * r.result.value,
                         std::vector<double>(gradient.data, gradient.data + n)});
    }
  }
  return results;
}

} // namespace CustomObjectiveUtils
