// Runs under an interrupt check of their thread, as the Python runner makes them: a check that
// never says so leaves the result alone; one that says so stops the run at its next step or
// iteration boundary, whatever integrates or optimizes, and leaves nothing behind: the run passes
// utils::RunInterrupted on, logs it once, reports nothing, gives its model objects back, and the
// next run gives the result of a run that was never interrupted.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RunLogger.hpp"
#include "ThreadsVariable.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/RunInterrupt.hpp"
#include "model/GenericEso.hpp"
#include "model/RunModels.hpp"
#include "problems/ExampleProblems.hpp"

namespace run_interrupt_test
{
namespace
{
using Mode = UserInput::Input::RunningMode;
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using Order = UserInput::IntegratorInput::IntegrationOrder;

// Counts how often it is asked and says so from its `stopAt`-th time on (never for 0), or from
// the first time at which `stopWhen` holds; notes the time it first said so, and a call from
// another thread than the one that made it.
struct Check
{
  explicit Check(int stop = 0, std::function<bool()> when = nullptr) : stopAt(stop), stopWhen(std::move(when)) {}
  int stopAt;
  std::function<bool()> stopWhen;
  int asked = 0;
  int saidSo = 0;
  bool fromOtherThread = false;
  std::thread::id thread = std::this_thread::get_id();

  static bool ask(void* context)
  {
    Check& check = *static_cast<Check*>(context);
    ++check.asked;
    check.fromOtherThread = check.fromOtherThread || std::this_thread::get_id() != check.thread;
    const bool stop = (check.stopAt > 0 && check.asked >= check.stopAt) || (check.stopWhen && check.stopWhen());
    if (stop && check.saidSo == 0) {
      check.saidSo = check.asked;
    }
    return stop;
  }
};

std::vector<double> finalValues(const UserOutput::Output& out)
{
  std::vector<double> values;
  for (const auto& stage : out.stages) {
    for (const auto& state : stage.integrator.states) {
      values.push_back(state.grid.values.empty() ? -1.0 : state.grid.values.back());
    }
  }
  return values;
}

struct Case
{
  const char* what;
  std::function<UserInput::Input()> input;
  // Where the run is told to stop: once channel 0 has received this text, else after this many
  // asks, else after half of those of a whole run.
  const char* stopAfter = nullptr;
  int stopAt = 0;
};

UserInput::Input carLeastEnergy(Mode mode, unsigned stages = 1)
{
  UserInput::Input input = examples::carLeastEnergy(dtest::modelDir(), 8, stages);
  input.runningMode = mode;
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  return input;
}

std::vector<Case> cases()
{
  return {
      {"simulation by Zolt", [] { return carLeastEnergy(Mode::SIMULATION); }},
      // One call of IDAS, which takes its steps itself: asked at its residuals.
      {"simulation by IDAS in one call",
       [] {
         UserInput::Input input = examples::carLeastEnergy(dtest::modelDir(), 1);
         input.runningMode = Mode::SIMULATION;
         examples::useZoltAndIpopt(input, 1e-8, 1e-8);
         input.integratorInput.type = UserInput::IntegratorInput::IDAS;
         input.stages[0].integrator.plotGridResolution = 1;
         return input;
       }},
      {"single shooting by Ipopt", [] { return carLeastEnergy(Mode::SINGLE_SHOOTING); }},
      {"single shooting by Ipopt, adjoint gradients",
       [] {
         UserInput::Input input = carLeastEnergy(Mode::SINGLE_SHOOTING);
         input.integratorInput.order = Order::FIRST_REVERSE;
         return input;
       }},
      {"single shooting by SLSQP",
       [] {
         UserInput::Input input = carLeastEnergy(Mode::SINGLE_SHOOTING);
         input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
         input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-12"}, {"xtol_rel", "1e-10"}};
         return input;
       }},
      // Asked on this thread only, in its own share of the nodes, which varies from run to run: 60
      // asks are past the pre-simulation and fewer than any whole run makes.
      {"multiple shooting on four nodes by Ipopt", [] { return carLeastEnergy(Mode::MULTIPLE_SHOOTING, 4); }, nullptr,
       60},
      // Stopped in the second step of the adaptation, after a run of it has finished.
      {"adaptive grids by Ipopt",
       [] {
         UserInput::Input input = examples::vanDerPol(dtest::modelDir(), 4);
         examples::useZoltAndIpopt(input, 1e-8, 1e-6);
         input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
         input.optimizerInput.adaptationOptions.adaptationThreshold = 0.5;
         input.stages[0].integrator.parameters[0].grids[0].adapt.maxAdaptSteps = 3;
         return input;
       },
       "Grid refinement step 2"},
  };
}
} // namespace

TEST(RunInterrupt, AStoppedRunUnwindsLeavesNothingBehindAndTheNextRunIsUnchanged)
{
  // Four threads integrate the shooting nodes, which then follow the check of this thread.
  const dtest::ThreadsVariable threads("4");
  for (const Case& c : cases()) {
    const UserInput::Input input = c.input();
    dtest::RunLogger referenceLog;
    const UserOutput::Output reference = runRuvo(input, referenceLog.logger);
    ASSERT_NE(reference.optimizerOutput.resultFlag, Flag::FAILED) << c.what;
    ASSERT_TRUE(c.stopAfter == nullptr || referenceLog.count(0, c.stopAfter) > 0) << c.what;

    // Polled, never told to stop: the same result; the check runs on this thread only.
    Check never;
    {
      const utils::InterruptScope scope(&Check::ask, &never);
      const UserOutput::Output out = runRuvoPassingEarlyFailures(input, dtest::RunLogger().logger);
      EXPECT_EQ(finalValues(out), finalValues(reference)) << c.what;
      EXPECT_EQ(out.optimizerOutput.resultFlag, reference.optimizerOutput.resultFlag) << c.what;
    }
    EXPECT_GT(never.asked, 4) << c.what;
    EXPECT_FALSE(never.fromOtherThread) << c.what;

    // Told to stop on the way: the run unwinds from there, asking no more.
    for (auto run : {&runRuvoPassingEarlyFailures,
                     static_cast<UserOutput::Output (*)(const UserInput::Input&, const std::shared_ptr<Logger>&)>(
                         &runRuvo)}) {
      dtest::RunLogger log;
      Check onTheWay(c.stopAfter ? 0 : c.stopAt > 0 ? c.stopAt : never.asked / 2,
                     [&] { return c.stopAfter && log.count(0, c.stopAfter) > 0; });
      {
        const utils::InterruptScope scope(&Check::ask, &onTheWay);
        EXPECT_THROW(run(input, log.logger), utils::RunInterrupted) << c.what;
        EXPECT_TRUE(scope.interrupted()) << c.what;
      }
      EXPECT_EQ(onTheWay.asked, onTheWay.saidSo) << c.what;
      EXPECT_FALSE(onTheWay.fromOtherThread) << c.what;
      EXPECT_EQ(log.count(0, "The run was interrupted."), 1u) << c.what << "\n" << log.text(0);
      EXPECT_EQ(log.text(0).find("unknown error"), std::string::npos) << c.what;
      EXPECT_EQ(log.text(7), "") << c.what << ": no output document";
      for (const auto& stage : input.stages) {
        ASSERT_TRUE(stage.esoPtr.load()) << c.what;
        EXPECT_FALSE(isTakenByRun(*stage.esoPtr.load())) << c.what << ": the model objects are given back";
      }
    }
    const UserOutput::Output next = runRuvo(input, dtest::RunLogger().logger);
    EXPECT_EQ(finalValues(next), finalValues(reference)) << c.what;
    EXPECT_EQ(next.optimizerOutput.resultFlag, reference.optimizerOutput.resultFlag) << c.what;
  }
}

TEST(RunInterrupt, ARunToldToStopAfterItsLastStepReportsNothing)
{
  // Told to stop once the final integration has ended, when no step or iteration is left to poll:
  // the run still passes the interruption on before it reports anything.
  const UserInput::Input input = carLeastEnergy(Mode::SINGLE_SHOOTING);
  dtest::RunLogger log;
  Check afterTheLastStep(0, [&] { return log.count(0, "Rhs calls (cumulative): ") >= 2; });
  {
    const utils::InterruptScope scope(&Check::ask, &afterTheLastStep);
    EXPECT_THROW(runRuvoPassingEarlyFailures(input, log.logger), utils::RunInterrupted);
  }
  EXPECT_EQ(afterTheLastStep.saidSo, afterTheLastStep.asked);
  EXPECT_EQ(log.count(0, "The run was interrupted."), 1u) << log.text(0);
  EXPECT_EQ(log.text(7), "") << "no output document";
}

TEST(RunInterrupt, AnIpoptSolveThatIsStoppedEndsAtItsNextIterationAsTheUserAsked)
{
  // Ipopt cannot be stopped from an evaluation: one that fails only makes it cut its step back.
  // Stopped at several points of its solve, it must end as asked, without a failed evaluation.
  const std::string userStop = "EXIT: Stopping optimization at current point as requested by user.";
  for (Order order : {Order::FIRST_FORWARD, Order::FIRST_REVERSE}) {
    UserInput::Input input = carLeastEnergy(Mode::SINGLE_SHOOTING);
    input.integratorInput.order = order;
    // Ipopt's own log, whatever the test logger's console prints.
    input.optimizerInput.optimizerOptions["print_level"] = "5";
    Check never;
    {
      const utils::InterruptScope scope(&Check::ask, &never);
      runRuvoPassingEarlyFailures(input, dtest::RunLogger().logger);
    }
    int stoppedByUser = 0;
    for (int stopAt : {2, never.asked / 5, never.asked / 3, never.asked / 2}) {
      Check check(stopAt);
      dtest::RunLogger log;
      testing::internal::CaptureStdout();
      {
        const utils::InterruptScope scope(&Check::ask, &check);
        EXPECT_THROW(runRuvoPassingEarlyFailures(input, log.logger), utils::RunInterrupted) << stopAt;
      }
      std::fflush(stdout);
      const std::string console = testing::internal::GetCapturedStdout();
      const std::string what = "order " + std::to_string(order) + ", stopped at " + std::to_string(stopAt);
      EXPECT_EQ(console.find("evaluation error"), std::string::npos) << what << "\n" << console;
      const std::size_t exit = console.rfind("EXIT:");
      if (exit != std::string::npos) {
        EXPECT_EQ(console.compare(exit, userStop.size(), userStop), 0) << what << "\n" << console.substr(exit);
        ++stoppedByUser;
      }
    }
    EXPECT_GE(stoppedByUser, 2) << "order " << order << ": the runs were stopped in Ipopt's solve";
  }
}

TEST(RunInterrupt, AThreadWithoutACheckRunsAsEver)
{
  // The scope of another thread does not reach a run on this one.
  Check other(1);
  std::thread([&] {
    const utils::InterruptScope scope(&Check::ask, &other);
    EXPECT_THROW(utils::pollInterrupt(), utils::RunInterrupted);
  }).join();
  EXPECT_NO_THROW(utils::pollInterrupt());
  EXPECT_FALSE(utils::runInterrupted());
  const UserOutput::Output out = runRuvo(carLeastEnergy(Mode::SIMULATION), dtest::RunLogger().logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::OK);
  EXPECT_EQ(other.asked, 1);
}
} // namespace run_interrupt_test
