// Runs through runRuvo from user input to user output: standard problems solved by single and
// multiple shooting with SLSQP and Ipopt, checked against closed forms, an optimality certificate
// and an independent solver's optimum; the JSON documents of the runs parse back; the refusals and
// the failure paths of the driver.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conversion/IOConversions.hpp"
#include "conversion/IterationOutputLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "RunLogger.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "optimizers/FortranSolverTestSupport.hpp"
#include "optimizers/IpoptTestSupport.hpp"
#include "parameterization/ParameterizationFakes.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using Mode = UserInput::Input::RunningMode;
using Solver = UserInput::OptimizerInput::OptimizerType;

using dtest::modelDir;

using dtest::RunLogger;

void useSolver(UserInput::Input& input, Solver solver)
{
  examples::useZoltAndIpopt(input, 1e-10, 1e-9);
  // Tight optimizer tolerances need sensitivities of the same accuracy as the states.
  input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  input.optimizerInput.type = solver;
  if (solver == UserInput::OptimizerInput::SLSQP) {
    input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-12"}, {"xtol_rel", "1e-10"}, {"maxeval", "2000"}};
  }
}

const char* solverName(Solver solver) { return solver == UserInput::OptimizerInput::SLSQP ? "SLSQP" : "Ipopt"; }

double objectiveOf(const UserOutput::Output& out)
{
  return out.stages.back().optimizer.objective.grids.at(0).values.at(0);
}

// The controls of all stages, stage after stage.
std::vector<double> controls(const UserOutput::Output& out)
{
  std::vector<double> a;
  for (const auto& s : out.stages) {
    const auto& v = s.integrator.parameters.at(0).grids.at(0).values;
    a.insert(a.end(), v.begin(), v.end());
  }
  return a;
}

// Least control energy from rest to rest over distance D in time T with N piecewise-constant
// accelerations: a_i = beta (N/2 - i - 1/2) with beta = 12 D / (h^2 N (N^2 - 1)); the energy is
// 12 D^2 N^2 / (T^3 (N^2 - 1)).
std::vector<double> leastEnergyControls(double D, double T, unsigned N)
{
  const double h = T / N;
  const double beta = 12.0 * D / (h * h * N * (static_cast<double>(N) * N - 1.0));
  std::vector<double> a(N);
  for (unsigned i = 0; i < N; ++i) {
    a[i] = beta * (N / 2.0 - i - 0.5);
  }
  return a;
}

double leastEnergy(double D, double T, unsigned N)
{
  const double n2 = static_cast<double>(N) * N;
  return 12.0 * D * D * n2 / (T * T * T * (n2 - 1.0));
}
} // namespace

TEST(RunRuvo, LeastEnergyCarMatchesTheClosedForm)
{
  struct Case
  {
    Mode mode;
    unsigned stages;
    Solver solver;
    UserInput::IntegratorInput::IntegrationOrder order = UserInput::IntegratorInput::FIRST_FORWARD;
  };
  const auto exactHessian = UserInput::IntegratorInput::SECOND_REVERSE;
  const unsigned N = 20;
  const auto expected = leastEnergyControls(300.0, 30.0, N);
  for (const Case c : {Case{Mode::SINGLE_SHOOTING, 1, UserInput::OptimizerInput::IPOPT},
                       Case{Mode::SINGLE_SHOOTING, 1, UserInput::OptimizerInput::SLSQP},
                       Case{Mode::MULTIPLE_SHOOTING, 2, UserInput::OptimizerInput::IPOPT},
                       Case{Mode::MULTIPLE_SHOOTING, 2, UserInput::OptimizerInput::SLSQP},
                       Case{Mode::SINGLE_SHOOTING, 2, UserInput::OptimizerInput::IPOPT},
                       Case{Mode::SINGLE_SHOOTING, 1, UserInput::OptimizerInput::IPOPT, exactHessian},
                       Case{Mode::MULTIPLE_SHOOTING, 2, UserInput::OptimizerInput::IPOPT, exactHessian}}) {
    const std::string what = std::string(c.mode == Mode::SINGLE_SHOOTING ? "single" : "multiple") + " shooting, " +
                             std::to_string(c.stages) + " stages, " + solverName(c.solver) +
                             (c.order == exactHessian ? ", exact Hessian" : "");
    UserInput::Input input = examples::carLeastEnergy(modelDir(), N, c.stages);
    input.runningMode = c.mode;
    useSolver(input, c.solver);
    input.integratorInput.order = c.order;
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);

    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << what;
    ASSERT_EQ(out.stages.size(), c.stages) << what;
    EXPECT_NEAR(objectiveOf(out), leastEnergy(300.0, 30.0, N), 1e-7) << what;
    const auto a = controls(out);
    ASSERT_EQ(a.size(), N) << what;
    for (unsigned i = 0; i < N; ++i) {
      EXPECT_NEAR(a[i], expected[i], 1e-5) << what << ", interval " << i;
    }
    // The final integration's trajectory ends at rest at s = 300.
    const auto& states = out.stages.back().integrator.states;
    ASSERT_EQ(states.size(), 3u);
    EXPECT_NEAR(states[0].grid.values.back(), 300.0, 1e-6) << what;
    EXPECT_NEAR(states[1].grid.values.back(), 0.0, 1e-7) << what;
    EXPECT_EQ(log.count(0, "\nPerforming final integration:\n"), 1u) << what;
    // Counters after every run: pre-simulation (multiple shooting), main run, final integration.
    EXPECT_EQ(log.count(0, "Rhs calls (cumulative): "), c.mode == Mode::MULTIPLE_SHOOTING ? 3u : 2u) << what;
  }
}

TEST(RunRuvo, BatchReactorReachesTheIndependentOptimum)
{
  // The optimum of the same discretized problem found by CasADi (IDAS at tolerances 1e-10 with
  // forward sensitivities, Ipopt): 0.61045377.
  for (Solver solver : {UserInput::OptimizerInput::IPOPT, UserInput::OptimizerInput::SLSQP}) {
    UserInput::Input input = examples::batchReactor(modelDir(), 20);
    useSolver(input, solver);
    input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-9"}, {"relative tolerance", "1e-9"}};
    if (solver == UserInput::OptimizerInput::IPOPT) {
      input.optimizerInput.optimizerOptions = {{"tol", "1e-8"}};
    }
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    // Both reach the optimum: SLSQP's point passes its optimality check.
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << solverName(solver);
    EXPECT_NEAR(objectiveOf(out), 0.61045377, 3e-8) << solverName(solver);
    // A maximization: the solver minimised the negated yield.
    EXPECT_NEAR(out.optimizerOutput.objVal, -objectiveOf(out), 1e-8) << solverName(solver);
    const auto T = controls(out);
    ASSERT_EQ(T.size(), 20u);
    EXPECT_NEAR(T.front(), 372.29, 0.05) << solverName(solver);
    EXPECT_NEAR(T.back(), 326.51, 0.05) << solverName(solver);
  }
}

TEST(RunRuvo, SlsqpStopValueOfAMaximizationIsReachedWhenTheObjectiveRisesToIt)
{
  // The yield at the start profile (T = 350 throughout), from a simulation; the optimum as in the
  // test above (0.61045377, CasADi).
  UserInput::Input start = examples::batchReactor(modelDir(), 20);
  useSolver(start, UserInput::OptimizerInput::SLSQP);
  start.integratorInput.integratorOptions = {{"absolute tolerance", "1e-9"}, {"relative tolerance", "1e-9"}};
  UserInput::Input simulation = start;
  simulation.runningMode = UserInput::Input::SIMULATION;
  const UserOutput::Output atStart = runRuvo(simulation, RunLogger().logger);
  ASSERT_EQ(atStart.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  const double startYield = atStart.stages.at(0).integrator.states.at(1).grid.values.back();
  ASSERT_EQ(atStart.stages[0].integrator.states[1].name, "cB");
  ASSERT_LT(startYield, 0.6);
  ASSERT_GT(startYield, 0.5);
  struct Case
  {
    double stopValue;
    double lowest;  // the yield the run ends with lies in [lowest, highest]
    double highest;
  };
  const std::vector<Case> cases = {
      // Between the start and the optimum: reached on the way, not at the start.
      {0.6, 0.6, 0.61045377 + 3e-8},
      // Above the optimum: never reached, the run goes on to the optimum.
      {0.65, 0.61045377 - 3e-8, 0.61045377 + 3e-8},
      // Below the start: the start already reaches it.
      {0.5, startYield - 1e-12, startYield + 1e-12},
  };
  for (const Case& c : cases) {
    UserInput::Input input = start;
    input.optimizerInput.optimizerOptions["stopval"] = examples::optionValue(c.stopValue);
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << c.stopValue;
    EXPECT_GE(objectiveOf(out), c.lowest) << c.stopValue;
    EXPECT_LE(objectiveOf(out), c.highest) << c.stopValue;
  }
}

// Van der Pol from (0, 1) over 10 time units, u in [-1, 1] from 0, by multiple shooting over
// `nodes` stages of one control interval each.
UserInput::Input vanDerPolByMultipleShooting(unsigned nodes)
{
  const double length = 10.0 / nodes;
  std::vector<UserInput::StageInput> stages;
  for (unsigned k = 0; k < nodes; ++k) {
    const bool last = k + 1 == nodes;
    stages.push_back(examples::stage(modelDir() + "/libvan_der_pol.so", examples::fixedDuration(length),
                                     {examples::profile("u", -1.0, 1.0, 0.0, 1, length)}, "cost",
                                     last ? std::vector<UserInput::ConstraintInput>{examples::unbounded("x1")}
                                          : std::vector<UserInput::ConstraintInput>{},
                                     last));
    stages.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(stages), Mode::MULTIPLE_SHOOTING);
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  return input;
}

TEST(RunRuvo, LimitedMemoryIpoptKeepsFiftyUpdatePairsUnlessTheOptionsSayOtherwise)
{
  // Lotka-Volterra fishing on 12 intervals: a singular arc, whose reduced Hessian Ipopt's default of
  // 6 update pairs approximates so poorly that it stops at its acceptable level after about 80
  // iterations; with 50 pairs it reaches its tolerance in about 30. Both end at the optimum of the
  // exact Hessian, which takes no limited-memory option.
  fndtest::TempDir dir;
  const auto solve = [&](UserInput::IntegratorInput::IntegrationOrder order, const std::string& history) {
    UserInput::Input input = examples::lotkaVolterra(modelDir(), 12);
    examples::useZoltAndIpopt(input, 1e-9, 1e-8);
    input.integratorInput.order = order;
    auto& options = input.optimizerInput.optimizerOptions;
    options["output_file"] = (dir.path() / "ipopt.out").string();
    options["print_user_options"] = "yes";
    options["print_level"] = "0";
    options["file_print_level"] = "5";
    if (!history.empty()) {
      options["limited_memory_max_history"] = history;
    }
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    return std::pair{out, optest::readIpoptOutputFile(dir.path() / "ipopt.out", "limited_memory_max_history")};
  };
  const auto [exact, exactFile] = solve(UserInput::IntegratorInput::SECOND_REVERSE, "");
  ASSERT_EQ(exact.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  EXPECT_EQ(exactFile.optionValue, "");
  const double optimum = objectiveOf(exact);
  EXPECT_NEAR(optimum, 1.3857, 1e-4);

  const auto [pairs50, file50] = solve(UserInput::IntegratorInput::FIRST_FORWARD, "");
  EXPECT_EQ(file50.optionValue, "50");
  EXPECT_EQ(pairs50.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  EXPECT_NEAR(objectiveOf(pairs50), optimum, 1e-8);

  const auto [pairs6, file6] = solve(UserInput::IntegratorInput::FIRST_FORWARD, "6");
  EXPECT_EQ(file6.optionValue, "6");
  EXPECT_EQ(pairs6.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::NOT_OPTIMAL);
  EXPECT_NEAR(objectiveOf(pairs6), optimum, 1e-8);
  EXPECT_GT(file6.iterations, 2 * file50.iterations);
}

TEST(RunRuvo, SlsqpStopsAwayFromTheOptimumAreNotOptimal)
{
  // SLSQP stops when its steps become small and reports success wherever that happens; the run
  // checks the point. Ipopt's optimum of the same discretized problem shows how far off it is.
  struct Case
  {
    const char* name;
    UserInput::Input input;
    double distance; // at least this far from Ipopt's optimum
  };
  UserInput::Input reactor = examples::batchReactor(modelDir(), 20);
  reactor.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  // On Van der Pol the iterates meet the continuity constraints less closely than the 1e-8 SLSQP
  // asks for: it hands back the start, the one point it counts as feasible. The reactor stops
  // short of its optimum.
  const std::vector<Case> cases = {{"Van der Pol, 10 shooting nodes", vanDerPolByMultipleShooting(10), 10.0},
                                   {"batch reactor", reactor, 1e-4}};
  for (const Case& c : cases) {
    UserInput::Input slsqp = c.input;
    slsqp.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
    slsqp.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-6"}, {"print_level", "0"}};
    UserInput::Input ipopt = c.input;
    ipopt.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
    ipopt.optimizerInput.optimizerOptions = {{"tol", "1e-8"}, {"print_level", "0"}, {"sb", "yes"}};
    RunLogger log;
    const UserOutput::Output stopped = runRuvo(slsqp, log.logger);
    const UserOutput::Output optimum = runRuvo(ipopt, RunLogger().logger);
    ASSERT_EQ(optimum.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << c.name;
    // The minimised objective (the negated yield of the reactor) is that far above the optimum.
    EXPECT_GT(stopped.optimizerOutput.objVal - optimum.optimizerOutput.objVal, c.distance) << c.name;
    EXPECT_EQ(stopped.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::NOT_OPTIMAL) << c.name;
    EXPECT_EQ(log.count(0, "SLSQP stopped because the change of the objective fell below ftol_rel or ftol_abs, but "
                           "its point is not first-order optimal"),
              1u)
        << c.name << "\n"
        << log.text(0);
  }
}

TEST(RunRuvo, FreeStageDurations)
{
  // One stage of free duration: full acceleration throughout reaches s = 300 at sqrt(600).
  for (Solver solver : {UserInput::OptimizerInput::SLSQP, UserInput::OptimizerInput::IPOPT}) {
    UserInput::Input input = examples::carMinimumTime(modelDir());
    useSolver(input, solver);
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    ASSERT_EQ(out.stages.size(), 1u) << solverName(solver);
    EXPECT_NEAR(out.stages[0].integrator.durations.at(0).value, std::sqrt(600.0), 1e-6) << solverName(solver);
    EXPECT_NEAR(objectiveOf(out), std::sqrt(600.0), 1e-6) << solverName(solver);
    for (double a : controls(out)) {
      EXPECT_NEAR(a, 1.0, 1e-6) << solverName(solver);
    }
  }
  // Two stages of free duration by single and by multiple shooting: accelerate for 20, brake for 10.
  for (Mode mode : {Mode::SINGLE_SHOOTING, Mode::MULTIPLE_SHOOTING}) {
    UserInput::Input input = examples::carAccelerateBrake(modelDir());
    input.runningMode = mode;
    useSolver(input, UserInput::OptimizerInput::IPOPT);
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << mode;
    ASSERT_EQ(out.stages.size(), 2u);
    EXPECT_NEAR(out.stages[0].integrator.durations.at(0).value, 20.0, 1e-6) << mode;
    EXPECT_NEAR(out.stages[1].integrator.durations.at(0).value, 10.0, 1e-6) << mode;
    EXPECT_NEAR(objectiveOf(out), 30.0, 1e-6) << mode;
    EXPECT_NEAR(controls(out)[0], 1.0, 1e-7) << mode;
    EXPECT_NEAR(controls(out)[1], -2.0, 1e-7) << mode;
  }
}

// Least energy with the speed bounded by a path constraint v <= 12. The discrete problem is a
// convex QP in the accelerations; the run's solution is certified by the KKT conditions built
// here from the problem's own algebra: stationarity of 2h a against the gradients of the end
// conditions and of the active speed bounds, with non-negative multipliers for these.
TEST(RunRuvo, PathConstraintSolutionSatisfiesTheOptimalityConditions)
{
  const unsigned N = 30;
  const double T = 30.0, D = 300.0, vmax = 12.0, h = T / N;
  std::vector<double> objectives;
  for (Solver solver : {UserInput::OptimizerInput::IPOPT, UserInput::OptimizerInput::SLSQP}) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), N);
    UserInput::ConstraintInput speed("v", UserInput::ConstraintInput::PATH);
    speed.upperBound = vmax;
    input.stages[0].optimizer.constraints.push_back(speed);
    useSolver(input, solver);
    // Ipopt keeps the bounds as given (it relaxes them by 1e-8 relative by default).
    if (solver == UserInput::OptimizerInput::IPOPT) {
      input.optimizerInput.optimizerOptions["bound_relax_factor"] = "0";
    }
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << solverName(solver);
    const std::vector<double> a = controls(out);
    ASSERT_EQ(a.size(), N);

    // v_k = h (a_0 + ... + a_{k-1}) at the grid points; the path constraint's grid lists them.
    const auto& path = out.stages[0].optimizer.nonlinearConstraints.at(2);
    ASSERT_EQ(path.name, "v");
    ASSERT_EQ(path.grids.at(0).values.size(), N + 1) << solverName(solver);
    std::vector<unsigned> active;
    double v = 0.0;
    for (unsigned k = 1; k <= N; ++k) {
      v += h * a[k - 1];
      EXPECT_NEAR(path.grids[0].values[k], v, 1e-7) << k;
      EXPECT_LE(v, vmax + 1e-8) << k;
      if (v > vmax - 1e-6) {
        active.push_back(k);
      }
    }
    EXPECT_FALSE(active.empty()) << "the speed bound is not active";

    // Columns: end speed, end position, active speed bounds.
    Eigen::MatrixXd G(N, 2 + active.size());
    Eigen::VectorXd gradient(N);
    for (unsigned i = 0; i < N; ++i) {
      gradient[i] = 2.0 * h * a[i];
      G(i, 0) = h;
      G(i, 1) = h * h * (N - i - 0.5);
      for (std::size_t j = 0; j < active.size(); ++j) {
        G(i, 2 + j) = i < active[j] ? h : 0.0;
      }
    }
    const Eigen::VectorXd multipliers = G.colPivHouseholderQr().solve(-gradient);
    // Stationarity to the accuracy of the solvers' stopping tests, relative to the gradient.
    EXPECT_LT((G * multipliers + gradient).norm(), 1e-5 * gradient.norm()) << solverName(solver);
    // v_k - vmax <= 0: the multipliers of the active bounds are non-negative.
    for (std::size_t j = 0; j < active.size(); ++j) {
      EXPECT_GT(multipliers[2 + j], -1e-6) << "bound at grid point " << active[j] << " pulls the wrong way";
    }
    double energy = 0.0;
    for (double x : a) {
      energy += h * x * x;
    }
    EXPECT_NEAR(objectiveOf(out), energy, 1e-7) << solverName(solver);
    objectives.push_back(energy);
  }
  EXPECT_NEAR(objectives[0], objectives[1], 1e-6);
  // Between the unconstrained discrete optimum and the continuous one with the speed bound (51.2).
  EXPECT_GT(objectives[0], leastEnergy(D, T, N));
  EXPECT_NEAR(objectives[0], 51.2, 1.0);
}

TEST(RunRuvo, ReportsAndJsonDocumentsOfARun)
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  useSolver(input, UserInput::OptimizerInput::IPOPT);
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);

  // The banner: one message on channel 0 ending in the build's commit.
  const std::string first = log.channels.at(0)->texts.at(0);
  const std::string banner = std::string(" Git commit hash: ") + kGitHash + "\n \n";
  ASSERT_GE(first.size(), banner.size());
  EXPECT_EQ(first.substr(first.size() - banner.size()), banner);
  EXPECT_EQ(first.size(), 439 + std::string(kGitHash).size() + 3);
  EXPECT_EQ(first.rfind("------------- RuVO ------------- \n", 0), 0u);
  const std::string hash = kGitHash;
  EXPECT_TRUE(hash == "unknown" || (hash.size() == 40 && hash.find_first_not_of("0123456789abcdef") == std::string::npos))
      << hash;
  EXPECT_EQ(log.count(0, " Solution time: \t "), 1u);

  // The input document.
  const auto inputJson = nlohmann::json::parse(log.text(5));
  const auto& in = inputJson.at("debug").at("input");
  EXPECT_EQ(in.at("stages").at("stagesSize"), 1);
  // The output document holds what runRuvo returned.
  const auto outputJson = nlohmann::json::parse(log.text(7));
  const auto& doc = outputJson.at("debug").at("output");
  EXPECT_EQ(doc.at("optimizerOutput").at("resultFlag"), "OK");
  EXPECT_DOUBLE_EQ(doc.at("optimizerOutput").at("objVal").get<double>(), out.optimizerOutput.objVal);
  EXPECT_DOUBLE_EQ(doc.at("solutionTime").get<double>(), out.solutionTime);
  const auto& stage = doc.at("stages").at("stages_0");
  const auto& a = stage.at("integrator").at("parameters").at("parameters_0");
  EXPECT_EQ(a.at("name"), "a");
  const std::vector<double> values = a.at("grids").at("grids_0").at("values").get<std::vector<double>>();
  EXPECT_EQ(values, out.stages[0].integrator.parameters[0].grids[0].values);
  EXPECT_FALSE(log.text(4).empty());
  EXPECT_FALSE(log.text(9).empty());
  EXPECT_FALSE(log.text(10).empty());

  // Solution time: main run and final integration.
  EXPECT_GT(out.solutionTime, 0.0);
}

TEST(RunRuvo, RunsWithoutFinalIntegration)
{
  struct Case
  {
    const char* what;
    Mode mode;
    bool finalIntegration;
  };
  for (const Case c : {Case{"final integration off", Mode::SINGLE_SHOOTING, false},
                       Case{"sensitivity integration", Mode::SENSITIVITY_INTEGRATION, true},
                       Case{"simulation", Mode::SIMULATION, true}}) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
    useSolver(input, UserInput::OptimizerInput::IPOPT);
    input.runningMode = c.mode;
    input.finalIntegration = c.finalIntegration;
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(log.count(0, "Performing final integration"), 0u) << c.what;
    EXPECT_EQ(log.count(0, "Rhs calls (cumulative): "), 1u) << c.what;
    ASSERT_EQ(out.stages.size(), 1u) << c.what;
    EXPECT_FALSE(out.stages[0].integrator.states.at(0).grid.values.empty()) << c.what;
    if (c.mode == Mode::SIMULATION) {
      // The start values: no acceleration, the car stays put; the simulation reached its end.
      EXPECT_EQ(out.stages[0].integrator.states[0].grid.values.back(), 0.0);
      EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
    } else if (c.mode == Mode::SENSITIVITY_INTEGRATION) {
      EXPECT_EQ(out.optimizerOutput.type, UserOutput::OptimizerOutput::IPOPT);
      EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
    } else {
      EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
      EXPECT_NEAR(objectiveOf(out), leastEnergy(300.0, 30.0, 4), 1e-7);
    }
  }
}

namespace
{
struct FailedRunCase
{
  const char* what;
  std::function<void(UserInput::Input&)> spoil;
  std::string logged;
  bool stagesOfThePreRun;
};

// Runs that fail before the main run has produced an output.
std::vector<FailedRunCase> failedRunCases()
{
  return {
      {"input refused", [](UserInput::Input& in) { in.stages[0].optimizer.constraints.clear(); },
       "exception thrown in input section\nNo constraint defined for optimization problem.", false},
      {"solver refused", [](UserInput::Input& in) { in.optimizerInput.type = UserInput::OptimizerInput::KNITRO; },
       "Artelys Knitro support was not enabled at compile time.", false},
      {"Ipopt option refused", [](UserInput::Input& in) { in.optimizerInput.optimizerOptions["max_iter"] = "-5"; },
       "IPOPT options refused, nothing was solved: 'max_iter' with value '-5' (out of its bounds)", false},
      {"exact Hessian in a first-order run",
       [](UserInput::Input& in) {
         in.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
         in.optimizerInput.optimizerOptions["hessian_approximation"] = "exact";
       },
       "IPOPT options refused, nothing was solved: 'hessian_approximation' with value 'exact' (a first-order run "
       "computes no second derivatives",
       false},
      {"Ipopt output file in a missing folder",
       [](UserInput::Input& in) { in.optimizerInput.optimizerOptions["output_file"] = "/no-such-folder/ipopt.out"; },
       "IPOPT options refused, nothing was solved: 'output_file' with value '/no-such-folder/ipopt.out' (it cannot be "
       "opened for writing: No such file or directory)",
       false},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Ipopt looks for the HSL solvers by dlopen with RTLD_DEEPBIND, which the sanitizers' runtime
      // refuses by ending the process.
      {"linear solver that Ipopt lacks",
       [](UserInput::Input& in) { in.optimizerInput.optimizerOptions["linear_solver"] = "ma57"; },
       "IPOPT options refused, nothing was solved: 'linear_solver' with value 'ma57' (the Ipopt loaded from ", false},
#endif
      {"integrator tolerance refused",
       [](UserInput::Input& in) { in.integratorInput.integratorOptions["relative tolerance"] = "-1"; },
       "Zolt option 'relative tolerance' must be a finite number above 0 and below 1: -1", false},
      {"main run after the pre-simulation fails",
       [](UserInput::Input& in) {
         in.runningMode = Mode::MULTIPLE_SHOOTING;
         in.optimizerInput.type = UserInput::OptimizerInput::KNITRO;
       },
       "Artelys Knitro support was not enabled at compile time.", true},
  };
}
} // namespace

TEST(RunRuvo, FailedRunsReturnAFailedOutput)
{
  for (const auto& c : failedRunCases()) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
    useSolver(input, UserInput::OptimizerInput::IPOPT);
    c.spoil(input);
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED) << c.what;
    EXPECT_NE(log.text(0).find(c.logged), std::string::npos) << c.what << "\n" << log.text(0);
    EXPECT_EQ(out.stages.size(), c.stagesOfThePreRun ? 1u : 0u) << c.what;
    // The reports are printed all the same.
    EXPECT_EQ(log.count(0, " Solution time: \t "), 1u) << c.what;
    EXPECT_EQ(nlohmann::json::parse(log.text(7)).at("debug").at("output").at("optimizerOutput").at("resultFlag"),
              "FAILED")
        << c.what;
  }
  // A refused input leaves no run: no counters.
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  input.stages[0].optimizer.constraints.clear();
  RunLogger log;
  runRuvo(input, log.logger);
  EXPECT_EQ(log.count(0, "Rhs calls"), 0u);
  EXPECT_NE(log.text(0).find(" Solution time: \t 0 seconds\n"), std::string::npos);
}

namespace
{
// A simulation of the NaN-residual fixture, which cannot be integrated.
UserInput::Input nanResidualSimulation()
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  input.stages[0].eso.model = kelm_fixtures::modelPath("nan_residual");
  input.stages[0].integrator.parameters.clear();
  input.stages[0].optimizer = UserInput::OptimizerStageInput(UserInput::ConstraintInput("x0", UserInput::ConstraintInput::ENDPOINT), {});
  input.runningMode = Mode::SIMULATION;
  return input;
}
} // namespace

TEST(RunRuvo, PassingEarlyFailuresThrowsAfterLoggingAndReportsNothing)
{
  for (const auto& c : failedRunCases()) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
    useSolver(input, UserInput::OptimizerInput::IPOPT);
    c.spoil(input);
    RunLogger log;
    std::string message;
    try {
      runRuvoPassingEarlyFailures(input, log.logger);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_FALSE(message.empty()) << c.what << ": no exception";
    // The exception carries the text that was logged on channel 0.
    EXPECT_NE(message.find(c.logged.substr(c.logged.rfind('\n') + 1)), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(log.text(0).find(message), std::string::npos) << c.what << "\n" << log.text(0);
    EXPECT_NE(log.text(0).find(c.logged), std::string::npos) << c.what << "\n" << log.text(0);
    EXPECT_EQ(log.count(0, " Solution time: \t "), 0u) << c.what;
    EXPECT_EQ(log.text(7), "") << c.what;
  }
}

TEST(RunRuvo, PassingEarlyFailuresReturnsAMainRunOutputWhateverItsFlag)
{
  // A simulation whose integration fails has produced its main-run output: FAILED, with the stage.
  const UserInput::Input input = nanResidualSimulation();
  RunLogger failing;
  const UserOutput::Output failed = runRuvoPassingEarlyFailures(input, failing.logger);
  EXPECT_EQ(failed.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED);
  EXPECT_EQ(failed.stages.size(), 1u);
  EXPECT_NE(failing.text(7), "");

  UserInput::Input good = examples::carLeastEnergy(modelDir(), 4);
  useSolver(good, UserInput::OptimizerInput::IPOPT);
  RunLogger a, b;
  const UserOutput::Output viaRunRuvo = runRuvo(good, a.logger);
  const UserOutput::Output passing = runRuvoPassingEarlyFailures(good, b.logger);
  EXPECT_EQ(passing.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  EXPECT_DOUBLE_EQ(passing.optimizerOutput.objVal, viaRunRuvo.optimizerOutput.objVal);
  EXPECT_EQ(nlohmann::json::parse(b.text(7)).at("debug").at("output").at("optimizerOutput").at("resultFlag"), "OK");
}

TEST(RunRuvo, SimulationWhoseIntegrationFailsReportsFailed)
{
  const UserInput::Input input = nanResidualSimulation();
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED) << log.text(0);
  EXPECT_NE(log.text(0).find("Simulation failed"), std::string::npos) << log.text(0);
  ASSERT_EQ(out.stages.size(), 1u);
}

TEST(RunRuvo, SecondOrderEntryPointRefusesFirstOrderInputs)
{
  for (Mode mode : {Mode::SINGLE_SHOOTING, Mode::SIMULATION}) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
    input.runningMode = mode;
    input.integratorInput.order =
        mode == Mode::SIMULATION ? UserInput::IntegratorInput::SECOND_REVERSE : UserInput::IntegratorInput::FIRST_FORWARD;
    RunLogger log;
    const UserOutput::Output out = optimizeFirstForwardWithSecondOrderOutput(input, log.logger);
    EXPECT_NE(log.text(0).find("Error: function was not used for 2nd order optimization."), std::string::npos);
    EXPECT_EQ(log.count(0, "Rhs calls"), 0u);
    EXPECT_TRUE(out.stages.empty());
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED);
  }
}

TEST(RunRuvo, FollowUpRunOutputKeepsTheFirstRunsResult)
{
  RuvoOutput::Output first, second;
  first.optimizerOutput.resultFlag = 0;
  first.optimizerOutput.objVal = 1.0;
  first.solutionTime = 2.0;
  first.solutionHistory.resize(1);
  first.problemInputHistory.resize(1);
  first.stages.resize(1);
  second.stages.resize(1);
  RuvoOutput::ParameterOutput p1, p2;
  p1.lagrangeMultiplier = 5.0;
  p1.grids.resize(2);
  p1.grids[0].lagrangeMultipliers = {1.0, 2.0};
  p1.value = 7.0;
  p2.value = 8.0;
  p2.grids.resize(2);
  p2.grids[1].values = {3.0};
  first.stages[0].integrator.controls = {p1};
  second.stages[0].integrator.controls = {p2};
  second.optimizerOutput.resultFlag = 4;
  second.optimizerOutput.objVal = 1.5;
  second.solutionTime = 0.5;

  const RuvoOutput::Output merged = updateRuvoOutput(first, second);
  EXPECT_EQ(merged.optimizerOutput.resultFlag, 0);
  EXPECT_EQ(merged.optimizerOutput.objVal, 1.5);
  EXPECT_EQ(merged.solutionTime, 2.5);
  EXPECT_EQ(merged.solutionHistory.size(), 1u);
  EXPECT_EQ(merged.problemInputHistory.size(), 1u);
  const auto& p = merged.stages[0].integrator.controls[0];
  EXPECT_EQ(p.value, 8.0);
  EXPECT_EQ(p.lagrangeMultiplier, 5.0);
  EXPECT_EQ(p.grids[0].lagrangeMultipliers, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(p.grids[1].values, std::vector<double>{3.0});
}

TEST(RunRuvo, IterationOutputFilesFollowTheOptimization)
{
  // Every new point of the optimization leaves a numbered user-output file, whichever solver
  // runs; each file's objective is the control energy h * sum(a_i^2) of that file's own
  // accelerations.
  const unsigned N = 4;
  const double h = 30.0 / N;
  optest::Workplace here;
  for (Solver solver : {UserInput::OptimizerInput::IPOPT, UserInput::OptimizerInput::SLSQP,
                        UserInput::OptimizerInput::SNOPT, UserInput::OptimizerInput::NPSOL}) {
    SCOPED_TRACE(std::to_string(solver));
    fndtest::TempDir dir;
    UserInput::Input input = examples::carLeastEnergy(modelDir(), N);
    useSolver(input, solver);
    if (solver == UserInput::OptimizerInput::SNOPT || solver == UserInput::OptimizerInput::NPSOL) {
      input.optimizerInput.optimizerOptions.clear();
    }
    input.callback.logFullOutput = true;
    input.callback.path = (dir.path() / "iterations").string();
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);

    std::vector<nlohmann::json> files;
    for (unsigned k = 0;; ++k) {
      const std::filesystem::path file = dir.path() / "iterations" / IterationOutputLogger::fileName(k);
      if (!std::filesystem::exists(file)) {
        break;
      }
      std::ifstream stream(file);
      files.push_back(nlohmann::json::parse(stream).at("debug").at("output"));
    }
    ASSERT_GE(files.size(), 2u) << "an optimization from a = 0 needs more than one point";
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "iterations")) {
      entries += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(entries, files.size()) << "the files are numbered without gaps";

    // The first file keeps the start point: the final integration's copy of the callback numbers on.
    EXPECT_EQ(files.front().at("stages").at("stages_0").at("integrator").at("parameters").at("parameters_0")
                  .at("grids").at("grids_0").at("values").get<std::vector<double>>(),
              std::vector<double>(N, 0.0));
    std::vector<double> last;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const auto& stage = files[k].at("stages").at("stages_0");
      last = stage.at("integrator").at("parameters").at("parameters_0").at("grids").at("grids_0").at("values")
                 .get<std::vector<double>>();
      ASSERT_EQ(last.size(), N) << k;
      double energy = 0.0;
      for (double a : last) {
        energy += h * a * a;
      }
      EXPECT_NEAR(files[k].at("optimizerOutput").at("objVal").get<double>(), energy, 1e-8 * (1.0 + energy)) << k;
    }
    // The last point is the optimum that the run returned.
    const auto optimum = controls(out);
    for (unsigned i = 0; i < N; ++i) {
      EXPECT_NEAR(last[i], optimum[i], 1e-9) << i;
    }
    EXPECT_NEAR(files.back().at("optimizerOutput").at("objVal").get<double>(), leastEnergy(300.0, 30.0, N), 1e-7);
  }
}

TEST(RunRuvo, FinalIntegrationKeepsTheMainRunsResultFlag)
{
  // Ipopt stopped after one iteration: the final integration at that point succeeds (its own
  // flag is OK), and the output keeps the main run's flag.
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  useSolver(input, UserInput::OptimizerInput::IPOPT);
  input.optimizerInput.optimizerOptions["max_iter"] = "1";
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(log.count(0, "\nPerforming final integration:\n"), 1u);
  EXPECT_EQ(log.count(0, "Rhs calls (cumulative): "), 2u);
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS) << log.text(0);
  ASSERT_EQ(out.stages.size(), 1u);
  // The final trajectory belongs to the controls reached: s(30) = h^2 * sum (N - i - 1/2) a_i.
  const double h = 30.0 / 4;
  const auto a = controls(out);
  double s = 0.0;
  for (unsigned i = 0; i < 4; ++i) {
    s += h * h * (4 - i - 0.5) * a[i];
  }
  EXPECT_NEAR(out.stages[0].integrator.states.at(0).grid.values.back(), s, 1e-6 * (1.0 + std::abs(s)));
  // The objective of the final integration is the energy of these controls (one Newton step
  // solves this QP, so they are optimal although Ipopt was stopped).
  double energy = 0.0;
  for (double x : a) {
    energy += h * x * x;
  }
  EXPECT_NEAR(objectiveOf(out), energy, 1e-8 * energy);
  EXPECT_NEAR(energy, leastEnergy(300.0, 30.0, 4), 1e-6);
}

TEST(RunRuvo, OutputTurnedIntoInputWarmStartsTheNextRun)
{
  // A two-stage car solved by multiple shooting; its output, turned back into an input, starts a
  // single-shooting run with the other solver at the optimum, which the run keeps.
  const unsigned N = 20;
  UserInput::Input input = examples::carLeastEnergy(modelDir(), N, 2);
  input.runningMode = Mode::MULTIPLE_SHOOTING;
  useSolver(input, UserInput::OptimizerInput::IPOPT);
  const UserOutput::Output first = runRuvo(input, RunLogger().logger);
  ASSERT_EQ(first.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);

  UserInput::Input next = IOConversions().o2iConvertOutputToInput(first);
  ASSERT_EQ(next.stages.size(), 2u);
  EXPECT_EQ(next.runningMode, Mode::MULTIPLE_SHOOTING);
  EXPECT_TRUE(next.stages[0].mapping.fullStateMapping);
  std::vector<double> start;
  for (const auto& stage : next.stages) {
    ASSERT_EQ(stage.integrator.parameters.size(), 1u);
    const auto& v = stage.integrator.parameters[0].grids.at(0).values;
    start.insert(start.end(), v.begin(), v.end());
  }
  EXPECT_EQ(start, controls(first)) << "the next run starts from the optimum";

  next.runningMode = Mode::SINGLE_SHOOTING;
  useSolver(next, UserInput::OptimizerInput::SLSQP);
  RunLogger log;
  const UserOutput::Output second = runRuvo(next, log.logger);
  EXPECT_EQ(second.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.text(0);
  EXPECT_NEAR(objectiveOf(second), leastEnergy(300.0, 30.0, N), 1e-7);
  const auto expected = leastEnergyControls(300.0, 30.0, N);
  const auto a = controls(second);
  ASSERT_EQ(a.size(), N);
  for (unsigned i = 0; i < N; ++i) {
    EXPECT_NEAR(a[i], expected[i], 1e-6) << i;
  }
}

// Car from rest to s = 300 in least time, a in [-2, 1] on three equal intervals of the free duration
// T, started near the optimum a = 1, T = sqrt(600). With s(T) = (T^2 / 9)(5/2 a1 + 3/2 a2 + 1/2 a3)
// the conditions grad t + y grad s - z = 0 (Ipopt's convention, z lower minus upper) give y = -1/T
// and z_i = -(T / 9) c_i, c = (5/2, 3/2, 1/2), at the active upper bounds; the Hessian of t + y s
// over (a1, a2, a3, T) is zero but for its last row and column: -(2/9) c_i, and y at (T, T).
TEST(RunRuvo, EverySolverReportsMultipliersAndTheHessianInOneConvention)
{
  optest::Workplace here;
  const double T = std::sqrt(600.0);
  const std::vector<double> c = {2.5, 1.5, 0.5};
  const double y = -1.0 / T;
  std::vector<std::vector<double>> hessian(4, std::vector<double>(4, 0.0));
  for (unsigned i = 0; i < 3; ++i) {
    hessian[i][3] = hessian[3][i] = -2.0 / 9.0 * c[i];
  }
  hessian[3][3] = y;

  struct Case
  {
    const char* name;
    Solver solver;
    UserInput::IntegratorInput::IntegrationOrder order;
    // A first-order optimization followed by a second-order integration at its optimum.
    bool firstThenSecondOrder;
  };
  const auto second = UserInput::IntegratorInput::SECOND_REVERSE;
  const auto first = UserInput::IntegratorInput::FIRST_FORWARD;
  for (const Case run : {Case{"Ipopt", Solver::IPOPT, first, false}, Case{"SNOPT", Solver::SNOPT, first, false},
                         Case{"NPSOL", Solver::NPSOL, first, false},
                         Case{"Ipopt, exact Hessian", Solver::IPOPT, second, false},
                         Case{"FilterSQP", Solver::FILTER_SQP, second, false},
                         Case{"Ipopt, then second order", Solver::IPOPT, second, true},
                         Case{"SNOPT, then second order", Solver::SNOPT, second, true},
                         Case{"NPSOL, then second order", Solver::NPSOL, second, true}}) {
    SCOPED_TRACE(run.name);
    UserInput::Input input = examples::carMinimumTime(modelDir());
    useSolver(input, run.solver);
    if (run.solver != Solver::IPOPT) {
      input.optimizerInput.optimizerOptions.clear();
    }
    input.integratorInput.order = run.order;
    input.stages[0].integrator.parameters[0].grids[0].values = {0.9, 0.9, 0.9};
    input.stages[0].integrator.duration.value = 25.0;
    RunLogger log;
    const UserOutput::Output out = run.firstThenSecondOrder
                                       ? optimizeFirstForwardWithSecondOrderOutput(input, log.logger)
                                       : runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << log.text(0);
    ASSERT_EQ(out.stages.size(), 1u);
    EXPECT_NEAR(out.stages[0].integrator.durations.at(0).value, T, 1e-6);

    const auto& s = out.stages[0].optimizer.nonlinearConstraints.at(0);
    ASSERT_EQ(s.name, "s");
    EXPECT_NEAR(s.grids.at(0).lagrangeMultiplier.at(0), y, 1e-6);
    const auto& bounds = out.stages[0].integrator.parameters.at(0).grids.at(0).lagrangeMultipliers;
    ASSERT_EQ(bounds.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_NEAR(bounds[i], -T / 9.0 * c[i], 1e-5) << "a" << i + 1;
    }

    const auto& H = out.optimizerOutput.secondOrder.values;
    if (run.order != second) {
      EXPECT_TRUE(H.empty());
      continue;
    }
    ASSERT_EQ(H.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
      ASSERT_EQ(H[i].size(), 4u);
      for (unsigned j = 0; j < 4; ++j) {
        EXPECT_NEAR(H[i][j], hessian[i][j], 1e-6) << i << ", " << j;
      }
    }
  }
}

namespace
{
std::size_t threadsOfThisProcess()
{
  std::size_t n = 0;
  for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The threads of the process besides the test's own: ThreadSanitizer's runtime starts one of its
// own with the first thread the process starts, and keeps it (startRuntimeThreads starts it).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t runtimeThreads = 1;
#else
constexpr std::size_t runtimeThreads = 0;
#endif

void startRuntimeThreads()
{
  std::thread([] {}).join();
}

// A joined thread can stay listed in /proc for a moment while the kernel finishes its exit: the
// count once that has settled, or the count after ten seconds if a thread lives on.
std::size_t threadsOfThisProcessOnceJoinedOnesAreGone()
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = threadsOfThisProcess();
  while (n > 1 + runtimeThreads && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadsOfThisProcess();
  }
  return n;
}
} // namespace

// The library's dense kernels run on the caller's thread: while an optimization runs, the process
// has the test's thread and the sampler, nothing else (a threaded BLAS starts its pool on load).
TEST(RunRuvo, SolvesWithoutStartingThreads)
{
  using Integrator = UserInput::IntegratorInput::IntegratorType;
  startRuntimeThreads();
  for (const Integrator integrator : {UserInput::IntegratorInput::ZOLT, UserInput::IntegratorInput::IDAS}) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
    useSolver(input, UserInput::OptimizerInput::SLSQP);
    input.integratorInput.type = integrator;
    if (integrator == UserInput::IntegratorInput::IDAS) {
      input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-10"}, {"relative tolerance", "1e-10"}};
    }
    ASSERT_EQ(threadsOfThisProcessOnceJoinedOnesAreGone(), 1u + runtimeThreads)
        << "threads before the solve, integrator " << integrator;
    std::atomic<bool> running{true};
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> samples{0};
    std::thread sampler([&] {
      while (running) {
        most = std::max<std::size_t>(most, threadsOfThisProcess());
        ++samples;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    while (samples == 0) {
      std::this_thread::yield();
    }
    const UserOutput::Output out = runRuvo(input, RunLogger().logger);
    running = false;
    sampler.join();
    most = std::max<std::size_t>(most, threadsOfThisProcessOnceJoinedOnesAreGone() + 1);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << integrator;
    EXPECT_NEAR(objectiveOf(out), leastEnergy(300.0, 30.0, 4), 1e-6) << integrator;
    EXPECT_EQ(most.load(), 2u + runtimeThreads) << "threads seen during the solve, integrator " << integrator;
  }
}
