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
  explicit RuvoTNLP(std::shared_ptr<OptimizationProblem> problem);

  void getBounds(utils::Array<double>& xL, utils::Array<double>& xU, utils::Array<double>& gL,
                 utils::Array<double>& gU);
  void getStartingPoint(utils::Array<double>& x);
  // Hands x to the problem when Ipopt flags it as new and it differs from the last point.
  void applyNewVariables(bool newX, const double* x);
  void finalizeSolution(const double* x, const double* multG, const double* multXL, const double* multXU);
  // Keeps the first exception caught in a callback.
  void rememberCallbackException();
  void rethrowCallbackException() const;

  int numDecVars() const;
  int numConstraints() const;
  int numJacobianEntries() const;
  // n (n + 1) / 2, the dense lower triangle, counted in 64 bits.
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
  // The dense lower triangle, row by row; false at once for a first-order problem.
  static bool evaluateHessian(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Number objFactor,
                              IpoptC::Index m, IpoptC::Number* lambda, bool newLambda, IpoptC::Index numEntries,
                              IpoptC::Index* rows, IpoptC::Index* cols, IpoptC::Number* values,
                              IpoptC::UserData self);

protected:
  void setMultipliers(const double* multipliers);
  // Column scales read off the problem's own unscaling (ScaledLinearRows). The decision variables
  // are restored afterwards.
  void measureLinearColumnScales();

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
};

// UserOutput::OptimizerOutput::ResultFlag of an Ipopt application return status.
int ipoptResultFlag(int status);

// Whether Ipopt approximates the Hessian: the options' "hessian_approximation" when given, else
// for a first-order problem only.
bool usesLimitedMemoryHessian(bool firstOrder, std::map<std::string, std::string> const& options);
// The Hessian entries announced to Ipopt: none for limited-memory updates, else the dense lower
// triangle; std::invalid_argument when that has more entries than Ipopt's int indices reach.
int ipoptHessianEntries(RuvoTNLP const& tnlp, bool limitedMemory);
