#pragma once

#include <memory>
#include <vector>

#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"

// The second-order quantities of one stage after a second-order reverse sweep of its integrator
// metadata: Hessians of the Lagrangian (one row per decision variable, one column per decision
// variable or constant parameter), the first-order state adjoints and the second-order adjoints.
// Every matrix handed back is a new full sorted matrix, entry r * (columns) + c being (r, c).
//
// Indices beyond the sensitivity parameters, or vectors of the integrator metadata too short for
// them (no second-order sweep yet), are refused with std::out_of_range.
class OptimizerSSMetaData2ndOrder : public virtual OptimizerMetaData2ndOrder,
                                    public virtual OptimizerSingleStageMetaData
{
public:
  typedef std::shared_ptr<OptimizerSSMetaData2ndOrder> Ptr;

  explicit OptimizerSSMetaData2ndOrder(std::shared_ptr<IntegratorSSMetaData2ndOrder> const& integratorMetaData);

  void getNonLinConstraintHessianDecVar(std::shared_ptr<CsTripletMatrix>& hessian) const override;
  void getNonLinConstraintHessianConstParam(std::shared_ptr<CsTripletMatrix>& hessian) const override;
  void getAdjointsDecVar(std::vector<double>& adjoints,
                         std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const override;
  void getAdjointsConstParam(std::vector<double>& adjoints,
                             std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const override;
  ~OptimizerSSMetaData2ndOrder() override;

  // Rows: the decision variables; columns: the given sensitivity parameters.
  virtual void getNonLinConstraintHessian(std::shared_ptr<CsTripletMatrix>& hessian,
                                          std::vector<unsigned> const& columns) const;
  // adjoints: the states' first-order adjoints; adjointSensitivities: one row per state, one
  // column per given sensitivity parameter (the second-order adjoint of the state along it).
  virtual void getAdjoints(std::vector<double>& adjoints, std::shared_ptr<CsTripletMatrix>& adjointSensitivities,
                           std::vector<unsigned>& columns) const;

  // Not available in second order: std::logic_error.
  void setAndEnableCustomObjective(double originalObjectiveFactor, double parameterPenaltyFactor,
                                   std::vector<CustomObjectiveUtils::ParameterizationRequest> const& requests,
                                   CustomObjectiveUtils::ParameterPenaltyFunction const& penalty) override;

  // A full numRows x |columns| matrix, entry (j, k) = values[j * rowStride + columns[k]].
  static void extractValuesToMatrix(std::shared_ptr<CsTripletMatrix>& matrix, std::vector<unsigned> const& columns,
                                    unsigned numRows, unsigned rowStride, std::vector<double> const& values);
  // A full |rows| x |columns| matrix, entry (i, k) = values[rows[i] * rowStride + columns[k]].
  static void extractValuesToMatrix(std::shared_ptr<CsTripletMatrix>& matrix, std::vector<unsigned> const& columns,
                                    std::vector<unsigned> const& rows, unsigned rowStride,
                                    std::vector<double> const& values);

  // The read-outs shared with the multi-stage class. L: the Lagrange derivatives (np first-order
  // entries, then np rows of np); A: the adjoints (nS first-order entries, then one block of nS
  // per sensitivity parameter, as the second-order integrator metadata keeps them).
  static void hessianFromLagrangeDerivatives(std::shared_ptr<CsTripletMatrix>& hessian,
                                             std::vector<unsigned> const& rows, std::vector<unsigned> const& columns,
                                             std::vector<double> const& lagrangeDers, unsigned numParameters);
  static void adjointsFromStageAdjoints(std::vector<double>& adjoints,
                                        std::shared_ptr<CsTripletMatrix>& adjointSensitivities,
                                        std::vector<unsigned> const& columns, std::vector<double> const& stageAdjoints,
                                        unsigned numStates, unsigned numParameters);

protected:
  std::shared_ptr<IntegratorSSMetaData2ndOrder> m_integratorMetaData2ndOrder;
};
