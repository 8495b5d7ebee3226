// Output records of the single-stage NLP: objective, custom-objective components and point
// constraints with their values, bounds and multipliers, all unscaled.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"

namespace
{
// Gives the position, eso index and time of a constraint, so that each logic_error thrown below
// points to one constraint.
std::string describe(StatePointConstraint const& constraint, std::size_t i)
{
  return "Optimizer metadata: constraint " + std::to_string(i) + " (eso index " +
         std::to_string(constraint.getEsoIndex()) + ", time " + std::to_string(constraint.getTime()) + ")";
}
} // namespace

RuvoOutput::OptimizerStageOutput OptimizerSingleStageMetaData::getStageOutput()
{
  RuvoOutput::OptimizerStageOutput out;
  out.nonlinearConstraints.resize(m_constraints.size());
  auto eso = m_integratorMetaData->getGenericEso();
  const IntegratorMetaData::IntOptData data = m_integratorMetaData->getIntOptData();
  // front() of an empty vector is undefined, so an empty map stands in when no integration data
  // exists. The first constraint then ends in a logic_error instead of a bad read; without
  // constraints the map isn't used at all.
  const Records records = data.empty() ? Records() : data.front();
  const std::vector<double> grid = m_integratorMetaData->getStageGridScaled();

  for (std::size_t i = 0; i < m_constraints.size(); ++i) {
    StatePointConstraint const& constraint = m_constraints[i];
    RuvoOutput::ConstraintOutput& record = out.nonlinearConstraints[i];
    record = constraint.getOutput(eso);
    const unsigned t = constraint.getTimeIndex();
    // Checked before grid[t], which does no range check of its own: a grid of 5 points accepts t
    // from 0 to 4.
    if (t >= grid.size()) {
      throw std::logic_error(describe(constraint, i) + " lies at grid point " + std::to_string(t) +
                             " of a stage grid of " + std::to_string(grid.size()) + " points");
    }
    record.timePoint = grid[t];
    auto it = records.find(t);
    if (it == records.end()) {
      throw std::logic_error(describe(constraint, i) + " has no record at grid point " + std::to_string(t));
    }
    SavedOptDataStruct const& saved = it->second;
    // The place of the eso index in esoIndices is also the place of its value. With esoIndices {3,
    // 7, 9} and eso index 7, p is 1 and the value is values.data[1].
    auto entry = std::find(saved.esoIndices.begin(), saved.esoIndices.end(), static_cast<int>(constraint.getEsoIndex()));
    const auto p = static_cast<std::size_t>(entry - saved.esoIndices.begin());
    // Two cases fail here: the eso index isn't in the record, or the record holds fewer values
    // than indices. Both must be ruled out before values.data[p] is read.
    if (entry == saved.esoIndices.end() || p >= saved.values.size) {
      throw std::logic_error(describe(constraint, i) + " has no value in the record at grid point " +
                             std::to_string(t));
    }
    record.value = saved.values.data[p];
  }

  out.objective = m_objective.getOutput(eso);
  // Set after getOutput, because the assignment above replaces the whole record, value included.
  out.objective.value = getNonLinObjValue();

  std::vector<unsigned> decisionVariables;
  getDecisionVariableIndices(decisionVariables);
  // The components are differentiated by decision variable position, 0 to n - 1, and not by
  // parameter index. The mapping back to parameter indices happens in the loop below.
  const std::vector<unsigned> columns = SparseAssembly::iota(decisionVariables.size());
  const std::vector<CustomObjectiveUtils::CustomObjectiveComponentResult> components =
      m_customObjective.evaluateComponents(
          m_integratorMetaData, static_cast<int>(m_optProbDim.numNonLinConstraints),
          m_optProbDim.nonLinJacDecVarStructure, columns,
          [this](std::shared_ptr<CsTripletMatrix>& jacobian) { getNonLinConstraintDerivativesDecVar(jacobian); });
  out.customObjectives.reserve(components.size());
  for (auto const& c : components) {
    RuvoOutput::CustomObjectiveOutput component;
    component.name = c.name;
    component.value = c.value;
    // Each component has a gradient of a single row, so its name maps to row 0.
    component.firstSensitivity.mapConstrRows = {{c.name, 0}};
    // Column i of the gradient row is decision variable i; the map names its parameter index.
    for (std::size_t i = 0; i < decisionVariables.size(); ++i) {
      // With decision variable indices {4, 6}, column 0 maps to parameter 4 and column 1 to
      // parameter 6.
      component.firstSensitivity.mapParamsCols[static_cast<int>(i)] = static_cast<int>(decisionVariables[i]);
    }
    component.firstSensitivity.values = {c.gradient};
    out.customObjectives.push_back(std::move(component));
  }
  return out;
}

std::vector<RuvoOutput::StageOutput> OptimizerSingleStageMetaData::getOutput()
{
  std::vector<RuvoOutput::StageOutput> out(1);
  out[0].optimizer = getStageOutput();
  std::vector<RuvoOutput::StageOutput> stage = m_integratorMetaData->getOutput();
  // When the integrator reports no stage, the single output stage keeps a default integrator part
  // and still carries the optimizer part.
  if (!stage.empty()) {
    out[0].integrator = stage.front().integrator;
  }
  return out;
}
