#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizers/GenericOptimizer.hpp"

struct nlopt_opt_s;
struct SlsqpCallbackContext;
struct SlsqpConstraintGroup;

// The built-in SQP solver: NLopt's SLSQP over the unscaled problem. Decision-variable bounds are
// box bounds; the nonlinear and linear constraints become one vector equality constraint (rows
// equal 0) and one vector inequality constraint (rows at most 0). Options (keys compared after
// normalizeSlsqpOptionName): printlevel 0..2, constrainttol, maxeval, stopval, ftolrel, ftolabs,
// xtolrel, xtolabs, maxtime, initialstep. SLSQP stops on small steps alone, so a run it reports
// as converged is checked for first-order optimality at its point (checkSlsqpOptimality) and
// reported NOT_OPTIMAL when the check fails.
class SlsqpWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  SlsqpWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options);
  RuvoOutput::OptimizerOutput solve() override;

protected:
  std::map<std::string, std::string> m_options;

private:
  // Evaluates the problem at x (NLopt's final point) and applies checkSlsqpOptimality; logs on
  // channel 0 why a point fails.
  bool isFirstOrderOptimal(SlsqpCallbackContext& context, std::vector<double> const& x,
                           std::vector<double> const& lower, std::vector<double> const& upper,
                           SlsqpConstraintGroup const& equalities, SlsqpConstraintGroup const& inequalities,
                           double constraintTolerance, int nloptResult) const;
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

// A point of the problem in NLopt's form: the box (infinite where there is no bound), the
// objective and its gradient, and every row (equality rows equal 0, inequality rows at most 0)
// with its residual, its dense gradient (rows x n, row by row) and the size of the bound it
// stems from.
struct SlsqpPoint
{
  std::vector<double> x;
  std::vector<double> lower;
  std::vector<double> upper;
  double objective = 0.0;
  std::vector<double> gradient;
  std::vector<double> residuals;
  std::vector<double> rowGradients;
  std::vector<bool> isEquality;
  std::vector<double> boundSizes;
};

// First-order optimality of a point.
// - infeasibility: the largest violation of a row or a bound, each relative to max(1, |bound|).
// - stationarity: the KKT residual max_i |df/dx_i + sum_k lambda_k dc_k/dx_i| * max(1, |x_i|)
//   / max(1, |f|) (the relative gradient of the Lagrangian), with the multipliers of the active
//   rows and bounds that make it shortest (least squares in the coordinates x_i / max(1, |x_i|)):
//   free for equality rows and fixed variables, at least 0 for inequality rows and bounds, so
//   that a bound takes its variable's component only when it has the sign of a multiplier.
//   Equality rows are active; an inequality row or a bound is active when it is within
//   `activityTolerance` of its bound (relative to max(1, |bound|)); a variable within it of both
//   bounds counts as fixed.
// Both are infinite when a value or derivative at the point is not finite.
struct SlsqpOptimality
{
  double stationarity = 0.0;
  double infeasibility = 0.0;
};
SlsqpOptimality slsqpOptimality(SlsqpPoint const& point, double activityTolerance);

// The check that follows a run that SLSQP reports as converged: with the activity threshold
// kSlsqpActivityTolerance, the point is optimal when its stationarity is at most
// kSlsqpStationarityTolerance and its infeasibility at most the feasibility tolerance, the larger
// of kSlsqpFeasibilityTolerance and the option constraint_tol; otherwise the result is
// NOT_OPTIMAL.
constexpr double kSlsqpStationarityTolerance = 1e-3;
constexpr double kSlsqpActivityTolerance = 1e-6;
constexpr double kSlsqpFeasibilityTolerance = 1e-6;
struct SlsqpOptimalityCheck
{
  SlsqpOptimality optimality;
  double feasibilityTolerance = 0.0;
  bool optimal = false;
};
SlsqpOptimalityCheck checkSlsqpOptimality(SlsqpPoint const& point, double constraintTolerance);

// NLopt callbacks; the user data are the context and a constraint group.
double slsqpObjective(unsigned n, const double* x, double* grad, void* context);
void slsqpConstraints(unsigned m, double* result, unsigned n, const double* x, double* grad, void* group);
