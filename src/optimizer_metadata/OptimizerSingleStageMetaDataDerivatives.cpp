// Constraint values and bounds, constraint Jacobians, objective value and gradient of the
// single-stage NLP, read from the stage's grid-point records of the last integration.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "foundation/CSparse.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"
#include "parameterization/ScalingUtils.hpp"
#include "stage_metadata/GlobalConstraint.hpp"

namespace
{
// The scalings padded with identities to at least n elements.
std::vector<ScalingUtils::Scaling> padded(std::vector<ScalingUtils::Scaling> scalings, std::size_t n)
{
  // Lists that are already long enough are returned unchanged, so the result can exceed n. With 3
  // constraint scalings and an array of 5 values, elements 3 and 4 get default scalings and keep
  // their values.
  if (scalings.size() < n) {
    scalings.resize(n);
  }
  return scalings;
}

// The stage's records as they stand, read in place.
OptimizerSingleStageMetaData::Records const& stageRecords(IntegratorMetaData const& stage)
{
  // The static map gives the returned reference something lasting to refer to when the stage has
  // no data yet; callers then loop over nothing or find no record.
  static const OptimizerSingleStageMetaData::Records none;
  auto const& data = stage.getIntOptDataView();
  return data.empty() ? none : data.front();
}

} // namespace

void OptimizerSingleStageMetaData::getNonLinConstraintValues(utils::Array<double>& values) const
{
  // The objective's entry is recorded at the position after the constraints': a constraint on the
  // objective's model variable (or, in a stage whose objective is not counted, on any) is a row.
  const std::size_t rows = m_constraints.size();
  Records const& records = stageRecords(*m_integratorMetaData);
  for (auto const& [timeIndex, record] : records) {
    const std::size_t entries = std::min<std::size_t>(record.esoIndices.size(), record.constraintPositions.size());
    // Entry j of the values, variable indices and positions describes one registered point, so j
    // must stay inside all three. A record whose values are not filled yet is passed over.
    for (std::size_t j = 0; j < entries && j < record.values.size; ++j) {
      const unsigned position = record.constraintPositions[j];
      // With 3 constraints, positions 0 to 2 are written and the objective's entry at position 3
      // is skipped, even if the caller's array has room for it.
      if (position < rows && position < values.size) {
        values.data[position] = record.values.data[j];
      }
    }
  }
}

void OptimizerSingleStageMetaData::getScaledNonLinConstraintValues(utils::Array<double>& values) const
{
  // Scaling works in place on what this call leaves in the array, so a constraint without a
  // recorded entry has the caller's own number scaled.
  getNonLinConstraintValues(values);
  ScalingUtils::scaleValues(values, padded(ScalingUtils::getScalings(m_constraints), values.size));
}

void OptimizerSingleStageMetaData::getNonLinConstraintBounds(utils::Array<double>& lower,
                                                             utils::Array<double>& upper) const
{
  // Elements beyond the shortest of the three lengths are left untouched.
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
  // The larger size is used so that both arrays have a scaling for each of their elements, even if
  // their lengths differ.
  ScalingUtils::scaleBounds(lower, upper,
                            padded(ScalingUtils::getScalings(m_constraints), std::max(lower.size, upper.size)));
}

void OptimizerSingleStageMetaData::retrieveNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                                                std::vector<unsigned> const& parameterIndices,
                                                                Records const& records)
{
  cs_sparse* A = jacobian->get_matrix_ptr();
  if (A == nullptr) {
    return;
  }
  // The writer below sets only the entries it finds a recorded gradient for, so without this reset
  // the others would keep values from an earlier call. The first nz elements are the ones in use
  // in a triplet matrix.
  if (A->x != nullptr) {
    std::fill(A->x, A->x + A->nz, 0.0);
  }
  writeNonLinConstGradients(*jacobian, parameterIndices, records, static_cast<unsigned>(A->m), 0, 0);
}

void OptimizerSingleStageMetaData::writeNonLinConstGradients(CsTripletMatrix& jacobian,
                                                             std::vector<unsigned> const& parameterIndices,
                                                             Records const& records, unsigned numRows,
                                                             unsigned rowOffset, unsigned colOffset)
{
  // Maps a parameter index to its matrix column and gives a negative number for a parameter that
  // is not in the list.
  const GlobalConstraint::Columns column(parameterIndices);
  for (auto const& [timeIndex, record] : records) {
    const unsigned n = record.numSensParams;
    if (n == 0) {
      continue;
    }
    // The loop may cover fewer than n parameters, but the row stride in the gradients stays n.
    const std::size_t columns = std::min<std::size_t>(n, record.sensParamIndices.size());
    const std::size_t entries = std::min<std::size_t>(record.esoIndices.size(), record.constraintPositions.size());
    for (std::size_t j = 0; j < entries; ++j) {
      const unsigned position = record.constraintPositions[j];
      if (position >= numRows) {
        continue;
      }
      for (std::size_t k = 0; k < columns; ++k) {
        // Gradients are stored entry by entry, n values each: with n = 4, entry 2 and parameter
        // slot 1 are found at 2 * 4 + 1 = 9.
        const std::size_t g = j * n + k;
        const unsigned p = record.sensParamIndices[k];
        // A record not yet filled by an integration has no gradients: nothing to write.
        const int c = column(p);
        if (g >= record.gradients.size || c < 0) {
          continue;
        }
        // The offsets place this stage's block inside a larger matrix: position 2 and column 1
        // with offsets 10 and 6 go to row 12, column 7.
        jacobian.setValue(static_cast<int>(rowOffset + position), static_cast<int>(colOffset) + c,
                          record.gradients.data[g]);
      }
    }
  }
}

void OptimizerSingleStageMetaData::retrieveScaledNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                                                      std::vector<unsigned> const& parameterIndices,
                                                                      Records const& records) const
{
  retrieveNonLinConstGradients(jacobian, parameterIndices, records);
  // The full list of sensitivity parameters is needed because parameterIndices refers to it. The
  // scalings are picked in the order of parameterIndices, which is also the order of the columns,
  // so each column meets its own scaling.
  std::vector<Parameter::Ptr> parameters;
  m_integratorMetaData->getSensitivityParameters(parameters);
  ScalingUtils::scaleJacobian(jacobian, ScalingUtils::getScalings(m_constraints),
                              ScalingUtils::selectScalings(parameters, parameterIndices));
}

void OptimizerSingleStageMetaData::getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  // The order of this list fixes the columns: column c holds the derivatives with respect to
  // decision variable c. The caller supplies the matrix, and only its values change.
  std::vector<unsigned> indices;
  getDecisionVariableIndices(indices);
  retrieveNonLinConstGradients(jacobian, indices, stageRecords(*m_integratorMetaData));
}

void OptimizerSingleStageMetaData::getScaledNonLinConstraintDerivativesDecVar(
    std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  std::vector<unsigned> indices;
  getDecisionVariableIndices(indices);
  retrieveScaledNonLinConstGradients(jacobian, indices, stageRecords(*m_integratorMetaData));
}

void OptimizerSingleStageMetaData::getNonLinConstraintDerivativesConstParam(
    std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  // Same retrieval as for the decision variables, with columns for the parameters that are held
  // constant.
  std::vector<unsigned> indices;
  getConstantParameterIndices(indices);
  retrieveNonLinConstGradients(jacobian, indices, stageRecords(*m_integratorMetaData));
}

SavedOptDataStruct const* OptimizerSingleStageMetaData::objectiveRecord(Records const& records, int& entry) const
{
  entry = -1;
  auto it = records.find(m_objective.getTimeIndex());
  if (it == records.end()) {
    return nullptr;
  }
  SavedOptDataStruct const& record = it->second;
  const auto position = static_cast<unsigned>(m_constraints.size());
  const int objectiveEso = static_cast<int>(m_objective.getEsoIndex());
  for (std::size_t j = 0; j < record.esoIndices.size() && j < record.constraintPositions.size(); ++j) {
    // Both tests are needed, since a constraint may sit on the objective variable at the same grid
    // point. With 3 constraints, such an entry has a position from 0 to 2, while the objective's
    // has position 3. The returned pointer refers into the given records.
    if (record.esoIndices[j] == objectiveEso && record.constraintPositions[j] == position) {
      entry = static_cast<int>(j);
      return &record;
    }
  }
  return nullptr;
}

double OptimizerSingleStageMetaData::getModelNonLinObjValue() const
{
  Records const& records = stageRecords(*m_integratorMetaData);
  int p = -1;
  SavedOptDataStruct const* record = objectiveRecord(records, p);
  // A non-null record guarantees p >= 0, so the cast is sound. A missing entry gives 0.0 here,
  // whereas getNonLinObjDerivative throws for it.
  if (record == nullptr || static_cast<unsigned>(p) >= record->values.size) {
    return 0.0;
  }
  return record->values.data[p];
}

double OptimizerSingleStageMetaData::getNonLinObjValue() const
{
  return m_customObjective.evaluate(getModelNonLinObjValue(), m_integratorMetaData);
}

double OptimizerSingleStageMetaData::getScaledNonLinObjValue() const
{
  // The objective's scaling applies to the combined value, penalties included, in step with
  // getScaledNonLinObjDerivative, which also scales after the penalties are added.
  return ScalingUtils::getScaling(m_objective).scale(getNonLinObjValue());
}

void OptimizerSingleStageMetaData::getNonLinObjDerivative(utils::Array<double>& gradient) const
{
  Records const& records = stageRecords(*m_integratorMetaData);
  int p = -1;
  SavedOptDataStruct const* record = objectiveRecord(records, p);
  if (record == nullptr) {
    throw std::logic_error("Optimizer metadata: the record at grid point " + std::to_string(m_objective.getTimeIndex()) +
                           " holds no entry of the objective variable " + std::to_string(m_objective.getEsoIndex()));
  }
  const unsigned n = record->numSensParams;
  // Row p ends at (p + 1) * n, so with p = 1 and n = 3 at least 6 gradient values must exist. The
  // cast makes the product use std::size_t. With n = 0 the check passes and the model gradient is
  // zero.
  if ((static_cast<std::size_t>(p) + 1) * n > record->gradients.size || record->decVarIndices.size() < n) {
    throw std::logic_error("Optimizer metadata: the objective's record at grid point " +
                           std::to_string(m_objective.getTimeIndex()) +
                           " holds no gradient; it was not filled by an integration with sensitivities");
  }
  // Record column k belongs to decision variable decVarIndices[k] (negative: a constant parameter).
  const unsigned numDecVars = std::min(gradient.size, m_optProbDim.numDecVars);
  // Decision variables that the objective's record does not list keep this zero.
  std::fill(gradient.data, gradient.data + numDecVars, 0.0);
  double const* row = record->gradients.data + static_cast<std::size_t>(p) * n;
  for (unsigned k = 0; k < n; ++k) {
    const int d = record->decVarIndices[k];
    if (d >= 0 && static_cast<unsigned>(d) < numDecVars) {
      // With decVarIndices {2, -1, 0} and row {5, 7, 9}, gradient[2] becomes 5 and gradient[0]
      // becomes 9; the 7 is dropped and gradient[1] stays 0.
      gradient.data[d] = row[k];
    }
  }
  if (!m_customObjective.isEnabled()) {
    return;
  }
  // A view on the same memory, cut to the decision variables, so that the steps below change the
  // caller's gradient and nothing past it.
  utils::WrappingArray<double> decisionVariables(numDecVars, gradient.data);
  // This must run before the penalty terms are added, as the original-objective factor belongs to
  // the model part alone; later it would multiply the penalties too.
  m_customObjective.scaleModelDerivative(decisionVariables);
  // The Jacobian is filled by the unscaled getter because the gradient is still unscaled here. The
  // structure comes from the problem dimensions, so calculateOptimizerProblemDimensions must have
  // run.
  addStatePenaltyDerivative(decisionVariables, m_optProbDim.nonLinJacDecVarStructure,
                            [this](std::shared_ptr<CsTripletMatrix>& jacobian) {
                              getNonLinConstraintDerivativesDecVar(jacobian);
                            });
  m_customObjective.addParameterPenaltyDerivative(decisionVariables, m_integratorMetaData);
}

void OptimizerSingleStageMetaData::getScaledNonLinObjDerivative(utils::Array<double>& gradient) const
{
  getNonLinObjDerivative(gradient);
  // Limits the scaling to the entries just computed; whatever the caller keeps after them stays as
  // it is.
  utils::WrappingArray<double> decisionVariables(std::min(gradient.size, m_optProbDim.numDecVars), gradient.data);
  ScalingUtils::scaleGradient(decisionVariables, ScalingUtils::getScaling(m_objective),
                              padded(getDecisionVariableScalings(), decisionVariables.size));
}

void OptimizerSingleStageMetaData::addStatePenaltyDerivative(
    utils::Array<double>& gradient, std::shared_ptr<CsTripletMatrix> const& structure,
    CustomObjectiveUtils::CustomObjective::FillJacobian const& fill) const
{
  // Returning here also means that structure is not dereferenced without a state penalty, so it
  // need not exist then.
  if (!m_customObjective.hasStatePenalty()) {
    return;
  }
  // The columns map one to one onto the gradient: a structure with 3 columns gives {0, 1, 2}.
  const std::vector<unsigned> columns = SparseAssembly::iota(static_cast<std::size_t>(structure->get_matrix_ptr()->n));
  m_customObjective.addStatePenaltyDerivative(gradient, m_integratorMetaData,
                                              static_cast<int>(m_optProbDim.numNonLinConstraints), structure, columns,
                                              fill);
}

std::vector<ScalingUtils::Scaling> OptimizerSingleStageMetaData::getConstraintScalings() const
{
  // Element i belongs to constraint i and so to row i of this stage's block.
  return ScalingUtils::getScalings(m_constraints);
}

std::vector<ScalingUtils::Scaling> OptimizerSingleStageMetaData::getDecisionVariableScalings() const
{
  std::vector<Parameter::Ptr> decisionVariables;
  // Asked from the stage on each call, so the list follows its current decision variables, one
  // scaling per variable.
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  return ScalingUtils::getScalings(decisionVariables);
}
