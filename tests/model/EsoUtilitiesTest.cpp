#include "model/EsoUtilities.hpp"

#include "KelmFixtures.hpp"
#include "StructureOnlyEso.hpp"
#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/KelmGenericEso.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using kelm_fixtures::modelPath;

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
