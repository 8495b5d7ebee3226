/*
 * Turns the numeric types of the input records into solver and initialization objects. The main
 * path creates both solvers first, checks them only if the chosen initialization uses them, and
 * then passes them as shared pointers to the matching create method. An unknown solver type first
 * appears as a null pointer and becomes an exception only for a full or block initialization,
 * while an unknown initialization type comes back to the caller as null.
 */
#include "integrators/DaeInitializationFactory.hpp"

#include <stdexcept>
#include <string>

#include "integrators/BlockDaeInitialization.hpp"
#include "integrators/CMinPackSolver.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/FullDaeInitialization.hpp"
#include "integrators/KLUSolver.hpp"

namespace {

// Guards the create methods that can be called directly with solvers from elsewhere. It cannot
// tell which solver is missing or why, so its message is more general than those of
// createDaeInitialization, which knows the requested types.
void requireSolvers(std::shared_ptr<LinearSolver> const& linearSolver,
                    std::shared_ptr<NonLinearSolver> const& nonLinearSolver)
{
  if (!linearSolver || !nonLinearSolver) {
    throw std::invalid_argument(
        "DaeInitializationFactory: a full or block DAE initialization needs a linear and a nonlinear solver");
  }
}

}  // namespace

LinearSolver* LinearSolverFactory::createLinearSolver(FactoryInput::LinearSolverInput const& input) const
{
  return input.type == 0 ? createKLUSolver() : nullptr;
}

KLUSolver* LinearSolverFactory::createKLUSolver() const
{
  return new KLUSolver();
}

NonLinearSolver*
NonLinearSolverFactory::createNonLinearSolver(FactoryInput::NonLinearSolverInput const& input) const
{
  return input.type == 0 ? createCMinPackSolver(input) : nullptr;
}

CMinPackSolver* NonLinearSolverFactory::createCMinPackSolver(FactoryInput::NonLinearSolverInput const& input) const
{
  return new CMinPackSolver(input.tolerance);
}

DaeInitialization* DaeInitializationFactory::createNoDaeInitialization() const
{
  return new NoDaeInitialization();
}

DaeInitialization* DaeInitializationFactory::createFmiDaeInitialization() const
{
  return new FmiDaeInitialization();
}

DaeInitialization*
DaeInitializationFactory::createFullDaeInitialization(std::shared_ptr<LinearSolver> const& linearSolver,
                                                      std::shared_ptr<NonLinearSolver> const& nonLinearSolver,
                                                      double maximumErrorTolerance) const
{
  requireSolvers(linearSolver, nonLinearSolver);
  return new FullDaeInitialization(linearSolver, nonLinearSolver, maximumErrorTolerance);
}

DaeInitialization*
DaeInitializationFactory::createBlockDaeInitialization(std::shared_ptr<LinearSolver> const& linearSolver,
                                                       std::shared_ptr<NonLinearSolver> const& nonLinearSolver,
                                                       double maximumErrorTolerance) const
{
  requireSolvers(linearSolver, nonLinearSolver);
  return new BlockDaeInitialization(linearSolver, nonLinearSolver, maximumErrorTolerance);
}

DaeInitialization*
DaeInitializationFactory::createDaeInitialization(FactoryInput::DaeInitializationInput const& input) const
{
  // The temporary factories live until the call returns, and the solvers they create hold no
  // reference to them.
  return createDaeInitialization(LinearSolverFactory(), NonLinearSolverFactory(), input);
}

DaeInitialization* DaeInitializationFactory::createDaeInitialization(LinearSolverFactory const& linearFactory,
                                                                    NonLinearSolverFactory const& nonLinearFactory,
                                                                    FactoryInput::DaeInitializationInput const& input) const
{
  // Taking ownership at once means that a solver is released if a check below throws or the chosen
  // initialization does not take it.
  const std::shared_ptr<LinearSolver> linearSolver(linearFactory.createLinearSolver(input.linSolver));
  const std::shared_ptr<NonLinearSolver> nonLinearSolver(nonLinearFactory.createNonLinearSolver(input.nonLinSolver));
  // With linear solver type 5, initialization type 1 throws and names the 5, whereas type 3
  // ignores the null solver and succeeds. If both solvers are missing, only the linear one is
  // reported.
  const bool needsSolvers = input.type == 1 || input.type == 2;
  if (needsSolvers && !linearSolver) {
    throw std::invalid_argument("DaeInitializationFactory: no linear solver for linear solver type " +
                                std::to_string(input.linSolver.type));
  }
  if (needsSolvers && !nonLinearSolver) {
    throw std::invalid_argument("DaeInitializationFactory: no nonlinear solver for nonlinear solver type " +
                                std::to_string(input.nonLinSolver.type));
  }
  switch (input.type) {
  case 0:
    return createNoDaeInitialization();
  case 1:
    return createFullDaeInitialization(linearSolver, nonLinearSolver, input.maximumErrorTolerance);
  case 2:
    return createBlockDaeInitialization(linearSolver, nonLinearSolver, input.maximumErrorTolerance);
  case 3:
    return createFmiDaeInitialization();
  // Reached for any type outside 0 to 3, for example 4; no exception is raised, so the caller must
  // test the result.
  default:
    return nullptr;
  }
}
