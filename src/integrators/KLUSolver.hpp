#pragma once

#include "integrators/DaeInitialization.hpp"

// Sparse LU solve by KLU; every call analyses and factorizes anew. Entries given more than once
// are summed; a system of order 0 is solved by doing nothing.
class KLUSolver : public LinearSolver
{
public:
  KLUSolver() = default;
  ~KLUSolver() override = default;
  int solve(std::shared_ptr<CsTripletMatrix> const& matrix,
            utils::Array<double>& rhs) const override;
};
