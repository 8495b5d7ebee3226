// The exact Hessian of the Lagrangian of a chain of stages as the NLP solvers see it: Van der Pol
// on three nodes, by multiple shooting (block-sparse, one block per node) and by a single-shooting
// chain (one dense block). The sparse structure and values against the dense Hessian of the same
// problem, and every entry against central differences of the Lagrangian gradient of the
// first-order problem (forward sensitivities, independent of the second-order sweep).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "BuiltProblem.hpp"
#include "RunLogger.hpp"
#include "problems/ExampleProblems.hpp"

namespace shooting_hessian_test
{
namespace
{
using Vector = std::vector<double>;
using Mode = UserInput::Input::RunningMode;

// Three nodes of length 1, one constant u per node; x2 bounded at the end of node 1 and fixed at
// the end, the cost at the end minimised.
UserInput::Input vanDerPolNodes(Mode mode, UserInput::IntegratorInput::IntegrationOrder order)
{
  using namespace examples;
  std::vector<UserInput::StageInput> stages;
  for (unsigned s = 0; s < 3; ++s) {
    std::vector<C> constraints;
    if (s == 0) {
      C x2("x2", C::ENDPOINT);
      x2.lowerBound = -0.5;
      x2.upperBound = 0.5;
      constraints.push_back(x2);
    }
    if (s == 2) {
      constraints.push_back(endpoint("x2", 0.0));
    }
    stages.push_back(stage(dtest::modelDir() + "/libvan_der_pol.so", examples::fixedDuration(1.0),
                           {profile("u", -1.0, 1.0, 0.2 + 0.3 * s, 1, 1.0)}, "cost", constraints, s == 2));
    stages.back().mapping.fullStateMapping = s < 2;
  }
  UserInput::Input input(std::move(stages), mode);
  examples::useZoltAndIpopt(input, 1e-11, 1e-8);
  input.integratorInput.order = order;
  input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  return input;
}

using Built = dtest::BuiltProblem;
} // namespace

TEST(ShootingHessian, BlockSparseStructureAndValuesMatchDifferencesOfTheLagrangianGradient)
{
  struct Case
  {
    std::string name;
    Mode mode;
    // Decision variables of the blocks, in order.
    std::vector<unsigned> blocks;
  };
  // Multiple shooting: node 0 has its control, the later nodes their control and their three
  // start states; a single-shooting chain couples its three controls.
  for (Case const& c : {Case{"multiple shooting", UserInput::Input::MULTIPLE_SHOOTING, {1, 4, 4}},
                        Case{"single-shooting chain", UserInput::Input::SINGLE_SHOOTING, {3}}}) {
    SCOPED_TRACE(c.name);
    dtest::RunLogger log;
    Built second(vanDerPolNodes(c.mode, UserInput::IntegratorInput::SECOND_REVERSE), log.logger);
    Built first(vanDerPolNodes(c.mode, UserInput::IntegratorInput::FIRST_FORWARD), log.logger);
    const unsigned n = second.n();
    const unsigned m = second.m();
    ASSERT_EQ(first.n(), n);
    ASSERT_EQ(first.m(), m);
    unsigned total = 0;
    for (unsigned b : c.blocks) {
      total += b;
    }
    ASSERT_EQ(n, total);

    // The structure: the lower triangle of each block, row by row, and nothing else.
    std::vector<unsigned> rows, columns;
    ASSERT_TRUE(second.problem->getHessianDecVarStructure(rows, columns));
    std::vector<std::pair<unsigned, unsigned>> expected;
    unsigned start = 0;
    for (unsigned b : c.blocks) {
      for (unsigned r = start; r < start + b; ++r) {
        for (unsigned k = start; k <= r; ++k) {
          expected.emplace_back(r, k);
        }
      }
      start += b;
    }
    ASSERT_EQ(rows.size(), expected.size());
    ASSERT_EQ(columns.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(std::make_pair(rows[k], columns[k]), expected[k]) << k;
    }

    // A point away from continuity, multipliers on every row.
    Vector x(n, 0.0);
    utils::WrappingArray<double> values0(n, x.data());
    second.problem->getDecVarValues(values0);
    for (unsigned i = 0; i < n; ++i) {
      x[i] += 0.15 * std::sin(1.0 + i);
    }
    Vector y(m);
    for (unsigned j = 0; j < m; ++j) {
      y[j] = 0.8 * std::cos(0.7 + 1.3 * j);
    }
    second.setPoint(x);
    second.setMultipliers(y);
    Vector values(rows.size(), 0.0);
    ASSERT_EQ(second.problem->getScaledHessianDecVarValues(rows, columns, values.data()), GenericIntegrator::SUCCESS);
    std::vector<Vector> dense;
    ASSERT_EQ(second.problem->getNonLinConstraintHessianDecVar(dense), GenericIntegrator::SUCCESS);
    ASSERT_EQ(dense.size(), n);

    // The sparse values are the dense Hessian's entries, and the dense Hessian has no entry
    // outside the structure.
    std::vector<std::vector<bool>> inStructure(n, std::vector<bool>(n, false));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      inStructure[rows[k]][columns[k]] = inStructure[columns[k]][rows[k]] = true;
      EXPECT_EQ(values[k], dense[rows[k]][columns[k]]) << rows[k] << ", " << columns[k];
    }
    for (unsigned r = 0; r < n; ++r) {
      ASSERT_EQ(dense[r].size(), n);
      for (unsigned k = 0; k < n; ++k) {
        if (!inStructure[r][k]) {
          EXPECT_EQ(dense[r][k], 0.0) << r << ", " << k;
        }
      }
    }

    // Column k of the Hessian against central differences of the Lagrangian gradient.
    const double h = 1e-4;
    double largest = 0.0, largestCoupling = 0.0;
    for (unsigned k = 0; k < n; ++k) {
      const Vector column = first.differencedColumn(x, y, k, h);
      for (unsigned r = 0; r < n; ++r) {
        const double fd = column[r];
        largest = std::max(largest, std::fabs(fd));
        if (r != k) {
          largestCoupling = std::max(largestCoupling, std::fabs(fd));
        }
        EXPECT_NEAR(dense[r][k], fd, 2e-5 * (1.0 + std::fabs(fd))) << r << ", " << k;
      }
    }
    EXPECT_GT(largest, 0.1);
    EXPECT_GT(largestCoupling, 0.01);

    // New multipliers at the same point: the values of a problem that integrates that point afresh.
    Vector y2 = y;
    for (double& v : y2) {
      v = 1.0 - 0.5 * v;
    }
    second.setMultipliers(y2);
    Vector again(rows.size(), 0.0);
    ASSERT_EQ(second.problem->getScaledHessianDecVarValues(rows, columns, again.data()), GenericIntegrator::SUCCESS);
    Built fresh(vanDerPolNodes(c.mode, UserInput::IntegratorInput::SECOND_REVERSE), log.logger);
    fresh.setPoint(x);
    fresh.setMultipliers(y2);
    Vector expectedValues(rows.size(), 0.0);
    ASSERT_EQ(fresh.problem->getScaledHessianDecVarValues(rows, columns, expectedValues.data()),
              GenericIntegrator::SUCCESS);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_NEAR(again[k], expectedValues[k], 1e-12 * (1.0 + std::fabs(expectedValues[k]))) << rows[k] << ", " << columns[k];
    }
  }
}

// The second-order adjoints of every stage's output against central differences of the
// first-order adjoints of the output (those at the start of the stage where the sweep of the
// stage's directions ends) by the decision variables of the stage, the multipliers fixed.
TEST(ShootingHessian, SecondOrderAdjointsOfTheOutputAreDerivativesOfItsFirstOrderAdjoints)
{
  struct Case
  {
    std::string name;
    Mode mode;
    // Decision variables of each stage, in order: its directions.
    std::vector<unsigned> directions;
    // Multiple shooting: a node's directions end at its own start; a single-shooting chain
    // carries every stage's back to the start of the first.
    bool ownStart;
  };
  for (Case const& c : {Case{"multiple shooting", UserInput::Input::MULTIPLE_SHOOTING, {1, 4, 4}, true},
                        Case{"single-shooting chain", UserInput::Input::SINGLE_SHOOTING, {1, 1, 1}, false}}) {
    SCOPED_TRACE(c.name);
    dtest::RunLogger log;
    Built second(vanDerPolNodes(c.mode, UserInput::IntegratorInput::SECOND_REVERSE), log.logger);
    const unsigned n = second.n();
    Vector x = second.point();
    ASSERT_EQ(x.size(), std::accumulate(c.directions.begin(), c.directions.end(), 0u));
    for (unsigned i = 0; i < n; ++i) {
      x[i] += 0.15 * std::sin(1.0 + i);
    }
    Vector y(second.m());
    for (unsigned j = 0; j < y.size(); ++j) {
      y[j] = 0.8 * std::cos(0.7 + 1.3 * j);
    }
    // The output of the backward sweep at a point, weighted by y.
    auto sweptOutput = [&](Vector const& point) {
      second.setPoint(point);
      second.setMultipliers(y);
      EXPECT_EQ(second.lagrangianHessian().size(), n);
      return second.problem->getOutput();
    };
    const std::vector<RuvoOutput::StageOutput> out = sweptOutput(x);
    ASSERT_EQ(out.size(), c.directions.size());
    const double h = 1e-4;
    double largest = 0.0;
    unsigned first = 0;
    for (std::size_t s = 0; s < out.size(); ++s) {
      const std::size_t reference = c.ownStart ? s : 0;
      const std::size_t states = out[reference].integrator.adjoints.size();
      std::vector<double> const& adjoints2ndOrder = out[s].integrator.adjoints2ndOrder.values;
      EXPECT_EQ(out[s].integrator.adjoints2ndOrder.timePoints, Vector{0.0}) << "stage " << s;
      ASSERT_EQ(adjoints2ndOrder.size(), c.directions[s] * states) << "stage " << s;
      for (unsigned j = 0; j < c.directions[s]; ++j) {
        Vector plus = x, minus = x;
        plus[first + j] += h;
        minus[first + j] -= h;
        const RuvoOutput::StageOutput up = sweptOutput(plus)[reference];
        const RuvoOutput::StageOutput down = sweptOutput(minus)[reference];
        for (std::size_t i = 0; i < states; ++i) {
          const double fd = (up.integrator.adjoints[i].values.front() - down.integrator.adjoints[i].values.front()) / (2 * h);
          largest = std::max(largest, std::fabs(fd));
          EXPECT_NEAR(adjoints2ndOrder[j * states + i], fd, 2e-6 * (1.0 + std::fabs(fd)))
              << "stage " << s << ", direction " << j << ", state " << i;
        }
      }
      first += c.directions[s];
    }
    EXPECT_GT(largest, 0.5);
  }
}

} // namespace shooting_hessian_test
