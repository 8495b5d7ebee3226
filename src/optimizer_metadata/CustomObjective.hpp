#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "optimizer_metadata/CustomObjectiveUtils.hpp"

namespace CustomObjectiveUtils
{

// The objective of one stage with optional penalty terms:
//   J = originalObjectiveFactor * J_model + parameterPenaltyFactor * P + statePenaltyFactor * S,
// P over control parameter values, S over sampled state values (the sum of the state penalty
// components when there are any, else the state penalty function). Disabled by default: then J is
// the model objective, whatever the factors are. Every evaluation runs on tapes of its own.
class CustomObjective
{
public:
  // Writes the current Jacobian of the stage's nonlinear constraints (decision-variable columns)
  // into the matrix it is given.
  using FillJacobian = std::function<void(std::shared_ptr<CsTripletMatrix>&)>;

  void setParameterPenaltyFactor(double factor);
  void setOriginalObjectiveFactor(double factor);
  void setParameterizationRequests(std::vector<ParameterizationRequest> const& requests);
  // Both set the original objective factor; the later call decides it. Nothing switches a
  // penalty off again.
  void enableParameterPenalty(double originalObjectiveFactor, double parameterPenaltyFactor,
                              std::vector<ParameterizationRequest> const& requests,
                              ParameterPenaltyFunction const& penalty);
  void enableStatePenalty(double originalObjectiveFactor, double statePenaltyFactor,
                          std::vector<StateSamplingRequest> const& requests, StatePenaltyFunction const& penalty);
  void setParameterPenaltyComponents(std::vector<ParameterPenaltyComponent> const& components);
  void setStatePenaltyComponents(std::vector<StatePenaltyComponent> const& components);

  bool isEnabled() const;
  bool hasParameterPenalty() const;
  bool hasStatePenalty() const;
  double getOriginalObjectiveFactor() const;

  double evaluate(double modelObjective, Stage const& stage) const;
  // The model objective's gradient times the original objective factor, when enabled.
  void scaleModelDerivative(utils::Array<double>& gradient) const;
  void addParameterPenaltyDerivative(utils::Array<double>& gradient, Stage const& stage) const;
  // statePenaltyFactor * dS/d(decision variables) through the chain rule with the Jacobian that
  // fillJacobian writes into a matrix of jacobianStructure's entries; column i adds to
  // gradient[decisionVariableIndices[i]].
  void addStatePenaltyDerivative(utils::Array<double>& gradient, Stage const& stage, int numberOfRows,
                                 std::shared_ptr<CsTripletMatrix> const& jacobianStructure,
                                 std::vector<unsigned> const& decisionVariableIndices,
                                 FillJacobian const& fillJacobian) const;
  // Value and gradient of every component, parameter components first; the gradients have one
  // entry per decision variable of the stage. The enabled flags are not consulted.
  std::vector<CustomObjectiveComponentResult>
  evaluateComponents(Stage const& stage, int numberOfRows, std::shared_ptr<CsTripletMatrix> const& jacobianStructure,
                     std::vector<unsigned> const& decisionVariableIndices, FillJacobian const& fillJacobian) const;

private:
  // f(penalty, requests) for each term of S: the components, or the function without them.
  template <typename F> void forEachStatePenalty(F&& f) const;

  bool m_parameterPenaltyEnabled = false;
  bool m_statePenaltyEnabled = false;
  double m_originalObjectiveFactor = 1.0;
  double m_parameterPenaltyFactor = 0.0;
  double m_statePenaltyFactor = 0.0;
  ParameterPenaltyFunction m_parameterPenalty;
  StatePenaltyFunction m_statePenalty;
  std::vector<ParameterizationRequest> m_parameterizationRequests;
  std::vector<StateSamplingRequest> m_stateSamplingRequests;
  std::vector<ParameterPenaltyComponent> m_parameterPenaltyComponents;
  std::vector<StatePenaltyComponent> m_statePenaltyComponents;
};

} // namespace CustomObjectiveUtils
