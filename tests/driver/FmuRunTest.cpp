// Runs through runRuvo over a fixture FMU whose state derivative depends on time,
// der(s2) = 1 + cos(time), split into stages in different ways: the trajectory follows the closed
// form in absolute time, and the FMU, which refuses every call out of the FMI 2.0 call sequence
// and every time before its experiment's start or before its last completed integrator step,
// sees no such call in simulations and optimizations with their final integrations. The same
// unit built as an FMU that can be instantiated only once per process (its state in one static
// variable) gives the same results on its one instance, also in runs on several threads.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RunComparison.hpp"
#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "problems/ExampleProblems.hpp"

namespace fmu_run_test
{
namespace
{
using Mode = UserInput::Input::RunningMode;
using Init = UserInput::DaeInitializationInput::DaeInitializationType;
using Integrator = UserInput::IntegratorInput::IntegratorType;

const std::string unit = "timeonly_run";

// The same unit, instantiable only once per process.
const std::string onceUnit = "once_run";

std::string unitDir(std::string const& name = unit)
{
  return (kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus" / name).string();
}

// A counter of the unit: by default the calls that its state machine and time rules refused.
class Violations
{
public:
  explicit Violations(std::string const& name = unit, char const* counter = "ruvoFixtureViolations")
      : m_handle(dlopen((unitDir(name) + "/binaries/linux64/ruvo_fmu_" + name + ".so").c_str(), RTLD_NOW))
  {
    if (m_handle) {
      m_count = reinterpret_cast<int (*)()>(dlsym(m_handle, counter));
    }
  }
  ~Violations()
  {
    if (m_handle) {
      dlclose(m_handle);
    }
  }
  Violations(Violations const&) = delete;
  Violations& operator=(Violations const&) = delete;
  int count() const { return m_count ? m_count() : -1; }

private:
  void* m_handle = nullptr;
  int (*m_count)() = nullptr;
};

// s1 and s2 at time t for u = 0.5 from s1 = 1, s2 = 2: s2 = 2 + t + sin t and
// s1 = 0.725 e^{-2t} + 0.375 + 0.25 t + 0.2 sin t - 0.1 cos t.
std::vector<double> closedForm(double t)
{
  return {0.725 * std::exp(-2.0 * t) + 0.375 + 0.25 * t + 0.2 * std::sin(t) - 0.1 * std::cos(t),
          2.0 + t + std::sin(t)};
}

// The horizon [0, 2] in `stages` stages of equal length, u on one grid interval per stage,
// each stage starting where the previous one ends.
UserInput::Input horizon(unsigned stages, Mode mode, double u, std::string const& name = unit)
{
  std::vector<UserInput::StageInput> list;
  const double length = 2.0 / stages;
  for (unsigned s = 0; s < stages; ++s) {
    const bool last = s + 1 == stages;
    list.push_back(examples::stage(unitDir(name), examples::fixedDuration(length),
                                   {examples::profile("u", 0.0, 1.0, u, 1, length)}, "s1",
                                   {examples::unbounded("s2")}, last));
    list.back().eso.type = FMI;
    list.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(list), mode);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  return input;
}

// NaN, failing every comparison, for a stage that reached no grid point.
double endValue(UserOutput::Output const& out, unsigned stage, unsigned state)
{
  auto const& values = out.stages.at(stage).integrator.states.at(state).grid.values;
  return values.empty() ? std::nan("") : values.back();
}
} // namespace

TEST(FmuRun, EveryStageSeesAbsoluteTime)
{
  Violations violations;
  ASSERT_GE(violations.count(), 0);
  struct Case
  {
    unsigned stages;
    Integrator integrator;
    Init init;
  };
  const Case cases[] = {
      {1, Integrator::ZOLT, Init::BLOCK}, {2, Integrator::ZOLT, Init::BLOCK}, {3, Integrator::ZOLT, Init::BLOCK},
      {2, Integrator::ZOLT, Init::FMI},   {3, Integrator::IDAS, Init::BLOCK}, {3, Integrator::IDAS, Init::FMI},
  };
  for (Case const& c : cases) {
    const std::string what = std::to_string(c.stages) + " stages, " +
                             (c.integrator == Integrator::ZOLT ? "Zolt" : "IDAS") +
                             (c.init == Init::FMI ? ", FMU initialization" : ", block initialization");
    UserInput::Input input = horizon(c.stages, Mode::SIMULATION, 0.5);
    input.integratorInput.type = c.integrator;
    input.integratorInput.daeInit.type = c.init;
    const int before = violations.count();
    const UserOutput::Output out = runRuvo(input, std::make_shared<Logger>());
    ASSERT_EQ(out.stages.size(), c.stages) << what;
    // IDAS's global error stays within a hundred times its tolerance.
    const double tolerance = c.integrator == Integrator::ZOLT ? 1e-8 : 1e-7;
    for (unsigned s = 0; s < c.stages; ++s) {
      const double t = 2.0 * (s + 1) / c.stages;
      for (unsigned i = 0; i < 2; ++i) {
        EXPECT_NEAR(endValue(out, s, i), closedForm(t)[i], tolerance) << what << ", stage " << s << ", state " << i;
      }
    }
    EXPECT_EQ(violations.count(), before) << what;
  }
}

TEST(FmuRun, OptimizationsResetTheFmuBeforeEveryIntegration)
{
  // Minimising s1(2) drives u to its lower bound 0, where s1 = e^{-2t}: s1(2) = e^{-4}. The bound's
  // multiplier of the u of the stage on [a, b] is ds1(2)/du = e^{-4} (F(b) - F(a)) with F the
  // antiderivative of e^{2t} s2(t), F(t) = e^{2t} (t/2 + 3/4 + (2 sin t - cos t)/5): the gradient,
  // by forward sensitivities and by the reverse sweep, which sets the time back before the
  // integrator steps that the FMU was told of, so that it re-enters the FMU by its reset.
  Violations violations;
  ASSERT_GE(violations.count(), 0);
  const auto F = [](double t) {
    return std::exp(2.0 * t) * (t / 2.0 + 0.75 + (2.0 * std::sin(t) - std::cos(t)) / 5.0);
  };
  struct Case
  {
    unsigned stages;
    Mode mode;
    UserInput::IntegratorInput::IntegrationOrder order;
  };
  const UserInput::IntegratorInput::IntegrationOrder forward = UserInput::IntegratorInput::FIRST_FORWARD;
  const UserInput::IntegratorInput::IntegrationOrder reverse = UserInput::IntegratorInput::FIRST_REVERSE;
  for (Case const c : {Case{1, Mode::SINGLE_SHOOTING, forward}, Case{2, Mode::SINGLE_SHOOTING, forward},
                       Case{2, Mode::MULTIPLE_SHOOTING, forward}, Case{1, Mode::SINGLE_SHOOTING, reverse},
                       Case{2, Mode::SINGLE_SHOOTING, reverse}, Case{2, Mode::MULTIPLE_SHOOTING, reverse}}) {
    const std::string what = std::to_string(c.stages) + " stages, " +
                             (c.mode == Mode::SINGLE_SHOOTING ? "single" : "multiple") + " shooting, " +
                             (c.order == forward ? "forward sensitivities" : "reverse sweep");
    const int before = violations.count();
    UserInput::Input input = horizon(c.stages, c.mode, 0.5);
    input.integratorInput.order = c.order;
    const UserOutput::Output out = runRuvo(input, std::make_shared<Logger>());
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << what;
    ASSERT_EQ(out.stages.size(), c.stages) << what;
    EXPECT_NEAR(endValue(out, c.stages - 1, 0), std::exp(-4.0), 1e-7) << what;
    for (unsigned s = 0; s < c.stages; ++s) {
      const auto& grid = out.stages[s].integrator.parameters.at(0).grids.at(0);
      for (double u : grid.values) {
        EXPECT_NEAR(u, 0.0, 1e-6) << what;
      }
      const double a = 2.0 * s / c.stages, b = 2.0 * (s + 1) / c.stages;
      ASSERT_EQ(grid.lagrangeMultipliers.size(), 1u) << what;
      EXPECT_NEAR(std::abs(grid.lagrangeMultipliers[0]), std::exp(-4.0) * (F(b) - F(a)), 1e-6) << what << ", stage " << s;
    }
    // s2 does not depend on u: its end value is the closed form's in every run.
    EXPECT_NEAR(endValue(out, c.stages - 1, 1), closedForm(2.0)[1], 1e-8) << what;
    EXPECT_EQ(violations.count(), before) << what;
  }
}

TEST(FmuRun, MultipleShootingOnAnFmuInstantiableOnlyOncePerProcessGivesTheOrdinaryFmusResult)
{
  // Four nodes, each with a model object of its own: on the ordinary unit every node has an
  // instance of its own and the nodes are integrated side by side; on the other unit all objects
  // share its one instance and the nodes are integrated one after the other. The numbers agree
  // bit for bit, and the FMU sees no call out of its call sequence.
  Violations violations(onceUnit);
  Violations peak(onceUnit, "ruvoFixturePeakInstances");
  ASSERT_GE(violations.count(), 0);
  const int before = violations.count();
  const run_comparison::RunNumbers ordinary =
      run_comparison::numbersOf(runRuvo(horizon(4, Mode::MULTIPLE_SHOOTING, 0.5), std::make_shared<Logger>()));
  const UserOutput::Output out =
      runRuvo(horizon(4, Mode::MULTIPLE_SHOOTING, 0.5, onceUnit), std::make_shared<Logger>());
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  ASSERT_EQ(out.stages.size(), 4u);
  EXPECT_NEAR(endValue(out, 3, 0), std::exp(-4.0), 1e-7);
  EXPECT_EQ(run_comparison::difference(ordinary, run_comparison::numbersOf(out), "on the ordinary unit"), "");
  EXPECT_EQ(peak.count(), 1);
  EXPECT_EQ(violations.count(), before);
}

TEST(FmuRun, RunsOnThreadsOfAnFmuInstantiableOnlyOncePerProcessGiveTheSerialResult)
{
  // Every run makes its model objects from an input of its own; they all share the FMU's one
  // instance, which the runs take in turn.
  Violations violations(onceUnit);
  Violations peak(onceUnit, "ruvoFixturePeakInstances");
  ASSERT_GE(violations.count(), 0);
  const int before = violations.count();
  const UserInput::Input fresh = horizon(2, Mode::MULTIPLE_SHOOTING, 0.5, onceUnit);
  const run_comparison::RunNumbers serial =
      run_comparison::numbersOf(runRuvo(UserInput::Input(fresh), std::make_shared<Logger>()));
  ASSERT_EQ(serial.flag, UserOutput::OptimizerOutput::OK);
  // The runs take the instance in turn: four of them under ThreadSanitizer too.
  const unsigned threads = 4;
  std::vector<run_comparison::RunNumbers> results(threads);
  std::vector<std::thread> runs;
  for (unsigned k = 0; k < threads; ++k) {
    runs.emplace_back([&, k] {
      results[k] = run_comparison::numbersOf(runRuvo(UserInput::Input(fresh), std::make_shared<Logger>()));
    });
  }
  for (std::thread& t : runs) {
    t.join();
  }
  for (unsigned k = 0; k < threads; ++k) {
    EXPECT_EQ(run_comparison::difference(serial, results[k], "serially"), "") << "thread " << k;
  }
  EXPECT_EQ(peak.count(), 1);
  EXPECT_EQ(violations.count(), before);
}

TEST(FmuRun, AnFmuWhoseParameterDerivativesAreNotFiniteFailsTheOptimizationNamingTheCall)
{
  // The unit's directional derivative of der(s1) along u is NaN: no gradient can be formed.
  for (const auto order : {UserInput::IntegratorInput::FIRST_FORWARD, UserInput::IntegratorInput::FIRST_REVERSE}) {
    UserInput::Input input = horizon(1, Mode::SINGLE_SHOOTING, 0.5, "nandd_run");
    input.integratorInput.order = order;
    input.optimizerInput.optimizerOptions["print_level"] = "0";
    input.optimizerInput.optimizerOptions["sb"] = "yes";
    dtest::RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_NE(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK) << order << "\n" << log.text(0);
    EXPECT_NE(log.text(0).find("The model '" + unitDir("nandd_run") +
                               "' failed while computing its parameter Jacobian at model time t = "),
              std::string::npos)
        << order << "\n"
        << log.text(0);
  }
}

TEST(FmuRun, SecondOrderRunsOverAnFmuAreRefusedBeforeTheFmuIsLoadedNamingTheStageAndTheFmu)
{
  // An FMU gives first derivatives only: a second-order run over FMUs is refused at the
  // conversion, at the first stage, also when its first run was to be of first order.
  Violations instantiations(unit, "ruvoFixtureInstantiations");
  ASSERT_GE(instantiations.count(), 0);
  const std::string message = "stages[0].eso: the FMU '" + unitDir() +
                              "' gives first derivatives only, and integratorInput.order SECOND_REVERSE needs "
                              "second derivatives; choose FIRST_FORWARD or FIRST_REVERSE for a run over an FMU.";
  for (const bool firstOrderFirst : {false, true}) {
    UserInput::Input input = horizon(2, Mode::SINGLE_SHOOTING, 0.5);
    input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
    const int before = instantiations.count();
    dtest::RunLogger log;
    const UserOutput::Output out = firstOrderFirst ? optimizeFirstForwardWithSecondOrderOutput(input, log.logger)
                                                   : runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED) << firstOrderFirst;
    EXPECT_EQ(log.count(0, message), 1u) << firstOrderFirst << "\n" << log.text(0);
    EXPECT_EQ(instantiations.count(), before) << firstOrderFirst;
  }
}

TEST(FmuRun, ValuesThatAreNotFiniteAndFailedRestartsNameTheFmuTheCallAndTheTime)
{
  // The unit's start value of s2 (and so of its output y = s1 + 3 s2), the time from which
  // der(s1) is NaN (and y infinite), and the status of fmi2SetReal in Initialization Mode are set
  // for each case; each run fails, and its log says why.
  const std::string name = "configurable_run";
  Violations violations(name);
  ASSERT_GE(violations.count(), 0);
  void* binary = dlopen((unitDir(name) + "/binaries/linux64/ruvo_fmu_" + name + ".so").c_str(), RTLD_NOW);
  ASSERT_NE(binary, nullptr);
  auto setStart = reinterpret_cast<void (*)(double)>(dlsym(binary, "ruvoFixtureSetStartOfS2"));
  auto setNotFinite = reinterpret_cast<void (*)(double, int)>(dlsym(binary, "ruvoFixtureSetNotFiniteFrom"));
  auto setStatus = reinterpret_cast<void (*)(int)>(dlsym(binary, "ruvoFixtureSetInitialSetRealStatus"));
  ASSERT_TRUE(setStart && setNotFinite && setStatus);
  const std::string model = "of the model '" + unitDir(name) + "' ";
  const std::string fmu = "The model '" + unitDir(name) + "' ";
  const std::string reset = "The model could not be reset for a new integration.\n" + fmu +
                            "could not be reset for a new integration at model time t = 0: RuVO FMI Loader: FMI status ";
  struct Case
  {
    const char* what;
    double start;
    double notFiniteFrom;
    int notFinite;
    int setRealStatus;
    std::vector<std::string> messages; // each in the log of channel 0
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"a NaN start value", std::nan(""), inf, 0, 0,
       {"The integration cannot start: the start values of 's2', 'y' " + model + "are not numbers (NaN).\n"}},
      {"an infinite start value", inf, inf, 0, 0,
       {"The integration cannot start: the start values of 's2' (inf), 'y' (inf) " + model +
        "are not finite numbers (NaN or infinite).\n"}},
      {"a start value of minus infinity", -inf, inf, 0, 0,
       {"The integration cannot start: the start values of 's2' (-inf), 'y' (-inf) " + model +
        "are not finite numbers (NaN or infinite).\n"}},
      {"a NaN derivative", 2.0, 1.0, 1, 0,
       {"Error while calculating rhs states. Listing all states:\n", "Eso evaluation failed.",
        fmu + "failed while computing its residuals at model time t = ",
        ": the FMU gave values that are not finite: der(s1) = nan (fmi2GetDerivatives)\n"}},
      {"a NaN derivative and an infinite output", 2.0, 1.0, 3, 0,
       {"Eso evaluation failed.",
        ": the FMU gave values that are not finite: der(s1) = nan (fmi2GetDerivatives), y = inf (fmi2GetReal)\n"}},
      {"fmi2SetReal answers error", 2.0, inf, 0, 3,
       {reset + "'error' in function: set integration parameters (fmi2SetReal of the inputs)\n"}},
      {"fmi2SetReal answers no FMI status", 2.0, inf, 0, 42,
       {reset + "42, which is no FMI 2.0 status, in function: set integration parameters (fmi2SetReal of the "
                "inputs)\n"}},
  };
  for (const Case& c : cases) {
    setStart(c.start);
    setNotFinite(c.notFiniteFrom, c.notFinite);
    setStatus(c.setRealStatus);
    dtest::RunLogger log;
    const UserOutput::Output out = runRuvo(horizon(1, Mode::SIMULATION, 0.5, name), log.logger);
    setStart(2.0);
    setNotFinite(inf, 0);
    setStatus(0);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED) << c.what;
    const std::string text = log.text(0);
    for (const std::string& message : c.messages) {
      EXPECT_NE(text.find(message), std::string::npos) << c.what << ": no\n" << message << "\nin\n" << text;
    }
    if (c.notFinite != 0) {
      // The time named is that of the first evaluation at or after the time from which the FMU
      // gives NaN, within the first stage's horizon.
      const std::string head = "failed while computing its residuals at model time t = ";
      const std::size_t at = text.find(head);
      const double t = at == std::string::npos ? std::nan("") : std::stod(text.substr(at + head.size()));
      EXPECT_GE(t, c.notFiniteFrom) << c.what;
      EXPECT_LE(t, 2.0) << c.what;
    }
  }
  dlclose(binary);
}

} // namespace fmu_run_test
