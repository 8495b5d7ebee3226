#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/NPSOLLoader.hpp"
#include "optimizers/ScaledLinearRows.hpp"
#include "optimizers/SolverKindLock.hpp"

// Solves a first-order problem with the run-time loaded dense solver NPSOL, on the scaled problem.
//
// The options of "input/npsol.config" (when it exists) and the user's checked options are merged
// into "input/npsol2.config", which NPSOL reads once per wrapper; option names or values with
// control characters are refused before the file is written. NPSOL prints to "npsol.out" (unit 9)
// and summarises to "npsol.temp" (unit 10), which is forwarded to channel 2 while NPSOL runs. The
// units are process-wide and closed when the last NPSOL wrapper goes.
//
// Bounds, constraint values and Jacobian of the nonlinear rows are all scaled; the linear rows are
// held in the scaled coordinates of the decision variables. NPSOL's exit status is mapped onto the
// result flag. An exception inside a routine is kept, NPSOL is told to stop (mode -2), and solve
// rethrows it after NPSOL returns.
class NPSOLWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  NPSOLWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> const& options);
  ~NPSOLWrapper() override;

  RuvoOutput::OptimizerOutput solve() override;

  void allocateNPSOLWorkspace(int& leniw, int& lenw, int n, int nclin, int ncnln);
  // Fills the first n + nclin + ncnln entries: variables, linear rows, nonlinear rows.
  void assembleScaledBounds(std::vector<double>& lower, std::vector<double>& upper) const;
  void assembleLinConstraintsMatrix(std::vector<double>& A, int& ldA) const;
  // Evaluates the problem at its current point.
  void assembleJacobian(std::vector<double>& cJac, int& ldJ) const;

  static void objfun_with_scaling(int* mode, int* n, double* x, double* objf, double* objgrd, int* nstate);
  static void confun_with_scaling(int* mode, int* ncnln, int* n, int* ldJ, int* needc, double* x, double* c,
                                  double* cJac, int* nstate);
  static void logNPSOLOutput(std::shared_ptr<Logger>& logger);

  static int numberOfWrappers();

protected:
  // First member: taken before the class-wide state is touched, given back after.
  SolverKindLock m_kindLock{SolverKind::NPSOL};
  std::vector<int> m_intWorkspace;
  std::vector<double> m_realWorkspace;
  int m_printFileHandleNPSOL = 9;
  NPSOLLoader m_loader;
  std::unique_ptr<ScaledLinearRows> m_linearRows;

  static std::weak_ptr<OptimizationProblem> m_staticOptProb;
  static std::weak_ptr<Logger> m_staticLogger;
  static std::string m_summaryFileName;
  static int m_summaryFileHandleNPSOL;
  static int m_numberObjects;
  static std::exception_ptr m_staticCallbackException;
};

// UserOutput::OptimizerOutput::ResultFlag of NPSOL's exit status (inform).
int npsolResultFlag(int inform);
