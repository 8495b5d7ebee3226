#pragma once

// A small dense SQP method for the solver stand-ins:
//   min f(x)  subject to  xl <= x <= xu,  cl <= c(x) <= cu.
// Each iteration solves the QP of a quadratic model (damped BFGS, or the exact Hessian of the
// Lagrangian made positive definite) with the linearized rows, in elastic form when the
// linearization is inconsistent, and searches along its step on the l1 merit function
// f + rho * violation, with a second-order correction of the first trial step.
//
// Multiplier convention: the Lagrangian is f - lambda'c - z'x, so at a solution
// grad f - J'lambda - z = 0 with lambda_i >= 0 (z_j >= 0) where a lower bound is active and
// <= 0 where an upper bound is active.

#include <string>
#include <vector>

namespace sqpkernel
{
enum class Evaluation
{
  Ok,
  // Not defined at this point: the method steps back.
  Failed,
  // The caller asks to stop now.
  Stop
};

enum class Status
{
  Optimal,
  Infeasible,
  IterationLimit,
  CannotImprove,
  Unbounded,
  // The functions failed at the start or on every try of a step.
  EvaluationFailed,
  Stopped,
  QpFailure
};

struct Problem
{
  int n = 0;
  int m = 0;
  std::vector<double> xl, xu; // n
  std::vector<double> cl, cu; // m
  std::vector<bool> linearRow; // m; only tells linear from nonlinear infeasibility
};

struct Settings
{
  int maxIterations = 100;
  double optimalityTolerance = 1e-8;
  double feasibilityTolerance = 1e-8;
  // Bounds at or beyond this size are absent.
  double infiniteBound = 1e20;
  // Largest step, in the infinity norm; relative: times max(1, |x|).
  double stepLimit = 2.0;
  bool relativeStepLimit = true;
  // A feasible point with f at or below this ends the run as unbounded.
  double objectiveLowerLimit = -1e300;
  bool exactHessian = false;
  // Evaluations that may fail in a row before the run ends.
  int maxFailedEvaluations = 20;
};

struct IterationReport
{
  int iteration = 0;
  double objective = 0.0;
  double infeasibility = 0.0; // largest relative violation
  double optimality = 0.0;    // relative stationarity with the QP multipliers
  double step = 0.0;          // step length of the previous iteration
  double penalty = 0.0;
  int evaluations = 0;
  bool elastic = false;
};

// The functions of the problem. gradients() is called only at the point of the last values()
// call; hessian() only with exactHessian (row-major n x n Hessian of the Lagrangian).
class Model
{
public:
  virtual ~Model();
  virtual Evaluation values(const double* x, double& f, double* c) = 0;
  virtual Evaluation gradients(const double* x, double* g, double* jacobianRowMajor) = 0;
  virtual Evaluation hessian(const double* x, const double* z, const double* lambda, double* h);
  // Once per iteration, before its step; false stops the run.
  virtual bool iteration(IterationReport const& report);
};

struct Result
{
  Status status = Status::QpFailure;
  std::vector<double> x, c, g, jacobian; // at x (jacobian row-major m x n)
  std::vector<double> lambda, z;
  std::vector<double> hessian; // the last quadratic model, row-major n x n
  double f = 0.0;
  int iterations = 0;
  int evaluations = 0;
  double infeasibility = 0.0;
  double optimality = 0.0;
  // Infeasible: every row still violated is linear.
  bool linearInfeasibility = false;
};

Result solve(Problem const& problem, Model& model, std::vector<double> const& x0, Settings const& settings);

enum class DerivativeCheck
{
  Correct,
  WrongObjectiveGradient,
  WrongConstraintJacobian,
  EvaluationFailed
};

// Compares the derivatives at x with forward differences.
DerivativeCheck verifyDerivatives(Problem const& problem, Model& model, std::vector<double> const& x,
                                  double tolerance = 1e-4);

// Name of a status for log lines.
std::string statusText(Status status);
} // namespace sqpkernel
