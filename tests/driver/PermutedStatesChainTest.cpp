// Chains whose later models declare the states of stage_reactor in other orders
// (tests/driver/models/reactor_order.cpp), keep or permute its equations, lack one of its states
// or add one. The exact Hessian: every entry against central differences of the first-order
// Lagrangian gradient (forward sensitivities) and, where the chain has one, against the Hessian of
// its twin whose models keep the reactor's own order. The optimizations in every order: the
// twin's optimum, and with FIRST_REVERSE the twin's adjoints in every stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BuiltProblem.hpp"
#include "RunLogger.hpp"
#include "problems/ExampleProblems.hpp"

namespace permuted_states_chain_test
{
namespace
{
using Vector = std::vector<double>;
using Mode = UserInput::Input::RunningMode;
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Names = std::map<std::string, std::string>;

const Names kReactorNames = {{"cA", "cA"}, {"cB", "cB"}, {"T", "T"}, {"tc", "tc"}};

struct StageSpec
{
  std::string model;
  std::string control;
  double lower, upper, start;
  unsigned intervals;
  double duration;
  std::vector<examples::C> constraints;
  // Into the next stage: by names, or every state at its place.
  Names mapping;
  bool fullMapping = false;
};

examples::C pathUpperBound(std::string const& variable, double upper)
{
  examples::C c(variable, examples::C::PATH);
  c.upperBound = upper;
  return c;
}

examples::C endUpperBound(std::string const& variable, double upper)
{
  examples::C c(variable, examples::C::ENDPOINT);
  c.upperBound = upper;
  return c;
}

// The chain maximises `objective` at the end of its last stage; Zolt and Ipopt at 1e-10.
UserInput::Input chainInput(std::vector<StageSpec> const& specs, std::string const& objective, Mode mode, Order order)
{
  std::vector<UserInput::StageInput> stages;
  for (std::size_t k = 0; k < specs.size(); ++k) {
    StageSpec const& s = specs[k];
    const bool last = k + 1 == specs.size();
    stages.push_back(examples::stage(
        dtest::modelDir() + "/lib" + s.model + ".so",
        examples::fixedDuration(s.duration), {examples::profile(s.control, s.lower, s.upper, s.start, s.intervals, s.duration)},
        last ? objective : "cB", s.constraints, last));
    if (!last) {
      stages.back().mapping.fullStateMapping = s.fullMapping;
      stages.back().mapping.stateNameMapping = s.mapping;
    }
  }
  UserInput::Input input(std::move(stages), mode);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = order;
  input.optimizerInput.optimizationMode = UserInput::OptimizerInput::MAXIMIZE;
  return input;
}

// Stage 0 of every chain: the reactor, Tj on 5 intervals over 0.4.
StageSpec reactorStage(Names mapping = kReactorNames)
{
  return {"stage_reactor", "Tj", 298.0, 398.0, 340.0, 5, 0.4, {}, std::move(mapping)};
}

StageSpec fullyMapped(StageSpec s)
{
  s.mapping.clear();
  s.fullMapping = true;
  return s;
}

// A later stage of the reactor's equations: Tj on 4 intervals over 0.3, T <= 375 on the path.
StageSpec laterStage(std::string const& model, Names mapping = kReactorNames)
{
  return {model, "Tj", 298.0, 398.0, 340.0, 4, 0.3, {pathUpperBound("T", 375.0)}, std::move(mapping)};
}

struct Chain
{
  std::string name;
  std::vector<StageSpec> stages;
  std::string objective;
  // The same chain with every model in the reactor's own order; empty: none.
  std::vector<StageSpec> twin;
};

std::vector<Chain> chains()
{
  const StageSpec reactor = reactorStage();
  const StageSpec cooler{"stage_cooler", "u", 0.2, 5.0, 1.0, 3, 0.3, {}, {}};
  const Names toCooler = {{"cB", "xB"}, {"T", "Tr"}, {"tc", "tc2"}};
  std::vector<Chain> list;
  for (char const* order : {"swap", "cycle", "reverse", "reverse_own", "equations_reversed"}) {
    list.push_back({order + std::string(" by names"), {reactor, laterStage(std::string("reactor_order_") + order)}, "cB",
                    {reactor, laterStage("stage_reactor")}});
  }
  // A full mapping carries the states by their places: the twin keeps them there.
  list.push_back({"equations_reversed by a full mapping",
                  {fullyMapped(reactor), laterStage("reactor_order_equations_reversed")}, "cB",
                  {fullyMapped(reactor), laterStage("stage_reactor")}});
  list.push_back({"reverse by a full mapping", {fullyMapped(reactor), laterStage("reactor_order_reverse")}, "cB", {}});
  // tc enters no other equation: the chain without it is the chain with it.
  list.push_back({"lacks tc", {reactorStage({{"cA", "cA"}, {"cB", "cB"}, {"T", "T"}}), laterStage("reactor_order_lacks_tc")},
                  "cB", {reactor, laterStage("stage_reactor")}});
  {
    StageSpec adds = laterStage("reactor_order_adds_q");
    adds.constraints.push_back(endUpperBound("q", 1e3));
    list.push_back({"adds q", {reactor, adds}, "cB", {}});
  }
  // Three different models.
  {
    StageSpec cycle = laterStage("reactor_order_cycle");
    cycle.mapping = toCooler;
    StageSpec identity = laterStage("stage_reactor");
    identity.mapping = toCooler;
    list.push_back({"reactor, cycle, cooler", {reactor, cycle, cooler}, "J", {reactor, identity, cooler}});
  }
  list.push_back({"reactor, reverse, swap",
                  {reactor, laterStage("reactor_order_reverse"), laterStage("reactor_order_swap")}, "cB",
                  {reactor, laterStage("stage_reactor"), laterStage("stage_reactor")}});
  {
    StageSpec lacks = laterStage("reactor_order_lacks_tc", {{"cA", "cA"}, {"cB", "cB"}, {"T", "T"}});
    StageSpec adds = laterStage("reactor_order_adds_q");
    adds.constraints.push_back(endUpperBound("q", 1e3));
    list.push_back({"reactor, lacks tc, adds q", {reactorStage({{"cA", "cA"}, {"cB", "cB"}, {"T", "T"}}), lacks, adds},
                    "cB", {}});
  }
  return list;
}

// A point off the start, inside the bounds, and multipliers on every constraint.
Vector pointOf(dtest::BuiltProblem const& problem)
{
  Vector x = problem.point();
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] += (0.03 * std::fabs(x[i]) + 0.01) * std::sin(1.0 + static_cast<double>(i));
  }
  return x;
}

Vector multipliersOf(dtest::BuiltProblem const& problem)
{
  Vector y(problem.m());
  for (std::size_t j = 0; j < y.size(); ++j) {
    y[j] = 0.01 * std::cos(0.7 + 1.3 * static_cast<double>(j));
  }
  return y;
}

// The Hessian at the point by the second-order sweep.
std::vector<Vector> hessianOf(UserInput::Input const& input, Vector const& x, Vector const& y)
{
  dtest::RunLogger log;
  dtest::BuiltProblem second(input, log.logger);
  EXPECT_EQ(second.n(), x.size());
  EXPECT_EQ(second.m(), y.size());
  second.setPoint(x);
  second.setMultipliers(y);
  return second.lagrangianHessian();
}

// Column k of the result: central differences of the first-order Lagrangian gradient along k.
std::vector<Vector> differencedHessian(UserInput::Input input, Vector const& x, Vector const& y)
{
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  dtest::RunLogger log;
  dtest::BuiltProblem first(input, log.logger);
  std::vector<Vector> columns;
  for (unsigned k = 0; k < x.size(); ++k) {
    columns.push_back(first.differencedColumn(x, y, k, 1e-4 * (1.0 + std::fabs(x[k]))));
  }
  return columns;
}

double largestEntry(std::vector<Vector> const& matrix)
{
  double largest = 0.0;
  for (Vector const& row : matrix) {
    for (double v : row) {
      largest = std::max(largest, std::fabs(v));
    }
  }
  return largest;
}

// Every entry of actual within tolerance * (the largest entry of expected) of expected's.
void expectSameMatrix(std::vector<Vector> const& actual, std::vector<Vector> const& expected, double tolerance,
                      std::string const& against)
{
  const double scale = largestEntry(expected);
  ASSERT_GT(scale, 0.0) << against;
  ASSERT_EQ(actual.size(), expected.size()) << against;
  for (std::size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected.size()) << against;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(actual[r][k], expected[k][r], tolerance * scale) << against << ": entry " << r << ", " << k;
    }
  }
}

void expectHessianOfChain(std::vector<StageSpec> const& stages, std::vector<StageSpec> const& twin,
                          std::string const& objective, Mode mode)
{
  const UserInput::Input input = chainInput(stages, objective, mode, UserInput::IntegratorInput::SECOND_REVERSE);
  dtest::RunLogger log;
  const dtest::BuiltProblem shape(input, log.logger);
  const Vector x = pointOf(shape);
  const Vector y = multipliersOf(shape);
  const std::vector<Vector> hessian = hessianOf(input, x, y);
  const std::vector<Vector> differenced = differencedHessian(input, x, y);
  expectSameMatrix(hessian, differenced, 1e-5, "central differences of the gradient");
  // The reactor's coupling of its controls: no Hessian of a few entries passes by chance.
  EXPECT_GT(largestEntry(differenced), 1e-7);
  if (!twin.empty()) {
    const std::vector<Vector> twinHessian =
        hessianOf(chainInput(twin, objective, mode, UserInput::IntegratorInput::SECOND_REVERSE), x, y);
    expectSameMatrix(hessian, twinHessian, 1e-7, "the twin in the reactor's order");
  }
}

// The adjoints of every stage by state name, against those of the same names in `twin`.
void expectSameAdjoints(UserOutput::Output const& out, UserOutput::Output const& twin)
{
  ASSERT_EQ(out.stages.size(), twin.stages.size());
  for (std::size_t s = 0; s < out.stages.size(); ++s) {
    auto const& own = out.stages[s].integrator;
    auto const& other = twin.stages[s].integrator;
    ASSERT_EQ(own.adjoints.size(), own.states.size());
    ASSERT_EQ(other.adjoints.size(), other.states.size());
    unsigned compared = 0;
    for (std::size_t i = 0; i < own.states.size(); ++i) {
      for (std::size_t j = 0; j < other.states.size(); ++j) {
        if (other.states[j].name != own.states[i].name) {
          continue;
        }
        std::vector<double> const& a = own.adjoints[i].values;
        std::vector<double> const& b = other.adjoints[j].values;
        ASSERT_EQ(a.size(), b.size()) << "stages[" << s << "] " << own.states[i].name;
        ASSERT_FALSE(a.empty()) << "stages[" << s << "] " << own.states[i].name;
        for (std::size_t k = 0; k < a.size(); ++k) {
          EXPECT_NEAR(a[k], b[k], 1e-7 * (1.0 + std::fabs(b[k]))) << "stages[" << s << "] " << own.states[i].name
                                                                  << ", time point " << k;
        }
        ++compared;
      }
    }
    EXPECT_GE(compared, 3u) << "stages[" << s << "]";
  }
}

UserOutput::Output runOf(UserInput::Input const& input)
{
  dtest::RunLogger log;
  UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.text(0);
  return out;
}
} // namespace

TEST(PermutedStatesHessian, EveryChainMatchesDifferencesOfItsGradientAndItsTwin)
{
  for (Chain const& chain : chains()) {
    SCOPED_TRACE(chain.name);
    expectHessianOfChain(chain.stages, chain.twin, chain.objective, UserInput::Input::SINGLE_SHOOTING);
  }
}

// Multiple shooting joins every differential state at its place: a later model may permute its
// equations but not its states.
TEST(PermutedStatesHessian, MultipleShootingNodesOfAPermutedMassMatrixMatchDifferencesAndTheTwin)
{
  const StageSpec reactor = reactorStage();
  expectHessianOfChain({reactor, laterStage("reactor_order_equations_reversed"),
                        laterStage("reactor_order_equations_reversed")},
                       {reactor, laterStage("stage_reactor"), laterStage("stage_reactor")}, "cB",
                       UserInput::Input::MULTIPLE_SHOOTING);
}

// Flag OK and the twin's objective in the same order (FIRST_FORWARD, by the same forward
// sensitivities as FIRST_REVERSE, is left out); a chain without a twin its own optimum by forward
// sensitivities. Chains of two and three models, with a twin and without, of the table above.
TEST(PermutedStatesOptimization, ChainsReachTheirTwinsOptimumInEveryOrderWithTheTwinsAdjoints)
{
  const std::vector<std::string> optimized = {"reverse by names", "lacks tc", "adds q", "reactor, cycle, cooler"};
  for (Chain const& chain : chains()) {
    if (std::find(optimized.begin(), optimized.end(), chain.name) == optimized.end()) {
      continue;
    }
    SCOPED_TRACE(chain.name);
    const auto inputOf = [&chain](std::vector<StageSpec> const& stages, Order order) {
      return chainInput(stages, chain.objective, UserInput::Input::SINGLE_SHOOTING, order);
    };
    const double forward = chain.twin.empty()
                               ? runOf(inputOf(chain.stages, UserInput::IntegratorInput::FIRST_FORWARD)).optimizerOutput.objVal
                               : 0.0;
    for (Order order : {UserInput::IntegratorInput::FIRST_REVERSE, UserInput::IntegratorInput::SECOND_REVERSE}) {
      SCOPED_TRACE("order " + std::to_string(order));
      const UserOutput::Output out = runOf(inputOf(chain.stages, order));
      if (chain.twin.empty()) {
        EXPECT_NEAR(out.optimizerOutput.objVal, forward, 1e-9);
        continue;
      }
      const UserOutput::Output twin = runOf(inputOf(chain.twin, order));
      EXPECT_NEAR(out.optimizerOutput.objVal, twin.optimizerOutput.objVal, 1e-9);
      if (order == UserInput::IntegratorInput::FIRST_REVERSE) {
        expectSameAdjoints(out, twin);
      }
    }
  }
}

} // namespace permuted_states_chain_test
