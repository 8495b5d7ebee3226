/*
 * Hands out second-order results of a chain of stages, numbered across all of them. The public
 * getters for decision variables and constant parameters differ only in the columns they select;
 * two shared methods then fetch the integrator's flat vectors and let the single-stage class cut
 * the matrices out of them. A solver that takes the Hessian sparse instead asks for the structure
 * first and then for the values at those positions, which are read without building a matrix. The
 * integrator metadata must have completed a second-order sweep before values are requested.
 */
#include "optimizer_metadata/OptimizerMSMetaData2ndOrder.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "model/GenericEso.hpp"
#include "optimizer_metadata/OptimizerSSMetaData2ndOrder.hpp"

OptimizerMSMetaData2ndOrder::OptimizerMSMetaData2ndOrder(std::vector<std::shared_ptr<OptimizerSingleStageMetaData>> stages,
                                                         std::shared_ptr<IntegratorMSMetaData2ndOrder> integratorMetaData,
                                                         std::vector<bool> objectiveFlags)
    : OptimizerMultiStageMetaData(std::move(stages), integratorMetaData, std::move(objectiveFlags)),
      m_integratorMetaData2ndOrder(std::move(integratorMetaData))
{
}

OptimizerMSMetaData2ndOrder::~OptimizerMSMetaData2ndOrder() = default;

void OptimizerMSMetaData2ndOrder::getNonLinConstraintHessianDecVar(std::shared_ptr<CsTripletMatrix>& hessian) const
{
  std::vector<unsigned> columns;
  // Passing the number of stages, one past the last stage index, makes the previous stages cover
  // the whole chain.
  getDecVarIndicesOfPreviousStages(columns, static_cast<unsigned>(m_stages.size()));
  getNonLinConstraintHessian(hessian, columns);
}

void OptimizerMSMetaData2ndOrder::getNonLinConstraintHessianConstParam(std::shared_ptr<CsTripletMatrix>& hessian) const
{
  std::vector<unsigned> columns;
  getConstParamIndicesOfPreviousStages(columns, static_cast<unsigned>(m_stages.size()));
  getNonLinConstraintHessian(hessian, columns);
}

void OptimizerMSMetaData2ndOrder::getAdjointsDecVar(std::vector<double>& adjoints,
                                                    std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const
{
  std::vector<unsigned> columns;
  getDecVarIndicesOfPreviousStages(columns, static_cast<unsigned>(m_stages.size()));
  getAdjoints(adjoints, adjointSensitivities, columns);
}

void OptimizerMSMetaData2ndOrder::getAdjointsConstParam(std::vector<double>& adjoints,
                                                        std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const
{
  std::vector<unsigned> columns;
  getConstParamIndicesOfPreviousStages(columns, static_cast<unsigned>(m_stages.size()));
  getAdjoints(adjoints, adjointSensitivities, columns);
}

void OptimizerMSMetaData2ndOrder::getNonLinConstraintHessian(std::shared_ptr<CsTripletMatrix>& hessian,
                                                             std::vector<unsigned> const& columns) const
{
  std::vector<double> lagrangeDers;
  m_integratorMetaData2ndOrder->getLagrangeDers(lagrangeDers);
  std::vector<unsigned> rows;
  // The rows are the decision variables whichever columns were asked for, so the
  // constant-parameter Hessian is in general rectangular.
  getDecVarIndicesOfPreviousStages(rows, static_cast<unsigned>(m_stages.size()));
  OptimizerSSMetaData2ndOrder::hessianFromLagrangeDerivatives(hessian, rows, columns, lagrangeDers,
                                                              m_integratorMetaData->getNumSensitivityParameters());
}

void OptimizerMSMetaData2ndOrder::getAdjoints(std::vector<double>& adjoints,
                                              std::shared_ptr<CsTripletMatrix>& adjointSensitivities,
                                              std::vector<unsigned> const& columns) const
{
  std::vector<double> stageAdjoints;
  m_integratorMetaData2ndOrder->getAdjoints(stageAdjoints);
  OptimizerSSMetaData2ndOrder::adjointsFromStageAdjoints(
      adjoints, adjointSensitivities, columns, stageAdjoints,
      static_cast<unsigned>(m_integratorMetaData->getGenericEso()->getNumStates()),
      m_integratorMetaData->getNumSensitivityParameters());
}

bool OptimizerMSMetaData2ndOrder::getHessianDecVarStructure(std::vector<unsigned>& rows,
                                                           std::vector<unsigned>& columns) const
{
  rows.clear();
  columns.clear();
  auto const& mappings = m_integratorMetaData->getMappings();
  const unsigned numStages = static_cast<unsigned>(m_stages.size());
  // Each row runs from the start of its block to the diagonal. With 2, 1 and 2 decision variables
  // and only the second mapping decoupled, rows 0 to 2 start at column 0 and rows 3 and 4 at
  // column 3, giving 9 entries instead of the 15 of a full lower triangle.
  unsigned first = 0; // first decision variable of the current block
  unsigned count = 0; // decision variables so far
  for (unsigned k = 0; k < numStages; ++k) {
    // Mapping k - 1 joins stage k - 1 to stage k. An absent or null mapping separates them just as
    // a decoupled one does; the test for k > 0 keeps k - 1 from wrapping around.
    if (k > 0 && (k - 1 >= mappings.size() || !mappings[k - 1] || mappings[k - 1]->isDecoupled())) {
      first = count;
    }
    const unsigned own = m_stages[k]->getOptProbDim().numDecVars;
    for (unsigned r = count; r < count + own; ++r) {
      for (unsigned c = first; c <= r; ++c) {
        rows.push_back(r);
        columns.push_back(c);
      }
    }
    // Advanced only after the rows are written, since count is their first index. A stage without
    // decision variables adds no rows but can still begin a new block.
    count += own;
  }
  return true;
}

void OptimizerMSMetaData2ndOrder::getHessianDecVarValues(std::vector<unsigned> const& rows,
                                                        std::vector<unsigned> const& columns, double* values) const
{
  std::vector<unsigned> decVars;
  getDecVarIndicesOfPreviousStages(decVars, static_cast<unsigned>(m_stages.size()));
  std::vector<unsigned> parameterRows(rows.size()), parameterColumns(columns.size());
  for (std::size_t k = 0; k < rows.size() && k < columns.size(); ++k) {
    // Checked before the lookups below, which do not test their index themselves.
    if (rows[k] >= decVars.size() || columns[k] >= decVars.size()) {
      throw std::out_of_range("Second-order optimizer metadata: Hessian entry (" + std::to_string(rows[k]) + ", " +
                              std::to_string(columns[k]) + ") outside the " + std::to_string(decVars.size()) +
                              " decision variables");
    }
    // Solver positions count decision variables only, whereas the integrator numbers all
    // sensitivity parameters. With decVars = {0, 2, 5}, entry (2, 1) is read at parameters (5, 2).
    parameterRows[k] = decVars[rows[k]];
    parameterColumns[k] = decVars[columns[k]];
  }
  m_integratorMetaData2ndOrder->getLagrangeDers2ndOrderAt(parameterRows, parameterColumns, values);
}
