#include "model/KelmGenericEsoWithInitialization.hpp"

#include "KelmFixtures.hpp"
#include "StructureOnlyEso.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using kelm_fixtures::modelPath;

namespace {

// Main tank: x = [h, q], p = [area, k, qin]; main indices h 0, q 1, area 2, k 3, qin 4.
constexpr int kH = 0, kQ = 1, kArea = 2, kK = 3, kQin = 4;

std::vector<double> mainValues(GenericEso& eso)
{
  std::vector<double> v(eso.getNumVariables());
  eso.getAllVariableValues(static_cast<int>(v.size()), v.data());
  return v;
}

// One scalar equation f(x) = 0 over one variable, for the Newton iteration alone.
class ScalarEso : public StructureOnlyEso
{
public:
  ScalarEso(std::function<double(double)> f, std::function<double(double)> df, double x0)
      : StructureOnlyEso(1, 0, {}, {"x"}), m_f(f), m_df(df), m_x(x0)
  {
  }
  void getVariableValues(int, double* values, const int*) override { values[0] = m_x; }
  void setVariableValues(int, const double* values, const int*) override { m_x = values[0]; }
  int getResiduals(int, double* residuals, const int*) override
  {
    ++evaluations;
    residuals[0] = m_f(m_x);
    return 0;
  }
  using StructureOnlyEso::getJacobianValues;
  int getJacobianValues(int, double* values, const int*) override
  {
    values[0] = m_df(m_x);
    return 0;
  }
  double x() const { return m_x; }
  int evaluations = 0;

private:
  std::function<double(double)> m_f, m_df;
  double m_x;
};

}  // namespace

TEST(KelmGenericEsoWithInitializationTest, InitialJacobianInMainIndices)
{
  KelmGenericEsoWithInitialization eso(modelPath("tank"), modelPath("tank_init"));
  EXPECT_EQ(eso.getType(), KELM);
  // tank_init: F0 = q - qin, F1 = q - k h^2 at h = 1, k = 0.5.
  ASSERT_EQ(eso.getNumInitialNonZeroes(), 5);
  std::vector<int> rows(5), cols(5);
  std::vector<double> values(5);
  EXPECT_EQ(eso.getInitialJacobian(5, rows.data(), cols.data(), values.data()), 0);
  EXPECT_EQ(rows, (std::vector<int>{0, 0, 1, 1, 1}));
  EXPECT_EQ(cols, (std::vector<int>{kQ, kQin, kH, kQ, kK}));
  EXPECT_EQ(values, (std::vector<double>{1.0, -1.0, -1.0, 1.0, -1.0}));
  // The main model keeps its own structure.
  EXPECT_EQ(eso.getNumNonZeroes(), 6);  // F0: q, area, qin; F1: h, q, k
  EXPECT_EQ(eso.getNumStates(), 2);
}

TEST(KelmGenericEsoWithInitializationTest, SolvesTheInitialEquationsOneAtATime)
{
  KelmGenericEsoWithInitialization eso(modelPath("tank"), modelPath("tank_init"));
  // Parameters come from the main model: qin = 1, k = 0.5; qin is a control, nothing given.
  const double qin = 1.0;
  const int qinIndex = kQin;
  eso.setVariableValues(1, &qin, &qinIndex);
  int controls[] = {kQin};
  ASSERT_EQ(eso.setInitialValues(0, nullptr, nullptr, 1, controls), 0);
  // q = qin, then h = sqrt(q / k) from the equation's differential variable h.
  std::vector<double> states(2);
  eso.getInitialStateValues(2, states.data());
  EXPECT_NEAR(states[0], std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(states[1], 1.0, 1e-12);
  std::vector<double> v = mainValues(eso);
  EXPECT_EQ(v[kArea], 2.0);
  EXPECT_EQ(v[kK], 0.5);

  // h given: q = qin first, then the second equation is solved for its last free variable k.
  int given[] = {kH};
  double h = 2.0;
  ASSERT_EQ(eso.setInitialValues(1, given, &h, 1, controls), 0);
  v = mainValues(eso);
  EXPECT_EQ(v[kH], 2.0);
  EXPECT_NEAR(v[kQ], 1.0, 1e-12);
  EXPECT_NEAR(v[kK], 1.0 / 4.0, 1e-12);
}

TEST(KelmGenericEsoWithInitializationTest, UnsolvableInitialSections)
{
  int controls[] = {kQin};
  struct Case {
    const char* main;
    const char* init;
    std::vector<int> given;
    std::vector<double> values;
  };
  const Case cases[] = {
      // q given and qin a control: F0 = q - qin has two entries and no free variable.
      {"tank", "tank_init", {kQ}, {0.3}},
      // Both equations have the single free variable q: the second is left without one.
      {"tank", "tank_init_overdet", {}, {}},
      // y1 and y2 only together: no triangular order (main indices coincide with initial ones).
      {"algebraic_loop", "algebraic_loop_init", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.main) + " / " + c.init);
    KelmGenericEsoWithInitialization eso(modelPath(c.main), modelPath(c.init));
    const std::vector<double> before = mainValues(eso);
    std::vector<int> given = c.given;
    std::vector<double> values = c.values;
    EXPECT_EQ(eso.setInitialValues(static_cast<int>(given.size()), given.data(), values.data(), 1,
                                   controls),
              1);
    EXPECT_EQ(mainValues(eso), before);  // the main model is not changed
  }
}

TEST(KelmGenericEsoWithInitializationTest, NewtonFailureIsReported)
{
  // log(h) + q = 0 from h = 1 with q = qin: converges for qin = 0.25, leaves the domain for 2.
  KelmGenericEsoWithInitialization eso(modelPath("tank"), modelPath("tank_init_nan"));
  int controls[] = {kQin};
  ASSERT_EQ(eso.setInitialValues(0, nullptr, nullptr, 1, controls), 0);
  std::vector<double> v = mainValues(eso);
  EXPECT_NEAR(v[kH], std::exp(-0.25), 1e-12);

  KelmGenericEsoWithInitialization failing(modelPath("tank"), modelPath("tank_init_nan"));
  const double qin = 2.0;
  const int qinIndex = kQin;
  failing.setVariableValues(1, &qin, &qinIndex);
  const std::vector<double> before = mainValues(failing);
  EXPECT_EQ(failing.setInitialValues(0, nullptr, nullptr, 1, controls), 1);
  EXPECT_EQ(mainValues(failing), before);
}

TEST(KelmGenericEsoWithInitializationTest, ScalarNewtonIsBounded)
{
  struct Case {
    const char* name;
    std::function<double(double)> f, df;
    double x0;
    int expected;
    double root;
  };
  const Case cases[] = {
      {"linear", [](double x) { return 2.0 * x - 3.0; }, [](double) { return 2.0; }, 0.0, 0, 1.5},
      {"quadratic", [](double x) { return x * x - 2.0; }, [](double x) { return 2.0 * x; }, 1.0, 0,
       std::sqrt(2.0)},
      // Cycles between 0 and 1 for ever.
      {"cycle", [](double x) { return x * x * x - 2.0 * x + 2.0; },
       [](double x) { return 3.0 * x * x - 2.0; }, 0.0, 1, NAN},
      {"zeroDerivative", [](double x) { return x * x - 1.0; }, [](double x) { return 2.0 * x; },
       0.0, 1, NAN},
      {"nanResidual", [](double x) { return std::log(x) + 2.0; }, [](double x) { return 1.0 / x; },
       1.0, 1, NAN},
      {"noRoot", [](double x) { return x * x + 1.0; }, [](double x) { return 2.0 * x; }, 0.5, 1,
       NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScalarEso eso(c.f, c.df, c.x0);
    EXPECT_EQ(calculateAndSetFreeValue(0, 0, 0, &eso), c.expected);
    EXPECT_LE(eso.evaluations, 101);
    if (c.expected == 0) {
      EXPECT_NEAR(eso.x(), c.root, 1e-12);
      EXPECT_LE(std::fabs(c.f(eso.x())), 1e-12);
    }
  }
  ScalarEso eso([](double x) { return x; }, [](double) { return 1.0; }, 3.0);
  EXPECT_EQ(calculateAndSetFreeValue(0, 0, -1, &eso), 1);  // no such entry
}

TEST(KelmGenericEsoWithInitializationTest, ModelWithoutParametersIsCopied)
{
  KelmGenericEsoWithInitialization eso(modelPath("tank"), modelPath("tank_init_nopar"));
  int given[] = {kH};
  double h = 5.0;
  EXPECT_EQ(eso.setInitialValues(1, given, &h, 0, nullptr), 0);
  std::vector<double> v = mainValues(eso);
  EXPECT_EQ(v[kH], 5.0);   // given value, copied without solving
  EXPECT_EQ(v[kQ], 0.75);  // the initialization model's start value
}

TEST(KelmGenericEsoWithInitializationTest, GivenValueWithoutInitialVariable)
{
  // area has no namesake in the initialization model: it must not land on h (initial index 0);
  // it takes effect in the main model.
  KelmGenericEsoWithInitialization eso(modelPath("tank"), modelPath("tank_init"));
  int given[] = {kArea};
  double area = 7.0;
  int controls[] = {kQin};
  ASSERT_EQ(eso.setInitialValues(1, given, &area, 1, controls), 0);
  std::vector<double> v = mainValues(eso);
  EXPECT_EQ(v[kArea], 7.0);
  EXPECT_NEAR(v[kQ], 0.25, 1e-12);
  EXPECT_NEAR(v[kH], std::sqrt(0.25 / 0.5), 1e-12);
}

TEST(KelmGenericEsoWithInitializationTest, IncompatibleNames)
{
  try {
    KelmGenericEsoWithInitialization eso(modelPath("tank"), modelPath("tank_init_badname"));
    FAIL() << "a parameter the main model lacks must be rejected";
  } catch (const ESOException& e) {
    EXPECT_STREQ(e.what(),
                 "Main model and initial model are incompatible. Did not find inflow in main "
                 "model.\n");
  }
}
