// Constraint values and bounds, constraint Jacobians, objective value and gradient of the
// single-stage NLP, read from the stage's grid-point records of the last integration.
#include <algorithm>
#include <limits>

#include "foundation/CSparse.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "parameterization/ScalingUtils.hpp"

namespace
{
// The scalings padded with identities to at least n elements.
std::vector<ScalingUtils::Scaling> padded(std::vector<ScalingUtils::Scaling> scalings, std::size_t n)
{
  if (scalings.size() < n) {
    scalings.resize(n);
  }
  return scalings;
}

OptimizerSingleStageMetaData::Records stageRecords(IntegratorMetaData::IntOptData const& data)
{
  return data.empty() ? OptimizerSingleStageMetaData::Records() : data.front();
}

// Index of the first entry of the record for the given model variable, or -1.
int entryOf(SavedOptDataStruct const& record, int esoIndex)
{
  auto it = std::find(record.esoIndices.begin(), record.esoIndices.end(), esoIndex);
  return it == record.esoIndices.end() ? -1 : static_cast<int>(it - record.esoIndices.begin());
}
} // namespace

void OptimizerSingleStageMetaData::getNonLinConstraintValues(utils::Array<double>& values) const
{
  const int objectiveEso = static_cast<int>(m_objective.getEsoIndex());
  const Records records = stageRecords(m_integratorMetaData->getIntOptData());
  for (auto const& [timeIndex, record] : records) {
    const std::size_t entries = std::min<std::size_t>(record.esoIndices.size(), record.constraintPositions.size());
    for (std::size_t j = 0; j < entries && j < record.values.size; ++j) {
      if (record.esoIndices[j] == objectiveEso) {
        continue;
      }
      const unsigned position = record.constraintPositions[j];
      if (position < values.size) {
        values.data[position] = record.values.data[j];
      }
    }
  }
}

void OptimizerSingleStageMetaData::getScaledNonLinConstraintValues(utils::Array<double>& values) const
{
  getNonLinConstraintValues(values);
  ScalingUtils::scaleValues(values, padded(ScalingUtils::getScalings(m_constraints), values.size));
}

void OptimizerSingleStageMetaData::getNonLinConstraintBounds(utils::Array<double>& lower,
                                                             utils::Array<double>& upper) const
{
  const std::size_t n = std::min<std::size_t>({m_constraints.size(), lower.size, upper.size});
  for (std::size_t i = 0; i < n; ++i) {
    lower.data[i] = m_constraints[i].getLowerBound();
    upper.data[i] = m_constraints[i].getUpperBound();
  }
}

void OptimizerSingleStageMetaData::getScaledNonLinConstraintBounds(utils::Array<double>& lower,
                                                                   utils::Array<double>& upper) const
{
  getNonLinConstraintBounds(lower, upper);
  ScalingUtils::scaleBounds(lower, upper,
                            padded(ScalingUtils::getScalings(m_constraints), std::max(lower.size, upper.size)));
}

void OptimizerSingleStageMetaData::retrieveNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                                                std::vector<unsigned> const& parameterIndices,
                                                                Records const& records, unsigned skipEsoIndex)
{
  cs_sparse* A = jacobian->get_matrix_ptr();
  if (A == nullptr) {
    return;
  }
  if (A->x != nullptr) {
    std::fill(A->x, A->x + A->nz, 0.0);
  }
  // column[p] = first position of parameter index p in parameterIndices, or -1.
  std::vector<int> column;
  for (std::size_t c = parameterIndices.size(); c-- > 0;) {
    const unsigned p = parameterIndices[c];
    if (p >= column.size()) {
      column.resize(static_cast<std::size_t>(p) + 1, -1);
    }
    column[p] = static_cast<int>(c);
  }
  for (auto const& [timeIndex, record] : records) {
    const unsigned n = record.numSensParams;
    if (n == 0) {
      continue;
    }
    const std::size_t columns = std::min<std::size_t>(n, record.sensParamIndices.size());
    const std::size_t entries = std::min<std::size_t>(record.esoIndices.size(), record.constraintPositions.size());
    for (std::size_t j = 0; j < entries; ++j) {
      const unsigned position = record.constraintPositions[j];
      if (record.esoIndices[j] == static_cast<int>(skipEsoIndex) || position >= static_cast<unsigned>(A->m)) {
        continue;
      }
      for (std::size_t k = 0; k < columns; ++k) {
        const std::size_t g = j * n + k;
        const unsigned p = record.sensParamIndices[k];
        // A record not yet filled by an integration has no gradients: nothing to write.
        if (g >= record.gradients.size || p >= column.size() || column[p] < 0) {
          continue;
        }
        jacobian->setValue(static_cast<int>(position), column[p], record.gradients.data[g]);
      }
    }
  }
}

void OptimizerSingleStageMetaData::retrieveScaledNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                                                      std::vector<unsigned> const& parameterIndices,
                                                                      Records const& records) const
{
  retrieveNonLinConstGradients(jacobian, parameterIndices, records, m_objective.getEsoIndex());
  std::vector<Parameter::Ptr> parameters;
  m_integratorMetaData->getSensitivityParameters(parameters);
  ScalingUtils::scaleJacobian(jacobian, ScalingUtils::getScalings(m_constraints),
                              ScalingUtils::selectScalings(parameters, parameterIndices));
}

void OptimizerSingleStageMetaData::getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  std::vector<unsigned> indices;
  getDecisionVariableIndices(indices);
  retrieveNonLinConstGradients(jacobian, indices, stageRecords(m_integratorMetaData->getIntOptData()),
                               m_objective.getEsoIndex());
}

void OptimizerSingleStageMetaData::getScaledNonLinConstraintDerivativesDecVar(
    std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  std::vector<unsigned> indices;
  getDecisionVariableIndices(indices);
  retrieveScaledNonLinConstGradients(jacobian, indices, stageRecords(m_integratorMetaData->getIntOptData()));
}

void OptimizerSingleStageMetaData::getNonLinConstraintDerivativesConstParam(
    std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  std::vector<unsigned> indices;
  getConstantParameterIndices(indices);
  retrieveNonLinConstGradients(jacobian, indices, stageRecords(m_integratorMetaData->getIntOptData()),
                               m_objective.getEsoIndex());
}

SavedOptDataStruct const* OptimizerSingleStageMetaData::objectiveRecord(Records const& records) const
{
  auto it = records.find(m_objective.getTimeIndex());
  if (it == records.end() || entryOf(it->second, static_cast<int>(m_objective.getEsoIndex())) < 0) {
    return nullptr;
  }
  return &it->second;
}

double OptimizerSingleStageMetaData::getModelNonLinObjValue() const
{
  const Records records = stageRecords(m_integratorMetaData->getIntOptData());
  SavedOptDataStruct const* record = objectiveRecord(records);
  if (record == nullptr) {
    return 0.0;
  }
  const int p = entryOf(*record, static_cast<int>(m_objective.getEsoIndex()));
  return static_cast<unsigned>(p) < record->values.size ? record->values.data[p] : 0.0;
}

double OptimizerSingleStageMetaData::getNonLinObjValue() const { return getModelNonLinObjValue(); }

double OptimizerSingleStageMetaData::getScaledNonLinObjValue() const
{
  return ScalingUtils::getScaling(m_objective).scale(getNonLinObjValue());
}

void OptimizerSingleStageMetaData::getNonLinObjDerivative(utils::Array<double>& gradient) const
{
  const Records records = stageRecords(m_integratorMetaData->getIntOptData());
  SavedOptDataStruct const* record = objectiveRecord(records);
  const unsigned n = record == nullptr ? 0u : record->numSensParams;
  const std::size_t p =
      record == nullptr ? 0u : static_cast<std::size_t>(entryOf(*record, static_cast<int>(m_objective.getEsoIndex())));
  // No objective entry, or one not filled by an integration yet: no derivative to read.
  if (record == nullptr || (p + 1) * n > record->gradients.size) {
    std::fill(gradient.data, gradient.data + gradient.size, 0.0);
    return;
  }
  double const* row = record->gradients.data + p * n;
  if (gradient.size >= n) {
    std::copy(row, row + n, gradient.data);
    return;
  }
  // Too short for every recorded parameter: keep the decision variables, each at its own index.
  std::fill(gradient.data, gradient.data + gradient.size, 0.0);
  for (unsigned k = 0; k < n && k < record->decVarIndices.size(); ++k) {
    const int d = record->decVarIndices[k];
    if (d >= 0 && static_cast<unsigned>(d) < gradient.size) {
      gradient.data[d] = row[k];
    }
  }
}

void OptimizerSingleStageMetaData::getScaledNonLinObjDerivative(utils::Array<double>& gradient) const
{
  getNonLinObjDerivative(gradient);
  const Records records = stageRecords(m_integratorMetaData->getIntOptData());
  SavedOptDataStruct const* record = objectiveRecord(records);
  std::vector<Parameter::Ptr> parameters;
  std::vector<ScalingUtils::Scaling> columns;
  if (record != nullptr && gradient.size >= record->numSensParams) {
    m_integratorMetaData->getSensitivityParameters(parameters);
    columns = ScalingUtils::selectScalings(parameters, record->sensParamIndices);
  } else {
    m_integratorMetaData->getDecisionVariables(parameters);
    columns = ScalingUtils::getScalings(parameters);
  }
  ScalingUtils::scaleGradient(gradient, ScalingUtils::getScaling(m_objective), padded(columns, gradient.size));
}
