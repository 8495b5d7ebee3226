// The run budget of the conversion: inputs whose output would not fit are refused naming the field,
// its value and the budget, before a model is loaded when the grids alone are too large;
// numOfIntermPoints is checked as the unsigned number it is; grids that refinement could take
// beyond the limit of control grids are refused; inputs within the budget convert; shapes of runs a
// little below the budget are accepted, a little above it refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ConversionTestSupport.hpp"
#include "conversion/InputConverter.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "foundation/RunBudget.hpp"
#include "model/InputException.hpp"

namespace run_budget_test
{
namespace
{
using namespace ctest;
using Mode = UserInput::Input::RunningMode;
using Strategy = UserInput::AdaptationOptions::AdaptiveStrategy;
using Spoil = std::function<void(UserInput::Input&)>;

const std::string kBudget =
    "more than the run budget of " + std::to_string(runbudget::maxStoredValues) + " stored values.";

// The plant input (u on two intervals, k invariant, endpoint constraint x, objective y) with a
// model the converter has to create: the scripted creation hands out the plant model of two
// states unless the test scripts another.
UserInput::Input unloaded(Mode mode = Mode::SINGLE_SHOOTING)
{
  UserInput::Input input = plantInput(mode);
  input.stages[0].esoPtr.reset();
  return input;
}

UserInput::ParameterInput& u(UserInput::Input& in) { return in.stages[0].integrator.parameters[0]; }

struct Converted
{
  RecordingLogger log;
  ScriptedCreation creation;
  InputConverter converter{creation.hooks()};
  Converted() { converter.setLogger(log.logger); }
  ProblemInput convert(const UserInput::Input& input) { return converter.convertInput(input); }
};

// A plant-like model with `states` states: x, y and further differential ones.
std::shared_ptr<NamedEso> wideModel(const std::string& name, int states)
{
  std::vector<std::string> names = {"x", "y"};
  for (int i = 2; i < states; ++i) {
    names.push_back("s" + std::to_string(i));
  }
  return std::make_shared<NamedEso>(name, names, std::vector<std::string>{"k", "u", "w"},
                                    std::vector<ptest::Triplet>{{0, 0, 1.0}, {1, 0, -2.0}, {1, 1, 1.0}},
                                    std::vector<int>{1}, std::vector<int>{1});
}

std::vector<double> ascending(std::size_t n)
{
  std::vector<double> points(n);
  for (std::size_t k = 0; k < n; ++k) {
    points[k] = (static_cast<double>(k) + 1.0) / (static_cast<double>(n) + 1.0);
  }
  return points;
}

ParameterGridInput uniformGrid(unsigned intervals)
{
  ParameterGridInput grid(intervals, ParameterGridInput::PIECEWISE_CONSTANT);
  grid.values.assign(intervals, 1.0);
  return grid;
}

// u and w on one grid of `intervals` intervals, simulated.
void twoControlsOn(UserInput::Input& in, unsigned intervals)
{
  in.runningMode = Mode::SIMULATION;
  u(in).grids = {uniformGrid(intervals)};
  in.stages[0].integrator.parameters.push_back(profile("w", {uniformGrid(intervals)}));
}

// Multiple shooting of the model 'rd' on `nodes` nodes of one interval of u each, handing on every
// state; the last node has the endpoint constraint y0 and the objective.
UserInput::Input shootingNodes(unsigned nodes)
{
  std::vector<UserInput::StageInput> stages;
  for (unsigned s = 0; s < nodes; ++s) {
    const bool last = s + 1 == nodes;
    stages.push_back(stage("rd", {profile("u", {uniformGrid(1)})},
                           last ? std::vector<ConstraintInput>{constraint("y0", ConstraintInput::ENDPOINT)}
                                : std::vector<ConstraintInput>{},
                           constraint("cost", ConstraintInput::ENDPOINT)));
    stages.back().mapping.fullStateMapping = !last;
    stages.back().treatObjective = last;
  }
  return UserInput::Input(std::move(stages), Mode::MULTIPLE_SHOOTING);
}

// The plant input with u on `intervals` intervals.
UserInput::Input onIntervals(unsigned intervals, Mode mode = Mode::SINGLE_SHOOTING)
{
  UserInput::Input input = unloaded(mode);
  u(input).grids = {uniformGrid(intervals)};
  return input;
}

UserInput::Input secondOrder(unsigned intervals)
{
  UserInput::Input input = onIntervals(intervals, Mode::SIMULATION);
  input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
  return input;
}

UserInput::Input reverseWithSensitivities(unsigned intervals)
{
  UserInput::Input input = onIntervals(intervals, Mode::SENSITIVITY_INTEGRATION);
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_REVERSE;
  input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  return input;
}

UserInput::Input pathConstrained(unsigned intervals)
{
  UserInput::Input input = onIntervals(intervals);
  input.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
  return input;
}
} // namespace

TEST(RunBudget, RunsWhoseOutputWouldNotFitAreRefusedNamingTheFieldTheValueAndTheBudget)
{
  struct Case
  {
    const char* what;
    Spoil spoil;
    std::string start; // the field and its value, as the message begins
    std::string detail; // a part of what the message counts
    std::size_t modelsMade; // 0: refused on the grids alone, before the model is loaded
    int states = 2; // of the model the creation hands out
  };
  const std::vector<Case> cases = {
      {"a plot grid of the most points a plot grid may have",
       [](auto& in) { in.stages[0].integrator.plotGridResolution = 10000000; },
       "stages[0].integrator.plotGridResolution is 10000000: the run would store about ", "x at least 1 state", 0},
      {"an explicit plot grid", [](auto& in) { in.stages[0].integrator.explicitPlotGrid = ascending(2500000); },
       "stages[0].integrator.explicitPlotGrid has 2500000 points: ", "x at least 1 state", 0},
      // The last stage contributes most: its records label the parameters of the nine before it.
      {"ten stages, each within the budget on its own",
       [](auto& in) {
         in.runningMode = Mode::SIMULATION;
         in.stages[0].integrator.plotGridResolution = 250000;
         in.stages.assign(10, in.stages[0]);
       },
       "stages[9].integrator.plotGridResolution is 250000: ", "x at least 1 state", 0},
      {"a simulation on a grid of the most intervals a grid may have, with the model's two states",
       [](auto& in) {
         in.runningMode = Mode::SIMULATION;
         u(in).grids = {uniformGrid(1000000)};
       },
       "stages[0].integrator.parameters[0] 'u': grids[0] has 1000000 intervals: ", "x 2 states", 1},
      // 600003 grid points x 2 states x 4 and, of each control, a time point, a value and a
      // multiplier per interval: 8.4 million.
      {"two controls on one long grid, with the model's two states", [](auto& in) { twoControlsOn(in, 600000); },
       "stages[0].integrator.parameters[0] 'u': grids[0] has 600000 intervals: ", "x 2 states", 1},
      {"a path constraint on every point of a grid of 3000 decision variables",
       [](auto& in) {
         u(in).grids = {uniformGrid(3000)};
         in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
       },
       "stages[0].optimizer.constraints: the run would store about ",
       "constraint values with sensitivities to 3001 parameters", 0},
      {"a model of many states on a modest plot grid",
       [](auto& in) {
         in.runningMode = Mode::SIMULATION;
         in.stages[0].integrator.plotGridResolution = 1000;
       },
       "the model 'plant' of stages[0] has 3000 states: ", "x 3000 states", 1, 3000},
      {"the outputs an adaptive run keeps of each of its runs",
       [](auto& in) {
         in.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
         u(in).grids[0].adapt.maxAdaptSteps = 12;
         in.stages[0].integrator.plotGridResolution = 100000;
       },
       "stages[0].integrator.plotGridResolution is 100000: ", "for each of up to 12 runs of the adaptive strategy",
       1},
      {"the intermediate points of the violation check of an adaptive run",
       [](auto& in) {
         in.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
         in.optimizerInput.adaptationOptions.numOfIntermPoints = 1000000;
         in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
       },
       "optimizerInput.adaptationOptions.numOfIntermPoints is 1000000: ", "x at least 1 state", 0},
  };
  for (const Case& c : cases) {
    UserInput::Input input = unloaded();
    c.spoil(input);
    Converted run;
    const int states = c.states;
    run.creation.make = [states](FactoryInput::EsoInput const& eso, int) {
      return states == 2 ? plantModel(eso.model) : wideModel(eso.model, states);
    };
    const std::string message = messageOf<InputException>([&] { run.convert(input); });
    EXPECT_EQ(message.substr(0, c.start.size()), c.start) << c.what << ": " << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(kBudget), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(run.creation.requests.size(), c.modelsMade) << c.what << ": " << message;
  }
}

TEST(RunBudget, InputsWithinTheBudgetConvert)
{
  struct Case
  {
    const char* what;
    Spoil change;
  };
  const std::vector<Case> cases = {
      {"the plant input", [](auto&) {}},
      {"a simulation with a plot grid of 900000 points",
       [](auto& in) {
         in.runningMode = Mode::SIMULATION;
         in.stages[0].integrator.plotGridResolution = 900000;
       }},
      // On 2100 the car's run peaks at 2.0 GB, above the budget (tests/driver/RunBudgetTest.cpp).
      {"a path constraint on every point of a grid of 1850 decision variables",
       [](auto& in) {
         u(in).grids = {uniformGrid(1850)};
         in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
       }},
      // Sharing their points: 500003 x 2 states x 4 and 3 x 500000 of each control, 7 million;
      // 11 million if each had points of its own.
      {"two controls on one grid of 500000 intervals", [](auto& in) { twoControlsOn(in, 500000); }},
      // The intermediate points serve the violation check of adaptive runs only.
      {"numOfIntermPoints 1000000 without adaptation",
       [](auto& in) {
         in.optimizerInput.adaptationOptions.numOfIntermPoints = 1000000;
         in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
       }},
      {"a grid that a wavelet of level 20 could refine, in a run without adaptation",
       [](auto& in) {
         u(in).grids[0].adapt.adaptWave.maxRefinementLevel = 20;
         u(in).grids[0].adapt.maxAdaptSteps = 2;
       }},
  };
  for (const Case& c : cases) {
    UserInput::Input input = unloaded();
    c.change(input);
    Converted run;
    EXPECT_NO_THROW(run.convert(input)) << c.what;
    EXPECT_EQ(run.creation.requests.size(), 1u) << c.what;
  }
}

TEST(RunBudget, AnInputExactlyAtTheBudgetConvertsAndOneValueMoreIsRefused)
{
  // A simulation whose estimate grows by the two states of the plant and their adjoints, each with
  // its time point, per plot grid point, and by a constraint grid per endpoint constraint.
  UserInput::Input input = unloaded(Mode::SIMULATION);
  const auto estimate = [&input] { return runbudget::estimateStoredValues(runbudget::shapeOf(input, {2})); };
  input.stages[0].integrator.plotGridResolution = 1;
  const std::uint64_t base = estimate();
  input.stages[0].integrator.plotGridResolution = 2;
  const std::uint64_t perPoint = estimate() - base;
  ASSERT_EQ(perPoint, 8u);
  input.stages[0].integrator.plotGridResolution = 1;
  input.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::ENDPOINT));
  const std::uint64_t perConstraint = estimate() - base;
  ASSERT_EQ(perConstraint, 3u);
  // base + k * 3 + (r - 1) * 8 == budget.
  unsigned constraints = 1;
  while ((runbudget::maxStoredValues - base - constraints * perConstraint) % perPoint != 0) {
    input.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::ENDPOINT));
    ++constraints;
  }
  const std::uint64_t resolution = (runbudget::maxStoredValues - base - constraints * perConstraint) / perPoint + 1;
  input.stages[0].integrator.plotGridResolution = static_cast<unsigned>(resolution);
  ASSERT_EQ(estimate(), runbudget::maxStoredValues);
  Converted atBudget;
  EXPECT_NO_THROW(atBudget.convert(input));

  input.stages[0].integrator.explicitPlotGrid = {0.5};
  Converted beyond;
  const std::string message = messageOf<InputException>([&] { beyond.convert(input); });
  EXPECT_NE(message.find("the run would store about " + std::to_string(runbudget::maxStoredValues + perPoint) +
                         " values"),
            std::string::npos)
      << message;
}

TEST(RunBudget, IntermediatePointsAreCheckedAsTheUnsignedNumberTheyAre)
{
  for (unsigned m : {4294967295u, 2147483648u, 100000000u, 1000001u}) {
    UserInput::Input input = unloaded();
    input.optimizerInput.adaptationOptions.numOfIntermPoints = m;
    Converted run;
    const std::string message = messageOf<InputException>([&] { run.convert(input); });
    EXPECT_EQ(message, "optimizerInput.adaptationOptions.numOfIntermPoints is " + std::to_string(m) +
                           ": it may be at most 1000000.");
    EXPECT_TRUE(run.creation.requests.empty()) << m;
  }
  UserInput::Input input = unloaded();
  input.optimizerInput.adaptationOptions.numOfIntermPoints = 1000000;
  Converted run;
  EXPECT_EQ(run.convert(input).optimizerInput.numOfIntermPoints, 1000000);
}

TEST(RunBudget, GridsThatRefinementCouldTakeBeyondTheLimitOfControlGridsAreRefused)
{
  struct Case
  {
    const char* what;
    Spoil spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wavelets of level 20",
       [](auto& in) {
         u(in).grids[0].adapt.adaptWave.maxRefinementLevel = 20;
         u(in).grids[0].adapt.maxAdaptSteps = 2;
       },
       "stages[0].integrator.parameters[0] 'u': grids[0] may be refined to 1048576 intervals "
       "(adapt.adaptWave.maxRefinementLevel 20): a control grid may have at most 1000000 intervals."},
      // Doubled by each of two refinements ...
      {"switching functions doubling a large grid",
       [](auto& in) {
         u(in).grids = {uniformGrid(400000)};
         u(in).grids[0].adapt.adaptType = UserInput::AdaptationInput::SWITCHING_FUNCTION;
         u(in).grids[0].adapt.maxAdaptSteps = 3;
         u(in).grids[0].adapt.swAdapt.maxRefinementLevel = 20;
       },
       "stages[0].integrator.parameters[0] 'u': grids[0] may be refined to 1600000 intervals "
       "(adapt.swAdapt.maxRefinementLevel 20, adapt.maxAdaptSteps 3): a control grid may have at most 1000000 "
       "intervals."},
      // ... or gaining fewer than 2^19 intervals by each.
      {"switching functions splitting a large grid",
       [](auto& in) {
         u(in).grids = {uniformGrid(400000)};
         u(in).grids[0].adapt.adaptType = UserInput::AdaptationInput::SWITCHING_FUNCTION;
         u(in).grids[0].adapt.maxAdaptSteps = 3;
         u(in).grids[0].adapt.swAdapt.maxRefinementLevel = 19;
       },
       "stages[0].integrator.parameters[0] 'u': grids[0] may be refined to 1448576 intervals "
       "(adapt.swAdapt.maxRefinementLevel 19, adapt.maxAdaptSteps 3): a control grid may have at most 1000000 "
       "intervals."},
  };
  for (const Case& c : cases) {
    UserInput::Input input = unloaded();
    input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
    c.spoil(input);
    Converted run;
    EXPECT_EQ(messageOf<InputException>([&] { run.convert(input); }), c.message) << c.what;
    EXPECT_TRUE(run.creation.requests.empty()) << c.what;
  }
}

// Shapes whose run holds a little less than the budget are accepted; the same shapes a little
// larger, whose run holds more, are refused, naming what contributes most. The run of each is
// counted in closed form (for the models' states given; the model is not loaded), each kind of
// number at its cost in stored values (bytes over runbudget::bytesPerStoredValue).
TEST(RunBudget, ShapesAroundTheBudgetAreAcceptedBelowAndRefusedAboveIt)
{
  struct Case
  {
    const char* what;
    std::function<UserInput::Input(unsigned)> input;
    std::uint64_t states;
    unsigned accepted; // holds less than the budget
    unsigned refused; // holds more
    std::string start; // of the message
    std::string detail;
  };
  const std::vector<Case> cases = {
      // With u on n - 1 intervals and k, n parameters: the Hessian holds n^2 numbers at 120 bytes, the
      // reverse sweep's checkpoints n^2 at 16 (2 states and their sensitivities to the parameters
      // begun, summed over the grid steps), the second-order blocks 2 n^2 at 8: some 0.61 n^2 stored
      // values, 7.1 million on 3400 intervals, 8.9 million on 3800, of them 6.9 million the Hessian's.
      {"second order", secondOrder, 2, 3400, 3800,
       "stages[0].integrator.parameters[0] 'u': grids[0] has 3800 intervals: ",
       "(the second-order output of 3801 parameters)"},
      // A checkpoint per grid step holds the 101 states and their sensitivities to the parameters
      // begun: some 101 n^2 / 2 numbers on n intervals at 16 bytes, 6.8 million stored values beside
      // 587000 of trajectories on 1450 intervals, 7.8 million and 627000 on 1550.
      {"the reverse sweep of many states with sensitivities", reverseWithSensitivities, 101, 1450, 1550,
       "stages[0].integrator.parameters[0] 'u': grids[0] has 1550 intervals: ",
       "the reverse sweep's checkpoints at 1553 grid points x 101 states"},
      // The path constraint at the n + 1 points of the grid with its sensitivities to the n / 2
      // parameters begun on average, each value with its label: n^2 numbers at 520 bytes, 7.2
      // million stored values on 1850 intervals, 8.8 million on 2050.
      {"a path constraint", pathConstrained, 2, 1850, 2050, "stages[0].optimizer.constraints: ",
       "constraint values with sensitivities to 2051 parameters"},
      // The run output of node s holds the sensitivities of the 102 values recorded at its end (the
      // continuity constraints and the objective) to the initial values of the 101 states at nodes 1
      // to s, each with a label per row and column: some 101 x 102 s numbers at 80 bytes, beside the
      // values' sensitivities to every parameter of the nodes before (8 bytes a number) and a record
      // of u of each node before: below the budget on 50 nodes (5.4 million stored values), above it
      // on 70 (10.4 million). Every node counts its 18 sensitivity matrices of 101 states x 102
      // parameters as if all were integrated at once (whatever the cores), the largest share.
      {"multiple shooting of many states on many nodes", shootingNodes, 101, 50, 70, "the model 'rd' of stages[",
       "parameters at each of 70 shooting nodes integrated side by side"},
  };
  for (const Case& c : cases) {
    for (const unsigned size : {c.accepted, c.refused}) {
      const UserInput::Input input = c.input(size);
      const std::vector<std::uint64_t> states(input.stages.size(), c.states);
      if (size == c.accepted) {
        EXPECT_NO_THROW(runbudget::checkRunBudget(input, states)) << c.what << ": " << size;
        continue;
      }
      const std::string message = messageOf<InputException>([&] { runbudget::checkRunBudget(input, states); });
      EXPECT_EQ(message.substr(0, c.start.size()), c.start) << c.what << ": " << message;
      EXPECT_NE(message.find(c.detail), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(kBudget), std::string::npos) << c.what << ": " << message;
    }
  }
}

// Multiple shooting of a model of 101 states on 30 nodes holds some 2 million stored values, most
// of them in its run output: the sensitivities of each node's continuity constraints to the
// initial values of the nodes before it.
TEST(RunBudget, MultipleShootingOfManyStatesOnThirtyNodesIsAccepted)
{
  const UserInput::Input input = shootingNodes(30);
  const std::vector<std::uint64_t> states(30, 101);
  EXPECT_NO_THROW(runbudget::checkRunBudget(input, states));
  // Node s (1 to 29) records at its end the 101 continuity constraints (none at the last node, which
  // has the endpoint constraint y0 instead) and its objective, each with its sensitivities to the
  // initial values of the 101 states at nodes 1 to s; the run output holds them, each number at
  // runbudget::bytesPerRunOutputNumber.
  std::uint64_t sensitivities = 0;
  for (std::uint64_t s = 1; s < 30; ++s) {
    const std::uint64_t recorded = s + 1 < 30 ? 101 + 1 : 1 + 1;
    sensitivities += recorded * 101 * s;
  }
  const std::uint64_t held = sensitivities * runbudget::bytesPerRunOutputNumber / runbudget::bytesPerStoredValue;
  const std::uint64_t estimate = runbudget::estimateStoredValues(runbudget::shapeOf(input, states));
  EXPECT_GE(estimate, held);
  EXPECT_LE(estimate, 2 * held) << "the estimate is not within twice what the run output holds";
}

// An input is accepted or refused alike on every machine: the estimate of multiple shooting does
// not depend on how many nodes the cores integrate at once.
TEST(RunBudget, TheEstimateOfMultipleShootingDoesNotDependOnTheThreads)
{
  const UserInput::Input input = shootingNodes(30);
  const std::vector<std::uint64_t> states(30, 101);
  std::vector<std::uint64_t> estimates;
  for (const char* threads : {"1", "4", "64"}) {
    ASSERT_EQ(setenv("RUVO_THREADS", threads, 1), 0);
    estimates.push_back(runbudget::estimateStoredValues(runbudget::shapeOf(input, states)));
  }
  unsetenv("RUVO_THREADS");
  EXPECT_EQ(estimates[1], estimates[0]);
  EXPECT_EQ(estimates[2], estimates[0]);
}
} // namespace run_budget_test
