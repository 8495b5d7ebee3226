#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/SNOPTLoader.hpp"
#include "optimizers/ScaledLinearRows.hpp"
#include "optimizers/SolverKindLock.hpp"

// Solves a first-order problem with the run-time loaded SNOPT library, on the scaled problem.
//
// Options: "input/snopt.config" when it exists, else built-in defaults, with the user's checked
// options merged on top; "summary file" and "print file" are taken out (the latter names SNOPT's
// print file), "timeout" (seconds) is the wrapper's own. Option names or values with control
// characters are refused before anything is written.
//
// SNOPT's rows are the nonlinear constraints, then the linear ones in the scaled coordinates of
// the decision variables. SNOPT calls two class-wide routines, which reach the problem and the
// logger through class-wide references: one SNOPT solve per process at a time (a wrapper made on
// another thread waits for this thread's SNOPT wrappers to go, see SolverKindLock). The summary file
// (one per process, time-stamped) is forwarded to channel 2 while SNOPT runs and deleted with the
// last SNOPT wrapper.
//
// An exception inside a routine is kept, SNOPT is told to stop (mode -2), and solve rethrows it
// after SNOPT returns.
class SNOPTWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  SNOPTWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> const& options);
  ~SNOPTWrapper() override;

  RuvoOutput::OptimizerOutput solve() override;

  void allocateSNOPTWorkspace(std::vector<char>& cw, std::vector<int>& iw, std::vector<double>& rw, int numDecVars,
                              int numConstraints) const;
  // Compressed columns, one-based: the nonlinear rows on top of the linear ones.
  void assembleJacobian(std::vector<double>& values, std::vector<int>& rowIndices, std::vector<int>& columnStarts) const;
  // Both vectors need n + m entries: variables (scaled), nonlinear rows (scaled), linear rows.
  void assembleScaledBounds(std::vector<double>& lower, std::vector<double>& upper) const;

  static void objfun_with_scaling(int* mode, int* count, double* x, double* value, double* gradient, int* state,
                                  char* cu, int* lencu, int* iu, int* leniu, double* ru, int* lenru,
                                  FortranCharLength cuLength);
  static void confun_with_scaling(int* mode, int* rowCount, int* variableCount, int* entryCount, double* x,
                                  double* values, double* jacobian, int* state, char* cu, int* lencu, int* iu,
                                  int* leniu, double* ru, int* lenru, FortranCharLength cuLength);
  // Forwards what SNOPT wrote to the summary file to channel 2 and empties the file.
  static void logSNOPTOutput(std::shared_ptr<Logger>& logger);

  static std::string const& summaryFileName();
  static int numberOfWrappers();
  int printFileUnit() const { return m_printFileHandleSNOPT; }
  double optimizationTimeout() const { return m_optimizationTimeout; }

protected:
  // Closes the units of this wrapper, and with the last wrapper the summary unit and its file.
  void release() noexcept;
  // Whether the solve's timeout (if any) has passed; logs the notice when it has.
  static bool timeoutExceeded(Logger& logger);

  // First member: taken before the class-wide state is touched, given back after.
  SolverKindLock m_kindLock{SolverKind::SNOPT};
  std::vector<char> m_charWorkspace;
  std::vector<int> m_intWorkspace;
  std::vector<double> m_realWorkspace;
  int m_printFileHandleSNOPT = 0;
  double m_optimizationTimeout = 0.0;
  std::chrono::system_clock::time_point m_optimizationStartTime{};
  SNOPTLoader m_loader;
  std::unique_ptr<ScaledLinearRows> m_linearRows;

  static std::weak_ptr<OptimizationProblem> m_staticOptProb;
  static std::weak_ptr<Logger> m_staticLogger;
  static double m_staticOptimizationTimeout;
  static std::chrono::system_clock::time_point m_staticOptimizationStartTime;
  static std::string m_summaryFileName;
  static int m_summaryFileHandleSNOPT;
  static int m_numberObjects;
  // The first exception caught in a routine during the current solve.
  static std::exception_ptr m_staticCallbackException;
};

// UserOutput::OptimizerOutput::ResultFlag of a SNOPT exit code.
int snoptResultFlag(int info);
