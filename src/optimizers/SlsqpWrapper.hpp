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
// equal 0) and one vector inequality constraint (rows at most 0). Options (readSlsqpOptions,
// optimizers/SlsqpOptions.hpp): printlevel 0..2, constrainttol, maxeval, stopval, ftolrel, ftolabs,
// xtolrel, xtolabs, maxtime, initialstep. SLSQP stops on small steps alone, so a run it reports
// as converged is checked for first-order optimality at its point (checkSlsqpOptimality,
// optimizers/SlsqpOptimality.hpp) and reported NOT_OPTIMAL when the check fails.
class SlsqpWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  SlsqpWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options);
  RuvoOutput::OptimizerOutput solve() override;

protected:
  std::map<std::string, std::string> m_options;

private:
  // What one solve holds: the NLopt optimizer, the callbacks' context, the box, the point and
  // the constraint rows.
  struct Solve;
  // The optimizer over the problem's box, start point and constraint rows, with the options
  // applied; throws std::invalid_argument for a refused option or bound.
  void setUp(Solve& solve) const;
  // NLopt's run from the start point; what a callback threw is thrown again. Returns NLopt's code.
  int optimize(Solve& solve) const;
  // The result flag (a converged run checked at its point), the point and the multipliers (zero)
  // handed to the problem, and the output.
  RuvoOutput::OptimizerOutput result(Solve& solve, int nloptResult);
  // Evaluates the problem at the solve's point (NLopt's final one) and applies
  // checkSlsqpOptimality; logs on channel 0 why a point fails.
  bool isFirstOrderOptimal(Solve& solve, int nloptResult) const;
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
