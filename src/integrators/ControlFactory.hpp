#pragma once

#include <vector>

#include "foundation/RuvoObject.hpp"
#include "parameterization/Control.hpp"
#include "records/FactoryInput.hpp"

// Builds the controls and time-invariant parameters of a stage from their resolved inputs. Every
// control, grid and duration parameter it makes gets the factory's logger.
class ControlFactory : public RuvoObject
{
public:
  // One control per input, in input order; initial-value (0) and duration (3) inputs leave an
  // empty control at their position.
  std::vector<Control> createControlVector(std::vector<FactoryInput::ParameterInput> const& inputs) const;
  // A control (type 1) or a continuous control (type 2) with one grid per grid input. The grids of
  // a continuous control are joined where a piecewise-linear grid meets its neighbour, so that
  // the profile has no jump there.
  Control createControl(FactoryInput::ParameterInput const& input) const;
  // A control fixed over the whole stage: one piecewise-constant interval holding `value`.
  Control createTimeInvariantParameter(FactoryInput::ParameterInput const& input) const;
  // The input with every run of grids that a piecewise-linear grid touches joined into one
  // piecewise-linear grid. Per-parameter bounds are joined like the values; a grid of the run
  // without bounds contributes the parameter's own bounds.
  FactoryInput::ParameterInput mergeInputGridsIntoOne(FactoryInput::ParameterInput const& input) const;

private:
  Control createControlWithPlainGrids(FactoryInput::ParameterInput const& input) const;
  Control createContinuousControl(FactoryInput::ParameterInput const& input) const;
  ParameterizationGrid::Ptr createGrid(FactoryInput::ParameterInput const& input,
                                       FactoryInput::ParameterizationGridInput const& gridInput) const;
  DurationParameter::Ptr createGridDuration(double value, bool free) const;
};
