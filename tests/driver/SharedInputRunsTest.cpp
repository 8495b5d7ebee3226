// Runs through runRuvo on 2, 4 and 8 threads that share their input: all threads run one input
// object, or each thread runs its own copy of an input that has already run (so that every copy
// holds the model objects of that run). Every run returns the serial run's result bit for bit:
// flag, objective, every decision variable and every trajectory value, for each solver kind, both
// integrators (with forward sensitivities and with adjoints), compiled models and an FMU.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RunComparison.hpp"
#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "problems/ExampleProblems.hpp"

namespace shared_input_runs_test
{
namespace
{
using Solver = UserInput::OptimizerInput::OptimizerType;
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Integrator = UserInput::IntegratorInput::IntegratorType;
using Mode = UserInput::Input::RunningMode;

UserInput::Input solvedBy(UserInput::Input input, Solver solver, Order order = Order::FIRST_FORWARD)
{
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.integratorInput.order = order;
  input.optimizerInput.type = solver;
  if (solver == UserInput::OptimizerInput::SLSQP) {
    input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-10"}, {"maxeval", "300"}};
  } else if (solver == UserInput::OptimizerInput::IPOPT) {
    input.optimizerInput.optimizerOptions["print_level"] = "0";
    input.optimizerInput.optimizerOptions["sb"] = "yes";
  } else {
    input.optimizerInput.optimizerOptions.clear();
  }
  return input;
}

UserInput::Input onIdas(UserInput::Input input)
{
  input.integratorInput.type = Integrator::IDAS;
  input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-8"}, {"relative tolerance", "1e-8"}};
  return input;
}

// The fixture FMU without event indicators: der(s1) = -2 s1 + u s2, der(s2) = s1^2 - 0.5 s2,
// y = s1 + 3 s2, from s1 = 1, s2 = 2. The optimization finds the u on four intervals of [0, 2]
// that brings s1 to 0.4 at the end with the least s2.
UserInput::Input fmuInput(Mode mode)
{
  const std::string fmu = (kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus" / "noevents.fmu").string();
  UserInput::StageInput stage =
      examples::stage(fmu, examples::fixedDuration(2.0), {examples::profile("u", 0.0, 1.0, 0.5, 4, 2.0)}, "s2",
                      {examples::endpoint("s1", 0.4)});
  stage.eso.type = FMI;
  UserInput::Input input({stage}, mode);
  return solvedBy(input, UserInput::OptimizerInput::IPOPT);
}

// The fixture FMU with der(s1) = -2 s1 + u s2 and der(s2) = 1 + cos(time), built to be
// instantiated only once per process with its state in one static variable: multiple shooting on
// two nodes of [0, 2], u in [0, 1] on two intervals of each, s1 at the end minimised (u goes to 0).
// The nodes' model objects share the FMU's one instance, which the runs take in turn.
UserInput::Input onceOnlyFmuInput()
{
  const std::string fmu = (kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus" / "once_run").string();
  std::vector<UserInput::StageInput> nodes;
  for (int k = 0; k < 2; ++k) {
    nodes.push_back(examples::stage(fmu, examples::fixedDuration(1.0), {examples::profile("u", 0.0, 1.0, 0.5, 2, 1.0)},
                                    "s1", {}, k == 1));
    nodes.back().eso.type = FMI;
    nodes.back().mapping.fullStateMapping = k == 0;
  }
  return solvedBy(UserInput::Input(std::move(nodes), Mode::MULTIPLE_SHOOTING), UserInput::OptimizerInput::IPOPT);
}

struct RunCase
{
  std::string name;
  std::function<UserInput::Input()> input;
};

std::vector<RunCase> runCases()
{
  const std::string dir = dtest::modelDir();
  return {
      {"Ipopt, Zolt",
       [dir] { return solvedBy(examples::carMinimumTime(dir), UserInput::OptimizerInput::IPOPT); }},
      {"Ipopt, Zolt adjoints",
       [dir] {
         return solvedBy(examples::batchReactor(dir, 4), UserInput::OptimizerInput::IPOPT, Order::FIRST_REVERSE);
       }},
      {"SLSQP, Zolt", [dir] { return solvedBy(examples::batchReactor(dir, 4), UserInput::OptimizerInput::SLSQP); }},
      {"SNOPT, Zolt", [dir] { return solvedBy(examples::carMinimumTime(dir), UserInput::OptimizerInput::SNOPT); }},
      {"NPSOL, Zolt, two stages",
       [dir] { return solvedBy(examples::carLeastEnergy(dir, 4, 2), UserInput::OptimizerInput::NPSOL); }},
      {"FilterSQP, Zolt second order",
       [dir] {
         return solvedBy(examples::carLeastEnergy(dir, 4), UserInput::OptimizerInput::FILTER_SQP,
                         Order::SECOND_REVERSE);
       }},
      {"Ipopt, Zolt, multiple shooting",
       [dir] {
         UserInput::Input in = solvedBy(examples::carAccelerateBrake(dir), UserInput::OptimizerInput::IPOPT);
         in.runningMode = Mode::MULTIPLE_SHOOTING;
         return in;
       }},
      {"Ipopt, IDAS",
       [dir] { return onIdas(solvedBy(examples::carMinimumTime(dir), UserInput::OptimizerInput::IPOPT)); }},
      {"simulation, IDAS",
       [dir] {
         UserInput::Input in = onIdas(examples::vanDerPol(dir, 4));
         in.runningMode = Mode::SIMULATION;
         return in;
       }},
      {"FMU, Ipopt, Zolt", [] { return fmuInput(Mode::SINGLE_SHOOTING); }},
      {"FMU, simulation, IDAS", [] { return onIdas(fmuInput(Mode::SIMULATION)); }},
      {"FMU instantiable only once per process, Ipopt, multiple shooting", onceOnlyFmuInput},
  };
}

using Result = run_comparison::RunNumbers;

Result run(const UserInput::Input& input)
{
  return run_comparison::numbersOf(runRuvo(input, std::make_shared<Logger>()));
}

std::string difference(const Result& serial, const Result& other)
{
  return run_comparison::difference(serial, other, "serially");
}

// The numbers of threads. Under ThreadSanitizer a run takes many times as long: the sanitizer
// build runs two rounds, of two threads and of six, unless RUVO_TEST_ALL_THREAD_COUNTS is set.
std::vector<unsigned> threadCounts()
{
#if defined(__SANITIZE_THREAD__)
  if (std::getenv("RUVO_TEST_ALL_THREAD_COUNTS") == nullptr) {
    return {2, 6};
  }
#endif
  return {2, 4, 8};
}

// Runs `threads` threads, thread k on inputs[k % inputs.size()], and compares each result.
void expectSerialResults(const std::vector<UserInput::Input*>& inputs, unsigned threads, const Result& serial,
                         const std::string& what)
{
  std::vector<Result> results(threads);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] { results[k] = run(*inputs[k % inputs.size()]); });
  }
  for (std::thread& t : pool) {
    t.join();
  }
  for (unsigned k = 0; k < threads; ++k) {
    EXPECT_EQ(difference(serial, results[k]), "") << what << ", " << threads << " threads, thread " << k;
  }
}

class SharedInputRuns : public testing::TestWithParam<RunCase>
{
protected:
  // SNOPT and NPSOL write their files into the working directory.
  fndtest::TempDir m_dir;
  fndtest::WorkingDirectoryGuard m_workplace{m_dir.path()};
};

TEST_P(SharedInputRuns, GiveTheSerialResultBitForBit)
{
  const RunCase& c = GetParam();
  const UserInput::Input fresh = c.input();
  const Result serial = run(UserInput::Input(fresh));
  // The comparison is about solved problems.
  ASSERT_EQ(serial.flag, UserOutput::OptimizerOutput::OK) << c.name;
  ASSERT_GT(serial.values.size(), 10u) << c.name;

  const std::vector<unsigned> counts = threadCounts();
  UserInput::Input shared = fresh;
  for (unsigned threads : counts) {
    // One input object for all threads; it holds no model object before the first of them start.
    shared = fresh;
    expectSerialResults({&shared}, threads, serial, c.name + ", one input object");
  }
  // The object now holds models that the threads made: all threads find the same objects.
  expectSerialResults({&shared}, counts.back(), serial, c.name + ", one input object that has run");
  UserInput::Input ran = fresh;
  EXPECT_EQ(difference(serial, run(ran)), "") << c.name << ", a copy of the input";
  EXPECT_EQ(difference(serial, run(ran)), "") << c.name << ", that copy again, on the models of its first run";
  for (unsigned threads : counts) {
    std::vector<UserInput::Input> copies(threads, ran);
    std::vector<UserInput::Input*> inputs;
    for (UserInput::Input& copy : copies) {
      inputs.push_back(&copy);
    }
    expectSerialResults(inputs, threads, serial, c.name + ", copies of an input that has run");
  }
}

INSTANTIATE_TEST_SUITE_P(SolversIntegratorsModels, SharedInputRuns, testing::ValuesIn(runCases()),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               name += ch;
                             }
                           }
                           return name;
                         });

// Runs on several threads that share one logger: every message arrives whole, and the counters
// count the evaluations of all runs.
TEST(SharedLoggerRuns, CountEveryRunsEvaluationsAndKeepMessagesWhole)
{
  const UserInput::Input input =
      solvedBy(examples::carMinimumTime(dtest::modelDir()), UserInput::OptimizerInput::IPOPT);
  dtest::RunLogger alone({0});
  runRuvo(input, alone.logger);
  // The main run and the final integration report their counters.
  const std::string report = "Rhs calls (cumulative): ";
  ASSERT_EQ(alone.count(0, report), 2u);

  constexpr int runs = 4;
  dtest::RunLogger shared({0});
  std::vector<std::thread> pool;
  for (int k = 0; k < runs; ++k) {
    pool.emplace_back([&] { runRuvo(input, shared.logger); });
  }
  for (std::thread& t : pool) {
    t.join();
  }
  EXPECT_EQ(shared.logger->getRhsCalls(), runs * alone.logger->getRhsCalls());
  EXPECT_EQ(shared.logger->getJacCalls(), runs * alone.logger->getJacCalls());
  EXPECT_EQ(shared.logger->getJacFupCalls(), runs * alone.logger->getJacFupCalls());
  EXPECT_EQ(shared.logger->getJacFupReducedCalls(), runs * alone.logger->getJacFupReducedCalls());
  EXPECT_EQ(shared.channels.at(0)->texts.size(), runs * alone.channels.at(0)->texts.size());
  EXPECT_EQ(shared.count(0, report), 2u * runs);
  EXPECT_EQ(shared.count(0, "------------- RuVO ------------- "), static_cast<std::size_t>(runs));
}

} // namespace
} // namespace shared_input_runs_test
