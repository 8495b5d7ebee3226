#pragma once

#include <memory>

#include "records/FactoryInput.hpp"

class DaeInitialization;
class LinearSolver;
class NonLinearSolver;
class KLUSolver;
class CMinPackSolver;

// The factories return new objects that the caller owns; an unknown type gives a null pointer.

// Solver type 0: KLUSolver.
class LinearSolverFactory
{
public:
  virtual ~LinearSolverFactory() = default;
  virtual LinearSolver* createLinearSolver(FactoryInput::LinearSolverInput const& input) const;
  KLUSolver* createKLUSolver() const;
};

// Solver type 0: CMinPackSolver with the input's tolerance.
class NonLinearSolverFactory
{
public:
  virtual ~NonLinearSolverFactory() = default;
  virtual NonLinearSolver* createNonLinearSolver(FactoryInput::NonLinearSolverInput const& input) const;
  CMinPackSolver* createCMinPackSolver(FactoryInput::NonLinearSolverInput const& input) const;
};

// Initialization type 0 NO, 1 FULL, 2 BLOCK, 3 FMI. FULL and BLOCK need both solvers: without
// one, std::invalid_argument names what is missing.
class DaeInitializationFactory
{
public:
  DaeInitialization* createNoDaeInitialization() const;
  DaeInitialization* createFmiDaeInitialization() const;
  DaeInitialization* createFullDaeInitialization(std::shared_ptr<LinearSolver> const& linearSolver,
                                                 std::shared_ptr<NonLinearSolver> const& nonLinearSolver,
                                                 double maximumErrorTolerance) const;
  DaeInitialization* createBlockDaeInitialization(std::shared_ptr<LinearSolver> const& linearSolver,
                                                  std::shared_ptr<NonLinearSolver> const& nonLinearSolver,
                                                  double maximumErrorTolerance) const;
  // With the default solver factories.
  DaeInitialization* createDaeInitialization(FactoryInput::DaeInitializationInput const& input) const;
  // Creates both solvers for every type; those the initialization does not keep are released.
  DaeInitialization* createDaeInitialization(LinearSolverFactory const& linearFactory,
                                             NonLinearSolverFactory const& nonLinearFactory,
                                             FactoryInput::DaeInitializationInput const& input) const;
};
