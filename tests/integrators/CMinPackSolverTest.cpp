// The cminpack-based solver of algebraic subsystems: the arguments it hands hybrj (recorded by an
// interposed hybrj that forwards to the real one), solutions against closed forms, failing and
// throwing model evaluations, and the published subsystem.
#include "integrators/CMinPackSolver.hpp"

#include <cminpack.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FunctionEso.hpp"
#include "HybrjRecorder.hpp"
#include "foundation/StdCapture.hpp"

namespace {

// Checks a solver of algebraic subsystems by watching what it passes to hybrj and what it leaves
// behind in x, in the model and in its static members. A solve started here reaches the hybrj
// defined below, which copies the arguments, calls the library's function and appends the record
// to the recorder this pointer names, if there is one. The small models are built from lambdas, so
// a test can wrap or break an evaluation, and Subsystem bundles the index lists of one solve. The
// pointer is plain shared state: one recorder may live at a time, and it must be constructed
// before the solve it is to see.
itest::HybrjRecorder* activeRecorder = nullptr;

using HybrjFunction = int (*)(cminpack_funcder_nn, void*, int, double*, double*, double*, int, double, int, double*,
                              int, double, int, int*, int*, double*, int, double*, double*, double*, double*, double*);

// Finds the library's hybrj behind the one defined in this executable. RTLD_NEXT makes the search
// start after the calling object; a plain call by name would reach the interposed function again
// and recurse without end.
HybrjFunction realHybrj()
{
  // The lookup runs once, and the initialization of a local static is thread-safe, which matters
  // because two threads solve at the same time in a test below. A failed lookup is kept as well,
  // so every later call throws too.
  static const HybrjFunction real = reinterpret_cast<HybrjFunction>(dlsym(RTLD_NEXT, "hybrj"));
  if (!real) {
    throw std::runtime_error("the real hybrj was not found");
  }
  return real;
}

} // namespace

// Having the library function's name and C linkage, this definition is the one the dynamic linker
// binds the solver's call to. The arguments are forwarded unchanged, so recording does not alter
// the iteration.
extern "C" int hybrj(cminpack_funcder_nn fcn, void* p, int n, double* x, double* fvec, double* fjac, int ldfjac,
                     double xtol, int maxfev, double* diag, int mode, double factor, int nprint, int* nfev, int* njev,
                     double* r, int lr, double* qtf, double* wa1, double* wa2, double* wa3, double* wa4)
{
  itest::HybrjCall call;
  call.n = n;
  call.ldfjac = ldfjac;
  call.xtol = xtol;
  call.maxfev = maxfev;
  call.mode = mode;
  call.factor = factor;
  call.nprint = nprint;
  call.lr = lr;
  call.userPointerNull = p == nullptr;
  // Start and scaling are copied before the real call, because hybrj overwrites x with its
  // iterates. With n = 0 neither pointer is read and both vectors stay empty.
  if (n > 0) {
    call.start.assign(x, x + n);
    call.diag.assign(diag, diag + n);
  }
  const int info = realHybrj()(fcn, p, n, x, fvec, fjac, ldfjac, xtol, maxfev, diag, mode, factor, nprint, nfev, njev,
                               r, lr, qtf, wa1, wa2, wa3, wa4);
  // The record keeps the real outcome even when a forced one is returned below, so a test can
  // compare what hybrj did with what the solver was told.
  call.info = info;
  call.nfev = *nfev;
  if (activeRecorder) {
    activeRecorder->calls.push_back(call);
    // The forced code replaces only the return value: x, fvec and nfev are still those of the real
    // run.
    if (activeRecorder->forcedInfo) {
      return *activeRecorder->forcedInfo;
    }
  }
  return info;
}

namespace itest {

// Construction installs the recorder and destruction removes it. The destructor sets null and does
// not bring back an earlier recorder, so recorders must not be nested.
HybrjRecorder::HybrjRecorder() { activeRecorder = this; }
HybrjRecorder::~HybrjRecorder() { activeRecorder = nullptr; }

} // namespace itest

namespace {

using itest::FunctionEso;

// n decoupled equations x_i - c_i = 0 in the states 0 .. n-1, all algebraic.
std::shared_ptr<FunctionEso> diagonalModel(std::vector<double> const& c)
{
  const int n = static_cast<int>(c.size());
  std::vector<int> all;
  std::vector<std::pair<int, int>> entries;
  for (int i = 0; i < n; ++i) {
    all.push_back(i);
    entries.emplace_back(i, i);
  }
  // The same list serves as algebraic variables and algebraic equations, and entry i of the
  // structure is (i, i). The residual lambda owns a copy of c because the model outlives the
  // caller's vector.
  return std::make_shared<FunctionEso>(
      n, n, all, all, entries,
      [c](std::vector<double> const& x, std::vector<double>& r) {
        for (std::size_t i = 0; i < c.size(); ++i) {
          r[i] = x[i] - c[i];
        }
      },
      [](std::vector<double> const&, std::vector<double>& v) { std::fill(v.begin(), v.end(), 1.0); });
}

// [z, y1, y2]: F0 = z - 5 (differential), F1 = 2 y1 + y2 - 3, F2 = y1 - y2 (algebraic).
std::shared_ptr<FunctionEso> linearModel()
{
  // The entries are numbered in the order listed, and the Jacobian lambda writes its values in
  // that order: entry 0 belongs to the differential equation, entries 1 to 4 to the algebraic
  // ones. The algebraic part has the solution y1 = y2 = 1, since y1 = y2 turns F1 into 3 y1 = 3.
  return std::make_shared<FunctionEso>(
      3, 3, std::vector<int>{1, 2}, std::vector<int>{1, 2},
      std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {1, 2}, {2, 1}, {2, 2}},
      [](std::vector<double> const& x, std::vector<double>& r) {
        r[0] = x[0] - 5.0;
        r[1] = 2.0 * x[1] + x[2] - 3.0;
        r[2] = x[1] - x[2];
      },
      [](std::vector<double> const&, std::vector<double>& v) { v = {1.0, 2.0, 1.0, 1.0, -1.0}; });
}

// The subsystem of all states of a model whose states are all algebraic, every entry selected.
struct Subsystem
{
  utils::Array<double> x;
  utils::Array<int> equations;
  utils::Array<int> variables;
  utils::Array<unsigned int> triplets;

  // Position i of start belongs to the variable vars[i], and entries are positions in the model's
  // Jacobian structure, not row or column numbers.
  Subsystem(std::vector<double> const& start, std::vector<int> const& eqns, std::vector<int> const& vars,
            std::vector<unsigned> const& entries)
      : x(static_cast<unsigned>(start.size()), start.data()),
        equations(static_cast<unsigned>(eqns.size()), eqns.data()),
        variables(static_cast<unsigned>(vars.size()), vars.data()),
        triplets(static_cast<unsigned>(entries.size()), entries.data())
  {
  }
  // Fits models whose entry i is (i, i): equation, variable and entry lists are all 0 .. n-1. A
  // model with further entries needs its own triplet list.
  static Subsystem diagonal(std::vector<double> const& start)
  {
    std::vector<int> idx;
    std::vector<unsigned> entries;
    for (std::size_t i = 0; i < start.size(); ++i) {
      idx.push_back(static_cast<int>(i));
      entries.push_back(static_cast<unsigned>(i));
    }
    return Subsystem(start, idx, idx, entries);
  }
  // x is both input and output: it brings the start values and holds the solver's estimate
  // afterwards.
  int solve(CMinPackSolver& solver, std::shared_ptr<GenericEso> const& eso)
  {
    return solver.solve(eso, x, equations, variables, triplets);
  }
};

// The state the static members must be in whenever no solve is running, also after a failure or an
// exception. The index views are checked by size alone, the model by its expired weak pointer.
void expectNothingPublished()
{
  EXPECT_TRUE(CMinPackSolver::m_staticGenEso.expired());
  EXPECT_EQ(CMinPackSolver::m_staticAlgEqnIndices.size, 0u);
  EXPECT_EQ(CMinPackSolver::m_staticAlgVarIndices.size, 0u);
  EXPECT_EQ(CMinPackSolver::m_staticTripletIndices.size, 0u);
  EXPECT_EQ(CMinPackSolver::m_staticRowJacIndices.size, 0u);
  EXPECT_EQ(CMinPackSolver::m_staticColJacIndices.size, 0u);
}

} // namespace

TEST(CMinPackSolver, SolvesTheLinearSystemAndLeavesTheSolutionInTheModel)
{
  auto eso = linearModel();
  // Entries 1..4 are those of the algebraic rows and columns.
  Subsystem sub({0.0, 0.0}, {1, 2}, {1, 2}, {1, 2, 3, 4});
  CMinPackSolver solver(1e-10);
  itest::HybrjRecorder recorder;
  eso->time = 2.5; // the time of the point being initialized
  ASSERT_EQ(sub.solve(solver, eso), 0);
  // Position 0 of x is variable 1 of the model and position 1 is variable 2, so the same solution
  // is looked for in eso->x one index higher.
  EXPECT_NEAR(sub.x.data[0], 1.0, 1e-12);
  EXPECT_NEAR(sub.x.data[1], 1.0, 1e-12);
  EXPECT_NEAR(eso->x[1], 1.0, 1e-12);
  EXPECT_NEAR(eso->x[2], 1.0, 1e-12);
  EXPECT_EQ(eso->x[0], 0.0); // the differential state is not touched
  EXPECT_EQ(eso->time, 2.5); // the evaluations leave the model at the point's time
  expectNothingPublished();

  ASSERT_EQ(recorder.calls.size(), 1u);
  const itest::HybrjCall& call = recorder.calls[0];
  EXPECT_EQ(call.n, 2);
  EXPECT_EQ(call.ldfjac, 2); // the number of algebraic variables of the model
  EXPECT_EQ(call.xtol, 1e-10);
  // 100 evaluations for each of the two variables plus one: 100 * (2 + 1).
  EXPECT_EQ(call.maxfev, 300);
  // Mode 2 makes hybrj use the scaling in diag as given; in mode 1 it would compute its own and
  // the solver's factors would have no effect.
  EXPECT_EQ(call.mode, 2);
  EXPECT_EQ(call.factor, 100.0);
  EXPECT_EQ(call.nprint, 0);
  // The length of the packed upper triangle of R, n (n + 1) / 2, which is 3 for n = 2.
  EXPECT_EQ(call.lr, 3);
  EXPECT_FALSE(call.userPointerNull); // the solve's context travels through it
  EXPECT_EQ(call.info, 1);
}

TEST(CMinPackSolver, VariablesAreScaledByThePowerOfTenOfTheirStartValues)
{
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    std::vector<double> start;
    std::vector<double> diag;
  };
  // The expected factor is ten to the minus floor(log10 |start|). For 250 the logarithm is about
  // 2.4, so the factor is 0.01; for 0.05 it is about -1.3, rounded down to -2, so the factor is
  // 100. The sign plays no part, and zero, infinite and NaN starts get 1.
  const std::vector<Case> cases = {
      {{0.05, 250.0}, {100.0, 0.01}},
      {{0.0, 250.0}, {1.0, 0.01}},
      {{1.0, 9.99, -5.0, 10.0, -0.001, 12345.0}, {1.0, 1.0, 1.0, 0.1, 1000.0, 1e-4}},
      {{inf, nan, 0.5}, {1.0, 1.0, 10.0}},
      // 1e-320 would need the factor 1e320, which is not a double.
      {{1e-320, 0.05}, {1.0, 100.0}},
      // One equation: no scaling at all.
      {{0.05}, {1.0}},
      {{250.0}, {1.0}},
  };
  for (Case const& c : cases) {
    std::vector<double> target(c.start.size(), 2.0);
    auto eso = diagonalModel(target);
    Subsystem sub = Subsystem::diagonal(c.start);
    CMinPackSolver solver;
    itest::HybrjRecorder recorder;
    // The result is not checked, as the infinite and NaN starts need not converge; only the
    // arguments recorded on the way in matter here.
    sub.solve(solver, eso);
    ASSERT_EQ(recorder.calls.size(), 1u);
    ASSERT_EQ(recorder.calls[0].diag.size(), c.diag.size());
    // The comparison allows a few units in the last place, since powers of ten such as 0.01 are
    // not exact in binary.
    for (std::size_t i = 0; i < c.diag.size(); ++i) {
      EXPECT_DOUBLE_EQ(recorder.calls[0].diag[i], c.diag[i]) << "start " << c.start[i];
    }
    EXPECT_EQ(recorder.calls[0].start.size(), c.start.size());
  }
  // Start values 0 and 250 still reach the solution.
  auto eso = diagonalModel({2.0, 2.0});
  Subsystem sub = Subsystem::diagonal({0.0, 250.0});
  CMinPackSolver solver;
  EXPECT_EQ(sub.solve(solver, eso), 0);
  EXPECT_NEAR(sub.x.data[0], 2.0, 1e-9);
  EXPECT_NEAR(sub.x.data[1], 2.0, 1e-9);
}

TEST(CMinPackSolver, StopsAfterOneHundredEvaluationsPerVariablePlusOne)
{
  // exp(-x_i) = 0 has no root: Newton steps move every x_i by about 1 and keep reducing the
  // residual, so only the evaluation limit ends the solve (info 2, reported as 0).
  for (int n : {1, 2, 3}) {
    std::vector<int> all;
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < n; ++i) {
      all.push_back(i);
      entries.emplace_back(i, i);
    }
    // For f = exp(-x) the Newton step -f / f' is exactly 1, and each such step divides the
    // residual by e without reaching zero.
    auto eso = std::make_shared<FunctionEso>(
        n, n, all, all, entries,
        [](std::vector<double> const& x, std::vector<double>& r) {
          for (std::size_t i = 0; i < x.size(); ++i) {
            r[i] = std::exp(-x[i]);
          }
        },
        [](std::vector<double> const& x, std::vector<double>& v) {
          for (std::size_t i = 0; i < x.size(); ++i) {
            v[i] = -std::exp(-x[i]);
          }
        });
    Subsystem sub = Subsystem::diagonal(std::vector<double>(static_cast<std::size_t>(n), 0.0));
    CMinPackSolver solver;
    itest::HybrjRecorder recorder;
    EXPECT_EQ(sub.solve(solver, eso), 0);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].maxfev, 100 * (n + 1));
    EXPECT_EQ(recorder.calls[0].info, 2) << "n = " << n;
    // Equality shows that the solver itself adds no residual evaluation before or after hybrj:
    // with n = 2 the model is called exactly 300 times.
    EXPECT_EQ(eso->residualCalls, 100 * (n + 1)) << "n = " << n;
    EXPECT_GT(sub.x.data[0], 20.0);
  }
}

TEST(CMinPackSolver, FailingEvaluationsAreAnnouncedOnceAndEndTheSolve)
{
  struct Case
  {
    int failResidualsFrom;
    int failJacobianFrom;
    std::string text;
  };
  // A value of 1 makes the evaluation fail from its first call on, 0 leaves it working. In the
  // second case the first residual therefore succeeds and the solve ends at the first Jacobian.
  const std::vector<Case> cases = {
      {1, 0, " *** Evaluation of residuals for CMinPack failed\n"},
      {0, 1, " *** Evaluation of Jacobian for CMinPack failed.\n"},
  };
  for (Case const& c : cases) {
    auto eso = linearModel();
    eso->failResidualsFrom = c.failResidualsFrom;
    eso->failJacobianFrom = c.failJacobianFrom;
    Subsystem sub({0.25, -0.5}, {1, 2}, {1, 2}, {1, 2, 3, 4});
    CMinPackSolver solver;
    StdCapture capture;
    capture.beginCapture();
    // The result is stored and checked only after the capture has ended, so that no message of a
    // failed expectation gets mixed into the compared text.
    const int result = sub.solve(solver, eso);
    capture.endCapture();
    EXPECT_EQ(result, 1);
    // The captured text is expected without its final newline, which is added back here. Comparing
    // the whole text also catches a message printed twice.
    EXPECT_EQ(capture.getCapture() + "\n", c.text);
    // Neither failure lets hybrj move: the first Jacobian is needed for the first step.
    EXPECT_EQ(sub.x.data[0], 0.25);
    EXPECT_EQ(sub.x.data[1], -0.5);
    EXPECT_EQ(eso->x[1], 0.25);
    EXPECT_EQ(eso->x[2], -0.5);
    // One call in both cases: either the first evaluation fails, or it succeeds and the Jacobian
    // after it fails.
    EXPECT_EQ(eso->residualCalls, 1);
    expectNothingPublished();
  }
}

TEST(CMinPackSolver, ImproperInputIsAFailure)
{
  CMinPackSolver solver;
  {
    // No equation at all.
    auto eso = diagonalModel({});
    Subsystem sub({}, {}, {}, {});
    EXPECT_EQ(sub.solve(solver, eso), 1);
  }
  {
    // A negative tolerance.
    CMinPackSolver negative(-1.0);
    auto eso = diagonalModel({2.0});
    Subsystem sub = Subsystem::diagonal({0.0});
    // hybrj itself refuses a negative tolerance as improper input, before it calls back, so the
    // model sees no evaluation.
    EXPECT_EQ(sub.solve(negative, eso), 1);
    EXPECT_EQ(eso->residualCalls, 0);
  }
  {
    // Lists of other lengths than x, and entry positions outside the model's structure, are
    // refused before anything is evaluated.
    auto eso = linearModel();
    Subsystem fewerVariables({0.0, 0.0}, {1, 2}, {1}, {1, 2, 3, 4});
    EXPECT_EQ(fewerVariables.solve(solver, eso), 1);
    Subsystem moreEquations({0.0, 0.0}, {1, 2, 0}, {1, 2}, {1, 2, 3, 4});
    EXPECT_EQ(moreEquations.solve(solver, eso), 1);
    // The structure of the linear model has the entries 0 to 4, so 5 is the first position outside
    // it.
    Subsystem badEntry({0.0, 0.0}, {1, 2}, {1, 2}, {1, 2, 3, 5});
    EXPECT_EQ(badEntry.solve(solver, eso), 1);
    EXPECT_EQ(eso->residualCalls, 0);
    expectNothingPublished();
  }
}

TEST(CMinPackSolver, ResultFollowsTheTerminationOfHybrj)
{
  // Improper input (0), a tolerance too small to progress (3) and a stop by the callback after a
  // failed evaluation (< 0) are failures; convergence (1), the evaluation limit (2) and stalled
  // progress (4, 5) are not.
  struct Case
  {
    int info;
    int result;
  };
  for (Case const& c : {Case{0, 1}, Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{4, 0}, Case{5, 0}, Case{-1, 1}}) {
    auto eso = linearModel();
    Subsystem sub({0.0, 0.0}, {1, 2}, {1, 2}, {1, 2, 3, 4});
    CMinPackSolver solver;
    itest::HybrjRecorder recorder;
    // The linear system really converges each time; the forced code changes only what the solver
    // gets to see. The recorded info below, always 1, confirms that the cases differ in nothing
    // else.
    recorder.forcedInfo = c.info;
    EXPECT_EQ(sub.solve(solver, eso), c.result) << "info " << c.info;
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].info, 1);
  }
}

TEST(CMinPackSolver, BestEstimateIsLeftInTheModelWhenNoRootExists)
{
  // x^2 + 1 = 0 has no root: progress stalls near the minimum of |x^2 + 1| at 0, after trial
  // points that hybrj rejected. The model holds the estimate, not the last trial point.
  auto eso = std::make_shared<FunctionEso>(
      1, 1, std::vector<int>{0}, std::vector<int>{0}, std::vector<std::pair<int, int>>{{0, 0}},
      [](std::vector<double> const& x, std::vector<double>& r) { r[0] = x[0] * x[0] + 1.0; },
      [](std::vector<double> const& x, std::vector<double>& v) { v[0] = 2.0 * x[0]; });
  Subsystem sub = Subsystem::diagonal({3.0});
  CMinPackSolver solver;
  itest::HybrjRecorder recorder;
  EXPECT_EQ(sub.solve(solver, eso), 0);
  ASSERT_EQ(recorder.calls.size(), 1u);
  // Which of the two stall codes appears depends on whether hybrj judges progress by its Jacobian
  // evaluations (4) or its iterations (5); the solver treats both as success.
  EXPECT_TRUE(recorder.calls[0].info == 4 || recorder.calls[0].info == 5) << recorder.calls[0].info;
  EXPECT_LT(std::fabs(sub.x.data[0]), 0.01);
  // Without this difference the next check would prove nothing: the model would hold the estimate
  // merely because it was evaluated there last.
  EXPECT_NE(eso->evaluatedPoints.back()[0], sub.x.data[0]);
  EXPECT_EQ(eso->x[0], sub.x.data[0]);
}

TEST(CMinPackSolver, PublishesTheSubsystemOnlyWhileItSolves)
{
  auto eso = linearModel();
  std::vector<int> seenEquations, seenVariables, seenTriplets, seenRows, seenCols;
  bool modelVisible = false;
  auto inner = eso->residuals;
  // The lambda looks at the static members from inside an evaluation, the moment at which they
  // must be filled. It captures eso by reference; a copy of the shared pointer stored in the
  // model's own function would keep the model alive forever and break the expiry check at the end.
  eso->residuals = [&](std::vector<double> const& x, std::vector<double>& r) {
    // Generic because the views differ in type: some wrap const int, others int. The elements are
    // copied out since the views are empty again once the solve returns.
    auto copy = [](auto const& view) { return std::vector<int>(view.data, view.data + view.size); };
    seenEquations = copy(CMinPackSolver::m_staticAlgEqnIndices);
    seenVariables = copy(CMinPackSolver::m_staticAlgVarIndices);
    seenTriplets = copy(CMinPackSolver::m_staticTripletIndices);
    seenRows = copy(CMinPackSolver::m_staticRowJacIndices);
    seenCols = copy(CMinPackSolver::m_staticColJacIndices);
    modelVisible = CMinPackSolver::m_staticGenEso.lock() == eso;
    inner(x, r);
  };
  // Variables in the other order, entries listed in another order than the structure.
  Subsystem sub({0.0, 0.0}, {2, 1}, {2, 1}, {4, 1, 3, 2});
  CMinPackSolver solver;
  ASSERT_EQ(sub.solve(solver, eso), 0);
  EXPECT_NEAR(sub.x.data[0], 1.0, 1e-12);
  EXPECT_NEAR(sub.x.data[1], 1.0, 1e-12);
  EXPECT_TRUE(modelVisible);
  EXPECT_EQ(seenEquations, (std::vector<int>{2, 1}));
  EXPECT_EQ(seenVariables, (std::vector<int>{2, 1}));
  EXPECT_EQ(seenTriplets, (std::vector<int>{4, 1, 3, 2}));
  // Rows and columns follow the order of the triplet list, not that of the structure: entries 4,
  // 1, 3, 2 are (2, 2), (1, 1), (2, 1) and (1, 2).
  EXPECT_EQ(seenRows, (std::vector<int>{2, 1, 2, 1}));
  EXPECT_EQ(seenCols, (std::vector<int>{2, 1, 1, 2}));
  expectNothingPublished();
  // The views do not keep the model alive.
  std::weak_ptr<GenericEso> weak = eso;
  // Puts the original function back, so that the model no longer refers to the locals of this
  // test, and then gives up the test's own pointer.
  eso->residuals = inner;
  eso.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(CMinPackSolver, NonlinearSubsystemMatchesTheClosedForm)
{
  auto eso = itest::cubicExponentialModel();
  Subsystem sub = Subsystem::diagonal({1.0, 0.5});
  // The list from diagonal() holds only the entries 0 and 1; this model has a third one that the
  // subsystem needs as well.
  sub.triplets = utils::Array<unsigned int>(3, std::vector<unsigned>{0, 1, 2}.data());
  CMinPackSolver solver(1e-12);
  ASSERT_EQ(sub.solve(solver, eso), 0);
  EXPECT_NEAR(sub.x.data[0], 2.0, 1e-11);
  EXPECT_NEAR(sub.x.data[1], std::log(3.0), 1e-11);
  EXPECT_GT(eso->jacobianCalls, 0);
}

TEST(CMinPackSolver, ModelExceptionsPassThroughAfterTheSolve)
{
  auto eso = linearModel();
  eso->throwing = true;
  Subsystem sub({0.0, 0.0}, {1, 2}, {1, 2}, {1, 2, 3, 4});
  CMinPackSolver solver;
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the text and throws again, so that EXPECT_THROW still sees
          // the exception and can check its type.
          sub.solve(solver, eso);
        } catch (std::runtime_error const& e) {
          EXPECT_STREQ(e.what(), "residual evaluation threw");
          throw;
        }
      },
      std::runtime_error);
  expectNothingPublished();
  // The next solve is not affected.
  eso->throwing = false;
  EXPECT_EQ(sub.solve(solver, eso), 0);
  EXPECT_NEAR(sub.x.data[0], 1.0, 1e-12);
}

TEST(CMinPackSolver, CallbackAssemblesTheDenseJacobianOfTheSubsystem)
{
  // Three algebraic states; the subsystem is equations (2, 0) in the variables (1, 2):
  //   F0 = 3 x1 + 5 x2 x2, F1 = x0, F2 = 7 x1 x2 - 11 x2.
  auto eso = std::make_shared<FunctionEso>(
      3, 3, std::vector<int>{0, 1, 2}, std::vector<int>{0, 1, 2},
      std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 0}, {2, 1}, {2, 2}},
      [](std::vector<double> const& x, std::vector<double>& r) {
        r[0] = 3.0 * x[1] + 5.0 * x[2] * x[2];
        r[1] = x[0];
        r[2] = 7.0 * x[1] * x[2] - 11.0 * x[2];
      },
      [](std::vector<double> const& x, std::vector<double>& v) {
        v = {3.0, 10.0 * x[2], 1.0, 7.0 * x[2], 7.0 * x[1] - 11.0};
      });
  const std::vector<int> equations = {2, 0};
  const std::vector<int> variables = {1, 2};
  const std::vector<int> triplets = {0, 1, 3, 4};
  std::vector<int> rows = {0, 0, 2, 2};
  std::vector<int> cols = {1, 2, 1, 2};
  // The members are filled by hand as a solve would fill them, because the callback is called
  // directly with a null user pointer. The views refer to the vectors above, which must stay alive
  // and unmoved until the views are cleared at the end.
  CMinPackSolver::m_staticGenEso = eso;
  CMinPackSolver::m_staticAlgEqnIndices = utils::WrappingArray<int const>(2, equations.data());
  CMinPackSolver::m_staticAlgVarIndices = utils::WrappingArray<int const>(2, variables.data());
  CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>(4, triplets.data());
  CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>(4, rows.data());
  CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>(4, cols.data());

  const double x[2] = {2.0, 0.5}; // x1 = 2, x2 = 0.5
  double fvec[2] = {0.0, 0.0};
  // The last argument is hybrj's request: 1 asks for residuals, 2 for the Jacobian. A return value
  // that is not negative lets the iteration go on.
  EXPECT_EQ(CMinPackSolver::FuncJac(nullptr, 2, x, fvec, nullptr, 3, 1), 1);
  // The callback writes x to the variables 1 and 2 and leaves variable 0 at its old value.
  EXPECT_EQ(eso->x, (std::vector<double>{0.0, 2.0, 0.5}));
  // Residuals come in the order of the equation list: equation 2 first with 7 - 5.5 = 1.5, then
  // equation 0 with 6 + 1.25 = 7.25.
  EXPECT_DOUBLE_EQ(fvec[0], 7.0 * 2.0 * 0.5 - 11.0 * 0.5);
  EXPECT_DOUBLE_EQ(fvec[1], 3.0 * 2.0 + 5.0 * 0.25);

  // Column-major with leading dimension 3: fjac(i, j) = dF_equations[i] / dx_variables[j]; the
  // third row of each column is not part of the matrix and stays as it was.
  double fjac[6] = {-1.0, -1.0, 99.0, -1.0, -1.0, 99.0};
  EXPECT_EQ(CMinPackSolver::FuncJac(nullptr, 2, x, fvec, fjac, 3, 2), 1);
  // Entry 0 is (0, 1): equation 0 has position 1 and variable 1 position 0, so its value 3 lands
  // at 1 + 3 * 0 = 1. Entry 4 is (2, 2) and lands at 0 + 3 * 1 = 3 with 14 - 11 = 3.
  const double expected[6] = {7.0 * 0.5, 3.0, 99.0, 7.0 * 2.0 - 11.0, 10.0 * 0.5, 99.0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(fjac[k], expected[k]) << k;
  }
  // An entry outside the subsystem (row 1) is ignored.
  const std::vector<int> withOutsider = {0, 1, 2, 3, 4};
  std::vector<int> outsiderRows = {0, 0, 1, 2, 2};
  std::vector<int> outsiderCols = {1, 2, 0, 1, 2};
  CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>(5, withOutsider.data());
  CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>(5, outsiderRows.data());
  CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>(5, outsiderCols.data());
  EXPECT_EQ(CMinPackSolver::FuncJac(nullptr, 2, x, fvec, fjac, 3, 2), 1);
  for (int k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(fjac[k], expected[k]) << k;
  }
  // All three views are set back together, since element k of the row and column views describes
  // element k of the triplet view.
  CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>(4, triplets.data());
  CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>(4, rows.data());
  CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>(4, cols.data());
  // Entries absent from the structure are zero.
  CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>(1, triplets.data());
  // fjac still holds the full matrix of the call before, so the zeros expected next show that the
  // callback clears the 2 x 2 part before it adds entries. Only entry 0 is left, the 3 at index 1.
  EXPECT_EQ(CMinPackSolver::FuncJac(nullptr, 2, x, fvec, fjac, 3, 2), 1);
  const double single[6] = {0.0, 3.0, 99.0, 0.0, 0.0, 99.0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(fjac[k], single[k]) << k;
  }
  // Without a model the callback stops hybrj.
  CMinPackSolver::m_staticGenEso.reset();
  EXPECT_EQ(CMinPackSolver::FuncJac(nullptr, 2, x, fvec, fjac, 3, 1), -1);

  // The views would otherwise point to vectors that end with this test, and later checks that
  // nothing is published would fail. The test uses only EXPECT checks, which do not return early,
  // so these lines are reached even after a failed one.
  CMinPackSolver::m_staticAlgEqnIndices = utils::WrappingArray<int const>();
  CMinPackSolver::m_staticAlgVarIndices = utils::WrappingArray<int const>();
  CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>();
  CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>();
  CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>();
}

TEST(CMinPackSolver, SolvesOnTwoThreadsDoNotDisturbEachOther)
{
  // Subsystems of different sizes and solutions, solved over and over on two threads whose
  // evaluations interleave.
  struct Run
  {
    std::vector<double> target;
    int wrong = 0;
  };
  // Sizes 2 and 3 make a mix-up visible: index lists or a model taken from the other thread would
  // have the wrong length or lead to other values.
  std::vector<Run> runs = {{{2.0, -3.0}}, {{5.0, 0.5, 7.0}}};
  auto work = [](Run& run) {
    auto eso = diagonalModel(run.target);
    auto inner = eso->residuals;
    eso->residuals = [inner](std::vector<double> const& x, std::vector<double>& r) {
      // The pause stretches each evaluation, so that the other thread gets to run in the middle of
      // a solve.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      inner(x, r);
    };
    CMinPackSolver solver;
    for (int k = 0; k < 100; ++k) {
      Subsystem sub = Subsystem::diagonal(std::vector<double>(run.target.size(), 0.0));
      const int result = sub.solve(solver, eso);
      for (std::size_t i = 0; i < run.target.size(); ++i) {
        // A failed solve counts once for every component, a wrong value once for itself.
        if (result != 0 || std::fabs(sub.x.data[i] - run.target[i]) > 1e-9) {
          ++run.wrong;
        }
      }
    }
  };
  // Each thread gets its own Run by reference and alone writes to it; the counters are read only
  // after both joins. No recorder may be installed here, because the interposed hybrj would append
  // to its list from both threads without a lock.
  std::thread first(work, std::ref(runs[0]));
  std::thread second(work, std::ref(runs[1]));
  first.join();
  second.join();
  EXPECT_EQ(runs[0].wrong, 0);
  EXPECT_EQ(runs[1].wrong, 0);
  expectNothingPublished();
}

TEST(CMinPackSolver, ASolveStartedFromAModelEvaluationLeavesTheOuterSolveIntact)
{
  auto outer = linearModel();
  auto innerModel = diagonalModel({4.0});
  double innerSolution = 0.0;
  auto residuals = outer->residuals;
  outer->residuals = [&](std::vector<double> const& x, std::vector<double>& r) {
    // Zero doubles as the mark that the nested solve has not run yet. It runs in the first
    // residual evaluation, while the outer hybrj is still active, and its solution 4 switches the
    // branch off for the evaluations that follow.
    if (innerSolution == 0.0) {
      Subsystem sub = Subsystem::diagonal({0.0});
      CMinPackSolver nested;
      EXPECT_EQ(sub.solve(nested, innerModel), 0);
      innerSolution = sub.x.data[0];
    }
    // The outer evaluation goes on after the nested solve. The callbacks still to come need the
    // outer model and index lists, so the nested solve must not leave its own, or none, in their
    // place.
    residuals(x, r);
  };
  Subsystem sub({0.0, 0.0}, {1, 2}, {1, 2}, {1, 2, 3, 4});
  CMinPackSolver solver;
  ASSERT_EQ(sub.solve(solver, outer), 0);
  EXPECT_NEAR(innerSolution, 4.0, 1e-12);
  EXPECT_NEAR(sub.x.data[0], 1.0, 1e-12);
  EXPECT_NEAR(sub.x.data[1], 1.0, 1e-12);
  expectNothingPublished();
}
