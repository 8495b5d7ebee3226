#pragma once

#include <memory>
#include <vector>

#include "integrators/FullDaeInitialization.hpp"

class CsCscMatrix;

// Splits the algebraic subsystem by the Dulmage-Mendelsohn decomposition of its sparsity
// structure into blocks and solves them from the last to the first, each with the nonlinear
// solver, so that every block sees the variables of the blocks after it already settled. The
// derivative step is that of the full initialization.
class BlockDaeInitialization : public FullDaeInitialization
{
public:
  BlockDaeInitialization() = default;
  BlockDaeInitialization(std::shared_ptr<LinearSolver> const& linSolver,
                         std::shared_ptr<NonLinearSolver> const& nonLinSolver,
                         double maximumErrorTolerance);
  ~BlockDaeInitialization() override = default;

  // Throws std::runtime_error when the numbers of algebraic variables and equations differ or
  // when a block has no Jacobian entry; the blocks solved before keep their values.
  std::pair<int, double>
  initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const override;

  using FullDaeInitialization::getTripletIndices;
  // Values of the entries (rows[i], columns[j]) of a Jacobian whose values are the entries'
  // positions, row by row; pairs without an entry are left out.
  std::vector<int> getTripletIndices(std::shared_ptr<CsCscMatrix> const& jacobian,
                                     utils::Array<int> const& rows,
                                     utils::Array<int> const& columns) const;
};
