// FMUs integrated by the forward Zolt integrator over a stage of two integration intervals (2.0
// time units in all), against the closed forms of their equations. The "strict" and "timeonly"
// units refuse every call the FMI 2.0 model-exchange state machine does not allow and count it.
#include "model/FMIGenericEso.hpp"

#include "FMUTestSupport.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/IntegratorTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace fmutest;

namespace {

// The closed form (s1, s2, y) of a unit at stage time t for u = 0.5, s1(0) = 1, s2(0) = 2.
using ClosedForm = std::function<std::vector<double>(double)>;

// der(s1) = -2 s1 + u s2, der(s2) = -s2 / 2: s2 = 2 e^{-t/2}, s1 = e^{-2t} / 3 + 2/3 e^{-t/2}.
std::vector<double> linearUnit(double t)
{
  const double s2 = 2.0 * std::exp(-0.5 * t);
  const double s1 = std::exp(-2.0 * t) / 3.0 + 2.0 / 3.0 * std::exp(-0.5 * t);
  return {s1, s2, s1 + 3.0 * s2};
}

// der(s2) = 1 + cos t: s2 = 2 + t + sin t, and s1' + 2 s1 = u s2 gives
// s1 = 0.725 e^{-2t} + 0.375 + 0.25 t + 0.2 sin t - 0.1 cos t.
std::vector<double> timeUnit(double t)
{
  const double s2 = 2.0 + t + std::sin(t);
  const double s1 = 0.725 * std::exp(-2.0 * t) + 0.375 + 0.25 * t + 0.2 * std::sin(t) - 0.1 * std::cos(t);
  return {s1, s2, s1 + 3.0 * s2};
}

struct Trajectory
{
  std::vector<double> times;              // stage times of the grid points
  std::vector<std::vector<double>> states; // last states recorded at each grid point
};

enum class Kind { Zolt, Idas };

struct Outcome
{
  Trajectory trajectory;
  GenericIntegrator::ResultFlag flag = GenericIntegrator::FAILURE;
  std::string log;
  std::string err;
};

// u (0.5 unless given) on two grids of 1.0 each (the second with an interior point): two
// integration intervals, grid points at 0, 1, 1.5 and 2.
Outcome integrate(const std::string& unit, double tolerance, Kind kind, double input = 0.5)
{
  auto eso = std::make_shared<FMIGenericEso>(unpacked(unit), 1e-6);
  Control u = stest::makeControl(3, {stest::makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {input}, 1.0),
                                     stest::makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {input, input}, 1.0)});
  auto stage = std::make_shared<itest::RecordingStage>(eso, std::vector<Control>{u}, std::vector<InitialValueParameter::Ptr>{},
                                                       std::make_shared<DurationParameter>(2.0), std::vector<double>{});
  std::unique_ptr<GenericIntegrator> integrator;
  if (kind == Kind::Zolt) {
    ForwardIntegratorZolt::Options options;
    options.absoluteTolerance = options.relativeTolerance = tolerance;
    integrator = std::make_unique<ForwardIntegratorZolt>(stage, options, std::make_shared<FmiDaeInitialization>(), false,
                                                         false);
  } else {
    ForwardIntegratorIdas::IdasOptions options;
    options.absoluteTolerance = options.relativeTolerance = tolerance;
    integrator = std::make_unique<ForwardIntegratorIdas>(stage, false, std::make_shared<FmiDaeInitialization>(), options);
  }
  itest::CapturingLogger log;
  integrator->setLogger(log.logger);
  Outcome run;
  run.err = captureStderr([&] { run.flag = integrator->solve(); });
  run.log = log.all();
  run.trajectory.times = stage->getGlobalGrid();
  run.trajectory.states.resize(run.trajectory.times.size());
  for (auto const& p : stage->states) {
    run.trajectory.states.at(p.timeIndex) = p.values;
  }
  run.trajectory.states.at(0) = stage->initialStates;
  return run;
}

Trajectory simulate(const std::string& unit, double tolerance, Kind kind = Kind::Zolt)
{
  Outcome run = integrate(unit, tolerance, kind);
  EXPECT_EQ(run.flag, GenericIntegrator::SUCCESS) << run.log;
  EXPECT_EQ(run.err, "") << unit;
  return run.trajectory;
}

double maxError(const Trajectory& run, const ClosedForm& exact)
{
  double error = 0.0;
  for (std::size_t k = 0; k < run.times.size(); ++k) {
    const std::vector<double> expected = exact(run.times[k]);
    EXPECT_EQ(run.states[k].size(), 3u) << "grid point " << k;
    for (std::size_t i = 0; i < 3 && i < run.states[k].size(); ++i) {
      error = std::max(error, std::fabs(run.states[k][i] - expected[i]));
    }
  }
  return error;
}

} // namespace

TEST(FMUSimulation, ZoltFollowsTheClosedFormsOfUnitsThatCheckTheCallSequenceAndReadTime)
{
  struct Case {
    const char* unit;
    ClosedForm exact;
  };
  for (const Case& c : {Case{"strict", linearUnit}, Case{"timeonly", timeUnit}}) {
    FixtureLibrary lib(unpacked(c.unit), std::string("ruvo_fmu_") + c.unit);
    ASSERT_TRUE(lib.loaded()) << c.unit;
    double previous = 1.0;
    for (double tolerance : {1e-5, 1e-8}) {
      const Trajectory run = simulate(c.unit, tolerance);
      ASSERT_EQ(run.times, (std::vector<double>{0.0, 1.0, 1.5, 2.0})) << c.unit;
      const double error = maxError(run, c.exact);
      EXPECT_LE(error, 5.0 * tolerance) << c.unit << " at tolerance " << tolerance;
      EXPECT_LT(error, previous) << c.unit << " at tolerance " << tolerance;
      previous = error;
    }
    EXPECT_EQ(lib.call("ruvoFixtureViolations"), 0) << c.unit;
    EXPECT_EQ(lib.liveInstances(), 0) << c.unit;
  }
}

TEST(FMUSimulation, EveryAcceptedStepIsToldToTheFmuThatAsksForIt)
{
  // Zolt after each accepted step, IDAS step by step; the strict units refuse a time before the
  // last completed step, so an integrator that went back behind an accepted step would fail.
  for (Kind kind : {Kind::Zolt, Kind::Idas}) {
    const char* name = kind == Kind::Zolt ? "Zolt" : "IDAS";
    for (const char* unit : {"timeonly_run", "timeonly_nostep"}) {
      const bool told = std::string(unit) == "timeonly_run";
      FixtureLibrary lib(unpacked(unit), std::string("ruvo_fmu_") + unit);
      ASSERT_TRUE(lib.loaded());
      const int steps = lib.completedSteps();
      const Trajectory run = simulate(unit, 1e-8, kind);
      // BDF's global error stays within a hundred times its local tolerance here.
      EXPECT_LE(maxError(run, timeUnit), kind == Kind::Zolt ? 5e-8 : 1e-6) << name << " " << unit;
      EXPECT_EQ(lib.violations(), 0) << name << " " << unit;
      if (told) {
        // At least one step per grid interval, the last one ending at the stage end.
        EXPECT_GE(lib.completedSteps() - steps, 3) << name;
        EXPECT_EQ(lib.lastCompletedTime(), 2.0) << name;
      } else {
        EXPECT_EQ(lib.completedSteps(), steps) << name;
      }
    }
    // The units that ask for Event Mode or for the end of the simulation from time 1.25 on end
    // the integration with the loader's message, at the first step that ends there or later.
    struct Case {
      const char* unit;
      const char* request;
    };
    for (const Case& c : {Case{"eventstep", "for Event Mode; RuVO does not handle events"},
                          Case{"terminatestep", "to terminate the simulation"}}) {
      FixtureLibrary lib(unpacked(c.unit), std::string("ruvo_fmu_") + c.unit);
      ASSERT_TRUE(lib.loaded());
      const Outcome run = integrate(c.unit, 1e-8, kind);
      EXPECT_EQ(run.flag, GenericIntegrator::FAILURE) << name << " " << c.unit;
      const size_t at = run.log.find("RuVO FMI Loader: after the integrator step that ended at time ");
      ASSERT_NE(at, std::string::npos) << name << " " << c.unit << ": " << run.log;
      EXPECT_NE(run.log.find(std::string(" the FMU asked ") + c.request, at), std::string::npos) << run.log;
      const double stoppedAt = lib.lastCompletedTime();
      EXPECT_GE(stoppedAt, 1.25) << name << " " << c.unit;
      EXPECT_LT(stoppedAt, 2.0) << name << " " << c.unit;
      // The grid points before the request were reached, along the closed form.
      ASSERT_EQ(run.trajectory.states.at(1).size(), 3u) << name << " " << c.unit;
      EXPECT_NEAR(run.trajectory.states[1][1], timeUnit(1.0)[1], 1e-6) << name << " " << c.unit;
      EXPECT_TRUE(run.trajectory.states.at(3).empty()) << name << " " << c.unit;
    }
  }
}

TEST(FMUSimulation, ATimeEventWithinTheHorizonEndsTheIntegrationAtTheLastGridPointBeforeIt)
{
  // der(s1) = -k s1 with u = 0, where the unit's k goes from 1 to 2 at its time event: s1 = e^-t
  // up to the event. Integrated through an event at 1, s1(2) would be e^-2 instead of e^-3: a
  // run must fail rather than report that, keeping the grid points up to the event (0, 1, 1.5, 2).
  struct Case {
    const char* unit;
    double event;
    size_t reached; // grid points with values
  };
  const Case cases[] = {{"timeevent_1_0", 1.0, 2},        {"timeevent_1_25", 1.25, 2},
                        {"timeevent_2_0", 2.0, 4},        {"timeevent_5_0", 5.0, 4},
                        {"timeevent_nostep_1_05", 1.05, 2}, {"timeevent_nostep_2_0", 2.0, 4}};
  for (Kind kind : {Kind::Zolt, Kind::Idas}) {
    const char* name = kind == Kind::Zolt ? "Zolt" : "IDAS";
    for (const Case& c : cases) {
      FixtureLibrary lib(unpacked(c.unit), std::string("ruvo_fmu_") + c.unit);
      ASSERT_TRUE(lib.loaded()) << c.unit;
      const Outcome run = integrate(c.unit, 1e-8, kind, 0.0);
      const bool failed = c.reached < 4;
      EXPECT_EQ(run.flag, failed ? GenericIntegrator::FAILURE : GenericIntegrator::SUCCESS) << name << " " << c.unit;
      // The FMU was never set to a time past its event.
      EXPECT_EQ(lib.call("ruvoFixtureTimeEventsPassed"), 0) << name << " " << c.unit;
      EXPECT_EQ(lib.violations(), 0) << name << " " << c.unit;
      std::ostringstream event;
      event << c.event;
      const std::string message = "The FMU '" + unpacked(c.unit) + "' announces a time event at time " + event.str() +
                                  " within the integration horizon; events are not handled, so the integration stops "
                                  "at the last grid point before it.";
      EXPECT_EQ(run.log.find(message) != std::string::npos, failed) << name << " " << c.unit << ": " << run.log;
      ASSERT_EQ(run.trajectory.times, (std::vector<double>{0.0, 1.0, 1.5, 2.0}));
      for (size_t k = 0; k < 4; ++k) {
        const std::vector<double>& states = run.trajectory.states.at(k);
        if (k >= c.reached) {
          EXPECT_TRUE(states.empty()) << name << " " << c.unit << " grid point " << k;
          continue;
        }
        ASSERT_EQ(states.size(), 3u) << name << " " << c.unit << " grid point " << k;
        const double t = run.trajectory.times[k];
        const double s1 = std::exp(-t), s2 = 2.0 + t + std::sin(t);
        EXPECT_NEAR(states[0], s1, 1e-6) << name << " " << c.unit << " at " << t;
        EXPECT_NEAR(states[1], s2, 1e-6) << name << " " << c.unit << " at " << t;
        EXPECT_NEAR(states[2], s1 + 3.0 * s2, 1e-5) << name << " " << c.unit << " at " << t;
      }
    }
  }
}
