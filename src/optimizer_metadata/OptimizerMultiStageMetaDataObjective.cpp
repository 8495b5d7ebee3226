// The objective of the multi-stage NLP: the sum of the counted stages' objectives, and its
// gradient from each stage's own derivative and, for a coupled stage, the derivatives with respect
// to the earlier stages' decision variables.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "optimizer_metadata/OptimizerMultiStageMetaData.hpp"

namespace
{
using StageValue = double (OptimizerSingleStageMetaData::*)() const;

// Takes the getter as a member pointer so that the plain and the scaled objective share one loop.
// The flags are read unchecked, so counted needs an entry for every stage. Stage values 3, 5 and 2
// with flags true, false, true give 5; with no counted stage the sum is 0.
double sumOfCounted(OptimizerMultiStageMetaData::Stages const& stages, std::vector<bool> const& counted,
                    StageValue value)
{
  double sum = 0.0;
  for (std::size_t k = 0; k < stages.size(); ++k) {
    if (counted[k]) {
      sum += ((*stages[k]).*value)();
    }
  }
  return sum;
}
} // namespace

double OptimizerMultiStageMetaData::getNonLinObjValue() const
{
  return sumOfCounted(m_stages, m_treatObjective, &OptimizerSingleStageMetaData::getNonLinObjValue);
}

double OptimizerMultiStageMetaData::getScaledNonLinObjValue() const
{
  return sumOfCounted(m_stages, m_treatObjective, &OptimizerSingleStageMetaData::getScaledNonLinObjValue);
}

// Returns one entry per decision variable of the stages before stageIndex, zeros when the stage is
// not coupled. The length matters even then, because assembleSSObjDer appends the stage's own
// derivative right behind it.
std::vector<double> OptimizerMultiStageMetaData::assembleMSObjDer(int stageIndex,
                                                                  IntegratorMetaData::IntOptData const& records) const
{
  const auto k = static_cast<unsigned>(stageIndex);
  std::vector<double> d(offsetOf(&OptimizerProblemDimensions::numDecVars, k), 0.0);
  if (!isCoupled(k)) {
    return d;
  }
  OptimizerSingleStageMetaData const& stage = *m_stages[k];
  std::string const where = "Multi-stage optimizer metadata: stage " + std::to_string(k);
  if (records.size() <= k || records[k].empty()) {
    throw std::logic_error(where + " has no multi-stage record");
  }
  OptimizerSingleStageMetaData::Records const& stageRecords = records[k];
  // The records are ordered by time index, so the last one belongs to the latest point, where
  // setObjective registers the objective (time 1.0).
  SavedOptDataStruct const& last = stageRecords.rbegin()->second;
  // The objective's row: its model index at its registered position, after the constraints.
  const unsigned position = stage.getOptProbDim().numNonLinConstraints;
  const int objectiveEso = static_cast<int>(stage.getObjectiveData().getEsoIndex());
  std::size_t row = 0;
  // Both the position and the model index must match. With two constraints the objective sits at
  // position 2, and a row at that position with another model index is passed over.
  while (row < last.constraintPositions.size() &&
         !(last.constraintPositions[row] == position && row < last.esoIndices.size() &&
           last.esoIndices[row] == objectiveEso)) {
    ++row;
  }
  const unsigned n = last.numSensParams;
  // Gradients are stored row by row with n entries each: for row 2 and n = 4, entries 8 to 11 are
  // read, so at least 12 must exist. Running off the end of the positions means that the search
  // found nothing.
  if (row == last.constraintPositions.size() || (row + 1) * n > last.gradients.size ||
      last.sensParamIndices.size() < n) {
    throw std::logic_error(where + ": the last multi-stage record holds no objective gradient");
  }
  std::vector<unsigned> previous;
  getDecVarIndicesOfPreviousStages(previous, k);
  // The record holds the derivative of the original objective alone, so the custom factor is
  // applied here. The state penalty is added afterwards and is not multiplied by it.
  const double factor = stage.getHasCustomObj() ? stage.getCustomObjectiveOriginalFactor() : 1.0;
  // Record column i goes to the NLP column of its parameter among the earlier decision variables.
  for (unsigned i = 0; i < n; ++i) {
    // A parameter that is not an earlier decision variable has no column here and is skipped. With
    // previous = {0, 2, 5}, parameter 5 adds to d[2].
    auto it = std::find(previous.begin(), previous.end(), last.sensParamIndices[i]);
    if (it != previous.end()) {
      d[static_cast<std::size_t>(it - previous.begin())] += factor * last.gradients.data[row * n + i];
    }
  }
  if (stage.getHasCustomStatePenalty()) {
    // The state penalty through the coupling block of the stage's constraint rows.
    std::shared_ptr<CsTripletMatrix> coupling;
    OptimizerSingleStageMetaData::constructFullCooMatrix(coupling, stage.getOptProbDim().numNonLinConstraints,
                                                         static_cast<unsigned>(d.size()));
    // Built on d's own storage so that the penalty lands in the returned vector; d must not be
    // resized while this array is in use.
    utils::WrappingArray<double> earlier(static_cast<unsigned>(d.size()), d.data());
    stage.addStatePenaltyDerivative(earlier, coupling, [&](std::shared_ptr<CsTripletMatrix>& jacobian) {
      OptimizerSingleStageMetaData::retrieveNonLinConstGradients(jacobian, previous, stageRecords);
    });
  }
  return d;
}

// Appends rather than overwrites: derivative must already hold the entries of the earlier stages,
// so that this stage's own ones start at its first NLP column.
void OptimizerMultiStageMetaData::assembleSSObjDer(int stageIndex, std::vector<double>& derivative) const
{
  OptimizerSingleStageMetaData const& stage = *m_stages[static_cast<std::size_t>(stageIndex)];
  const unsigned n = stage.getOptProbDim().numDecVars;
  utils::Array<double> own(n, 0.0);
  stage.getNonLinObjDerivative(own);
  derivative.insert(derivative.end(), own.data, own.data + n);
}

// Contributions accumulate over the counted stages, since a coupled stage also adds to the columns
// of earlier stages; hence the gradient is zeroed first.
void OptimizerMultiStageMetaData::objectiveDerivative(utils::Array<double>& gradient, bool scaled) const
{
  std::fill(gradient.data, gradient.data + gradient.size, 0.0);
  const IntegratorMetaData::IntOptData& records = m_integratorMetaData->getIntOptDataView();
  const std::vector<ScalingUtils::Scaling> columns = scaled ? decisionVariableScalings() : std::vector<ScalingUtils::Scaling>();
  for (std::size_t k = 0; k < m_stages.size(); ++k) {
    if (!m_treatObjective[k]) {
      continue;
    }
    std::vector<double> d = assembleMSObjDer(static_cast<int>(k), records);
    assembleSSObjDer(static_cast<int>(k), d);
    const double objectiveRange = ScalingUtils::getScaling(m_stages[k]->getObjectiveData()).range();
    // For stage k, d ends at that stage's last decision variable, so columns of later stages get
    // nothing from it. Entries beyond the caller's array are dropped.
    for (std::size_t j = 0; j < d.size() && j < gradient.size; ++j) {
      const double columnRange = scaled && j < columns.size() ? columns[j].range() : 1.0;
      // Chain rule for scaled variables and a scaled objective: a derivative of 6 with a column
      // range of 2 and an objective range of 4 becomes 6 * 2 / 4 = 3.
      gradient.data[j] += scaled ? d[j] * columnRange / objectiveRange : d[j];
    }
  }
}

void OptimizerMultiStageMetaData::getNonLinObjDerivative(utils::Array<double>& gradient) const
{
  objectiveDerivative(gradient, false);
}

void OptimizerMultiStageMetaData::getScaledNonLinObjDerivative(utils::Array<double>& gradient) const
{
  objectiveDerivative(gradient, true);
}
