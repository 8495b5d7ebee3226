#include "model/EsoUtilities.hpp"

#include "KelmFixtures.hpp"
#include "StructureOnlyEso.hpp"
#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/KelmGenericEso.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using kelm_fixtures::modelPath;

namespace {

// A chain of n differential states x_i and one parameter p (variable n): equation i depends on
// x_(i-1), x_i, x_(i+1), p and der x_i, its one mass-matrix entry is mass(i, x, der). Counts the
// evaluations of the mass matrix.
class MassChainEso : public StructureOnlyEso
{
public:
  using Mass = std::function<double(int, const std::vector<double>&, const std::vector<double>&)>;

  MassChainEso(int n, Mass mass)
      : StructureOnlyEso(n, 1, allStates(n), names(n)), m_n(n), m_mass(std::move(mass)),
        m_x(static_cast<std::size_t>(n) + 1), m_der(static_cast<std::size_t>(n))
  {
    std::vector<int> rows, cols, diagonal;
    for (int i = 0; i < n; ++i) {
      for (int j : {i - 1, i, i + 1, n}) {
        if (j >= 0 && j <= n) {
          rows.push_back(i);
          cols.push_back(j);
        }
      }
      diagonal.push_back(i);
    }
    setJacobian(rows, cols);
    setDiffJacobian(diagonal, diagonal);
    // Exact binary fractions: a shift of all variables by the same amount moves differences by
    // rounding errors far below the test's resolution.
    for (int j = 0; j <= n; ++j) m_x[static_cast<std::size_t>(j)] = 0.25 * j;
    for (int i = 0; i < n; ++i) m_der[static_cast<std::size_t>(i)] = -0.5 * i;
  }

  void setAllVariableValues(int n, const double* values) override { m_x.assign(values, values + n); }
  void getAllVariableValues(int n, double* values) const override { std::copy_n(m_x.begin(), n, values); }
  void setDerivativeValues(int n, const double* values) override { m_der.assign(values, values + n); }
  void getDerivativeValues(int n, double* values) override { std::copy_n(m_der.begin(), n, values); }
  int getDiffJacobianValues(int n, double* values) override
  {
    ++evaluations;
    for (int i = 0; i < n && i < m_n; ++i) values[i] = m_mass(i, m_x, m_der);
    return 0;
  }

  int evaluations = 0;

private:
  static std::vector<int> allStates(int n)
  {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
  }
  static std::vector<std::string> names(int n)
  {
    std::vector<std::string> v;
    for (int i = 0; i <= n; ++i) v.push_back("v" + std::to_string(i));
    return v;
  }

  int m_n;
  Mass m_mass;
  std::vector<double> m_x;
  std::vector<double> m_der;
};

// a - b to a resolution of 1e-9: moves by 1000 units when one of them moves by 1e-6, not at all
// when both do.
double differenceOf(double a, double b) { return std::round((a - b) * 1e9) * 1e-9; }

}  // namespace

TEST(EsoUtilitiesTest, EquationOfAVariable)
{
  struct Case {
    const char* model;
    std::vector<int> expected;  // per state
  };
  // dae: F0 determines Y, F1 holds der_A, F2 der_B. algebraic_loop: y1 and y2 only together.
  // tank: F0 holds der_h, F1 determines q.
  const Case cases[] = {{"dae", {1, 0, 2}}, {"algebraic_loop", {0, -1, -1}}, {"tank", {0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto eso = std::make_shared<KelmGenericEso>(modelPath(c.model));
    for (int v = 0; v < static_cast<int>(c.expected.size()); ++v) {
      EXPECT_EQ(getEquationIndexOfVariable(v, eso), c.expected[v]) << "state " << v;
    }
    // The same equations for all algebraic and all differential states at once, in list order.
    std::vector<int> algebraic(static_cast<std::size_t>(eso->getNumAlgebraicVariables()));
    eso->getAlgebraicIndex(static_cast<int>(algebraic.size()), algebraic.data());
    const std::vector<int> algebraicEquations = getAlgebraicEquationIndices(eso);
    ASSERT_EQ(algebraicEquations.size(), algebraic.size());
    for (std::size_t k = 0; k < algebraic.size(); ++k) {
      EXPECT_EQ(algebraicEquations[k], c.expected[static_cast<std::size_t>(algebraic[k])]) << "algebraic " << k;
    }
    std::vector<int> differential(static_cast<std::size_t>(eso->getNumDifferentialVariables()));
    eso->getDifferentialIndex(static_cast<int>(differential.size()), differential.data());
    const std::vector<int> differentialEquations = getDifferentialEquationIndices(eso);
    ASSERT_EQ(differentialEquations.size(), differential.size());
    for (std::size_t k = 0; k < differential.size(); ++k) {
      EXPECT_EQ(differentialEquations[k], c.expected[static_cast<std::size_t>(differential[k])]) << "differential " << k;
    }
    ASSERT_EQ(algebraic.size() + differential.size(), c.expected.size());
  }
  auto dae = std::make_shared<KelmGenericEso>(modelPath("dae"));
  EXPECT_EQ(getAlgebraicEquationIndex(1, dae), 0);
  // An algebraic state has no entry in the mass matrix.
  EXPECT_EQ(getDifferentialEquationIndex(1, dae), -1);
}

TEST(EsoUtilitiesTest, DifferentialEquationComesFirstByRow)
{
  // The derivative of state 1 occurs in equations 4 and 2.
  auto eso = std::make_shared<StructureOnlyEso>(5, 0, std::vector<int>{1, 3},
                                                std::vector<std::string>{"a", "b", "c", "d", "e"});
  eso->setDiffJacobian({2, 3, 4}, {1, 3, 1});
  EXPECT_EQ(getEquationIndexOfVariable(1, eso), 2);
  EXPECT_EQ(getDifferentialEquationIndex(3, eso), 3);
  EXPECT_EQ(getDifferentialEquationIndex(0, eso), -1);
  EXPECT_EQ(getDifferentialEquationIndices(eso), (std::vector<int>{2, 3}));
}

TEST(EsoUtilitiesTest, ConstantMassMatrix)
{
  struct Case {
    const char* model;
    bool constant;
  };
  for (const Case& c : {Case{"dae", true}, Case{"kelmeso_chain", true}, Case{"mass_matrix", false},
                        Case{"tank", false}}) {  // tank: B = area, a parameter
    SCOPED_TRACE(c.model);
    auto eso = std::make_shared<KelmGenericEso>(modelPath(c.model));
    std::vector<double> v(eso->getNumVariables());
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.3 + 0.1 * static_cast<double>(k);
    eso->setAllVariableValues(static_cast<int>(v.size()), v.data());
    std::vector<double> d(eso->getNumDifferentialVariables(), -0.25);
    eso->setDerivativeValues(static_cast<int>(d.size()), d.data());

    EXPECT_EQ(BMatrixIsConstant(eso), c.constant);
    std::vector<double> vAfter(v.size()), dAfter(d.size());
    eso->getAllVariableValues(static_cast<int>(v.size()), vAfter.data());
    eso->getDerivativeValues(static_cast<int>(d.size()), dAfter.data());
    EXPECT_EQ(vAfter, v);
    EXPECT_EQ(dAfter, d);
  }
}

// At their own start values the probe moves p0 = 0 and h = 0 below 0, where sqrt is NaN.
TEST(EsoUtilitiesTest, ConstantMassMatrixOfModelsWithASquareRootAtZero)
{
  for (const char* model : {"root_at_zero", "tank_from_empty"}) {
    SCOPED_TRACE(model);
    auto eso = std::make_shared<KelmGenericEso>(modelPath(model));
    EXPECT_TRUE(BMatrixIsConstant(eso));
    std::vector<double> b(static_cast<std::size_t>(eso->getNumDifferentialNonZeroes()));
    eso->getDiffJacobianValues(static_cast<int>(b.size()), b.data());
    EXPECT_EQ(b, std::vector<double>(b.size(), 1.0));
  }
}

TEST(EsoUtilitiesTest, MassMatrixDependenceFoundInEveryVariableAndDerivative)
{
  using V = const std::vector<double>&;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    MassChainEso::Mass mass;
    bool constant;
    std::string moved = "";  // part of the line on the change: "'v3' moves from 0.75 to 0.750001"
  };
  // The differences stay the same when everything moves at once: only a shift of one of their
  // terms without the other shows them.
  const Case cases[] = {
      {"constant", [](int i, V, V) { return 2.0 + i; }, true},
      {"x_(i+1) - x_(i-1) in equation 17",
       [](int i, V x, V) { return i == 17 ? 1.0 + differenceOf(x[18], x[16]) : 1.0; }, false},
      {"x_i - x_(i+1) in the last but one equation",
       [](int i, V x, V) { return i == 38 ? 1.0 + differenceOf(x[38], x[39]) : 1.0; }, false},
      {"der x_3 - x_3 in equation 3", [](int i, V x, V d) { return i == 3 ? 1.0 + differenceOf(d[3], x[3]) : 1.0; },
       false},
      {"p - x_25 in equation 25", [](int i, V x, V) { return i == 25 ? 1.0 + differenceOf(x[40], x[25]) : 1.0; },
       false},
      {"x_0 (x_2 - 1/2) in equation 1: both factors zero, moves only when both do",
       [](int i, V x, V) { return i == 1 ? 1.0 + x[0] * (x[2] - 0.5) : 1.0; }, false},
      // Probe points that give no finite value are no change (p = v40 = 10, v3 = 0.75, v7 = 1.75).
      {"0 sqrt(p - 10) in equation 25: NaN below p's value, constant where finite",
       [](int i, V x, V) { return i == 25 ? 1.0 + 0.0 * std::sqrt(x[40] - 10.0) : 1.0; }, true},
      {"NaN on both sides of p's value in equation 25",
       [nan](int i, V x, V) { return i == 25 && x[40] != 10.0 ? nan : 1.0; }, true},
      {"1 + sqrt(v3 - 0.75) in equation 3: NaN below, changes above",
       [](int i, V x, V) { return i == 3 ? 1.0 + std::sqrt(x[3] - 0.75) : 1.0; }, false,
       "'v3' moves from 0.75 to 0.750001 at model time t = 0."},
      {"1 / (v7 - 1.75) in equation 7: infinite at the reference, finite and changing around it",
       [](int i, V x, V) { return i == 7 ? 1.0 / (x[7] - 1.75) : 1.0; }, false, "'v7' moves from 1.75 to 1.749999"},
      {"der v3 - v3 in equation 3, named", [](int i, V x, V d) { return i == 3 ? 1.0 + differenceOf(d[3], x[3]) : 1.0; },
       false, "(equation 3, der(v3))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto eso = std::make_shared<MassChainEso>(40, c.mass);
    std::vector<double> v(41), d(40);
    eso->getAllVariableValues(41, v.data());
    eso->getDerivativeValues(40, d.data());
    EXPECT_EQ(BMatrixIsConstant(eso), c.constant);
    const MassMatrixChange change = findMassMatrixChange(*eso);
    EXPECT_EQ(change.changed, !c.constant);
    if (change.changed) {
      const std::string text = massMatrixChangeText(*eso, change);
      EXPECT_EQ(text.rfind("The model 'structure' changes an entry of its differential Jacobian (equation ", 0), 0u)
          << text;
      EXPECT_NE(text.find(c.moved), std::string::npos) << text;
    }
    std::vector<double> vAfter(41), dAfter(40);
    eso->getAllVariableValues(41, vAfter.data());
    eso->getDerivativeValues(40, dAfter.data());
    EXPECT_EQ(vAfter, v);
    EXPECT_EQ(dAfter, d);
  }
}

TEST(EsoUtilitiesTest, MassMatrixCheckEvaluatesAsOftenForAnySize)
{
  // Equations that share no variable are probed together: the number of evaluations follows the
  // width of the chain's coupling, not its length.
  std::vector<int> counts;
  for (int n : {10, 100, 1000}) {
    auto eso = std::make_shared<MassChainEso>(n, [](int, const std::vector<double>&, const std::vector<double>&) {
      return 1.0;
    });
    EXPECT_TRUE(BMatrixIsConstant(eso));
    counts.push_back(eso->evaluations);
  }
  EXPECT_EQ(counts[1], counts[0]);
  EXPECT_EQ(counts[2], counts[0]);
  EXPECT_LT(counts[0], 10);
}

TEST(EsoUtilitiesTest, MassMatrixInListOrder)
{
  // Differential equations listed as 3, 1 and differential states as 0, 2.
  auto eso = std::make_shared<StructureOnlyEso>(4, 0, std::vector<int>{0, 2},
                                                std::vector<std::string>{"a", "b", "c", "d"});
  eso->setEquations({3, 1}, {0, 2});
  eso->setDiffJacobian({1, 3, 3}, {2, 0, 2});
  eso->diffValues = {12.0, 30.0, 32.0};
  std::shared_ptr<CsTripletMatrix> b = getBMatrix(eso);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get_matrix_ptr()->m, 2);
  EXPECT_EQ(b->get_matrix_ptr()->n, 2);
  EXPECT_EQ(b->getValue(0, 0), 30.0);
  EXPECT_EQ(b->getValue(0, 1), 32.0);
  EXPECT_EQ(b->getValue(1, 0), 0.0);
  EXPECT_EQ(b->getValue(1, 1), 12.0);

  // mass_matrix: [[1 + x1^2, 0], [0, exp(x0)]].
  auto mm = std::make_shared<KelmGenericEso>(modelPath("mass_matrix"));
  std::shared_ptr<CsTripletMatrix> m = getBMatrix(mm);
  EXPECT_DOUBLE_EQ(m->getValue(0, 0), 1.0 + 2.0 * 2.0);
  EXPECT_DOUBLE_EQ(m->getValue(1, 1), std::exp(0.5));
  EXPECT_EQ(m->getValue(0, 1), 0.0);
}

TEST(EsoUtilitiesTest, FullDerivativeValues)
{
  auto eso = std::make_shared<KelmGenericEso>(modelPath("dae"));
  const double der[] = {1.5, -2.5};
  eso->setDerivativeValues(2, der);
  utils::Array<double> full(3, 99.0);
  getFullDerivativeValues(eso, full);
  EXPECT_EQ(full.data[0], 1.5);
  EXPECT_EQ(full.data[1], 0.0);  // Y is algebraic
  EXPECT_EQ(full.data[2], -2.5);

  full.data[0] = 4.0;
  full.data[1] = 8.0;
  full.data[2] = 16.0;
  setFullDerivativeValues(eso, full);
  double back[2];
  eso->getDerivativeValues(2, back);
  EXPECT_EQ(back[0], 4.0);
  EXPECT_EQ(back[1], 16.0);
}
