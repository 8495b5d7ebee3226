/*
 * Builds input and run records with fixed filler numbers, so that a test spells out only what it
 * varies. On the input side userStage adds a duration from userDuration, and userInput collects
 * the finished stages. On the run side runStage wraps its duration with runParameter and its
 * objective with runConstraint. Arguments are taken by value and moved into the result, so the
 * builders share no state and can be called in any order.
 */
#pragma once

// Small user-input and run-output records for the output-conversion and input-updater tests.

#include <string>
#include <utility>
#include <vector>

#include "records/RuvoOutput.hpp"
#include "records/UserInput.hpp"

namespace otest
{
using UP = UserInput::ParameterInput;
using UG = UserInput::ParameterGridInput;
using UC = UserInput::ConstraintInput;

// The bounds of -5.0 and 5.0 are relied on elsewhere: the propagation test marks one copy by
// giving it a different lower bound.
inline UP userParameter(std::string name, UP::ParameterType type, UP::ParameterSensitivityType sens = UP::FULL,
                        std::vector<UG> grids = {})
{
  UP p(std::move(name), type, sens);
  p.lowerBound = -5.0;
  p.upperBound = 5.0;
  p.grids = std::move(grids);
  return p;
}

// The duration has no name; it is recognised by its DURATION type.
inline UP userDuration(double value)
{
  UP d("", UP::DURATION, UP::FULL);
  d.value = value;
  d.lowerBound = 0.5;
  d.upperBound = 20.0;
  return d;
}

// Each stage gets a duration of 2.0, so a test that wants to see the run's duration must use
// another number there.
inline UserInput::StageInput userStage(std::string model, std::vector<UP> parameters,
                                       std::vector<UC> constraints = {}, UC objective = UC("obj", UC::ENDPOINT))
{
  return UserInput::StageInput(UserInput::EsoInput(std::move(model), KELM),
                               UserInput::IntegratorStageInput(userDuration(2.0), std::move(parameters)),
                               UserInput::OptimizerStageInput(std::move(objective), std::move(constraints)), true);
}

inline UserInput::Input userInput(std::vector<UserInput::StageInput> stages,
                                  UserInput::Input::RunningMode mode = UserInput::Input::SINGLE_SHOOTING)
{
  return UserInput::Input(std::move(stages), mode);
}

// The lengths of points and values are not compared, so a caller can pass one value per interval
// or one per point.
inline RuvoOutput::ParameterGridOutput runGrid(std::vector<double> points, std::vector<double> values, double duration,
                                               int approximationType = 1)
{
  RuvoOutput::ParameterGridOutput g;
  g.timePoints = std::move(points);
  g.values = std::move(values);
  g.duration = duration;
  g.approximationType = approximationType;
  return g;
}

inline RuvoOutput::ParameterOutput runParameter(std::string name, int esoIndex, double value,
                                                std::vector<RuvoOutput::ParameterGridOutput> grids = {})
{
  RuvoOutput::ParameterOutput p;
  p.name = std::move(name);
  p.esoIndex = esoIndex;
  p.value = value;
  p.grids = std::move(grids);
  return p;
}

inline RuvoOutput::ConstraintOutput runConstraint(std::string name, int esoIndex, double time, double value,
                                                  double multiplier, double lower = 0.0, double upper = 10.0)
{
  RuvoOutput::ConstraintOutput c;
  c.name = std::move(name);
  c.esoIndex = esoIndex;
  c.timePoint = time;
  c.value = value;
  c.lagrangeMultiplier = multiplier;
  c.lowerBound = lower;
  c.upperBound = upper;
  return c;
}

// A run stage with one duration record of the given value.
inline RuvoOutput::StageOutput runStage(double duration, std::vector<RuvoOutput::ParameterOutput> controls = {},
                                        std::vector<RuvoOutput::ParameterOutput> initials = {})
{
  RuvoOutput::StageOutput s;
  s.integrator.durations.push_back(runParameter("durations", 0, duration));
  s.integrator.controls = std::move(controls);
  s.integrator.initials = std::move(initials);
  // The objective is always filled in. A test that needs another record, or an empty one, assigns
  // it after this call.
  s.optimizer.objective = runConstraint("obj", 0, 1.0, 3.5, 1.0);
  return s;
}
} // namespace otest
