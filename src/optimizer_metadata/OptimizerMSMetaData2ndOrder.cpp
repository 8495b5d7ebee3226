#include "optimizer_metadata/OptimizerMSMetaData2ndOrder.hpp"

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
