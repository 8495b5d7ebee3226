// Runs of different models and solvers through runRuvo on concurrent threads of one process give
// the results of the same runs made one after the other. Two runs first, then eight; two of them
// log to the console, so that the threads write to the standard output stream while others load
// their models behind a capture of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "foundation/OutputChannel.hpp"
#include "problems/ExampleProblems.hpp"

namespace concurrent_runs_test {

namespace
{
using Solver = UserInput::OptimizerInput::OptimizerType;
using Order = UserInput::IntegratorInput::IntegrationOrder;

using dtest::modelDir;

// A named run that can be made any number of times. The input is held as a function, not as a
// value, so each call of run() builds its own UserInput::Input and no two threads work on the same
// input object.
struct RunCase
{
  std::string name;
  std::function<UserInput::Input()> input;
  // Decides whether run() attaches a StandardOut to the logger. The first and the fourth case do,
  // so a pair made of the first two cases has one run that prints beside one that does not.
  bool console;
};

// Takes the input by value and returns the changed copy. The helper call comes first so that the
// order, solver and options assigned after it have the last word.
UserInput::Input withSolver(UserInput::Input input, Solver solver, Order order = Order::FIRST_FORWARD)
{
  examples::useZoltAndIpopt(input, 1e-9, 1e-8);
  input.integratorInput.order = order;
  input.optimizerInput.type = solver;
  if (solver == UserInput::OptimizerInput::SLSQP) {
    // Assigning the map replaces it whole, so options set earlier for another solver do not reach
    // SLSQP. The Ipopt branch, in contrast, adds its two keys to the options already there.
    input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-10"}, {"maxeval", "500"}};
  } else if (solver != UserInput::OptimizerInput::IPOPT) {
    input.optimizerInput.optimizerOptions.clear();
  } else {
    input.optimizerInput.optimizerOptions["print_level"] = "0";
    input.optimizerInput.optimizerOptions["sb"] = "yes";
  }
  return input;
}

// The order of the list matters: the test takes the first two entries as its pair, and serial
// results are matched to cases by index. The lambdas capture dir by value because they are called
// after this function has returned.
std::vector<RunCase> runCases()
{
  const std::string dir = modelDir();
  return {
      {"car, least energy, Ipopt",
       [dir] { return withSolver(examples::carLeastEnergy(dir, 8), UserInput::OptimizerInput::IPOPT); }, true},
      {"batch reactor, SLSQP",
       [dir] { return withSolver(examples::batchReactor(dir, 6), UserInput::OptimizerInput::SLSQP); }, false},
      {"car, minimum time, SNOPT",
       [dir] { return withSolver(examples::carMinimumTime(dir), UserInput::OptimizerInput::SNOPT); }, false},
      {"car, least energy over two stages, NPSOL",
       [dir] { return withSolver(examples::carLeastEnergy(dir, 6, 2), UserInput::OptimizerInput::NPSOL); }, true},
      {"car, least energy, FilterSQP, exact Hessian",
       [dir] {
         // Overrides the default order FIRST_FORWARD, which the other calls of withSolver in this
         // list keep.
         return withSolver(examples::carLeastEnergy(dir, 6), UserInput::OptimizerInput::FILTER_SQP,
                           Order::SECOND_REVERSE);
       },
       false},
      {"car, accelerate and brake, multiple shooting, Ipopt",
       [dir] {
         UserInput::Input in = withSolver(examples::carAccelerateBrake(dir), UserInput::OptimizerInput::IPOPT);
         in.runningMode = UserInput::Input::MULTIPLE_SHOOTING;
         return in;
       },
       false},
      {"Van der Pol, simulation, IDAS",
       [dir] {
         // This case does not pass through withSolver, so it picks its integrator and tolerances
         // itself. Being a simulation, it is also excused from the objective check in the test.
         UserInput::Input in = examples::vanDerPol(dir, 10);
         in.runningMode = UserInput::Input::SIMULATION;
         in.integratorInput.type = UserInput::IntegratorInput::IDAS;
         in.integratorInput.integratorOptions = {{"absolute tolerance", "1e-9"}, {"relative tolerance", "1e-9"}};
         return in;
       },
       false},
      {"batch reactor, SNOPT",
       [dir] { return withSolver(examples::batchReactor(dir, 4), UserInput::OptimizerInput::SNOPT); }, false},
  };
}

// What a run returned: its flag, objective, and every parameter value and state trajectory.
struct Result
{
  int flag = -1;
  double objective = 0.0;
  std::vector<double> parameters;
  std::vector<double> states;
};

// Flattens the output in a fixed order, stage by stage, so that index i means the same quantity in
// two runs of one case. Only values are kept, not the time points of the grids.
Result summary(const UserOutput::Output& out)
{
  Result r;
  r.flag = out.optimizerOutput.resultFlag;
  r.objective = out.optimizerOutput.objVal;
  for (const auto& stage : out.stages) {
    for (const auto& parameter : stage.integrator.parameters) {
      for (const auto& grid : parameter.grids) {
        r.parameters.insert(r.parameters.end(), grid.values.begin(), grid.values.end());
      }
    }
    // The durations of a stage follow its parameter values in the same vector, so a final time
    // that differs between runs is caught by the parameter comparison.
    for (const auto& duration : stage.integrator.durations) {
      r.parameters.push_back(duration.value);
    }
    for (const auto& state : stage.integrator.states) {
      r.states.insert(r.states.end(), state.grid.values.begin(), state.grid.values.end());
    }
  }
  return r;
}

// Logger and input are created inside the call, and only a summary by value leaves it, so
// concurrent calls share neither of them.
Result run(const RunCase& c)
{
  auto logger = std::make_shared<Logger>();
  if (c.console) {
    logger->setLoggingChannel(0, std::make_shared<StandardOut>());
  }
  return summary(runRuvo(c.input(), logger));
}

void expectSame(const Result& serial, const Result& concurrent, const std::string& what)
{
  EXPECT_EQ(concurrent.flag, serial.flag) << what;
  // The tolerance is absolute near zero and relative for large values: 1e-9 for a = 0, about 1e-6
  // for a = 1000. A NaN on either side makes the comparison false and so fails the check.
  auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * (1.0 + std::fabs(a)); };
  EXPECT_TRUE(close(serial.objective, concurrent.objective))
      << what << ": objective " << concurrent.objective << ", serially " << serial.objective;
  // ASSERT leaves this function on a size mismatch, which keeps the loop below from indexing past
  // the shorter vector.
  ASSERT_EQ(concurrent.parameters.size(), serial.parameters.size()) << what;
  for (std::size_t i = 0; i < serial.parameters.size(); ++i) {
    EXPECT_TRUE(close(serial.parameters[i], concurrent.parameters[i]))
        << what << ": parameter value " << i << " is " << concurrent.parameters[i] << ", serially "
        << serial.parameters[i];
  }
  ASSERT_EQ(concurrent.states.size(), serial.states.size()) << what;
  for (std::size_t i = 0; i < serial.states.size(); ++i) {
    EXPECT_TRUE(close(serial.states[i], concurrent.states[i]))
        << what << ": state value " << i << " is " << concurrent.states[i] << ", serially " << serial.states[i];
  }
}

// Starts one thread per case in each round and compares after all have finished. The vectors cases
// and serial must have the same length and order.
void runConcurrently(const std::vector<RunCase>& cases, const std::vector<Result>& serial, int rounds)
{
  for (int round = 0; round < rounds; ++round) {
    // Sized before the first thread starts, so the vector never reallocates and each thread writes
    // only to its own element.
    std::vector<Result> results(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid since all threads are joined before results goes out of scope.
      threads.emplace_back([&, i] { results[i] = run(cases[i]); });
    }
    // Joining first makes the written results visible here, and keeps the comparisons on the
    // calling thread.
    for (std::thread& t : threads) {
      t.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      expectSame(serial[i], results[i], cases[i].name + ", round " + std::to_string(round));
    }
  }
}
} // namespace

TEST(ConcurrentRuns, TwoThenEightRunsOfDifferentModelsAndSolversGiveTheirSerialResults)
{
  // SNOPT and NPSOL keep files in the working directory.
  fndtest::TempDir dir;
  // The working directory belongs to the whole process, so one guard serves all threads. Declared
  // after dir, it is destroyed before it.
  fndtest::WorkingDirectoryGuard workplace(dir.path());
  const std::vector<RunCase> cases = runCases();
  std::vector<Result> serial;
  for (const RunCase& c : cases) {
    serial.push_back(run(c));
    const bool simulation = c.input().runningMode == UserInput::Input::SIMULATION;
    // Each run reaches its solution, so that the comparison is about solved problems.
    EXPECT_EQ(serial.back().flag, UserOutput::OptimizerOutput::OK) << c.name;
    EXPECT_FALSE(serial.back().states.empty()) << c.name;
    // A simulation has no optimum to judge, so only its flag and states are checked.
    if (!simulation) {
      EXPECT_TRUE(std::isfinite(serial.back().objective) && serial.back().objective != 0.0) << c.name;
    }
  }
  // Under ThreadSanitizer a run takes many times as long: fewer rounds, still more than one
  // (RUVO_TEST_ALL_THREAD_COUNTS restores all rounds).
  int pairRounds = 10;
  // With the full counts this makes 10 x 2 + 5 x 8 = 60 concurrent runs; with the reduced ones 3 x
  // 2 + 2 x 8 = 22.
  int allRounds = 5;
#if defined(__SANITIZE_THREAD__)
  // Only the presence of the variable counts; its value is not read.
  if (std::getenv("RUVO_TEST_ALL_THREAD_COUNTS") == nullptr) {
    pairRounds = 3;
    allRounds = 2;
  }
#endif
  runConcurrently({cases[0], cases[1]}, {serial[0], serial[1]}, pairRounds);
  runConcurrently(cases, serial, allRounds);
}

} // namespace concurrent_runs_test
