#pragma once

#include <memory>
#include <vector>

#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "optimizer_metadata/OptimizerMultiStageMetaData.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"

// The second-order quantities of a chain of stages after a second-order reverse sweep, with the
// parameters numbered across the stages: Hessians of the Lagrangian (one row per decision variable
// of the problem), the first-order adjoints of the states of the stage the integrator metadata
// stands at (the first, after a sweep) and their second-order adjoints. Matrices and failures as
// for OptimizerSSMetaData2ndOrder.
class OptimizerMSMetaData2ndOrder : public virtual OptimizerMetaData2ndOrder,
                                    public virtual OptimizerMultiStageMetaData
{
public:
  typedef std::shared_ptr<OptimizerMSMetaData2ndOrder> Ptr;

  OptimizerMSMetaData2ndOrder(std::vector<std::shared_ptr<OptimizerSingleStageMetaData>> stages,
                              std::shared_ptr<IntegratorMSMetaData2ndOrder> integratorMetaData,
                              std::vector<bool> objectiveFlags);

  void getNonLinConstraintHessianDecVar(std::shared_ptr<CsTripletMatrix>& hessian) const override;
  void getNonLinConstraintHessianConstParam(std::shared_ptr<CsTripletMatrix>& hessian) const override;
  void getAdjointsDecVar(std::vector<double>& adjoints,
                         std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const override;
  void getAdjointsConstParam(std::vector<double>& adjoints,
                             std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const override;
  ~OptimizerMSMetaData2ndOrder() override;

  virtual void getNonLinConstraintHessian(std::shared_ptr<CsTripletMatrix>& hessian,
                                          std::vector<unsigned> const& columns) const;
  virtual void getAdjoints(std::vector<double>& adjoints, std::shared_ptr<CsTripletMatrix>& adjointSensitivities,
                           std::vector<unsigned> const& columns) const;

  // Block-sparse: decision variables of stages that a decoupled mapping separates (multiple
  // shooting) share no entry; the stages between two such mappings form one dense block.
  bool getHessianDecVarStructure(std::vector<unsigned>& rows, std::vector<unsigned>& columns) const override;
  // Read off the stages' second-order Lagrange derivatives entry by entry.
  void getHessianDecVarValues(std::vector<unsigned> const& rows, std::vector<unsigned> const& columns,
                              double* values) const override;

protected:
  std::shared_ptr<IntegratorMSMetaData2ndOrder> m_integratorMetaData2ndOrder;
};
