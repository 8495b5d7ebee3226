// The FilterSQP wrapper over the FilterSQP stand-in: the loader, the options, FilterSQP's sparse
// layout, the five routines called directly (point hand-over, Hessian with its workspace bound and
// signs, Hessian-vector product, gradients), the forwarding of the summary file, solves of standard
// NLPs and of the tank in closed form with the exact Hessian, result flags and the relay of
// exceptions.
#include <gtest/gtest.h>

#include "FortranSolverTestSupport.hpp"
#include "RealChainSupport.hpp"
#include "optimizers/FilterSQPWrapper.hpp"
#include "records/UserOutput.hpp"

namespace filter_sqp_wrapper_test {

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;

SolverRun solve(FakeProblem& fp, std::map<std::string, std::string> const& options = {})
{
  return runWrapper<FilterSQPWrapper>(fp, options);
}

// The class-wide state of the routines, set as a solve sets it.
struct Routines : FilterSQPWrapper
{
  static void attach(std::shared_ptr<OptimizationProblem> const& problem, std::shared_ptr<Logger> const& logger,
                     int realWorkspace = 100000, int intWorkspace = 100000)
  {
    m_staticOptProb = problem;
    m_staticLogger = logger;
    m_staticRealWorkspaceSize = realWorkspace;
    m_staticIntWorkspaceSize = intWorkspace;
    m_staticCallbackException = nullptr;
    m_staticLinearCoefficients = ScaledLinearRows(*problem).coefficients();
    m_staticLastSetDecVars.clear();
  }
  static std::vector<double>& lastPoint() { return m_staticLastSetDecVars; }
};

// n = 2 with the linear row x1 + x2 and the nonlinear constraint x2^2 (only on variable 2).
Nlp rowAndCurve()
{
  Nlp p = linearRow();
  p.m = 1;
  p.gl = {0};
  p.gu = {4};
  p.g = [](Vector const& x) { return Vector{x[1] * x[1]}; };
  p.dg = [](Vector const& x) { return Matrix{{0, 2 * x[1]}}; };
  p.d2g = [](Vector const&) { return std::vector<Matrix>{{{0, 0}, {0, 2}}}; };
  return p;
}

Nlp threeSquares()
{
  Nlp p;
  p.n = 3;
  p.x0 = {1, 2, 3};
  p.xl = {-5, -5, -5};
  p.xu = {5, 5, 5};
  p.f = [](Vector const& x) { return x[0] * x[0] + 2 * x[1] * x[1] + 3 * x[2] * x[2] + x[0] * x[1]; };
  p.df = [](Vector const& x) { return Vector{2 * x[0] + x[1], 4 * x[1] + x[0], 6 * x[2]}; };
  p.d2f = [](Vector const&) { return Matrix{{2, 1, 0}, {1, 4, 0}, {0, 0, 6}}; };
  return p;
}
} // namespace

TEST(FilterSQPLoader, BindingAndCopies)
{
  Workplace here;
  {
    SolverLibrary paths("filter_sqp", RUVO_TEST_FILTERSQP_WITHOUT_ENTRY);
    const std::string message = what([] { FilterSQPLoader loader; });
    EXPECT_EQ(message.rfind(std::string("could not load function filtersqp_ from ") +
                                RUVO_TEST_FILTERSQP_WITHOUT_ENTRY + "\nErrorcode: ",
                            0),
              0u)
        << message;
  }
  FilterSQPLoader byName;
  auto original = std::make_unique<FilterSQPLoader>();
  FilterSQPLoader copy(*original);
  original.reset();
  // The copy reaches the library alone; ifail is the caller's own variable (no variables: invalid).
  utils::Array<double> d(1, 0.0);
  utils::Array<int> i(4, 0);
  utils::Array<char> cstype(1, 'N');
  int ifail = -5;
  copy.filterSQP(0, 0, 0, 0, 100, 100, 100, 100, 0, 12, ifail, 10.0, d, d, 0.0, -1e20, d, d, d, d, i, d, i, d, cstype,
                 0, d, i, 150, i, d, &FilterSQPWrapper::objfun_with_scaling, &FilterSQPWrapper::confun_with_scaling,
                 &FilterSQPWrapper::gradient_with_scaling, &FilterSQPWrapper::hessian, &FilterSQPWrapper::Wdotd);
  EXPECT_EQ(ifail, 8);

  // The length of cstype reaches the library: too short is refused at once (8); with its length the
  // run gets as far as the routines, which find no solve in progress (7).
  utils::Array<double> x(1, 0.0), a(2, 0.0), bounds(2, 0.0), scales(2, 1.0), lam(2, 0.0), ws(10, 0.0), rstat(7, 0.0);
  utils::Array<int> la(std::vector<int>{3, 1, 1, 1, 2, 3}.size(), std::vector<int>{3, 1, 1, 1, 2, 3}.data());
  utils::Array<int> lws(10, 0), istat(14, 1), iuser(4, 0);
  iuser.data[1] = 1;
  for (auto [length, expected] : {std::pair{0, 8}, std::pair{1, 7}}) {
    copy.filterSQP(1, 1, 1, 2, 100, 100, 10, 10, 0, 12, ifail, 10.0, x, d, 0.0, -1e20, bounds, bounds, scales, a, la,
                   ws, lws, lam, cstype, length, d, iuser, 150, istat, rstat, &FilterSQPWrapper::objfun_with_scaling,
                   &FilterSQPWrapper::confun_with_scaling, &FilterSQPWrapper::gradient_with_scaling,
                   &FilterSQPWrapper::hessian, &FilterSQPWrapper::Wdotd);
    EXPECT_EQ(ifail, expected) << length;
  }
}

TEST(FilterSQPWrapper, OptionsAndTheirChecks)
{
  Workplace here;
  FakeProblem fp(hs71(), true);
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> bad = {
      {{{"Kmax", "1"}}, "Unknown FilterSQP option 'Kmax'"},
      {{{"kmax", "-1"}}, "FilterSQP option 'kmax' must not be negative"},
      {{{"maxf", "0"}}, "FilterSQP option 'maxf' must be positive"},
      {{{"mlp", "12abc"}}, "Invalid integer value '12abc' for FilterSQP option 'mlp'"},
      {{{"mxwk", "3000000000"}}, "Invalid integer value '3000000000' for FilterSQP option 'mxwk'"},
      {{{"mxiwk", "-3"}}, "FilterSQP option 'mxiwk' must be positive"},
      {{{"iprint", "-1"}}, "FilterSQP option 'iprint' must not be negative"},
      {{{"max_iter", "-2"}}, "FilterSQP option 'max_iter' must not be negative"},
      {{{"rho", "0"}}, "FilterSQP option 'rho' must be positive"},
      {{{"rho", "nan"}}, "FilterSQP option 'rho' must be positive"},
      {{{"fmin", "-1e20x"}}, "Invalid floating-point value '-1e20x' for FilterSQP option 'fmin'"},
      // The first bad key in key order; the range checks come after the walk, in their order.
      {{{"maxf", "0"}, {"kmax", "-1"}}, "FilterSQP option 'kmax' must not be negative"},
      {{{"maxf", "x"}, {"zeta", "1"}}, "Invalid integer value 'x' for FilterSQP option 'maxf'"}};
  for (auto const& [options, message] : bad) {
    EXPECT_EQ(what([&] { FilterSQPWrapper filter(fp.problem, options); }), message);
  }
  // fmin bounds the minimized objective, which for a maximization is the negated one: refused there.
  FakeProblem maximized(hs71(), true, false);
  EXPECT_EQ(what([&] { FilterSQPWrapper filter(maximized.problem, {{"fmin", "-5"}}); }),
            "FilterSQP option 'fmin' (-5) is a lower bound of a minimized objective and has no meaning for a "
            "maximization");
  FilterSQPWrapper maximizedWithoutFmin(maximized.problem, {{"rho", "1e-3"}});
  FilterSQPWrapper accepted(fp.problem, {{"rho", "1e-3"}, {"nout", "-4"}, {"fmin", "-inf"}, {"kmax", "5"}});
  // kmax above n is refused by solve, before the summary file is touched; so is an mxwk below n*n.
  EXPECT_EQ(what([&] { accepted.solve(); }),
            "FilterSQP option 'kmax' must not exceed the number of optimization variables");
  FilterSQPWrapper small(fp.problem, {{"mxwk", "15"}});
  EXPECT_EQ(what([&] { small.solve(); }), "FilterSQP option 'mxwk' must hold the n*n values of the Hessian, 16 here");
  EXPECT_FALSE(std::filesystem::exists("filterSQP.summary"));
  EXPECT_EQ(fp.integrator->log.size(), 0u);

  FilterSQPWrapper defaults(fp.problem, {});
  EXPECT_EQ(defaults.maxRealWS(1, 2, 3, 4, 5), 41 + 16 + 3 + 32 + 35);
  EXPECT_EQ(defaults.maxIntWS(1, 2, 3, 4), 13 + 8 + 3 + 4 + 100);
}

TEST(FilterSQPWrapper, SparseLayout)
{
  Workplace here;
  FakeProblem fp(rowAndCurve(), true);
  fp.md->setJacobianPattern({{0, 1}});
  FilterSQPWrapper filter(fp.problem, {});
  std::vector<double> values;
  std::vector<int> rows, starts;
  int nnzLin = 0, nnzNonLin = 0;
  filter.assembleJacobian(values, rows, starts, nnzLin, nnzNonLin);
  EXPECT_EQ(nnzLin, 2);
  EXPECT_EQ(nnzNonLin, 1);
  EXPECT_EQ(filterSqpSparsity(2, 2, rows, starts), (std::vector<int>{6, 1, 2, 1, 2, 2, 1, 3, 5, 6}));
  // Without constraints: maxa = n, la = n + 1, 1 ... n, 1, n + 1.
  FakeProblem bare(threeSquares(), true);
  FilterSQPWrapper none(bare.problem, {});
  none.assembleJacobian(values, rows, starts, nnzLin, nnzNonLin);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(filterSqpSparsity(3, 0, rows, starts), (std::vector<int>{4, 1, 2, 3, 1, 4}));
  // Bounds: variables scaled, linear rows, nonlinear rows scaled.
  fp.md->varScale[1] = Affine{1.0, 2.0};
  fp.md->conScale[0] = Affine{0.0, 4.0};
  utils::Array<double> lower(4), upper(4);
  filter.assembleScaledBounds(lower, upper);
  EXPECT_EQ(toVector(lower), (Vector{-5, -3, -1e300, 0}));
  EXPECT_EQ(toVector(upper), (Vector{5, 2, 1, 1}));
}

TEST(FilterSQPWrapper, RoutinesHandOverChangedPointsOnly)
{
  Workplace here;
  FakeProblem fp(rowAndCurve(), true);
  CapturingLogger log;
  Routines::attach(fp.problem, log.logger);
  const int sets = fp.md->sets;
  int n = 2, errflag = -1, iuser[4] = {1, 1, 2, 2};
  double x[3] = {0.25, 0.5, 0.0}, f = 0.0;
  // The very first point is taken to be the problem's: the value is that of the problem's point.
  Routines::objfun_with_scaling(x, &n, &f, nullptr, iuser, &errflag);
  EXPECT_EQ(fp.md->sets, sets);
  EXPECT_DOUBLE_EQ(f, rowAndCurve().f(rowAndCurve().x0));
  // Two calls at a new point integrate once.
  x[0] = 0.375;
  Routines::objfun_with_scaling(x, &n, &f, nullptr, iuser, &errflag);
  Routines::objfun_with_scaling(x, &n, &f, nullptr, iuser, &errflag);
  EXPECT_EQ(errflag, 0);
  EXPECT_DOUBLE_EQ(f, rowAndCurve().f({0.375, 0.5}));
  EXPECT_EQ(fp.md->sets, sets + 1);
  EXPECT_EQ(fp.integrator->count("forward"), 2);
  // 1e-16 is no change, 1e-15 is; so is another number of variables.
  x[0] += 0x1p-54; // 5.6e-17, one unit of the last place here
  Routines::objfun_with_scaling(x, &n, &f, nullptr, iuser, &errflag);
  EXPECT_EQ(fp.md->sets, sets + 1);
  x[0] += 1e-15;
  Routines::objfun_with_scaling(x, &n, &f, nullptr, iuser, &errflag);
  EXPECT_EQ(fp.md->sets, sets + 2);
  int three = 3;
  Routines::setUnscaledDecVars(x, &three);
  EXPECT_EQ(fp.md->sets, sets + 3);

  // Constraint values: the linear row (model units), then the nonlinear one (scaled).
  fp.md->conScale[0] = Affine{0.0, 4.0};
  double c[2], a[5] = {0, 0, 0, 0, 0};
  int m = 2;
  Routines::confun_with_scaling(x, &n, &m, c, a, nullptr, nullptr, iuser, &errflag);
  EXPECT_EQ(errflag, 0);
  EXPECT_DOUBLE_EQ(c[0], x[0] + x[1]);
  EXPECT_DOUBLE_EQ(c[1], x[1] * x[1] / 4.0);
  // Gradients: the objective's, then per constraint (linear first), all in the scaled coordinates.
  fp.md->varScale[0] = Affine{0.0, 3.0};
  fp.md->setJacobianPattern({{0, 1}});
  Routines::attach(fp.problem, log.logger);
  Routines::lastPoint().assign(x, x + 2);
  int maxa = 5;
  iuser[3] = 1;
  Routines::gradient_with_scaling(&n, &m, &maxa, x, a, nullptr, &maxa, nullptr, iuser, &errflag);
  EXPECT_EQ(errflag, 0);
  // The problem still holds the point it was given before the scale changed.
  const Vector at = fp.md->at;
  const Vector df = rowAndCurve().df(at);
  EXPECT_EQ(Vector(a, a + 5), (Vector{df[0] * 3.0, df[1], 3.0, 1.0, 2 * at[1] / 4.0}));
}

TEST(FilterSQPWrapper, HessianRoutine)
{
  Workplace here;
  FakeProblem fp(rowAndCurve(), true);
  fp.md->varScale[1] = Affine{1.0, 2.0};
  CapturingLogger log;
  Routines::attach(fp.problem, log.logger);
  const std::size_t handed = fp.md->setHistory.size();
  int n = 2, m = 2, iuser[4] = {1, 1, 2, 1}, lws[2] = {0, 0}, lHess = 0, liHess = 0, errflag = -1;
  double x[2] = {0.5, 0.25}, ws[4] = {0, 0, 0, 0};
  Routines::lastPoint() = {0.0, 0.0};
  for (int phase : {1, 2}) {
    SCOPED_TRACE(phase);
    double lam[4] = {0.5, -1.0, 2.0, 3.0};
    Routines::hessian(x, &n, &m, &phase, lam, ws, lws, nullptr, iuser, &lHess, &liHess, &errflag);
    EXPECT_EQ(errflag, 0);
    EXPECT_EQ(fp.md->objectiveMultiplier, phase == 2 ? 1.0 : 0.0);
    // The solver's array is left alone; the problem gets the rows' multipliers negated and the
    // variables' as they are (Ipopt's convention).
    EXPECT_EQ(Vector(lam, lam + 4), (Vector{0.5, -1.0, 2.0, 3.0}));
    EXPECT_EQ(fp.md->nonLinMultipliers, (Vector{-3.0}));
    EXPECT_EQ(fp.md->linMultipliers, (Vector{-2.0}));
    EXPECT_EQ(fp.md->decVarMultipliers, (Vector{0.5, -1.0}));
    // The point is scaled: x2 = 1 + 2 * 0.25.
    EXPECT_EQ(fp.md->x, (Vector{0.5, 1.5}));
    EXPECT_EQ(lws[0], 2);
    EXPECT_EQ(lws[1], 2);
    EXPECT_EQ(lHess, 4);
    EXPECT_EQ(liHess, 2);
    // Scaled Lagrangian: sigma * 2 I - 3 * diag(0, 2), times the variable scales (1, 2).
    const double sigma = phase == 2 ? 1.0 : 0.0;
    EXPECT_EQ(Vector(ws, ws + 4), (Vector{2 * sigma, 0, 0, (2 * sigma - 6) * 4}));
  }
  EXPECT_EQ(fp.md->setHistory.size(), handed + 1);

  // A Hessian larger than the workspaces of the solve: an error flag and a message, nothing written.
  Routines::attach(fp.problem, log.logger, 3, 100);
  double sentinel[4] = {-7, -7, -7, -7};
  int phase = 2, sizes[2] = {-1, -1};
  double lam[4] = {0, 0, 0, 0};
  Routines::hessian(x, &n, &m, &phase, lam, sentinel, sizes, nullptr, iuser, &lHess, &liHess, &errflag);
  EXPECT_EQ(errflag, 1);
  EXPECT_EQ(Vector(sentinel, sentinel + 4), (Vector{-7, -7, -7, -7}));
  EXPECT_EQ(sizes[0], -1);
  EXPECT_NE(log.channel0().find("FilterSQPWrapper: the Hessian (2 x 2) does not fit into the workspaces of 3 real and "
                                "100 integer values\n"),
            std::string::npos)
      << log.channel0();
  Routines::attach(fp.problem, log.logger, 100, 1);
  Routines::hessian(x, &n, &m, &phase, lam, sentinel, sizes, nullptr, iuser, &lHess, &liHess, &errflag);
  EXPECT_EQ(errflag, 1);

  // 3 x 3: l_hess 9 and row 1 at ws[3 .. 5].
  FakeProblem three(threeSquares(), true);
  Routines::attach(three.problem, log.logger);
  int n3 = 3, m3 = 0, iuser3[4] = {0, 0, 0, 0};
  double x3[3] = {1, 2, 3}, ws3[9], lam3[3] = {0, 0, 0};
  Routines::hessian(x3, &n3, &m3, &phase, lam3, ws3, lws, nullptr, iuser3, &lHess, &liHess, &errflag);
  EXPECT_EQ(errflag, 0);
  EXPECT_EQ(lHess, 9);
  EXPECT_EQ(Vector(ws3 + 3, ws3 + 6), (Vector{1, 4, 0}));
  // A first-order problem has an empty Hessian.
  FakeProblem first(threeSquares(), false);
  Routines::attach(first.problem, log.logger);
  first.problem->doFinalIntegration();
  Routines::hessian(x3, &n3, &m3, &phase, lam3, ws3, lws, nullptr, iuser3, &lHess, &liHess, &errflag);
  EXPECT_EQ(errflag, 0);
  EXPECT_EQ(lws[0], 0);
  EXPECT_EQ(lws[1], 0);
  EXPECT_EQ(lHess, 0);
  EXPECT_EQ(liHess, 2);

  // The product with the stored Hessian.
  double W[4] = {1, 2, 3, 4}, d[2] = {1, 1}, v[2] = {0, 0};
  int sizes2[2] = {2, 2};
  Routines::Wdotd(&n, d, W, sizes2, v);
  EXPECT_EQ(Vector(v, v + 2), (Vector{3, 7}));
}

TEST(FilterSQPWrapper, HessianRoutineWithASparseStructure)
{
  Workplace here;
  FakeProblem fp(twoBlocks(), true);
  fp.md->hessianPattern = blockPattern();
  fp.md->varScale[1] = Affine{0.0, 2.0};
  CapturingLogger log;
  Routines::attach(fp.problem, log.logger);
  int n = 4, m = 1, iuser[4] = {0, 1, 0, 0}, lws[14], lHess = 0, liHess = 0, errflag = -1, phase = 2;
  double x[4] = {0.3, 0.1, -0.4, 0.2}, ws[6], lam[5] = {0, 0, 0, 0, -0.75};
  Routines::hessian(x, &n, &m, &phase, lam, ws, lws, nullptr, iuser, &lHess, &liHess, &errflag);
  ASSERT_EQ(errflag, 0);
  // The entries of the lower triangles of both blocks: lws = -1, their count, rows, columns.
  EXPECT_EQ(lHess, 6);
  EXPECT_EQ(liHess, 14);
  EXPECT_EQ(std::vector<int>(lws, lws + 14), (std::vector<int>{-1, 6, 0, 1, 1, 2, 3, 3, 0, 0, 1, 2, 2, 3}));
  // Scaled values, the row multiplier handed over negated (f + y'g with y = 0.75).
  const Nlp nlp = twoBlocks();
  const Matrix hf = nlp.d2f(fp.md->at);
  const Matrix hg = nlp.d2g(fp.md->at)[0];
  const Vector D = {1.0, 2.0, 1.0, 1.0};
  Matrix H(4, Vector(4, 0.0));
  for (int k = 0; k < 6; ++k) {
    const int r = lws[2 + k], c = lws[8 + k];
    EXPECT_DOUBLE_EQ(ws[k], D[r] * D[c] * (hf[r][c] + 0.75 * hg[r][c])) << r << ", " << c;
    H[r][c] = H[c][r] = ws[k];
  }
  // The product with the symmetric matrix whose lower triangle is stored.
  double d[4] = {1.0, -2.0, 0.5, 3.0}, v[4] = {9, 9, 9, 9};
  Routines::Wdotd(&n, d, ws, lws, v);
  for (int r = 0; r < 4; ++r) {
    double expected = 0.0;
    for (int c = 0; c < 4; ++c) {
      expected += H[r][c] * d[c];
    }
    EXPECT_NEAR(v[r], expected, 1e-12 * (1.0 + std::fabs(expected))) << r;
  }
  // Workspaces too small for the entries (6 reals) or their indices (14 integers): nothing written.
  for (auto [real, integer] : {std::pair{5, 100}, std::pair{100, 13}}) {
    Routines::attach(fp.problem, log.logger, real, integer);
    double sentinel[6] = {-7, -7, -7, -7, -7, -7};
    int indices[14] = {-5};
    Routines::hessian(x, &n, &m, &phase, lam, sentinel, indices, nullptr, iuser, &lHess, &liHess, &errflag);
    EXPECT_EQ(errflag, 1);
    EXPECT_EQ(Vector(sentinel, sentinel + 6), Vector(6, -7.0));
    EXPECT_EQ(indices[0], -5);
    EXPECT_NE(log.channel0().find("FilterSQPWrapper: the sparse Hessian (6 entries) does not fit into the workspaces of " +
                                  std::to_string(real) + " real and " + std::to_string(integer) + " integer values\n"),
              std::string::npos)
        << log.channel0();
  }
  // solve refuses such workspaces before FilterSQP runs.
  EXPECT_EQ(what([&] { FilterSQPWrapper(fp.problem, {{"mxwk", "5"}}).solve(); }),
            "FilterSQP option 'mxwk' must hold the 6 values of the sparse Hessian");
  EXPECT_EQ(what([&] { FilterSQPWrapper(fp.problem, {{"mxiwk", "13"}}).solve(); }),
            "FilterSQP option 'mxiwk' must hold the 14 indices of the sparse Hessian");
}

TEST(FilterSQPWrapper, SummaryForwarding)
{
  Workplace here;
  CapturingLogger log;
  writeText("filterSQP.summary", "old run\n");
  FilterSQPWrapper::openLogFile();
  EXPECT_EQ(readText("filterSQP.summary"), "");
  std::ofstream solver("filterSQP.summary", std::ios::app);
  solver << "first\nsecond" << std::flush;
  FilterSQPWrapper::logFilterSQPOutput(log.logger);
  EXPECT_EQ(log.optimizer->texts, (std::vector<std::string>{"first", "\n", "second"}));
  // The incomplete last line is sent again, completed.
  solver << " line\n" << std::flush;
  log.optimizer->texts.clear();
  FilterSQPWrapper::logFilterSQPOutput(log.logger);
  EXPECT_EQ(log.optimizer->texts, (std::vector<std::string>{"second line", "\n", ""}));
  // A file ending with a line feed gives one empty message on every forwarding.
  log.optimizer->texts.clear();
  FilterSQPWrapper::logFilterSQPOutput(log.logger);
  EXPECT_EQ(log.optimizer->texts, (std::vector<std::string>{""}));
  FilterSQPWrapper::closeLogFile();
  log.optimizer->texts.clear();
  FilterSQPWrapper::logFilterSQPOutput(log.logger);
  EXPECT_TRUE(log.optimizer->texts.empty());

  // A link under the summary's name is refused, and what it points to is kept.
  std::filesystem::remove("filterSQP.summary");
  writeText("precious.txt", "keep me\n");
  std::filesystem::create_symlink("precious.txt", "filterSQP.summary");
  EXPECT_NE(what([] { FilterSQPWrapper::openLogFile(); }).find("without following symbolic links"), std::string::npos);
  EXPECT_EQ(readText("precious.txt"), "keep me\n");
}

TEST(FilterSQPWrapper, ResultFlagsOfExitStatus)
{
  const std::vector<std::pair<int, int>> table = {
      {0, Flag::OK},          {1, Flag::OK},          {2, Flag::INFEASIBLE},  {3, Flag::INFEASIBLE},
      {4, Flag::INFEASIBLE},  {9, Flag::INFEASIBLE},  {10, Flag::INFEASIBLE}, {6, Flag::TOO_MANY_ITERATIONS},
      {7, Flag::FAILED},      {8, Flag::FAILED},      {5, Flag::NOT_OPTIMAL}, {-1, Flag::NOT_OPTIMAL},
      {11, Flag::NOT_OPTIMAL}};
  for (auto const& [ifail, flag] : table) {
    EXPECT_EQ(filterSqpResultFlag(ifail), flag) << ifail;
  }
}

TEST(FilterSQPWrapper, SolvesStandardProblemsWithTheExactHessian)
{
  Workplace here;
  struct Case
  {
    const char* name;
    Nlp nlp;
    std::vector<std::pair<unsigned, unsigned>> hessianPattern = {};
  };
  const std::vector<Case> cases = {{"HS71", hs71()},
                                   {"bounded Rosenbrock", boundedRosenbrock()},
                                   {"circle equality", circle()},
                                   {"linear row", linearRow()},
                                   {"tank in closed form", tankInflowClosedFormWithHessians()},
                                   {"two blocks, sparse Hessian", twoBlocks(), blockPattern()}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProblem fp(c.nlp, true);
    fp.md->hessianPattern = c.hessianPattern;
    const SolverRun run = solve(fp);
    EXPECT_GT(fp.md->reverseSweeps, 0);
    // The multipliers in the convention of kktResiduals (Ipopt's), as every solver hands them over.
    expectKnownOptimum(c.nlp, run.output, run.output.lagrangeMultipliers, fp.md->decVarMultipliers);
    EXPECT_NE(run.channel2.find(" iter      objective"), std::string::npos) << run.channel2;
    EXPECT_NE(run.channel2.find(" filterSQP ifail = 0"), std::string::npos);
    // The defaults reached FilterSQP, kmax as the number of variables.
    EXPECT_NE(run.channel2.find("kmax = " + std::to_string(c.nlp.n) + ", maxf = 100, mlp = 100"), std::string::npos);
  }
  FakeProblem hs(hs71(), true);
  const SolverRun run = solve(hs);
  EXPECT_NEAR(run.output.lagrangeMultipliers[0], -0.55229366, 1e-6);
  EXPECT_NEAR(run.output.lagrangeMultipliers[1], 0.16146857, 1e-6);
  EXPECT_NEAR(hs.md->decVarMultipliers[0], 1.08787122, 1e-6);
  // The second-order output is the Hessian of f + y'g at the optimum, with the closed-form y.
  const Nlp closed = hs71();
  const Matrix d2f = closed.d2f(closed.xStar);
  const std::vector<Matrix> d2g = closed.d2g(closed.xStar);
  const Vector yStar = {-0.55229366, 0.16146857};
  EXPECT_EQ(hs.md->objectiveMultiplier, 1.0);
  ASSERT_EQ(run.output.secondOrder.values.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_EQ(run.output.secondOrder.values[i].size(), 4u);
    for (unsigned j = 0; j < 4; ++j) {
      const double expected = d2f[i][j] + yStar[0] * d2g[0][i][j] + yStar[1] * d2g[1][i][j];
      EXPECT_NEAR(run.output.secondOrder.values[i][j], expected, 1e-5) << i << ", " << j;
    }
  }
  // The tank's constraint multiplier in closed form: -(dq/du1) / (dh/du1).
  const Nlp tank = tankInflowClosedFormWithHessians();
  FakeProblem fp(tank, true);
  const SolverRun tankRun = solve(fp);
  EXPECT_NEAR(tankRun.output.lagrangeMultipliers.at(0), -tank.df(tank.xStar)[0] / tank.dg(tank.xStar)[0][0], 1e-6);
}

TEST(FilterSQPWrapper, ScaledProblemsAndStartsOutsideTheBounds)
{
  Workplace here;
  // Values, bounds and Jacobian all scaled; the Hessian at the point the solver means.
  FakeProblem fp(hs71(), true);
  fp.md->varScale = {Affine{1.0, 4.0}, Affine{0.0, 5.0}, Affine{2.0, 0.5}, Affine{}};
  fp.md->conScale = {Affine{0.0, 25.0}, Affine{40.0, 10.0}};
  fp.md->objScale = Affine{10.0, 5.0};
  const SolverRun run = solve(fp);
  EXPECT_EQ(run.output.resultFlag, Flag::OK);
  EXPECT_NEAR(run.output.objVal, hs71().fStar, 1e-6);
  EXPECT_LT(maxDistance(run.output.decVarValues, hs71().xStar), 1e-5);
  for (Affine scale : {Affine{-2.0, 10.0}, Affine{3.0, 0.01}}) {
    SCOPED_TRACE(scale.scale);
    FakeProblem rows(linearRow(), true);
    rows.md->varScale[0] = scale;
    const SolverRun linear = solve(rows);
    EXPECT_EQ(linear.output.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(linear.output.decVarValues, {0.5, 0.5}), 1e-7);
    EXPECT_NEAR(linear.output.lagrangeMultipliers.at(0), 1.0, 1e-6);
  }
  // A start outside the bounds, which the solver moves inside: every integration is at a point the
  // solver asked for.
  Nlp outside = hs71();
  outside.x0 = {0.0, 5.0, 5.0, 1.0};
  FakeProblem clamped(outside, true);
  std::vector<Vector> integrated;
  clamped.integrator->beforeRun = [&] { integrated.push_back(clamped.md->x); };
  EXPECT_EQ(solve(clamped).output.resultFlag, Flag::OK);
  for (Vector const& x : integrated) {
    EXPECT_GE(x[0], 1.0);
  }
}

TEST(FilterSQPWrapper, ExitStatusAndExceptions)
{
  Workplace here;
  FakeProblem limited(hs71(), true);
  EXPECT_EQ(solve(limited, {{"max_iter", "1"}}).output.resultFlag, Flag::TOO_MANY_ITERATIONS);
  Nlp infeasible = circle();
  infeasible.xl = {2, 2};
  infeasible.x0 = {3, 3};
  FakeProblem nowhere(infeasible, true);
  EXPECT_EQ(solve(nowhere).output.resultFlag, Flag::INFEASIBLE);
  fndtest::EnvironmentGuard forced("RUVO_FILTERSQP_STANDIN_IFAIL");
  for (auto [code, flag] : {std::pair{"5", Flag::NOT_OPTIMAL}, std::pair{"8", Flag::FAILED},
                            std::pair{"9", Flag::INFEASIBLE}, std::pair{"-1", Flag::NOT_OPTIMAL}}) {
    forced.set(code);
    FakeProblem fp(hs71(), true);
    EXPECT_EQ(solve(fp).output.resultFlag, flag) << code;
  }
  forced.unset();

  // (The Hessian routine hands multipliers over during the run.)
  expectExceptionRelay<FilterSQPWrapper>(true, "getScaledNonLinObjValue", "forward");
}

} // namespace filter_sqp_wrapper_test
