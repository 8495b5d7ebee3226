// Adaptive runs through runRuvo on problems with closed-form optima whose optimal control
// switches between the points of the initial grid (a bang-bang control switching at sqrt(2), and a
// control that runs at its bound until a path constraint becomes active at 1/sqrt(2)): grid
// adaptation, structure detection, adapt-structure, two stages, the step limits of the loops, and
// a run whose later step fails.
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
  // The step banners, the overview rows and the history agree on the number of runs, no history
  // entry holds a history of its own, and the solution time is the sum of the runs' times.
  void expectOneRecordPerStep(UserOutput::Output const& out, std::string const& banner) const
  {
    const std::size_t steps = out.solutionHistory.size();
    EXPECT_EQ(count(banner), steps);
    EXPECT_EQ(overviewRows(), steps);
    double time = 0.0;
    for (auto const& entry : out.solutionHistory) {
      EXPECT_TRUE(entry.solutionHistory.empty());
      time += entry.solutionTime;
    }
    EXPECT_DOUBLE_EQ(out.solutionTime, time);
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

std::string listed(std::vector<double> const& t)
{
  std::string text;
  for (double x : t) {
    text += " " + std::to_string(x);
  }
  return text;
}

// The grid points cluster at the switch: the interval that holds it is at most an eighth of the
// initial width h0, and every interval narrower than h0 / 2 lies within h0 of the switch.
testing::AssertionResult clusteredAt(std::vector<double> const& t, double ts, double h0)
{
  for (std::size_t k = 0; k + 1 < t.size(); ++k) {
    const double width = t[k + 1] - t[k];
    if (t[k] <= ts && ts < t[k + 1] && width > h0 / 8 + 1e-12) {
      return testing::AssertionFailure() << "the switch lies in [" << t[k] << ", " << t[k + 1] << "] of grid"
                                         << listed(t);
    }
    if (width < h0 / 2 && std::max(std::fabs(t[k] - ts), std::fabs(t[k + 1] - ts)) > h0) {
      return testing::AssertionFailure() << "narrow interval [" << t[k] << ", " << t[k + 1]
                                         << "] far from the switch in grid" << listed(t);
    }
  }
  return testing::AssertionSuccess();
}

// Minimise the integral of (x - 1)^2 for x' = u, x(0) = 0, u in [-1, 1] on [0, 2] under the path
// constraint x <= c with c = 1/sqrt(2): u = 1 until x reaches c at t = c, then u = 0 on the
// constrained arc.
const double kEntry = 1.0 / std::sqrt(2.0);

UserInput::Input pathArc(unsigned intervals)
{
  UserInput::ConstraintInput path("x", UserInput::ConstraintInput::PATH);
  path.upperBound = kEntry;
  UserInput::Input input({examples::stage(kelm_fixtures::modelPath("path_arc"), examples::fixedDuration(2.0),
                                          {examples::profile("u", -1.0, 1.0, 0.0, intervals, 2.0)}, "cost", {path})},
                         UserInput::Input::SINGLE_SHOOTING);
  input.optimizerInput.adaptationOptions.adaptationThreshold = 1e-12;
  return input;
}

// The cost when x rises with slope 1 to a on [0, a], linearly from a to c on [a, b] and stays at c
// on [b, 2].
double pathArcCost(double a, double b)
{
  const double c = kEntry;
  const double rise = (1.0 - std::pow(1.0 - a, 3)) / 3.0;
  const double ramp = b > a && c > a ? (b - a) * (std::pow(1.0 - a, 3) - std::pow(1.0 - c, 3)) / (3.0 * (c - a)) : 0.0;
  return rise + ramp + (2.0 - b) * (1.0 - c) * (1.0 - c);
}

const double kPathArcOptimum = pathArcCost(kEntry, kEntry);

// The optimum on n uniform intervals: full speed up to the interval that holds c, on which x
// climbs to c at its end (the constraint holds at the grid points, and x is monotone between them).
double uniformPathArcError(unsigned n)
{
  const double h = 2.0 / n;
  const double a = std::floor(kEntry / h) * h;
  return pathArcCost(a, a + h) - kPathArcOptimum;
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
    log.expectOneRecordPerStep(out, "     Grid refinement step ");

    const auto& grid = out.stages[0].integrator.parameters[0].grids[0];
    const std::vector<double> t = stageTimes(grid, 0.0);
    const unsigned n = static_cast<unsigned>(t.size() - 1);
    const double error = out.optimizerOutput.objVal - (-1.0);
    SCOPED_TRACE("solver " + std::to_string(solver) + ", grid" + listed(t));
    EXPECT_GE(error, -1e-8);
    // Closer to the optimum than the uniform grid of as many intervals, and than the initial one.
    EXPECT_LT(error, uniformError(n)) << n << " intervals";
    EXPECT_LT(error, uniformError(8));
    EXPECT_TRUE(clusteredAt(t, kSwitch, 0.25));
  }
}

TEST(AdaptiveRun, PathConstraintGridAdaptationRefinesAtTheEntryPoint)
{
  // The wavelet analysis of the profile: the interval on which x climbs to the constraint takes
  // an interior value, so the profile has detail at the grid's finest level there.
  for (Solver solver : {UserInput::OptimizerInput::SLSQP, UserInput::OptimizerInput::IPOPT}) {
    UserInput::Input input = pathArc(8);
    useSolver(input, solver);
    input.stages[0].integrator.parameters[0].grids[0].adapt.maxAdaptSteps = 5;
    input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
    RunLog log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << solver << log.channel->joined();
    const std::size_t steps = out.solutionHistory.size();
    EXPECT_GE(steps, 3u) << solver;
    log.expectOneRecordPerStep(out, "     Grid refinement step ");
    // x rises monotonically between the grid points, so it never leaves its bound between them.
    for (auto const& entry : out.solutionHistory) {
      EXPECT_LT(entry.optimizerOutput.intermConstrVio, 1e-9) << solver;
    }

    const std::vector<double> t = stageTimes(out.stages[0].integrator.parameters[0].grids[0], 0.0);
    const unsigned n = static_cast<unsigned>(t.size() - 1);
    const double error = out.optimizerOutput.objVal - kPathArcOptimum;
    SCOPED_TRACE("solver " + std::to_string(solver) + ", grid" + listed(t));
    EXPECT_GE(error, -1e-8);
    EXPECT_LT(error, uniformPathArcError(n)) << n << " intervals";
    EXPECT_LT(error, uniformPathArcError(8) / 10);
    EXPECT_TRUE(clusteredAt(t, kEntry, 0.25));
  }
}

TEST(AdaptiveRun, StructureDetectionFindsTheSwitchingTime)
{
  struct Case
  {
    std::string name;
    UserInput::Input input;
    unsigned structureSteps;
    double switchTime, optimum;
    // The second arc: u = 0 at the lower bound (fixed), or on the constrained arc, interior, on a
    // three-point piecewise-linear grid.
    bool secondArcFixed;
  };
  const std::vector<Case> cases = {
      {"bang-bang", switchTime(8), 3, kSwitch, -1.0, true},
      {"path constraint", pathArc(8), 2, kEntry, kPathArcOptimum, false},
  };
  for (Case c : cases) {
    for (Solver solver : {UserInput::OptimizerInput::SLSQP, UserInput::OptimizerInput::IPOPT}) {
      UserInput::Input input = c.input;
      useSolver(input, solver);
      input.stages[0].optimizer.structureDetection.maxStructureSteps = c.structureSteps;
      input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::STRUCTURE_DETECTION;
      RunLog log;
      const UserOutput::Output out = runRuvo(input, log.logger);
      SCOPED_TRACE(c.name + ", solver " + std::to_string(solver));
      ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.channel->joined();
      // The structure changes once, then stays: a run per allowed step.
      EXPECT_EQ(out.solutionHistory.size(), c.structureSteps);
      log.expectOneRecordPerStep(out, "    Structure detection step ");
      // Two arcs: u fixed at its upper bound up to the switch, then u = 0; the arc durations are
      // optimized.
      const auto& grids = out.stages[0].integrator.parameters[0].grids;
      ASSERT_EQ(grids.size(), 2u);
      EXPECT_TRUE(grids[0].isFixed);
      EXPECT_EQ(grids[0].values, (std::vector<double>{1.0}));
      EXPECT_NEAR(grids[0].duration, c.switchTime, 1e-6);
      EXPECT_NEAR(grids[0].duration + grids[1].duration, 2.0, 1e-12);
      EXPECT_EQ(grids[1].isFixed, c.secondArcFixed);
      EXPECT_EQ(grids[1].type, c.secondArcFixed ? UserOutput::ParameterGridOutput::PIECEWISE_CONSTANT
                                                : UserOutput::ParameterGridOutput::PIECEWISE_LINEAR);
      if (c.secondArcFixed) {
        EXPECT_EQ(grids[1].values, (std::vector<double>{0.0}));
      } else {
        ASSERT_EQ(grids[1].values.size(), 3u);
        for (double v : grids[1].values) {
          EXPECT_NEAR(v, 0.0, 1e-6);
        }
      }
      EXPECT_NEAR(out.optimizerOutput.objVal, c.optimum, 1e-9);
    }
  }
}

TEST(AdaptiveRun, StructureDetectionOfTwoStagesOfOneControlNameFindsTheSwitchInTheSecond)
{
  // The horizon of the bang-bang problem in two stages that both name their control u: the
  // second stage's structure is that of its own u (fixed at 1 up to the switch, then at 0). The
  // first stage's u, fixed at 1 throughout, has no parameter left, so no record in the second
  // stage's output lists it.
  for (Solver solver : {UserInput::OptimizerInput::SLSQP, UserInput::OptimizerInput::IPOPT}) {
    UserInput::Input input = switchTime(8, 2);
    useSolver(input, solver);
    for (auto& stage : input.stages) {
      stage.optimizer.structureDetection.maxStructureSteps = 3;
    }
    input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::STRUCTURE_DETECTION;
    RunLog log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    SCOPED_TRACE("solver " + std::to_string(solver));
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.channel->joined();
    ASSERT_EQ(out.stages.size(), 2u);
    const auto& grids = out.stages[1].integrator.parameters.at(0).grids;
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_TRUE(grids[0].isFixed);
    EXPECT_EQ(grids[0].values, (std::vector<double>{1.0}));
    EXPECT_NEAR(grids[0].duration, kSwitch - 1.0, 1e-6);
    EXPECT_TRUE(grids[1].isFixed);
    EXPECT_EQ(grids[1].values, (std::vector<double>{0.0}));
    EXPECT_NEAR(out.optimizerOutput.objVal, -1.0, 1e-9);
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

// Every optimizer of the loop logs into the run's logger, the later steps' as the first one's.
TEST(AdaptiveRun, EveryStepLogsIntoTheRunsLogger)
{
  UserInput::Input input = switchTime(8);
  useSolver(input, UserInput::OptimizerInput::IPOPT);
  adaptBySwitchingFunction(input, 3);
  input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPTATION;
  input.optimizerInput.adaptationOptions.adaptationThreshold = 1e-12;
  RunLog log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.channel->joined();
  ASSERT_EQ(out.solutionHistory.size(), 3u);
  // Each step's Ipopt solve reports on channel 0 which library it loaded.
  EXPECT_EQ(log.count(" loaded from "), out.solutionHistory.size());
}

TEST(AdaptiveRun, StepLimitsOfTheLoops)
{
  struct Case
  {
    Strategy strategy;
    int adaptSteps;
    unsigned structureSteps;
    std::size_t runs;
    std::string banner;
  };
  const std::vector<Case> cases = {
      // One run and no adaptation when no grid allows more.
      {Strategy::ADAPTATION, 1, 0, 1, "     Grid refinement step "},
      {Strategy::ADAPTATION, 0, 0, 1, "     Grid refinement step "},
      {Strategy::STRUCTURE_DETECTION, 1, 0, 1, "    Structure detection step 1   \n"},
      // The structure phase makes no run when no stage allows structure steps.
      {Strategy::ADAPT_STRUCTURE, 2, 0, 2, "     Adaptive Grid Refinement step "},
  };
  for (auto const& c : cases) {
    UserInput::Input input = switchTime(8);
    useSolver(input, UserInput::OptimizerInput::SLSQP);
    adaptBySwitchingFunction(input, 1);
    input.stages[0].integrator.parameters[0].grids[0].adapt.maxAdaptSteps = c.adaptSteps;
    input.stages[0].optimizer.structureDetection.maxStructureSteps = c.structureSteps;
    input.optimizerInput.adaptationOptions.adaptStrategy = c.strategy;
    RunLog log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << c.strategy << log.channel->joined();
    EXPECT_EQ(out.solutionHistory.size(), c.runs) << c.strategy;
    log.expectOneRecordPerStep(out, c.banner);
    EXPECT_EQ(log.count("Adaptive Refinement of Grid "), c.runs - 1) << c.strategy;
    EXPECT_EQ(log.count("\nBeginning structure detection loop\n"), c.strategy == Strategy::ADAPT_STRUCTURE ? 1u : 0u);
    EXPECT_EQ(log.count("     Structure detection step "), 0u) << c.strategy;
  }
}

TEST(AdaptiveRun, AdaptStructureStartsItsStructurePhaseFromTheStructureOfItsGridPhase)
{
  // The control structure at every banner, and the optimizers built after the first.
  class Recording : public RuvoAdaptStructure
  {
  public:
    using RuvoAdaptStructure::RuvoAdaptStructure;
    mutable std::vector<ControlStructure> seen;
    mutable int built = 0;
    void printStatus() const override
    {
      seen.push_back(m_controlStructure);
      RuvoAdaptStructure::printStatus();
    }

  protected:
    std::unique_ptr<GenericOptimizer> createOptimizer(FactoryInput::OptimizerInput const& input) const override
    {
      ++built;
      return RuvoAdaptStructure::createOptimizer(input);
    }
  };
  const ControlStructure first{{{0, {SENSITIVITY_SEEKING}}}};
  const ControlStructure bangBang{{{0, {UPPER_BOUND_ACTIVE, LOWER_BOUND_ACTIVE}}}};
  struct Case
  {
    int adaptSteps;
    unsigned structureSteps;
    std::size_t gridRuns, structureRuns;
    // The structure at the first banner of the structure phase.
    ControlStructure structurePhaseStart;
  };
  // A grid phase of one run identifies no structure, so the structure phase starts from the
  // initial structure of the problem as reformulated between the phases (one interior arc per
  // grid); after two runs it starts from the structure identified between the phases.
  const ControlStructure twoGrids{{{0, {SENSITIVITY_SEEKING, SENSITIVITY_SEEKING}}}};
  for (auto const& c : std::vector<Case>{{1, 1, 1, 1, twoGrids}, {2, 1, 2, 1, bangBang}, {2, 0, 2, 0, {}}}) {
    UserInput::Input input = switchTime(8);
    useSolver(input, UserInput::OptimizerInput::SLSQP);
    adaptBySwitchingFunction(input, c.adaptSteps);
    input.stages[0].optimizer.structureDetection.maxStructureSteps = c.structureSteps;
    input.optimizerInput.adaptationOptions.adaptStrategy = Strategy::ADAPT_STRUCTURE;
    atest::Capture log;
    const ProblemInput problem = createProblemInput(input, log.logger);
    const unsigned model = problem.optimizerInput.integratorInput.metaDataInput.stages[0].controls[0].esoIndex;
    OptimizerFactory factory;
    Recording loop(std::shared_ptr<GenericOptimizer>(factory.createGenericOptimizer(problem.optimizerInput)), problem);
    loop.setLogger(log.logger);
    RuvoOutput::Output output;
    loop.run(output);
    ASSERT_EQ(output.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
    ASSERT_EQ(output.solutionHistory.size(), c.gridRuns + c.structureRuns);
    ASSERT_EQ(output.problemInputHistory.size(), c.gridRuns + c.structureRuns);
    ASSERT_EQ(loop.seen.size(), c.gridRuns + c.structureRuns);
    // A new optimizer after every run of each phase but its last, and one between the phases.
    EXPECT_EQ(loop.built, static_cast<int>(c.gridRuns - 1 + 1 + (c.structureRuns > 0 ? c.structureRuns - 1 : 0)));
    EXPECT_TRUE(log.channel->has("\nBeginning structure detection loop\n", OutputChannel::STANDARD));
    auto keyed = [model](ControlStructure structure) {
      for (auto& stage : structure) {
        if (!stage.empty()) {
          stage = {{model, stage.begin()->second}};
        }
      }
      return structure;
    };
    EXPECT_EQ(loop.seen[0], keyed(first));
    if (c.structureRuns > 0) {
      EXPECT_EQ(loop.seen[c.gridRuns], keyed(c.structurePhaseStart)) << c.adaptSteps;
    }
  }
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
