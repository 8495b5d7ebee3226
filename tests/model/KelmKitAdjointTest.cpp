// The model kit's adjoints (a1_res) and tangents over adjoints (t2_a1_res), by one recording and
// one backward sweep, against the kit's reference implementation (one tangent or nested-dual
// sweep per input, the same model source built as lib<name>_sweeps.so), against finite
// differences, for the number of residual evaluations they take and from several threads at once.
#include "model/KelmLoader.hpp"

#include "KelmFixtures.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kelm_kit_adjoint_test {

using kelm_fixtures::modelPath;

namespace {

// One library with its counts and a point to evaluate at.
struct Model {
  // Members initialise in declaration order, so the loader has to stay first: the counts below are
  // read from it, and the two vectors are then sized from nc.
  KelmLoader loader;
  int nx, np, nc, neq;
  // Both hold at least one element, so data() points to a real int even for a model without
  // conditions. Every lock starts at 0 and every condition at the mode given to the constructor.
  std::vector<int> locks, conditions;

  Model(const std::string& name, int mode)
      : loader(modelPath(name)),
        nx(loader.Get_num_vars()),
        np(loader.Get_num_pars()),
        nc(loader.Get_num_cond()),
        neq(loader.Get_num_eqns()),
        locks(std::max(nc, 1), 0),
        conditions(std::max(nc, 1), mode)
  {
  }

  // Returned by value and zeroed, so each library call gets its own work array and calls running
  // at the same time share none.
  std::vector<int> work() const { return std::vector<int>(std::max(nc, 1), 0); }
};

// Also used for directions, with one component per input; der and x have nx entries, p has np.
struct Point {
  std::vector<double> der, x, p;
};

// With weights w on the residuals F, der, x and p hold the derivatives of w^T F with respect to
// those inputs; res holds F itself.
struct Adjoint {
  std::vector<double> res, der, x, p;
};

// Each t2 member is the derivative of its partner without the prefix, taken while the inputs move
// along t2 and the weights along t2a1res.
struct SecondOrder {
  std::vector<double> res, t2res, a1der, t2a1der, a1x, t2a1x, a1p, t2a1p;
};

// The generator is taken by reference and advances with each draw, so the values depend on the
// seed and on the order of the calls. Inserting a draw in a test changes everything drawn after
// it.
std::vector<double> randomVector(std::size_t n, std::mt19937& gen, double low, double high)
{
  std::uniform_real_distribution<double> value(low, high);
  std::vector<double> v(n);
  for (double& e : v) e = value(gen);
  return v;
}

// States and parameters in [0.2, 1.2] keep every fixture inside its domain (logarithms, roots).
Point randomPoint(const Model& m, std::mt19937& gen)
{
  // Braced initialisers are evaluated left to right, so der, x and p are drawn in a fixed order
  // and a seed gives the same point every time.
  return {randomVector(m.nx, gen, -0.5, 0.5), randomVector(m.nx, gen, 0.2, 1.2), randomVector(m.np, gen, 0.2, 1.2)};
}

// Components may be negative because a direction is only added to a point after scaling by a small
// step, or passed as a tangent.
Point direction(const Model& m, std::mt19937& gen)
{
  return {randomVector(m.nx, gen, -1.0, 1.0), randomVector(m.nx, gen, -1.0, 1.0), randomVector(m.np, gen, -1.0, 1.0)};
}

// Works on its own copy and returns pt + s * dir. With s = -1e-6, a state of 0.2 and a component
// of 1 it gives 0.199999, so steps of this size keep states and parameters positive.
Point moved(Point pt, const Point& dir, double s)
{
  for (std::size_t i = 0; i < pt.x.size(); ++i) {
    pt.der[i] += s * dir.der[i];
    pt.x[i] += s * dir.x[i];
  }
  for (std::size_t j = 0; j < pt.p.size(); ++j) pt.p[j] += s * dir.p[j];
  return pt;
}

// Buffers padded to one element at least: the library is handed valid pointers for empty sets.
std::vector<double> padded(std::vector<double> v)
{
  if (v.empty()) v.push_back(0.0);
  return v;
}

// The result buffer has at least one element during the call and is cut back to neq afterwards, so
// a comparison never sees the filler.
std::vector<double> residuals(Model& m, Point pt)
{
  std::vector<double> r(std::max(m.neq, 1));
  pt.der = padded(pt.der), pt.x = padded(pt.x), pt.p = padded(pt.p);
  std::vector<int> work = m.work();
  m.loader.Res(r.data(), pt.der.data(), pt.x.data(), pt.p.data(), work.data(), m.locks.data(), m.conditions.data(),
               m.nx, m.np, m.nc);
  r.resize(m.neq);
  return r;
}

// The adjoint outputs start at zero, so the result is the same whether the library assigns to them
// or adds to them. The point and weights are copies, which lets them be padded without touching
// the caller's vectors.
Adjoint adjoint(Model& m, Point pt, std::vector<double> a1res)
{
  Adjoint a{std::vector<double>(std::max(m.neq, 1)), std::vector<double>(std::max(m.nx, 1), 0.0),
            std::vector<double>(std::max(m.nx, 1), 0.0), std::vector<double>(std::max(m.np, 1), 0.0)};
  pt.der = padded(pt.der), pt.x = padded(pt.x), pt.p = padded(pt.p);
  a1res = padded(a1res);
  std::vector<int> work = m.work();
  m.loader.A1_res(1, a.res.data(), a1res.data(), pt.der.data(), a.der.data(), pt.x.data(), a.x.data(), pt.p.data(),
                  a.p.data(), work.data(), m.locks.data(), m.conditions.data(), m.nx, m.np, m.nc);
  a.res.resize(m.neq), a.der.resize(m.nx), a.x.resize(m.nx), a.p.resize(m.np);
  return a;
}

// All eight outputs are zeroed and padded for the call, then trimmed to the model's counts. t2 is
// the direction of the inputs and t2a1res that of the weights a1res.
SecondOrder secondOrder(Model& m, Point pt, Point t2, std::vector<double> a1res, std::vector<double> t2a1res)
{
  const auto zeros = [](int n) { return std::vector<double>(std::max(n, 1), 0.0); };
  SecondOrder s{zeros(m.neq), zeros(m.neq), zeros(m.nx), zeros(m.nx), zeros(m.nx), zeros(m.nx), zeros(m.np), zeros(m.np)};
  pt.der = padded(pt.der), pt.x = padded(pt.x), pt.p = padded(pt.p);
  t2.der = padded(t2.der), t2.x = padded(t2.x), t2.p = padded(t2.p);
  a1res = padded(a1res), t2a1res = padded(t2a1res);
  std::vector<int> work = m.work();
  m.loader.T2_a1_res(1, s.res.data(), s.t2res.data(), a1res.data(), t2a1res.data(), pt.der.data(), t2.der.data(),
                     s.a1der.data(), s.t2a1der.data(), pt.x.data(), t2.x.data(), s.a1x.data(), s.t2a1x.data(),
                     pt.p.data(), t2.p.data(), s.a1p.data(), s.t2a1p.data(), work.data(), m.locks.data(),
                     m.conditions.data(), m.nx, m.np, m.nc);
  s.res.resize(m.neq), s.t2res.resize(m.neq);
  s.a1der.resize(m.nx), s.t2a1der.resize(m.nx), s.a1x.resize(m.nx), s.t2a1x.resize(m.nx);
  s.a1p.resize(m.np), s.t2a1p.resize(m.np);
  return s;
}

// The length of a sets the loop, so b must be at least as long.
double dot(const std::vector<double>& a, const std::vector<double>& b)
{
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The bound is absolute near zero and relative for large values: with tol 1e-13 an expected 0
// allows 1e-13 and an expected 99 allows 1e-11. A size mismatch leaves only this helper, and the
// calling test carries on.
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double tol,
                 const std::string& what)
{
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tol * (1.0 + std::fabs(expected[i]))) << what << " [" << i << "]";
  }
}

// Every output of a second-order call against the reference build's.
void expectSameSecondOrder(const SecondOrder& s, const SecondOrder& q)
{
  expectClose(s.res, q.res, 1e-15, "res");
  expectClose(s.t2res, q.t2res, 1e-13, "t2_res");
  expectClose(s.a1der, q.a1der, 1e-13, "a1_der_x");
  expectClose(s.a1x, q.a1x, 1e-13, "a1_x");
  expectClose(s.a1p, q.a1p, 1e-13, "a1_p");
  expectClose(s.t2a1der, q.t2a1der, 1e-13, "t2_a1_der_x");
  expectClose(s.t2a1x, q.t2a1x, 1e-13, "t2_a1_x");
  expectClose(s.t2a1p, q.t2a1p, 1e-13, "t2_a1_p");
}

// The model name is the plain library name; a test that needs the reference build appends
// "_sweeps" to it.
struct Case {
  std::string model;
  int mode;  // condition state of every condition
};

// Fixtures with conditions are checked in both modes.
const std::vector<Case> cases = {{"kelmeso_operations", 0}, {"kelmeso_operations", 1}, {"kelmeso_dense_rows", 0},
                                 {"kelmeso_chain", 0},      {"dae", 0},                {"mass_matrix", 0},
                                 {"switching", 0},          {"switching", 1},          {"alg_diagonal", 0}};

}  // namespace

TEST(KelmKitAdjointTest, ReverseSweepsEqualTheReferenceSweepsPerInput)
{
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " mode " + std::to_string(c.mode));
    Model reverse(c.model, c.mode);
    Model reference(c.model + "_sweeps", c.mode);
    ASSERT_EQ(reverse.neq, reference.neq);
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 gen(seed);
      // Point, direction and weights are drawn once and handed to both builds, so any difference
      // comes from the libraries and not from the input.
      const Point pt = randomPoint(reverse, gen);
      const Point t2 = direction(reverse, gen);
      const std::vector<double> a1res = randomVector(reverse.neq, gen, -1.0, 1.0);
      const std::vector<double> t2a1res = randomVector(reverse.neq, gen, -1.0, 1.0);

      const Adjoint a = adjoint(reverse, pt, a1res);
      const Adjoint r = adjoint(reference, pt, a1res);
      EXPECT_EQ(a.res, residuals(reverse, pt));  // the same operations on the same values
      expectClose(a.res, r.res, 1e-15, "res");
      expectClose(a.der, r.der, 1e-13, "a1_der_x");
      expectClose(a.x, r.x, 1e-13, "a1_x");
      expectClose(a.p, r.p, 1e-13, "a1_p");

      const SecondOrder s = secondOrder(reverse, pt, t2, a1res, t2a1res);
      const SecondOrder q = secondOrder(reference, pt, t2, a1res, t2a1res);
      expectSameSecondOrder(s, q);
      // The first-order part of the second-order call is the adjoint itself.
      expectClose(s.a1x, a.x, 1e-14, "a1_x of t2_a1_res vs a1_res");
    }
  }
}

TEST(KelmKitAdjointTest, AdjointsAgreeWithFiniteDifferences)
{
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " mode " + std::to_string(c.mode));
    Model m(c.model, c.mode);
    std::mt19937 gen(31);
    const Point pt = randomPoint(m, gen);
    const std::vector<double> w = randomVector(m.neq, gen, -1.0, 1.0);
    const Adjoint a = adjoint(m, pt, w);

    // w^T dF/d(der_x, x, p) along a direction v, by central differences of w^T F.
    const double h = 1e-6;
    // The full gradient is tested through its projection on three random directions, which costs
    // two residual calls each instead of two per input.
    for (int k = 0; k < 3; ++k) {
      const Point v = direction(m, gen);
      // With h = 1e-6 the truncation error is of order h^2 = 1e-12 and the rounding error about
      // 1e-16 / 1e-6 = 1e-10, both well below the 1e-7 allowed.
      const double fd =
          (dot(w, residuals(m, moved(pt, v, h))) - dot(w, residuals(m, moved(pt, v, -h)))) / (2.0 * h);
      const double exact = dot(a.der, v.der) + dot(a.x, v.x) + dot(a.p, v.p);
      EXPECT_NEAR(exact, fd, 1e-7 * (1.0 + std::fabs(fd)));
    }

    // t2_a1 along t2, with the weights moving along t2_a1_res: central differences of the adjoint.
    const Point t2 = direction(m, gen);
    const std::vector<double> wt = randomVector(m.neq, gen, -1.0, 1.0);
    const SecondOrder s = secondOrder(m, pt, t2, w, wt);
    const double g = 1e-5;
    // The second-order result is the derivative at s = 0 of the adjoint at pt + s * t2 with
    // weights w + s * wt. Both must therefore shift by the same g; moving the point alone would
    // lose the part that comes from wt.
    std::vector<double> wPlus(w), wMinus(w);
    for (int i = 0; i < m.neq; ++i) {
      wPlus[i] += g * wt[i];
      wMinus[i] -= g * wt[i];
    }
    const Adjoint plus = adjoint(m, moved(pt, t2, g), wPlus);
    const Adjoint minus = adjoint(m, moved(pt, t2, -g), wMinus);
    const auto central = [&](const std::vector<double>& up, const std::vector<double>& down) {
      std::vector<double> d(up.size());
      for (std::size_t i = 0; i < d.size(); ++i) d[i] = (up[i] - down[i]) / (2.0 * g);
      return d;
    };
    expectClose(s.t2a1der, central(plus.der, minus.der), 1e-6, "t2_a1_der_x");
    expectClose(s.t2a1x, central(plus.x, minus.x), 1e-6, "t2_a1_x");
    expectClose(s.t2a1p, central(plus.p, minus.p), 1e-6, "t2_a1_p");
    // t2_res is the tangent of the residuals along t2.
    const std::vector<double> up = residuals(m, moved(pt, t2, g));
    const std::vector<double> down = residuals(m, moved(pt, t2, -g));
    expectClose(s.t2res, central(up, down), 1e-6, "t2_res");
  }
}

TEST(KelmKitAdjointTest, OneResidualEvaluationPerCallWhateverTheInputs)
{
  // The reference sweeps evaluate the residuals once per input (and once more for their values);
  // the reverse mode records them once.
  for (const std::string& name : {std::string("kelmeso_operations"), std::string("kelmeso_operations_sweeps")}) {
    SCOPED_TRACE(name);
    Model m(name, 1);
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the counter
    // found through it belongs to the copy the loader uses. The call still adds a reference, which
    // dlclose releases below.
    void* handle = dlopen(modelPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto evaluations = reinterpret_cast<int (*)()>(dlsym(handle, "fixture_residual_evaluations"));
    ASSERT_NE(evaluations, nullptr);
    const bool reference = name.find("_sweeps") != std::string::npos;
    // der and x each contribute nx inputs and p contributes np. With nx = 3 and np = 2 that is 8
    // inputs, so the reference is expected to take 9 evaluations.
    const int inputs = 2 * m.nx + m.np;
    std::mt19937 gen(5);
    const Point pt = randomPoint(m, gen);
    const Point t2 = direction(m, gen);
    const std::vector<double> w = randomVector(m.neq, gen, -1.0, 1.0);

    // The counter keeps running across calls, so only the difference around one call is checked.
    int before = evaluations();
    adjoint(m, pt, w);
    EXPECT_EQ(evaluations() - before, reference ? inputs + 1 : 1);
    before = evaluations();
    secondOrder(m, pt, t2, w, w);
    EXPECT_EQ(evaluations() - before, reference ? inputs + 1 : 1);
    dlclose(handle);
  }
}

TEST(KelmKitAdjointTest, TangentsOverAdjointsAtOnePointReuseTheRecordingAndSeeEveryChange)
{
  // A second-order sweep calls t2_a1_res once per direction at one point with one set of
  // first-order weights: the calls after the first record nothing, and a change of any input,
  // of the conditions or of the weights must reach the results.
  Model m("kelmeso_operations", 1);
  Model reference("kelmeso_operations_sweeps", 1);
  void* handle = dlopen(modelPath("kelmeso_operations").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto evaluations = reinterpret_cast<int (*)()>(dlsym(handle, "fixture_residual_evaluations"));
  ASSERT_NE(evaluations, nullptr);
  // The changes below index the first state, the last state derivative and the last parameter, and
  // one row switches the conditions, so none of these sets may be empty.
  ASSERT_GT(m.nx, 0);
  ASSERT_GT(m.np, 0);
  ASSERT_GT(m.nc, 0);

  std::mt19937 gen(11);
  const Point start = randomPoint(m, gen);
  const std::vector<double> w = randomVector(m.neq, gen, -1.0, 1.0);
  const std::vector<double> otherW = randomVector(m.neq, gen, -1.0, 1.0);
  Point state = start, parameter = start, derivative = start;
  state.x[0] += 0.1;
  parameter.p[m.np - 1] += 0.1;
  derivative.der[m.nx - 1] += 0.1;
  Point ulp = start;
  // The states lie below 2.0, so this steps up to the next representable double. A comparison of
  // points with a tolerance would miss the change and reuse an outdated recording.
  ulp.x[m.nx - 1] = std::nextafter(ulp.x[m.nx - 1], 2.0);

  struct Call {
    std::string what;
    Point pt;
    int mode;
    std::vector<double> a1res;
    int recordings;
  };
  // The order of the rows matters, because each expected count depends on the call before it.
  // Returning to the start point after the others costs a recording again, so the test expects
  // that the earlier one is no longer available.
  const std::vector<Call> calls = {
      {"first call", start, 1, w, 1},
      {"same point, another direction", start, 1, w, 0},
      {"same point, other weights", start, 1, otherW, 0},
      {"same point, the first weights again", start, 1, w, 0},
      {"a state moved", state, 1, w, 1},
      {"a parameter moved", parameter, 1, w, 1},
      {"a derivative moved", derivative, 1, w, 1},
      {"a state moved by one ulp", ulp, 1, w, 1},
      {"the conditions in the other mode", ulp, 0, w, 1},
      {"the first point again", start, 1, otherW, 1},
      {"and another direction there", start, 1, otherW, 0},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    // Both models switch together, since the reference results are only comparable under the same
    // conditions.
    m.conditions.assign(m.conditions.size(), c.mode);
    reference.conditions.assign(reference.conditions.size(), c.mode);
    const Point t2 = direction(m, gen);
    const std::vector<double> t2a1res = randomVector(m.neq, gen, -1.0, 1.0);
    const SecondOrder q = secondOrder(reference, c.pt, t2, c.a1res, t2a1res);
    // Read after the reference call and directly before the call under test, so the difference
    // covers that call alone.
    const int before = evaluations();
    const SecondOrder s = secondOrder(m, c.pt, t2, c.a1res, t2a1res);
    EXPECT_EQ(evaluations() - before, c.recordings);
    expectSameSecondOrder(s, q);
  }
  dlclose(handle);
}

TEST(KelmKitAdjointTest, ConcurrentCallsOnOneLibraryGiveTheSerialResults)
{
  // Each thread has its own point and weights; the library's recordings must not mix.
  Model shared("kelmeso_dense_rows", 0);
  constexpr int threads = 4;
  constexpr int rounds = 50;
  std::vector<Point> points, directions;
  std::vector<std::vector<double>> weights;
  std::vector<Adjoint> serial;
  std::vector<SecondOrder> serialSecond;
  std::mt19937 gen(77);
  for (int t = 0; t < threads; ++t) {
    points.push_back(randomPoint(shared, gen));
    directions.push_back(direction(shared, gen));
    weights.push_back(randomVector(shared.neq, gen, -1.0, 1.0));
    // The expected results are computed before any thread starts, through the same library and the
    // same shared model.
    serial.push_back(adjoint(shared, points[t], weights[t]));
    serialSecond.push_back(secondOrder(shared, points[t], directions[t], weights[t], weights[t]));
  }
  std::vector<int> mismatches(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop variable changes while the threads run. The vectors
    // are captured by reference and are not resized once the threads have started.
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        const Adjoint a = adjoint(shared, points[t], weights[t]);
        const SecondOrder s = secondOrder(shared, points[t], directions[t], weights[t], weights[t]);
        // Compared exactly, without a tolerance: the same inputs through the same code should
        // repeat bit for bit, and a small deviation would already point to mixed recordings.
        if (a.x != serial[t].x || a.p != serial[t].p || a.der != serial[t].der || s.t2a1x != serialSecond[t].t2a1x ||
            s.t2a1p != serialSecond[t].t2a1p || s.a1x != serialSecond[t].a1x) {
          // Each thread counts in its own element, so no lock is needed, and the check itself is
          // left to the main thread.
          ++mismatches[t];
        }
      }
    });
  }
  // The counts may be read only after every thread has been joined.
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

}  // namespace kelm_kit_adjoint_test
