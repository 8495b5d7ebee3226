/*
 * Exercises what GenericEso derives from structure alone: counts, index lists, name lookups and
 * the default bodies of its hooks. StructureOnlyEso objects supply the structure from a number of
 * states, a number of parameters, the differential state indices and the names, with Jacobian
 * patterns set afterwards where a test needs them. Output arrays are filled with marker values
 * before the calls, so that writes beyond the requested count show up.
 */
#include "StructureOnlyEso.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>


TEST(GenericEsoTest, CountsAndIndexLists)
{
  // States take the indices 0 to 3 and parameters 4 and 5. States 1 and 3 are differential, which
  // leaves 0 and 2 algebraic; the expected lists below follow from this.
  StructureOnlyEso eso(4, 2, {1, 3}, {"a", "b", "c", "d", "p", "q"});
  // Columns run over states and then parameters, so the entry (0, 4) is the derivative of equation
  // 0 with respect to the parameter p.
  eso.setJacobian({0, 0, 1, 2, 3}, {0, 4, 1, 2, 3});
  eso.setDiffJacobian({1, 3}, {1, 3});
  EXPECT_EQ(eso.getNumVariables(), 6);
  EXPECT_EQ(eso.getNumStates(), 4);
  EXPECT_EQ(eso.getNumParameters(), 2);
  EXPECT_EQ(eso.getNumDifferentialVariables(), 2);
  EXPECT_EQ(eso.getNumAlgebraicVariables(), 2);
  EXPECT_EQ(eso.getNumEquations(), 4);
  EXPECT_EQ(eso.getNumDiffEquations(), 2);
  EXPECT_EQ(eso.getNumAlgEquations(), 2);
  EXPECT_EQ(eso.getNumNonZeroes(), 5);
  EXPECT_EQ(eso.getNumDifferentialNonZeroes(), 2);
  EXPECT_EQ(eso.getNumInitialNonZeroes(), 0);
  EXPECT_EQ(eso.getNumConditions(), 2);

  struct ListCase {
    const char* name;
    void (GenericEso::*get)(int, int*);
    std::vector<int> expected;
  };
  const ListCase lists[] = {
      {"parameters", &GenericEso::getParameterIndex, {4, 5}},
      {"differential", &GenericEso::getDifferentialIndex, {1, 3}},
      {"algebraic", &GenericEso::getAlgebraicIndex, {0, 2}},
      {"states", &GenericEso::getStateIndex, {0, 1, 2, 3}},
      {"diffEquations", &GenericEso::getDiffEquationIndex, {1, 3}},
      {"algEquations", &GenericEso::getAlgEquationIndex, {0, 2}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.expected.size());
    // The spare slot behind the n requested ones keeps its -9 unless a getter writes past its
    // count.
    std::vector<int> out(n + 1, -9);
    (eso.*c.get)(n, out.data());
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + n), c.expected);
    EXPECT_EQ(out[n], -9);
    // n of 0 writes nothing.
    std::vector<int> none(1, -9);
    (eso.*c.get)(0, none.data());
    EXPECT_EQ(none[0], -9);
  }

  int rows[6];
  int cols[6];
  std::fill(rows, rows + 6, -1);
  std::fill(cols, cols + 6, -1);
  eso.getJacobianStruct(5, rows, cols);
  EXPECT_EQ(std::vector<int>(rows, rows + 6), (std::vector<int>{0, 0, 1, 2, 3, -1}));
  EXPECT_EQ(std::vector<int>(cols, cols + 6), (std::vector<int>{0, 4, 1, 2, 3, -1}));
  eso.getDiffJacobianStruct(2, rows, cols);
  EXPECT_EQ(rows[0], 1);
  EXPECT_EQ(cols[1], 3);
}

TEST(GenericEsoTest, EmptySetsWriteNothing)
{
  // All states algebraic and no parameters; the stored Jacobians are empty.
  StructureOnlyEso eso(2, 0, {}, {"a", "b"});
  int out[3] = {-5, -5, -5};
  // Three entries are asked for where the set has none: the set's size limits what is written, not
  // just n.
  eso.getDifferentialIndex(3, out);
  eso.getParameterIndex(3, out);
  eso.getDiffEquationIndex(3, out);
  eso.getJacobianStruct(3, out, out);
  EXPECT_EQ(out[0], -5);
  EXPECT_EQ(out[2], -5);
}

TEST(GenericEsoTest, NameAndStateLookups)
{
  // The name x belongs to states 0 and 2; p and q follow the three states at 3 and 4.
  StructureOnlyEso eso(3, 2, {0}, {"x", "y", "x", "p", "q"});
  EXPECT_EQ(eso.getEsoIndexOfVariable("y"), 1);
  EXPECT_EQ(eso.getEsoIndexOfVariable("x"), 0);  // shared name: the smaller index
  EXPECT_EQ(eso.getEsoIndexOfVariable("q"), 4);
  EXPECT_EQ(eso.getEsoIndexOfVariable("z"), -1);
  EXPECT_EQ(eso.getEsoIndexOfVariable("x "), -1);
  EXPECT_EQ(eso.getVariableNameOfIndex(3), "p");
  EXPECT_EQ(eso.getStateIndexOfVariable(2), 2);
  EXPECT_EQ(eso.getStateIndexOfVariable(3), 3);  // a parameter: the number of states
  EXPECT_EQ(eso.getStateIndexOfVariable(4), 3);

  StructureOnlyEso empty(0, 0, {}, {});
  EXPECT_EQ(empty.getEsoIndexOfVariable("x"), -1);
  // Without states, the answer for "not a state" is 0 as well, so a caller has to compare it with
  // the number of states.
  EXPECT_EQ(empty.getStateIndexOfVariable(0), 0);
}

TEST(GenericEsoTest, BaseConditionsHooksAndProduct)
{
  StructureOnlyEso eso(2, 1, {0}, {"a", "b", "p"});
  int conditions[2] = {7, 8};
  double residuals[2] = {1.5, 2.5};
  // The qualified calls bypass virtual dispatch and run the base class bodies, even where
  // StructureOnlyEso has its own. They must leave both arrays as they were.
  EXPECT_EQ(eso.GenericEso::getConditionResiduals(2, residuals), 0);
  eso.GenericEso::setConditions(2, conditions);
  eso.GenericEso::getCurrentConditions(2, conditions);
  eso.GenericEso::setLocks(2, conditions);
  eso.GenericEso::getLocks(2, conditions);
  eso.GenericEso::evalConditions(2, conditions);
  EXPECT_EQ(conditions[0], 7);
  EXPECT_EQ(conditions[1], 8);
  EXPECT_EQ(residuals[0], 1.5);
  EXPECT_EQ(residuals[1], 2.5);
  EXPECT_EQ(eso.solveAlgebraicEquations(), 0);
  EXPECT_EQ(eso.solveDifferentialEquations(), 0);
  EXPECT_EQ(eso.resetForNewIntegration(), 0);

  double x[2] = {};
  double p[1] = {};
  double res[2] = {};
  // The base class has no product to offer, so both the plain and the transposed form throw
  // instead of leaving res unset.
  EXPECT_THROW(eso.getJacobianMultVector(false, 2, x, 1, p, 2, res), std::exception);
  EXPECT_THROW(eso.getJacobianMultVector(true, 2, x, 1, p, 2, res), std::exception);
}

TEST(GenericEsoTest, ExceptionsCarryTheirMessage)
{
  const std::string text = "ERROR: mismatch in number of algebraic equations and variables!!!\n";
  try {
    throw ESOException(text);
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  GenericEso::Error error("bad");
  EXPECT_EQ(std::string(error.what()), "bad");
}
