#pragma once

#include <memory>
#include <utility>

#include "foundation/Array.hpp"

class GenericEso;
class CsTripletMatrix;

// Consistent initialization of a stage's model before it is integrated. Both steps return
// (status, maximum residual): status 0 done, 1 nothing done, 2 a solver failed, 3 the solver
// finished but the maximum residual is above the tolerance.
class DaeInitialization
{
public:
  virtual ~DaeInitialization() = default;
  virtual std::pair<int, double>
  initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const = 0;
  virtual std::pair<int, double>
  initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const = 0;
};

// Sparse square solve in place: rhs in, solution out. Returns 0 on success, 1 on failure.
class LinearSolver
{
public:
  virtual ~LinearSolver() = default;
  virtual int solve(std::shared_ptr<CsTripletMatrix> const& matrix,
                    utils::Array<double>& rhs) const = 0;
};

// Solves the algebraic subsystem given by equation and variable indices of the model; x holds
// the start values in and the final estimate out. tripletIndices are the positions, in the
// model's Jacobian structure, of the subsystem's entries. Returns 0 on success, 1 on failure.
class NonLinearSolver
{
public:
  virtual ~NonLinearSolver() = default;
  virtual int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                    utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                    utils::Array<unsigned int> const& tripletIndices) = 0;
  // The same with each entry's row and column, as the caller read them from the model's structure:
  // a solver need not read the whole structure again for each subsystem. The default ignores them.
  virtual int solveWithEntries(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                               utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                               utils::Array<unsigned int> const& tripletIndices,
                               utils::Array<int> const& entryRows, utils::Array<int> const& entryColumns)
  {
    static_cast<void>(entryRows);
    static_cast<void>(entryColumns);
    return solve(eso, x, algEqnIndices, algVarIndices, tripletIndices);
  }
};

// Does nothing: both steps return (1, 0.0).
class NoDaeInitialization : public DaeInitialization
{
public:
  std::pair<int, double>
  initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const override;
  std::pair<int, double>
  initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const override;
};

// Leaves the work to the model's own solve operations (FMUs initialize themselves).
class FmiDaeInitialization : public DaeInitialization
{
public:
  std::pair<int, double>
  initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const override;
  std::pair<int, double>
  initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const override;
};
