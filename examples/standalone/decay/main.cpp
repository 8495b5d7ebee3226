// A program built against the installed libRuvo (see CMakeLists.txt). The model library
// libdecay.so (decay.cpp) holds c' = -k c, c(0) = 1. Two runs through runRuvo:
//  1. a simulation with k = 0.7 over [0, 2], whose trajectory is checked against exp(-k t);
//  2. the largest rate k with c(1) >= 0.5 (the objective q(1) = k), found by single shooting with
//     SLSQP and checked against its closed form k = ln 2.
// The optimization's output is also written as JSON and read back. The model is loaded by its name "decay",
// found in the working directory; run the program in the folder that holds libdecay.so.
#include "driver/RunRuvo.hpp"
#include "python/json_readers/JsonReaders.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using UserInput::ConstraintInput;
using UserInput::ParameterInput;

UserInput::Input decayInput(UserInput::Input::RunningMode mode, double duration, ParameterInput rate,
                            std::vector<ConstraintInput> constraints)
{
  ParameterInput length("", ParameterInput::DURATION, ParameterInput::NO);
  length.value = length.lowerBound = length.upperBound = duration;
  UserInput::IntegratorStageInput integrator(length, {rate});
  integrator.plotGridResolution = 20;
  UserInput::StageInput stage(UserInput::EsoInput("decay", KELM), integrator,
                              UserInput::OptimizerStageInput(ConstraintInput("q", ConstraintInput::ENDPOINT),
                                                             std::move(constraints)),
                              true);
  UserInput::Input input({stage}, mode);
  input.integratorInput.type = UserInput::IntegratorInput::ZOLT;
  input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-10"}, {"relative tolerance", "1e-10"}};
  return input;
}

const UserOutput::StateOutput& state(const UserOutput::Output& out, const std::string& name)
{
  for (const auto& s : out.stages.at(0).integrator.states) {
    if (s.name == name) {
      return s;
    }
  }
  throw std::runtime_error("no state " + name + " in the output");
}

// Largest deviation of c from exp(-k t) over the output grid (state times are absolute).
double simulate(double k)
{
  ParameterInput rate("k", ParameterInput::TIME_INVARIANT, ParameterInput::NO);
  rate.value = k;
  const UserInput::Input input = decayInput(UserInput::Input::SIMULATION, 2.0, rate, {});
  const UserOutput::Output out = runRuvo(input, std::make_shared<Logger>());
  // A simulation has no optimizer result; a failed run is flagged FAILED.
  if (out.optimizerOutput.resultFlag == UserOutput::OptimizerOutput::FAILED) {
    throw std::runtime_error("the simulation failed");
  }
  const auto& c = state(out, "c").grid;
  if (c.timePoints.size() < 2 || c.timePoints.back() != 2.0) {
    throw std::runtime_error("the simulation did not reach t = 2");
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < c.timePoints.size(); ++i) {
    worst = std::fmax(worst, std::fabs(c.values[i] - std::exp(-k * c.timePoints[i])));
  }
  std::printf("simulation, k = %.1f: %zu points on [0, 2], c(2) = %.10f (exp(-2 k) = %.10f), "
              "largest deviation %.1e\n",
              k, c.timePoints.size(), c.values.back(), std::exp(-2.0 * k), worst);
  return worst;
}

UserOutput::Output optimize()
{
  ParameterInput rate("k", ParameterInput::TIME_INVARIANT, ParameterInput::FULL);
  rate.value = 0.2;
  rate.lowerBound = 0.1;
  rate.upperBound = 5.0;
  ConstraintInput half("c", ConstraintInput::ENDPOINT);
  half.lowerBound = 0.5;
  UserInput::Input input = decayInput(UserInput::Input::SINGLE_SHOOTING, 1.0, rate, {half});
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
  input.optimizerInput.optimizationMode = UserInput::OptimizerInput::MAXIMIZE;
  input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-12"}, {"xtol_rel", "1e-10"}, {"maxeval", "500"}};
  return runRuvo(input, std::make_shared<Logger>());
}

}  // namespace

int main()
{
  try {
    bool ok = simulate(0.7) < 1e-7;

    const UserOutput::Output out = optimize();
    if (out.optimizerOutput.resultFlag != UserOutput::OptimizerOutput::OK) {
      throw std::runtime_error("the optimization ended with result flag " +
                               std::to_string(static_cast<int>(out.optimizerOutput.resultFlag)));
    }
    const double k = state(out, "q").grid.values.back();
    const double c1 = state(out, "c").grid.values.back();
    std::printf("optimization (SLSQP): k = %.9f (ln 2 = %.9f), c(1) = %.9f\n", k, std::log(2.0), c1);
    ok = ok && std::fabs(k - std::log(2.0)) < 1e-6 && std::fabs(c1 - 0.5) < 1e-6;

    // The output as JSON, and read back.
    const std::string file = "decay_output.json";
    convertUserOutputToXmlJson(file, out);
    UserOutput::Output back;
    convertUserOutputFromXmlJson(file, back);
    const double kBack = state(back, "q").grid.values.back();
    std::printf("output written to %s and read back: k = %.9f\n", file.c_str(), kBack);
    ok = ok && kBack == k;

    if (!ok) {
      std::printf("unexpected result\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decay_runs: %s\n", e.what());
    return 1;
  }
}
