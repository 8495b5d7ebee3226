#pragma once

// Resolved input records for the factory tests, and views of what the factories built.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "parameterization/Control.hpp"
#include "records/FactoryInput.hpp"
#include "records/ProblemInput.hpp"
#include "stage_metadata/StageTestSupport.hpp"

namespace dtest
{
using GridInput = FactoryInput::ParameterizationGridInput;
using ParameterInput = FactoryInput::ParameterInput;
using ConstraintInput = FactoryInput::ConstraintInput;
using StageInput = FactoryInput::IntegratorMetaDataInput;

// Codes of the resolved records: grid approximations and constraint types.
constexpr int PWC = 1;
constexpr int PWL = 2;
constexpr int PATH = 0, POINT = 1, ENDPOINT = 2, MULTIPLE_SHOOTING = 3;

inline GridInput gridInput(int type, std::vector<double> points, std::vector<double> values, double duration)
{
  GridInput g;
  g.approximationType = type;
  g.timePoints = std::move(points);
  g.values = std::move(values);
  g.duration = duration;
  return g;
}

inline ParameterInput parameterInput(ParameterInput::ParameterType type, int sensType, unsigned esoIndex, double value,
                                     std::vector<GridInput> grids = {})
{
  ParameterInput p;
  p.type = type;
  p.sensType = static_cast<ParameterInput::ParameterSensitivityType>(sensType);
  p.esoIndex = esoIndex;
  p.value = value;
  p.lowerBound = -100.0;
  p.upperBound = 100.0;
  p.grids = std::move(grids);
  return p;
}

// A control of type CONTROL on one grid.
inline ParameterInput controlInput(unsigned esoIndex, int sensType, GridInput grid)
{
  return parameterInput(ParameterInput::CONTROL, sensType, esoIndex, 0.0, {std::move(grid)});
}

// A time-invariant parameter over a stage of the given duration.
inline ParameterInput invariantInput(unsigned esoIndex, int sensType, double value, double stageDuration)
{
  return parameterInput(ParameterInput::TIME_INVARIANT, sensType, esoIndex, value,
                        {gridInput(1, {0.0, 1.0}, {value}, stageDuration)});
}

inline ParameterInput durationInput(double value, int sensType, double lower = 0.1, double upper = 10.0)
{
  ParameterInput p = parameterInput(ParameterInput::DURATION, sensType, 0, value);
  p.lowerBound = lower;
  p.upperBound = upper;
  return p;
}

inline ParameterInput initialInput(unsigned esoIndex, int sensType, double value)
{
  return parameterInput(ParameterInput::INITIAL, sensType, esoIndex, value);
}

inline ConstraintInput constraintInput(int type, unsigned esoIndex, double time, double lower = -1e10,
                                       double upper = 1e10, double multiplier = 0.0)
{
  ConstraintInput c;
  c.type = type;
  c.esoIndex = esoIndex;
  c.timePoint = time;
  c.lowerBound = lower;
  c.upperBound = upper;
  c.lagrangeMultiplier = multiplier;
  return c;
}

// A stage over a model with the given parameters and grids.
inline StageInput stageInput(std::shared_ptr<GenericEso> eso, std::vector<ParameterInput> controls,
                             std::vector<ParameterInput> initials, ParameterInput duration,
                             std::vector<double> stageGrid = {})
{
  StageInput s;
  s.esoPtr = std::move(eso);
  s.controls = std::move(controls);
  s.initials = std::move(initials);
  s.duration = std::move(duration);
  s.stageGrid = std::move(stageGrid);
  return s;
}

// Every control parameter of every grid, in grid order.
inline std::vector<ControlParameter::Ptr> allParameters(Control const& c)
{
  std::vector<ControlParameter::Ptr> out;
  for (unsigned g = 0; g < c.getNumParameterizationGrids(); ++g) {
    auto p = c.getParameterizationGrid(g)->getAllControlParameter();
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The distinct parameters behind the control's grids (a substitute counts as what it wraps).
inline std::set<Parameter*> distinctParameters(Control const& c)
{
  std::set<Parameter*> out;
  for (auto const& p : allParameters(c)) {
    auto s = std::dynamic_pointer_cast<SubstituteParameter>(p);
    out.insert(s ? static_cast<Parameter*>(s->getWrappedParameter().get()) : p.get());
  }
  return out;
}
} // namespace dtest
