// Why a run did not succeed, where a user looks: the reason of every FAILED run on channel 0 at
// the verbosity ERROR, the warning before an optimization whose tolerance the integrator cannot
// support, and the likely cause of a run that ended at the optimizer's limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "driver/ToleranceAdvice.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "problems/ExampleProblems.hpp"

namespace failure_reasons
{
using dtest::modelDir;
using dtest::RunLogger;
using Mode = UserInput::Input::RunningMode;
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using Solver = UserInput::OptimizerInput::OptimizerType;
using Integrator = UserInput::IntegratorInput::IntegratorType;
using P = UserInput::ParameterInput;

// Sets an environment variable for its lifetime (the stand-in solvers read their forced exit
// codes from it).
struct Variable
{
  std::string name;
  Variable(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
  ~Variable() { unsetenv(name.c_str()); }
};

UserInput::Input fishing(unsigned intervals, Solver solver)
{
  UserInput::Input input = examples::lotkaVolterra(modelDir(), intervals);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.optimizerInput.type = solver;
  if (solver != Solver::IPOPT) {
    input.optimizerInput.optimizerOptions.clear();
  } else {
    input.optimizerInput.optimizerOptions["print_level"] = "0";
    input.optimizerInput.optimizerOptions["sb"] = "yes";
  }
  if (solver == Solver::FILTER_SQP) {
    input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
  }
  return input;
}

// The nan_residual fixture from s = 0.5 with s free in [-1, 1]: SLSQP's first step takes s below
// 0, where the model cannot be integrated.
UserInput::Input slsqpIntoNan()
{
  P s("s", P::TIME_INVARIANT, P::FULL);
  s.lowerBound = -1.0;
  s.upperBound = 1.0;
  s.value = 0.5;
  UserInput::Input input({examples::stage(kelm_fixtures::modelPath("nan_residual"), examples::fixedDuration(1.0), {s},
                                          "x3", {examples::unbounded("x0")})},
                         Mode::SINGLE_SHOOTING);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.optimizerInput.type = Solver::SLSQP;
  input.optimizerInput.optimizerOptions.clear();
  return input;
}

// y' = y^2 from 1 runs off to infinity at t = 1, within the stage of 2.
UserInput::Input blowUp(Integrator integrator)
{
  P k("k", P::TIME_INVARIANT, P::NO);
  k.value = 1.0;
  UserInput::Input input({examples::stage(modelDir() + "/libblow_up.so", examples::fixedDuration(2.0), {k}, "y")},
                         Mode::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.integratorInput.type = integrator;
  return input;
}

// The fishing problem simulated over a horizon of 10^6: far more steps than IDAS takes in one call.
UserInput::Input longFishing()
{
  UserInput::Input input = fishing(1, Solver::IPOPT);
  input.runningMode = Mode::SIMULATION;
  input.stages[0].integrator.duration = examples::fixedDuration(1e6);
  input.stages[0].integrator.parameters[0].grids[0].duration = 1e6;
  input.integratorInput.type = Integrator::IDAS;
  return input;
}

std::string tolerance(double value) { return examples::optionValue(value); }
} // namespace failure_reasons

using namespace failure_reasons;

// Each run ends FAILED for a reason of its own; channel 0 at ERROR shows it, and channel 7 keeps
// the output document alone.
TEST(RunFailureReasons, EveryFailedRunLogsItsReasonAtTheVerbosityError)
{
  struct Case
  {
    const char* what;
    std::function<UserInput::Input()> input;
    std::optional<std::pair<const char*, const char*>> forced; // a stand-in's exit code
    std::vector<std::string> reasons;
  };
  const std::string interval = "The integration of stages[0] failed in its control interval 1 of 1 (stage time 0 to ";
  const std::vector<Case> cases = {
      {"Ipopt out of time",
       [] {
         UserInput::Input input = fishing(4, Solver::IPOPT);
         input.optimizerInput.optimizerOptions["max_cpu_time"] = "1e-9";
         return input;
       },
       std::nullopt,
       {"Ipopt ended with the status Maximum_CpuTime_Exceeded (-4): the optimization failed.\n"}},
      {"SLSQP stopped", slsqpIntoNan, std::nullopt,
       {"SLSQP ended with a forced stop: the problem could not be evaluated at a point it tried: the optimization "
        "failed.\n",
        "DaeInialization failed"}},
      {"SNOPT INFO 42", [] { return fishing(4, Solver::SNOPT); }, std::pair{"RUVO_SNOPT_STANDIN_INFO", "42"},
       {"SNOPT ended with INFO 42: the optimization failed.\n"}},
      {"NPSOL INFORM 9", [] { return fishing(4, Solver::NPSOL); }, std::pair{"RUVO_NPSOL_STANDIN_INFORM", "9"},
       {"NPSOL ended with INFORM 9: the optimization failed.\n"}},
      {"FilterSQP ifail 8", [] { return fishing(4, Solver::FILTER_SQP); }, std::pair{"RUVO_FILTERSQP_STANDIN_IFAIL", "8"},
       {"FilterSQP ended with ifail 8: the optimization failed.\n"}},
      {"IDAS out of steps", longFishing, std::nullopt,
       {"IDAS: IDASolve returned IDA_TOO_MUCH_WORK (-1).\n", interval + "1000000).\n"}},
      {"Zolt at a pole", [] { return blowUp(Integrator::ZOLT); }, std::nullopt, {"too small", interval + "2).\n"}},
      {"IDAS at a pole", [] { return blowUp(Integrator::IDAS); }, std::nullopt,
       {"'y'= -nan", interval + "2).\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Variable> forced;
    if (c.forced) {
      forced.emplace(c.forced->first, c.forced->second);
    }
    RunLogger log;
    log.channels.at(0)->setVerbosity(OutputChannel::ERROR);
    const UserOutput::Output out = runRuvo(c.input(), log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << log.text(0);
    const std::string errors = log.text(0);
    for (const std::string& reason : c.reasons) {
      EXPECT_NE(errors.find(reason), std::string::npos) << reason << "\nnot in\n" << errors;
    }
    // Channel 7: one JSON document, the output's, with no message in it.
    const nlohmann::json document = nlohmann::json::parse(log.text(7));
    EXPECT_EQ(document["debug"]["output"]["optimizerOutput"]["resultFlag"], "FAILED");
    EXPECT_EQ(log.text(7).find(c.reasons.front()), std::string::npos);
  }
}

// The fishing problem on 8 intervals ends at Ipopt's iteration limit; the message names the limit
// and, when Ipopt's tolerance lies below what the integrator's tolerances support, both options
// and what to set; else the limit as the likely cause.
TEST(RunFailureReasons, ARunAtTheIterationLimitNamesTheLikelyCause)
{
  struct Case
  {
    double integrator, optimizer;
    const char* maxIter;
    std::vector<std::string> texts;
  };
  const std::string limit = "The optimization ended TOO_MANY_ITERATIONS at Ipopt's iteration limit \"max_iter\" ";
  for (const Case& c :
       {Case{1e-5, 1e-8, "15",
             {limit + "15. The likely cause: Ipopt's tolerance \"tol\" 1e-08 lies far below what the tolerances of "
                      "the integrator Zolt (\"absolute tolerance\" 1e-05, \"relative tolerance\" 1e-05) support: its "
                      "gradients are good to about 1e-05. Set the optimizer option \"tol\" to 0.0001 or more, or the "
                      "integrator options \"absolute tolerance\" and \"relative tolerance\" to 1e-09 or less.\n"}},
        Case{1e-9, 1e-6, "3",
             {limit + "3. The likely cause: the problem needs more iterations than the limit allows from this start; "
                      "raise the limit, or start nearer the optimum (from the result of a coarser grid, for "
                      "example).\n"}}}) {
    UserInput::Input input = fishing(8, Solver::IPOPT);
    input.integratorInput.integratorOptions = {{"absolute tolerance", tolerance(c.integrator)},
                                               {"relative tolerance", tolerance(c.integrator)}};
    input.optimizerInput.optimizerOptions["tol"] = tolerance(c.optimizer);
    input.optimizerInput.optimizerOptions["max_iter"] = c.maxIter;
    RunLogger log;
    log.channels.at(0)->setVerbosity(OutputChannel::ERROR);
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::TOO_MANY_ITERATIONS) << log.text(0);
    for (const std::string& text : c.texts) {
      EXPECT_EQ(log.count(0, text), 1u) << text << "\nnot once in\n" << log.text(0);
    }
  }
}

// The warning comes before the run and at WARNING only: a run at the defaults of Zolt (1e-5) and
// Ipopt (tol 1e-8) is warned of, one with matching tolerances is not.
TEST(RunFailureReasons, AnOptimizationWithAToleranceFarBelowTheIntegratorsIsWarnedOfBeforeItRuns)
{
  for (const bool matching : {false, true}) {
    UserInput::Input input = fishing(4, Solver::IPOPT);
    input.integratorInput.integratorOptions.clear();
    input.optimizerInput.optimizerOptions.erase("tol");
    if (matching) {
      input.optimizerInput.optimizerOptions["tol"] = "1e-4";
    }
    RunLogger log;
    log.channels.at(0)->setVerbosity(OutputChannel::WARNING);
    runRuvo(input, log.logger);
    const std::string text = log.text(0);
    const std::size_t warning = text.find("Warning: Ipopt's tolerance \"tol\" 1e-08 lies far below");
    if (matching) {
      EXPECT_EQ(text.find("Warning: Ipopt's tolerance"), std::string::npos) << text;
      continue;
    }
    ASSERT_NE(warning, std::string::npos) << text;
    EXPECT_LT(warning, text.find("Ipopt 3.14")) << "the warning comes before the optimization";
    RunLogger standard;
    runRuvo(input, standard.logger);
    EXPECT_EQ(standard.text(0).find("Warning: Ipopt's tolerance"), std::string::npos);
  }
}

// Which tolerances are warned of: Ipopt's "tol" (or its SNOPT name) a decade or more below the
// looser of the integrator's two tolerances (their defaults: Zolt 1e-5, IDAS 1e-6); no other
// optimizer, no run without one, no option that is no number.
TEST(RunFailureReasons, TheToleranceWarningComparesIpoptsTolWithTheLooserIntegratorTolerance)
{
  struct Case
  {
    const char* what;
    Mode mode;
    Solver solver;
    Integrator integrator;
    std::map<std::string, std::string> integratorOptions, optimizerOptions;
    std::string expected; // empty: no warning
  };
  const std::string zoltDefaults =
      "Warning: Ipopt's tolerance \"tol\" 1e-08 lies far below what the tolerances of the integrator Zolt "
      "(\"absolute tolerance\" 1e-05, \"relative tolerance\" 1e-05) support: its gradients are good to about 1e-05. "
      "Ipopt is likely to run to its iteration limit and end TOO_MANY_ITERATIONS. Set the optimizer option \"tol\" "
      "to 0.0001 or more, or the integrator options \"absolute tolerance\" and \"relative tolerance\" to 1e-09 or "
      "less.\n";
  const auto single = Mode::SINGLE_SHOOTING;
  const std::vector<Case> cases = {
      {"defaults", single, Solver::IPOPT, Integrator::ZOLT, {}, {}, zoltDefaults},
      {"multiple shooting", Mode::MULTIPLE_SHOOTING, Solver::IPOPT, Integrator::ZOLT, {}, {}, zoltDefaults},
      {"IDAS defaults", single, Solver::IPOPT, Integrator::IDAS, {}, {},
       "Warning: Ipopt's tolerance \"tol\" 1e-08 lies far below what the tolerances of the integrator IDAS "
       "(\"absolute tolerance\" 1e-06, \"relative tolerance\" 1e-06) support: its gradients are good to about 1e-06. "
       "Ipopt is likely to run to its iteration limit and end TOO_MANY_ITERATIONS. Set the optimizer option \"tol\" "
       "to 1e-05 or more, or the integrator options \"absolute tolerance\" and \"relative tolerance\" to 1e-09 or "
       "less.\n"},
      {"the looser one counts", single, Solver::IPOPT, Integrator::ZOLT,
       {{"absolute tolerance", "1e-10"}, {"relative tolerance", "1e-6"}}, {{"tol", "1e-7"}},
       "Warning: Ipopt's tolerance \"tol\" 1e-07 lies far below what the tolerances of the integrator Zolt "
       "(\"absolute tolerance\" 1e-10, \"relative tolerance\" 1e-06) support: its gradients are good to about 1e-06. "
       "Ipopt is likely to run to its iteration limit and end TOO_MANY_ITERATIONS. Set the optimizer option \"tol\" "
       "to 1e-05 or more, or the integrator options \"absolute tolerance\" and \"relative tolerance\" to 1e-08 or "
       "less.\n"},
      {"a decade below", single, Solver::IPOPT, Integrator::ZOLT, {}, {{"tol", "1e-6"}}, "Warning: Ipopt's tolerance"},
      {"SNOPT's name", single, Solver::IPOPT, Integrator::ZOLT, {}, {{"Major optimality tolerance", "1e-6"}},
       "Warning: Ipopt's tolerance \"tol\" 1e-06"},
      {"Ipopt's name wins", single, Solver::IPOPT, Integrator::ZOLT, {},
       {{"Major optimality tolerance", "1e-8"}, {"tol", "1e-4"}}, ""},
      {"less than a decade below", single, Solver::IPOPT, Integrator::ZOLT, {}, {{"tol", "2e-6"}}, ""},
      {"matching", single, Solver::IPOPT, Integrator::ZOLT,
       {{"absolute tolerance", "1e-9"}, {"relative tolerance", "1e-9"}}, {}, ""},
      {"SLSQP", single, Solver::SLSQP, Integrator::ZOLT, {}, {}, ""},
      {"simulation", Mode::SIMULATION, Solver::IPOPT, Integrator::ZOLT, {}, {}, ""},
      {"no number", single, Solver::IPOPT, Integrator::ZOLT, {{"relative tolerance", "tight"}}, {}, ""},
  };
  for (const Case& c : cases) {
    UserInput::Input input = fishing(2, c.solver);
    input.runningMode = c.mode;
    input.integratorInput.type = c.integrator;
    input.integratorInput.integratorOptions = c.integratorOptions;
    input.optimizerInput.optimizerOptions = c.optimizerOptions;
    const std::string warning = toleranceWarning(input);
    if (c.expected.empty()) {
      EXPECT_EQ(warning, "") << c.what;
    } else {
      EXPECT_EQ(warning.substr(0, c.expected.size()), c.expected) << c.what;
    }
  }
}
