// Output records of the single-stage NLP: objective and point constraints with their values,
// bounds and multipliers, all unscaled.
#include <algorithm>

#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"

RuvoOutput::OptimizerStageOutput OptimizerSingleStageMetaData::getStageOutput()
{
  RuvoOutput::OptimizerStageOutput out;
  out.nonlinearConstraints.resize(m_constraints.size());
  auto eso = m_integratorMetaData->getGenericEso();
  const IntegratorMetaData::IntOptData data = m_integratorMetaData->getIntOptData();
  const Records records = data.empty() ? Records() : data.front();
  const std::vector<double> grid = m_integratorMetaData->getStageGridScaled();

  for (std::size_t i = 0; i < m_constraints.size(); ++i) {
    StatePointConstraint const& constraint = m_constraints[i];
    RuvoOutput::ConstraintOutput& record = out.nonlinearConstraints[i];
    record = constraint.getOutput(eso);
    // A constraint that matched no grid point keeps its requested time and the value 0.
    const unsigned t = constraint.getTimeIndex();
    if (t < grid.size()) {
      record.timePoint = grid[t];
    }
    auto it = records.find(t);
    if (it == records.end()) {
      continue;
    }
    SavedOptDataStruct const& saved = it->second;
    auto entry = std::find(saved.esoIndices.begin(), saved.esoIndices.end(), static_cast<int>(constraint.getEsoIndex()));
    const std::size_t p = static_cast<std::size_t>(entry - saved.esoIndices.begin());
    if (entry != saved.esoIndices.end() && p < saved.values.size) {
      record.value = saved.values.data[p];
    }
  }

  out.objective = m_objective.getOutput(eso);
  out.objective.value = getNonLinObjValue();
  return out;
}

std::vector<RuvoOutput::StageOutput> OptimizerSingleStageMetaData::getOutput()
{
  std::vector<RuvoOutput::StageOutput> out(1);
  out[0].optimizer = getStageOutput();
  std::vector<RuvoOutput::StageOutput> stage = m_integratorMetaData->getOutput();
  if (!stage.empty()) {
    out[0].integrator = stage.front().integrator;
  }
  return out;
}
