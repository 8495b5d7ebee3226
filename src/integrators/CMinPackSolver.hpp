#pragma once

#include <memory>
#include <vector>

#include "foundation/Array.hpp"
#include "integrators/DaeInitialization.hpp"

// Solves a square algebraic subsystem of the model with Powell's hybrid method (cminpack's
// hybrj) and a Jacobian assembled from the model's entries. The callback gets the model and the
// index lists of its solve through hybrj's user pointer, so solves on several threads (and a
// solve started from a model evaluation) do not disturb each other. While a solve runs, its
// subsystem is also published in the static members, which a process-wide mutex guards.
// Failing evaluations are announced on standard output.
class CMinPackSolver : public NonLinearSolver
{
public:
  explicit CMinPackSolver(double tolerance = 1e-10);
  ~CMinPackSolver() override = default;

  // Returns 1 when hybrj reports improper input, a tolerance too small to make progress or a
  // failed model evaluation (and for index lists of unequal lengths or triplet positions outside
  // the model's structure), 0 otherwise: the caller judges the result by its residuals. x holds the final estimate, and
  // the model holds it too. An exception of the model passes through once hybrj has returned.
  int solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
            utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
            utils::Array<unsigned int> const& tripletIndices) override;
  // Works on the subsystem alone (no read of the model's structure, a Jacobian of the subsystem's
  // size): what the block initialization calls for each block. Returns 1 also when the entry lists
  // are not as long as tripletIndices.
  int solveWithEntries(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                       utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                       utils::Array<unsigned int> const& tripletIndices, utils::Array<int> const& entryRows,
                       utils::Array<int> const& entryColumns) override;

  struct SolveContext;

  // Callback of hybrj: iflag 1 residuals into fvec, iflag 2 the dense Jacobian into fjac
  // (column-major, leading dimension ldfjac). Returns -1 after a failed evaluation, else 1.
  // p is the context of the running solve; without one the published subsystem is used.
  static int FuncJac(void* p, int n, double const* x, double* fvec, double* fjac, int ldfjac, int iflag);

  static std::weak_ptr<GenericEso> m_staticGenEso;
  static utils::WrappingArray<int const> m_staticAlgEqnIndices;
  static utils::WrappingArray<int const> m_staticAlgVarIndices;
  static utils::WrappingArray<int const> m_staticTripletIndices;
  static utils::WrappingArray<int> m_staticRowJacIndices;
  static utils::WrappingArray<int> m_staticColJacIndices;

protected:
  // hybrj on the subsystem whose numTriplets entries are at the model positions `triplets`, in
  // rows `rows` and columns `columns` (each at least one element long).
  int solveSubsystem(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                     utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                     unsigned numTriplets, std::vector<int>& triplets, std::vector<int>& rows,
                     std::vector<int>& columns);
  static int evaluate(SolveContext const& context, int n, double const* x, double* fvec, double* fjac, int ldfjac,
                      int iflag);

  double m_tolerance;
};
