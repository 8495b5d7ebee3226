#pragma once

// The shapes of runs the run budget was measured on (bench/budget_peaks): their inputs, built on
// the models of `models` (the folder of libwide_decay.so, libmany_controls_10.so, librd_dense_101.so
// and libcar.so), and the states of their models.

#include <cstdint>
#include <string>
#include <vector>

#include "problems/ExampleProblems.hpp"

namespace budgetshapes
{
using Input = UserInput::Input;
using Integrator = UserInput::IntegratorInput;

// The states of the models: the wide decay, the lag of many controls, the reaction-diffusion
// model and the car.
inline constexpr std::uint64_t wideStates = 20001;
inline constexpr std::uint64_t controlsStates = 2;
inline constexpr std::uint64_t rdStates = 101;
inline constexpr std::uint64_t carStates = 3;

inline void fewIterations(Input& input, int iterations)
{
  input.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
  input.optimizerInput.optimizerOptions["max_iter"] = std::to_string(iterations);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  input.optimizerInput.optimizerOptions["hessian_approximation"] = "limited-memory";
  input.integratorInput.type = Integrator::ZOLT;
}

// 20001 states and 500 time-invariant parameters, Ipopt for two iterations; by reverse sweeps
// with 40 endpoint constraints.
inline Input wide(const std::string& models, bool reverse, int count = 500)
{
  std::vector<UserInput::ParameterInput> parameters;
  for (int j = 0; j < count; ++j) {
    UserInput::ParameterInput p("p" + std::to_string(j), UserInput::ParameterInput::TIME_INVARIANT,
                                UserInput::ParameterInput::FULL);
    p.value = 1.0;
    p.lowerBound = 0.0;
    p.upperBound = 2.0;
    parameters.push_back(p);
  }
  std::vector<UserInput::ConstraintInput> constraints;
  for (int c = 1; reverse && c <= 40; ++c) {
    constraints.push_back(examples::unbounded("x" + std::to_string(c)));
  }
  if (constraints.empty()) {
    constraints.push_back(examples::unbounded("x1"));
  }
  Input input({examples::stage(models + "/libwide_decay.so", examples::fixedDuration(1.0), std::move(parameters), "x0",
                     std::move(constraints))},
              Input::SINGLE_SHOOTING);
  fewIterations(input, 2);
  input.integratorInput.order = reverse ? Integrator::FIRST_REVERSE : Integrator::FIRST_FORWARD;
  return input;
}

// Two controls on one grid of `intervals` intervals, simulated at zeroth order.
inline Input twoControls(const std::string& models, unsigned intervals)
{
  std::vector<UserInput::ParameterInput> controls;
  for (int c = 0; c < 2; ++c) {
    controls.push_back(examples::profile("u" + std::to_string(c), -1.0, 1.0, 0.5, intervals, 1.0));
  }
  Input input({examples::stage(models + "/libmany_controls_10.so", examples::fixedDuration(1.0), std::move(controls),
                               "cost")},
              Input::SIMULATION);
  input.integratorInput.type = Integrator::ZOLT;
  input.integratorInput.order = Integrator::ZEROTH;
  return input;
}

// The 101-state reaction-diffusion model by multiple shooting on `nodes` nodes of one interval
// each, Ipopt for one iteration.
inline Input shooting(const std::string& models, unsigned nodes)
{
  std::vector<UserInput::StageInput> stages;
  const double h = 2.0 / nodes;
  for (unsigned s = 0; s < nodes; ++s) {
    const bool last = s + 1 == nodes;
    stages.push_back(examples::stage(models + "/librd_dense_101.so", examples::fixedDuration(h),
                                     {examples::profile("u", 0.0, 1.0, 0.5, 1, h)}, "cost",
                                     last ? std::vector<UserInput::ConstraintInput>{examples::unbounded("y0")}
                                          : std::vector<UserInput::ConstraintInput>{},
                                     last));
    stages.back().mapping.fullStateMapping = !last;
  }
  Input input(std::move(stages), Input::MULTIPLE_SHOOTING);
  fewIterations(input, 1);
  input.integratorInput.order = Integrator::FIRST_FORWARD;
  return input;
}

// The least-energy car on `intervals` intervals with a path constraint on its speed, by forward
// sensitivities, Ipopt for one iteration.
inline Input carPath(const std::string& models, unsigned intervals)
{
  Input input = examples::carLeastEnergy(models, intervals);
  UserInput::ConstraintInput path("v", UserInput::ConstraintInput::PATH);
  path.lowerBound = -100.0;
  path.upperBound = 100.0;
  input.stages[0].optimizer.constraints.push_back(path);
  fewIterations(input, 1);
  input.integratorInput.order = Integrator::FIRST_FORWARD;
  return input;
}

// The car's acceleration on `intervals` intervals, simulated with second-order adjoints.
inline Input carSecondOrder(const std::string& models, unsigned intervals)
{
  Input input = examples::carLeastEnergy(models, intervals);
  input.runningMode = Input::SIMULATION;
  input.integratorInput.type = Integrator::ZOLT;
  input.integratorInput.order = Integrator::SECOND_REVERSE;
  return input;
}

// The car simulated on a plot grid of `points` points.
inline Input carPlot(const std::string& models, unsigned points)
{
  Input input = examples::carLeastEnergy(models, 4);
  input.runningMode = Input::SIMULATION;
  input.integratorInput.type = Integrator::ZOLT;
  input.integratorInput.order = Integrator::ZEROTH;
  input.stages[0].integrator.plotGridResolution = points;
  return input;
}

// The 101-state reaction-diffusion model with u on `intervals` intervals, optimized for one Ipopt
// iteration by a reverse sweep that keeps the sensitivities at every checkpoint.
inline Input reverseWithSensitivities(const std::string& models, unsigned intervals)
{
  Input input({examples::stage(models + "/librd_dense_101.so", examples::fixedDuration(2.0),
                               {examples::profile("u", 0.0, 1.0, 0.5, intervals, 2.0)}, "cost",
                               {examples::unbounded("y0")})},
              Input::SINGLE_SHOOTING);
  fewIterations(input, 1);
  input.integratorInput.order = Integrator::FIRST_REVERSE;
  input.integratorInput.zoltSensitivityStrategy = Integrator::ERROR_CONTROLLED_SENSITIVITIES;
  return input;
}

} // namespace budgetshapes
