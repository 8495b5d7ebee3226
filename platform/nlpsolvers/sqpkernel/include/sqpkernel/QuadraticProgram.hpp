#pragma once

// Dense strictly convex quadratic programs
//   min 1/2 x'Gx + a'x   subject to   C_i x >= b_i  (or C_i x = b_i where equality[i]),
// solved by the dual active-set method of Goldfarb and Idnani: it starts from the unconstrained
// minimum and adds violated constraints one at a time, so it needs no feasible start and detects
// infeasibility.

#include <vector>

#include <Eigen/Dense>

namespace sqpkernel
{
enum class QpStatus
{
  Optimal,
  Infeasible,
  // G not positive definite, linearly dependent equalities, or no progress.
  Failed
};

struct QpProblem
{
  Eigen::MatrixXd G;
  Eigen::VectorXd a;
  Eigen::MatrixXd C; // one constraint normal per row
  Eigen::VectorXd b;
  std::vector<bool> equality;
};

struct QpSolution
{
  QpStatus status = QpStatus::Failed;
  Eigen::VectorXd x;
  // One per constraint: G x + a = C' u, u >= 0 for the inequalities, 0 for inactive ones.
  Eigen::VectorXd u;
};

QpSolution solveQp(QpProblem const& qp);
} // namespace sqpkernel
