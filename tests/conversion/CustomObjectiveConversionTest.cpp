// Custom objectives: quadratic penalties on the differentiation tape (values and gradients against
// the closed form), the penalty functions of surrogate functions with their requests, the state
// sampling grid, and the checks of the requested parameterizations.
#include <gtest/gtest.h>

#include <cmath>

#include "ConversionTestSupport.hpp"
#include "conversion/CustomObjectiveConversion.hpp"
#include "conversion/InputExceptions.hpp"

using namespace ctest;

namespace
{
using UserInput::QuadraticPenaltyFunction;
using UserInput::SurrogatePenaltyFunction;
using UserInput::SurrogateStatePenaltyFunction;

// The dimension n comes from b alone, so A and xRef may disagree with it. With A = {{1, 0}} and b
// = {0, 0} the result has n = 2 but one row of A, which is how the refusal test builds its bad
// cases.
QuadraticPenaltyFunction quadratic(std::string name, std::vector<std::vector<double>> A, std::vector<double> b,
                                   double c, std::vector<double> xRef)
{
  // The size has to be read before b is moved into the penalty further down; afterwards b no
  // longer holds a usable length.
  QuadraticPenaltyFunction q(std::move(name), static_cast<int>(b.size()));
  q.A = std::move(A);
  q.b = std::move(b);
  q.c = c;
  q.xRef = std::move(xRef);
  return q;
}

// A value of f on a fresh tape and its gradient with respect to the leaves x.
struct Taped
{
  double value;
  // One entry per leaf, in the order of the x passed in.
  std::vector<double> gradient;
};

// Runs f once forward on its own tape and then sweeps backward from the result. The leaves are
// created before f is called, so whatever f computes from them is recorded with a path back to
// them. The tape is a local, and only the numbers copied into Taped survive the call, so AReal
// values must not be carried from one call to the next.
template <class F> Taped onTape(std::vector<double> const& x, F&& f)
{
  had::ADGraph tape;
  // NewAReal and PropagateAdjoint take no tape argument and work on this global pointer, so it has
  // to be set before the first leaf is made.
  had::g_ADGraph = &tape;
  std::vector<had::AReal> leaves;
  for (double v : x) {
    leaves.push_back(had::NewAReal(v));
  }
  const had::AReal result = f(leaves, &tape);
  EXPECT_EQ(had::g_ADGraph, &tape) << "the penalty leaves its tape active";
  // Seeds d result / d result = 1, so the sweep leaves d result / d leaf in each leaf's node. For
  // this f must return a value that has a node on this tape, even when there are no leaves.
  tape.nodes[result.index].adjoint = 1.0;
  had::PropagateAdjoint();
  Taped out{result.value, {}};
  for (auto const& leaf : leaves) {
    // The leaf's index finds its node again, and the adjoint is complete only after the sweep.
    out.gradient.push_back(tape.nodes[leaf.index].adjoint);
  }
  // The tape ends with this function, so the global pointer is cleared before it could refer to a
  // destroyed object.
  had::g_ADGraph = nullptr;
  return out;
}

Taped quadraticOnTape(QuadraticPenaltyFunction const& q, std::vector<double> const& x)
{
  return onTape(x, [&](std::vector<had::AReal> const& leaves, had::ADGraph* tape) { return qpf_penalty(q, leaves, tape); });
}

// Closed form: sum_i b_i d_i + d' A d + n c, gradient b + (A + A') d.
Taped quadraticClosedForm(QuadraticPenaltyFunction const& q, std::vector<double> const& x)
{
  const std::size_t n = static_cast<std::size_t>(q.n);
  // The value starts at n c because the constant counts once per row, not once per penalty.
  Taped out{static_cast<double>(n) * q.c, std::vector<double>(n, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    const double di = x[i] - q.xRef[i];
    out.value += q.b[i] * di;
    out.gradient[i] += q.b[i];
    for (std::size_t j = 0; j < n; ++j) {
      const double dj = x[j] - q.xRef[j];
      out.value += di * q.A[i][j] * dj;
      // The term d_i A_ij d_j depends on both x_i and x_j, so it adds to two gradient entries. For
      // i = j both lines hit the same entry and give 2 A_ii d_i, the derivative of A_ii d_i^2.
      out.gradient[i] += q.A[i][j] * dj;
      out.gradient[j] += q.A[i][j] * di;
    }
  }
  return out;
}

// The plant stage with u piecewise constant on two intervals, k invariant, x(0) free, resolved by
// the converter; plot grid resolution and stage grid as given.
FactoryInput::IntegratorMetaDataInput penaltyStage(unsigned plotResolution = 1, std::vector<double> stageGrid = {},
                                                 unsigned uAdaptSteps = 1)
{
  InputConverter c(ScriptedCreation().hooks());
  // Three grid points bound two intervals with one value each, so u has two parameterization
  // values; the penalties on u below therefore have dimension 2.
  ParameterGridInput uGrid = gridOf({0.0, 0.5, 1.0}, {1.0, 2.0});
  uGrid.adapt.maxAdaptSteps = uAdaptSteps;
  UserInput::IntegratorStageInput input(duration(2.0),
                                        {profile("u", {uGrid}), invariant("k", 0.5), initial("x", 1.0)});
  input.plotGridResolution = plotResolution;
  auto s = c.createIntegratorMetaDataInputStage(input, plantModel());
  // The stage grid is written into the converted record, after the conversion, so the tests
  // control exactly which points it contributes.
  s.stageGrid = std::move(stageGrid);
  return s;
}

// Uses a new converter rather than the one that made the stage, so everything known about the
// variables and grids has to come from the stage record passed in. The stage is taken by non-const
// reference and must therefore be a named object at the caller.
FactoryInput::CustomObjectiveInput customObjective(UserInput::CustomObjectiveInput const& input,
                                                   FactoryInput::IntegratorMetaDataInput& stage,
                                                   unsigned structureSteps = 0)
{
  InputConverter c(ScriptedCreation().hooks());
  UserInput::StructureDetectionInput structure;
  structure.maxStructureSteps = structureSteps;
  return c.createCustomObjectiveInput(input, structure, stage);
}

UserInput::CustomObjectiveInput parameterPenalties(std::vector<SurrogatePenaltyFunction> list, double factor = 1.0)
{
  UserInput::CustomObjectiveInput input;
  input.penaltyFactor = factor;
  // Differs from the 1.0 that a default input yields, so a test can tell that the factor was
  // carried over.
  input.originalObjectiveFactor = 0.25;
  input.surrogatePenaltyFunctionList = std::move(list);
  return input;
}
} // namespace

TEST(CustomObjectiveConversion, QuadraticPenaltyMatchesItsClosedForm)
{
  // c counts once per row; at x = xRef the penalty is n c with zero gradient.
  const auto atReference = quadraticOnTape(quadratic("u", {{1, 0}, {0, 1}}, {0, 0}, 1.0, {0.3, -0.2}), {0.3, -0.2});
  EXPECT_DOUBLE_EQ(atReference.value, 2.0);
  EXPECT_EQ(atReference.gradient, (std::vector<double>{0.0, 0.0}));

  // With d = 2 - 1 = 1 the value is 3 * 1 + 1 * 2 * 1 = 5 and the gradient is 3 + (2 + 2) * 1 = 7.
  const auto scalar = quadraticOnTape(quadratic("u", {{2}}, {3}, 0.0, {1}), {2});
  EXPECT_DOUBLE_EQ(scalar.value, 5.0);
  EXPECT_DOUBLE_EQ(scalar.gradient[0], 7.0);

  // A is deliberately unsymmetric: its gradient needs A + A', while for a symmetric A a result
  // built from 2 A d would agree just as well. At the x below d = (0.4 - 1, 2.5 - 2, -0.3 + 1) =
  // (-0.6, 0.5, 0.7), so no term drops out.
  const QuadraticPenaltyFunction general =
      quadratic("u", {{2.0, -1.0, 0.5}, {0.3, 1.5, 0.0}, {-0.7, 0.2, 3.0}}, {0.5, -1.0, 2.0}, 0.25, {1.0, 2.0, -1.0});
  const std::vector<double> x = {0.4, 2.5, -0.3};
  const auto taped = quadraticOnTape(general, x);
  const auto closed = quadraticClosedForm(general, x);
  // The tape may add the terms in another order than the closed form, hence a rounding tolerance
  // and not equality.
  EXPECT_NEAR(taped.value, closed.value, 1e-14);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(taped.gradient[i], closed.gradient[i], 1e-14) << i;
  }
}

TEST(CustomObjectiveConversion, PenaltiesWhoseMatricesDoNotFitTheirDimensionAreRefusedAtSetUp)
{
  struct Row
  {
    const char* what;
    QuadraticPenaltyFunction penalty;
  };
  QuadraticPenaltyFunction shortRow = quadratic("u", {{1, 0}, {0}}, {0, 0}, 0, {0, 0});
  QuadraticPenaltyFunction fewRows = quadratic("u", {{1, 0}}, {0, 0}, 0, {0, 0});
  QuadraticPenaltyFunction shortB = quadratic("u", {{1, 0}, {0, 1}}, {0, 0}, 0, {0, 0});
  // Shortened only after construction: passing a b of one entry would have set n = 1, and the
  // mismatch would then lie in A instead of b.
  shortB.b = {0};
  QuadraticPenaltyFunction shortRef = quadratic("u", {{1, 0}, {0, 1}}, {0, 0}, 0, {0});
  const std::vector<Row> rows = {{"a short row of A", shortRow},
                                 {"too few rows of A", fewRows},
                                 {"b too short", shortB},
                                 {"xRef too short", shortRef}};
  for (Row const& r : rows) {
    // The refusal must come from resolving alone; no tape exists here and the resulting function
    // is never called.
    const std::string message =
        messageOf<InputException>([&] { resolveSurrogatePenaltyFunction(SurrogatePenaltyFunction("s", {r.penalty})); });
    // rfind with start position 0 returns 0 only if the message begins with this text, so the rest
    // of the wording, which depends on the row, is left open.
    EXPECT_EQ(message.rfind("The quadratic penalty on 'u' has dimension 2", 0), 0u) << r.what << ": " << message;
    // Two time points and two sampling indices suit the dimension 2 of the penalty, which leaves
    // the badly sized member as the reason for the exception.
    EXPECT_THROW(resolveSurrogateStatePenaltyFunction(SurrogateStatePenaltyFunction("s", {0.0, 1.0}, {r.penalty}),
                                                      {0, 1}),
                 InputException)
        << r.what;
  }
  // Longer rows and lists are fine: only the first n entries are read.
  EXPECT_NO_THROW(resolveSurrogatePenaltyFunction(
      SurrogatePenaltyFunction("s", {quadratic("u", {{1, 0, 9}, {0, 1, 9}, {9, 9, 9}}, {0, 0}, 0, {0, 0, 7})})));
}

TEST(CustomObjectiveConversion, SurrogatePenaltyAddsEveryPenaltyOnTheNamesOfTheMap)
{
  const QuadraticPenaltyFunction onU = quadratic("u", {{1, 0}, {0, 2}}, {1, 0}, 0.5, {0, 1});
  const QuadraticPenaltyFunction onUAgain = quadratic("u", {{0, 1}, {1, 0}}, {0, -1}, 0.0, {1, 0});
  const QuadraticPenaltyFunction onW = quadratic("w", {{3}}, {0}, 0.0, {2});
  // Both the penalty function and its list of requests come back from the lambda; the surrogate is
  // destroyed before the function is first called.
  auto [function, requests] = [&] {
    // The surrogate goes out of scope: the function keeps its own copy.
    SurrogatePenaltyFunction surrogate("smooth", {onU, onUAgain, onW});
    return resolveSurrogatePenaltyFunction(surrogate);
  }();
  using Request = std::tuple<std::string, unsigned, unsigned>;
  // Each request holds the name, the grid index 0 and the dimension n. A single surrogate keeps
  // one request per penalty, repeats included; duplicates are merged later, in the request list of
  // the whole stage.
  EXPECT_EQ(requests, (std::vector<Request>{{"u", 0, 2}, {"u", 0, 2}, {"w", 0, 1}}));

  const std::vector<double> x = {0.3, 0.8, 1.1, 2.5, -4.0}; // u on grid 0, w on grid 3, "v"
  const auto taped = onTape(x, [&](std::vector<had::AReal> const& leaves, had::ADGraph* tape) {
    CustomObjectiveUtils::ParameterPenaltyInputs inputs;
    // The key is a pair of variable name and grid index, the value the list of parameterization
    // values. Both penalties on u read this one entry.
    inputs[{"u", 0}] = {leaves[0], leaves[1]};
    inputs[{"w", 3}] = {leaves[2]}; // the grid index of the key is not compared
    inputs[{"v", 0}] = {leaves[3], leaves[4]};
    return function(inputs, tape);
  });
  const auto u1 = quadraticClosedForm(onU, {x[0], x[1]});
  const auto u2 = quadraticClosedForm(onUAgain, {x[0], x[1]});
  const auto w = quadraticClosedForm(onW, {x[2]});
  // In numbers: the first penalty on u has d = (0.3, -0.2) and gives 0.3 + 0.17 + 1 = 1.47, the
  // second d = (-0.7, 0.8) and gives -0.8 - 1.12 = -1.92, the one on w d = -0.9 and gives 2.43,
  // together 1.98.
  EXPECT_NEAR(taped.value, u1.value + u2.value + w.value, 1e-14);
  EXPECT_NEAR(taped.gradient[0], u1.gradient[0] + u2.gradient[0], 1e-14);
  EXPECT_NEAR(taped.gradient[1], u1.gradient[1] + u2.gradient[1], 1e-14);
  EXPECT_NEAR(taped.gradient[2], w.gradient[0], 1e-14);
  // Exact zero is right here: an entry that no penalty reads receives no contribution in the
  // backward sweep.
  EXPECT_EQ(taped.gradient[3], 0.0) << "no penalty names v";
  EXPECT_EQ(taped.gradient[4], 0.0);
}

TEST(CustomObjectiveConversion, StatePenaltyRequestsTheSamplesOfItsTimePoints)
{
  const QuadraticPenaltyFunction onX = quadratic("x", {{1, 0}, {0, 1}}, {0, 0}, 0.0, {1, 1});
  // Same variable and same dimension as the first penalty on x, so both want the same samples;
  // this is the pair that should lead to one request.
  const QuadraticPenaltyFunction onXAgain = quadratic("x", {{2, 0}, {0, 0}}, {1, 1}, 0.0, {0, 0});
  const QuadraticPenaltyFunction onY = quadratic("y", {{1, 1}, {1, 1}}, {0, 0}, 1.0, {0, 0});
  auto [function, requests] =
      resolveSurrogateStatePenaltyFunction(SurrogateStatePenaltyFunction("track", {0.0, 1.0}, {onX, onY, onXAgain}), {0, 4});
  using Request = std::tuple<std::string, std::vector<unsigned>>;
  // The indices 0 and 4 are taken over as passed in for the two time points. The order follows the
  // first appearance of each variable, so x stands before y although x returns at the end of the
  // list.
  EXPECT_EQ(requests, (std::vector<Request>{{"x", {0, 4}}, {"y", {0, 4}}})) << "equal requests once";
  const std::vector<double> v = {0.5, 2.0, -1.0, 3.0};
  const auto taped = onTape(v, [&](std::vector<had::AReal> const& leaves, had::ADGraph* tape) {
    return function({{"x", {leaves[0], leaves[1]}}, {"y", {leaves[2], leaves[3]}}}, tape);
  });
  const auto x1 = quadraticClosedForm(onX, {v[0], v[1]});
  const auto x2 = quadraticClosedForm(onXAgain, {v[0], v[1]});
  const auto y = quadraticClosedForm(onY, {v[2], v[3]});
  // The parts are 0.25 + 1 = 1.25 for the first penalty on x, 2.5 + 0.5 = 3 for the second and (-1
  // + 3)^2 + 2 * 1 = 6 for y, where c counts twice; the sum is 10.25. Merging the requests must
  // not drop the second penalty on x from it.
  EXPECT_NEAR(taped.value, x1.value + x2.value + y.value, 1e-14);
  EXPECT_NEAR(taped.gradient[1], x1.gradient[1] + x2.gradient[1], 1e-14);
  EXPECT_NEAR(taped.gradient[3], y.gradient[1], 1e-14);

  // Its matrix, b and xRef all fit n = 3, so the number of time points is the only thing left to
  // refuse.
  const QuadraticPenaltyFunction three = quadratic("x", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}, 0.0, {0, 0, 0});
  EXPECT_EQ(messageOf<InputException>([&] {
              resolveSurrogateStatePenaltyFunction(SurrogateStatePenaltyFunction("track", {0.0, 1.0}, {three}), {0, 4});
            }),
            "State penalty 'track' for variable 'x' has 3 entries, but its time vector has 2 entries.");
}

TEST(CustomObjectiveConversion, SamplingGridJoinsEveryGridOfTheStage)
{
  // Plot points k/4, the stage grid and u's switching time 1 of 2 (0.5), with a near-duplicate.
  const auto grid = getStatePenaltySamplingGrid(penaltyStage(4, {0.3, 0.3 + 1e-11}));
  // The resolution 4 gives 0, 0.25, 0.5, 0.75 and 1. The two values near 0.3 collapse into one,
  // and 0.5, which is both a plot point and the switching point, appears once.
  EXPECT_EQ(grid, (std::vector<double>{0.0, 0.25, 0.3, 0.5, 0.75, 1.0}));
  // Resolution 1 contributes just the two ends, so the points 0.1 and 0.9 below can come only from
  // the explicit plot grid.
  auto withPlot = penaltyStage();
  withPlot.explicitPlotGrid = {0.1, 0.9};
  EXPECT_EQ(getStatePenaltySamplingGrid(withPlot), (std::vector<double>{0.0, 0.1, 0.5, 0.9, 1.0}));

  // Time points may be unsorted, repeated and slightly off a grid point. The penalty of dimension
  // 1 does not match the four times, but the index lookup does not compare them; that check
  // belongs to resolveSurrogateStatePenaltyFunction.
  const SurrogateStatePenaltyFunction atTimes("late", {1.0, 0.5 + 5e-11, 0.0, 1.0},
                                              {quadratic("x", {{1}}, {0}, 0.0, {0})});
  // One index per time point in the given order: 1.0 is entry 5, 0.5 + 5e-11 is matched to entry
  // 3, 0.0 is entry 0, and the second 1.0 gives 5 again.
  EXPECT_EQ(resolveStatePenaltySamplingIndices(atTimes, grid), (std::vector<unsigned>{5, 3, 0, 5}));
  // The point 0.0 is on the grid, so the message has to name the second one, which falls between
  // 0.5 and 0.75.
  const SurrogateStatePenaltyFunction offGrid("late", {0.0, 0.6}, {quadratic("x", {{1}}, {0}, 0.0, {0})});
  EXPECT_EQ(messageOf<InputException>([&] { resolveStatePenaltySamplingIndices(offGrid, grid); }),
            "State penalty 'late' requests time point 0.600000, but that time point is not already sampled.");
}

TEST(CustomObjectiveConversion, StageCustomObjectiveCollectsFactorsComponentsAndRequests)
{
  auto stage = penaltyStage(4);
  const QuadraticPenaltyFunction onU = quadratic("u", {{1, 0}, {0, 1}}, {0, 0}, 0.0, {1, 2});
  const QuadraticPenaltyFunction onK = quadratic("k", {{4}}, {1}, 0.0, {0.5});
  UserInput::CustomObjectiveInput input =
      parameterPenalties({SurrogatePenaltyFunction("first", {onU, onU}), SurrogatePenaltyFunction("second", {onK, onU})});
  input.statePenaltyFactor = 3.0;
  // Each penalty has as many rows as its function has time points: one for "end", two for
  // "middle".
  input.surrogateStatePenaltyFunctionList = {
      SurrogateStatePenaltyFunction("end", {1.0}, {quadratic("x", {{1}}, {0}, 0.0, {2})}),
      SurrogateStatePenaltyFunction("middle", {0.5, 0.75}, {quadratic("x", {{1, 0}, {0, 1}}, {0, 0}, 0.0, {0, 0})})};
  const auto result = customObjective(input, stage);
  EXPECT_EQ(result.originalObjectiveFactor, 0.25);
  EXPECT_EQ(result.parameterPenaltyFactor, 1.0);
  EXPECT_EQ(result.statePenaltyFactor, 3.0);
  using Request = std::tuple<std::string, unsigned, unsigned>;
  // Across both functions u is asked for three times and k once; the stage lists each distinct
  // request once, in order of first appearance.
  EXPECT_EQ(result.parameterRequests, (std::vector<Request>{{"u", 0, 2}, {"k", 0, 1}}));
  ASSERT_EQ(result.parameterPenaltyComponents.size(), 2u);
  EXPECT_EQ(result.parameterPenaltyComponents[0].name, "first");
  // The component keeps its own unmerged list, unlike the stage's list above.
  EXPECT_EQ(result.parameterPenaltyComponents[0].requests, (std::vector<Request>{{"u", 0, 2}, {"u", 0, 2}}));
  EXPECT_EQ(result.parameterPenaltyComponents[1].name, "second");
  using StateRequest = std::tuple<std::string, std::vector<unsigned>>;
  // Sampling grid 0, 0.25, 0.5, 0.75, 1.
  EXPECT_EQ(result.stateRequests, (std::vector<StateRequest>{{"x", {4}}, {"x", {2, 3}}}));
  ASSERT_EQ(result.statePenaltyComponents.size(), 2u);
  EXPECT_EQ(result.statePenaltyComponents[1].name, "middle");
  EXPECT_EQ(result.statePenaltyComponents[1].requests, (std::vector<StateRequest>{{"x", {2, 3}}}));

  // The stage's parameter penalty is the sum of its components.
  const std::vector<double> values = {1.5, 2.5, 0.75};
  // The map is built anew for each call because its AReal values belong to the tape on which the
  // leaves were just made.
  auto parameterInputs = [](std::vector<had::AReal> const& leaves) {
    CustomObjectiveUtils::ParameterPenaltyInputs inputs;
    inputs[{"u", 0}] = {leaves[0], leaves[1]};
    inputs[{"k", 0}] = {leaves[2]};
    return inputs;
  };
  const auto whole = onTape(values, [&](auto const& leaves, had::ADGraph* tape) {
    return result.parameterPenalty(parameterInputs(leaves), tape);
  });
  const auto first = onTape(values, [&](auto const& leaves, had::ADGraph* tape) {
    return result.parameterPenaltyComponents[0].penalty(parameterInputs(leaves), tape);
  });
  const auto second = onTape(values, [&](auto const& leaves, had::ADGraph* tape) {
    return result.parameterPenaltyComponents[1].penalty(parameterInputs(leaves), tape);
  });
  // For u, d = (0.5, 0.5) gives 0.5; for k, d = 0.25 gives 0.25 + 4 * 0.0625 = 0.5. So each
  // component is worth 1 and the whole penalty 2.
  const double uTerm = quadraticClosedForm(onU, {1.5, 2.5}).value;
  const double kTerm = quadraticClosedForm(onK, {0.75}).value;
  EXPECT_NEAR(first.value, 2 * uTerm, 1e-14);
  EXPECT_NEAR(second.value, uTerm + kTerm, 1e-14);
  EXPECT_NEAR(whole.value, first.value + second.value, 1e-14);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(whole.gradient[i], first.gradient[i] + second.gradient[i], 1e-14) << i;
  }

  // The state penalty: each component on the same map.
  const auto state = onTape({3.0, 0.5}, [&](auto const& leaves, had::ADGraph* tape) {
    // Both components look up x and read from its first entry on: "end" uses only 3.0, "middle"
    // uses both values. The first gradient entry therefore has two parts, 2 * (3 - 2) = 2 and 2 *
    // 3 = 6.
    return result.statePenalty({{"x", {leaves[0], leaves[1]}}}, tape);
  });
  EXPECT_NEAR(state.value, 1.0 + 9.25, 1e-14) << "end: (3 - 2)^2; middle: 3^2 + 0.5^2";
  EXPECT_NEAR(state.gradient[0], 2.0 + 6.0, 1e-14);
  EXPECT_NEAR(state.gradient[1], 1.0, 1e-14);
  // Fewer samples than a penalty's dimension are refused, not read past.
  EXPECT_THROW(onTape({3.0}, [&](auto const& leaves, had::ADGraph* tape) {
                 // One sample is enough for "end", so it is "middle" with its dimension of 2 that
                 // runs out of values.
                 return result.statePenalty({{"x", {leaves[0]}}}, tape);
               }),
               std::out_of_range);
}

TEST(CustomObjectiveConversion, FactorsOfZeroSwitchTheirPartOff)
{
  auto stage = penaltyStage();
  UserInput::CustomObjectiveInput input =
      parameterPenalties({SurrogatePenaltyFunction("bad", {quadratic("x", {{1}}, {0}, 0.0, {0})})}, 0.0);
  input.statePenaltyFactor = 2.0;
  input.surrogateStatePenaltyFunctionList = {
      SurrogateStatePenaltyFunction("end", {1.0}, {quadratic("x", {{1}}, {0}, 0.0, {0})})};
  // No parameterization check runs, structure detection is allowed.
  const auto stateOnly = customObjective(input, stage, 3);
  EXPECT_EQ(stateOnly.parameterPenaltyFactor, 0.0);
  // With a factor of 0 no function is set at all, so code using the result has to test it before
  // calling.
  EXPECT_FALSE(stateOnly.parameterPenalty);
  EXPECT_TRUE(stateOnly.parameterRequests.empty());
  EXPECT_TRUE(stateOnly.statePenalty);

  // A default input keeps the original objective at full weight and adds no penalty.
  const auto none = customObjective(UserInput::CustomObjectiveInput(), stage, 3);
  EXPECT_EQ(none.originalObjectiveFactor, 1.0);
  EXPECT_FALSE(none.parameterPenalty);
  EXPECT_FALSE(none.statePenalty);
  EXPECT_TRUE(none.statePenaltyComponents.empty());

  // A parameter factor with no surrogate function: a penalty of 0, nothing to check.
  const auto empty = customObjective(parameterPenalties({}), stage, 3);
  // Must hold before the next line calls the function. In contrast to a factor of 0, a nonzero
  // factor gives a callable penalty even for an empty list.
  ASSERT_TRUE(empty.parameterPenalty);
  EXPECT_EQ(onTape({}, [&](auto const&, had::ADGraph* tape) { return empty.parameterPenalty({}, tape); }).value, 0.0);
}

TEST(CustomObjectiveConversion, RequestedParameterizationsMustBeControlGridsOfTheirSize)
{
  struct Row
  {
    const char* what;
    QuadraticPenaltyFunction penalty;
    // Zero means no structure detection. Any other count is refused only when parameterizations
    // are requested, as the test before this one shows with 3 steps and none requested.
    unsigned structureSteps;
    // One step is accepted as a fixed grid, two already count as adaptive refinement.
    unsigned uAdaptSteps;
    // Empty if the row must be accepted, otherwise the complete expected text.
    std::string message;
  };
  // The three helpers differ only in their dimension, which is the grid size the penalty requests.
  // Since u has two values and k has one, two("u") and one("k") fit, and the remaining rows each
  // break a single condition.
  const auto one = [](std::string name) { return quadratic(std::move(name), {{1}}, {0}, 0.0, {0}); };
  const auto two = [](std::string name) { return quadratic(std::move(name), {{1, 0}, {0, 1}}, {0, 0}, 0.0, {0, 0}); };
  const auto three = [](std::string name) {
    return quadratic(std::move(name), {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}, 0.0, {0, 0, 0});
  };
  const std::string onlyControls = "Penalty can only use control parameterization values.";
  const std::vector<Row> rows = {
      {"a control grid of its size", two("u"), 0, 1, ""},
      {"a time-invariant parameter of one value", one("k"), 0, 1, ""},
      {"structure detection", two("u"), 2, 1,
       "Stages with custom objective functions can not use structure detection when parameterizations are "
       "requested!"},
      {"no such variable", one("q"), 0, 1,
       "The variable name 'q' could not be found in the ESO. It is named by surrogatePenaltyFunctionList. The "
       "model's states and parameters, closest first: 'x', 'y', 'k', 'u', 'w'."},
      {"an adapted grid", two("u"), 0, 2, "Grids used in custom penalty can not be adaptively refined"},
      {"a state", one("x"), 0, 1, onlyControls},
      {"a model parameter without a control record", one("w"), 0, 1, onlyControls},
      {"a control grid of another size", three("u"), 0, 1,
       "For custom objective/penalty: requested grid size of variable 'u' of grid with index 0 is not equal to the "
       "actual number of parameterization values of 2(requested was a grid of size 3). ParamType isControl"},
      {"a time-invariant parameter of another size", two("k"), 0, 1,
       "For custom objective/penalty: requested grid size of variable 'k' of grid with index 0 is not equal to the "
       "actual number of parameterization values of 1(requested was a grid of size 2). ParamType isTime-Invariant"},
  };
  for (Row const& r : rows) {
    // A new stage for every row, since the number of adaptation steps is part of the conversion of
    // u and customObjective gets the stage by non-const reference.
    auto stage = penaltyStage(1, {}, r.uAdaptSteps);
    const auto input = parameterPenalties({SurrogatePenaltyFunction("p", {r.penalty})});
    if (r.message.empty()) {
      EXPECT_NO_THROW(customObjective(input, stage, r.structureSteps)) << r.what;
    } else {
      EXPECT_EQ(messageOf<InputException>([&] { customObjective(input, stage, r.structureSteps); }), r.message)
          << r.what;
    }
  }
}
