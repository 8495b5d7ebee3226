// The factories of DAE initializations and their solvers: types, the tolerances carried into the
// objects (observed through the solves they run), and the lifetime of the solvers.
#include "integrators/DaeInitializationFactory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "FunctionEso.hpp"
#include "HybrjRecorder.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "integrators/BlockDaeInitialization.hpp"
#include "integrators/CMinPackSolver.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/FullDaeInitialization.hpp"
#include "integrators/KLUSolver.hpp"
#include "model/KelmGenericEso.hpp"

namespace dae_initialization_factory_test {

namespace {

std::shared_ptr<GenericEso> loadModel(std::string const& name)
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(name));
}

// The defaults pick type 0 for both solvers and set the two tolerances to the same 1e-10. A test
// that has to tell the tolerances apart therefore passes different values, such as 1e-6 and 1e-3.
FactoryInput::DaeInitializationInput input(int type, int linearType = 0, int nonLinearType = 0,
                                           double nonLinearTolerance = 1e-10, double maximumErrorTolerance = 1e-10)
{
  FactoryInput::DaeInitializationInput in;
  in.type = type;
  in.linSolver.type = linearType;
  in.nonLinSolver.type = nonLinearType;
  in.nonLinSolver.tolerance = nonLinearTolerance;
  in.maximumErrorTolerance = maximumErrorTolerance;
  return in;
}

// Solvers that count how many of them are alive; the nonlinear one solves nothing.
struct Census
{
  // Goes up with each construction and does not fall, while alive drops again in the destructors.
  // Created 1 with alive 0 therefore means that a solver was built and already destroyed.
  int created = 0;
  int alive = 0;
};

class CountedLinearSolver : public LinearSolver
{
public:
  // Keeps a reference to the census, which must outlive the solver because the destructor still
  // writes to it.
  explicit CountedLinearSolver(Census& census) : m_census(census)
  {
    ++m_census.created;
    ++m_census.alive;
  }
  ~CountedLinearSolver() override { --m_census.alive; }
  int solve(std::shared_ptr<CsTripletMatrix> const&, utils::Array<double>&) const override { return 0; }

private:
  Census& m_census;
};

class CountedNonLinearSolver : public NonLinearSolver
{
public:
  explicit CountedNonLinearSolver(Census& census) : m_census(census)
  {
    ++m_census.created;
    ++m_census.alive;
  }
  ~CountedNonLinearSolver() override { --m_census.alive; }
  int calls = 0;
  // Reports success but leaves the start vector as it came in, so the residual of the model stays
  // where it was. The test of the maximum error tolerance relies on this.
  int solve(std::shared_ptr<GenericEso> const&, utils::Array<double>&, utils::Array<int> const&,
            utils::Array<int> const&, utils::Array<unsigned int> const&) override
  {
    ++calls;
    return 0;
  }

private:
  Census& m_census;
};

class CountingLinearFactory : public LinearSolverFactory
{
public:
  // Mutable because the creating method is const in the overridden interface, yet the new solver
  // needs a census it can change.
  mutable Census census;
  LinearSolver* createLinearSolver(FactoryInput::LinearSolverInput const&) const override
  {
    return new CountedLinearSolver(census);
  }
};

class CountingNonLinearFactory : public NonLinearSolverFactory
{
public:
  mutable Census census;
  NonLinearSolver* createNonLinearSolver(FactoryInput::NonLinearSolverInput const&) const override
  {
    return new CountedNonLinearSolver(census);
  }
};

// Turns the outcome of a call into a string, so one comparison covers both whether it threw and
// what it said. Any exception other than std::invalid_argument passes through and fails the test.
std::string errorOf(std::function<void()> const& f)
{
  try {
    f();
  } catch (std::invalid_argument const& e) {
    return e.what();
  }
  return "no exception";
}

} // namespace

TEST(DaeInitializationFactory, TypesSelectTheInitialization)
{
  DaeInitializationFactory factory;
  struct Case
  {
    int type;
    std::type_info const* expected;
  };
  // Types outside 0 to 3, on either side of the range, must give a null pointer and not an
  // exception.
  const std::vector<Case> cases = {{0, &typeid(NoDaeInitialization)},   {1, &typeid(FullDaeInitialization)},
                                   {2, &typeid(BlockDaeInitialization)}, {3, &typeid(FmiDaeInitialization)},
                                   {7, nullptr},                         {-1, nullptr}};
  for (Case const& c : cases) {
    std::unique_ptr<DaeInitialization> init(factory.createDaeInitialization(input(c.type)));
    if (!c.expected) {
      EXPECT_EQ(init.get(), nullptr) << c.type;
      continue;
    }
    ASSERT_NE(init.get(), nullptr) << c.type;
    // typeid on the dereferenced pointer yields the dynamic type, so a class derived from the
    // expected one would not pass, as it would with dynamic_cast.
    EXPECT_EQ(typeid(*init), *c.expected) << c.type;
  }
}

TEST(DaeInitializationFactory, SolverFactoriesBuildTypeZeroOnly)
{
  LinearSolverFactory linear;
  NonLinearSolverFactory nonLinear;
  FactoryInput::LinearSolverInput lin;
  FactoryInput::NonLinearSolverInput non;
  std::unique_ptr<LinearSolver> klu(linear.createLinearSolver(lin));
  std::unique_ptr<NonLinearSolver> cminpack(nonLinear.createNonLinearSolver(non));
  EXPECT_NE(dynamic_cast<KLUSolver*>(klu.get()), nullptr);
  EXPECT_NE(dynamic_cast<CMinPackSolver*>(cminpack.get()), nullptr);
  // The same inputs are reused with nothing but the type changed, so the null results below are
  // due to the type alone.
  lin.type = 1;
  non.type = 1;
  EXPECT_EQ(std::unique_ptr<LinearSolver>(linear.createLinearSolver(lin)).get(), nullptr);
  EXPECT_EQ(std::unique_ptr<NonLinearSolver>(nonLinear.createNonLinearSolver(non)).get(), nullptr);
}

TEST(DaeInitializationFactory, NonLinearToleranceReachesHybrj)
{
  // 1e-6 for the nonlinear solver, independent of the maximum error tolerance.
  auto eso = loadModel("alg_chain");
  std::unique_ptr<DaeInitialization> init(
      DaeInitializationFactory().createDaeInitialization(input(2, 0, 0, 1e-6, 1e-3)));
  // Must exist before the first solve so that the hybrj calls are captured. It stays in scope to
  // the end of the test and also records the direct solve further down.
  itest::HybrjRecorder recorder;
  const auto [status, err] = init->initializeAlgebraicVariables(eso);
  EXPECT_EQ(status, 0);
  EXPECT_LT(err, 1e-3);
  // The block initialization of the chain takes two hybrj runs, and both have to carry the
  // nonlinear tolerance 1e-6, not the 1e-3 of the residual check.
  ASSERT_EQ(recorder.calls.size(), 2u);
  for (auto const& call : recorder.calls) {
    EXPECT_EQ(call.xtol, 1e-6);
  }

  NonLinearSolverFactory nonLinear;
  FactoryInput::NonLinearSolverInput non;
  non.tolerance = 1e-6;
  std::unique_ptr<CMinPackSolver> solver(nonLinear.createCMinPackSolver(non));
  // One equation in one unknown, 4 x - 2 = 0 with the constant Jacobian entry 4. The root is 0.5,
  // reached from the start value 0.
  auto linear = std::make_shared<itest::FunctionEso>(
      1, 1, std::vector<int>{0}, std::vector<int>{0}, std::vector<std::pair<int, int>>{{0, 0}},
      [](std::vector<double> const& x, std::vector<double>& r) { r[0] = 4.0 * x[0] - 2.0; },
      [](std::vector<double> const&, std::vector<double>& v) { v[0] = 4.0; });
  utils::Array<double> x(1, 0.0);
  utils::Array<int> idx(1, 0);
  utils::Array<unsigned int> entries(1, 0u);
  EXPECT_EQ(solver->solve(linear, x, idx, idx, entries), 0);
  EXPECT_NEAR(x.data[0], 0.5, 1e-12);
  // The recorder still holds the two runs of the block initialization, so the direct solve is the
  // third entry, at index 2.
  ASSERT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[2].xtol, 1e-6);
}

TEST(DaeInitializationFactory, MaximumErrorToleranceReachesTheInitialization)
{
  // The counted nonlinear solver solves nothing: the chain keeps its residual 3 (F1 = y1 - a).
  for (int type : {1, 2}) {
    // The two tolerances lie on either side of the residual 3. With 1.0 the solver claims success
    // but the residual is too large, which gives status 3; with 5.0 the same residual is accepted
    // with status 0.
    for (double tolerance : {1.0, 5.0}) {
      // Both factories are declared before the initialization and so are destroyed after it. The
      // counted solvers that it owns can then still reach their census on destruction.
      CountingLinearFactory linear;
      CountingNonLinearFactory nonLinear;
      std::unique_ptr<DaeInitialization> init(
          DaeInitializationFactory().createDaeInitialization(linear, nonLinear, input(type, 0, 0, 1e-10, tolerance)));
      auto eso = loadModel("alg_chain");
      const auto [status, err] = init->initializeAlgebraicVariables(eso);
      EXPECT_EQ(err, 3.0);
      EXPECT_EQ(status, tolerance > 3.0 ? 0 : 3) << type << " " << tolerance;
    }
  }
}

TEST(DaeInitializationFactory, SolversAreCreatedForEveryTypeAndKeptOnlyWhereUsed)
{
  struct Case
  {
    int type;
    bool kept;
  };
  // Types 0, 3 and the unknown 7 also have both solvers built, but these are gone again by the
  // time the factory returns. Types 1 and 2 hold on to theirs.
  for (Case const& c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{7, false}}) {
    CountingLinearFactory linear;
    CountingNonLinearFactory nonLinear;
    std::unique_ptr<DaeInitialization> init(
        DaeInitializationFactory().createDaeInitialization(linear, nonLinear, input(c.type)));
    EXPECT_EQ(linear.census.created, 1) << c.type;
    EXPECT_EQ(nonLinear.census.created, 1) << c.type;
    EXPECT_EQ(linear.census.alive, c.kept ? 1 : 0) << c.type;
    EXPECT_EQ(nonLinear.census.alive, c.kept ? 1 : 0) << c.type;
    // Destroys the initialization before the counts are read again. Alive must then be 0, which
    // shows that no other owner, such as the factory, still holds a solver.
    init.reset();
    EXPECT_EQ(linear.census.alive, 0) << c.type;
    EXPECT_EQ(nonLinear.census.alive, 0) << c.type;
  }
}

TEST(DaeInitializationFactory, FullAndBlockWithoutASolverAreRefused)
{
  DaeInitializationFactory factory;
  struct Case
  {
    FactoryInput::DaeInitializationInput in;
    std::string message;
  };
  // The last case lacks both solvers and expects the message about the linear one, which fixes the
  // order of the checks: linear first, then nonlinear.
  const std::vector<Case> cases = {
      {input(1, 1, 0), "DaeInitializationFactory: no linear solver for linear solver type 1"},
      {input(2, 4, 0), "DaeInitializationFactory: no linear solver for linear solver type 4"},
      {input(1, 0, 2), "DaeInitializationFactory: no nonlinear solver for nonlinear solver type 2"},
      {input(2, 0, 3), "DaeInitializationFactory: no nonlinear solver for nonlinear solver type 3"},
      {input(2, 1, 3), "DaeInitializationFactory: no linear solver for linear solver type 1"},
  };
  for (Case const& c : cases) {
    // The delete matters only if the call returns without throwing: it frees the object, and the
    // comparison then fails on "no exception".
    EXPECT_EQ(errorOf([&] { delete factory.createDaeInitialization(c.in); }), c.message);
  }
  // The kinds that keep no solver do not need one.
  for (int type : {0, 3}) {
    // Solver type 5 gives no solver of either kind, and the creation must still succeed for types
    // 0 and 3.
    std::unique_ptr<DaeInitialization> init(factory.createDaeInitialization(input(type, 5, 5)));
    EXPECT_NE(init.get(), nullptr);
  }
  const std::string missing =
      "DaeInitializationFactory: a full or block DAE initialization needs a linear and a nonlinear solver";
  // Valid solvers for the direct calls below. Each call withholds one of the two, so the refusal
  // can come only from the null argument.
  auto linear = std::make_shared<KLUSolver>();
  auto nonLinear = std::make_shared<CMinPackSolver>();
  EXPECT_EQ(errorOf([&] { delete factory.createFullDaeInitialization(nullptr, nonLinear, 1e-10); }), missing);
  EXPECT_EQ(errorOf([&] { delete factory.createFullDaeInitialization(linear, nullptr, 1e-10); }), missing);
  EXPECT_EQ(errorOf([&] { delete factory.createBlockDaeInitialization(nullptr, nonLinear, 1e-10); }), missing);
  EXPECT_EQ(errorOf([&] { delete factory.createBlockDaeInitialization(linear, nullptr, 1e-10); }), missing);
}

TEST(DaeInitializationFactory, DefaultSolversInitializeTheModel)
{
  // FULL and BLOCK with KLU and cminpack: the dae fixture gets Y = A sin B and the derivatives
  // 2 der_A = Y - k1 A, der_B = k1 A - k2 B^2.
  for (int type : {1, 2}) {
    auto eso = loadModel("dae");
    std::unique_ptr<DaeInitialization> init(DaeInitializationFactory().createDaeInitialization(input(type)));
    // The algebraic step has to run first, because the derivative of A depends on the Y that it
    // computes.
    EXPECT_EQ(init->initializeAlgebraicVariables(eso).first, 0) << type;
    EXPECT_EQ(init->initializeDaeDerivatives(eso).first, 0) << type;
    std::vector<double> x(static_cast<std::size_t>(eso->getNumVariables()));
    eso->getAllVariableValues(static_cast<int>(x.size()), x.data());
    // The fixture has A = 1 and B = 0.5, so Y = 1 * sin(0.5), about 0.4794.
    const double y = std::sin(0.5);
    EXPECT_NEAR(x[1], y, 1e-12) << type;
    double der[2];
    eso->getDerivativeValues(2, der);
    // With k1 = 0.3 and k2 = 2 this is about (0.4794 - 0.3) / 2 = 0.0897, and the derivative of B
    // below is 0.3 - 2 * 0.25 = -0.2.
    EXPECT_NEAR(der[0], (y - 0.3) / 2.0, 1e-12) << type;
    EXPECT_NEAR(der[1], 0.3 - 2.0 * 0.25, 1e-12) << type;
  }
}

} // namespace dae_initialization_factory_test
