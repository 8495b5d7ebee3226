/*
 * Checks a model evaluator, built from the path of a model library, against small fixture models
 * whose equations are simple enough to work out by hand. The tests set states, parameters,
 * derivatives, locks and conditions through its setters, then compare the residuals, sparsity
 * patterns and derivative values it returns with expected numbers. A condition setting selects
 * which equations are active, so the sparsity pattern and the split into differential and
 * algebraic variables can change during an object's life. Helpers gather that structure into one
 * value, which lets a test compare it before and after a switch or a rejected switch. Error paths
 * are covered as well: NaN residuals, inconsistent models and libraries that fail to load.
 */
#include "model/KelmGenericEso.hpp"

#include "KelmFixtures.hpp"
#include "foundation/Loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using kelm_fixtures::modelPath;

namespace {

// Snapshot of the structure in one mode. rows[i] and cols[i] together name one nonzero, and
// diffRows and diffCols pair up the same way for the derivatives with respect to the state
// derivatives. The other four lists hold variable or equation indices in the evaluator's own
// numbering.
struct Structure {
  std::vector<int> rows, cols, diffRows, diffCols;
  std::vector<int> diffVars, algVars, diffEqs, algEqs;
};

// Takes the getter as a member pointer, so one helper serves any index query with the signature
// (int, int*). The caller supplies the matching count as n, and a count of zero gives an empty
// list.
std::vector<int> indexList(GenericEso& eso, int n, void (GenericEso::*get)(int, int*))
{
  std::vector<int> list(n);
  (eso.*get)(n, list.data());
  return list;
}

Structure structureOf(GenericEso& eso)
{
  Structure s;
  // Counts are asked for first because the getters fill buffers owned by the caller. They are read
  // again on each call of this helper, since a change of conditions can alter the structure.
  const int nnz = eso.getNumNonZeroes();
  s.rows.resize(nnz);
  s.cols.resize(nnz);
  eso.getJacobianStruct(nnz, s.rows.data(), s.cols.data());
  const int nd = eso.getNumDifferentialNonZeroes();
  s.diffRows.resize(nd);
  s.diffCols.resize(nd);
  eso.getDiffJacobianStruct(nd, s.diffRows.data(), s.diffCols.data());
  s.diffVars = indexList(eso, eso.getNumDifferentialVariables(), &GenericEso::getDifferentialIndex);
  s.algVars = indexList(eso, eso.getNumAlgebraicVariables(), &GenericEso::getAlgebraicIndex);
  s.diffEqs = indexList(eso, eso.getNumDiffEquations(), &GenericEso::getDiffEquationIndex);
  s.algEqs = indexList(eso, eso.getNumAlgEquations(), &GenericEso::getAlgEquationIndex);
  return s;
}

// Compares the order of entries as well as their content, so the same nonzeros listed differently
// count as a mismatch. EXPECT is used rather than ASSERT so that one run reports all lists that
// differ.
void expectSameStructure(const Structure& a, const Structure& b)
{
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.cols, b.cols);
  EXPECT_EQ(a.diffRows, b.diffRows);
  EXPECT_EQ(a.diffCols, b.diffCols);
  EXPECT_EQ(a.diffVars, b.diffVars);
  EXPECT_EQ(a.algVars, b.algVars);
  EXPECT_EQ(a.diffEqs, b.diffEqs);
  EXPECT_EQ(a.algEqs, b.algEqs);
}

// Residuals of the dae fixture, written out independently of the library.
std::vector<double> daeResiduals(const std::vector<double>& der, const std::vector<double>& v)
{
  // v holds the states A, Y, B followed by the parameters k1, k2. der is indexed by state, so
  // der[1] belongs to the algebraic Y and is not read.
  const double A = v[0], Y = v[1], B = v[2], k1 = v[3], k2 = v[4];
  return {Y - A * std::sin(B), 2.0 * der[0] + k1 * A - Y, der[2] - k1 * A + k2 * B * B};
}

}  // namespace

TEST(KelmGenericEsoTest, StructureNamesAndBoundsOfADae)
{
  KelmGenericEso eso(modelPath("dae"));
  EXPECT_EQ(eso.getType(), KELM);
  EXPECT_EQ(eso.getModel(), modelPath("dae"));
  EXPECT_EQ(eso.getNumStates(), 3);
  EXPECT_EQ(eso.getNumParameters(), 2);
  EXPECT_EQ(eso.getNumVariables(), 5);
  EXPECT_EQ(eso.getNumEquations(), 3);
  EXPECT_EQ(eso.getNumConditions(), 0);
  EXPECT_EQ(eso.getNumInitialNonZeroes(), 0);
  EXPECT_EQ(eso.getIndependentVariable(), 0.0);

  // F0 = Y - A sin B; F1 = 2 der_A + k1 A - Y; F2 = der_B - k1 A + k2 B^2.
  const Structure s = structureOf(eso);
  // Entries run row by row, with parameters as columns after the states. F1 uses A, Y and k1,
  // giving columns 0, 1, 3; its der_A term is not listed here but appears in the differential
  // pattern as (1, 0).
  EXPECT_EQ(s.rows, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(s.cols, (std::vector<int>{0, 1, 2, 0, 1, 3, 0, 2, 3, 4}));
  EXPECT_EQ(s.diffRows, (std::vector<int>{1, 2}));
  // Columns are state indices, not positions among the differential variables: der_B is column 2
  // although B is only the second differential state.
  EXPECT_EQ(s.diffCols, (std::vector<int>{0, 2}));
  EXPECT_EQ(s.diffVars, (std::vector<int>{0, 2}));
  EXPECT_EQ(s.algVars, (std::vector<int>{1}));
  EXPECT_EQ(s.diffEqs, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.algEqs, (std::vector<int>{0}));
  EXPECT_EQ(indexList(eso, 2, &GenericEso::getParameterIndex), (std::vector<int>{3, 4}));
  EXPECT_EQ(indexList(eso, 3, &GenericEso::getStateIndex), (std::vector<int>{0, 1, 2}));

  // The leftover entry shows that getVariableNames replaces the content of the vector instead of
  // appending to it.
  std::vector<std::string> names{"stale"};
  eso.getVariableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Y", "B", "k1", "k2"}));
  EXPECT_EQ(eso.getEsoIndexOfVariable("k1"), 3);
  EXPECT_EQ(eso.getVariableNameOfIndex(2), "B");

  // Zeros are put in first so that the limits of -1e300 and 1e300 can only come from the call.
  std::vector<double> lower(5, 0.0), upper(5, 0.0);
  eso.getAllBounds(5, lower.data(), upper.data());
  EXPECT_EQ(lower, std::vector<double>(5, -1e300));
  EXPECT_EQ(upper, std::vector<double>(5, 1e300));

  std::vector<double> values(5);
  eso.getAllVariableValues(5, values.data());
  EXPECT_EQ(values, (std::vector<double>{1.0, 0.0, 0.5, 0.3, 2.0}));

  // There are no initial nonzeroes, so the call must succeed without writing. The -1 markers would
  // reveal a write into the buffers.
  int rows[1] = {-1};
  int cols[1] = {-1};
  double jac[1] = {-1.0};
  EXPECT_EQ(eso.getInitialJacobian(1, rows, cols, jac), 0);
  EXPECT_EQ(rows[0], -1);
  EXPECT_EQ(cols[0], -1);
  EXPECT_EQ(jac[0], -1.0);
}

TEST(KelmGenericEsoTest, ValueSettersAndGetters)
{
  KelmGenericEso eso(modelPath("dae"));
  const double all[] = {1.5, -2.0, 0.25, 4.0, 5.0};
  eso.setAllVariableValues(5, all);
  std::vector<double> out(5);
  eso.getAllVariableValues(5, out.data());
  EXPECT_EQ(out, std::vector<double>(all, all + 5));

  const double pv[] = {-1.0, -2.0};
  eso.setParameterValues(2, pv);
  eso.getParameterValues(2, out.data());
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], -2.0);

  // Mixed state and parameter indices.
  const int idx[] = {4, 1, 3};
  // Values pair with indices by position: 7 goes to index 4 (k2), 8 to index 1 (Y) and 9 to index
  // 3 (k1). The full vector therefore becomes 1.5, 8, 0.25, 9, 7, with A and B unchanged.
  const double vv[] = {7.0, 8.0, 9.0};
  eso.setVariableValues(3, vv, idx);
  std::vector<double> picked(3);
  eso.getVariableValues(3, picked.data(), idx);
  EXPECT_EQ(picked, (std::vector<double>{7.0, 8.0, 9.0}));
  eso.getAllVariableValues(5, out.data());
  EXPECT_EQ(out, (std::vector<double>{1.5, 8.0, 0.25, 9.0, 7.0}));

  // The two setters take compact arrays holding only their own kind of variable. Y receives -3,
  // while A and B receive 10 and 20, which interleave to 10, -3, 20 in state order.
  const double alg[] = {-3.0};
  eso.setAlgebraicVariableValues(1, alg);
  const double diff[] = {10.0, 20.0};
  eso.setDifferentialVariableValues(2, diff);
  std::vector<double> states(3);
  eso.getStateValues(3, states.data());
  EXPECT_EQ(states, (std::vector<double>{10.0, -3.0, 20.0}));
  eso.getAlgebraicVariableValues(1, out.data());
  EXPECT_EQ(out[0], -3.0);
  eso.getDifferentialVariableValues(2, out.data());
  EXPECT_EQ(out[0], 10.0);
  EXPECT_EQ(out[1], 20.0);

  const double newStates[] = {0.5, 0.6, 0.7};
  eso.setStateValues(3, newStates);
  std::vector<double> initial(3);
  eso.getInitialStateValues(3, initial.data());
  EXPECT_EQ(initial, (std::vector<double>{0.5, 0.6, 0.7}));  // the current values, not x0

  const double der[] = {-0.5, 2.5};
  // Two values for three states: derivatives are passed for the differential states only, here A
  // and B.
  eso.setDerivativeValues(2, der);
  std::vector<double> derOut(2);
  eso.getDerivativeValues(2, derOut.data());
  EXPECT_EQ(derOut, (std::vector<double>{-0.5, 2.5}));

  eso.setIndependentVariable(3.25);
  EXPECT_EQ(eso.getIndependentVariable(), 3.25);
}

TEST(KelmGenericEsoTest, InitialValuesOfDifferentialStates)
{
  KelmGenericEso eso(modelPath("dae"));
  const double diff[] = {4.0, 6.0};
  // This setter also records 4 and 6 as initial values for A and B, whereas setStateValues below
  // moves only the current values. The reset with n = 0 relies on that difference; Y has no such
  // reset and stays at -1.
  eso.setDifferentialVariableValues(2, diff);
  const double moved[] = {-1.0, -1.0, -1.0};
  eso.setStateValues(3, moved);
  // n = 0: the differential states return to the values recorded as initial values.
  EXPECT_EQ(eso.setInitialValues(0, nullptr, nullptr, 0, nullptr), 0);
  std::vector<double> states(3);
  eso.getStateValues(3, states.data());
  EXPECT_EQ(states, (std::vector<double>{4.0, -1.0, 6.0}));

  // Given values overwrite x0; only differential states take their x0 as current value.
  int idx[] = {2, 1};
  // B (index 2) gets 9 as both initial and current value. Y (index 1) is algebraic, so its 5 does
  // not reach the current state, which stays -1. A is not listed and keeps its recorded 4.
  double vals[] = {9.0, 5.0};
  int controls[] = {3};
  EXPECT_EQ(eso.setInitialValues(2, idx, vals, 1, controls), 0);
  eso.getStateValues(3, states.data());
  EXPECT_EQ(states, (std::vector<double>{4.0, -1.0, 9.0}));
}

TEST(KelmGenericEsoTest, ResidualsAgreeWithTheEquations)
{
  KelmGenericEso eso(modelPath("dae"));
  const std::vector<double> v = {1.2, -0.4, 0.8, 0.6, 1.5};
  const std::vector<double> der = {0.3, 0.0, -0.9};  // der_Y is never set
  eso.setAllVariableValues(5, v.data());
  // Compacts the per-state derivatives to the two differential ones. With these inputs F1 = 2 *
  // 0.3 + 0.6 * 1.2 + 0.4 = 1.72 and F2 = -0.9 - 0.72 + 1.5 * 0.64 = -0.66.
  const double diffDer[] = {der[0], der[2]};
  eso.setDerivativeValues(2, diffDer);
  const std::vector<double> expected = daeResiduals(der, v);

  std::vector<double> res(3);
  EXPECT_EQ(eso.getAllResiduals(3, res.data()), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(res[i], expected[i], 1e-14);
  }
  std::vector<double> diffRes(2);
  EXPECT_EQ(eso.getDifferentialResiduals(2, diffRes.data()), 0);
  // The differential residuals are F1 and F2 in equation order, so position 0 here corresponds to
  // expected[1]. F0 is the algebraic one.
  EXPECT_NEAR(diffRes[0], expected[1], 1e-14);
  EXPECT_NEAR(diffRes[1], expected[2], 1e-14);
  double algRes = 0.0;
  EXPECT_EQ(eso.getAlgebraicResiduals(1, &algRes), 0);
  EXPECT_NEAR(algRes, expected[0], 1e-14);

  // Fewer than n_eq: a block evaluation; n_eq: a full one, picked by index.
  struct BlockCase {
    std::vector<int> equations;
  };
  for (const BlockCase& c : {BlockCase{{2, 0}}, BlockCase{{1}}, BlockCase{{2, 0, 1}}}) {
    // Prefilled with a value no residual takes, so an entry left unwritten fails the comparison.
    // Results follow the order of the request: for the block {2, 0}, out[0] is F2 and out[1] is
    // F0.
    std::vector<double> out(c.equations.size(), -99.0);
    const int n = static_cast<int>(c.equations.size());
    EXPECT_EQ(eso.getResiduals(n, out.data(), c.equations.data()), 0);
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(out[k], expected[c.equations[k]], 1e-14) << "block of " << n;
    }
  }
}

TEST(KelmGenericEsoTest, NaNResidualIsReported)
{
  // Residual 3 of 5 is NaN while the parameter is negative.
  KelmGenericEso eso(modelPath("nan_residual"));
  // The filler -7 shows how far the evaluation got: entries after the NaN must still hold it.
  std::vector<double> res(5, -7.0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(eso.getAllResiduals(5, res.data()), 1);
  const std::string printed = testing::internal::GetCapturedStdout();
  // NaN compares unequal to itself, so isnan is needed instead of EXPECT_EQ. The expected text
  // streams the same res[3] because the printed form of a NaN, such as its sign, can vary between
  // platforms.
  ASSERT_TRUE(std::isnan(res[3]));
  std::ostringstream expected;
  expected << "Residual " << 3 << " has a value of " << res[3] << "\n";
  EXPECT_EQ(printed, expected.str());
  EXPECT_EQ(res[0], 1.0);   // der_x0 + x0 with der_x0 = 0, x0 = 1
  EXPECT_EQ(res[4], -7.0);  // not reached

  // The second capture covers the differential, algebraic and indexed queries. They report the NaN
  // through the return value alone and must print nothing, unlike getAllResiduals.
  testing::internal::CaptureStdout();
  std::vector<double> diffRes(5);
  EXPECT_EQ(eso.getDifferentialResiduals(5, diffRes.data()), 1);
  double algRes = 0.0;
  EXPECT_EQ(eso.getAlgebraicResiduals(0, &algRes), 0);  // no algebraic equations
  const int eq3[] = {3};
  const int eq01[] = {0, 1};
  const int all[] = {0, 1, 2, 3, 4};
  double out[5];
  EXPECT_EQ(eso.getResiduals(1, out, eq3), 1);
  // Equations 0 and 1 are finite, so a block without equation 3 succeeds even though the model as
  // a whole has a NaN.
  EXPECT_EQ(eso.getResiduals(2, out, eq01), 0);
  EXPECT_EQ(eso.getResiduals(5, out, all), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // With a positive parameter every residual is finite.
  const double s = 4.0;
  eso.setParameterValues(1, &s);
  EXPECT_EQ(eso.getAllResiduals(5, res.data()), 0);
  EXPECT_EQ(res[3], -2.0);  // der_x3 - sqrt(4)*x3
}

// Follows one object from mode 0 to mode 1 and back. The switch exchanges the roles of u and v: u
// is differential in mode 0 and algebraic in mode 1.
TEST(KelmGenericEsoTest, ConditionsSwitchTheStructure)
{
  KelmGenericEso eso(modelPath("switching"));
  ASSERT_EQ(eso.getNumConditions(), 1);
  int cond = -1;
  eso.getCurrentConditions(1, &cond);
  EXPECT_EQ(cond, 0);

  // Mode 0: F0 = der_u + u - source, F1 = v - 2u.
  Structure mode0 = structureOf(eso);
  EXPECT_EQ(mode0.rows, (std::vector<int>{0, 0, 1, 1}));
  // Columns are u, v, source, threshold. The threshold (column 3) is missing because it enters the
  // switching function and not the equations.
  EXPECT_EQ(mode0.cols, (std::vector<int>{0, 2, 0, 1}));
  EXPECT_EQ(mode0.diffCols, (std::vector<int>{0}));
  EXPECT_EQ(mode0.diffVars, (std::vector<int>{0}));
  EXPECT_EQ(mode0.algVars, (std::vector<int>{1}));

  // Switching function u - threshold; the mode at a point leaves the stored one alone.
  const double state[] = {1.0, 0.0};
  eso.setStateValues(2, state);
  double sw = 0.0;
  EXPECT_EQ(eso.getConditionResiduals(1, &sw), 0);
  // With u = 1 the result 0.5 implies a threshold of 0.5. The function is positive there, so
  // evalConditions yields 1, yet the stored condition remains 0 until setConditions is called.
  EXPECT_DOUBLE_EQ(sw, 0.5);
  int evaluated = -1;
  eso.evalConditions(1, &evaluated);
  EXPECT_EQ(evaluated, 1);
  eso.getCurrentConditions(1, &cond);
  EXPECT_EQ(cond, 0);

  const int same = 0;
  eso.setConditions(1, &same);
  expectSameStructure(structureOf(eso), mode0);

  // Mode 1: F0 = der_v + v - source, F1 = u - v/2.
  const int one = 1;
  eso.setConditions(1, &one);
  eso.getCurrentConditions(1, &cond);
  EXPECT_EQ(cond, 1);
  Structure mode1 = structureOf(eso);
  EXPECT_EQ(mode1.rows, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(mode1.cols, (std::vector<int>{1, 2, 0, 1}));
  EXPECT_EQ(mode1.diffRows, (std::vector<int>{0}));
  EXPECT_EQ(mode1.diffCols, (std::vector<int>{1}));
  EXPECT_EQ(mode1.diffVars, (std::vector<int>{1}));
  EXPECT_EQ(mode1.algVars, (std::vector<int>{0}));
  std::vector<std::string> names;
  // Only the roles change with the mode; the numbering of the variables stays, so indices held by
  // a caller remain valid.
  eso.getVariableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"u", "v", "source", "threshold"}));

  // The single derivative now belongs to v. The state u = 1, v = 0 set before the switch is still
  // in place, which gives F0 = 0.25 + 0 - 1 = -0.75 and F1 = 1 - 0 / 2 = 1.
  const double der = 0.25;
  eso.setDerivativeValues(1, &der);
  double res[2];
  EXPECT_EQ(eso.getAllResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[0], 0.25 + 0.0 - 1.0);
  EXPECT_DOUBLE_EQ(res[1], 1.0);

  const int lock = 1;
  eso.setLocks(1, &lock);
  int lockOut = 0;
  eso.getLocks(1, &lockOut);
  EXPECT_EQ(lockOut, 1);

  eso.setConditions(1, &same);
  expectSameStructure(structureOf(eso), mode0);
}

// A rejected setConditions must leave the object as it was: stored condition, structure and
// evaluation all still belong to mode 0.
TEST(KelmGenericEsoTest, FailedSwitchKeepsThePreviousMode)
{
  KelmGenericEso eso(modelPath("kelmeso_switch_fail"));
  const Structure before = structureOf(eso);
  const int one = 1;
  try {
    eso.setConditions(1, &one);
    // FAIL returns from the test instead of throwing, so the handler below does not swallow it. An
    // exception of an unrelated type would also escape the handler and fail the test.
    FAIL() << "mode 1 must be rejected";
  } catch (const ESOException& e) {
    // The fixed first line, then the model and the counts of mode 1.
    EXPECT_EQ(std::string(e.what()), "ERROR: mismatch in number of algebraic equations and variables!!!\nThe model '" +
                                         modelPath("kelmeso_switch_fail") +
                                         "' has 1 differential equations for 2 differential variables and 1 "
                                         "algebraic equations for 0 algebraic variables.\n");
  }
  int cond = -1;
  eso.getCurrentConditions(1, &cond);
  EXPECT_EQ(cond, 0);
  expectSameStructure(structureOf(eso), before);

  // The object still evaluates mode 0: F0 = der_u + u - s, F1 = v - 3u.
  const double der = 0.5;
  // States and parameters are left at the values the model starts with, u = 0.5, v = 1.5 and s =
  // 2. That makes F0 = 0.5 + 0.5 - 2 = -1 and F1 = 1.5 - 3 * 0.5 = 0.
  eso.setDerivativeValues(1, &der);
  double res[2];
  ASSERT_EQ(eso.getAllResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[0], 0.5 + 0.5 - 2.0);
  EXPECT_DOUBLE_EQ(res[1], 0.0);
  std::vector<double> jac(eso.getNumNonZeroes());
  ASSERT_EQ(eso.getJacobianValues(static_cast<int>(jac.size()), jac.data()), 0);
  // Entries (0,u), (0,s), (1,u), (1,v).
  EXPECT_EQ(jac, (std::vector<double>{1.0, -1.0, -3.0, 1.0}));
  double b = 0.0;
  ASSERT_EQ(eso.getDiffJacobianValues(1, &b), 0);
  EXPECT_EQ(b, 1.0);
}

TEST(KelmGenericEsoTest, ModelWithoutConditionsCopiesNothing)
{
  KelmGenericEso eso(modelPath("dae"));
  int values[2] = {5, 6};
  eso.setConditions(0, values);
  eso.setLocks(0, values);
  // A length of 2 is passed although the model has no conditions. The amount copied follows the
  // model and not the argument, so 5 and 6 survive.
  eso.getCurrentConditions(2, values);
  eso.getLocks(2, values);
  eso.evalConditions(2, values);
  EXPECT_EQ(values[0], 5);
  EXPECT_EQ(values[1], 6);
  double sw[1] = {3.0};
  EXPECT_EQ(eso.getConditionResiduals(0, sw), 0);
  EXPECT_EQ(sw[0], 3.0);
}

TEST(KelmGenericEsoTest, InconsistentModelsAreRejected)
{
  // The constructor itself must throw, so no half-built object is ever available. The message is
  // compared character by character, and any change to its wording has to be made here too.
  try {
    KelmGenericEso eso(modelPath("few_names"));
    FAIL() << "three states with two names must be rejected";
  } catch (const ESOException& e) {
    EXPECT_STREQ(e.what(),
                 "Something went terribly wrong. The number of states was reported to be 3, but "
                 "only 2 variable names wer provided.\n");
  }
  try {
    // The same consistency check and message as for a failed switch, here reached by the mode the
    // model starts in.
    KelmGenericEso eso(modelPath("kelmeso_mismatch"));
    FAIL() << "one differential equation for two differential states must be rejected";
  } catch (const ESOException& e) {
    EXPECT_EQ(std::string(e.what()), "ERROR: mismatch in number of algebraic equations and variables!!!\nThe model '" +
                                         modelPath("kelmeso_mismatch") +
                                         "' has 1 differential equations for 2 differential variables and 1 "
                                         "algebraic equations for 0 algebraic variables.\n");
  }
  EXPECT_THROW(KelmGenericEso eso(modelPath("kelmeso_full_mass")), std::length_error);
  EXPECT_THROW(KelmGenericEso eso(modelPath("no_jsp_res")), utils::DllLoaderException);
  // This name is passed as it stands, without modelPath, and must end in the same exception type
  // as a library the loader rejects.
  EXPECT_THROW(KelmGenericEso eso("kelmeso_no_such_model"), utils::DllLoaderException);
}

TEST(KelmGenericEsoTest, EvaluationsHandTheModelAZeroedWorkArrayTheLocksAndTheConditions)
{
  // The fixture records the locks and conditions of every call and counts calls whose work array
  // was not zero on entry; it dirties the work array itself.
  const std::string path = modelPath("kelmeso_condition_args");
  KelmGenericEso eso(path);
  // Loading a library that is already open in the process gives access to the same globals, so the
  // recorders read through probe reflect the calls made by eso.
  utils::Loader probe(path);  // the same library, for its recorders
  auto counter = [&](const char* name) {
    int (*f)() = nullptr;
    probe.loadFcn(f, name);
    return f();
  };
  auto recorded = [&](const char* name) {
    void (*f)(int*) = nullptr;
    probe.loadFcn(f, name);
    // Sized for the two conditions asserted below. The -1 start values differ from any lock or
    // condition used here.
    std::vector<int> out(2, -1);
    f(out.data());
    return out;
  };
  ASSERT_EQ(eso.getNumConditions(), 2);

  // The two vectors are mirror images, so passing locks where conditions belong would be noticed.
  const std::vector<int> conditions = {1, 0}, locks = {0, 1};
  // Locks go first because setting the conditions calls the model, and that call must already
  // carry them for the recorder check below.
  eso.setLocks(2, locks.data());
  eso.setConditions(2, conditions.data());  // a switch: the structure is rebuilt over jsp
  EXPECT_EQ(recorded("fixture_last_conditions"), conditions);
  EXPECT_EQ(recorded("fixture_last_locks"), locks);

  const double u = 0.5, v = 0.5, s = 1.0, du = 0.25;
  // The model's starting values u = v = 0.5 and s = 1 give F0 = 0.25 + 1 - 1 = 0.25 and F1 = 0.
  // These numbers are exact in binary, which permits EXPECT_EQ on doubles.
  eso.setDerivativeValues(1, &du);
  // Mode (1, 0): F0 = der_u + 2u - s, F1 = v - u.
  const std::vector<double> expected = {du + 2.0 * u - s, v - u};
  const int nnz = eso.getNumNonZeroes();
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  std::vector<double> res(2), t1(2), jac(static_cast<std::size_t>(nnz)), scratch(8, 0.0), dir(8, 0.0);
  // One entry for each evaluation route, so that the loop can apply the same recorder checks after
  // all of them. The lambdas capture by reference and share the buffers above.
  const std::vector<Case> cases = {
      {"all residuals", [&] { EXPECT_EQ(eso.getAllResiduals(2, res.data()), 0); EXPECT_EQ(res, expected); }},
      {"one residual",
       [&] {
         const int eq = 0;
         EXPECT_EQ(eso.getResiduals(1, res.data(), &eq), 0);
         EXPECT_EQ(res[0], expected[0]);
       }},
      {"differential residuals",
       [&] { EXPECT_EQ(eso.getDifferentialResiduals(1, res.data()), 0); EXPECT_EQ(res[0], expected[0]); }},
      {"jacobian values",
       [&] {
         EXPECT_EQ(eso.getJacobianValues(nnz, jac.data()), 0);
         // Entries (0,u), (0,s), (1,u), (1,v) in mode (1, 0).
         EXPECT_EQ(jac, (std::vector<double>{2.0, -1.0, -1.0, 1.0}));
       }},
      {"selected jacobian value",
       [&] {
         // Selects by position in the nonzero list: entry 2 is (1,u), the derivative of v - u with
         // respect to u, hence -1.
         const int entry = 2;
         EXPECT_EQ(eso.getJacobianValues(1, jac.data(), &entry), 0);
         EXPECT_EQ(jac[0], -1.0);
       }},
      {"tangent",
       [&] {
         // The direction moves u alone, so the result is the u column of the Jacobian: 2 from F0
         // and -1 from F1.
         std::vector<double> dx = {1.0, 0.0}, ddx = {0.0, 0.0}, dp = {0.0};
         eso.evaluate1stOrdForwDerivatives(2, dx.data(), 2, ddx.data(), 1, dp.data(), 2, t1.data());
         EXPECT_EQ(t1, (std::vector<double>{2.0, -1.0}));
       }},
      {"adjoint product",
       [&] {
         // The true flag requests the transposed product. With both weights 1, u collects 2 - 1 =
         // 1, v collects 1 from F1, and the parameter s collects -1 from F0.
         std::vector<double> lambda = {1.0, 1.0}, ax(2), ap(1);
         EXPECT_EQ(eso.getJacobianMultVector(true, 2, ax.data(), 1, ap.data(), 2, lambda.data()), 0);
         EXPECT_EQ(ax, (std::vector<double>{2.0 - 1.0, 1.0}));
         EXPECT_EQ(ap, std::vector<double>{-1.0});
       }},
      {"second order",
       [&] {
         // The weights (1, 0) pick row F0, giving (2, 0), and the second weights (0, 1) pick row
         // F1, giving (-1, 1). The direction t2x adds nothing because the second derivatives of a
         // linear model are zero.
         std::vector<double> t2x = {1.0, 0.0}, t2dx(2, 0.0), t2p(1, 0.0), a1x(2), a1dx(2), a1p(1), t2a1x(2), t2a1dx(2),
             t2a1p(1), a1res = {1.0, 0.0}, t2a1res = {0.0, 1.0};
         eso.evaluate2ndOrderDerivatives(2, t2x.data(), 2, t2dx.data(), 1, t2p.data(), 2, a1x.data(), 2, a1dx.data(),
                                         1, a1p.data(), 2, t2a1x.data(), 2, t2a1dx.data(), 1, t2a1p.data(), 2,
                                         a1res.data(), 2, t2a1res.data());
         EXPECT_EQ(a1x, (std::vector<double>{2.0, 0.0}));      // lambda^T dF/dx
         EXPECT_EQ(t2a1x, (std::vector<double>{-1.0, 1.0}));   // lambda2^T dF/dx (linear model)
       }},
  };
  for (const Case& c : cases) {
    const int before = counter("fixture_calls");
    c.call();
    // Proves that the case really reached the model; otherwise the recorder checks below could
    // pass on data left by an earlier call.
    EXPECT_GT(counter("fixture_calls"), before) << c.what;
    EXPECT_EQ(counter("fixture_unzeroed_work"), 0) << c.what;
    EXPECT_EQ(recorded("fixture_last_conditions"), conditions) << c.what;
    EXPECT_EQ(recorded("fixture_last_locks"), locks) << c.what;
  }
}
