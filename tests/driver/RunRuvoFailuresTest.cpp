// runRuvo over runs that fail: what the caller gets back, with which flag, and what is logged.
// The fixtures are hostile models of models/ (a residual that throws, a model without equations,
// libraries that report impossible sizes) and the NaN-residual model of the shared fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RunLogger.hpp"
#include "conversion/IOConversions.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/OutputChannel.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/RunBudget.hpp"
#include "model/GenericEso.hpp"
#include "model/KelmGenericEso.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using dtest::RunLogger;
using Mode = UserInput::Input::RunningMode;
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using P = UserInput::ParameterInput;
using C = UserInput::ConstraintInput;

using dtest::modelDir;

// A stage of the NaN-residual model (x0 .. x4; x3 has the rate sqrt(s), NaN for s < 0) with s a
// time-invariant parameter of the given value in [-1, 1].
UserInput::StageInput nanResidualStage(double s, bool decision)
{
  P parameter("s", P::TIME_INVARIANT, decision ? P::FULL : P::NO);
  parameter.lowerBound = -1.0;
  parameter.upperBound = 1.0;
  parameter.value = s;
  UserInput::StageInput stage = examples::stage(kelm_fixtures::modelPath("nan_residual"),
                                                examples::fixedDuration(1.0), {parameter}, "x3",
                                                {examples::unbounded("x0")});
  stage.integrator.plotGridResolution = 10;
  return stage;
}

UserInput::Input single(UserInput::StageInput stage, Mode mode)
{
  UserInput::Input input({std::move(stage)}, mode);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  return input;
}

const std::vector<double>& trajectory(const UserOutput::Output& out, std::size_t stage, const std::string& name)
{
  for (const auto& state : out.stages.at(stage).integrator.states) {
    if (state.name == name) {
      return state.grid.values;
    }
  }
  throw std::out_of_range("no state " + name);
}

// The model time that the first message of `log` beginning with `prefix` names; NaN without one.
double namedModelTime(const std::string& log, const std::string& prefix)
{
  const std::size_t at = log.find(prefix);
  if (at == std::string::npos) {
    return std::nan("");
  }
  return std::stod(log.substr(at + prefix.size()));
}
} // namespace

TEST(RunRuvoFailures, EntryPointsRefuseAnEmptyLogger)
{
  const UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  const std::shared_ptr<Logger> none;
  const std::vector<std::pair<const char*, std::function<void()>>> entries = {
      {"runRuvo", [&] { runRuvo(input, none); }},
      {"optimizeFirstForwardWithSecondOrderOutput", [&] { optimizeFirstForwardWithSecondOrderOutput(input, none); }},
      {"createProblemInput", [&] { createProblemInput(input, none); }},
      {"runCreateProblemInputToCheckForExceptions", [&] { runCreateProblemInputToCheckForExceptions(input, none); }},
      {"runProblem", [&] { runProblem(ProblemInput(), none); }},
      {"convertRuvoOutput", [&] { convertRuvoOutput(input, RuvoOutput::Output(), none); }},
      {"printUserOutput", [&] { printUserOutput(UserOutput::Output(), none); }},
  };
  for (const auto& [name, call] : entries) {
    try {
      call();
      ADD_FAILURE() << name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("logger"), std::string::npos) << name << ": " << e.what();
    }
  }
}

TEST(RunRuvoFailures, SimulationsAndSensitivityIntegrationsReportWhetherTheyReachedTheEnd)
{
  struct Case
  {
    Mode mode;
    double s;
    Flag flag;
  };
  for (const Case c : {Case{Mode::SIMULATION, 1.0, Flag::OK}, Case{Mode::SIMULATION, -1.0, Flag::FAILED},
                       Case{Mode::SENSITIVITY_INTEGRATION, 1.0, Flag::OK},
                       Case{Mode::SENSITIVITY_INTEGRATION, -1.0, Flag::FAILED}}) {
    const std::string what = std::string(c.mode == Mode::SIMULATION ? "simulation" : "sensitivity integration") +
                             ", s = " + std::to_string(c.s);
    RunLogger log;
    const UserOutput::Output out = runRuvo(single(nanResidualStage(c.s, true), c.mode), log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, c.flag) << what << "\n" << log.text(0);
    ASSERT_EQ(out.stages.size(), 1u) << what;
    if (c.flag == Flag::OK) {
      // x0' = -x0 from 1: the trajectory reaches exp(-1).
      EXPECT_NEAR(trajectory(out, 0, "x0").back(), std::exp(-1.0), 1e-6) << what;
    }
  }
}

TEST(RunRuvoFailures, MultiStageSimulationWhoseFirstStageFailsReturnsTheStagesThatRan)
{
  for (Mode mode : {Mode::SIMULATION, Mode::MULTIPLE_SHOOTING}) {
    // s = 1 on the first half of the first stage, -1 on the second: the integration stops at 0.5.
    UserInput::StageInput first = nanResidualStage(1.0, false);
    first.integrator.parameters[0] = examples::profile("s", -1.0, 1.0, 1.0, 2, 1.0);
    first.integrator.parameters[0].grids[0].values = {1.0, -1.0};
    first.treatObjective = false;
    // Multiple shooting joins stages of one state layout; a simulation chains any models.
    std::vector<UserInput::StageInput> stages = {
        first, mode == Mode::SIMULATION ? examples::carLeastEnergy(modelDir(), 4).stages.at(0) : nanResidualStage(1.0, false)};
    UserInput::Input input(std::move(stages), mode);
    examples::useZoltAndIpopt(input, 1e-8, 1e-8);
    input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << mode << "\n" << log.text(0);
    // The first stage, integrated until the failure; the second was never reached.
    ASSERT_EQ(out.stages.size(), 1u) << mode;
    const auto& times = out.stages[0].integrator.states.at(0).grid.timePoints;
    const std::vector<double>& x0 = trajectory(out, 0, "x0");
    ASSERT_EQ(x0.size(), times.size()) << mode;
    ASSERT_GE(times.size(), 2u) << mode;
    EXPECT_LE(times.back(), 0.5 + 1e-12) << mode;
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_NEAR(x0[i], std::exp(-times[i]), 1e-6) << mode << ", point " << i;
    }
    EXPECT_NE(log.text(0).find("Simulation failed"), std::string::npos) << mode;
    if (mode == Mode::MULTIPLE_SHOOTING) {
      EXPECT_NE(log.text(0).find("The multiple-shooting pre-simulation failed"), std::string::npos) << log.text(0);
      // Only the pre-simulation ran.
      EXPECT_EQ(log.count(0, "Rhs calls (cumulative): "), 1u);
    }
  }
}

TEST(RunRuvoFailures, AResidualThatThrowsKeepsTheTrajectoryIntegratedBeforeTheThrow)
{
  for (Mode mode : {Mode::SIMULATION, Mode::SINGLE_SHOOTING}) {
    P k("k", P::TIME_INVARIANT, P::FULL);
    k.lowerBound = 0.5;
    k.upperBound = 2.0;
    k.value = 1.0;
    // A point constraint puts t = 0.25 on the grid of the optimization too.
    C quarter("t", C::POINT);
    quarter.timePoint = 0.25;
    UserInput::StageInput stage = examples::stage(modelDir() + "/libthrowing_residual.so",
                                                  examples::fixedDuration(1.0), {k}, "y",
                                                  {examples::unbounded("t"), quarter});
    stage.integrator.plotGridResolution = 20;
    RunLogger log;
    const UserOutput::Output out = runRuvo(single(stage, mode), log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << mode;
    // The model, the call and the model time come first, the model's own text after them. The
    // clock state equals the time and the model throws only past 0.5: so does the time named.
    const std::string named = "The model '" + modelDir() + "/libthrowing_residual.so' failed while computing its "
                              "residuals at model time t = ";
    const double time = namedModelTime(log.text(0), named);
    EXPECT_GT(time, 0.5 - 1e-9) << log.text(0);
    EXPECT_LE(time, 1.0) << log.text(0);
    EXPECT_NE(log.text(0).find(": residual evaluation failed past t = 0.5"), std::string::npos) << log.text(0);
    ASSERT_EQ(out.stages.size(), 1u) << mode;
    // The clock ran from 0 towards 0.5, y = exp(-t) along it.
    const std::vector<double>& t = trajectory(out, 0, "t");
    const std::vector<double>& y = trajectory(out, 0, "y");
    ASSERT_GE(t.size(), 2u) << mode;
    ASSERT_EQ(y.size(), t.size()) << mode;
    EXPECT_GT(t.back(), 0.2) << mode;
    EXPECT_LE(t.back(), 0.5) << mode;
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_NEAR(y[i], std::exp(-t[i]), 1e-6) << mode << ", point " << i;
    }
  }
}

// The residual throws past t = 0.5, inside the second of the two intervals of k's grid over
// [0, 0.8]: the failure names that interval of the control grid, and every line of its reason
// shows at the verbosity ERROR.
TEST(RunRuvoFailures, AThrowInsideAControlIntervalNamesThatIntervalAtTheVerbosityError)
{
  for (Mode mode : {Mode::SIMULATION, Mode::SINGLE_SHOOTING}) {
    UserInput::StageInput stage = examples::stage(modelDir() + "/libthrowing_residual.so", examples::fixedDuration(0.8),
                                                  {examples::profile("k", 0.5, 2.0, 1.0, 2, 0.8)}, "y",
                                                  {examples::unbounded("t")});
    RunLogger log;
    log.channels.at(0)->setVerbosity(OutputChannel::ERROR);
    const UserOutput::Output out = runRuvo(single(stage, mode), log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << mode;
    const std::string text = log.text(0);
    EXPECT_NE(text.find("The model '" + modelDir() + "/libthrowing_residual.so' failed while computing its residuals "
                        "at model time t = 0.5"),
              std::string::npos)
        << mode << "\n"
        << text;
    EXPECT_NE(text.find("The integration of stages[0] failed in its control interval 2 of 2 (stage time 0.4 to 0.8).\n"),
              std::string::npos)
        << mode << "\n"
        << text;
  }
}

TEST(RunRuvoFailures, AModelThatThrowsSomethingElseIsNamedWithItsCallAndKeepsTheTrajectoryBeforeTheThrow)
{
  struct Case
  {
    const char* library;
    const char* call;
    bool integrates; // the throw comes during the integration, not before it
  };
  for (const Case& c : {Case{"throwing_anything_residuals", "residuals", true},
                        Case{"throwing_anything_jacobian", "Jacobian", true},
                        Case{"throwing_anything_start", "start values", false}}) {
    for (Mode mode : {Mode::SIMULATION, Mode::SINGLE_SHOOTING}) {
      P k("k", P::TIME_INVARIANT, P::FULL);
      k.lowerBound = 0.5;
      k.upperBound = 2.0;
      k.value = 1.0;
      // A point constraint puts t = 0.25 on the grid of the optimization too.
      C quarter("t", C::POINT);
      quarter.timePoint = 0.25;
      const std::string model = modelDir() + "/lib" + c.library + ".so";
      UserInput::StageInput stage =
          examples::stage(model, examples::fixedDuration(1.0), {k}, "y", {examples::unbounded("t"), quarter});
      stage.integrator.plotGridResolution = 20;
      RunLogger log;
      const UserOutput::Output out = runRuvo(single(stage, mode), log.logger);
      const std::string what = std::string(c.library) + ", mode " + std::to_string(mode);
      EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << what;
      EXPECT_GE(log.count(0, "The model '" + model + "' threw something that is not a std::exception while computing "
                                 "its " + c.call + "."),
                1u)
          << what << "\n"
          << log.text(0);
      EXPECT_EQ(log.text(0).find("unknown error occurred"), std::string::npos) << what;
      // The start values are computed when the model is made, before it has a time.
      const double time = namedModelTime(log.text(0), "its " + std::string(c.call) + ". It was at model time t = ");
      if (!c.integrates) {
        EXPECT_TRUE(std::isnan(time)) << what << "\n" << log.text(0);
        EXPECT_TRUE(out.stages.empty()) << what;
        continue;
      }
      EXPECT_GT(time, 0.5 - 1e-9) << what << "\n" << log.text(0);
      EXPECT_LE(time, 1.0) << what;
      // As for a residual that throws a std::exception: the trajectory up to the throw, y = exp(-t).
      ASSERT_EQ(out.stages.size(), 1u) << what;
      const std::vector<double>& t = trajectory(out, 0, "t");
      const std::vector<double>& y = trajectory(out, 0, "y");
      ASSERT_GE(t.size(), 2u) << what;
      ASSERT_EQ(y.size(), t.size()) << what;
      EXPECT_GT(t.back(), 0.2) << what;
      EXPECT_LE(t.back(), 0.5) << what;
      for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_NEAR(y[i], std::exp(-t[i]), 1e-6) << what << ", point " << i;
      }
    }
  }
}

TEST(RunRuvoFailures, WhatAModelThrowsNamesTheModelTheCallAndTheModelTime)
{
  struct Case
  {
    const char* library;
    std::function<void(GenericEso&)> evaluate;
    std::string message; // after "The model '<library>' "
  };
  const auto residuals = [](GenericEso& eso) {
    std::vector<double> res(static_cast<std::size_t>(eso.getNumEquations()));
    eso.getAllResiduals(eso.getNumEquations(), res.data());
  };
  const auto jacobian = [](GenericEso& eso) {
    std::vector<double> values(static_cast<std::size_t>(eso.getNumNonZeroes()));
    eso.getJacobianValues(eso.getNumNonZeroes(), values.data());
  };
  const std::vector<Case> cases = {
      {"throwing_residual", residuals,
       "failed while computing its residuals at model time t = 0.75: residual evaluation failed past t = 0.5"},
      {"throwing_anything_residuals", residuals,
       "threw something that is not a std::exception while computing its residuals. It was at model time t = 0.75."},
      {"throwing_anything_jacobian", jacobian,
       "threw something that is not a std::exception while computing its Jacobian. It was at model time t = 0.75."},
  };
  for (const Case& c : cases) {
    const std::string library = modelDir() + "/lib" + c.library + ".so";
    KelmGenericEso eso(library);
    // The model at time 0.75, its clock state past 0.5, where it throws.
    eso.setIndependentVariable(0.75);
    const double clock[2] = {0.75, 1.0};
    try {
      eso.setStateValues(2, clock);
      c.evaluate(eso);
      ADD_FAILURE() << c.library << ": nothing thrown";
    } catch (const ESOException& e) {
      EXPECT_EQ(std::string(e.what()), "The model '" + library + "' " + c.message);
    }
  }
}

TEST(RunRuvoFailures, NanStartValuesOfAModelAreNamedUnlessTheInputSetsThem)
{
  const std::string model = modelDir() + "/libnan_start.so";
  const auto input = [&](std::vector<P> parameters) {
    UserInput::Input in(
        {examples::stage(model, examples::fixedDuration(2.0), std::move(parameters), "b", {examples::unbounded("a")})},
        Mode::SIMULATION);
    in.stages[0].integrator.plotGridResolution = 4;
    return in;
  };
  RunLogger log;
  const UserOutput::Output failed = runRuvo(input({}), log.logger);
  EXPECT_EQ(failed.optimizerOutput.resultFlag, Flag::FAILED);
  EXPECT_EQ(log.count(0, "The integration cannot start: the start values of 'a', 'k' of the model '" + model +
                             "' are not numbers (NaN).\n"),
            1u)
      << log.text(0);

  // a(0) = 1 and k = 0.5 from the input: a = exp(-t / 2), b = 1 + 2 (1 - exp(-t / 2)).
  P a("a", P::INITIAL, P::NO);
  a.value = 1.0;
  P k("k", P::TIME_INVARIANT, P::NO);
  k.value = 0.5;
  const UserOutput::Output ok = runRuvo(input({a, k}), RunLogger().logger);
  ASSERT_EQ(ok.optimizerOutput.resultFlag, Flag::OK);
  const std::vector<double>& b = trajectory(ok, 0, "b");
  ASSERT_FALSE(b.empty());
  EXPECT_NEAR(b.back(), 1.0 + 2.0 * (1.0 - std::exp(-1.0)), 1e-4);
}

TEST(RunRuvoFailures, AZoltTimeoutNamesTheOptionAndItsValue)
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  input.runningMode = Mode::SIMULATION;
  input.integratorInput.integratorOptions = {{"timeout", "1e-9"}};
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED);
  // The first call of the step routine takes longer than 1 ns.
  const std::string text = log.text(0);
  EXPECT_EQ(log.count(0, "Zolt: a call of the step routine took "), 1u) << text;
  EXPECT_NE(text.find(" seconds, more than the integrator option \"timeout\" of 1e-09 seconds.\n"), std::string::npos)
      << text;
}

TEST(RunRuvoFailures, ModelsOfImpossibleSizesAreRefusedNamingTheSizeAndTheLimit)
{
  struct Case
  {
    const char* library;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"reported_negative_states", "-3 states"},
      {"reported_negative_parameters", "-1 parameters"},
      {"reported_too_many_states", "10000001 states"},
      {"reported_too_many_equations", "2000000000 equations"},
      {"no_equations", "no equations"},
      // Within the limit of the states of a model, but not of the run budget: refused before the
      // model allocates anything for them. Every state and its adjoint with their time points at
      // two points are 8 stored values a state.
      {"reported_most_states", "10000000 states: a run stores every state and its adjoint at two points at least, so "
                               "a model may have at most " +
                                   std::to_string(runbudget::maxStoredValues / 8) +
                                   " states within the run budget of " +
                                   std::to_string(runbudget::maxStoredValues) + " stored values."},
  };
  for (const Case& c : cases) {
    P duration = examples::fixedDuration(1.0);
    UserInput::StageInput stage = examples::stage(modelDir() + "/lib" + c.library + ".so", duration, {}, "x");
    RunLogger log;
    const UserOutput::Output out = runRuvo(single(stage, Mode::SIMULATION), log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << c.library;
    EXPECT_TRUE(out.stages.empty()) << c.library;
    const std::string text = log.text(0);
    EXPECT_NE(text.find("exception thrown in input section\n"), std::string::npos) << c.library << "\n" << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.library << "\n" << text;
    if (c.message != "no equations") {
      EXPECT_NE(text.find("10000000"), std::string::npos) << c.library << ": the limit\n" << text;
    }
  }
}

namespace
{
// A channel whose every print fails, as a full disk would.
class FailingChannel : public ptest::CaptureChannel
{
public:
  using OutputChannel::print;
  void print(const std::string&) override { throw std::runtime_error("no space left on device"); }
};
} // namespace

TEST(RunRuvoFailures, AReportThatFailsIsLoggedAndTheResultIsReturned)
{
  for (int failing : {5, 4, 7}) {
    UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
    examples::useZoltAndIpopt(input, 1e-9, 1e-9);
    RunLogger log;
    log.logger->setLoggingChannel(failing, std::make_shared<FailingChannel>());
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << failing;
    ASSERT_EQ(out.stages.size(), 1u) << failing;
    EXPECT_NEAR(trajectory(out, 0, "s").back(), 300.0, 1e-6) << failing;
    const std::string expected = "could not be written on channel " + std::to_string(failing) + ": no space left on device";
    EXPECT_EQ(log.count(0, expected), 1u) << failing << "\n" << log.text(0);
    // The other reports are all written.
    for (int other : {4, 7, 9, 10}) {
      if (other != failing) {
        EXPECT_FALSE(log.text(other).empty()) << "channel " << other << " with channel " << failing << " failing";
      }
    }
  }
}

TEST(RunRuvoFailures, NoFinalIntegrationAfterAnOptimizationThatFailed)
{
  // SLSQP's first step takes s below 0, where the model cannot be integrated: the optimization
  // fails without an exception.
  UserInput::Input input = single(nanResidualStage(0.5, true), Mode::SINGLE_SHOOTING);
  input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
  input.optimizerInput.optimizerOptions.clear();
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED);
  EXPECT_EQ(log.count(0, "The optimization failed: no final integration, the output is the main run's."), 1u)
      << log.text(0);
  EXPECT_EQ(log.count(0, "Performing final integration"), 0u);
  // The main run only.
  EXPECT_EQ(log.count(0, "Rhs calls (cumulative): "), 1u);
}

TEST(RunRuvoFailures, InputsNoConversionCanUseAreRefusedTheSameWayWhateverChannelsExist)
{
  struct Case
  {
    const char* what;
    std::function<void(UserInput::Input&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Read as "no bound", the end position would vanish from the problem.
      {"NaN bound of an endpoint constraint",
       [](UserInput::Input& in) { in.stages[0].optimizer.constraints[0].lowerBound = std::nan(""); },
       "stages[0].optimizer.constraints[0] 's': lowerBound is not a number"},
      {"running mode outside its enumeration",
       [](UserInput::Input& in) { in.runningMode = static_cast<Mode>(11); }, "runningMode has the value 11"},
  };
  for (const Case& c : cases) {
    for (bool echo : {false, true}) {
      UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
      examples::useZoltAndIpopt(input, 1e-9, 1e-9);
      c.spoil(input);
      RunLogger log = echo ? RunLogger() : RunLogger({0, 4, 7, 9, 10});
      const UserOutput::Output out = runRuvo(input, log.logger);
      EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << c.what << ", echo " << echo;
      EXPECT_TRUE(out.stages.empty()) << c.what;
      EXPECT_NE(log.text(0).find("exception thrown in input section\n" + c.message), std::string::npos)
          << c.what << ", echo " << echo << "\n" << log.text(0);
      EXPECT_EQ(log.count(0, "Rhs calls"), 0u) << c.what;
    }
  }
}

TEST(RunRuvoFailures, TheOutputOfAFailedRunIsRefusedAsAnInputSayingTheRunFailed)
{
  // The main run fails after the pre-simulation: the output is the simulation's, which has no
  // constraint records.
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  input.runningMode = Mode::MULTIPLE_SHOOTING;
  input.optimizerInput.type = UserInput::OptimizerInput::KNITRO;
  const UserOutput::Output failed = runRuvo(input, RunLogger().logger);
  ASSERT_EQ(failed.optimizerOutput.resultFlag, Flag::FAILED);
  ASSERT_EQ(failed.stages.size(), 1u);
  try {
    IOConversions().o2iConvertOutputToInput(failed);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The output is that of a failed run (result flag FAILED) and cannot be "
                                          "turned back into an input: ",
                                          0),
              0u)
        << e.what();
  }
  // A run refused at its conversion has no stages at all: the message says so.
  UserInput::Input refused = examples::carLeastEnergy(modelDir(), 4);
  refused.stages[0].optimizer.constraints.clear();
  const UserOutput::Output empty = runRuvo(refused, RunLogger().logger);
  ASSERT_TRUE(empty.stages.empty());
  try {
    IOConversions().o2iConvertOutputToInput(empty);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The output holds no stage and the result flag FAILED, as the output of a refused run "
                           "does, and cannot be turned back into an input: Input requires at least one stage");
  }
}

namespace
{
// A stage of the fixture whose residuals are right but whose dF/du is NaN once its clock tc is past
// 0.5 (x' = u, tc' = 1): u piecewise constant in [-1, 1] on `intervals` intervals, objective x.
UserInput::StageInput nanSlopeStage(double duration, unsigned intervals)
{
  UserInput::StageInput stage = examples::stage(kelm_fixtures::modelPath("nan_slope"), examples::fixedDuration(duration),
                                                {examples::profile("u", -1.0, 1.0, 0.5, intervals, duration)}, "x",
                                                {examples::unbounded("tc")});
  return stage;
}
} // namespace

TEST(RunRuvoFailures, NonFiniteParameterDerivativesFailTheRunNamingModelCallAndTime)
{
  using O = UserInput::IntegratorInput;
  using S = UserInput::OptimizerInput;
  struct Case
  {
    const char* what;
    Mode mode;
    O::IntegrationOrder order;
    S::OptimizerType optimizer;
    // The model time from which on the derivatives are NaN, and the end of the horizon.
    double from;
    double end;
    std::function<std::vector<UserInput::StageInput>()> stages;
    O::IntegratorType integrator = O::ZOLT;
  };
  const auto singleStage = [] { return std::vector<UserInput::StageInput>{nanSlopeStage(1.0, 4)}; };
  // A batch reactor first (a different model, with a clock tc of its own that the mapping carries
  // on), then the fixture: its clock runs from 1 on.
  const auto chain = [] {
    P jacket("Tj", P::TIME_INVARIANT, P::NO);
    jacket.value = 340.0;
    UserInput::StageInput reactor = examples::stage(kelm_fixtures::modelPath("stage_reactor"),
                                                    examples::fixedDuration(1.0), {jacket}, "cB",
                                                    {examples::unbounded("cA")}, false);
    reactor.mapping.stateNameMapping = {{"tc", "tc"}};
    return std::vector<UserInput::StageInput>{reactor, nanSlopeStage(1.0, 2)};
  };
  // Four shooting nodes of a quarter each.
  const auto nodes = [] {
    std::vector<UserInput::StageInput> list;
    for (int k = 0; k < 4; ++k) {
      list.push_back(nanSlopeStage(0.25, 1));
      list.back().treatObjective = k == 3;
      list.back().mapping.fullStateMapping = k < 3;
    }
    return list;
  };
  const std::vector<Case> cases = {
      {"single stage, forward, Ipopt", Mode::SINGLE_SHOOTING, O::FIRST_FORWARD, S::IPOPT, 0.5, 1.0, singleStage},
      {"single stage, reverse, Ipopt", Mode::SINGLE_SHOOTING, O::FIRST_REVERSE, S::IPOPT, 0.5, 1.0, singleStage},
      {"single stage, forward, SLSQP", Mode::SINGLE_SHOOTING, O::FIRST_FORWARD, S::SLSQP, 0.5, 1.0, singleStage},
      {"single stage, second order, Ipopt", Mode::SINGLE_SHOOTING, O::SECOND_REVERSE, S::IPOPT, 0.5, 1.0,
       singleStage},
      {"single stage, reverse, SLSQP", Mode::SINGLE_SHOOTING, O::FIRST_REVERSE, S::SLSQP, 0.5, 1.0, singleStage},
      {"two-stage chain, reverse, Ipopt", Mode::SINGLE_SHOOTING, O::FIRST_REVERSE, S::IPOPT, 1.0, 2.0, chain},
      {"two-stage chain, forward, SLSQP", Mode::SINGLE_SHOOTING, O::FIRST_FORWARD, S::SLSQP, 1.0, 2.0, chain},
      {"multiple shooting, forward, Ipopt", Mode::MULTIPLE_SHOOTING, O::FIRST_FORWARD, S::IPOPT, 0.5, 1.0, nodes},
      {"multiple shooting, reverse, Ipopt", Mode::MULTIPLE_SHOOTING, O::FIRST_REVERSE, S::IPOPT, 0.5, 1.0, nodes},
      {"single stage, forward, IDAS, Ipopt", Mode::SINGLE_SHOOTING, O::FIRST_FORWARD, S::IPOPT, 0.5, 1.0, singleStage,
       O::IDAS},
      {"sensitivity integration, forward", Mode::SENSITIVITY_INTEGRATION, O::FIRST_FORWARD, S::IPOPT, 0.5, 1.0,
       singleStage},
      {"sensitivity integration, reverse", Mode::SENSITIVITY_INTEGRATION, O::FIRST_REVERSE, S::IPOPT, 0.5, 1.0,
       singleStage},
  };
  for (const Case& c : cases) {
    UserInput::Input input(c.stages(), c.mode);
    examples::useZoltAndIpopt(input, 1e-8, 1e-8);
    input.integratorInput.type = c.integrator;
    input.integratorInput.order = c.order;
    input.optimizerInput.type = c.optimizer;
    if (c.optimizer == S::IPOPT) {
      input.optimizerInput.optimizerOptions["print_level"] = "0";
      input.optimizerInput.optimizerOptions["sb"] = "yes";
    } else {
      input.optimizerInput.optimizerOptions.clear();
    }
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_NE(out.optimizerOutput.resultFlag, Flag::OK) << c.what << "\n" << log.text(0);
    const std::string named = "The model '" + kelm_fixtures::modelPath("nan_slope") +
                              "' failed while computing its parameter Jacobian at model time t = ";
    const double time = namedModelTime(log.text(0), named);
    // The clock is a state: at a grid point it may lie a rounding error past the model time.
    EXPECT_GE(time, c.from - 1e-9) << c.what << "\n" << log.text(0);
    EXPECT_LE(time, c.end + 1e-12) << c.what;
  }
}
