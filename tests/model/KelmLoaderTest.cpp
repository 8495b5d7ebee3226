/*
 * Checks a loader that opens model shared libraries, binds their functions and forwards calls to
 * them. The first tests cover binding, reported counts and names, error texts, and whether a
 * failed load leaves a library mapped. The later ones go through a small wrapper that holds one
 * loader with its counts and condition arrays, and evaluates residuals and adjoints at a point.
 * Derivatives are compared with hand-written formulas or with central differences of the
 * residuals, and second-order results with differences of the adjoint. Inputs are numbered der_x,
 * x, p for derivatives but x, p, der_x for sparsity columns, so comparing the two needs a
 * remapping.
 */
#include "model/KelmLoader.hpp"

#include "fixtures/models/KelmFixtures.hpp"
#include "modelbase/jsp.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using kelm_fixtures::modelPath;

// Expected answers for one library. The table below fills it by position, so the order of the
// fields matters. The name lists are stored apart from the counts because they can be shorter:
// few_names reports 3 states but lists just "a" and "b".
struct ModelCounts {
  std::string name;
  int numEquations;
  int numStates;
  int numParameters;
  int numConditions;
  std::vector<std::string> stateNames;
  std::vector<std::string> parameterNames;
};

// Every complete library of the fixtures and examples, with what its source file documents.
const std::vector<ModelCounts> completeModels = {
    {"dae", 3, 3, 2, 0, {"A", "Y", "B"}, {"k1", "k2"}},
    {"switching", 2, 2, 2, 1, {"u", "v"}, {"source", "threshold"}},
    {"nan_residual", 5, 5, 1, 0, {"x0", "x1", "x2", "x3", "x4"}, {"s"}},
    {"few_names", 3, 3, 1, 0, {"a", "b"}, {"k"}},
    {"decay", 1, 1, 1, 0, {"x"}, {"k"}},
    {"mass_matrix", 2, 2, 1, 0, {"x0", "x1"}, {"p0"}},
    {"algebraic_loop", 3, 3, 1, 0, {"z", "y1", "y2"}, {"p0"}},
    {"algebraic_loop_init", 3, 3, 1, 0, {"z", "y1", "y2"}, {"p0"}},
    {"tank", 2, 2, 3, 0, {"h", "q"}, {"area", "k", "qin"}},
    {"tank_init", 2, 2, 2, 0, {"h", "q"}, {"k", "qin"}},
    {"tank_init_badname", 2, 2, 2, 0, {"h", "q"}, {"k", "inflow"}},
    {"tank_init_nopar", 2, 2, 0, 0, {"h", "q"}, {}},
    {"tank_init_overdet", 2, 2, 2, 0, {"h", "q"}, {"k", "qin"}},
    {"tank_init_nan", 2, 2, 2, 0, {"h", "q"}, {"k", "qin"}},
    {"batch_reactor", 5, 5, 1, 0, {"cA", "cB", "cC", "k1", "k2"}, {"T"}},
    {"car", 3, 3, 1, 0, {"s", "v", "energy"}, {"a"}},
};

// A loader that exposes the protected name and lets a test bind functions by hand.
class OpenLoader : public utils::Loader
{
public:
  using utils::Loader::Loader;
  const std::string& name() const { return m_name; }
};

// The dynamic loader's own text for a symbol the library lacks.
std::string dlsymError(const std::string& path, const std::string& symbol)
{
  // The helper opens the library through a handle of its own and closes it again, so it leaves no
  // extra reference behind. The checks are EXPECT rather than ASSERT because a fatal assertion
  // cannot be used in a function that returns a value.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr);
  // Clears any older error, so that the text read below belongs to this dlsym call.
  dlerror();
  EXPECT_EQ(dlsym(handle, symbol.c_str()), nullptr);
  const char* error = dlerror();
  // The text is copied before dlclose, since a later dl call may overwrite or free the buffer that
  // dlerror returned.
  std::string text = error != nullptr ? error : "";
  dlclose(handle);
  return text;
}

// RTLD_NOLOAD never loads anything: it gives a handle only if the library is already in the
// process. Such a handle adds a reference, which must be dropped again, or the probe itself would
// keep the library mapped and spoil later checks.
bool isMapped(const std::string& path)
{
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) {
    dlclose(handle);
  }
  return handle != nullptr;
}

TEST(KelmLoaderTest, EveryCompleteLibraryBindsAllFunctionsAndReportsItsCounts)
{
  for (const ModelCounts& model : completeModels) {
    SCOPED_TRACE(model.name);
    KelmLoader loader(modelPath(model.name));
    // Fatal, because the rest of the loop body calls through the bound pointers.
    ASSERT_TRUE(loader.isLoaded());
    // The functions have different signatures, so the pointers are cast to one type to be checked
    // in a single loop. A failure reports the position in this list, counted from 0.
    const std::vector<const void*> bound = {
        reinterpret_cast<const void*>(loader.get_num_eqns),
        reinterpret_cast<const void*>(loader.get_num_vars),
        reinterpret_cast<const void*>(loader.get_num_pars),
        reinterpret_cast<const void*>(loader.get_num_cond),
        reinterpret_cast<const void*>(loader.get_var_names),
        reinterpret_cast<const void*>(loader.get_par_names),
        reinterpret_cast<const void*>(loader.init_fcn),
        reinterpret_cast<const void*>(loader.res),
        reinterpret_cast<const void*>(loader.res_cond),
        reinterpret_cast<const void*>(loader.eval_cond),
        reinterpret_cast<const void*>(loader.res_block),
        reinterpret_cast<const void*>(loader.t1_res_block),
        reinterpret_cast<const void*>(loader.a1_res),
        reinterpret_cast<const void*>(loader.t1_res),
        reinterpret_cast<const void*>(loader.t2_a1_res),
        reinterpret_cast<const void*>(loader.jsp_res)};
    for (std::size_t i = 0; i < bound.size(); ++i) {
      EXPECT_NE(bound[i], nullptr) << "function " << i;
    }
    // Each pointer is the library's own symbol.
    void* handle = dlopen(modelPath(model.name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD succeeds here because the loader still holds the library, so dlsym below looks
    // in the same mapped copy that the loader bound from.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(loader.jsp_res), dlsym(handle, "jsp_res"));
    EXPECT_EQ(reinterpret_cast<void*>(loader.init_fcn), dlsym(handle, "init"));
    dlclose(handle);

    EXPECT_EQ(loader.Get_num_eqns(), model.numEquations);
    EXPECT_EQ(loader.Get_num_vars(), model.numStates);
    EXPECT_EQ(loader.Get_num_pars(), model.numParameters);
    EXPECT_EQ(loader.Get_num_cond(), model.numConditions);
    // The list starts with an entry of its own to show what happens to existing content: for
    // "decay" the result must be "kept", "x".
    std::vector<std::string> names = {"kept"};
    loader.GetVarNames(&names);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), model.stateNames.begin(), model.stateNames.end());
    EXPECT_EQ(names, expected);  // appended, not replaced
    names.clear();
    loader.GetParNames(&names);
    EXPECT_EQ(names, model.parameterNames);
  }
}

TEST(KelmLoaderTest, MissingFunctionIsNamedFirstInBindingOrderAndLibraryIsClosed)
{
  const struct {
    std::string library;
    std::string symbol;
  } cases[] = {{"no_jsp_res", "jsp_res"}, {"no_num_eqns_init", "get_num_eqns"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const std::string path = modelPath(c.library);
    // The expected text is built before the loader runs. The helper opens and closes the library
    // on the way, so the check that follows also shows that it left nothing mapped.
    const std::string expected = "could not load function " + c.symbol + " from " + path + "\n" +
                                 "Errorcode: " + dlsymError(path, c.symbol);
    // Without this precondition the same check after the failure could not tell a leaked handle
    // from a library that was mapped all along.
    ASSERT_FALSE(isMapped(path));
    try {
      KelmLoader loader(path);
      ADD_FAILURE() << "no exception";
    } catch (const utils::DllLoaderException& e) {
      EXPECT_EQ(std::string(e.what()), expected);
      // The expected text came from dlerror as well, so this separately pins down that it really
      // names the missing symbol.
      EXPECT_NE(std::string(e.what()).find("undefined symbol: " + c.symbol), std::string::npos);
    }
    // A constructor that throws leaves the caller no object to destroy, so the library has to be
    // released while the exception unwinds.
    EXPECT_FALSE(isMapped(path));
  }
}

TEST(KelmLoaderTest, MissingLibraryRaisesLoaderException)
{
  // A bare name, a path with its folder and a file name: a path is the one file tried, and its
  // error names it as given.
  const std::string path = (kelm_fixtures::modelDirectory() / "no_such_dir" / "libno_such_kelm_model.so").string();
  // c_str() gives all three entries the type const char*, which the braced list needs to deduce
  // one element type. Each is then converted to a string.
  for (const std::string name : {"no_such_kelm_model", path.c_str(), "libno_such_kelm_model.so"}) {
    try {
      KelmLoader loader(name);
      ADD_FAILURE() << "no exception";
    } catch (const utils::DllLoaderException& e) {
      const std::string message = e.what();
      const std::string head = "Unable to load " + name + ". Errorcode: ";
      const std::string tail = ". Please check for unsolved dependecies.";
      // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
      EXPECT_EQ(message.rfind(head, 0), 0u) << message;
      // Guards the subtraction below: with a message shorter than the tail the unsigned difference
      // would wrap around and substr would throw.
      ASSERT_GE(message.size(), tail.size());
      EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
      // Completing a bare name with "lib" and ".so" must not be applied to a name that has them
      // already, which would give "liblib" or ".so.so".
      EXPECT_EQ(message.find("liblib"), std::string::npos) << message;
      EXPECT_EQ(message.find(".so.so"), std::string::npos) << message;
      if (name == path) {
        // For a path, the system's own error text begins with the file it tried, so the path must
        // follow the head directly and unchanged.
        EXPECT_EQ(message.rfind(head + path + ": ", 0), 0u) << message;
      }
    }
  }
}

TEST(KelmLoaderTest, BareModelNameIsFoundInTheWorkingDirectory)
{
  // The working directory belongs to the whole process, so it is saved here and put back for the
  // tests that run later.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(kelm_fixtures::modelDirectory());
  {
    KelmLoader loader("decay");
    EXPECT_TRUE(loader.isLoaded());
    EXPECT_EQ(loader.Get_num_vars(), 1);
  }
  std::filesystem::current_path(previous);
}

// Has the signature of the count functions but writes a value that no count can have, so a call
// shows which function a pointer holds.
void sentinel(int& n)
{
  n = -7;
}

TEST(KelmLoaderTest, LoadFcnBindsOnceAndRefusesWithoutLibrary)
{
  OpenLoader loader(modelPath("decay"));
  void (*fn)(int&) = &sentinel;
  loader.loadFcn(fn, "get_num_vars");
  EXPECT_EQ(fn, &sentinel);  // already set: not looked up again
  int n = 0;
  fn(n);
  EXPECT_EQ(n, -7);

  void (*bound)(int&) = nullptr;
  // A null pointer is what asks for a lookup. The call then changes n from -7 to 1, the number of
  // states of "decay".
  loader.loadFcn(bound, "get_num_vars");
  ASSERT_NE(bound, nullptr);
  bound(n);
  EXPECT_EQ(n, 1);

  void (*missing)(int&) = nullptr;
  try {
    loader.loadFcn(missing, "not_a_model_function");
    ADD_FAILURE() << "no exception";
  } catch (const utils::DllLoaderException& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not load function not_a_model_function from " + modelPath("decay") + "\n" +
                  "Errorcode: " + dlsymError(modelPath("decay"), "not_a_model_function"));
  }
  // A failed lookup leaves the pointer null, which also lets it serve for the next attempt below.
  EXPECT_EQ(missing, nullptr);

  OpenLoader empty;
  // The failed load leaves no library open, yet the name is remembered: the message checked below
  // quotes it.
  EXPECT_THROW(empty.loadDLL("no_such_kelm_model"), utils::DllLoaderException);
  try {
    empty.loadFcn(missing, "res");
    ADD_FAILURE() << "no exception";
  } catch (const utils::DllLoaderException& e) {
    EXPECT_EQ(std::string(e.what()), "dll no_such_kelm_model not loaded!");
  }
}

// ---- The model functions reached through the forwarders, checked against independent values ----

struct Point {
  // One set of inputs: derX and x have one entry per state, p one per parameter. The same type
  // also holds directions, with a weight in place of each value.
  std::vector<double> derX, x, p;
};

// Keeps a loader together with the counts it reported, so that buffers can be sized from them. The
// conditions are public and start at 0; a test sets them to choose the branch that the residuals
// take.
class Model
{
public:
  explicit Model(const std::string& name) : loader(modelPath(name))
  {
    nx = loader.Get_num_vars();
    ne = loader.Get_num_eqns();
    np = loader.Get_num_pars();
    nc = loader.Get_num_cond();
    // At least one element is kept even for a model without conditions, because data() of an empty
    // vector may be null.
    conditions.assign(std::max(nc, 1), 0);
    locks.assign(std::max(nc, 1), 0);
  }

  // Start values, shifted away from zero, and derivatives in [-1, 1].
  Point randomPoint(std::mt19937& rng)
  {
    std::uniform_real_distribution<double> shift(0.2, 0.8), der(-1.0, 1.0);
    Point pt{std::vector<double>(nx), std::vector<double>(nx, 0.0), std::vector<double>(np, 0.0)};
    // Init overwrites x and p with the model's start values; the derivatives are drawn separately
    // below.
    loader.Init(pt.x.data(), pt.p.data(), nx, np, nc);
    for (double& v : pt.x) v += shift(rng);
    // Makes every parameter at least 0.2. The start value -1 in nan_residual, where one residual
    // is NaN, becomes a value between 1.2 and 1.8.
    for (double& v : pt.p) v = std::fabs(v) + shift(rng);
    for (double& v : pt.derX) v = der(rng);
    return pt;
  }

  // The point is taken by value, so nothing the call does to its inputs reaches the caller.
  std::vector<double> res(Point pt)
  {
    std::vector<double> r(ne);
    std::vector<int> work(std::max(nc, 1), 0);
    loader.Res(r.data(), pt.derX.data(), pt.x.data(), pt.p.data(), work.data(), locks.data(),
               conditions.data(), nx, np, nc);
    return r;
  }

  // Column j of the dense Jacobian over the inputs [der_x, x, p], by central differences.
  std::vector<double> fdColumn(const Point& pt, int j)
  {
    // Both sides start as copies, and one input is moved through a reference into each copy.
    Point plus = pt, minus = pt;
    double& up = input(plus, j);
    double& down = input(minus, j);
    // The step grows with the input but never drops below 1e-6: an input of 3 gives 3e-6, one of
    // 0.5 gives 1e-6. It must be computed before the input is moved.
    const double h = 1e-6 * std::max(1.0, std::fabs(up));
    up += h;
    down -= h;
    std::vector<double> a = res(plus), b = res(minus), col(ne);
    for (int k = 0; k < ne; ++k) col[k] = (a[k] - b[k]) / (2 * h);
    return col;
  }

  int numInputs() const { return 2 * nx + np; }

  // Maps a flat index to its storage and returns a reference, so callers can read and write. With
  // nx = 3 and np = 2, index 1 is derX[1], 4 is x[1] and 7 is p[1]. The index is not checked and
  // must be below numInputs().
  double& input(Point& pt, int j)
  {
    if (j < nx) return pt.derX[j];
    if (j < 2 * nx) return pt.x[j - nx];
    return pt.p[j - 2 * nx];
  }

  // a1_res^T dF/d[der_x, x, p] through A1_res.
  std::vector<double> adjoint(Point pt, std::vector<double> a1res)
  {
    // The adjoint outputs start at zero, so the result is the plain product whether the library
    // adds to them or overwrites them.
    std::vector<double> r(ne), a1dx(nx, 0.0), a1x(nx, 0.0), a1p(np, 0.0);
    std::vector<int> work(std::max(nc, 1), 0);
    loader.A1_res(1, r.data(), a1res.data(), pt.derX.data(), a1dx.data(), pt.x.data(), a1x.data(),
                  pt.p.data(), a1p.data(), work.data(), locks.data(), conditions.data(), nx, np, nc);
    // Joined in the order used by input(), so entry j belongs to the same input as column j of the
    // differences.
    std::vector<double> all = a1dx;
    all.insert(all.end(), a1x.begin(), a1x.end());
    all.insert(all.end(), a1p.begin(), a1p.end());
    return all;
  }

  KelmLoader loader;
  int nx = 0, ne = 0, np = 0, nc = 0;
  std::vector<int> conditions, locks;
};

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected,
                double tolerance, const std::string& what)
{
  // Stops this helper before it reads past the shorter vector; the calling test itself carries on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The bound is absolute near zero and relative for large values: with an expected 0 it is the
    // tolerance itself, with 99 it is 100 times that. A NaN on either side fails.
    EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i])))
        << what << " entry " << i;
  }
}

TEST(KelmLoaderTest, DaeResidualsAndJacobianMatchTheDocumentedEquations)
{
  Model m("dae");
  Point pt{{0.3, -0.2, 0.7}, {1.5, 0.4, 0.9}, {0.3, 2.0}};
  const double A = pt.x[0], Y = pt.x[1], B = pt.x[2], k1 = pt.p[0], k2 = pt.p[1];
  const double dA = pt.derX[0], dB = pt.derX[2];
  expectNear(m.res(pt), {Y - A * std::sin(B), 2 * dA + k1 * A - Y, dB - k1 * A + k2 * B * B},
             1e-14, "residuals");

  // Dense Jacobian over [der_A, der_Y, der_B, A, Y, B, k1, k2], one tangent per column.
  const std::vector<std::vector<double>> jacobian = {
      {0, 0, 0, -std::sin(B), 1, -A * std::cos(B), 0, 0},
      {2, 0, 0, k1, -1, 0, A, 0},
      {0, 0, 1, -k1, 0, 2 * k2 * B, -A, B * B}};
  std::vector<int> work(1, 0);
  for (int j = 0; j < m.numInputs(); ++j) {
    Point dir{std::vector<double>(3, 0.0), std::vector<double>(3, 0.0), std::vector<double>(2, 0.0)};
    // A unit direction picks out one column. For j = 3, the state A, the tangent must be -sin(B),
    // k1, -k1.
    m.input(dir, j) = 1.0;
    std::vector<double> r(3), t1(3);
    m.loader.T1_res(r.data(), t1.data(), pt.derX.data(), dir.derX.data(), pt.x.data(),
                    dir.x.data(), pt.p.data(), dir.p.data(), work.data(), m.locks.data(),
                    m.conditions.data(), m.nx, m.np, m.nc);
    expectNear(t1, {jacobian[0][j], jacobian[1][j], jacobian[2][j]}, 1e-14,
               "column " + std::to_string(j));
  }

  // Structure: x columns 0..2, p columns 3..4, der_x columns 5..7.
  std::vector<jsp> jx(3), jdx(3), jp(2), jr(3);
  // Each input carries its own column number, so the set found in a residual lists the inputs it
  // uses.
  for (int i = 0; i < 3; ++i) {
    jx[i] = 1.0;
    jx[i].deps.insert(i);
    jdx[i] = 1.0;
    jdx[i].deps.insert(5 + i);
  }
  for (int j = 0; j < 2; ++j) {
    jp[j] = 1.0;
    jp[j].deps.insert(3 + j);
  }
  m.loader.Jsp_res(jr.data(), jdx.data(), jx.data(), jp.data(), work.data(), m.locks.data(),
                   m.conditions.data(), m.nx, m.np, m.nc);
  EXPECT_EQ(jr[0].deps, (std::set<int>{0, 1, 2}));
  // The second equation, 2*dA + k1*A - Y, uses A (0), Y (1), k1 (3) and der_A (5).
  EXPECT_EQ(jr[1].deps, (std::set<int>{0, 1, 3, 5}));
  EXPECT_EQ(jr[2].deps, (std::set<int>{0, 2, 3, 4, 7}));
}

// Fixtures whose derivatives are compared with finite differences at random points.
const std::vector<std::string> smoothModels = {"dae", "switching", "nan_residual", "decay",
                                               "mass_matrix", "algebraic_loop", "tank",
                                               "tank_init", "tank_init_nan", "batch_reactor",
                                               "car"};

TEST(KelmLoaderTest, TangentsAdjointsAndBlocksAgreeWithFiniteDifferences)
{
  // The fixed seed repeats the same points and directions on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> weight(-1.0, 1.0);
  for (const std::string& name : smoothModels) {
    Model m(name);
    // A model without conditions runs once; one with conditions runs with its first condition at 0
    // and at 1, so both branches are covered.
    for (int mode = 0; mode <= (m.nc > 0 ? 1 : 0); ++mode) {
      SCOPED_TRACE(name + " mode " + std::to_string(mode));
      // The condition is set by hand and not derived from the point, so the small steps of the
      // differences cannot switch the branch.
      if (m.nc > 0) m.conditions[0] = mode;
      Point pt = m.randomPoint(rng);
      const int n = m.numInputs();
      std::vector<std::vector<double>> columns(n);
      // Indexed by input first and equation second, the other way round from the matrix in the
      // test above.
      for (int j = 0; j < n; ++j) columns[j] = m.fdColumn(pt, j);

      // Tangent along a random direction: J * d, and the residuals themselves.
      Point dir = pt;
      std::vector<double> expected(m.ne, 0.0);
      for (int j = 0; j < n; ++j) {
        m.input(dir, j) = weight(rng);
        for (int k = 0; k < m.ne; ++k) expected[k] += columns[j][k] * m.input(dir, j);
      }
      std::vector<double> r(m.ne), t1(m.ne);
      std::vector<int> work(std::max(m.nc, 1), 0);
      m.loader.T1_res(r.data(), t1.data(), pt.derX.data(), dir.derX.data(), pt.x.data(),
                      dir.x.data(), pt.p.data(), dir.p.data(), work.data(), m.locks.data(),
                      m.conditions.data(), m.nx, m.np, m.nc);
      expectNear(t1, expected, 1e-6, "t1_res");
      expectNear(r, m.res(pt), 1e-14, "t1_res residuals");

      // Blocks: the listed equations, in list order (reversed here).
      std::vector<int> eqs;
      // Takes every second equation from the last one down: 5 equations give 4, 2, 0 and 2 give
      // just 1. A list that is neither complete nor ascending shows that the block functions
      // follow it.
      for (int k = m.ne - 1; k >= 0; k -= 2) eqs.push_back(k);
      int nblk = static_cast<int>(eqs.size());
      std::vector<double> rb(nblk), tb(nblk), rb2(nblk);
      m.loader.T1_res_block(rb.data(), tb.data(), pt.derX.data(), dir.derX.data(), pt.x.data(),
                            dir.x.data(), pt.p.data(), dir.p.data(), work.data(), m.locks.data(),
                            m.conditions.data(), m.nx, m.np, m.nc, nblk, eqs.data());
      m.loader.Res_block(rb2.data(), pt.derX.data(), pt.x.data(), pt.p.data(), work.data(),
                         m.locks.data(), m.conditions.data(), m.nx, m.np, m.nc, nblk, eqs.data());
      for (int k = 0; k < nblk; ++k) {
        // Results are stored by position in the list, so with 5 equations rb[0] belongs to
        // equation 4. The comparison is exact, with no allowance for rounding.
        EXPECT_EQ(rb[k], r[eqs[k]]);
        EXPECT_EQ(rb2[k], r[eqs[k]]);
        EXPECT_EQ(tb[k], t1[eqs[k]]);
      }

      // Adjoint: a1_res^T J.
      std::vector<double> a1res(m.ne);
      for (double& v : a1res) v = weight(rng);
      std::vector<double> adjointExpected(n, 0.0);
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < m.ne; ++k) adjointExpected[j] += a1res[k] * columns[j][k];
      expectNear(m.adjoint(pt, a1res), adjointExpected, 1e-6, "a1_res");

      // Tangent over adjoint: d/de [ (a1 + e*t2a1)^T J(u + e*t2) ] by central differences of
      // the (exact) adjoint.
      Point t2 = pt;
      for (int j = 0; j < n; ++j) m.input(t2, j) = weight(rng);
      std::vector<double> t2a1res(m.ne);
      for (double& v : t2a1res) v = weight(rng);
      const double h = 1e-6;
      Point plus = pt, minus = pt;
      std::vector<double> a1plus = a1res, a1minus = a1res;
      for (int j = 0; j < n; ++j) {
        m.input(plus, j) += h * m.input(t2, j);
        m.input(minus, j) -= h * m.input(t2, j);
      }
      // The seeds move along with the point because the second-order result has two parts: the
      // change of the Jacobian weighted by a1res, and the Jacobian itself weighted by t2a1res.
      // Moving the point alone would lose the second part.
      for (int k = 0; k < m.ne; ++k) {
        a1plus[k] += h * t2a1res[k];
        a1minus[k] -= h * t2a1res[k];
      }
      std::vector<double> up = m.adjoint(plus, a1plus), down = m.adjoint(minus, a1minus);
      std::vector<double> secondExpected(n);
      for (int j = 0; j < n; ++j) secondExpected[j] = (up[j] - down[j]) / (2 * h);

      std::vector<double> r2(m.ne), t2r(m.ne), a1dx(m.nx, 0.0), a1x(m.nx, 0.0), a1p(m.np, 0.0),
          t2a1dx(m.nx, 0.0), t2a1x(m.nx, 0.0), t2a1p(m.np, 0.0);
      m.loader.T2_a1_res(1, r2.data(), t2r.data(), a1res.data(), t2a1res.data(), pt.derX.data(),
                         t2.derX.data(), a1dx.data(), t2a1dx.data(), pt.x.data(), t2.x.data(),
                         a1x.data(), t2a1x.data(), pt.p.data(), t2.p.data(), a1p.data(),
                         t2a1p.data(), work.data(), m.locks.data(), m.conditions.data(), m.nx,
                         m.np, m.nc);
      std::vector<double> a1all = a1dx, t2a1all = t2a1dx;
      a1all.insert(a1all.end(), a1x.begin(), a1x.end());
      a1all.insert(a1all.end(), a1p.begin(), a1p.end());
      t2a1all.insert(t2a1all.end(), t2a1x.begin(), t2a1x.end());
      t2a1all.insert(t2a1all.end(), t2a1p.begin(), t2a1p.end());
      expectNear(a1all, adjointExpected, 1e-6, "t2_a1_res adjoint");
      // The bound is ten times wider than for the first-order results compared above.
      expectNear(t2a1all, secondExpected, 1e-5, "t2_a1_res second order");
      expectNear(r2, m.res(pt), 1e-14, "t2_a1_res residuals");
      std::vector<double> t2Expected(m.ne, 0.0);
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < m.ne; ++k) t2Expected[k] += columns[j][k] * m.input(t2, j);
      expectNear(t2r, t2Expected, 1e-6, "t2_a1_res tangent");

      // Sparsity: every input with a nonzero derivative is in the residual's dependency set.
      std::vector<jsp> jx(m.nx), jdx(m.nx), jp(m.np), jr(m.ne);
      for (int i = 0; i < m.nx; ++i) {
        jx[i] = pt.x[i];
        jx[i].deps.insert(i);
        jdx[i] = pt.derX[i];
        jdx[i].deps.insert(m.nx + m.np + i);
      }
      for (int j = 0; j < m.np; ++j) {
        jp[j] = pt.p[j];
        jp[j].deps.insert(m.nx + j);
      }
      m.loader.Jsp_res(jr.data(), jdx.data(), jx.data(), jp.data(), work.data(), m.locks.data(),
                       m.conditions.data(), m.nx, m.np, m.nc);
      for (int k = 0; k < m.ne; ++k) {
        // The sparsity type carries a value next to its set, so the same call must also reproduce
        // the ordinary residuals.
        EXPECT_NEAR(jr[k].value, r[k], 1e-12 * (1.0 + std::fabs(r[k]))) << "jsp value " << k;
        for (int j = 0; j < n; ++j) {
          // Input j of [der_x, x, p] as a seed column: x and p at j - nx, der_x after p.
          const int column = j < m.nx ? m.nx + m.np + j : j - m.nx;
          // Checked in one direction only: a dependency whose derivative happens to vanish at this
          // point is allowed. Differences up to 1e-9 are taken for rounding noise.
          if (std::fabs(columns[j][k]) > 1e-9) {
            EXPECT_TRUE(jr[k].deps.count(column)) << "equation " << k << " input " << j;
          }
        }
      }
    }
  }
}

TEST(KelmLoaderTest, SwitchingModelMovesTheDerivativeAndReportsItsCondition)
{
  Model m("switching");
  Point pt{{0.25, -0.5}, {0.8, 1.1}, {1.0, 0.5}};
  std::vector<int> work(1, 0);
  // Dependency sets per mode: x columns 0..1, p columns 2..3, der_x columns 4..5.
  const std::vector<std::vector<std::set<int>>> structure = {{{0, 2, 4}, {0, 1}},
                                                            {{1, 2, 5}, {0, 1}}};
  for (int mode = 0; mode <= 1; ++mode) {
    SCOPED_TRACE(mode);
    m.conditions[0] = mode;
    std::vector<jsp> jx(2), jdx(2), jp(2), jr(2);
    // Only the sets are compared here, so no values are assigned. One loop serves all three groups
    // because this model has two states and two parameters.
    for (int i = 0; i < 2; ++i) {
      jx[i].deps.insert(i);
      jp[i].deps.insert(2 + i);
      jdx[i].deps.insert(4 + i);
    }
    m.loader.Jsp_res(jr.data(), jdx.data(), jx.data(), jp.data(), work.data(), m.locks.data(),
                     m.conditions.data(), m.nx, m.np, m.nc);
    EXPECT_EQ(jr[0].deps, structure[mode][0]);
    EXPECT_EQ(jr[1].deps, structure[mode][1]);
    const double u = pt.x[0], v = pt.x[1];
    // At this point mode 0 gives 0.05 and -0.5, mode 1 gives -0.4 and 0.25. The factor 0.5 on v is
    // a constant of the model and not the threshold, whose column 3 is in none of the sets above.
    const std::vector<double> expected =
        mode == 0 ? std::vector<double>{pt.derX[0] + u - 1.0, v - 2 * u}
                  : std::vector<double>{pt.derX[1] + v - 1.0, u - 0.5 * v};
    expectNear(m.res(pt), expected, 1e-14, "residuals");
  }

  // One value on each side of the threshold 0.5: u = 0.8 gives 0.3 and state 1, u = 0.2 gives -0.3
  // and state 0.
  for (double u : {0.8, 0.2}) {
    pt.x[0] = u;
    double value = 0.0;
    m.loader.Res_cond(&value, pt.derX.data(), pt.x.data(), pt.p.data(), m.nx, m.np, m.nc);
    EXPECT_DOUBLE_EQ(value, u - 0.5);
    // Starts at a value that is neither answer, so an output left untouched fails the check.
    int state = -1;
    m.loader.Eval_cond(&state, pt.derX.data(), pt.x.data(), pt.p.data(), m.nx, m.np, m.nc);
    EXPECT_EQ(state, u > 0.5 ? 1 : 0);
  }
}

TEST(KelmLoaderTest, StartValuesAndNanResidual)
{
  Model m("nan_residual");
  Point pt{std::vector<double>(5, 0.0), std::vector<double>(5, 0.0), std::vector<double>(1, 0.0)};
  m.loader.Init(pt.x.data(), pt.p.data(), m.nx, m.np, m.nc);
  EXPECT_EQ(pt.x, std::vector<double>(5, 1.0));
  EXPECT_EQ(pt.p, std::vector<double>{-1.0});
  const std::vector<double> r = m.res(pt);
  for (int i = 0; i < 5; ++i) {
    // NaN compares unequal even to itself, so this entry needs its own test. It must not spread to
    // the other residuals, which still equal their index plus one.
    if (i == 3) {
      EXPECT_TRUE(std::isnan(r[i]));
    } else {
      EXPECT_DOUBLE_EQ(r[i], (i + 1) * 1.0);
    }
  }
  // With a positive parameter the same residual becomes finite.
  pt.p[0] = 4.0;
  EXPECT_DOUBLE_EQ(m.res(pt)[3], -2.0);

  // The reactor starts with rate constants consistent with its temperature.
  Model reactor("batch_reactor");
  Point start{std::vector<double>(5, 0.0), std::vector<double>(5, 0.0), std::vector<double>(1, 0.0)};
  reactor.loader.Init(start.x.data(), start.p.data(), reactor.nx, reactor.np, reactor.nc);
  EXPECT_DOUBLE_EQ(start.p[0], 350.0);
  // States 3 and 4 hold the rate constants k1 and k2, about 3.16 and 0.387 at a temperature of
  // 350.
  EXPECT_DOUBLE_EQ(start.x[3], 4000.0 * std::exp(-2500.0 / 350.0));
  EXPECT_DOUBLE_EQ(start.x[4], 620000.0 * std::exp(-5000.0 / 350.0));
  const std::vector<double> rr = reactor.res(start);
  // These two equations tie the rate constants to the temperature, so they vanish when the start
  // values agree with each other.
  for (int k = 3; k < 5; ++k) EXPECT_NEAR(rr[k], 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(rr[0], start.x[3]);  // der_cA = 0: F0 = k1*cA^2 with cA = 1
}

}  // namespace
