// The Jacobian structure of an FMU model object comes from the model structure's dependencies:
// on the Brusselator FMU (tests/fixtures/fmus/brusselator_fmu.c) it is the banded pattern of the
// equations, and without the dependencies of the state derivatives every derivative row holds
// every state and input. Either way it holds every entry that the FMU's directional derivatives
// and central differences of its residuals find, and the compressed Jacobian values equal them.
#include "model/FMIGenericEso.hpp"

#include "fixtures/fmus/BrusselatorFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<int, int>;

constexpr int cells = 4;
constexpr int states = 2 * cells;   // u_0, v_0, u_1, v_1, ...
constexpr int variables = states + 1; // and the output y
constexpr int inputs = 2;           // A, B at columns variables, variables + 1

// The entries of dF/d[x; p] that the equations of the Brusselator have (residual form of the
// FMU: F = der_x - f for the states, F = y - u_0 for the output), written out from the equations.
std::set<Entry> bandedPattern()
{
  std::set<Entry> p;
  const int a = variables, b = variables + 1;
  for (int i = 0; i < cells; ++i) {
    const int u = 2 * i, v = 2 * i + 1;
    for (int c : {u, v, a, b}) p.insert({u, c});
    for (int c : {u, v, b}) p.insert({v, c});
    if (i > 0) {
      p.insert({u, u - 2});
      p.insert({v, v - 2});
    }
    if (i + 1 < cells) {
      p.insert({u, u + 2});
      p.insert({v, v + 2});
    }
  }
  p.insert({states, 0});
  p.insert({states, states});
  return p;
}

// Without the derivatives' dependencies: every state and input in every derivative row.
std::set<Entry> denseDerivativeRows()
{
  std::set<Entry> p;
  for (int r = 0; r < states; ++r) {
    for (int c = 0; c < states; ++c) p.insert({r, c});
    for (int c = variables; c < variables + inputs; ++c) p.insert({r, c});
  }
  p.insert({states, 0});
  p.insert({states, states});
  return p;
}

// A point away from the start values, where no partial derivative vanishes by accident.
void setPoint(FMIGenericEso& eso)
{
  std::vector<double> all(variables + inputs);
  for (int k = 0; k < variables; ++k) all[static_cast<std::size_t>(k)] = 0.7 + 0.13 * k;
  all[variables] = 1.3;
  all[variables + 1] = 2.6;
  eso.setAllVariableValues(variables + inputs, all.data());
}

// Column c of dF/d[x; p] by the FMU's directional derivatives (a unit seed).
std::vector<double> directionalColumn(FMIGenericEso& eso, int c)
{
  std::vector<double> dx(variables, 0.0), dder(variables, 0.0), dp(inputs, 0.0), dF(variables, 0.0);
  (c < variables ? dx[static_cast<std::size_t>(c)] : dp[static_cast<std::size_t>(c - variables)]) = 1.0;
  eso.evaluate1stOrdForwDerivatives(variables, dx.data(), variables, dder.data(), inputs, dp.data(), variables,
                                    dF.data());
  return dF;
}

// Column c of dF/d[x; p] by central differences of the residuals.
std::vector<double> differencedColumn(FMIGenericEso& eso, int c)
{
  std::vector<double> all(variables + inputs);
  eso.getAllVariableValues(variables + inputs, all.data());
  const double h = 1e-6;
  std::vector<double> plus(variables), minus(variables);
  for (auto [shift, out] : {std::pair{h, &plus}, std::pair{-h, &minus}}) {
    std::vector<double> shifted = all;
    shifted[static_cast<std::size_t>(c)] += shift;
    eso.setAllVariableValues(variables + inputs, shifted.data());
    EXPECT_EQ(eso.getAllResiduals(variables, out->data()), 0);
  }
  eso.setAllVariableValues(variables + inputs, all.data());
  std::vector<double> column(variables);
  for (int r = 0; r < variables; ++r) {
    column[static_cast<std::size_t>(r)] = (plus[static_cast<std::size_t>(r)] - minus[static_cast<std::size_t>(r)]) / (2 * h);
  }
  return column;
}

} // namespace

TEST(FMUJacobianStructure, ComesFromTheDependenciesAndHoldsEveryEntryOfTheDerivatives)
{
  struct Case
  {
    const char* name;
    bool derivativeDependencies;
    std::set<Entry> expected;
  };
  const Case cases[] = {{"dependencies", true, bandedPattern()}, {"no dependencies", false, denseDerivativeRows()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const brusselator_fmu::TestFmu fmu(cells, c.derivativeDependencies);
    FMIGenericEso eso(fmu.path(), 1e-6);
    ASSERT_EQ(eso.getNumStates(), variables);
    ASSERT_EQ(eso.getNumParameters(), inputs);
    EXPECT_EQ(eso.getNumDifferentialVariables(), states);
    EXPECT_EQ(eso.getNumAlgebraicVariables(), 1);

    const int nnz = eso.getNumNonZeroes();
    std::vector<int> rows(static_cast<std::size_t>(nnz)), cols(static_cast<std::size_t>(nnz));
    eso.getJacobianStruct(nnz, rows.data(), cols.data());
    std::set<Entry> structure;
    for (int k = 0; k < nnz; ++k) structure.insert({rows[static_cast<std::size_t>(k)], cols[static_cast<std::size_t>(k)]});
    EXPECT_EQ(structure.size(), static_cast<std::size_t>(nnz));
    EXPECT_EQ(structure, c.expected);

    setPoint(eso);
    std::vector<double> values(static_cast<std::size_t>(nnz));
    ASSERT_EQ(eso.getJacobianValues(nnz, values.data()), 0);
    std::vector<std::vector<double>> directional, differenced;
    for (int col = 0; col < variables + inputs; ++col) {
      directional.push_back(directionalColumn(eso, col));
      differenced.push_back(differencedColumn(eso, col));
    }
    int found = 0;
    for (int col = 0; col < variables + inputs; ++col) {
      for (int r = 0; r < variables; ++r) {
        const double d = directional[static_cast<std::size_t>(col)][static_cast<std::size_t>(r)];
        const double fd = differenced[static_cast<std::size_t>(col)][static_cast<std::size_t>(r)];
        EXPECT_NEAR(d, fd, 1e-6 * (1.0 + std::fabs(fd))) << r << "," << col;
        if (d != 0.0 || std::fabs(fd) > 1e-8) {
          ++found;
          EXPECT_TRUE(structure.count({r, col})) << "entry " << r << "," << col << " is missing from the structure";
        }
      }
    }
    // The derivative rows of the no-dependencies case have true zeros beyond the band.
    EXPECT_EQ(found, static_cast<int>(bandedPattern().size()));
    for (int k = 0; k < nnz; ++k) {
      const std::size_t r = static_cast<std::size_t>(rows[static_cast<std::size_t>(k)]);
      const std::size_t col = static_cast<std::size_t>(cols[static_cast<std::size_t>(k)]);
      EXPECT_NEAR(values[static_cast<std::size_t>(k)], directional[col][r], 1e-13 * (1.0 + std::fabs(directional[col][r])))
          << r << "," << col;
    }
  }
}
