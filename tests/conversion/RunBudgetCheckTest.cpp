// The run budget of the conversion: inputs whose output would not fit are refused naming the field,
// its value and the budget, before a model is loaded when the grids alone are too large;
// numOfIntermPoints is checked as the unsigned number it is; grids that refinement could take
// beyond the limit of control grids are refused; inputs within the budget convert.
#include <gtest/gtest.h>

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

const std::string kBudget = "more than the run budget of 4000000 stored values.";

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
      {"ten stages, each within the budget on its own",
       [](auto& in) {
         in.runningMode = Mode::SIMULATION;
         in.stages[0].integrator.plotGridResolution = 250000;
         in.stages.assign(10, in.stages[0]);
       },
       "stages[0].integrator.plotGridResolution is 250000: ", "x at least 1 state", 0},
      {"a simulation on a grid of the most intervals a grid may have, with the model's two states",
       [](auto& in) {
         in.runningMode = Mode::SIMULATION;
         u(in).grids = {uniformGrid(1000000)};
       },
       "stages[0].integrator.parameters[0] 'u': grids[0] has 1000000 intervals: ", "x 2 states", 1},
      {"a path constraint on every point of a grid of 2100 decision variables",
       [](auto& in) {
         u(in).grids = {uniformGrid(2100)};
         in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
       },
       "stages[0].optimizer.constraints: the run would store about ",
       "constraint values with sensitivities to 2101 parameters", 0},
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
      {"a path constraint on every point of a grid of 1000 decision variables",
       [](auto& in) {
         u(in).grids = {uniformGrid(1000)};
         in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::PATH));
       }},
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
  // A simulation whose estimate grows by the two states of the plant and their adjoints per plot
  // grid point.
  UserInput::Input input = unloaded(Mode::SIMULATION);
  unsigned resolution = 1;
  input.stages[0].integrator.plotGridResolution = resolution;
  const std::uint64_t base = runbudget::estimateStoredValues(runbudget::shapeOf(input, {2}));
  input.stages[0].integrator.plotGridResolution = 2;
  const std::uint64_t perPoint = runbudget::estimateStoredValues(runbudget::shapeOf(input, {2})) - base;
  ASSERT_EQ(perPoint, 4u);
  // base + (r - 1) * 4 == budget.
  ASSERT_EQ((runbudget::maxStoredValues - base) % 4, 0u);
  resolution = static_cast<unsigned>((runbudget::maxStoredValues - base) / 4 + 1);
  input.stages[0].integrator.plotGridResolution = resolution;
  ASSERT_EQ(runbudget::estimateStoredValues(runbudget::shapeOf(input, {2})), runbudget::maxStoredValues);
  Converted atBudget;
  EXPECT_NO_THROW(atBudget.convert(input));

  input.stages[0].integrator.explicitPlotGrid = {0.5};
  Converted beyond;
  const std::string message = messageOf<InputException>([&] { beyond.convert(input); });
  EXPECT_NE(message.find("the run would store about 4000004 values"), std::string::npos) << message;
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
} // namespace run_budget_test
