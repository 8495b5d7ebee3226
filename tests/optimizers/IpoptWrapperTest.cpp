// The Ipopt wrapper over the real library and over stubs: what Ipopt is told (sizes, bounds,
// sparsity, the scaled linear rows), solves of standard NLPs with limited-memory and with exact
// Hessians to their known optima with KKT checks, result flags and the relay of exceptions.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "IpoptTestSupport.hpp"
#include "NlpTestSupport.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "optimizers/IpoptWrapper.hpp"
#include "records/UserOutput.hpp"

namespace ipopt_wrapper_test {

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;

const std::map<std::string, std::string> quiet = {{"print_level", "0"}, {"sb", "yes"}};

struct IpoptRun
{
  RuvoOutput::OptimizerOutput output;
  std::string channel0, channel2;
};

IpoptRun solve(FakeProblem& fp, std::map<std::string, std::string> options = quiet)
{
  IpoptWrapper ipopt(fp.problem, std::move(options));
  CapturingLogger log;
  ipopt.setLogger(log.logger);
  IpoptRun run{ipopt.solve(), "", ""};
  run.channel0 = log.channel0();
  run.channel2 = log.channel2();
  return run;
}

// Multipliers of the run in the order of kktResiduals: rows (nonlinear, then linear), bounds.
Kkt kktOf(Nlp const& nlp, RuvoOutput::OptimizerOutput const& out, FakeMetaData const& md)
{
  return kktResiduals(nlp, out.decVarValues, out.lagrangeMultipliers, md.decVarMultipliers);
}

struct UserError
{
};

// min sum (x_i - c_i)^2 on [-1, 1]^n with c_i = 1.5 sin(i + 1): about a third of the bounds active.
Nlp separableQuadratic(unsigned n)
{
  Nlp p;
  p.n = n;
  p.x0.assign(n, 0.0);
  p.xl.assign(n, -1.0);
  p.xu.assign(n, 1.0);
  Vector c(n);
  for (unsigned i = 0; i < n; ++i) {
    c[i] = 1.5 * std::sin(i + 1.0);
  }
  p.f = [c](Vector const& x) {
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      f += (x[i] - c[i]) * (x[i] - c[i]);
    }
    return f;
  };
  p.df = [c](Vector const& x) {
    Vector g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      g[i] = 2.0 * (x[i] - c[i]);
    }
    return g;
  };
  p.xStar.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    p.xStar[i] = std::clamp(c[i], -1.0, 1.0);
    p.fStar += (p.xStar[i] - c[i]) * (p.xStar[i] - c[i]);
  }
  return p;
}

// The text of the std::invalid_argument that f throws.
std::string refusal(std::function<void()> const& f)
{
  try {
    f();
  } catch (std::invalid_argument const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// A counter exported by the Ipopt stub library (loaded by the wrapper's loader).
int stubCounter(const char* symbol)
{
  void* handle = dlopen(RUVO_TEST_IPOPT_STUB, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return -100;
  }
  auto counter = reinterpret_cast<int (*)()>(dlsym(handle, symbol));
  const int value = counter ? counter() : -200;
  dlclose(handle);
  return value;
}

// Three variables, one nonlinear constraint on x1 and x3, one linear row x1 + 2 x3.
Nlp threeVariables()
{
  Nlp p;
  p.n = 3;
  p.x0 = {1, 2, 3};
  p.xl = {-5, -5, -5};
  p.xu = {5, 5, 5};
  p.f = [](Vector const& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; };
  p.df = [](Vector const& x) { return Vector{2 * x[0], 2 * x[1], 2 * x[2]}; };
  p.m = 1;
  p.gl = {1};
  p.gu = {1e300};
  p.g = [](Vector const& x) { return Vector{x[0] * x[2]}; };
  p.dg = [](Vector const& x) { return Matrix{{x[2], 0, x[0]}}; };
  p.linA = {{1, 0, 2}};
  p.ll = {-1e300};
  p.lu = {4};
  return p;
}
} // namespace

TEST(IpoptWrapper, ResultFlagsOfApplicationReturnStatus)
{
  const std::vector<std::pair<int, int>> table = {
      {0, Flag::OK},          {1, Flag::NOT_OPTIMAL}, {6, Flag::NOT_OPTIMAL},          {2, Flag::INFEASIBLE},
      {-1, Flag::TOO_MANY_ITERATIONS}, {3, Flag::FAILED}, {4, Flag::FAILED},           {5, Flag::FAILED},
      {7, Flag::FAILED},      {-2, Flag::FAILED},     {-4, Flag::FAILED},              {-13, Flag::FAILED},
      {-199, Flag::FAILED}};
  for (auto const& [status, flag] : table) {
    EXPECT_EQ(ipoptResultFlag(status), flag) << status;
  }
}

TEST(IpoptWrapper, AdapterGivesSizesBoundsAndSparsity)
{
  FakeProblem fp(threeVariables());
  fp.md->setJacobianPattern({{0, 0}, {0, 2}});
  fp.md->varScale[2] = Affine{-1.0, 4.0};
  fp.md->conScale[0] = Affine{0.0, 2.0};
  RuvoTNLP tnlp(fp.problem);
  EXPECT_EQ(tnlp.numDecVars(), 3);
  EXPECT_EQ(tnlp.numConstraints(), 2);
  EXPECT_EQ(tnlp.numJacobianEntries(), 4);
  EXPECT_EQ(tnlp.numHessianEntries(), 6);
  // The scale of each column, read off the problem's unscaling, which is left as it was.
  EXPECT_EQ(tnlp.linearColumnScales(), (Vector{1, 1, 4}));
  EXPECT_EQ(fp.md->x, threeVariables().x0);

  utils::Array<double> xL(3), xU(3), gL(2), gU(2), start(3);
  tnlp.getBounds(xL, xU, gL, gU);
  EXPECT_EQ(toVector(xL), (Vector{-5, -5, -1}));
  EXPECT_EQ(toVector(xU), (Vector{5, 5, 1.5}));
  EXPECT_EQ(toVector(gL), (Vector{0.5, -1e300}));
  EXPECT_EQ(toVector(gU), (Vector{5e299, 4}));
  tnlp.getStartingPoint(start);
  EXPECT_EQ(toVector(start), (Vector{1, 2, 1}));

  // Jacobian structure: the nonlinear entries, then the linear ones one row further down.
  int rows[4], cols[4];
  ASSERT_TRUE(RuvoTNLP::evaluateJacobian(3, start.data, true, 2, 4, rows, cols, nullptr, &tnlp));
  EXPECT_EQ(std::vector<int>(rows, rows + 4), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(std::vector<int>(cols, cols + 4), (std::vector<int>{0, 2, 0, 2}));
  EXPECT_EQ(fp.md->sets, 3); // the two probes and the restore; structures set no point
  // Values: scaled nonlinear entries; linear coefficients times the column scale.
  double values[4];
  ASSERT_TRUE(RuvoTNLP::evaluateJacobian(3, start.data, true, 2, 4, nullptr, nullptr, values, &tnlp));
  EXPECT_EQ(std::vector<double>(values, values + 4), (Vector{3.0 / 2.0, 1.0 * 4.0 / 2.0, 1.0, 2.0 * 4.0}));
  // Constraint values: the scaled nonlinear one, the linear one in model units.
  double g[2];
  ASSERT_TRUE(RuvoTNLP::evaluateConstraints(3, start.data, false, 2, g, &tnlp));
  EXPECT_EQ(std::vector<double>(g, g + 2), (Vector{3.0 / 2.0, 7.0}));
  EXPECT_EQ(fp.integrator->count("solve"), 1);

  // Dense lower triangle of the Hessian; a first-order problem has none.
  int hRows[6], hCols[6];
  EXPECT_FALSE(RuvoTNLP::evaluateHessian(3, start.data, false, 1.0, 2, g, true, 6, hRows, hCols, nullptr, &tnlp));
  FakeProblem second(threeVariables(), true);
  RuvoTNLP secondTnlp(second.problem);
  ASSERT_TRUE(
      RuvoTNLP::evaluateHessian(3, start.data, false, 1.0, 2, g, true, 6, hRows, hCols, nullptr, &secondTnlp));
  EXPECT_EQ(std::vector<int>(hRows, hRows + 6), (std::vector<int>{0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(std::vector<int>(hCols, hCols + 6), (std::vector<int>{0, 0, 1, 0, 1, 2}));
}

TEST(IpoptWrapper, ASparseHessianStructureIsWhatIpoptIndexesAndFills)
{
  FakeProblem fp(twoBlocks(), true);
  fp.md->hessianPattern = blockPattern();
  fp.md->varScale[1] = Affine{0.0, 2.0};
  fp.md->varScale[3] = Affine{1.0, 0.5};
  RuvoTNLP tnlp(fp.problem);
  ASSERT_EQ(tnlp.numHessianEntries(), 6);
  EXPECT_EQ(ipoptHessianEntries(tnlp, false), 6);
  int rows[6], cols[6];
  utils::Array<double> start(4);
  tnlp.getStartingPoint(start);
  ASSERT_TRUE(RuvoTNLP::evaluateHessian(4, start.data, true, 1.0, 1, nullptr, true, 6, rows, cols, nullptr, &tnlp));
  EXPECT_EQ(std::vector<int>(rows, rows + 6), (std::vector<int>{0, 1, 1, 2, 3, 3}));
  EXPECT_EQ(std::vector<int>(cols, cols + 6), (std::vector<int>{0, 0, 1, 2, 2, 3}));

  // The values: those entries of the scaled Hessian sigma d2f + y d2g, D H D with D the scales.
  const double x[4] = {0.3, 0.1, -0.4, 0.2}; // scaled
  double y = 0.75, values[6];
  ASSERT_TRUE(RuvoTNLP::evaluateHessian(4, const_cast<double*>(x), true, 2.0, 1, &y, true, 6, nullptr, nullptr, values,
                                        &tnlp));
  const Nlp nlp = twoBlocks();
  const Vector model = fp.md->at;
  const Vector D = {1.0, 2.0, 1.0, 0.5};
  const Matrix hf = nlp.d2f(model);
  const Matrix hg = nlp.d2g(model)[0];
  for (int k = 0; k < 6; ++k) {
    const int r = rows[k], c = cols[k];
    EXPECT_DOUBLE_EQ(values[k], D[r] * D[c] * (2.0 * hf[r][c] + y * hg[r][c])) << r << ", " << c;
  }
  EXPECT_EQ(fp.integrator->count("reverse"), 1);
}

TEST(IpoptWrapper, CallbacksReportFailedEvaluationsAndHandOnlyNewPoints)
{
  Nlp p = linearRow();
  FakeProblem fp(p);
  RuvoTNLP tnlp(fp.problem);
  EXPECT_EQ(tnlp.numJacobianEntries(), 2);
  const int probes = fp.md->sets;
  double x[2] = {0.25, 0.5};
  double f = 0.0, g = 0.0, grad[2], values[2];
  fp.integrator->results = {GenericIntegrator::FAILURE};
  EXPECT_FALSE(RuvoTNLP::evaluateObjective(2, x, true, &f, &tnlp));
  EXPECT_TRUE(RuvoTNLP::evaluateObjective(2, x, true, &f, &tnlp));
  EXPECT_DOUBLE_EQ(f, p.f({0.25, 0.5}));
  // The same point again, flagged new or not, is not handed over again.
  EXPECT_TRUE(RuvoTNLP::evaluateObjectiveGradient(2, x, true, grad, &tnlp));
  EXPECT_TRUE(RuvoTNLP::evaluateConstraints(2, x, false, 1, &g, &tnlp));
  EXPECT_DOUBLE_EQ(g, 0.75);
  // With only linear rows the Jacobian holds their coefficients.
  EXPECT_TRUE(RuvoTNLP::evaluateJacobian(2, x, false, 1, 2, nullptr, nullptr, values, &tnlp));
  EXPECT_EQ(std::vector<double>(values, values + 2), (Vector{1, 1}));
  EXPECT_EQ(fp.md->sets - probes, 1);
  EXPECT_EQ(fp.integrator->count("solve"), 2);

  // A NaN never equals the last point.
  double nan[2] = {std::nan(""), 0.0};
  RuvoTNLP::evaluateObjective(2, nan, true, &f, &tnlp);
  RuvoTNLP::evaluateObjective(2, nan, true, &f, &tnlp);
  EXPECT_EQ(fp.md->sets - probes, 3);

  // Exceptions are kept, the first one wins, and none crosses the callback.
  fp.md->onGet = [](std::string const&) { throw UserError{}; };
  EXPECT_FALSE(RuvoTNLP::evaluateConstraints(2, x, true, 1, &g, &tnlp));
  fp.md->onGet = [](std::string const&) { throw std::runtime_error("second"); };
  EXPECT_FALSE(RuvoTNLP::evaluateObjective(2, x, true, &f, &tnlp));
  EXPECT_THROW(tnlp.rethrowCallbackException(), UserError);
}

TEST(IpoptWrapper, SolvesStandardProblemsToTheirKnownOptima)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  struct Case
  {
    const char* name;
    Nlp nlp;
    bool secondOrder;
    std::vector<std::pair<unsigned, unsigned>> hessianPattern = {};
  };
  const std::vector<Case> cases = {{"HS71, limited memory", hs71(), false},
                                   {"HS71, exact Hessian", hs71(), true},
                                   {"Rosenbrock with a bound, limited memory", boundedRosenbrock(), false},
                                   {"Rosenbrock with a bound, exact Hessian", boundedRosenbrock(), true},
                                   {"circle equality", circle(), true},
                                   {"linear row", linearRow(), false},
                                   {"two blocks, sparse exact Hessian", twoBlocks(), true, blockPattern()}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProblem fp(c.nlp, c.secondOrder);
    fp.md->hessianPattern = c.hessianPattern;
    const IpoptRun run = solve(fp);
    const auto& out = run.output;
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_NEAR(out.objVal, c.nlp.fStar, 1e-6);
    EXPECT_LT(maxDistance(out.decVarValues, c.nlp.xStar), 1e-5);
    const Kkt kkt = kktOf(c.nlp, out, *fp.md);
    EXPECT_LT(kkt.stationarity, 1e-6);
    // Ipopt relaxes bounds by bound_relax_factor (1e-8) times their size.
    EXPECT_LT(kkt.feasibility, 1e-6);
    EXPECT_LT(kkt.complementarity, 1e-6);
    EXPECT_EQ(fp.md->objectiveMultiplier, 1.0);
    EXPECT_EQ(fp.md->reverseSweeps > 0, c.secondOrder);
    EXPECT_NE(run.channel0.find("Ipopt 3.14.19 loaded from "), std::string::npos) << run.channel0;
    if (c.nlp.linA.empty()) {
      // Every point handed over was integrated once.
      EXPECT_EQ(fp.integrator->count("solve") + fp.integrator->count("forward"), fp.md->sets);
    }
  }
  // The multipliers against their closed forms (convention f + y g, z = lower minus upper).
  FakeProblem hs(hs71());
  const IpoptRun run = solve(hs);
  EXPECT_NEAR(run.output.lagrangeMultipliers[0], -0.55229366, 1e-6);
  EXPECT_NEAR(run.output.lagrangeMultipliers[1], 0.16146857, 1e-6);
  EXPECT_NEAR(hs.md->decVarMultipliers[0], 1.08787122, 1e-6);
  FakeProblem rosenbrock(boundedRosenbrock());
  solve(rosenbrock);
  EXPECT_NEAR(rosenbrock.md->decVarMultipliers[0], -1.0, 1e-7);
  FakeProblem row(linearRow());
  EXPECT_NEAR(solve(row).output.lagrangeMultipliers[0], 1.0, 1e-7);
}

// HS71 with a row between its two that bounds nothing (both bounds infinite), as an unconstrained
// run's dummy constraint is. Ipopt must not see it: a free row, though it constrains nothing,
// changes Ipopt's steps and roughly doubles its iterations on shooting problems.
Nlp hs71WithFreeRow()
{
  Nlp p = hs71();
  const Nlp plain = hs71();
  p.m = 3;
  p.gl = {25, -1e300, 40};
  p.gu = {1e300, 1e300, 40};
  p.g = [plain](Vector const& x) {
    const Vector g = plain.g(x);
    return Vector{g[0], x[0] * x[3], g[1]};
  };
  p.dg = [plain](Vector const& x) {
    const Matrix d = plain.dg(x);
    return Matrix{d[0], {x[3], 0, 0, x[0]}, d[1]};
  };
  p.d2g = [plain](Vector const& x) {
    const std::vector<Matrix> h = plain.d2g(x);
    return std::vector<Matrix>{h[0], {{0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}, h[1]};
  };
  return p;
}

TEST(IpoptWrapper, RowsWithoutFiniteBoundsAreLeftOutOfWhatIpoptSees)
{
  FakeProblem fp(hs71WithFreeRow());
  RuvoTNLP tnlp(fp.problem);
  EXPECT_EQ(tnlp.numConstraints(), 2);
  EXPECT_EQ(tnlp.numJacobianEntries(), 8);
  utils::Array<double> xL(4), xU(4), gL(2), gU(2);
  tnlp.getBounds(xL, xU, gL, gU);
  EXPECT_EQ(toVector(gL), (Vector{25, 40}));
  EXPECT_EQ(toVector(gU), (Vector{1e300, 40}));
  int rows[8], cols[8];
  ASSERT_TRUE(RuvoTNLP::evaluateJacobian(4, nullptr, false, 2, 8, rows, cols, nullptr, &tnlp));
  EXPECT_EQ(std::vector<int>(rows, rows + 8), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
  double x[4] = {1, 2, 3, 4};
  double g[2], values[8];
  ASSERT_TRUE(RuvoTNLP::evaluateConstraints(4, x, true, 2, g, &tnlp));
  EXPECT_EQ(std::vector<double>(g, g + 2), (Vector{24, 30}));
  ASSERT_TRUE(RuvoTNLP::evaluateJacobian(4, x, false, 2, 8, nullptr, nullptr, values, &tnlp));
  EXPECT_EQ(std::vector<double>(values, values + 8), (Vector{24, 12, 8, 6, 2, 4, 6, 8}));
  // A user's nlp_upper_bound_inf above the row's bound makes that bound finite for Ipopt.
  EXPECT_EQ(RuvoTNLP(fp.problem, -1e19, 1e301).numConstraints(), 3);

  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  for (bool secondOrder : {false, true}) {
    SCOPED_TRACE(secondOrder ? "exact Hessian" : "limited memory");
    FakeProblem plain(hs71(), secondOrder);
    FakeProblem free(hs71WithFreeRow(), secondOrder);
    const IpoptRun withoutRow = solve(plain);
    const IpoptRun withRow = solve(free);
    ASSERT_EQ(withRow.output.resultFlag, Flag::OK);
    // Ipopt takes the very same steps, with or without the free row.
    EXPECT_EQ(free.md->setHistory, plain.md->setHistory);
    EXPECT_EQ(free.integrator->count("solve") + free.integrator->count("forward"),
              plain.integrator->count("solve") + plain.integrator->count("forward"));
    EXPECT_LT(maxDistance(withRow.output.decVarValues, hs71().xStar), 1e-5);
    ASSERT_EQ(withRow.output.lagrangeMultipliers.size(), 3u);
    EXPECT_EQ(withRow.output.lagrangeMultipliers[0], withoutRow.output.lagrangeMultipliers[0]);
    EXPECT_EQ(withRow.output.lagrangeMultipliers[1], 0.0);
    EXPECT_EQ(withRow.output.lagrangeMultipliers[2], withoutRow.output.lagrangeMultipliers[1]);
  }
}

TEST(IpoptWrapper, ScaledProblemReachesTheSameOptimumInModelUnits)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  // The exact Hessian is that of the scaled Lagrangian, in the coordinates Ipopt works in.
  for (bool secondOrder : {false, true}) {
    SCOPED_TRACE(secondOrder ? "exact Hessian" : "limited memory");
    FakeProblem fp(hs71(), secondOrder);
    fp.md->varScale = {Affine{1.0, 4.0}, Affine{0.0, 5.0}, Affine{2.0, 0.5}, Affine{}};
    fp.md->conScale = {Affine{0.0, 25.0}, Affine{40.0, 10.0}};
    fp.md->objScale = Affine{10.0, 5.0};
    const IpoptRun run = solve(fp);
    EXPECT_EQ(run.output.resultFlag, Flag::OK);
    EXPECT_NEAR(run.output.objVal, hs71().fStar, 1e-6);
    EXPECT_LT(maxDistance(run.output.decVarValues, hs71().xStar), 1e-5);
  }
}

TEST(IpoptWrapper, ScaledLinearRowsGiveTheSameOptimumAsUnscaledOnes)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  for (Affine scale : {Affine{}, Affine{-2.0, 10.0}, Affine{0.0, 0.01}}) {
    SCOPED_TRACE(scale.scale);
    FakeProblem fp(linearRow());
    fp.md->varScale[0] = scale;
    const IpoptRun run = solve(fp);
    EXPECT_EQ(run.output.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(run.output.decVarValues, {0.5, 0.5}), 1e-7);
    EXPECT_NEAR(run.output.objVal, 0.5, 1e-8);
    EXPECT_NEAR(run.output.lagrangeMultipliers.at(0), 1.0, 1e-6);
  }
}

TEST(IpoptWrapper, MaximisationAndRealResultFlags)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  Nlp p = circle();
  p.x0 = {0.5, 1.5};
  FakeProblem up(p, false, false);
  const IpoptRun maximised = solve(up);
  EXPECT_EQ(maximised.output.resultFlag, Flag::OK);
  EXPECT_LT(maxDistance(maximised.output.decVarValues, {1, 1}), 1e-6);
  EXPECT_NEAR(maximised.output.objVal, -2.0, 1e-8);

  auto options = quiet;
  options["max_iter"] = "2";
  FakeProblem limited(hs71());
  EXPECT_EQ(solve(limited, options).output.resultFlag, Flag::TOO_MANY_ITERATIONS);

  Nlp infeasible = circle();
  infeasible.xl = {2, 2};
  infeasible.x0 = {3, 3};
  FakeProblem none(infeasible, true);
  EXPECT_EQ(solve(none).output.resultFlag, Flag::INFEASIBLE);

  // An exact Hessian forced on a first-order problem could not be evaluated: refused before the solve.
  options = quiet;
  options["hessian_approximation"] = "exact";
  FakeProblem forced(hs71());
  EXPECT_NE(refusal([&] { solve(forced, options); }).find("'hessian_approximation' with value 'exact'"),
            std::string::npos);
  EXPECT_EQ(forced.integrator->count("solve"), 0);
}

TEST(IpoptWrapper, CallbackExceptionLeavesSolveWithItsOwnType)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  FakeProblem fp(hs71());
  fp.md->decVarMultipliers = {-9, -9, -9, -9};
  fp.md->objectiveMultiplier = -9;
  fp.md->onGet = [&](std::string const& what) {
    if (what == "getScaledNonLinObjValue" && fp.integrator->count("solve") >= 3) {
      throw UserError{};
    }
  };
  EXPECT_THROW(solve(fp), UserError);
  EXPECT_EQ(fp.md->decVarMultipliers, (Vector{-9, -9, -9, -9}));
  EXPECT_EQ(fp.md->objectiveMultiplier, -9);
}

TEST(IpoptWrapper, StubLibraryPaths)
{
  IpoptLibrary library(RUVO_TEST_IPOPT_STUB);
  fndtest::EnvironmentGuard create("RUVO_STUB_IPOPT_CREATE_FAILS");
  fndtest::EnvironmentGuard reject("RUVO_STUB_IPOPT_REJECT");
  fndtest::EnvironmentGuard status("RUVO_STUB_IPOPT_STATUS");
  const auto message = [](FakeProblem& fp) {
    try {
      solve(fp, {});
    } catch (std::runtime_error const& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };

  create.set("1");
  FakeProblem refused(hs71());
  EXPECT_EQ(message(refused), "IPOPT could not create the optimization problem");
  create.unset();

  reject.set("hessian_approximation");
  FakeProblem firstOrder(hs71());
  EXPECT_EQ(message(firstOrder), "IPOPT rejected the required limited-memory Hessian option");
  // A second-order problem does not ask for it.
  FakeProblem secondOrder(hs71(), true);
  EXPECT_EQ(solve(secondOrder, {}).output.resultFlag, Flag::OK);
  // The update pairs of limited memory are asked for in first order only.
  reject.set("limited_memory_max_history");
  FakeProblem pairs(hs71());
  EXPECT_EQ(message(pairs), "IPOPT rejected the option limited_memory_max_history 50");
  FakeProblem exactHessian(hs71(), true);
  EXPECT_EQ(solve(exactHessian, {}).output.resultFlag, Flag::OK);
  reject.unset();

  // A status that fails the run is named after the load line.
  struct Status
  {
    const char* code;
    Flag flag;
    const char* failure;
  };
  for (auto [code, flag, failure] :
       {Status{"1", Flag::NOT_OPTIMAL, ""}, Status{"-1", Flag::TOO_MANY_ITERATIONS, ""},
        Status{"-4", Flag::FAILED, "Ipopt ended with the status Maximum_CpuTime_Exceeded (-4): the optimization failed.\n"},
        Status{"-2", Flag::FAILED, "Ipopt ended with the status Restoration_Failed (-2): the optimization failed.\n"},
        Status{"-42", Flag::FAILED, "Ipopt ended with the status unknown to this version (-42): the optimization failed.\n"},
        Status{"6", Flag::NOT_OPTIMAL, ""}}) {
    SCOPED_TRACE(code);
    status.set(code);
    FakeProblem fp(hs71());
    const IpoptRun run = solve(fp, {});
    EXPECT_EQ(run.output.resultFlag, flag);
    // The stub leaves the start and all multipliers at zero; the output is the start.
    EXPECT_EQ(run.output.decVarValues, hs71().x0);
    EXPECT_DOUBLE_EQ(run.output.objVal, 16.0);
    EXPECT_EQ(fp.md->decVarMultipliers, Vector(4, 0.0));
    EXPECT_EQ(run.channel0, std::string("Ipopt 3.14.0 loaded from ") + RUVO_TEST_IPOPT_STUB + "\n" + failure);
  }
  // Statuses that mean nothing was solved: an option refused when the solve began, memory that
  // Ipopt could not get.
  status.set("-12");
  FakeProblem lacking(hs71());
  EXPECT_EQ(refusal([&] { solve(lacking, {{"linear_solver", "ma27"}}); }),
            std::string("IPOPT options refused, nothing was solved: 'linear_solver' with value 'ma27' (the Ipopt "
                        "loaded from ") +
                RUVO_TEST_IPOPT_STUB + " does not offer this linear solver)");
  FakeProblem unnamed(hs71());
  EXPECT_EQ(refusal([&] { solve(unnamed, {{"linear_solver", "mumps"}}); }),
            "IPOPT options refused, nothing was solved: an option or a combination of values, refused by Ipopt when "
            "the solve began (status Invalid_Option; Ipopt's output at print_level 5 names it)");
  status.set("-102");
  FakeProblem memory(hs71());
  try {
    solve(memory, {});
    ADD_FAILURE() << "no exception";
  } catch (std::bad_alloc const& e) {
    EXPECT_STREQ(e.what(), "IPOPT could not allocate its working memory (status Insufficient_Memory)");
  }
}

TEST(IpoptWrapper, OptionsThatIpoptRefusesStopTheRunBeforeTheSolve)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  const std::string head = "IPOPT options refused, nothing was solved: ";
  struct Case
  {
    std::map<std::string, std::string> options;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{{"max_iter", "abc"}}, "'max_iter' with value 'abc' (not a whole number)"},
      {{{"max_iter", "1e2"}}, "'max_iter' with value '1e2' (not a whole number)"},
      {{{"max_iter", "100.5"}}, "'max_iter' with value '100.5' (not a whole number)"},
      {{{"tol", "1e-8x"}}, "'tol' with value '1e-8x' (not a number)"},
      {{{"obj_scaling_factor", "nan"}}, "'obj_scaling_factor' with value 'nan' (not a number)"},
      {{{"obj_scaling_factor", "-1"}}, "'obj_scaling_factor' with value '-1' (out of its bounds)"},
      {{{"obj_scaling_factor", "0"}}, "'obj_scaling_factor' with value '0' (out of its bounds)"},
      {{{"max_iter", "-5"}}, "'max_iter' with value '-5' (out of its bounds)"},
      // A name outside the tables: the three table names closest to it (edit distances 1, 3, 5).
      {{{"max_itr", "3"}},
       "'max_itr' with value '3' (rejected by Ipopt; known options closest first: 'max_iter', 'max_soc', "
       "'ma77_u')"},
      {{{"no_such_option", "1"}},
       "'no_such_option' with value '1' (rejected by Ipopt; known options closest first: 'print_user_options', "
       "'info_pr_output', 'bound_push')"},
      // A name of the tables: its value is what Ipopt refuses.
      {{{"mu_strategy", "bogus"}}, "'mu_strategy' with value 'bogus' (rejected by Ipopt)"},
      {{{"tol", "0"}, {"Max_Iter", "5"}},
       "'Max_Iter' with value '5' (rejected by Ipopt; known options closest first: 'max_iter', 'max_soc', "
       "'ma77_order'); 'tol' with value '0' (out of its bounds)"}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.refused);
    FakeProblem fp(hs71());
    auto options = quiet;
    options.insert(c.options.begin(), c.options.end());
    EXPECT_EQ(refusal([&] { solve(fp, options); }), head + c.refused);
    EXPECT_EQ(fp.integrator->count("solve"), 0) << "the problem was evaluated";
  }
  // Ipopt's numeric options outside the built-in tables reach it as numbers.
  FakeProblem fp(hs71());
  auto options = quiet;
  options["max_resto_iter"] = "10";
  options["resto_penalty_parameter"] = "500";
  EXPECT_EQ(solve(fp, options).output.resultFlag, Flag::OK);
}

TEST(IpoptWrapper, OptionsThatCannotWorkInTheRunAreRefusedNamingOptionAndCause)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  fndtest::TempDir dir;
  const std::string head = "IPOPT options refused, nothing was solved: ";
  const std::string missing = (dir.path() / "no_such_folder" / "ipopt.out").string();
  struct Case
  {
    const char* what;
    bool secondOrder;
    std::map<std::string, std::string> options;
    std::string refused; // empty: the run solves
  };
  const std::vector<Case> cases = {
      {"exact Hessian, first order", false, {{"hessian_approximation", "Exact"}},
       "'hessian_approximation' with value 'Exact' (a first-order run computes no second derivatives: use "
       "integratorInput.order SECOND_REVERSE or leave the option out)"},
      {"exact Hessian, second order", true, {{"hessian_approximation", "exact"}}, ""},
      {"output file in a missing folder", false, {{"output_file", missing}},
       "'output_file' with value '" + missing + "' (it cannot be opened for writing: No such file or directory)"},
      {"output file that is a folder", false, {{"output_file", dir.path().string()}},
       "'output_file' with value '" + dir.path().string() + "' (it cannot be opened for writing: Is a directory)"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Ipopt looks for the HSL solvers by dlopen with RTLD_DEEPBIND, which the sanitizers' runtime
      // refuses by ending the process.
      {"linear solver the library lacks", false, {{"linear_solver", "ma57"}},
       "'linear_solver' with value 'ma57' (the Ipopt loaded from " + real + " does not offer this linear solver)"},
#endif
      {"linear solver the library has", false, {{"linear_solver", "mumps"}}, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProblem fp(hs71(), c.secondOrder);
    auto options = quiet;
    options.insert(c.options.begin(), c.options.end());
    if (c.refused.empty()) {
      const IpoptRun run = solve(fp, options);
      EXPECT_EQ(run.output.resultFlag, Flag::OK);
      EXPECT_LT(maxDistance(run.output.decVarValues, hs71().xStar), 1e-5);
      continue;
    }
    EXPECT_EQ(refusal([&] { solve(fp, options); }), head + c.refused);
    EXPECT_EQ(fp.integrator->count("solve") + fp.integrator->count("forward"), 0) << "the problem was evaluated";
  }
  // An output file that can be written is Ipopt's: it holds the iteration log afterwards.
  const std::filesystem::path log = dir.path() / "ipopt.out";
  FakeProblem fp(hs71());
  auto options = quiet;
  options["output_file"] = log.string();
  options["file_print_level"] = "5";
  EXPECT_EQ(solve(fp, options).output.resultFlag, Flag::OK);
  std::ifstream written(log);
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("EXIT: Optimal Solution Found."), std::string::npos) << text;
}

TEST(IpoptWrapper, AnOptionFileIsReadOnlyWhenTheOptionsNameOne)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  fndtest::TempDir dir;
  fndtest::WorkingDirectoryGuard cwd(dir.path());
  std::ofstream(dir.path() / "ipopt.opt") << "max_iter 0\n";
  FakeProblem planted(hs71());
  const IpoptRun run = solve(planted);
  EXPECT_EQ(run.output.resultFlag, Flag::OK);
  EXPECT_LT(maxDistance(run.output.decVarValues, hs71().xStar), 1e-5);

  std::ofstream(dir.path() / "mine.opt") << "max_iter 0\n";
  FakeProblem named(hs71());
  auto options = quiet;
  options["option_file_name"] = (dir.path() / "mine.opt").string();
  EXPECT_EQ(solve(named, options).output.resultFlag, Flag::TOO_MANY_ITERATIONS);
}

TEST(IpoptWrapper, HessianEntriesAnnouncedAreNoneForLimitedMemoryAndRefusedBeyondIpoptsIndices)
{
  IpoptLibrary library(RUVO_TEST_IPOPT_STUB);
  struct Case
  {
    const char* what;
    bool secondOrder;
    std::map<std::string, std::string> options;
    int entries;
  };
  for (Case const& c : {Case{"first order", false, {}, 0}, Case{"second order", true, {}, 10},
                        Case{"second order, limited memory", true, {{"hessian_approximation", "limited-memory"}}, 0},
                        Case{"second order, exact asked for", true, {{"hessian_approximation", "exact"}}, 10}}) {
    SCOPED_TRACE(c.what);
    FakeProblem fp(hs71(), c.secondOrder);
    EXPECT_EQ(solve(fp, c.options).output.resultFlag, Flag::OK);
    EXPECT_EQ(stubCounter("ruvo_stub_ipopt_hessian_entries"), c.entries);
  }
  // A problem with a sparse structure announces its entries.
  FakeProblem blocks(twoBlocks(), true);
  blocks.md->hessianPattern = blockPattern();
  solve(blocks, {});
  EXPECT_EQ(stubCounter("ruvo_stub_ipopt_hessian_entries"), 6);
  // n (n + 1) does not fit an int from n = 46341 on: a limited-memory run announces no entries.
  FakeProblem large(separableQuadratic(46341));
  EXPECT_EQ(solve(large, {}).output.resultFlag, Flag::OK);
  EXPECT_EQ(stubCounter("ruvo_stub_ipopt_hessian_entries"), 0);
  // An exact Hessian of 65536 variables has 2147516416 lower-triangle entries: refused before
  // Ipopt is asked for a problem.
  const int creations = stubCounter("ruvo_stub_ipopt_creations");
  FakeProblem tooLarge(separableQuadratic(65536), true);
  EXPECT_EQ(refusal([&] { solve(tooLarge, {}); }),
            "IPOPT cannot index the exact Hessian of 65536 decision variables: its lower triangle has 2147516416 "
            "entries, more than 2147483647; use the option hessian_approximation limited-memory or fewer decision "
            "variables");
  EXPECT_EQ(stubCounter("ruvo_stub_ipopt_creations"), creations);
  FakeProblem largestExact(separableQuadratic(65535), true);
  EXPECT_EQ(ipoptHessianEntries(RuvoTNLP(largestExact.problem), false), 2147450880);
}

} // namespace ipopt_wrapper_test
