// Adaptive runs through runRuvo on problems with closed-form optima whose optimal control
// switches between the points of the initial grid: grid adaptation, structure detection,
// adapt-structure, two stages, and a run whose later step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "AdaptationTestSupport.hpp"
#include "adaptation/AdaptiveStrategies.hpp"
#include "driver/OptimizerFactory.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using Solver = UserInput::OptimizerInput::OptimizerType;
using Strategy = UserInput::AdaptationOptions::AdaptiveStrategy;
const double kSwitch = std::sqrt(2.0);

struct RunLog
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<atest::LevelCapture> channel = std::make_shared<atest::LevelCapture>();
  RunLog() { logger->setLoggingChannel(0, channel); }
  std::size_t count(std::string const& part) const
  {
    std::size_t n = 0;
    for (auto const& m : channel->messages) {
      n += m.first.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Rows of the optimization overview table.
  std::size_t overviewRows() const
  {
    for (auto const& m : channel->messages) {
      if (m.first.rfind("step  CPU time", 0) == 0) {
        return static_cast<std::size_t>(std::count(m.first.begin(), m.first.end(), '\n')) - 1;
      }
    }
    return 0;
  }
};

void useSolver(UserInput::Input& input, Solver solver)
{
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  input.optimizerInput.type = solver;
  if (solver == UserInput::OptimizerInput::IPOPT) {
    // Controls that end on their bounds, as the switching-function refinement expects them.
    input.optimizerInput.optimizerOptions["bound_relax_factor"] = "0";
    input.optimizerInput.optimizerOptions["honor_original_bounds"] = "yes";
  }
  if (solver == UserInput::OptimizerInput::SLSQP) {
    input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-12"}, {"xtol_rel", "1e-10"}, {"maxeval", "2000"}};
  }
}

// Minimise J(T) for J' = (t - sqrt(2)) u, u in [0, 1], on [0, 2] over `stages` equal stages with
// `intervals` piecewise-constant intervals each: u = 1 before sqrt(2), 0 after, J = -1.
UserInput::Input switchTime(unsigned intervals, unsigned stages = 1)
{
  std::vector<UserInput::StageInput> list;
  for (unsigned s = 0; s < stages; ++s) {
    const bool last = s + 1 == stages;
    const double length = 2.0 / stages;
    list.push_back(examples::stage(kelm_fixtures::modelPath("switch_time"), examples::fixedDuration(length),
                                   {examples::profile("u", 0.0, 1.0, 0.5, intervals, length)}, "J",
                                   {examples::unbounded("tau")}, last));
    list.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(list), UserInput::Input::SINGLE_SHOOTING);
  input.optimizerInput.adaptationOptions.adaptationThreshold = 1e-12;
  return input;
}

void adaptBySwitchingFunction(UserInput::Input& input, unsigned steps)
{
  for (auto& stage : input.stages) {
    auto& adapt = stage.integrator.parameters[0].grids[0].adapt;
    adapt.adaptType = UserInput::AdaptationInput::SWITCHING_FUNCTION;
    adapt.maxAdaptSteps = steps;
  }
}

// The optimal error of J on a uniform grid of n intervals over [0, 2]: the interval around
// sqrt(2) takes the better of both bounds.
double uniformError(unsigned n)
{
  const double h = 2.0 / n;
  const double a = std::floor(kSwitch / h) * h;
  const double b = a + h;
  return std::min((kSwitch - a) * (kSwitch - a), (b - kSwitch) * (b - kSwitch)) / 2.0;
}

std::vector<double> stageTimes(UserOutput::ParameterGridOutput const& grid, double offset)
{
  std::vector<double> t;
  for (double p : grid.timePoints) {
    t.push_back(offset + p * grid.duration);
  }
  return t;
}
} // namespace

TEST(AdaptiveRun, GridAdaptationRefinesAtTheSwitch)
{
  for (Solver solver : {UserInput::OptimizerInput::SLSQP, UserInput::OptimizerInput::IPOPT}) {
    UserInput::Input input = switchTime(8);
    useSolver(input, solver);
    adaptBySwitchingFunction(input, 4);
    input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
    RunLog log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << solver << log.channel->joined();
    const std::size_t steps = out.solutionHistory.size();
    EXPECT_GE(steps, 2u) << solver;
    EXPECT_LE(steps, 4u) << solver;
    EXPECT_EQ(log.count("     Grid refinement step "), steps) << solver;
    EXPECT_EQ(log.overviewRows(), steps) << solver;
    for (std::size_t k = 0; k < steps; ++k) {
      EXPECT_TRUE(out.solutionHistory[k].solutionHistory.empty());
    }

    const auto& grid = out.stages[0].integrator.parameters[0].grids[0];
    const std::vector<double> t = stageTimes(grid, 0.0);
    const unsigned n = static_cast<unsigned>(t.size() - 1);
    const double error = out.optimizerOutput.objVal - (-1.0);
    std::string times;
    for (double x : t) {
      times += std::to_string(x) + " ";
    }
    for (auto const& h : out.solutionHistory) {
      for (double x : h.stages[0].integrator.parameters[0].grids[0].timePoints) times += " h" + std::to_string(x);
      for (double x : h.stages[0].integrator.parameters[0].grids[0].values) times += " v" + std::to_string(x);
      times += " |";
    }
    SCOPED_TRACE("grid " + times + "\n" + log.channel->joined());
    EXPECT_GE(error, -1e-8) << solver;
    EXPECT_LT(error, uniformError(n)) << solver << " with " << n << " intervals";
    // Better than the initial uniform grid, with a grid point closer to the switch than any of
    // the initial points (the nearest was 1.5).
    EXPECT_LT(error, uniformError(8)) << solver;
    double nearest = 1.0;
    for (double x : t) {
      nearest = std::min(nearest, std::fabs(x - kSwitch));
    }
    EXPECT_LT(nearest, 1.5 - kSwitch) << solver;
  }
}

TEST(AdaptiveRun, StructureDetectionFindsTheSwitchingTime)
{
  for (Solver solver : {UserInput::OptimizerInput::SLSQP, UserInput::OptimizerInput::IPOPT}) {
    UserInput::Input input = switchTime(8);
    useSolver(input, solver);
    input.stages[0].optimizer.structureDetection.maxStructureSteps = 3;
    input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::STRUCTURE_DETECTION;
    RunLog log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << solver << log.channel->joined();
    EXPECT_EQ(out.solutionHistory.size(), 3u) << solver;
    EXPECT_EQ(log.count("    Structure detection step "), 3u) << solver;
    // Two arcs: u = 1 up to the switch, u = 0 after it, both fixed, their durations optimized.
    const auto& grids = out.stages[0].integrator.parameters[0].grids;
    ASSERT_EQ(grids.size(), 2u) << solver;
    EXPECT_EQ(grids[0].values, (std::vector<double>{1.0})) << solver;
    EXPECT_EQ(grids[1].values, (std::vector<double>{0.0})) << solver;
    EXPECT_TRUE(grids[0].isFixed && grids[1].isFixed) << solver;
    EXPECT_NEAR(grids[0].duration, kSwitch, 1e-6) << solver;
    EXPECT_NEAR(out.optimizerOutput.objVal, -1.0, 1e-9) << solver;
  }
}

TEST(AdaptiveRun, AdaptStructureRunsBothPhases)
{
  UserInput::Input input = switchTime(6);
  useSolver(input, UserInput::OptimizerInput::SLSQP);
  adaptBySwitchingFunction(input, 3);
  input.stages[0].optimizer.structureDetection.maxStructureSteps = 2;
  input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPT_STRUCTURE;
  RunLog log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.channel->joined();
  const std::size_t gridRuns = log.count("     Adaptive Grid Refinement step ");
  const std::size_t structureRuns = log.count("     Structure detection step ");
  EXPECT_GE(gridRuns, 2u);
  EXPECT_EQ(structureRuns, 2u);
  EXPECT_EQ(log.count("\nBeginning structure detection loop\n"), 1u);
  EXPECT_EQ(log.count("     Structure detection step 1  \n"), 1u); // numbering restarts
  EXPECT_EQ(out.solutionHistory.size(), gridRuns + structureRuns);
  const auto& grids = out.stages[0].integrator.parameters[0].grids;
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_NEAR(grids[0].duration, kSwitch, 1e-6);
}

TEST(AdaptiveRun, TwoStagesAdaptTheirOwnGrids)
{
  // The switch lies in the second stage, at sqrt(2) - 1 of its time.
  UserInput::Input input = switchTime(4, 2);
  useSolver(input, UserInput::OptimizerInput::SLSQP);
  adaptBySwitchingFunction(input, 3);
  input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
  RunLog log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.channel->joined();
  ASSERT_GE(out.solutionHistory.size(), 2u);
  ASSERT_EQ(out.stages.size(), 2u);
  // Stage 1 lies at the upper bound throughout: its intervals merged into one.
  const auto& first = out.stages[0].integrator.parameters[0].grids[0];
  EXPECT_EQ(first.timePoints, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(first.values, (std::vector<double>{1.0}));
  // Stage 2 refined at its switch: a point closer to it than the initial ones (1.25 and 1.5).
  const auto& second = out.stages[1].integrator.parameters[0].grids[0];
  double nearest = 1.0;
  for (double x : stageTimes(second, 1.0)) {
    nearest = std::min(nearest, std::fabs(x - kSwitch));
  }
  EXPECT_LT(nearest, 1.5 - kSwitch);
  EXPECT_LT(out.optimizerOutput.objVal + 1.0, uniformError(8));
}

TEST(AdaptiveRun, FailureInALaterStepKeepsTheFinishedRuns)
{
  // A grid adaptation whose optimizer for the second run breaks down.
  class BreaksAfterFirstRun : public RuvoGridAdaptation
  {
  public:
    using RuvoGridAdaptation::RuvoGridAdaptation;
    mutable int built = 0;

  protected:
    std::unique_ptr<GenericOptimizer> createOptimizer(FactoryInput::OptimizerInput const&) const override
    {
      ++built;
      return std::make_unique<atest::ThrowingOptimizer>();
    }
  };
  UserInput::Input input = switchTime(8);
  useSolver(input, UserInput::OptimizerInput::SLSQP);
  adaptBySwitchingFunction(input, 3);
  input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
  atest::Capture log;
  const ProblemInput problem = createProblemInput(input, log.logger);
  OptimizerFactory factory;
  std::shared_ptr<GenericOptimizer> first(factory.createGenericOptimizer(problem.optimizerInput));
  BreaksAfterFirstRun loop(first, problem);
  loop.setLogger(log.logger);
  RuvoOutput::Output output;
  ASSERT_NO_THROW(loop.run(output));
  EXPECT_EQ(loop.built, 1);
  EXPECT_EQ(output.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED);
  ASSERT_EQ(output.solutionHistory.size(), 1u);
  ASSERT_EQ(output.problemInputHistory.size(), 1u);
  EXPECT_EQ(output.solutionHistory[0].optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  // The output carries the finished run's results.
  EXPECT_NEAR(output.optimizerOutput.objVal, output.solutionHistory[0].optimizerOutput.objVal, 0.0);
  EXPECT_FALSE(output.stages.empty());
  EXPECT_TRUE(log.channel->has("Adaptive step 2 failed: the optimizer broke down", OutputChannel::ERROR));

  // A failure of the very first run has nothing to keep: it passes on.
  BreaksAfterFirstRun broken(std::make_shared<atest::ThrowingOptimizer>(), problem);
  RuvoOutput::Output none;
  EXPECT_THROW(broken.run(none), std::runtime_error);
}
