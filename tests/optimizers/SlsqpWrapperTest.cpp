// NLopt's SLSQP through the wrapper: option parsing and errors, the split of bounds into NLopt
// rows, result flags, solves of standard NLPs to their known optima with KKT checks, the
// evaluation log and the relay of callback exceptions.
#include <gtest/gtest.h>

#include <nlopt.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "NlpTestSupport.hpp"
#include "optimizers/SlsqpWrapper.hpp"
#include "records/UserOutput.hpp"

namespace slsqp_wrapper_test {

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;
constexpr double inf = std::numeric_limits<double>::infinity();

struct SlsqpRun
{
  RuvoOutput::OptimizerOutput output;
  std::string log;
};

SlsqpRun solve(FakeProblem& fp, std::map<std::string, std::string> options = {})
{
  SlsqpWrapper slsqp(fp.problem, std::move(options));
  CapturingLogger log;
  slsqp.setLogger(log.logger);
  SlsqpRun run{slsqp.solve(), ""};
  run.log = log.channel2();
  return run;
}

std::string what(std::function<void()> const& f)
{
  try {
    f();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "no exception";
}

int countLines(std::string const& text, std::string const& start)
{
  int n = 0;
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    ++n;
  }
  return n;
}

struct UserError
{
  int number;
};
} // namespace

TEST(SlsqpOptions, NamesAndValuesAreParsedStrictly)
{
  EXPECT_EQ(normalizeSlsqpOptionName("Print_Level"), "printlevel");
  EXPECT_EQ(normalizeSlsqpOptionName("print-level 2"), "printlevel2");
  EXPECT_EQ(normalizeSlsqpOptionName("x.tol_Abs"), "xtolabs");

  const std::vector<std::pair<std::string, int>> integers = {{"0", 0}, {" 12", 12}, {"2147483647", 2147483647}};
  for (auto const& [text, value] : integers) {
    EXPECT_EQ(parseSlsqpIntOption("k", text), value) << text;
  }
  for (std::string bad : {"", "-1", "2147483648", "99999999999999999999", "12x", "1.5", " ", "12 "}) {
    EXPECT_EQ(what([&] { parseSlsqpIntOption("maxeval", bad); }),
              "Invalid integer value '" + bad + "' for SLSQP option 'maxeval'")
        << bad;
  }
  EXPECT_EQ(parseSlsqpDoubleOption("k", " -1e-3"), -1e-3);
  for (std::string bad : {"", "inf", "nan", "1e999", "0.5x", "abc"}) {
    EXPECT_EQ(what([&] { parseSlsqpDoubleOption("ftol", bad); }),
              "Invalid floating-point value '" + bad + "' for SLSQP option 'ftol'")
        << bad;
  }
  EXPECT_EQ(requireNonNegativeSlsqpOption("k", 0.0), 0.0);
  EXPECT_EQ(what([] { requireNonNegativeSlsqpOption("Ftol_Rel", -1e-3); }),
            "SLSQP option 'Ftol_Rel' must not be negative");
}

TEST(SlsqpOptions, BoundsBecomeEqualityAndInequalityRows)
{
  struct Case
  {
    const char* name;
    double lower, upper;
    std::vector<std::tuple<double, double>> equalities, inequalities; // (factor, offset)
  };
  const std::vector<Case> cases = {
      {"two bounds: upper row first", 2, 5, {}, {{1.0, -5.0}, {-1.0, 2.0}}},
      {"equal bounds", 3, 3, {{1.0, -3.0}}, {}},
      {"no finite bound", -1e300, 1e300, {}, {}},
      {"infinite bounds", -inf, inf, {}, {}},
      {"NaN bounds count as none", std::nan(""), std::nan(""), {}, {}},
      {"lower only", -4, 2e300, {}, {{-1.0, -4.0}}},
      {"upper only", -inf, 7, {}, {{1.0, -7.0}}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SlsqpConstraintRow> eq = {{0, 9, 1.0, 0.0}}, ineq;
    classifySlsqpConstraints(1, {0.0, c.lower}, {0.0, c.upper}, eq, ineq);
    // The first constraint (bounds 0, 0) gives an equality row after the one already there.
    ASSERT_EQ(eq.size(), 2 + c.equalities.size());
    EXPECT_EQ(eq[1].index, 0);
    ASSERT_EQ(ineq.size(), c.inequalities.size());
    for (std::size_t k = 0; k < c.equalities.size(); ++k) {
      EXPECT_EQ(eq[2 + k].source, 1);
      EXPECT_EQ(eq[2 + k].index, 1);
      EXPECT_EQ(std::make_tuple(eq[2 + k].factor, eq[2 + k].offset), c.equalities[k]);
    }
    for (std::size_t k = 0; k < c.inequalities.size(); ++k) {
      EXPECT_EQ(ineq[k].source, 1);
      EXPECT_EQ(ineq[k].index, 1);
      EXPECT_EQ(std::make_tuple(ineq[k].factor, ineq[k].offset), c.inequalities[k]);
    }
  }
  std::vector<SlsqpConstraintRow> eq, ineq;
  EXPECT_EQ(what([&] { classifySlsqpConstraints(0, {2.0}, {1.0}, eq, ineq); }),
            "RuVO constraint lower bound exceeds upper bound");
}

TEST(SlsqpOptions, ResultFlagsOfNloptCodes)
{
  const std::vector<std::pair<int, int>> table = {
      {NLOPT_SUCCESS, Flag::OK},
      {NLOPT_STOPVAL_REACHED, Flag::OK},
      {NLOPT_FTOL_REACHED, Flag::OK},
      {NLOPT_XTOL_REACHED, Flag::OK},
      {NLOPT_MAXEVAL_REACHED, Flag::TOO_MANY_ITERATIONS},
      {NLOPT_MAXTIME_REACHED, Flag::TOO_MANY_ITERATIONS},
      {NLOPT_ROUNDOFF_LIMITED, Flag::NOT_OPTIMAL},
      {NLOPT_OUT_OF_MEMORY, Flag::FAILED},
      {NLOPT_INVALID_ARGS, Flag::FAILED},
      {NLOPT_FAILURE, Flag::FAILED},
      {0, Flag::FAILED},
      {NLOPT_FORCED_STOP, Flag::FAILED},
      {7, Flag::FAILED},
      {-42, Flag::FAILED}};
  for (auto const& [code, flag] : table) {
    EXPECT_EQ(slsqpResultFlag(code, false), flag) << code;
    EXPECT_EQ(slsqpResultFlag(code, true), Flag::FAILED) << code;
  }
}

TEST(SlsqpOptimality, MeasuresOfPointsOfClosedFormProblems)
{
  // f = (x1 - 1)^2 + (x2 - 2)^2, its gradient (2 (x1 - 1), 2 (x2 - 2)); rows are given as
  // (residual, gradient, equality, bound size). The stationarity is max |dL/dx_i| max(1, |x_i|) /
  // max(1, |f|) over the variables not at a bound, with the least-squares multipliers of the
  // active rows and bounds.
  struct Row
  {
    double residual;
    Vector gradient;
    bool equality;
    double boundSize;
  };
  struct Case
  {
    const char* name;
    Vector x, lower, upper;
    std::vector<Row> rows;
    double stationarity, infeasibility;
  };
  const auto f = [](Vector const& x) { return std::pow(x[0] - 1, 2) + std::pow(x[1] - 2, 2); };
  const Vector free = {-inf, -inf}, none = {inf, inf};
  const std::vector<Case> cases = {
      {"unconstrained optimum", {1, 2}, free, none, {}, 0.0, 0.0},
      // g = (4, 0), x1 scaled by 3, f = 4.
      {"unconstrained, away from the optimum", {3, 2}, free, none, {}, 4.0 * 3.0 / 4.0, 0.0},
      // At x1 >= 2 the gradient 2 points into the box: a multiplier of the right sign.
      {"lower bound holding the point", {2, 2}, {2, -inf}, none, {}, 0.0, 0.0},
      {"within the tolerance of its bound", {2 + 1e-5, 2}, {2, -inf}, none, {}, 0.0, 0.0},
      // At x1 <= 2 the same gradient points out of the box: released, g1 = 2 counts (scaled by
      // 2, f = 1).
      {"upper bound of the wrong sign", {2, 2}, free, {2, inf}, {}, 2.0 * 2.0 / 1.0, 0.0},
      {"fixed variable", {3, 2}, {3, -inf}, {3, inf}, {}, 0.0, 0.0},
      // x1 + x2 - 2 <= 0 active at its optimum (0.5, 1.5): g = (-1, -1), multiplier 1.
      {"active inequality at its optimum", {0.5, 1.5}, free, none, {{0.0, {1, 1}, false, 2}}, 0.0, 0.0},
      // At (1, 1) on that row, g = (0, -2): multiplier -(a.g)/(a.a) = 1, residual (1, -1); f = 1.
      {"active inequality away from the optimum", {1, 1}, free, none, {{0.0, {1, 1}, false, 2}}, 1.0, 0.0},
      // 2 - x1 - x2 <= 0 at (1, 1): the fitted multiplier -1 has the wrong sign, released: |g| = 2.
      {"active inequality of the wrong sign", {1, 1}, free, none, {{0.0, {-1, -1}, false, 2}}, 2.0, 0.0},
      {"inactive inequality", {1, 2}, free, none, {{-1.0, {1, 1}, false, 2}}, 0.0, 0.0},
      // x1 - x2 = 0 at (1.5, 1.5): g = (1, -1) = -1 * (1, -1).
      {"equality at its optimum", {1.5, 1.5}, free, none, {{0.0, {1, -1}, true, 0}}, 0.0, 0.0},
      // x1 - x2 = 0.5 at (1, 1): residual -0.5 of the bound 0.5; g = (0, -2), multiplier 1.
      {"violated equality", {1, 1}, free, none, {{-0.5, {1, -1}, true, 0.5}}, 1.0, 0.5},
      // Bounds and inequality rows count their violation relative to max(1, |bound|): the bound
      // 0.5 / 2.5, the row 3 / 10.
      {"violated bound and row", {1, 2}, {-inf, 2.5}, none, {{3.0, {1, 0}, false, 10}}, 0.0, 0.3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SlsqpPoint point;
    point.x = c.x;
    point.lower = c.lower;
    point.upper = c.upper;
    point.objective = f(c.x);
    point.gradient = {2 * (c.x[0] - 1), 2 * (c.x[1] - 2)};
    for (Row const& row : c.rows) {
      point.residuals.push_back(row.residual);
      point.rowGradients.insert(point.rowGradients.end(), row.gradient.begin(), row.gradient.end());
      point.isEquality.push_back(row.equality);
      point.boundSizes.push_back(row.boundSize);
    }
    const SlsqpOptimality measure = slsqpOptimality(point, 1e-3);
    EXPECT_NEAR(measure.stationarity, c.stationarity, 1e-12);
    EXPECT_NEAR(measure.infeasibility, c.infeasibility, 1e-12);
  }
  // A NaN anywhere makes the point unmeasurable, never optimal.
  for (int spoiled = 0; spoiled < 3; ++spoiled) {
    SlsqpPoint point;
    point.x = {1, 2};
    point.lower = free;
    point.upper = none;
    point.objective = spoiled == 0 ? std::nan("") : 0.0;
    point.gradient = {spoiled == 1 ? std::nan("") : 0.0, 0.0};
    point.residuals = {spoiled == 2 ? std::nan("") : -1.0};
    point.rowGradients = {1, 1};
    point.isEquality = {false};
    point.boundSizes = {2};
    const SlsqpOptimality measure = slsqpOptimality(point, 1e-3);
    EXPECT_EQ(measure.stationarity, inf) << spoiled;
    EXPECT_EQ(measure.infeasibility, inf) << spoiled;
  }
}

TEST(SlsqpWrapper, StopsOnSmallStepsAwayFromTheOptimumAreNotOptimal)
{
  // Loose step tolerances end Rosenbrock early; the closed-form KKT residual of the point shows
  // that it is not optimal.
  for (auto const& [key, value] : {std::pair{"ftol_rel", "0.1"}, std::pair{"xtol_rel", "0.1"}}) {
    SCOPED_TRACE(key);
    FakeProblem fp(boundedRosenbrock());
    CapturingLogger log;
    SlsqpWrapper slsqp(fp.problem, {{"print_level", "0"}, {key, value}});
    slsqp.setLogger(log.logger);
    const RuvoOutput::OptimizerOutput out = slsqp.solve();
    auto [y, z] = estimateMultipliers(boundedRosenbrock(), out.decVarValues, 1e-6);
    EXPECT_GT(kktResiduals(boundedRosenbrock(), out.decVarValues, y, z).stationarity, 1e-2);
    EXPECT_EQ(out.resultFlag, Flag::NOT_OPTIMAL);
    EXPECT_NE(log.channel0().find("but its point is not first-order optimal: stationarity "), std::string::npos)
        << log.channel0();
    // The point and the output stay those SLSQP returned; there are still no multipliers.
    EXPECT_EQ(out.decVarValues, fp.md->setHistory.back());
    EXPECT_EQ(out.decVarMultipliers, Vector(2, 0.0));
  }
  // Converged runs keep OK and log nothing.
  FakeProblem converged(boundedRosenbrock());
  CapturingLogger log;
  SlsqpWrapper slsqp(converged.problem, {{"print_level", "0"}});
  slsqp.setLogger(log.logger);
  EXPECT_EQ(slsqp.solve().resultFlag, Flag::OK);
  EXPECT_EQ(log.channel0(), "");
}

TEST(SlsqpWrapper, SolvesStandardProblemsToTheirKnownOptima)
{
  struct Case
  {
    const char* name;
    Nlp nlp;
    double tolerance;
  };
  const std::vector<Case> cases = {{"Hock-Schittkowski 71", hs71(), 1e-6},
                                   {"Rosenbrock with a bound and free x2", boundedRosenbrock(), 1e-6},
                                   {"circle equality", circle(), 1e-7},
                                   {"linear row", linearRow(), 1e-7}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProblem fp(c.nlp);
    const SlsqpRun run = solve(fp, {{"print_level", "0"}});
    const auto& out = run.output;
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_NEAR(out.objVal, c.nlp.fStar, c.tolerance);
    EXPECT_LT(maxDistance(out.decVarValues, c.nlp.xStar), 1e-5);
    // SLSQP reports no multipliers: zeros everywhere, objective multiplier 1.
    EXPECT_EQ(out.decVarMultipliers, Vector(c.nlp.n, 0.0));
    EXPECT_EQ(out.lagrangeMultipliers, Vector(c.nlp.m + c.nlp.linA.size(), 0.0));
    EXPECT_EQ(fp.md->objectiveMultiplier, 1.0);
    // KKT conditions at the point with least-squares multipliers of its active set.
    auto [y, z] = estimateMultipliers(c.nlp, out.decVarValues, 1e-6);
    const Kkt kkt = kktResiduals(c.nlp, out.decVarValues, y, z);
    EXPECT_LT(kkt.stationarity, 1e-5);
    EXPECT_LT(kkt.feasibility, 1e-7);
    EXPECT_LT(kkt.complementarity, 1e-5);
    // Every point handed over is integrated exactly once.
    EXPECT_EQ(fp.integrator->count("solve"), fp.md->sets);
    EXPECT_TRUE(run.log.empty());
  }
  // The multipliers the least squares give agree with the closed forms.
  auto [yc, zc] = estimateMultipliers(circle(), circle().xStar, 1e-6);
  EXPECT_NEAR(yc[0], 0.5, 1e-12);
  auto [yr, zr] = estimateMultipliers(boundedRosenbrock(), boundedRosenbrock().xStar, 1e-6);
  EXPECT_NEAR(zr[0], -1.0, 1e-12);
}

TEST(SlsqpWrapper, MaximisationReportsTheMinimisedObjective)
{
  Nlp p = circle();
  p.x0 = {0.5, 1.5};
  FakeProblem fp(p, false, false);
  const SlsqpRun run = solve(fp, {{"printlevel", "0"}});
  EXPECT_EQ(run.output.resultFlag, Flag::OK);
  EXPECT_LT(maxDistance(run.output.decVarValues, {1.0, 1.0}), 1e-6);
  EXPECT_NEAR(run.output.objVal, -2.0, 1e-8);
  EXPECT_EQ(fp.md->objectiveMultiplier, -1.0);
}

TEST(SlsqpWrapper, StartIsMovedIntoTheBoundsAndFarBoundsAreInfinite)
{
  Nlp p = boundedRosenbrock();
  p.x0 = {3.0, 2e300};
  p.xl[1] = -1e301;
  FakeProblem fp(p);
  const SlsqpRun run = solve(fp, {{"print_level", "0"}});
  ASSERT_FALSE(fp.md->setHistory.empty());
  // x1 starts at its upper bound; x2 has no bound that counts and keeps its value.
  EXPECT_EQ(fp.md->setHistory.front(), (Vector{0.5, 2e300}));

  Nlp q = hs71();
  q.x0 = {0.0, 9.0, 3.0, -2.0};
  FakeProblem fq(q);
  solve(fq, {{"print_level", "0"}});
  EXPECT_EQ(fq.md->setHistory.front(), (Vector{1.0, 5.0, 3.0, 1.0}));

  Nlp crossed = hs71();
  crossed.xl[2] = 6.0;
  FakeProblem fc(crossed);
  EXPECT_EQ(what([&] { solve(fc); }), "RuVO decision-variable lower bound exceeds upper bound");
}

TEST(SlsqpWrapper, LogsEvaluationsOnChannelTwo)
{
  FakeProblem fp(hs71());
  const SlsqpRun run = solve(fp, {{"Print_Level", "2"}});
  // HS71 at (1, 5, 5, 1): f = 16, sum of squares 52 against 40.
  EXPECT_EQ(run.log.rfind("SLSQP evaluation 1: objective = 16\n", 0), 0u) << run.log.substr(0, 200);
  EXPECT_NE(run.log.find("maximum residual = 12\n"), std::string::npos);
  const int objectiveLines = countLines(run.log, "SLSQP evaluation ");
  const int constraintLines = countLines(run.log, "SLSQP constraint evaluation after objective ");
  EXPECT_GT(constraintLines, objectiveLines);
  // Objective and constraints at one point share one integration.
  EXPECT_LT(fp.md->sets, objectiveLines + constraintLines);

  FakeProblem quiet(hs71());
  EXPECT_EQ(countLines(solve(quiet).log, "SLSQP evaluation "), countLines(run.log, "SLSQP evaluation "));
  EXPECT_EQ(solve(quiet).log.find("constraint"), std::string::npos);
  // Two spellings of the print level: the later key in byte order ("print level") wins.
  FakeProblem last(hs71());
  EXPECT_EQ(solve(last, {{"Print_Level", "2"}, {"print level", "0"}}).log, "");
}

TEST(SlsqpWrapper, OptionErrorsComeBeforeAnyEvaluation)
{
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"print_level", "-1"}}, "Invalid integer value '-1' for SLSQP option 'print_level'"},
      {{{"PrintLevel", "3"}}, "SLSQP option 'print_level' must be 0, 1, or 2"},
      {{{"initial_step", "0"}}, "SLSQP option 'initial_step' must be positive"},
      {{{"ftol_rel", "-0.001"}}, "SLSQP option 'ftol_rel' must not be negative"},
      {{{"ftol_rel", "inf"}}, "Invalid floating-point value 'inf' for SLSQP option 'ftol_rel'"},
      {{{"constraint_tol", "-1"}}, "SLSQP option 'constraint_tol' must not be negative"},
      {{{"MaxEval", "many"}}, "Invalid integer value 'many' for SLSQP option 'MaxEval'"},
      {{{"foo", "1"}}, "Unknown SLSQP option 'foo'"},
      {{{"foo", "x"}}, "Invalid floating-point value 'x' for SLSQP option 'foo'"}};
  for (auto const& [options, message] : cases) {
    SCOPED_TRACE(message);
    FakeProblem fp(hs71());
    EXPECT_EQ(what([&] { solve(fp, options); }), message);
    EXPECT_EQ(fp.md->sets, 0);
  }
  Nlp none = hs71();
  none.n = 0;
  FakeProblem empty(none);
  EXPECT_EQ(what([&] { solve(empty); }), "SLSQP requires at least one decision variable");
}

TEST(SlsqpWrapper, AcceptedOptionsReachNlopt)
{
  // maxeval 1: stopped by the evaluation limit.
  FakeProblem limited(hs71());
  EXPECT_EQ(solve(limited, {{"max_eval", "1"}, {"print_level", "0"}}).output.resultFlag, Flag::TOO_MANY_ITERATIONS);
  // A stop value above the objective at the (feasible) start ends the run there as a success.
  FakeProblem stop(boundedRosenbrock());
  const SlsqpRun stopped = solve(stop, {{"stopval", "30"}, {"print_level", "0"}});
  EXPECT_EQ(stopped.output.resultFlag, Flag::OK);
  EXPECT_EQ(stopped.output.decVarValues, boundedRosenbrock().x0);
  EXPECT_DOUBLE_EQ(stopped.output.objVal, 24.2);
  // The others are accepted; the optimum is still reached.
  FakeProblem all(hs71());
  const SlsqpRun run = solve(all, {{"print_level", "0"},
                              {"maxeval", "0"},
                              {"stopval", "-5"},
                              {"ftol_abs", "1e-12"},
                              {"xtol_abs", "1e-12"},
                              {"ftol_rel", "1e-10"},
                              {"xtol_rel", "1e-10"},
                              {"maxtime", "60"},
                              {"initialstep", "0.5"},
                              {"constrainttol", "1e-10"}});
  EXPECT_EQ(run.output.resultFlag, Flag::OK);
  EXPECT_NEAR(run.output.objVal, hs71().fStar, 1e-6);
}

TEST(SlsqpWrapper, IntegrationFailureEndsTheRunAsFailed)
{
  FakeProblem fp(hs71());
  fp.integrator->results = {GenericIntegrator::SUCCESS, GenericIntegrator::SUCCESS, GenericIntegrator::FAILURE};
  const SlsqpRun run = solve(fp, {{"print_level", "0"}});
  EXPECT_EQ(run.output.resultFlag, Flag::FAILED);
  EXPECT_EQ(run.output.decVarMultipliers, Vector(4, 0.0));
  // The final point was still written and the output assembled from it.
  EXPECT_EQ(run.output.decVarValues, fp.md->setHistory.back());
  EXPECT_DOUBLE_EQ(run.output.objVal, hs71().f(run.output.decVarValues));
}

TEST(SlsqpWrapper, CallbackExceptionsLeaveSolveWithTheirOwnType)
{
  for (std::string const& getter : {std::string("getNonLinObjValue"), std::string("getNonLinConstraintValues")}) {
    SCOPED_TRACE(getter);
    FakeProblem fp(hs71());
    fp.md->decVarMultipliers = {-9, -9, -9, -9};
    fp.md->objectiveMultiplier = -9;
    int thrown = 0;
    fp.md->onGet = [&](std::string const& what) {
      if (what == getter && fp.integrator->count("solve") >= 2) {
        throw UserError{++thrown};
      }
    };
    try {
      solve(fp, {{"print_level", "0"}});
      ADD_FAILURE() << "no exception";
    } catch (UserError const& e) {
      // The constraint callbacks keep the first exception.
      if (getter == "getNonLinConstraintValues") {
        EXPECT_EQ(e.number, 1);
      }
    }
    EXPECT_GE(thrown, 1);
    // Neither the final point nor multipliers were handed back.
    EXPECT_EQ(fp.md->decVarMultipliers, (Vector{-9, -9, -9, -9}));
    EXPECT_EQ(fp.md->objectiveMultiplier, -9);
  }
}

} // namespace slsqp_wrapper_test
