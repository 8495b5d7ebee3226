#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizers/FilterSQPLoader.hpp"
#include "optimizers/FixedFiles.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/ScaledLinearRows.hpp"
#include "optimizers/SolverKindLock.hpp"

// Solves a second-order problem with the run-time loaded FilterSQP library, on the scaled problem,
// with the exact Hessian of the Lagrangian. Settings come from the user's option map only (kmax,
// maxf, mlp, mxwk, mxiwk, iprint, nout, max_iter, rho, fmin).
//
// FilterSQP calls five class-wide routines, which reach the problem and the logger through
// class-wide references: one FilterSQP solve per process at a time. Constraint values, bounds and
// Jacobian are all scaled; the linear rows' Jacobian is in the scaled coordinates of the decision
// variables. The summary file "filterSQP.summary" is forwarded to channel 2 while FilterSQP runs.
// An exception inside a routine is kept, every later routine call reports an error flag without
// evaluating, and solve rethrows the exception after FilterSQP returns.
class FilterSQPWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  // std::invalid_argument on an unknown key or a bad value.
  FilterSQPWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                   std::map<std::string, std::string> const& options);
  ~FilterSQPWrapper() override;

  // std::invalid_argument when kmax exceeds the number of decision variables or mxwk cannot hold
  // their n x n Hessian (a sparse Hessian: mxwk its entries, mxiwk 2 + twice as many indices).
  RuvoOutput::OptimizerOutput solve() override;

  // Fills the first n + m entries: variables (scaled), linear rows, nonlinear rows (scaled).
  void assembleScaledBounds(utils::Array<double>& lower, utils::Array<double>& upper) const;
  // The linear rows above the nonlinear ones, one compressed column per constraint, one-based.
  void assembleJacobian(std::vector<double>& values, std::vector<int>& rowIndices, std::vector<int>& columnStarts,
                        int& nnzLin, int& nnzNonLin) const;
  int maxRealWS(int p1, int p2, int p3, int p4, int p5) const;
  int maxIntWS(int q1, int q2, int q3, int q4) const;

  // Hand x to the problem when it differs from the last handed point by more than 1e-16.
  static void setUnscaledDecVars(double* x, int* n);
  static void setDecVars(double* x, int* n);
  static void objfun_with_scaling(double* x, int* n, double* f, double* user, int* iuser, int* errflag);
  static void confun_with_scaling(double* x, int* n, int* m, double* c, double* a, int* la, double* user, int* iuser,
                                  int* errflag);
  static void gradient_with_scaling(int* n, int* m, int* mxa, double* x, double* a, int* la, int* maxa, double* user,
                                    int* iuser, int* errflag);
  // Never writes more than the real and integer workspaces of the solve hold (an error flag and a
  // message on channel 0 instead); hands the multipliers over with handOverMultipliers. A problem
  // with a sparse Hessian structure stores its lower triangle's entries (ws the values; lws -1, the
  // entry count, their rows, their columns), any other the dense rows (lws rows and columns).
  // Wdotd multiplies either form.
  static void hessian(double* x, int* n, int* m, int* phase, double* lam, double* ws, int* lws, double* user,
                      int* iuser, int* l_hess, int* li_hess, int* errflag);
  static void Wdotd(int* n, double* d, double* ws, int* lws, double* v);
  // Hands FilterSQP's multipliers lam (variables, linear rows, nonlinear rows; Lagrangian
  // f - lam'(x, c)) to the problem in its convention f + y'c with bound multipliers z = g + J'y:
  // the rows' multipliers negated, the variables' as they are. lam itself is left alone.
  // Multipliers of the scaled rows (for the Hessian) go through setScaledLagrangeMultipliers.
  static void handOverMultipliers(OptimizationProblem& problem, const double* lam, int n, int nclin, int ncnln,
                                  bool ofScaledRows = false);
  static void openLogFile();
  static void logFilterSQPOutput(std::shared_ptr<Logger>& logger);
  static void closeLogFile();

protected:
  // First member: taken before the class-wide state is touched, given back after.
  SolverKindLock m_kindLock{SolverKind::FILTER_SQP};
  int m_kmax = 0;
  int m_maxf = 100;
  int m_mlp = 100;
  int m_mxwk = 100000;
  int m_mxiwk = 100000;
  int m_iprint = 1;
  int m_nout = 12;
  int m_maxIter = 150;
  double m_rho = 10.0;
  double m_fmin = -1e20;
  FilterSQPLoader m_loader;
  std::unique_ptr<ScaledLinearRows> m_linearRows;

  static std::weak_ptr<OptimizationProblem> m_staticOptProb;
  static std::weak_ptr<Logger> m_staticLogger;
  static std::vector<double> m_staticLastSetDecVars;
  static fixedfiles::LineReader m_staticFileReader;
  static std::exception_ptr m_staticCallbackException;
  // The workspaces of the solve in progress, which the Hessian routine must not overrun.
  static int m_staticRealWorkspaceSize;
  static int m_staticIntWorkspaceSize;
  // The linear rows in the scaled coordinates, for the gradient routine.
  static std::shared_ptr<CsTripletMatrix> m_staticLinearCoefficients;
};

// FilterSQP's sparsity indices la for n variables and m constraints of the compressed Jacobian
// (one-based row indices and column starts): la[0] = maxa + 1, the variables of the objective
// gradient and of every Jacobian entry, then the one-based positions in a where the gradient and
// each constraint start, and one past the end.
std::vector<int> filterSqpSparsity(int n, int m, std::vector<int> const& rowIndices,
                                   std::vector<int> const& columnStarts);

// UserOutput::OptimizerOutput::ResultFlag of FilterSQP's exit status (ifail).
int filterSqpResultFlag(int ifail);
