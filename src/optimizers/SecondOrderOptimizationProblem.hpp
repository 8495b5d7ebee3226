#pragma once

#include <memory>
#include <vector>

#include "optimizers/OptimizationProblem.hpp"

// The problem for solvers with exact second derivatives. Values and first derivatives come from
// the forward sweep of a reverse integrator; Hessians and adjoints from its reverse sweep, which
// runs at most once per set of multipliers and only after a successful forward sweep.
class SecondOrderOptimizationProblem : public FirstOrderOptimizationProblem
{
public:
  SecondOrderOptimizationProblem(std::shared_ptr<GenericIntegratorReverse> const& integrator,
                                 std::shared_ptr<OptimizerMetaData2ndOrder> const& metaData, bool minimize);
  ~SecondOrderOptimizationProblem() override;

  int getOptimizationOrder() const override;
  // Dense matrices in the metadata's row and column order, without a sign change.
  ResultFlag getNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian) override;
  ResultFlag getNonLinConstraintHessianConstParam(std::vector<std::vector<double>>& hessian) override;
  ResultFlag getAdjointsDecVar(std::vector<double>& values, std::vector<std::vector<double>>& matrix) override;
  ResultFlag getAdjointsConstParam(std::vector<double>& values, std::vector<std::vector<double>>& matrix) override;
  // The metadata's structure, and its values scaled as getScaledNonLinConstraintHessianDecVar
  // scales the dense Hessian.
  bool getHessianDecVarStructure(std::vector<unsigned>& rows, std::vector<unsigned>& columns) const override;
  ResultFlag getScaledHessianDecVarValues(std::vector<unsigned> const& rows, std::vector<unsigned> const& columns,
                                          double* values) override;
  // The forward sweep only.
  void apply_new_x() override;

  // Runs the reverse sweep when multipliers were set since the last one and the forward sweep
  // succeeded; when a reverse sweep followed that forward sweep already, the forward sweep runs
  // again first (the point is the same).
  void applyNewLagrange();

protected:
  // Forward and reverse sweep brought up to date; true when the forward sweep succeeded.
  bool sweepsReady();

  std::shared_ptr<OptimizerMetaData2ndOrder> m_optimizerMetaData2ndOrder;
  std::shared_ptr<GenericIntegratorReverse> m_integratorReverse;

private:
  std::vector<double> m_scaleFactors;
  // A reverse sweep ran since the last forward sweep.
  bool m_sweptSinceForward = false;
};
