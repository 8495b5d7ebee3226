/*
 * Neither initialization here needs a solver: one leaves the model untouched, the other hands each
 * step to the model itself.
 */
#include "integrators/DaeInitialization.hpp"

#include "model/GenericEso.hpp"

std::pair<int, double>
NoDaeInitialization::initializeAlgebraicVariables(std::shared_ptr<GenericEso> const&) const
{
  return {1, 0.0};
}

std::pair<int, double>
NoDaeInitialization::initializeDaeDerivatives(std::shared_ptr<GenericEso> const&) const
{
  return {1, 0.0};
}

std::pair<int, double>
FmiDaeInitialization::initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const
{
  eso->solveAlgebraicEquations();
  // The 0.0 is a constant, not a measured residual, so callers cannot judge accuracy from it.
  return {0, 0.0};
}

std::pair<int, double>
FmiDaeInitialization::initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const
{
  eso->solveDifferentialEquations();
  return {0, 0.0};
}
