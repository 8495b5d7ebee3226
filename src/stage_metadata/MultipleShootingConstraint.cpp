/*
 * Computes the gap between the value the next stage starts from and the state this stage ended in,
 * together with its Jacobian row and the columns that row may fill. Both evaluations read the
 * stage's record at timeIndex through endRecord, so the stage must have been integrated and
 * recorded first. addConstraint has to run before evaluateConstraintSens, because it computes the
 * parameterOffset from which global parameter numbers are built. Missing stages or records raise a
 * MetaDataException whose text starts with describe().
 */
#include "stage_metadata/MultipleShootingConstraint.hpp"

#include <algorithm>
#include <limits>

#include "foundation/CsTripletMatrix.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "parameterization/MetaDataException.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

namespace
{
// Length of one stage's block in the global parameter numbering, in which the blocks of the stages
// follow one another.
unsigned blockSize(OptimizerSingleStageMetaData const& stage)
{
  OptimizerProblemDimensions const& dim = stage.getOptProbDim();
  return dim.numDecVars + dim.numConstParams;
}

// Position of value in list, or -1.
template <typename T, typename U> int positionOf(std::vector<T> const& list, U value)
{
  // The cast to T lets an unsigned index be sought in a list of int without a mixed-sign
  // comparison; among duplicates the first position counts.
  auto it = std::find(list.begin(), list.end(), static_cast<T>(value));
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}
} // namespace

MultipleShootingConstraint::MultipleShootingConstraint()
{
  // Equal bounds make this an equality constraint, and time 1.0 places it at the end of the stage.
  setLowerBound(0.0);
  setUpperBound(0.0);
  setTime(1.0);
}

MultipleShootingConstraint::~MultipleShootingConstraint() = default;

void MultipleShootingConstraint::setStageIndex(unsigned value) { stageIndex = value; }
unsigned MultipleShootingConstraint::getStageIndex() const { return stageIndex; }
void MultipleShootingConstraint::setInitialValueParameterNextStage(InitialValueParameter::Ptr parameter)
{
  initialValueParameterNextStage = std::move(parameter);
}
InitialValueParameter::Ptr MultipleShootingConstraint::getInitialValueParameterNextStage() const
{
  return initialValueParameterNextStage;
}
unsigned MultipleShootingConstraint::getParameterOffset() const { return parameterOffset; }
void MultipleShootingConstraint::setIntegratorMetaData(std::shared_ptr<IntegratorMultiStageMetaData> const& metaData)
{
  integratorMetaData = metaData;
}

bool MultipleShootingConstraint::coupled() const
{
  // Mapping stageIndex - 1 leads into this stage, so stage 0 has none and is ruled out before the
  // subtraction could wrap around.
  if (!integratorMetaData || stageIndex == 0 || stageIndex == std::numeric_limits<unsigned>::max()) {
    return false;
  }
  std::vector<std::shared_ptr<Mapping>> const& mappings = integratorMetaData->getMappings();
  return stageIndex - 1 < mappings.size() && mappings[stageIndex - 1] && !mappings[stageIndex - 1]->isDecoupled();
}

// Callers pass the number of columns of the earlier stages as count and own columns that start
// there, so no column appears twice: count 2 with own {2, 3} gives {0, 1, 2, 3}.
std::vector<int> MultipleShootingConstraint::withLeadingColumns(unsigned count, std::vector<int> own)
{
  std::vector<int> result;
  result.reserve(count + own.size());
  for (unsigned c = 0; c < count; ++c) {
    result.push_back(static_cast<int>(c));
  }
  result.insert(result.end(), own.begin(), own.end());
  return result;
}

std::string MultipleShootingConstraint::describe() const
{
  return "multiple shooting constraint of stage " + std::to_string(stageIndex) + " on eso index " +
         std::to_string(esoIndex);
}

OptimizerSingleStageMetaData& MultipleShootingConstraint::stage(Stages const& stages, std::size_t k) const
{
  // The range test must come first, since stages[k] may only be read for a valid k; a null entry
  // counts as a missing stage too.
  if (k >= stages.size() || !stages[k]) {
    throw MetaDataException(describe() + ": the problem has no stage " + std::to_string(k));
  }
  return *stages[k];
}

InitialValueParameter& MultipleShootingConstraint::nextInitialValue() const
{
  if (!initialValueParameterNextStage) {
    throw MetaDataException(describe() + ": no initial-value parameter of the next stage is set");
  }
  return *initialValueParameterNextStage;
}

SavedOptDataStruct const& MultipleShootingConstraint::endRecord(Stages const& stages) const
{
  // A single stage's data holds its records in the first map, keyed by time index, whereas the
  // multi-stage data read for coupling is indexed by stage.
  IntegratorMetaData::IntOptData const& data = stage(stages, stageIndex).getIntegrationOptDataView();
  if (data.empty()) {
    throw MetaDataException(describe() + ": the stage keeps no records");
  }
  auto it = data.front().find(timeIndex);
  if (it == data.front().end()) {
    throw MetaDataException(describe() + ": no record at time index " + std::to_string(timeIndex));
  }
  return it->second;
}

void MultipleShootingConstraint::addConstraint(Stages& stages, unsigned position)
{
  stage(stages, stageIndex).addConstraint(*this, position);
  // Restarting from 0 keeps a second call from counting the blocks twice. With blocks of 3 and 4
  // parameters and stageIndex 1 the sum is 7, the global number at which the next stage's block
  // begins.
  parameterOffset = 0;
  // For the largest unsigned value, s <= stageIndex could never turn false.
  if (stageIndex != std::numeric_limits<unsigned>::max()) {
    for (unsigned s = 0; s <= stageIndex; ++s) {
      parameterOffset += blockSize(stage(stages, s));
    }
  }
}

double MultipleShootingConstraint::evaluateConstraint(Stages const& stages)
{
  SavedOptDataStruct const& record = endRecord(stages);
  const int i = positionOf(record.esoIndices, esoIndex);
  // The indices and the values are separate arrays, so finding the index does not prove that a
  // value is stored at its position.
  if (i < 0 || static_cast<unsigned>(i) >= record.values.size) {
    throw MetaDataException(describe() + ": the record at time index " + std::to_string(timeIndex) +
                            " holds no value for eso index " + std::to_string(esoIndex));
  }
  return nextInitialValue().getParameterValue() - record.values.data[i];
}

void MultipleShootingConstraint::evaluateConstraintSens(Stages const& stages, CsTripletMatrix& jacobian,
                                                        Columns const& columns, unsigned row)
{
  SavedOptDataStruct const& record = endRecord(stages);
  const unsigned position = row + static_cast<unsigned>(stages.size());
  const int i = positionOf(record.constraintPositions, position);
  if (i < 0) {
    throw MetaDataException(describe() + ": the record at time index " + std::to_string(timeIndex) +
                            " holds no entry at constraint position " + std::to_string(position));
  }
  const unsigned n = record.numSensParams;
  if (n != 0) {
    // Row i occupies the entries i * n to (i + 1) * n - 1, so the array must hold at least (i + 1)
    // * n of them.
    if (static_cast<std::size_t>(i + 1) * n > record.gradients.size || record.sensParamIndices.size() < n) {
      throw MetaDataException(describe() + ": the record at time index " + std::to_string(timeIndex) +
                              " holds no gradient for constraint position " + std::to_string(position));
    }
    // The record numbers parameters within its own stage. With parameterOffset 7 and a block of 4
    // the stage starts at 3, so its parameter 2 has the global number 5.
    const unsigned stageStart = parameterOffset - blockSize(stage(stages, stageIndex));
    for (unsigned j = 0; j < n; ++j) {
      const int c = columns(stageStart + record.sensParamIndices[j]);
      // A negative column means that the parameter has no place in this matrix. The minus sign
      // below follows from the end state being subtracted in the constraint.
      if (c >= 0) {
        jacobian.setValue(static_cast<int>(row), c, -record.gradients.data[static_cast<std::size_t>(i) * n + j]);
      }
    }
  }
  // parameterOffset lies just past this stage's block, so the sum names a parameter of the next
  // stage, which enters the constraint with factor 1.
  const int c = columns(parameterOffset + static_cast<unsigned>(nextInitialValue().getParameterIndex()));
  if (c >= 0) {
    jacobian.setValue(static_cast<int>(row), c, 1.0);
  }
  if (!coupled()) {
    return;
  }
  // The end state through the earlier stages' parameters: their numbers are global already.
  const IntegratorMetaData::IntOptData& records = integratorMetaData->getIntOptDataView();
  if (stageIndex >= records.size() || records[stageIndex].count(timeIndex) == 0) {
    throw MetaDataException(describe() + ": no multi-stage record at time index " + std::to_string(timeIndex));
  }
  SavedOptDataStruct const& coupling = records[stageIndex].at(timeIndex);
  const int k = positionOf(coupling.constraintPositions, position);
  const unsigned m = coupling.numSensParams;
  if (k < 0 || static_cast<std::size_t>(k + 1) * m > coupling.gradients.size || coupling.sensParamIndices.size() < m) {
    throw MetaDataException(describe() + ": the multi-stage record at time index " + std::to_string(timeIndex) +
                            " holds no gradient for constraint position " + std::to_string(position));
  }
  for (unsigned j = 0; j < m; ++j) {
    const int col = columns(coupling.sensParamIndices[j]);
    if (col >= 0) {
      jacobian.setValue(static_cast<int>(row), col, -coupling.gradients.data[static_cast<std::size_t>(k) * m + j]);
    }
  }
}

std::vector<int> MultipleShootingConstraint::getJacobianDecVarColIndices(Stages const& stages)
{
  const unsigned n = stage(stages, stageIndex).getOptProbDim().numDecVars;
  unsigned offset = 0;
  for (unsigned s = 0; s < stageIndex; ++s) {
    offset += stage(stages, s).getOptProbDim().numDecVars;
  }
  std::vector<int> result;
  result.reserve(n + 1);
  for (unsigned j = 0; j < n; ++j) {
    result.push_back(static_cast<int>(offset + j));
  }
  std::vector<unsigned> next;
  stage(stages, static_cast<std::size_t>(stageIndex) + 1).getDecisionVariableIndices(next);
  const int j = positionOf(next, static_cast<unsigned>(nextInitialValue().getParameterIndex()));
  if (j >= 0) {
    // With 2, 3 and 4 decision variables and stageIndex 1, offset is 2, the own columns are 2 to
    // 4, and position 1 in the next stage's list gives column 6. An initial value that is not a
    // decision variable there gets no column.
    result.push_back(static_cast<int>(offset + n + static_cast<unsigned>(j)));
  }
  return coupled() ? withLeadingColumns(offset, std::move(result)) : result;
}

std::vector<int> MultipleShootingConstraint::getJacobianConstParamColIndices(Stages const& stages)
{
  const unsigned c = stage(stages, stageIndex).getOptProbDim().numConstParams;
  // Columns count constant parameters alone here: with 1 and 2 of them in stages 0 and 1 and
  // stageIndex 1, the own columns are 1 and 2.
  unsigned offset = 0;
  for (unsigned s = 0; s < stageIndex; ++s) {
    offset += stage(stages, s).getOptProbDim().numConstParams;
  }
  std::vector<int> result;
  result.reserve(c);
  for (unsigned j = 0; j < c; ++j) {
    result.push_back(static_cast<int>(offset + j));
  }
  return coupled() ? withLeadingColumns(offset, std::move(result)) : result;
}
