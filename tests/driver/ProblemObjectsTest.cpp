// Simulation and DynamicOptimization over scripted integrators and optimizers: what a run writes
// into the output, and what it saves and throws when the integrator or optimizer fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/RuVO.hpp"
#include "driver/RuvoException.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "records/UserOutput.hpp"
#include "stage_metadata/StageTestSupport.hpp"

namespace
{
// One stage with a single duration, just enough for a test to recognise whose output arrived: the
// integrator below passes 2.5, the optimizer 3.5.
std::vector<RuvoOutput::StageOutput> stagesWithDuration(double duration)
{
  RuvoOutput::StageOutput s;
  RuvoOutput::ParameterOutput d;
  d.value = duration;
  s.integrator.durations = {d};
  return {s};
}

// The steps a run calls, in order, and what each of them does.
struct Script
{
  std::vector<std::string> calls;
  // The steps default to empty lambdas because calling an empty std::function would throw
  // std::bad_function_call.
  std::function<void()> onSolve = [] {};
  std::function<void()> onGetOutput = [] {};
  int solveFlag = GenericIntegrator::SUCCESS;
};

class ScriptedIntegrator : public GenericIntegrator
{
public:
  // Keeps a reference, so the script has to outlive the integrator. In return a test can read the
  // calls afterwards and change the steps between runs.
  explicit ScriptedIntegrator(Script& script) : m_script(script) {}
  ResultFlag solve() override
  {
    // Recorded before the step runs, so a solve that throws still appears in the calls.
    m_script.calls.push_back("solve");
    m_script.onSolve();
    return static_cast<ResultFlag>(m_script.solveFlag);
  }
  void activatePlotGrid() override { m_script.calls.push_back("activatePlotGrid"); }
  std::vector<RuvoOutput::StageOutput> getOutput() override
  {
    m_script.calls.push_back("getOutput");
    m_script.onGetOutput();
    return stagesWithDuration(2.5);
  }

private:
  Script& m_script;
};

class ScriptedOptimizer : public GenericOptimizer
{
public:
  // Like the integrator it only refers to the script, which has to live longer than the optimizer.
  explicit ScriptedOptimizer(Script& script) : m_script(script) {}
  RuvoOutput::OptimizerOutput solve() override
  {
    m_script.calls.push_back("solve");
    m_script.onSolve();
    RuvoOutput::OptimizerOutput out;
    out.objVal = -1.5;
    out.resultFlag = 0;
    return out;
  }
  std::vector<RuvoOutput::StageOutput> getOutput() override
  {
    m_script.calls.push_back("getOutput");
    m_script.onGetOutput();
    return stagesWithDuration(3.5);
  }

private:
  Script& m_script;
};

// A previous run's values, to see what a failed run leaves alone.
RuvoOutput::Output previousOutput()
{
  // Each value differs from what the scripted runs deliver (objective 7.0 against -1.5), so a test
  // can see whether a field was overwritten or kept.
  RuvoOutput::Output out;
  out.solutionTime = 42.0;
  out.optimizerOutput.objVal = 7.0;
  out.solutionHistory.resize(2);
  out.problemInputHistory.resize(2);
  return out;
}

// Not derived from std::exception, so a handler for that type does not catch it.
struct NotAnException
{
};

std::string channelText(const ptest::CaptureChannel& channel)
{
  std::string out;
  for (const auto& t : channel.texts) {
    out += t;
  }
  return out;
}

// Wraps the same script in either kind of problem, so one loop over false and true covers both.
// The returned problem refers to the script and must not outlive it.
std::shared_ptr<RuVO> problemOf(bool optimization, Script& script, const std::shared_ptr<Logger>& logger)
{
  std::shared_ptr<RuVO> problem;
  if (optimization) {
    problem = std::make_shared<DynamicOptimization>(std::make_shared<ScriptedOptimizer>(script));
  } else {
    problem = std::make_shared<Simulation>(std::make_shared<ScriptedIntegrator>(script));
  }
  problem->setLogger(logger);
  return problem;
}
} // namespace

TEST(ProblemObjects, SuccessfulRunsFillTheOutput)
{
  for (bool optimization : {false, true}) {
    Script script;
    // sleep_for blocks for at least the given time, which gives the lower limit of 0.005 seconds
    // checked below; without it the measured time could be too close to zero to test.
    script.onSolve = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    stest::CapturingLogger log;
    RuvoOutput::Output out = previousOutput();
    problemOf(optimization, script, log.logger)->run(out);

    // Only the simulation asks for the plot grid, and it has to do so before it solves.
    const std::vector<std::string> expected =
        optimization ? std::vector<std::string>{"solve", "getOutput"}
                     : std::vector<std::string>{"activatePlotGrid", "solve", "getOutput"};
    EXPECT_EQ(script.calls, expected);
    EXPECT_GE(out.solutionTime, 0.005);
    EXPECT_LT(out.solutionTime, 10.0);
    ASSERT_EQ(out.stages.size(), 1u);
    EXPECT_EQ(out.stages[0].integrator.durations[0].value, optimization ? 3.5 : 2.5);
    // The histories of the earlier output keep their two entries: a run neither clears nor extends
    // them.
    EXPECT_EQ(out.solutionHistory.size(), 2u);
    EXPECT_EQ(out.problemInputHistory.size(), 2u);
    if (optimization) {
      EXPECT_EQ(out.optimizerOutput.objVal, -1.5);
      EXPECT_EQ(out.optimizerOutput.resultFlag, 0);
    } else {
      // A simulation has no objective, so the earlier 7.0 stays, while the result flag is written
      // all the same.
      EXPECT_EQ(out.optimizerOutput.objVal, 7.0);
      // A simulation that reached its end.
      EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
    }
    EXPECT_TRUE(channelText(*log.channel).empty()) << channelText(*log.channel);
  }
}

// Here the failure is a returned flag, not an exception: run comes back normally, the stage
// outputs are still fetched and the solution time is still written.
TEST(ProblemObjects, SimulationWhoseIntegrationFailsIsMarkedFailed)
{
  Script script;
  script.solveFlag = GenericIntegrator::FAILURE;
  stest::CapturingLogger log;
  log.channel->setVerbosity(OutputChannel::ERROR);
  RuvoOutput::Output out = previousOutput();
  problemOf(false, script, log.logger)->run(out);
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED);
  EXPECT_EQ(out.stages.size(), 1u);
  EXPECT_NE(out.solutionTime, 42.0);
  EXPECT_NE(channelText(*log.channel).find("Simulation failed"), std::string::npos) << channelText(*log.channel);
}

TEST(ProblemObjects, FailedRunsSaveTheStageOutputsAndPassTheFailureOn)
{
  for (bool optimization : {false, true}) {
    Script script;
    script.onSolve = [] { throw std::runtime_error("step size too small"); };
    stest::CapturingLogger log;
    RuvoOutput::Output out = previousOutput();
    try {
      problemOf(optimization, script, log.logger)->run(out);
      // FAIL records the failure and returns from the test function, so the remaining loop pass is
      // skipped as well.
      FAIL() << "no exception";
    } catch (const NoOutputException&) {
      // This handler comes first so that a NoOutputException is reported as such, even if the
      // handler below could also match it.
      FAIL() << "the output could be read";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "step size too small");
    }
    ASSERT_EQ(out.stages.size(), 1u) << optimization;
    // Time and objective are still those of the earlier output: apart from the stages, the failed
    // run shows only in its result flag.
    EXPECT_EQ(out.solutionTime, 42.0);
    EXPECT_EQ(out.optimizerOutput.objVal, 7.0);
    // What the failed run saved does not read as a result.
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED) << optimization;
    // Only the last call is compared, since the simulation also records activatePlotGrid. It shows
    // that the outputs were fetched after solve had thrown.
    EXPECT_EQ(script.calls.back(), "getOutput");
    EXPECT_TRUE(channelText(*log.channel).empty());
  }
}

TEST(ProblemObjects, NoOutputWhenTheStageOutputsFailToo)
{
  for (bool optimization : {false, true}) {
    Script script;
    script.onSolve = [] { throw std::runtime_error("solver gave up"); };
    // The second failure has a text of its own, so the message check below proves that the
    // exception carries the reason of solve, "solver gave up", and not "no trajectory".
    script.onGetOutput = [] { throw std::logic_error("no trajectory"); };
    stest::CapturingLogger log;
    log.channel->setVerbosity(OutputChannel::ERROR);
    RuvoOutput::Output out = previousOutput();
    try {
      problemOf(optimization, script, log.logger)->run(out);
      FAIL() << "no exception";
    } catch (const NoOutputException& e) {
      EXPECT_EQ(std::string(e.what()), "No ruvo output producable because of following error:\nsolver gave up");
    }
    EXPECT_NE(channelText(*log.channel).find("Could not get proper output"), std::string::npos);
    // previousOutput has no stages, and since getOutput threw, none were added.
    EXPECT_TRUE(out.stages.empty());

    // A failure that is no std::exception: the short message, nothing logged.
    script.onSolve = [] { throw NotAnException{}; };
    // A fresh logger, because the first one already holds the error text of the run above. The
    // script still throws from getOutput.
    stest::CapturingLogger quiet;
    try {
      problemOf(optimization, script, quiet.logger)->run(out);
      FAIL() << "no exception";
    } catch (const NoOutputException& e) {
      EXPECT_STREQ(e.what(), "No ruvo output producable");
    }
    EXPECT_TRUE(channelText(*quiet.channel).empty());
  }
  // A foreign failure whose stage outputs can be read passes on unchanged.
  Script script;
  // This script keeps its default onGetOutput, so the stage outputs can be read. That alone
  // decides between passing the failure on and replacing it by a NoOutputException.
  script.onSolve = [] { throw NotAnException{}; };
  stest::CapturingLogger log;
  RuvoOutput::Output out;
  EXPECT_THROW(problemOf(false, script, log.logger)->run(out), NotAnException);
  // The stage was saved before the exception left run.
  EXPECT_EQ(out.stages.size(), 1u);
}
