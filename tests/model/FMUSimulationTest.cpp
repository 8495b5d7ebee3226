// FMUs integrated by the forward Zolt integrator over a stage of two integration intervals (2.0
// time units in all), against the closed forms of their equations. The "strict" and "timeonly"
// units refuse every call the FMI 2.0 model-exchange state machine does not allow and count it.
#include "model/FMIGenericEso.hpp"

#include "FMUTestSupport.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/IntegratorTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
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

// u = 0.5 on two grids of 1.0 each (the second with an interior point): two integration
// intervals, grid points at 0, 1, 1.5 and 2.
Trajectory simulate(const std::string& unit, double tolerance)
{
  auto eso = std::make_shared<FMIGenericEso>(unpacked(unit), 1e-6);
  Control u = stest::makeControl(3, {stest::makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {0.5}, 1.0),
                                     stest::makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {0.5, 0.5}, 1.0)});
  auto stage = std::make_shared<itest::RecordingStage>(eso, std::vector<Control>{u}, std::vector<InitialValueParameter::Ptr>{},
                                                       std::make_shared<DurationParameter>(2.0), std::vector<double>{});
  ForwardIntegratorZolt::Options options;
  options.absoluteTolerance = options.relativeTolerance = tolerance;
  ForwardIntegratorZolt zolt(stage, options, std::make_shared<FmiDaeInitialization>(), false, false);
  itest::CapturingLogger log;
  zolt.setLogger(log.logger);
  Trajectory run;
  std::string err;
  err = captureStderr([&] { EXPECT_EQ(zolt.solve(), GenericIntegrator::SUCCESS) << log.all(); });
  EXPECT_EQ(err, "") << unit;
  run.times = stage->getGlobalGrid();
  run.states.resize(run.times.size());
  for (auto const& p : stage->states) {
    run.states.at(p.timeIndex) = p.values;
  }
  run.states.at(0) = stage->initialStates;
  return run;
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
      double error = 0.0;
      for (std::size_t k = 0; k < run.times.size(); ++k) {
        const std::vector<double> expected = c.exact(run.times[k]);
        ASSERT_EQ(run.states[k].size(), 3u) << c.unit << " grid point " << k;
        for (std::size_t i = 0; i < 3; ++i) {
          error = std::max(error, std::fabs(run.states[k][i] - expected[i]));
        }
      }
      EXPECT_LE(error, 5.0 * tolerance) << c.unit << " at tolerance " << tolerance;
      EXPECT_LT(error, previous) << c.unit << " at tolerance " << tolerance;
      previous = error;
    }
    EXPECT_EQ(lib.call("ruvoFixtureViolations"), 0) << c.unit;
    EXPECT_EQ(lib.liveInstances(), 0) << c.unit;
  }
}
