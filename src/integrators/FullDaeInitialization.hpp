#pragma once

#include <memory>
#include <vector>

#include "integrators/DaeInitialization.hpp"

// Solves all algebraic equations at once with a nonlinear solver, then the derivatives of the
// differential states with one linear solve of the mass matrix.
class FullDaeInitialization : public DaeInitialization
{
public:
  FullDaeInitialization() = default;
  FullDaeInitialization(std::shared_ptr<LinearSolver> const& linSolver,
                        std::shared_ptr<NonLinearSolver> const& nonLinSolver,
                        double maximumErrorTolerance);
  FullDaeInitialization(FullDaeInitialization const& other) = default;
  ~FullDaeInitialization() override = default;

  std::pair<int, double>
  initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const override;
  std::pair<int, double>
  initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const override;

  // Positions, in the model's Jacobian structure, of the entries whose column is one of the
  // given variables and whose row is one of the given equations, ascending.
  std::vector<int> getTripletIndices(std::shared_ptr<GenericEso> const& eso,
                                     utils::Array<int> const& algVarIndices,
                                     utils::Array<int> const& algEqnIndices) const;
  // Largest absolute value; 0.0 for an empty array, NaN when an element is NaN.
  double getMaxAbsError(utils::Array<double> const& values) const;

protected:
  // Status of a step from the solver's result and the maximum residual afterwards: a solver
  // failure gives 2 (other nonzero results pass on), a residual that is not finite 2, one above
  // the tolerance 3, otherwise 0.
  static int statusOf(int result, double err, double tolerance);
  // The maximum residual of an evaluation, NaN when the evaluation failed.
  double residualError(int evaluationStatus, utils::Array<double> const& residuals) const;

  std::shared_ptr<NonLinearSolver> m_nonLinSolver;
  std::shared_ptr<LinearSolver> m_linSolver;
  double m_maxErrorTolerance = 0.0;
};
