// Set-up of the single-stage NLP: registration of constraints and objective with the stage, the
// problem dimensions and the three Jacobian structures.
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"

#include <algorithm>

OptimizerSingleStageMetaData::OptimizerSingleStageMetaData() = default;

OptimizerSingleStageMetaData::OptimizerSingleStageMetaData(
    std::shared_ptr<IntegratorSingleStageMetaData> const& integratorMetaData)
    : m_integratorMetaData(integratorMetaData)
{
}

OptimizerSingleStageMetaData::~OptimizerSingleStageMetaData() = default;

// Works on the stored copies because addConstraint writes the time index back into them. Call it
// before setObjective, whose position is the number of constraints stored at that moment.
void OptimizerSingleStageMetaData::setConstraints(std::vector<StatePointConstraint> const& constraints)
{
  m_constraints = constraints;
  for (std::size_t i = 0; i < m_constraints.size(); ++i) {
    addConstraint(m_constraints[i], static_cast<unsigned>(i));
  }
}

// The position is the constraint's row in the Jacobian; calculateNonLinJacDecVarStructure finds it
// again in the records' constraintPositions. The time index is known only after registration,
// hence the write-back.
void OptimizerSingleStageMetaData::addConstraint(StatePointConstraint& constraint, unsigned position)
{
  const unsigned timeIndex = m_integratorMetaData->addNonlinearConstraint(
      constraint.getEsoIndex(), position, constraint.getTime(), constraint.getLagrangeMultiplier());
  constraint.setTimeIndex(timeIndex);
}

// Takes the first position after the constraints: with three of them at 0 to 2 the objective gets
// 3. Readers of the records tell it from a constraint by this, so the number of constraints must
// not change afterwards.
void OptimizerSingleStageMetaData::setObjective(StatePointConstraint const& objective)
{
  m_objective = objective;
  const unsigned timeIndex = m_integratorMetaData->addNonlinearConstraint(
      m_objective.getEsoIndex(), static_cast<unsigned>(m_constraints.size()), 1.0, m_objective.getLagrangeMultiplier());
  m_objective.setTimeIndex(timeIndex);
}

StatePointConstraint OptimizerSingleStageMetaData::getObjectiveData() const { return m_objective; }

IntegratorMetaData::IntOptData OptimizerSingleStageMetaData::getIntegrationOptData() const
{
  return m_integratorMetaData->getIntOptData();
}

// Passes on a reference, unlike getIntegrationOptData, which returns a copy; the result must not
// be kept beyond the life of the integrator metadata.
IntegratorMetaData::IntOptData const& OptimizerSingleStageMetaData::getIntegrationOptDataView() const
{
  return m_integratorMetaData->getIntOptDataView();
}

// Call after the constraints and the objective are set. The counts come first because the
// structure calculations below use them as matrix sizes. Parameters that are not decision
// variables count as constant: 7 sensitivity parameters with 5 decision variables leave 2.
void OptimizerSingleStageMetaData::calculateOptimizerProblemDimensions()
{
  m_optProbDim.numLinConstraints = 0;
  m_optProbDim.numDecVars = m_integratorMetaData->getNumDecisionVariables();
  m_optProbDim.numConstParams = m_integratorMetaData->getNumSensitivityParameters() - m_optProbDim.numDecVars;
  m_optProbDim.numNonLinConstraints = static_cast<unsigned>(m_constraints.size());
  m_optProbDim.objectiveEsoIndex = static_cast<int>(m_objective.getEsoIndex());
  m_integratorMetaData->setIntOptData();
  const IntegratorMetaData::IntOptData data = m_integratorMetaData->getIntOptData();
  // A single stage uses only the first element; without any records the structure has the right
  // size but no entries.
  calculateNonLinJacDecVarStructure(data.empty() ? Records() : data.front());
  calculateNonLinJacConstParStructure();
  calculateLinJacStructure();
  // Has to follow calculateLinJacStructure, which settles the number of linear constraints.
  // Multipliers already present keep their values and new ones start at zero.
  m_linConstraintMultipliers.resize(m_optProbDim.numLinConstraints, 0.0);
}

// Builds the pattern from the records: each constraint in a record is paired with every decision
// variable active in it. A record with position 1 and decVarIndices {0, -1, 2} yields the entries
// (1, 0) and (1, 2).
void OptimizerSingleStageMetaData::calculateNonLinJacDecVarStructure(Records const& records)
{
  // Entries past the constraints' rows: the objective's.
  const std::size_t constraintRows = m_constraints.size();
  std::vector<int> rows;
  std::vector<int> cols;
  for (auto const& [timeIndex, record] : records) {
    if (record.numSensParams == 0) {
      continue;
    }
    const std::size_t columns = std::min<std::size_t>(record.numSensParams, record.decVarIndices.size());
    for (std::size_t j = 0; j < record.esoIndices.size() && j < record.constraintPositions.size(); ++j) {
      if (record.constraintPositions[j] >= constraintRows) {
        continue;
      }
      for (std::size_t k = 0; k < columns; ++k) {
        // A negative index means that the parameter has no decision variable column.
        if (record.decVarIndices[k] >= 0) {
          rows.push_back(static_cast<int>(record.constraintPositions[j]));
          cols.push_back(record.decVarIndices[k]);
        }
      }
    }
  }
  constructSparseCooMatrix(m_optProbDim.nonLinJacDecVarStructure, rows, cols, m_optProbDim.numNonLinConstraints,
                           m_optProbDim.numDecVars);
}

// No sparsity is exploited here: every constraint is given an entry for every constant parameter.
void OptimizerSingleStageMetaData::calculateNonLinJacConstParStructure()
{
  constructFullCooMatrix(m_optProbDim.nonLinJacConstParStructure, m_optProbDim.numNonLinConstraints,
                         m_optProbDim.numConstParams);
}

// Builds at most one linear row, with coefficient 1 for each duration that is a decision variable,
// so the row evaluates to the sum of the free durations.
void OptimizerSingleStageMetaData::calculateLinJacStructure()
{
  std::vector<Parameter::Ptr> sensitivityParameters;
  std::vector<DurationParameter::Ptr> durations;
  m_integratorMetaData->getSensitivityParameters(sensitivityParameters);
  m_integratorMetaData->getDurationParameters(durations);

  SparseAssembly::Triplets entries;
  for (auto const& d : durations) {
    if (!d->getIsDecisionVariable()) {
      continue;
    }
    // The position of the duration among the decision variables.
    const int index = d->getParameterIndex();
    // Starts from the index among all sensitivity parameters and drops by one for each earlier one
    // that is not a decision variable. A duration at index 2 behind one decision variable and one
    // constant parameter lands in column 1.
    int column = index;
    for (int p = 0; p < index && p < static_cast<int>(sensitivityParameters.size()); ++p) {
      if (!sensitivityParameters[static_cast<std::size_t>(p)]->getIsDecisionVariable()) {
        --column;
      }
    }
    entries.add(0, column, 1.0);
  }
  // Without a free duration there is no linear constraint, and the matrix gets zero rows. The
  // count must be set before makeSorted uses it.
  m_optProbDim.numLinConstraints = entries.size() == 0 ? 0u : 1u;
  m_optProbDim.linJacStructure = SparseAssembly::makeSorted(entries, m_optProbDim.numLinConstraints,
                                                            m_optProbDim.numDecVars);
}

// Pairs rows[k] with cols[k]; if the lengths differ, the surplus of the longer vector is ignored.
// No values are given because only the pattern matters.
void OptimizerSingleStageMetaData::constructSparseCooMatrix(std::shared_ptr<CsTripletMatrix>& matrix,
                                                            std::vector<int> rows, std::vector<int> cols,
                                                            unsigned numRows, unsigned numCols)
{
  SparseAssembly::Triplets entries;
  for (std::size_t k = 0; k < rows.size() && k < cols.size(); ++k) {
    entries.add(rows[k], cols[k]);
  }
  matrix = SparseAssembly::makeSorted(entries, numRows, numCols);
}

// Callers such as fillFullMatrix write values directly at r * numCols + c, so the row-by-row order
// of the entries must be kept.
void OptimizerSingleStageMetaData::constructFullCooMatrix(std::shared_ptr<CsTripletMatrix>& matrix,
                                                          unsigned numRows, unsigned numCols)
{
  SparseAssembly::Triplets entries;
  entries.appendDense(0, static_cast<int>(numRows), 0, static_cast<int>(numCols));
  matrix = SparseAssembly::makeSorted(entries, numRows, numCols);
}
