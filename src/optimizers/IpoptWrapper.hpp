#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/IpoptCInterface.hpp"

// Solves the scaled problem with the run-time loaded Ipopt library: limited-memory Hessian
// updates for a first-order problem, the problem's exact Hessian of the Lagrangian for a
// second-order one. Before the solve, Ipopt's option file name is set to "" (an ipopt.opt in the
// working directory is not read unless the options name one), and options that Ipopt or the
// range tables refuse make solve throw std::invalid_argument naming them.
class IpoptWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  IpoptWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options);
  RuvoOutput::OptimizerOutput solve() override;

protected:
  std::map<std::string, std::string> m_options;
};

// What Ipopt sees of the problem: sizes, bounds, starting point, sparsity and the five evaluation
// callbacks, which receive this object as user data. Ipopt's variables are the scaled decision
// variables; its constraint vector holds the nonlinear constraints, then the linear ones.
//
// The linear rows are held in the scaled coordinates too: their coefficients are multiplied by the
// scale of their column (dx/dx_scaled), their values stay a.x, so the bounds need no shift.
class RuvoTNLP : public RuvoObject
{
public:
  // Nonlinear rows whose scaled bounds are both infinite (at most lowerInfinity and at least
  // upperInfinity, Ipopt's nlp_lower_bound_inf and nlp_upper_bound_inf) bound nothing: Ipopt does
  // not see them (as free rows they would still steer its line search), and their multipliers
  // are 0. The problem keeps them, with their values.
  explicit RuvoTNLP(std::shared_ptr<OptimizationProblem> problem, double lowerInfinity = -1e19,
                    double upperInfinity = 1e19);

  void getBounds(utils::Array<double>& xL, utils::Array<double>& xU, utils::Array<double>& gL,
                 utils::Array<double>& gU);
  void getStartingPoint(utils::Array<double>& x);
  // Hands x to the problem when Ipopt flags it as new and it differs from the last point.
  void applyNewVariables(bool newX, const double* x);
  void finalizeSolution(const double* x, const double* multG, const double* multXL, const double* multXU);
  // Keeps the first exception caught in a callback.
  void rememberCallbackException();
  void rethrowCallbackException() const;
  // Ipopt cannot be told to stop from an evaluation: an evaluation that fails only makes it cut its
  // step back, hundreds of times, each with a warning. Once the intermediate callback
  // (continueIterations) is registered, a run that is to stop answers every evaluation without
  // evaluating: the lowest objective and constraint values within their bounds, which its line
  // search takes at the first trial point, and zero derivatives; the callback then ends the solve
  // at the next iteration (User_Requested_Stop) and the interruption is rethrown.
  void stopAtIterationWhenInterrupted();
  static bool continueIterations(IpoptC::Index algorithmMode, IpoptC::Index iteration, IpoptC::Number objective,
                                 IpoptC::Number primalInfeasibility, IpoptC::Number dualInfeasibility,
                                 IpoptC::Number mu, IpoptC::Number stepNorm, IpoptC::Number regularization,
                                 IpoptC::Number dualStep, IpoptC::Number primalStep, IpoptC::Index lineSearchTrials,
                                 IpoptC::UserData self);

  int numDecVars() const;
  // The rows Ipopt sees: the bounded nonlinear rows, then the linear ones.
  int numConstraints() const;
  int numJacobianEntries() const;
  // The entries of the problem's sparse Hessian structure for a second-order problem that has one,
  // else n (n + 1) / 2, the dense lower triangle; counted in 64 bits.
  std::int64_t numHessianEntries() const;
  // dx/dx_scaled of every decision variable (1 without linear constraints, where none is needed).
  std::vector<double> const& linearColumnScales() const;

  static bool evaluateObjective(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Number* objValue,
                                IpoptC::UserData self);
  static bool evaluateObjectiveGradient(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Number* gradient,
                                        IpoptC::UserData self);
  static bool evaluateConstraints(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Index m,
                                  IpoptC::Number* g, IpoptC::UserData self);
  static bool evaluateJacobian(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Index m,
                               IpoptC::Index numEntries, IpoptC::Index* rows, IpoptC::Index* cols,
                               IpoptC::Number* values, IpoptC::UserData self);
  // The problem's sparse structure (getHessianDecVarStructure) when it has one, else the dense
  // lower triangle, row by row; false at once for a first-order problem.
  static bool evaluateHessian(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Number objFactor,
                              IpoptC::Index m, IpoptC::Number* lambda, bool newLambda, IpoptC::Index numEntries,
                              IpoptC::Index* rows, IpoptC::Index* cols, IpoptC::Number* values,
                              IpoptC::UserData self);

protected:
  void selectBoundedRows(double lowerInfinity, double upperInfinity);
  // Ipopt's multipliers (bounded rows, then linear ones) spread over all rows of the problem into
  // m_multiplierBuffer, 0 for the free rows.
  void expandMultipliers(const double* multipliers);
  // Ipopt's multipliers handed to the problem as they are (the output's), or as weights of the
  // scaled rows for the Hessian.
  void setMultipliers(const double* multipliers, bool ofScaledRows = false);
  // Column scales read off the problem's own unscaling (ScaledLinearRows). The decision variables
  // are restored afterwards.
  void measureLinearColumnScales();
  // Whether evaluations are answered for a run that is to stop; answerStopping sets `count`
  // values to `value` (none for a structure request) and says so.
  bool stopping() const;
  bool answerStopping(IpoptC::Number* values, IpoptC::Index count, IpoptC::Number value = 0.0) const;
  // The objective answered to a run that is to stop: far below any objective Ipopt has seen.
  static constexpr double kStopObjective = -1e300;

  std::shared_ptr<OptimizationProblem> m_problem;
  int m_numDecVars;
  int m_numNonLinConstraints;
  int m_numLinConstraints;
  int m_numConstraints;
  int m_numJacobianEntries;
  std::int64_t m_numHessianEntries;
  std::exception_ptr m_callbackException;
  std::vector<double> m_lastX;
  std::vector<double> m_linearColumnScales;
  std::vector<int> m_boundedRows;     // problem row of each nonlinear row Ipopt sees
  std::vector<int> m_ipoptRow;        // Ipopt's row of each nonlinear row, -1 for a free one
  std::vector<int> m_boundedEntries;  // entries of nonLinJacDecVarStructure in bounded rows
  std::vector<double> m_nonLinBuffer; // all nonlinear values of one evaluation
  std::vector<double> m_multiplierBuffer;
  bool m_sparseHessian = false;
  std::vector<unsigned> m_hessianRows;
  std::vector<unsigned> m_hessianColumns;
  // Values of Ipopt's rows within their bounds, answered to a run that is to stop.
  std::vector<double> m_stopConstraintValues;
  bool m_stopsAtIteration = false;
};

// UserOutput::OptimizerOutput::ResultFlag of an Ipopt application return status.
int ipoptResultFlag(int status);
// The name of an Ipopt application return status ("Maximum_CpuTime_Exceeded"), with its number.
std::string ipoptStatusText(int status);

// The print level that makes Ipopt's console output follow the run's optimizer log (channel 2):
// -1 (Ipopt's own level, banner and iteration log) where a STANDARD message there prints, else 1
// (Ipopt's error messages alone) where an ERROR message prints, else 0 (nothing). With 1 and 0
// the banner is left out as well (sb yes).
int ipoptConsolePrintLevel(Logger const& logger);

// Update pairs of Ipopt's limited-memory Hessian unless the options set limited_memory_max_history.
inline constexpr int limitedMemoryHistory = 50;

// Whether Ipopt approximates the Hessian: the options' "hessian_approximation" when given, else
// for a first-order problem only.
bool usesLimitedMemoryHessian(bool firstOrder, std::map<std::string, std::string> const& options);
// The Hessian entries announced to Ipopt: none for limited-memory updates, else numHessianEntries;
// std::invalid_argument when that is more than Ipopt's int indices reach.
int ipoptHessianEntries(RuvoTNLP const& tnlp, bool limitedMemory);
