#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizers/GenericOptimizer.hpp"

struct nlopt_opt_s;

// The built-in SQP solver: NLopt's SLSQP over the unscaled problem. Decision-variable bounds are
// box bounds; the nonlinear and linear constraints become one vector equality constraint (rows
// equal 0) and one vector inequality constraint (rows at most 0). Options (keys compared after
// normalizeSlsqpOptionName): printlevel 0..2, constrainttol, maxeval, stopval, ftolrel, ftolabs,
// xtolrel, xtolabs, maxtime, initialstep.
class SlsqpWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  SlsqpWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options);
  RuvoOutput::OptimizerOutput solve() override;

protected:
  std::map<std::string, std::string> m_options;
};

// What both callbacks of one solve share.
struct SlsqpCallbackContext
{
  std::shared_ptr<OptimizationProblem> problem;
  std::shared_ptr<Logger> logger;
  nlopt_opt_s* optimizer = nullptr;
  unsigned numDecVars = 0;
  unsigned numNonLinConstraints = 0;
  unsigned numLinConstraints = 0;
  std::vector<double> lastX;
  bool hasLastX = false;
  bool stopped = false;
  std::exception_ptr callbackException;
  unsigned evaluationCount = 0;
  int printLevel = 1;
  // Constraint values of the current evaluation, sized once per solve.
  std::vector<double> nonLinValues;
  std::vector<double> linValues;

  // Marks the run as failed, stores the exception when one is given (replacing a stored one) and
  // stops NLopt.
  void stopWithException(std::exception_ptr exception);
};

// One NLopt row: factor times the value of constraint `index` of its source plus offset.
struct SlsqpConstraintRow
{
  int source; // 0 nonlinear, 1 linear
  int index;
  double factor;
  double offset;
};

struct SlsqpConstraintGroup
{
  SlsqpCallbackContext* context = nullptr;
  bool isEquality = false;
  std::vector<SlsqpConstraintRow> rows;
};

// The key's ASCII letters (lower-cased) and digits.
std::string normalizeSlsqpOptionName(std::string const& key);
// A whole base-10 integer from 0 to 2147483647 (leading blanks allowed).
int parseSlsqpIntOption(std::string const& key, std::string const& value);
// A whole finite floating-point number (leading blanks allowed).
double parseSlsqpDoubleOption(std::string const& key, std::string const& value);
double requireNonNegativeSlsqpOption(std::string const& key, double value);
// Appends the rows of one source: equal bounds give an equality row, two bounds two inequality
// rows (upper first), one bound one inequality row; bounds at or beyond 1e300 do not count.
void classifySlsqpConstraints(int source, std::vector<double> const& lower, std::vector<double> const& upper,
                              std::vector<SlsqpConstraintRow>& equalities,
                              std::vector<SlsqpConstraintRow>& inequalities);
// UserOutput::OptimizerOutput::ResultFlag of an nlopt_optimize return code.
int slsqpResultFlag(int nloptResult, bool stopped);

// NLopt callbacks; the user data are the context and a constraint group.
double slsqpObjective(unsigned n, const double* x, double* grad, void* context);
void slsqpConstraints(unsigned m, double* result, unsigned n, const double* x, double* grad, void* group);
