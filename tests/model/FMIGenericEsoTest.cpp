#include "model/FMIGenericEso.hpp"

#include "FMUTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace fmutest;

namespace {

// Analytic residual of the test unit: x = (s1, s2, y), p = (u).
std::vector<double> residual(const std::vector<double>& x, const std::vector<double>& der, double u)
{
  return {der[0] - (-2 * x[0] + u * x[1]), der[1] - (x[0] * x[0] - 0.5 * x[1]), x[2] - (x[0] + 3 * x[1])};
}

// Dense dF/d[x; p] of the analytic residual by central differences.
std::vector<std::vector<double>> denseJacobian(const std::vector<double>& x, const std::vector<double>& der, double u)
{
  std::vector<std::vector<double>> J(3, std::vector<double>(4, 0.0));
  const double h = 1e-6;
  for (int c = 0; c < 4; ++c) {
    std::vector<double> xp = x, xm = x;
    double up = u, um = u;
    if (c < 3) {
      xp[c] += h;
      xm[c] -= h;
    } else {
      up += h;
      um -= h;
    }
    const auto rp = residual(xp, der, up), rm = residual(xm, der, um);
    for (int r = 0; r < 3; ++r) J[r][c] = (rp[r] - rm[r]) / (2 * h);
  }
  return J;
}

} // namespace

// Outside the anonymous namespace: the fixture is the base of the test classes, which are not.
class FMIGenericEsoTest : public testing::Test
{
protected:
  FMIGenericEsoTest() : lib(unpacked("tank_dir"), "ruvo_fmu_tank_dir"), eso(unpacked("tank_dir"), 1e-6) {}

  void setPoint(const std::vector<double>& x, double u)
  {
    std::vector<double> all = x;
    all.push_back(u);
    eso.setAllVariableValues(4, all.data());
  }
  std::vector<double> jacobian()
  {
    std::vector<double> v(static_cast<size_t>(eso.getNumNonZeroes()));
    EXPECT_EQ(eso.getJacobianValues(eso.getNumNonZeroes(), v.data()), 0);
    return v;
  }

  FixtureLibrary lib;
  FMIGenericEso eso;
};

TEST_F(FMIGenericEsoTest, IndexSpacesAndStructure)
{
  ASSERT_TRUE(lib.loaded());
  EXPECT_EQ(eso.getType(), FMI);
  EXPECT_EQ(eso.getModel(), unpacked("tank_dir"));
  EXPECT_EQ(eso.getNumVariables(), 4);
  EXPECT_EQ(eso.getNumStates(), 3);
  EXPECT_EQ(eso.getNumDifferentialVariables(), 2);
  EXPECT_EQ(eso.getNumAlgebraicVariables(), 1);
  EXPECT_EQ(eso.getNumParameters(), 1);
  EXPECT_EQ(eso.getNumEquations(), 3);
  EXPECT_EQ(eso.getNumConditions(), 2);
  EXPECT_EQ(eso.getNumInitialNonZeroes(), 0);
  EXPECT_EQ(eso.getNumDifferentialNonZeroes(), 2);

  std::vector<std::string> names{"stale"};
  eso.getVariableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "y", "u"}));
  EXPECT_EQ(eso.getEsoIndexOfVariable("u"), 3);
  EXPECT_EQ(eso.getEsoIndexOfVariable("y"), 2);

  // Rows: F0(s1, s2, u), F1(s1, s2), F2(s1, s2, y).
  const int nnz = eso.getNumNonZeroes();
  ASSERT_EQ(nnz, 8);
  std::vector<int> rows(8), cols(8);
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  EXPECT_EQ(rows, (std::vector<int>{0, 0, 0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(cols, (std::vector<int>{0, 1, 3, 0, 1, 0, 1, 2}));
  std::vector<int> drows(2), dcols(2);
  eso.getDiffJacobianStruct(2, drows.data(), dcols.data());
  EXPECT_EQ(drows, (std::vector<int>{0, 1}));
  EXPECT_EQ(dcols, (std::vector<int>{0, 1}));

  std::vector<int> idx(3);
  eso.getDifferentialIndex(2, idx.data());
  EXPECT_EQ(idx[0], 0);
  EXPECT_EQ(idx[1], 1);
  eso.getAlgebraicIndex(1, idx.data());
  EXPECT_EQ(idx[0], 2);
  eso.getAlgEquationIndex(1, idx.data());
  EXPECT_EQ(idx[0], 2);
  eso.getParameterIndex(1, idx.data());
  EXPECT_EQ(idx[0], 3);

  std::vector<double> lower(4, 0), upper(4, 0);
  eso.getAllBounds(4, lower.data(), upper.data());
  EXPECT_EQ(lower, std::vector<double>(4, -1e300));
  EXPECT_EQ(upper, std::vector<double>(4, 1e300));

  // Start values: the unit's values after initialization.
  std::vector<double> all(4);
  eso.getAllVariableValues(4, all.data());
  EXPECT_EQ(all, (std::vector<double>{1.0, 2.0, 7.0, 0.5}));
}

TEST_F(FMIGenericEsoTest, ResidualsAtAndAwayFromAConsistentPoint)
{
  setPoint({0.8, -0.6, 0.0}, 1.7);
  EXPECT_EQ(eso.solveAlgebraicEquations(), 0);
  EXPECT_EQ(eso.solveDifferentialEquations(), 0);
  std::vector<double> res(3, 99.0);
  EXPECT_EQ(eso.getAllResiduals(3, res.data()), 0);
  for (double r : res) EXPECT_NEAR(r, 0.0, 1e-15);
  std::vector<double> x(4);
  eso.getAllVariableValues(4, x.data());
  EXPECT_DOUBLE_EQ(x[2], 0.8 + 3 * -0.6);
  std::vector<double> der(2);
  eso.getDerivativeValues(2, der.data());
  EXPECT_DOUBLE_EQ(der[0], -2 * 0.8 + 1.7 * -0.6);
  EXPECT_DOUBLE_EQ(der[1], 0.64 + 0.3);

  // Away from it: compare with the analytic residual.
  const std::vector<double> px{0.3, 2.2, -4.0}, pder{1.5, -0.5};
  setPoint(px, -0.9);
  eso.setDerivativeValues(2, pder.data());
  const auto expected = residual(px, {pder[0], pder[1], 0.0}, -0.9);
  EXPECT_EQ(eso.getAllResiduals(3, res.data()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(res[i], expected[i]);
  std::vector<double> part(2);
  EXPECT_EQ(eso.getDifferentialResiduals(2, part.data()), 0);
  EXPECT_DOUBLE_EQ(part[0], expected[0]);
  EXPECT_DOUBLE_EQ(part[1], expected[1]);
  EXPECT_EQ(eso.getAlgebraicResiduals(1, part.data()), 0);
  EXPECT_DOUBLE_EQ(part[0], expected[2]);
  const int some[2] = {2, 0};
  EXPECT_EQ(eso.getResiduals(2, part.data(), some), 0);
  EXPECT_DOUBLE_EQ(part[0], expected[2]);
  EXPECT_DOUBLE_EQ(part[1], expected[0]);
  const int every[3] = {1, 2, 0};
  EXPECT_EQ(eso.getResiduals(3, res.data(), every), 0);
  EXPECT_DOUBLE_EQ(res[0], expected[1]);

  // A NaN residual is reported as a failure.
  setPoint({0.3, 2.2, std::numeric_limits<double>::quiet_NaN()}, -0.9);
  EXPECT_EQ(eso.getAllResiduals(3, res.data()), 1);
  EXPECT_EQ(eso.getAlgebraicResiduals(1, part.data()), 1);
  EXPECT_EQ(eso.getResiduals(1, part.data(), some), 1);
}

TEST_F(FMIGenericEsoTest, JacobianValuesEqualAnalyticDerivativesAndAreCached)
{
  const std::vector<double> x{0.4, -1.1, 3.0};
  const double u = 2.5;
  setPoint(x, u);
  std::vector<int> rows(8), cols(8);
  eso.getJacobianStruct(8, rows.data(), cols.data());

  const int before = lib.directionalDerivativeCalls();
  const auto values = jacobian();
  // Columns y and u share no row: three colours, one directional derivative each.
  EXPECT_EQ(lib.directionalDerivativeCalls() - before, 3);
  const auto dense = denseJacobian(x, {0, 0, 0}, u);
  for (size_t k = 0; k < values.size(); ++k) {
    EXPECT_NEAR(values[k], dense[rows[k]][cols[k]], 1e-8) << "entry " << k;
  }

  // Same point: answered from the cache.
  const int afterFirst = lib.directionalDerivativeCalls();
  EXPECT_EQ(jacobian(), values);
  std::vector<int> stateEntries;
  for (int k = 0; k < 8; ++k)
    if (cols[k] < 3) stateEntries.push_back(k);
  std::vector<double> selected(stateEntries.size());
  EXPECT_EQ(eso.getJacobianValues(static_cast<int>(selected.size()), selected.data(), stateEntries.data()), 0);
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterFirst);
  for (size_t k = 0; k < stateEntries.size(); ++k) EXPECT_EQ(selected[k], values[stateEntries[k]]);

  // Any change of the point forces a new evaluation: time, derivatives, conditions, reset.
  eso.setIndependentVariable(0.5);
  jacobian();
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterFirst + 3);
  const double der[2] = {1.0, 1.0};
  eso.setDerivativeValues(2, der);
  jacobian();
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterFirst + 6);
  const int conds[2] = {1, 0};
  eso.setConditions(2, conds);
  jacobian();
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterFirst + 9);
  const int locks[2] = {0, 1};
  eso.setLocks(2, locks);
  jacobian();
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterFirst + 12);
  EXPECT_EQ(eso.resetForNewIntegration(), 0);
  const int afterReset = lib.directionalDerivativeCalls();
  std::vector<double> v(8);
  EXPECT_EQ(eso.getJacobianValues(8, v.data()), 0);
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterReset + 3);
  EXPECT_EQ(eso.getIndependentVariable(), 0.0);
}

TEST_F(FMIGenericEsoTest, SelectedEntriesFollowTheirOwnPath)
{
  const std::vector<double> x{1.3, 0.2, 0.0};
  const double u = -0.7;
  setPoint(x, u);
  std::vector<int> rows(8), cols(8);
  eso.getJacobianStruct(8, rows.data(), cols.data());
  const auto dense = denseJacobian(x, {0, 0, 0}, u);

  // Two entries at a fresh point (neither the 7 state-column nor the 1 parameter-column entries):
  // one single-equation directional derivative each, cache untouched.
  const int before = lib.directionalDerivativeCalls();
  const int entry[2] = {2, 3}; // (0, u), (1, s1)
  double two[2] = {0.0, 0.0};
  EXPECT_EQ(eso.getJacobianValues(2, two, entry), 0);
  EXPECT_NEAR(two[0], dense[0][3], 1e-8);
  EXPECT_NEAR(two[1], dense[1][0], 1e-8);
  EXPECT_EQ(lib.directionalDerivativeCalls(), before + 2);
  EXPECT_FALSE(eso.jacobianCacheMatchesCurrentPoint());

  // A single entry equals the parameter-column count here: served by the compressed evaluation.
  double one = 0.0;
  EXPECT_EQ(eso.getJacobianValues(1, &one, entry + 1), 0);
  EXPECT_NEAR(one, dense[1][0], 1e-8);
  EXPECT_EQ(lib.directionalDerivativeCalls(), before + 2 + 3);
  EXPECT_TRUE(eso.jacobianCacheMatchesCurrentPoint());
  eso.setIndependentVariable(1.0); // leave the cached point again

  // n = 0 writes nothing.
  double untouched = 42.0;
  EXPECT_EQ(eso.getJacobianValues(0, &untouched, entry), 0);
  EXPECT_EQ(untouched, 42.0);

  // As many entries as the state columns have: the compressed evaluation, which fills the cache.
  const int listed[7] = {7, 6, 5, 4, 3, 1, 0};
  std::vector<double> seven(7);
  EXPECT_EQ(eso.getJacobianValues(7, seven.data(), listed), 0);
  for (int k = 0; k < 7; ++k) EXPECT_NEAR(seven[k], dense[rows[listed[k]]][cols[listed[k]]], 1e-8);
  EXPECT_TRUE(eso.jacobianCacheMatchesCurrentPoint());
  const int afterFull = lib.directionalDerivativeCalls();
  jacobian();
  EXPECT_EQ(lib.directionalDerivativeCalls(), afterFull);
}

TEST_F(FMIGenericEsoTest, DirectionalDerivativesAndProducts)
{
  const std::vector<double> x{-0.5, 1.5, 2.0};
  const double u = 0.9;
  setPoint(x, u);
  const auto dense = denseJacobian(x, {0, 0, 0}, u);

  // Column i of dF/dx from a unit vector.
  for (int i = 0; i < 3; ++i) {
    double v[3] = {0, 0, 0}, w[1] = {0}, out[3];
    v[i] = 1.0;
    EXPECT_EQ(eso.getJacobianMultVector(false, 3, v, 1, w, 3, out), 0);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(out[r], dense[r][i], 1e-8);
  }
  double dx[3] = {0.2, -0.1, 0.4}, dder[3] = {1.0, 2.0, 3.0}, dp[1] = {-0.3}, dF[3];
  eso.evaluate1stOrdForwDerivatives(3, dx, 3, dder, 1, dp, 3, dF);
  for (int r = 0; r < 3; ++r) {
    double expect = (r < 2 ? dder[r] : 0.0) + dense[r][3] * dp[0];
    for (int c = 0; c < 3; ++c) expect += dense[r][c] * dx[c];
    EXPECT_NEAR(dF[r], expect, 1e-8);
  }
  int eq[2] = {2, 1};
  double res[2], dres[2];
  eso.eval_t1_block_residuals(2, eq, dx, dder, dp, res, dres);
  EXPECT_NEAR(dres[0], dF[2], 1e-14);
  EXPECT_NEAR(dres[1], dF[1], 1e-14);

  double dvals[2] = {0, 0};
  EXPECT_EQ(eso.getDiffJacobianValues(2, dvals), 0);
  EXPECT_EQ(dvals[0], 1.0);
  EXPECT_EQ(dvals[1], 1.0);
  int r0 = -5;
  double v0 = -5;
  EXPECT_EQ(eso.getInitialJacobian(1, &r0, &r0, &v0), 0);
  EXPECT_EQ(r0, -5);

  // Adjoints are refused by an exception (and the message on standard error).
  double v[3] = {1, 1, 1}, w[1] = {1}, out[3];
  std::string what;
  const std::string err = captureStderr([&] {
    try {
      eso.getJacobianMultVector(true, 3, v, 1, w, 3, out);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "Adjoints not available for FMI! \n");
  EXPECT_EQ(err, "Adjoints not available for FMI! \n");

  // Second order: outputs zeroed, then the unit layer's error.
  std::vector<double> a(3, 7.0), b(3, 7.0), c(1, 7.0), d(3, 7.0), e(3, 7.0), f(1, 7.0), t(3, 1.0), tp(1, 1.0);
  std::vector<double> ares(3, 1.0), tares(3, 1.0);
  try {
    eso.evaluate2ndOrderDerivatives(3, t.data(), 3, t.data(), 1, tp.data(), 3, a.data(), 3, b.data(), 1, c.data(), 3,
                                    d.data(), 3, e.data(), 1, f.data(), 3, ares.data(), 3, tares.data());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "Hessian is not implemented yet for fmu.");
  }
  for (const auto* z : {&a, &b, &c, &d, &e, &f})
    for (double q : *z) EXPECT_EQ(q, 0.0);
}

TEST_F(FMIGenericEsoTest, ValueSettersAndInitialValues)
{
  const int idx[2] = {3, 1};
  const double vals[2] = {4.0, -2.0};
  eso.setVariableValues(2, vals, idx);
  double got[2];
  eso.getVariableValues(2, got, idx);
  EXPECT_EQ(got[0], 4.0);
  EXPECT_EQ(got[1], -2.0);

  // Differential values become initial values: a reset restores them and zeroes the derivatives.
  const double diff[2] = {0.25, 0.75};
  eso.setDifferentialVariableValues(2, diff);
  const double der[2] = {9.0, 9.0};
  eso.setDerivativeValues(2, der);
  eso.setIndependentVariable(3.0);
  const double moved[3] = {5.0, 5.0, 5.0};
  eso.setStateValues(3, moved);
  EXPECT_EQ(eso.resetForNewIntegration(), 0);
  double states[3];
  eso.getStateValues(3, states);
  EXPECT_EQ(states[0], 0.25);
  EXPECT_EQ(states[1], 0.75);
  double d2[2];
  eso.getDerivativeValues(2, d2);
  EXPECT_EQ(d2[0], 0.0);
  EXPECT_EQ(d2[1], 0.0);
  EXPECT_EQ(eso.getIndependentVariable(), 0.0);
  // After the reset the unit is at those states with the current input.
  EXPECT_EQ(eso.solveDifferentialEquations(), 0);
  eso.getDerivativeValues(2, d2);
  EXPECT_DOUBLE_EQ(d2[0], -2 * 0.25 + 4.0 * 0.75);

  int ivIdx[1] = {0};
  double ivVal[1] = {-3.0};
  EXPECT_EQ(eso.setInitialValues(1, ivIdx, ivVal, 0, nullptr), 0);
  eso.getStateValues(3, states);
  EXPECT_EQ(states[0], -3.0);
  EXPECT_EQ(states[1], 0.75);

  int conds[2] = {-1, -1};
  double condRes[2] = {8, 8};
  EXPECT_EQ(eso.getConditionResiduals(2, condRes), 0);
  EXPECT_EQ(condRes[0], 0.0);
  eso.evalConditions(2, conds);
  EXPECT_EQ(conds[0], -1);
  eso.getCurrentConditions(2, conds);
  EXPECT_EQ(conds[0], 0);
}

TEST(FMIGenericEsoVariants, FmuErrorsReachTheCallerTheSameWayOnEveryPath)
{
  // The status unit answers error from fmi2GetDerivatives and fmi2GetDirectionalDerivative for
  // u >= 100 and then refuses every evaluation until a reset. Residual paths return 1 with the
  // message on standard error; the other paths throw; every message names the model, what it was
  // computing and the model time, then the FMU function.
  FixtureLibrary lib(unpacked("status"), "ruvo_fmu_status");
  ASSERT_TRUE(lib.loaded());
  FMIGenericEso status(unpacked("status"), 1e-6);
  double res[3], t1[3];
  std::vector<double> jac(static_cast<size_t>(status.getNumNonZeroes()));
  double dx[3] = {1.0, 0.0, 0.0}, ddx[3] = {0.0, 0.0, 0.0}, dp[1] = {0.0};
  const int all[3] = {2, 0, 1}, one[1] = {2};
  struct Path {
    const char* name;
    bool residual;        // returns 1 instead of throwing
    bool readsDerivatives; // fails at u = 500 already in a sound FMU
    std::function<int()> call;
    const char* computing; // what the message says the model was computing
    const char* failing = "fmi2_import_get_derivatives"; // the FMU function that fails at u = 500
  };
  const std::vector<Path> paths = {
      {"getAllResiduals", true, true, [&] { return status.getAllResiduals(3, res); }, "residuals"},
      {"getDifferentialResiduals", true, true, [&] { return status.getDifferentialResiduals(2, res); }, "residuals"},
      {"getAlgebraicResiduals", true, false, [&] { return status.getAlgebraicResiduals(1, res); }, "residuals"},
      {"getResiduals (all)", true, true, [&] { return status.getResiduals(3, res, all); }, "residuals"},
      {"getResiduals (block)", true, false, [&] { return status.getResiduals(1, res, one); }, "residuals"},
      {"solveDifferentialEquations", false, true, [&] { return status.solveDifferentialEquations(); },
       "state derivatives"},
      {"solveAlgebraicEquations", false, false, [&] { return status.solveAlgebraicEquations(); },
       "algebraic variables"},
      // Directional derivatives only: the residuals are not evaluated for a Jacobian.
      {"getJacobianValues", false, true,
       [&] { return status.getJacobianValues(static_cast<int>(jac.size()), jac.data()); }, "Jacobian",
       "fmi2_import_get_directional_derivative"},
      {"eval_t1_block_residuals", false, true,
       [&] {
         int equation[1] = {0};
         double blockRes[1], blockTangent[1];
         status.eval_t1_block_residuals(1, equation, dx, ddx, dp, blockRes, blockTangent);
         return 0;
       },
       "directional derivatives of a block", "fmi2_import_get_directional_derivative"},
      {"evaluate1stOrdForwDerivatives", false, true,
       [&] {
         status.evaluate1stOrdForwDerivatives(3, dx, 3, ddx, 1, dp, 3, t1);
         return 0;
       },
       "directional derivatives"},
  };
  const double bad[1] = {500.0}, good[1] = {0.5};
  for (const Path& path : paths) {
    for (bool afterError : {false, true}) {
      status.setParameterValues(1, good);
      ASSERT_EQ(status.resetForNewIntegration(), 0) << path.name;
      status.setParameterValues(1, bad);
      status.setIndependentVariable(0.75);
      if (afterError) {
        captureStderr([&] { EXPECT_EQ(status.getAllResiduals(3, res), 1); });
      }
      if (!afterError && !path.readsDerivatives) {
        EXPECT_EQ(path.call(), 0) << path.name;
        continue;
      }
      int rc = -1;
      std::string thrown;
      const std::string err = captureStderr([&] {
        try {
          rc = path.call();
        } catch (const ESOException& e) {
          thrown = e.what();
        }
      });
      const std::string where = std::string(path.name) + (afterError ? " after an error" : "");
      const std::string message = path.residual ? err : thrown;
      EXPECT_EQ(rc, path.residual ? 1 : -1) << where;
      EXPECT_EQ(thrown.empty(), path.residual) << where << ": " << thrown;
      // Standard error may also hold the FMU's own log line before the loader's message.
      const std::string function =
          afterError ? "function: fmi2_import_set_time" : std::string("function: ") + path.failing;
      const std::string named = "The model '" + unpacked("status") + "' failed while computing its " +
                                path.computing + " at model time t = 0.75: RuVO FMI Loader: ";
      const size_t at = message.find(named);
      ASSERT_NE(at, std::string::npos) << where << ": " << message;
      EXPECT_TRUE(path.residual || at == 0) << where << ": " << message;
      EXPECT_NE(message.find(function, at + named.size()), std::string::npos) << where << ": " << message;
    }
  }
  // A reset recovers: the FMU evaluates again at the restored point.
  status.setParameterValues(1, good);
  ASSERT_EQ(status.resetForNewIntegration(), 0);
  ASSERT_EQ(status.getAllResiduals(3, res), 0);
  EXPECT_DOUBLE_EQ(res[0], -(-2.0 * 1.0 + 0.5 * 2.0));
  EXPECT_EQ(lib.call("ruvoFixtureViolations"), 0);
}

TEST(FMIGenericEsoVariants, DestructionCallsOnlyWhatTheFmuStateAllows)
{
  // The status unit counts every call its state machine refuses: terminating an instance in its
  // error state, or calling anything at all after fatal, also after an fmi2Terminate that
  // answered fatal. A terminate that fails is told on standard error, naming the call, the status
  // and the FMU; the destruction does not throw.
  FixtureLibrary lib(unpacked("status"), "ruvo_fmu_status");
  ASSERT_TRUE(lib.loaded());
  auto setTerminateStatus = reinterpret_cast<void (*)(int)>(dlsym(lib.handle(), "ruvoFixtureSetTerminateStatus"));
  ASSERT_NE(setTerminateStatus, nullptr);
  const int instances = lib.liveInstances();
  const std::string fmu = "of the FMU '" + unpacked("status") + "' answered ";
  struct Case {
    const char* what;
    double u;
    int terminateStatus;
    int liveAfter; // instances left behind
    std::string warning;  // on standard error, empty: none
  };
  const Case cases[] = {
      {"continuous-time mode", 0.5, 0, 0, ""},
      {"error state", 500.0, 0, 0, ""},
      {"fatal", 2e6, 0, 1, ""},
      {"terminate answers warning", 0.5, 1, 0, ""},
      {"terminate answers error", 0.5, 3, 0, fmu + "status 'error'; its instance is freed."},
      {"terminate answers fatal", 0.5, 4, 1,
       fmu + "status 'fatal'; nothing more is called on its instance, which stays in the process."},
      {"terminate answers no FMI status", 0.5, 42, 0, fmu + "status 42, which is no FMI 2.0 status; its instance is freed."},
      {"terminate answers a negative value", 0.5, -1, 0,
       fmu + "status -1, which is no FMI 2.0 status; its instance is freed."},
  };
  int leftBehind = 0;
  for (const Case& c : cases) {
    const int before = lib.liveInstances();
    setTerminateStatus(c.terminateStatus);
    std::string err;
    {
      auto eso = std::make_unique<FMIGenericEso>(unpacked("status"), 1e-6);
      const double p[1] = {c.u};
      eso->setParameterValues(1, p);
      double res[3];
      captureStderr([&] { eso->getAllResiduals(3, res); });
      EXPECT_EQ(lib.liveInstances(), before + 1) << c.what;
      err = captureStderr([&] { eso.reset(); });
    }
    setTerminateStatus(0);
    EXPECT_EQ(lib.call("ruvoFixtureViolations"), 0) << c.what;
    EXPECT_EQ(lib.liveInstances(), before + c.liveAfter) << c.what;
    leftBehind += c.liveAfter;
    if (c.warning.empty()) {
      EXPECT_EQ(err.find("fmi2Terminate"), std::string::npos) << c.what << ": " << err;
    } else {
      EXPECT_NE(err.find("RuVO FMI Loader: WARNING: fmi2Terminate " + c.warning + "\n"), std::string::npos)
          << c.what << ": " << err;
    }
  }
  EXPECT_EQ(lib.liveInstances(), instances + leftBehind); // those given up after fatal
}

TEST(FMIGenericEsoVariants, NanAndTimeOnlyUnits)
{
  // NaN in one colour's directional derivative: 1, and no cache.
  FixtureLibrary lib(unpacked("nandd"), "ruvo_fmu_nandd");
  FMIGenericEso nan(unpacked("nandd"), 1e-6);
  std::vector<double> v(static_cast<size_t>(nan.getNumNonZeroes()), -1.0);
  const int before = lib.directionalDerivativeCalls();
  EXPECT_EQ(nan.getJacobianValues(nan.getNumNonZeroes(), v.data()), 1);
  EXPECT_EQ(v, std::vector<double>(v.size(), -1.0));
  EXPECT_FALSE(nan.jacobianCacheMatchesCurrentPoint());
  const int once = lib.directionalDerivativeCalls() - before;
  EXPECT_GT(once, 0);
  EXPECT_EQ(nan.getJacobianValues(nan.getNumNonZeroes(), v.data()), 1);
  EXPECT_EQ(lib.directionalDerivativeCalls() - before, 2 * once);
  // A list as long as one part of the Jacobian: the NaN of u's column fails the parameter part
  // alone, and the state part has the values of the same unit without the NaN.
  {
    FMIGenericEso plain(unpacked("tank"), 1e-6);
    const int nnz = nan.getNumNonZeroes();
    ASSERT_EQ(plain.getNumNonZeroes(), nnz);
    std::vector<int> rows(static_cast<size_t>(nnz)), cols(static_cast<size_t>(nnz));
    nan.getJacobianStruct(nnz, rows.data(), cols.data());
    std::vector<int> stateEntries, parameterEntries;
    for (int e = 0; e < nnz; ++e) {
      (cols[static_cast<size_t>(e)] < nan.getNumStates() ? stateEntries : parameterEntries).push_back(e);
    }
    ASSERT_FALSE(stateEntries.empty());
    ASSERT_FALSE(parameterEntries.empty());
    std::vector<double> states(stateEntries.size(), -1.0), expected(stateEntries.size(), -2.0);
    EXPECT_EQ(nan.getJacobianValues(static_cast<int>(states.size()), states.data(), stateEntries.data()), 0);
    EXPECT_EQ(plain.getJacobianValues(static_cast<int>(expected.size()), expected.data(), stateEntries.data()), 0);
    EXPECT_EQ(states, expected);
    std::vector<double> parameters(parameterEntries.size(), -1.0);
    EXPECT_EQ(nan.getJacobianValues(static_cast<int>(parameters.size()), parameters.data(), parameterEntries.data()),
              1);
  }

  // A derivative depending on time only: its row holds the derivative entry alone.
  FMIGenericEso timeOnly(unpacked("timeonly"), 1e-6);
  const int nnz = timeOnly.getNumNonZeroes();
  std::vector<int> rows(static_cast<size_t>(nnz)), cols(static_cast<size_t>(nnz));
  timeOnly.getJacobianStruct(nnz, rows.data(), cols.data());
  for (int r : rows) EXPECT_NE(r, 1);
  EXPECT_EQ(timeOnly.getNumDiffEquations(), 2);
  EXPECT_EQ(timeOnly.getNumDifferentialVariables(), 2);
  // The independent variable is the time the unit evaluates at: der(s2) = 1 + cos(t).
  for (double t : {0.0, 1.5, 4.0}) {
    timeOnly.setIndependentVariable(t);
    const double zero[2] = {0.0, 0.0};
    timeOnly.setDerivativeValues(2, zero);
    double res[2];
    ASSERT_EQ(timeOnly.getDifferentialResiduals(2, res), 0);
    EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(t))) << t;
    ASSERT_EQ(timeOnly.solveDifferentialEquations(), 0);
    double der[2];
    timeOnly.getDerivativeValues(2, der);
    EXPECT_DOUBLE_EQ(der[1], 1.0 + std::cos(t)) << t;
  }
}

TEST(FMIGenericEsoVariants, ResetStartsTheExperimentAtTheGivenTime)
{
  // der(s2) = 1 + cos(time); the strict unit refuses a time before its experiment's start, so an
  // evaluation there resets the unit and initializes it again at that time.
  FixtureLibrary lib(unpacked("timeonly"), "ruvo_fmu_timeonly");
  ASSERT_TRUE(lib.loaded());
  FMIGenericEso eso(unpacked("timeonly"), 1e-6);
  const int violations = lib.violations();
  ASSERT_EQ(eso.resetForNewIntegration(1.5), 0);
  EXPECT_EQ(eso.getIndependentVariable(), 1.5);
  const double zero[2] = {0.0, 0.0};
  eso.setDerivativeValues(2, zero);
  double res[2];
  ASSERT_EQ(eso.getDifferentialResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(1.5)));
  EXPECT_EQ(lib.violations(), violations);
  const int resets = lib.call("ruvoFixtureResets");
  eso.setIndependentVariable(1.0);
  ASSERT_EQ(eso.getDifferentialResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(1.0)));
  EXPECT_EQ(lib.violations(), violations);
  EXPECT_EQ(lib.call("ruvoFixtureResets"), resets + 1);
  // Later times need no more resets.
  eso.setIndependentVariable(1.2);
  ASSERT_EQ(eso.getDifferentialResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(1.2)));
  EXPECT_EQ(lib.call("ruvoFixtureResets"), resets + 1);
  // A reset to 0 takes the unit back to the start.
  ASSERT_EQ(eso.resetForNewIntegration(), 0);
  EXPECT_EQ(eso.getIndependentVariable(), 0.0);
  ASSERT_EQ(eso.getDifferentialResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[1], -2.0);
}

TEST(FMIGenericEsoVariants, CompletedIntegratorStepsReachTheFmuAndItsStopRequestsAreErrors)
{
  for (const char* unit : {"timeonly_run", "timeonly_nostep"}) {
    FMIGenericEso eso(unpacked(unit), 1e-6);
    EXPECT_EQ(eso.needsCompletedIntegratorStep(), std::string(unit) == "timeonly_run") << unit;
  }
  struct Case {
    const char* unit;
    std::string request;
  };
  for (const Case& c : {Case{"eventstep", "for Event Mode; RuVO does not handle events, so the integration stops there."},
                        Case{"terminatestep", "to terminate the simulation; the integration stops there."}}) {
    FixtureLibrary lib(unpacked(c.unit), std::string("ruvo_fmu_") + c.unit);
    ASSERT_TRUE(lib.loaded());
    FMIGenericEso eso(unpacked(c.unit), 1e-6);
    EXPECT_TRUE(eso.needsCompletedIntegratorStep());
    const int steps = lib.completedSteps();
    eso.setIndependentVariable(1.0);
    EXPECT_NO_THROW(eso.completedIntegratorStep()) << c.unit;
    EXPECT_EQ(lib.completedSteps(), steps + 1);
    EXPECT_EQ(lib.lastCompletedTime(), 1.0);
    eso.setIndependentVariable(1.25);
    std::string what;
    try {
      eso.completedIntegratorStep();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "RuVO FMI Loader: after the integrator step that ended at time 1.25 the FMU asked " + c.request);
    EXPECT_EQ(lib.lastCompletedTime(), 1.25);
    // The step was told with no rollback before it: the unit refuses an earlier time, so an
    // evaluation there first resets it and initializes it again.
    const int resets = lib.call("ruvoFixtureResets");
    eso.setIndependentVariable(1.2);
    const double zero[2] = {0.0, 0.0};
    eso.setDerivativeValues(2, zero);
    double res[2];
    EXPECT_EQ(eso.getDifferentialResiduals(2, res), 0) << c.unit;
    EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(1.2))) << c.unit;
    EXPECT_EQ(lib.violations(), 0) << c.unit;
    EXPECT_EQ(lib.call("ruvoFixtureResets"), resets + 1) << c.unit;
  }
}

TEST_F(FMIGenericEsoTest, EvaluationsHandTheFmuOnlyWhatChangedAndJacobiansNoResiduals)
{
  // Calls of fmi2SetTime, fmi2SetReal, fmi2SetContinuousStates, fmi2GetDerivatives and
  // fmi2GetDirectionalDerivative since `from`.
  auto counts = [&] {
    return std::vector<int>{lib.call("ruvoFixtureSetTimeCalls"), lib.call("ruvoFixtureSetRealCalls"),
                            lib.call("ruvoFixtureSetStatesCalls"), lib.derivativeCalls(),
                            lib.directionalDerivativeCalls()};
  };
  auto since = [&](const std::vector<int>& from) {
    std::vector<int> now = counts();
    for (size_t k = 0; k < now.size(); ++k) now[k] -= from[k];
    return now;
  };
  std::vector<double> res(3);
  auto expectResiduals = [&](const std::vector<double>& x, double u, const char* what) {
    const std::vector<double> expected = residual(x, {0.0, 0.0, 0.0}, u);
    for (size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(res[k], expected[k]) << what << ", residual " << k;
  };
  struct Step {
    const char* what;
    std::vector<double> x;
    double u, t;
    std::vector<int> calls; // setTime, setReal, setStates, derivatives, directional derivatives
  };
  const std::vector<Step> steps = {
      {"first point", {0.4, -1.1, 3.0}, 2.5, 0.25, {1, 1, 1, 1, 0}},
      {"same point", {0.4, -1.1, 3.0}, 2.5, 0.25, {0, 0, 0, 1, 0}},
      {"new output value only", {0.4, -1.1, 7.0}, 2.5, 0.25, {0, 0, 0, 1, 0}},
      {"new state", {0.5, -1.1, 7.0}, 2.5, 0.25, {0, 0, 1, 1, 0}},
      {"new input", {0.5, -1.1, 7.0}, 1.5, 0.25, {0, 1, 0, 1, 0}},
      {"new time", {0.5, -1.1, 7.0}, 1.5, 0.5, {1, 0, 0, 1, 0}},
      {"state 0", {0.0, -1.1, 7.0}, 1.5, 0.5, {0, 0, 1, 1, 0}},
      // Compared bit for bit: -0 is handed over although it equals 0.
      {"state -0", {-0.0, -1.1, 7.0}, 1.5, 0.5, {0, 0, 1, 1, 0}},
  };
  for (const Step& s : steps) {
    setPoint(s.x, s.u);
    eso.setIndependentVariable(s.t);
    const std::vector<int> before = counts();
    ASSERT_EQ(eso.getAllResiduals(3, res.data()), 0) << s.what;
    EXPECT_EQ(since(before), s.calls) << s.what;
    expectResiduals(s.x, s.u, s.what);
  }

  // The Jacobian at the point just evaluated: one directional derivative per colour, no residual.
  std::vector<int> before = counts();
  const std::vector<double> values = jacobian();
  EXPECT_EQ(since(before), (std::vector<int>{0, 0, 0, 0, 3}));
  std::vector<int> rows(8), cols(8);
  eso.getJacobianStruct(8, rows.data(), cols.data());
  const auto dense = denseJacobian({-0.0, -1.1, 7.0}, {0, 0, 0}, 1.5);
  for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(values[k], dense[rows[k]][cols[k]], 1e-8) << k;

  // After a reset the FMU holds its initialized values: the next evaluation hands over the point.
  EXPECT_EQ(eso.resetForNewIntegration(), 0);
  std::vector<double> x(3);
  eso.getStateValues(3, x.data());
  double u = 0.0;
  eso.getParameterValues(1, &u);
  before = counts();
  ASSERT_EQ(eso.getAllResiduals(3, res.data()), 0);
  EXPECT_EQ(since(before), (std::vector<int>{0, 1, 1, 1, 0}));
  expectResiduals(x, u, "after the reset");
}

TEST(FMIGenericEsoVariants, ObjectsOfAnFmuInstantiableOnlyOncePerProcessShareItsOneInstance)
{
  // The unit keeps its state in one static variable, which a second instance would reset:
  // der(s1) = -2 s1 + u s2, der(s2) = 1 + cos(time), y = s1 + 3 s2.
  const std::string dir = unpacked("once_run");
  FixtureLibrary lib(dir, "ruvo_fmu_once_run");
  ASSERT_TRUE(lib.loaded());
  const int made = lib.call("ruvoFixtureInstantiations");
  const int violations = lib.violations();
  TempDir tmp;
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(dir, link);
  {
    // The folder named directly and through a link: one binary, one instance.
    auto a = std::make_shared<FMIGenericEso>(dir, 1e-6);
    auto b = std::make_shared<FMIGenericEso>(link.string(), 1e-6);
    EXPECT_EQ(lib.call("ruvoFixtureInstantiations"), made + 1);
    EXPECT_EQ(lib.call("ruvoFixturePeakInstances"), 1);
    EXPECT_EQ(a->modelInstance(), b->modelInstance());
    EXPECT_EQ(a->newInstance(), nullptr);
    EXPECT_EQ(b->newInstance(), nullptr);
    EXPECT_EQ(b->getModel(), link.string());

    // Each object evaluates at its own point, whatever the other one evaluated last.
    struct Point {
      FMIGenericEso* eso;
      double s1, s2, u, t;
    };
    const Point points[] = {{a.get(), 1.0, 2.0, 0.5, 0.25}, {b.get(), -3.0, 0.5, 2.0, 1.5}};
    for (int round = 0; round < 3; ++round) {
      for (const Point& q : points) {
        const double values[4] = {q.s1, q.s2, 0.0, q.u};
        if (round == 0) {
          q.eso->setAllVariableValues(4, values);
          q.eso->setIndependentVariable(q.t);
        }
        double res[3];
        ASSERT_EQ(q.eso->getAllResiduals(3, res), 0);
        EXPECT_DOUBLE_EQ(res[0], -(-2.0 * q.s1 + q.u * q.s2)) << round;
        EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(q.t))) << round;
        EXPECT_DOUBLE_EQ(res[2], -(q.s1 + 3.0 * q.s2)) << round;
        // dF0/du = -s2 at the object's point.
        double dx[3] = {0, 0, 0}, dder[3] = {0, 0, 0}, dp[1] = {1.0}, dres[3];
        q.eso->evaluate1stOrdForwDerivatives(3, dx, 3, dder, 1, dp, 3, dres);
        EXPECT_DOUBLE_EQ(dres[0], -q.s2) << round;
      }
    }
    // A loader of its own finds the instance taken, and says so at once.
    EXPECT_EQ(runtimeErrorOf([&] { FMILoader loader(dir, 1e-6); }),
              "RuVO FMI Loader: the FMU '" + fs::canonical(dir).string() +
                  "' can be instantiated only once per process, and the process holds its instance already.");
    EXPECT_EQ(lib.liveInstances(), 1);
  }
  EXPECT_EQ(lib.liveInstances(), 0);
  // Given back with the last object: the next object instantiates the FMU afresh.
  FMIGenericEso again(dir, 1e-6);
  EXPECT_EQ(lib.call("ruvoFixtureInstantiations"), made + 2);
  EXPECT_EQ(lib.call("ruvoFixturePeakInstances"), 1);
  EXPECT_EQ(lib.violations(), violations);
}

TEST(FMIGenericEsoVariants, AnFmuInstantiableOnlyOncePerProcessIsKnownByTheBytesOfItsBinary)
{
  // The unit's archive, reached through a link and as a byte copy, is unpacked beside each of
  // them: binary files of the same bytes, whose FMU is the same. Their objects share the one
  // instance, each at its own point. A copy of the unit's folder is another FMU with that binary,
  // refused while the instance lives.
  TempDir tmp;
  fs::create_directories(tmp.path() / "linked");
  fs::create_directories(tmp.path() / "copied");
  const fs::path link = tmp.path() / "linked" / "once_run.fmu";
  fs::create_symlink(archive("once_run"), link);
  const fs::path copy = tmp.path() / "copied" / "once_run.fmu";
  fs::copy_file(archive("once_run"), copy);
  const fs::path folderCopy = tmp.path() / "folder";
  fs::copy(unpacked("once_run"), folderCopy, fs::copy_options::recursive);
  const fs::path holder =
      fs::path(fmuDir()) / ("once_run_unzip_" + FMILoader::computeFmuContentHash(archive("once_run")));
  {
    std::vector<std::shared_ptr<FMIGenericEso>> objects;
    for (const std::string& path : {archive("once_run"), link.string(), copy.string()}) {
      objects.push_back(std::make_shared<FMIGenericEso>(path, 1e-6));
      EXPECT_EQ(objects.back()->modelInstance(), objects.front()->modelInstance()) << path;
    }
    for (size_t k = 0; k < objects.size(); ++k) {
      const double s1 = 1.0 + k, s2 = 2.0 - k, u = 0.5 * k;
      const double values[4] = {s1, s2, 0.0, u};
      objects[k]->setAllVariableValues(4, values);
    }
    for (size_t k = 0; k < objects.size(); ++k) {
      const double s1 = 1.0 + k, s2 = 2.0 - k, u = 0.5 * k;
      double res[3];
      ASSERT_EQ(objects[k]->getAllResiduals(3, res), 0);
      EXPECT_DOUBLE_EQ(res[0], -(-2.0 * s1 + u * s2)) << k;
      EXPECT_DOUBLE_EQ(res[2], -(s1 + 3.0 * s2)) << k;
    }
    EXPECT_EQ(runtimeErrorOf([&] { FMIGenericEso other(folderCopy.string(), 1e-6); }),
              "RuVO FMI Loader: the FMU '" + fs::canonical(folderCopy).string() +
                  "' can be instantiated only once per process, and the FMU '" + fs::canonical(holder).string() +
                  "', whose binary has the same bytes, holds that instance.");
  }
  // Given back with the last object: the copy of the folder is instantiated now.
  EXPECT_NO_THROW(FMIGenericEso(folderCopy.string(), 1e-6));
}

TEST(FMIGenericEsoVariants, AnInstanceLeftAfterAFatalStatusIsNotMadeAgain)
{
  // After fatal nothing may be called, not even fmi2FreeInstance: the one instance of an FMU that
  // can be instantiated only once per process stays, and no second one is made.
  const std::string dir = unpacked("once_status");
  FixtureLibrary lib(dir, "ruvo_fmu_once_status");
  ASSERT_TRUE(lib.loaded());
  const int made = lib.call("ruvoFixtureInstantiations");
  {
    FMIGenericEso eso(dir, 1e-6);
    const double p[1] = {2e6}; // fatal
    eso.setParameterValues(1, p);
    double res[3];
    captureStderr([&] { EXPECT_EQ(eso.getAllResiduals(3, res), 1); });
  }
  EXPECT_EQ(lib.liveInstances(), 1);
  EXPECT_EQ(runtimeErrorOf([&] { FMIGenericEso eso(dir, 1e-6); }),
            "RuVO FMI Loader: the FMU '" + fs::canonical(dir).string() +
                "' can be instantiated only once per process, and its instance was left in the process after a "
                "fatal error.");
  EXPECT_EQ(lib.call("ruvoFixtureInstantiations"), made + 1);
  EXPECT_EQ(lib.call("ruvoFixturePeakInstances"), 1);
}
