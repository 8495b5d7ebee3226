// The run budget over real runs: the estimate bounds what a run holds, every number of its output
// counted from the output itself, within a factor of two, from small shapes to shapes near the
// budget, and so does the estimate of each run of an adaptive loop; runs beyond the budget end
// FAILED before a model is loaded; file channels that cannot write keep the run's result and are
// warned about once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BudgetShapes.hpp"
#include "RunLogger.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/FileChannel.hpp"
#include "foundation/RunBudget.hpp"
#include "model/InputException.hpp"
#include "problems/ExampleProblems.hpp"

namespace run_budget_driver_test
{
namespace
{
using dtest::modelDir;
using dtest::RunLogger;
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using Mode = UserInput::Input::RunningMode;
using Order = UserInput::IntegratorInput::IntegrationOrder;

std::uint64_t rows(const std::vector<std::vector<double>>& matrix)
{
  std::uint64_t n = 0;
  for (const auto& row : matrix) {
    n += row.size();
  }
  return n;
}

// A sensitivity record: its values and the labels of its columns and rows.
template <typename Sensitivity>
std::uint64_t sensitivityNumbers(const Sensitivity& sensitivity)
{
  return rows(sensitivity.values) + sensitivity.mapParamsCols.size() + sensitivity.mapConstrRows.size();
}

template <typename Grid>
std::uint64_t trajectoryNumbers(const Grid& grid)
{
  return grid.timePoints.size() + grid.values.size();
}

// The numbers of an output by their kind, and what they cost in stored values.
struct Numbers
{
  std::uint64_t trajectories = 0; // with the parameter and constraint grids
  std::uint64_t sensitivities = 0; // with their labels
  std::uint64_t secondOrder = 0;
  Numbers& operator+=(const Numbers& other)
  {
    trajectories += other.trajectories;
    sensitivities += other.sensitivities;
    secondOrder += other.secondOrder;
    return *this;
  }
  std::uint64_t all() const { return trajectories + sensitivities + secondOrder; }
  std::uint64_t bytes() const
  {
    return trajectories * runbudget::bytesPerStoredValue + sensitivities * runbudget::bytesPerSensitivityNumber +
           secondOrder * runbudget::bytesPerSecondOrderNumber;
  }
};

std::uint64_t storedValuesOf(std::uint64_t bytes)
{
  return (bytes + runbudget::bytesPerStoredValue - 1) / runbudget::bytesPerStoredValue;
}

// The trajectories of the states and their adjoints, with their time points; the second-order
// adjoints.
template <typename IntegratorStage>
Numbers trajectoryNumbersOf(const IntegratorStage& integrator)
{
  Numbers n;
  n.secondOrder = trajectoryNumbers(integrator.adjoints2ndOrder);
  for (const auto& state : integrator.states) {
    n.trajectories += trajectoryNumbers(state.grid);
  }
  for (const auto& adjoint : integrator.adjoints) {
    n.trajectories += trajectoryNumbers(adjoint);
  }
  return n;
}

// The parameter grids (of a user output with their bounds) and their sensitivities.
template <typename Parameters>
Numbers parameterNumbers(const Parameters& parameters)
{
  Numbers n;
  for (const auto& parameter : parameters) {
    for (const auto& grid : parameter.grids) {
      n.trajectories += grid.timePoints.size() + grid.values.size() + grid.lagrangeMultipliers.size();
      if constexpr (requires { grid.lowerBounds; }) {
        n.trajectories += grid.lowerBounds.size() + grid.upperBounds.size();
      }
      for (const auto& sensitivity : grid.firstSensitivities) {
        n.sensitivities += sensitivityNumbers(sensitivity);
      }
    }
  }
  return n;
}

template <typename SecondOrder>
std::uint64_t secondOrderNumbers(const SecondOrder& secondOrder)
{
  return secondOrder.indicesHessian.size() + rows(secondOrder.values) + rows(secondOrder.constParamHessian) +
         rows(secondOrder.compositeAdjoints);
}

std::uint64_t constraintNumbers(const UserOutput::ConstraintOutput& constraint)
{
  std::uint64_t n = 0;
  for (const auto& grid : constraint.grids) {
    n += grid.timePoints.size() + grid.values.size() + grid.lagrangeMultiplier.size();
  }
  return n;
}

template <typename Constraints>
std::uint64_t constraintNumbers(const Constraints& constraints)
{
  std::uint64_t n = 0;
  for (const auto& constraint : constraints) {
    n += constraintNumbers(constraint);
  }
  return n;
}

// Every number of a user output by its kind: the trajectories of the states and their adjoints
// with their time points, the parameter and constraint grids, the sensitivities with the labels of
// their rows and columns, the second-order output, and the same of every output of its history.
// Of a run output likewise, a constraint record with its time point, value and multiplier, and the
// optimizer's decision variables and multipliers.
template <typename Output>
Numbers numbersIn(const Output& out)
{
  constexpr bool user = std::is_same_v<Output, UserOutput::Output>;
  Numbers n;
  for (const auto& stage : out.stages) {
    const auto& integrator = stage.integrator;
    const auto& optimizer = stage.optimizer;
    n += trajectoryNumbersOf(integrator);
    n += parameterNumbers(integrator.durations);
    if constexpr (user) {
      n += parameterNumbers(integrator.parameters);
      n.trajectories += stage.stageGrid.size() + constraintNumbers(optimizer.objective) +
                        constraintNumbers(optimizer.nonlinearConstraints) +
                        constraintNumbers(optimizer.linearConstraints);
    } else {
      n += parameterNumbers(integrator.controls);
      n += parameterNumbers(integrator.initials);
      n.trajectories += 3 * (1 + optimizer.nonlinearConstraints.size() + optimizer.linearConstraints.size());
    }
    for (const auto& objective : optimizer.customObjectives) {
      n.trajectories += 1;
      n.sensitivities += sensitivityNumbers(objective.firstSensitivity);
    }
  }
  const auto& optimizer = out.optimizerOutput;
  if constexpr (user) {
    n.trajectories += constraintNumbers(optimizer.globalConstraints) + constraintNumbers(optimizer.linearConstraints);
  } else {
    n.trajectories +=
        optimizer.lagrangeMultipliers.size() + optimizer.decVarValues.size() + optimizer.decVarMultipliers.size();
  }
  n.secondOrder += secondOrderNumbers(optimizer.secondOrder);
  for (const auto& entry : out.solutionHistory) {
    n += numbersIn(entry);
  }
  return n;
}

std::vector<std::uint64_t> statesOf(const UserOutput::Output& out)
{
  std::vector<std::uint64_t> states;
  for (const auto& stage : out.stages) {
    states.push_back(stage.integrator.states.size());
  }
  return states;
}

UserInput::Input car(unsigned intervals, unsigned stages = 1)
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), intervals, stages);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  return input;
}

UserInput::Input inMode(UserInput::Input input, Mode mode, Order order)
{
  input.runningMode = mode;
  input.integratorInput.order = order;
  return input;
}

// The car on `intervals` intervals, its grid adapted by wavelets up to `maxLevel` in up to three
// runs.
UserInput::Input carAdaptation(unsigned intervals, int maxLevel)
{
  UserInput::Input input = car(intervals);
  auto& adapt = input.stages[0].integrator.parameters[0].grids[0].adapt;
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
  adapt.maxAdaptSteps = 3;
  adapt.adaptWave.maxRefinementLevel = maxLevel;
  adapt.adaptWave.minRefinementLevel = 2;
  return input;
}

UserInput::ConstraintInput speedLimit()
{
  UserInput::ConstraintInput speed("v", UserInput::ConstraintInput::PATH);
  speed.lowerBound = -1.0;
  speed.upperBound = 15.5;
  return speed;
}

// The lag chain of 30 states on `stages` stages of one time unit, u and w each piecewise constant
// on `intervals` intervals of every stage, the cost as objective.
UserInput::Input lagChain(unsigned intervals, unsigned stages)
{
  std::vector<UserInput::StageInput> list;
  for (unsigned s = 0; s < stages; ++s) {
    const bool last = s + 1 == stages;
    list.push_back(examples::stage(modelDir() + "/liblag_chain.so", examples::fixedDuration(1.0),
                                   {examples::profile("u", 0.0, 1.0, 0.5, intervals, 1.0),
                                    examples::profile("w", 0.0, 1.0, 0.5, intervals, 1.0)},
                                   "cost", {examples::unbounded("x0")}, last));
    list.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(list), UserInput::Input::SINGLE_SHOOTING);
  examples::useZoltAndIpopt(input, 1e-6, 1e-6);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  input.optimizerInput.optimizerOptions["max_iter"] = "3";
  return input;
}

// What a run holds, in stored values: every number of its user output at the cost of its kind,
// and the numbers its run output holds beyond them at theirs, counted on a run of the same problem
// input.
std::uint64_t heldBy(const UserInput::Input& input, const UserOutput::Output& out)
{
  RunLogger log({0});
  const RuvoOutput::Output run = runProblem(createProblemInput(input, log.logger), log.logger);
  const std::uint64_t all = numbersIn(run).all();
  const std::uint64_t user = numbersIn(convertRuvoOutput(input, run, log.logger)).all();
  return storedValuesOf(numbersIn(out).bytes() + (all > user ? (all - user) * runbudget::bytesPerRunOutputNumber : 0));
}
} // namespace

TEST(RunBudget, TheEstimateBoundsWhatARunHoldsWithinAFactorOfTwo)
{
  struct Case
  {
    const char* what;
    std::function<UserInput::Input()> input;
    // The least estimate of the shape: the large ones reach a good part of the budget.
    std::uint64_t atLeast = 0;
  };
  const std::vector<Case> cases = {
      {"a zeroth-order simulation on a plot grid",
       [] {
         UserInput::Input in = inMode(car(8), Mode::SIMULATION, Order::ZEROTH);
         in.stages[0].integrator.plotGridResolution = 2000;
         return in;
       }},
      {"sensitivity integration on a plot grid",
       [] {
         UserInput::Input in = car(8);
         in.runningMode = Mode::SENSITIVITY_INTEGRATION;
         in.stages[0].integrator.plotGridResolution = 50;
         return in;
       }},
      {"single shooting with a final integration on a plot grid",
       [] {
         UserInput::Input in = car(12);
         in.stages[0].integrator.plotGridResolution = 100;
         return in;
       }},
      {"single shooting with a path constraint",
       [] {
         UserInput::Input in = car(12);
         in.stages[0].optimizer.constraints.push_back(speedLimit());
         return in;
       }},
      {"a path constraint on a long grid",
       [] {
         UserInput::Input in = car(400);
         in.runningMode = Mode::SENSITIVITY_INTEGRATION;
         in.stages[0].optimizer.constraints.push_back(speedLimit());
         return in;
       }},
      {"adjoints", [] {
         UserInput::Input in = car(12);
         in.integratorInput.order = Order::FIRST_REVERSE;
         return in;
       }},
      {"adjoints of many states with error-controlled sensitivities on a plot grid",
       [] {
         UserInput::Input in = inMode(lagChain(10, 1), Mode::SENSITIVITY_INTEGRATION, Order::FIRST_REVERSE);
         in.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
         in.stages[0].integrator.plotGridResolution = 60;
         return in;
       }},
      {"three stages", [] { return car(12, 3); }},
      {"multiple shooting", [] {
         UserInput::Input in = car(12, 3);
         in.runningMode = Mode::MULTIPLE_SHOOTING;
         return in;
       }},
      {"multiple shooting of many states on many nodes", [] {
         UserInput::Input in = lagChain(1, 12);
         in.runningMode = Mode::MULTIPLE_SHOOTING;
         return in;
       }},
      {"two controls on one long grid, simulated",
       [] { return inMode(lagChain(3000, 1), Mode::SIMULATION, Order::ZEROTH); }},
      {"two controls on one grid with a path constraint", [] {
         UserInput::Input in = lagChain(150, 1);
         in.runningMode = Mode::SENSITIVITY_INTEGRATION;
         in.stages[0].optimizer.constraints.push_back(UserInput::ConstraintInput("x3", UserInput::ConstraintInput::PATH));
         return in;
       }},
      {"parameters of every kind, a point constraint and an explicit plot grid", [] {
         UserInput::Input in = lagChain(6, 1);
         auto& stage = in.stages[0];
         stage.integrator.duration = examples::freeDuration(1.0, 0.5, 2.0);
         auto& u = stage.integrator.parameters[0];
         u.grids[0].type = UserInput::ParameterGridInput::PIECEWISE_LINEAR;
         u.grids[0].values.push_back(0.5);
         u.grids[0].pcresolution = 3;
         u.grids[0].lowerBounds.assign(7, 0.0);
         u.grids[0].upperBounds.assign(7, 1.0);
         UserInput::ParameterInput w("w", UserInput::ParameterInput::TIME_INVARIANT, UserInput::ParameterInput::FULL);
         w.lowerBound = 0.0;
         w.upperBound = 1.0;
         w.value = 0.5;
         stage.integrator.parameters[1] = w;
         UserInput::ParameterInput x1("x1", UserInput::ParameterInput::INITIAL, UserInput::ParameterInput::FULL);
         x1.lowerBound = 0.0;
         x1.upperBound = 1.0;
         stage.integrator.parameters.push_back(x1);
         stage.integrator.explicitPlotGrid = {0.05, 0.1, 0.15};
         UserInput::ConstraintInput point("x2", UserInput::ConstraintInput::POINT);
         point.timePoint = 0.37;
         stage.optimizer.constraints.push_back(point);
         stage.optimizer.constraints.push_back(UserInput::ConstraintInput("x4", UserInput::ConstraintInput::PATH));
         return in;
       }},
      {"a control of the first stage only, carried into the later ones", [] {
         UserInput::Input in = lagChain(5, 3);
         for (std::size_t s = 1; s < in.stages.size(); ++s) {
           in.stages[s].integrator.parameters.erase(in.stages[s].integrator.parameters.begin());
         }
         in.stages[2].optimizer.constraints.push_back(UserInput::ConstraintInput("x1", UserInput::ConstraintInput::PATH));
         return in;
       }},
      // Many stages, each with the controls of its own: a stage's output holds its plot points, not
      // the earlier stages' parameters at each of them.
      {"many stages of many controls on plot grids, simulated",
       [] {
         UserInput::Input in = inMode(lagChain(10, 12), Mode::SIMULATION, Order::ZEROTH);
         for (auto& stage : in.stages) {
           stage.integrator.plotGridResolution = 400;
         }
         return in;
       }},
      {"many stages of many controls on plot grids with sensitivities",
       [] {
         UserInput::Input in = inMode(lagChain(10, 8), Mode::SENSITIVITY_INTEGRATION, Order::FIRST_FORWARD);
         for (auto& stage : in.stages) {
           stage.integrator.plotGridResolution = 200;
         }
         return in;
       }},
      {"second order with many parameters", [] { return inMode(car(150), Mode::SIMULATION, Order::SECOND_REVERSE); }},
      {"second order over three stages", [] { return inMode(car(30, 3), Mode::SIMULATION, Order::SECOND_REVERSE); }},
      // Refined up to the finest grid the options allow.
      {"grid adaptation", [] { return carAdaptation(8, 3); }},
      // Large shapes: trajectories of many states near the budget, and sensitivities of a path
      // constraint at an eighth of it (their cost grows with the square of the grid).
      {"many states on a plot grid near the budget, simulated",
       [] {
         UserInput::Input in = inMode(lagChain(1, 1), Mode::SIMULATION, Order::ZEROTH);
         in.stages[0].integrator.plotGridResolution = 40000;
         return in;
       },
       runbudget::maxStoredValues / 2},
      {"sensitivities of a path constraint on a grid of a thousand intervals",
       [] {
         UserInput::Input in = car(1000);
         in.runningMode = Mode::SENSITIVITY_INTEGRATION;
         in.stages[0].optimizer.constraints.push_back(speedLimit());
         return in;
       },
       runbudget::maxStoredValues / 8},
  };
  for (const Case& c : cases) {
    const UserInput::Input input = c.input();
    RunLogger log({0});
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_NE(out.optimizerOutput.resultFlag, Flag::FAILED) << c.what << "\n" << log.text(0);
    const std::uint64_t held = heldBy(input, out);
    const std::uint64_t estimate = runbudget::estimateStoredValues(runbudget::shapeOf(input, statesOf(out)));
    EXPECT_GE(estimate, held) << c.what;
    // An upper estimate, not a wild one.
    EXPECT_LE(estimate, 2 * held) << c.what << ": estimate " << estimate << ", held " << held;
    EXPECT_GE(estimate, c.atLeast) << c.what;
    EXPECT_LE(estimate, runbudget::maxStoredValues) << c.what;
  }
}

// An adaptive loop checks each next run against the budget on the problem input it makes for
// it: that estimate bounds the output of the run within a factor of two.
TEST(RunBudget, TheEstimateOfEachRunOfAnAdaptiveLoopBoundsItsOutput)
{
  struct Case
  {
    const char* what;
    std::function<UserInput::Input()> input;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"grid adaptation", [] { return carAdaptation(4, 5); }, 3},
      {"structure detection",
       [] {
         UserInput::Input in({examples::stage(modelDir() + "/libswitch_time.so", examples::fixedDuration(2.0),
                                              {examples::profile("u", 0.0, 1.0, 0.5, 8, 2.0)}, "J",
                                              {examples::unbounded("tau")})},
                             Mode::SINGLE_SHOOTING);
         examples::useZoltAndIpopt(in, 1e-8, 1e-8);
         in.optimizerInput.optimizerOptions["print_level"] = "0";
         in.optimizerInput.optimizerOptions["sb"] = "yes";
         in.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::STRUCTURE_DETECTION;
         in.stages[0].optimizer.structureDetection.maxStructureSteps = 3;
         return in;
       },
       2},
  };
  for (const Case& c : cases) {
    const UserInput::Input input = c.input();
    RunLogger log({0});
    const RuvoOutput::Output run = runProblem(createProblemInput(input, log.logger), log.logger);
    ASSERT_GE(run.solutionHistory.size(), c.runs) << c.what << "\n" << log.text(0);
    ASSERT_EQ(run.problemInputHistory.size(), run.solutionHistory.size()) << c.what;
    for (std::size_t k = 0; k < run.solutionHistory.size(); ++k) {
      const std::uint64_t held = storedValuesOf(numbersIn(run.solutionHistory[k]).bytes());
      // The loop counts the outputs it keeps as the estimate counts them.
      EXPECT_EQ(runbudget::storedValues(run.solutionHistory[k]), held) << c.what << ", run " << k;
      const std::uint64_t estimate = runbudget::estimateStoredValues(runbudget::shapeOf(run.problemInputHistory[k]));
      EXPECT_GE(estimate, held) << c.what << ", run " << k;
      EXPECT_LE(estimate, 2 * held) << c.what << ", run " << k << ": estimate " << estimate << ", held " << held;
    }
  }
}

// The shapes the budget was measured on (bench/budget_peaks, the larger of the resident peak and
// the peak of what the run allocates, the output JSON document rendered): the estimate bounds each
// peak within a factor of two, and the shapes whose peak fits the budget are accepted, the others
// refused, by their estimates alone (the models are not loaded).
TEST(RunBudget, TheMeasuredShapesAreAcceptedWhereTheirPeakFitsTheBudget)
{
  using namespace budgetshapes;
  const std::string models = modelDir();
  struct Case
  {
    const char* what;
    std::function<UserInput::Input()> input;
    std::uint64_t states;
    double peakMegabytes;
    std::string refusal; // how the refusal begins; empty: accepted
  };
  const std::vector<Case> cases = {
      {"20001 states x 500 parameters by forward sensitivities", [&] { return wide(models, false); }, wideStates,
       1508, ""},
      {"the same by reverse sweeps with 40 endpoint constraints", [&] { return wide(models, true); }, wideStates, 481,
       ""},
      {"two controls on one grid of 570000 intervals, simulated", [&] { return twoControls(models, 570000); },
       controlsStates, 1932, ""},
      {"101 states on 60 shooting nodes", [&] { return shooting(models, 60); }, rdStates, 1460, ""},
      {"a path constraint on 2800 intervals", [&] { return carPath(models, 2800); }, carStates, 3853,
       "stages[0].optimizer.constraints: the run would store about "},
      {"a path constraint on 2100 intervals", [&] { return carPath(models, 2100); }, carStates, 2006,
       "stages[0].optimizer.constraints: the run would store about "},
      {"second order on 2545 intervals", [&] { return carSecondOrder(models, 2545); }, carStates, 918, ""},
      {"a reverse sweep with sensitivities, 101 states on 1450 intervals",
       [&] { return reverseWithSensitivities(models, 1450); }, rdStates, 1515, ""},
      {"a plot grid of 900000 points", [&] { return carPlot(models, 900000); }, carStates, 2244,
       "stages[0].integrator.plotGridResolution is 900000: the run would store about "},
  };
  const double budgetMegabytes =
      static_cast<double>(runbudget::maxStoredValues) * static_cast<double>(runbudget::bytesPerStoredValue) / 1e6;
  for (const Case& c : cases) {
    EXPECT_EQ(c.refusal.empty(), c.peakMegabytes <= budgetMegabytes) << c.what;
    const UserInput::Input input = c.input();
    const std::vector<std::uint64_t> states(input.stages.size(), c.states);
    const double estimate =
        static_cast<double>(runbudget::estimateStoredValues(runbudget::shapeOf(input, states))) *
        static_cast<double>(runbudget::bytesPerStoredValue) / 1e6;
    EXPECT_GE(estimate, c.peakMegabytes) << c.what;
    EXPECT_LE(estimate, 2 * c.peakMegabytes) << c.what << ": estimate " << estimate << " MB";
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(runbudget::checkRunBudget(input, states)) << c.what;
      continue;
    }
    try {
      runbudget::checkRunBudget(input, states);
      ADD_FAILURE() << c.what << " is accepted";
    } catch (const InputException& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.substr(0, c.refusal.size()), c.refusal) << c.what << ": " << message;
    }
  }
}

TEST(RunBudget, RunsBeyondTheBudgetEndFailedBeforeTheirModelsAreLoaded)
{
  struct Case
  {
    const char* what;
    std::function<void(UserInput::Input&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ten plot grids of a million points",
       [](auto& in) {
         for (auto& stage : in.stages) {
           stage.integrator.plotGridResolution = 1000000;
         }
       },
       "stages[9].integrator.plotGridResolution is 1000000: the run would store about "},
      {"ten stages of 100000 intervals",
       [](auto& in) {
         for (auto& stage : in.stages) {
           stage.integrator.parameters[0] = examples::profile("a", -3.0, 3.0, 0.0, 100000, 3.0);
         }
       },
       "stages[9].optimizer.constraints: the run would store about "},
  };
  for (const Case& c : cases) {
    UserInput::Input input = car(10, 10);
    c.spoil(input);
    RunLogger log({0});
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << c.what;
    EXPECT_TRUE(out.stages.empty()) << c.what;
    EXPECT_NE(log.text(0).find("exception thrown in input section\n" + c.message), std::string::npos)
        << c.what << "\n" << log.text(0);
    EXPECT_NE(log.text(0).find("more than the run budget of " + std::to_string(runbudget::maxStoredValues) +
                               " stored values."),
              std::string::npos)
        << c.what;
    // No model was loaded, so none was run.
    EXPECT_EQ(log.count(0, "Rhs calls"), 0u) << c.what;
    EXPECT_EQ(input.stages[0].esoPtr, nullptr) << c.what;
  }
}

namespace
{
// Keeps each message with its level, whatever the level.
class LevelChannel : public OutputChannel
{
public:
  using OutputChannel::print;
  void print(const std::string& text) override { messages.push_back({text, SILENT}); }
  void print(const std::string& text, VerbosityLevel level) override { messages.push_back({text, level}); }
  void flush() override {}
  std::size_t count(const std::string& part, VerbosityLevel level) const
  {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      return m.second == level && m.first.find(part) != std::string::npos;
    }));
  }
  std::vector<std::pair<std::string, VerbosityLevel>> messages;
};
} // namespace

TEST(RunBudget, FileChannelsThatCannotWriteKeepTheRunsResultAndAreWarnedAboutOnce)
{
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "ruvo_no_such_folder" / "out.json";
  struct Case
  {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {missing.string(), "cannot be opened: No such file or directory"},
      {std::filesystem::temp_directory_path().string(), "cannot be opened: Is a directory"},
      {"/dev/full", "cannot be written: No space left on device"},
  };
  const UserInput::Input input = car(8);
  RunLogger reference;
  const UserOutput::Output expected = runRuvo(input, reference.logger);
  ASSERT_EQ(expected.optimizerOutput.resultFlag, Flag::OK);
  for (const Case& c : cases) {
    for (int channel : {5, 7}) {
      auto log = std::make_shared<LevelChannel>();
      auto logger = std::make_shared<Logger>();
      logger->setLoggingChannel(0, log);
      logger->setLoggingChannel(channel, std::make_shared<FileChannel>(c.path));
      const UserOutput::Output out = runRuvo(input, logger);
      EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << c.path;
      EXPECT_EQ(out.stages.at(0).integrator.states, expected.stages.at(0).integrator.states) << c.path;
      const std::string warning = "Warning: the file \"" + c.path + "\" of channel " + std::to_string(channel) + " " +
                                  c.reason + "; what is sent to that channel is lost.\n";
      EXPECT_EQ(log->count(warning, OutputChannel::WARNING), 1u) << c.path << ", channel " << channel;
      EXPECT_EQ(log->count("Warning: the file", OutputChannel::WARNING), 1u) << c.path << ", channel " << channel;
    }
  }
}
} // namespace run_budget_driver_test
