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
#include "RandomKktPoints.hpp"
#include "optimizers/SlsqpOptimality.hpp"
#include "optimizers/SlsqpOptions.hpp"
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

// A row of a point: residual, gradient, equality, bound size.
struct PointRow
{
  double residual;
  Vector gradient;
  bool equality;
  double boundSize;
};

SlsqpPoint makePoint(Vector const& x, Vector const& lower, Vector const& upper, double objective,
                     Vector const& gradient, std::vector<PointRow> const& rows)
{
  SlsqpPoint point;
  point.x = x;
  point.lower = lower;
  point.upper = upper;
  point.objective = objective;
  point.gradient = gradient;
  for (PointRow const& row : rows) {
    point.residuals.push_back(row.residual);
    point.rowGradients.insert(point.rowGradients.end(), row.gradient.begin(), row.gradient.end());
    point.isEquality.push_back(row.equality);
    point.boundSizes.push_back(row.boundSize);
  }
  return point;
}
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
  struct Case
  {
    const char* name;
    Vector x, lower, upper;
    std::vector<PointRow> rows;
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
    const SlsqpPoint point = makePoint(c.x, c.lower, c.upper, f(c.x), {2 * (c.x[0] - 1), 2 * (c.x[1] - 2)}, c.rows);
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

TEST(SlsqpOptimality, KktPointsWithDependentActiveSetsPassAndOthersAreFlagged)
{
  // Points of the check that follows a converged run (constraint_tol 1e-8). A KKT point carries
  // right-signed multipliers that make g + sum lambda_k a_k - sum_lower z_i e_i + sum_upper z_i e_i
  // vanish; the test verifies them before it asks the check. The other points are off every
  // right-signed combination; their stationarity is the closed-form shortest such vector.
  struct Case
  {
    const char* name;
    Vector x, lower, upper, gradient;
    std::vector<PointRow> rows;
    Vector rowMultipliers, boundMultipliers; // a KKT point's; empty for the others
    double stationarity;
  };
  const Vector free2 = {-inf, -inf}, none2 = {inf, inf}, none3 = {inf, inf, inf};
  const std::vector<Case> cases = {
      // x3 >= 0 and three rows at the origin of R^3: four active columns.
      {"three rows and a bound at a vertex",
       {0, 0, 0},
       {-inf, -inf, 0},
       none3,
       {4, 1, -2},
       {{0, {2, -1, 0}, false, 0}, {0, {-2, 0, 2}, false, 0}, {0, {0, -1, -1}, false, 0}},
       {0, 2, 1},
       {0, 0, 1},
       0.0},
      // x >= 0 and two rows: five active columns in R^3.
      {"every variable at a bound, with two rows",
       {0, 0, 0},
       {0, 0, 0},
       none3,
       {6, -4, -3},
       {{0, {-2, 2, 2}, false, 0}, {0, {-2, -2, 2}, false, 0}},
       {2, 0},
       {2, 0, 1},
       0.0},
      {"every variable at a bound, no rows", {1, 3}, {1, -inf}, {inf, 3}, {2, -1}, {}, {}, {2, 1}, 0.0},
      // -x1 <= 0 says again what the bound x1 >= 0 says; the row has no entry on the free x2.
      {"a row that repeats a bound", {0, 3}, {0, -inf}, none2, {1, 0}, {{0, {-1, 0}, false, 0}}, {0.5}, {0.5, 0}, 0.0},
      // x1 - x2 <= 0 and x2 - x1 <= 0: an equality written as two inequalities.
      {"an equality as two inequalities",
       {1, 1},
       free2,
       none2,
       {1, -1},
       {{0, {1, -1}, false, 1}, {0, {-1, 1}, false, 1}},
       {0, 1},
       {0, 0},
       0.0},
      {"four rows at a vertex of R^2",
       {0, 0},
       free2,
       none2,
       {-1, -3},
       {{0, {1, 0}, false, 0}, {0, {0, 1}, false, 0}, {0, {1, 1}, false, 0}, {0, {1, 2}, false, 0}},
       {0, 1, 0, 1},
       {0, 0},
       0.0},
      // Moving x1 up lowers f: no multiplier of a lower bound takes g1 = -1.
      {"on a bound, the gradient pointing into the box", {0, 0}, {0, -inf}, none2, {-1, 0}, {}, {}, {}, 1.0},
      // x >= 0 and x1 - x2 <= 0 at the origin with g = (-1, -1): r = (-1 + l - z1, -1 - l - z2)
      // is shortest at l = z = 0.
      {"every variable at a bound, the gradient pointing into the box",
       {0, 0},
       {0, 0},
       none2,
       {-1, -1},
       {{0, {1, -1}, false, 0}},
       {},
       {},
       1.0},
      // x1 <= 0 twice (once scaled by 2) with g1 = 1: both multipliers would have to be negative.
      {"dependent rows of the wrong sign", {0, 0}, free2, none2, {1, 0}, {{0, {1, 0}, false, 0}, {0, {2, 0}, false, 0}},
       {}, {}, 1.0},
      // 1e-4 above its lower bound, x1 is free: its gradient 1 counts in full.
      {"near a bound, not on it", {1e-4, 0}, {0, -inf}, none2, {1, 0}, {}, {}, {}, 1.0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.x.size();
    if (!c.boundMultipliers.empty()) {
      for (std::size_t i = 0; i < n; ++i) {
        double stationarity = c.gradient[i];
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
          EXPECT_GE(c.rowMultipliers[k], 0.0);
          stationarity += c.rowMultipliers[k] * c.rows[k].gradient[i];
        }
        const double z = c.boundMultipliers[i];
        EXPECT_GE(z, 0.0);
        EXPECT_TRUE(z == 0.0 || c.x[i] == c.lower[i] || c.x[i] == c.upper[i]);
        stationarity += c.x[i] == c.lower[i] ? -z : z;
        EXPECT_EQ(stationarity, 0.0) << i;
      }
    }
    const SlsqpPoint point = makePoint(c.x, c.lower, c.upper, 0.0, c.gradient, c.rows);
    const SlsqpOptimalityCheck check = checkSlsqpOptimality(point, 1e-8);
    EXPECT_NEAR(check.optimality.stationarity, c.stationarity, 1e-12);
    EXPECT_EQ(check.optimality.infeasibility, 0.0);
    EXPECT_EQ(check.optimal, c.stationarity == 0.0);
  }
}

TEST(SlsqpOptimality, EachToleranceSitsBetweenItsTwoCases)
{
  // One variable (f = 0, so sizes are absolute) just inside and just outside each tolerance: a
  // tenfold change of any of them turns one case of its pair.
  struct Case
  {
    const char* name;
    double x, lower, upper, gradient;
    std::vector<PointRow> rows;
    double constraintTolerance;
    bool optimal;
  };
  const std::vector<Case> cases = {
      {"stationarity 5e-4", 0.5, -inf, inf, 5e-4, {}, 1e-8, true},
      {"stationarity 2e-3", 0.5, -inf, inf, 2e-3, {}, 1e-8, false},
      // The bound holds x with multiplier 1 only when x counts as on it.
      {"2e-7 above a bound of size 1", 2e-7, 0, inf, 1, {}, 1e-8, true},
      {"5e-6 above a bound of size 1", 5e-6, 0, inf, 1, {}, 1e-8, false},
      {"2e-7 relative below a bound of 1000", 1000 - 2e-4, -inf, 1000, -1, {}, 1e-8, true},
      {"5e-6 relative below a bound of 1000", 1000 - 5e-3, -inf, 1000, -1, {}, 1e-8, false},
      // x - 10 <= 0 as a row, with slack 2e-7 and 5e-6 relative to 10.
      {"a row 2e-7 off its bound", 0, -inf, inf, -1, {{-2e-6, {1}, false, 10}}, 1e-8, true},
      {"a row 5e-6 off its bound", 0, -inf, inf, -1, {{-5e-5, {1}, false, 10}}, 1e-8, false},
      {"a bound violated by 5e-7", -5e-7, 0, inf, 1, {}, 1e-8, true},
      {"a bound violated by 2e-6", -2e-6, 0, inf, 1, {}, 1e-8, false},
      {"a bound violated by 2e-6 within constraint_tol 1e-5", -2e-6, 0, inf, 1, {}, 1e-5, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    const SlsqpPoint point = makePoint({c.x}, {c.lower}, {c.upper}, 0.0, {c.gradient}, c.rows);
    EXPECT_EQ(checkSlsqpOptimality(point, c.constraintTolerance).optimal, c.optimal);
  }
}

TEST(SlsqpOptimality, RandomKktPointsPassAndSpoiltOnesAreMeasuredExactly)
{
  // Random exact KKT points (independent or dependent active sets, some with every variable at a
  // bound) pass; spoilt copies get the stationarity that enumerating the supports of the
  // sign-constrained multipliers gives, and are flagged exactly when it exceeds the tolerance.
  using kkttest::Spoil;
  for (bool dependent : {false, true}) {
    for (Spoil spoil : {Spoil::NONE, Spoil::WRONG_SIGN, Spoil::OFF_BOUND, Spoil::PERTURBED}) {
      SCOPED_TRACE(testing::Message() << "dependent " << dependent << ", spoil " << static_cast<int>(spoil));
      kkttest::KktPointGenerator generator(7);
      int points = 0, allAtBounds = 0, flagged = 0, nonOptimal = 0, mismatches = 0;
      while (points < 1500) {
        const kkttest::KktPoint kkt = generator.next(dependent, spoil);
        if (spoil != Spoil::NONE && !kkt.spoilt) {
          continue;
        }
        ++points;
        allAtBounds += kkt.everyVariableAtABound;
        const SlsqpOptimalityCheck check = checkSlsqpOptimality(kkt.point, 1e-8);
        flagged += !check.optimal;
        if (spoil == Spoil::NONE) {
          continue;
        }
        const double expected = kkttest::coneStationarity(kkt);
        mismatches += !(std::fabs(check.optimality.stationarity - expected) <= 1e-5 * std::max(1.0, expected));
        if (std::fabs(expected / kSlsqpStationarityTolerance - 1.0) > 0.01) {
          nonOptimal += expected > kSlsqpStationarityTolerance;
          mismatches += check.optimal == (expected > kSlsqpStationarityTolerance);
        }
      }
      EXPECT_GT(allAtBounds, 150);
      EXPECT_EQ(mismatches, 0);
      if (spoil == Spoil::NONE) {
        EXPECT_EQ(flagged, 0);
      } else {
        // The spoilt points are mostly far from optimal.
        EXPECT_GT(nonOptimal, 300);
      }
    }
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

TEST(SlsqpWrapper, OptimaWithDependentActiveConstraintsAreOk)
{
  // Strictly convex quadratics whose optima have more active constraints than they need; the
  // closed-form gradient there is a right-signed combination of the active rows and bounds.
  struct Case
  {
    const char* name;
    Nlp nlp;
    Vector rowMultipliers, boundMultipliers; // at xStar, bounds lower minus upper
  };
  // f = c.x + |x - 1|^2 / 2 over 1 <= x <= 5 with -2 x1 + 2 x2 + 2 x3 <= 2 and
  // -2 x1 - 2 x2 + 2 x3 <= -2: every variable at its lower bound and both rows active at (1, 1, 1).
  Nlp vertex;
  vertex.n = 3;
  vertex.x0 = {3, 1.5, 1.5};
  vertex.xl = {1, 1, 1};
  vertex.xu = {5, 5, 5};
  const Vector c = {6, -4, -3};
  vertex.f = [c](Vector const& x) {
    double f = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      f += c[i] * x[i] + 0.5 * std::pow(x[i] - 1, 2);
    }
    return f;
  };
  vertex.df = [c](Vector const& x) { return Vector{c[0] + x[0] - 1, c[1] + x[1] - 1, c[2] + x[2] - 1}; };
  vertex.linA = {{-2, 2, 2}, {-2, -2, 2}};
  vertex.ll = {-1e300, -1e300};
  vertex.lu = {2, -2};
  vertex.xStar = {1, 1, 1};
  vertex.fStar = -1;
  // f = (x1 + 1)^2 + (x2 - 2)^2 with the bound x1 >= 0 and the row -x1 <= 0 that says it again.
  Nlp repeated;
  repeated.n = 2;
  repeated.x0 = {3, 0};
  repeated.xl = {0, -1e300};
  repeated.xu = {1e300, 1e300};
  repeated.f = [](Vector const& x) { return std::pow(x[0] + 1, 2) + std::pow(x[1] - 2, 2); };
  repeated.df = [](Vector const& x) { return Vector{2 * (x[0] + 1), 2 * (x[1] - 2)}; };
  repeated.linA = {{-1, 0}};
  repeated.ll = {-1e300};
  repeated.lu = {0};
  repeated.xStar = {0, 2};
  repeated.fStar = 1;
  const std::vector<Case> cases = {{"every variable at a bound, two rows", vertex, {2, 0}, {2, 0, 1}},
                                   {"a row that repeats a bound", repeated, {1}, {1, 0}}};
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    // The optimum's multipliers, checked against the closed-form gradient.
    const Vector g = k.nlp.df(k.nlp.xStar);
    for (std::size_t i = 0; i < k.nlp.n; ++i) {
      double stationarity = g[i] - k.boundMultipliers[i];
      for (std::size_t row = 0; row < k.nlp.linA.size(); ++row) {
        stationarity += k.rowMultipliers[row] * k.nlp.linA[row][i];
      }
      EXPECT_EQ(stationarity, 0.0) << i;
    }
    FakeProblem fp(k.nlp);
    CapturingLogger log;
    SlsqpWrapper slsqp(fp.problem, {{"print_level", "0"}});
    slsqp.setLogger(log.logger);
    const RuvoOutput::OptimizerOutput out = slsqp.solve();
    EXPECT_LT(maxDistance(out.decVarValues, k.nlp.xStar), 1e-6);
    EXPECT_NEAR(out.objVal, k.nlp.fStar, 1e-6);
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_EQ(log.channel0(), "");
  }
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
