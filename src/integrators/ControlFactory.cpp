#include "integrators/ControlFactory.hpp"

#include <stdexcept>
#include <string>

namespace
{
using GridInput = FactoryInput::ParameterizationGridInput;

bool isConstant(GridInput const& grid) { return grid.approximationType == PIECEWISE_CONSTANT; }

// Sensitivity type of a whole control: 0 none, 1 sensitivities without decision variables,
// 2 (full) leaves every parameter as its grid set it.
void applySensType(Control& control, int sensType)
{
  if (sensType == FactoryInput::ParameterInput::NO) {
    control.setControlWithoutSens();
  } else if (sensType == FactoryInput::ParameterInput::FRACTIONAL) {
    control.unsetIsDecisionVariable();
  }
}

// Appends the per-parameter list w of the next grid to the list v of the merged grid it joins
// (values or bounds). A piecewise-constant grid followed by a linear one repeats its last entry
// as the start of the linear piece, unless an earlier join already did (runStart false); a linear
// grid ends where the next grid starts.
void joinParameterList(std::vector<double>& v, std::vector<double> w, bool previousConstant, bool runStart,
                       bool nextConstant)
{
  if (previousConstant) {
    if (runStart && !v.empty()) {
      v.push_back(v.back());
    }
    if (!w.empty()) {
      w.erase(w.begin());
    }
  } else {
    if (nextConstant && !w.empty()) {
      w.push_back(w.back());
    }
    if (!v.empty()) {
      v.pop_back();
    }
  }
  v.insert(v.end(), w.begin(), w.end());
}

// The grid's bound list, or the parameter's bound for each of its parameters when it has none.
std::vector<double> boundsOrDefault(std::vector<double> const& bounds, std::size_t count, double bound)
{
  return bounds.empty() ? std::vector<double>(count, bound) : bounds;
}
} // namespace

std::vector<Control> ControlFactory::createControlVector(std::vector<FactoryInput::ParameterInput> const& inputs) const
{
  std::vector<Control> controls(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    switch (inputs[i].type) {
    case FactoryInput::ParameterInput::CONTROL:
    case FactoryInput::ParameterInput::CONTINUOUS_CONTROL:
      controls[i] = createControl(inputs[i]);
      break;
    case FactoryInput::ParameterInput::TIME_INVARIANT:
      controls[i] = createTimeInvariantParameter(inputs[i]);
      break;
    default:
      break;
    }
  }
  return controls;
}

Control ControlFactory::createControl(FactoryInput::ParameterInput const& input) const
{
  if (input.type == FactoryInput::ParameterInput::CONTINUOUS_CONTROL && input.grids.size() >= 2) {
    return createContinuousControl(input);
  }
  return createControlWithPlainGrids(input);
}

DurationParameter::Ptr ControlFactory::createGridDuration(double value, bool free) const
{
  auto duration = std::make_shared<DurationParameter>(value);
  duration->setWithSensitivity(free);
  duration->setIsDecisionVariable(free);
  duration->setLogger(m_logger);
  return duration;
}

ParameterizationGrid::Ptr ControlFactory::createGrid(FactoryInput::ParameterInput const& input,
                                                     GridInput const& gridInput) const
{
  if (gridInput.timePoints.size() < 2) {
    throw std::invalid_argument("ControlFactory: a grid of the parameter with eso index " +
                                std::to_string(input.esoIndex) + " has fewer than two time points");
  }
  const auto intervals = static_cast<unsigned>(gridInput.timePoints.size() - 1);
  auto grid = std::make_shared<ParameterizationGrid>(intervals, static_cast<ControlType>(gridInput.approximationType));
  if (gridInput.lowerBounds.empty() && gridInput.upperBounds.empty()) {
    grid->setAllParameterBounds(input.lowerBound, input.upperBound);
  } else {
    grid->setAllParameterBoundsIndividually(gridInput.lowerBounds, gridInput.upperBounds);
  }
  grid->setAllParameterScalingbounds(input.lowerScaling, input.upperScaling);
  grid->setAllParameterizationValues(gridInput.values);
  grid->setDiscretizationGrid(gridInput.timePoints);
  grid->scaleParametersByIntervalWidths();
  grid->setPCResolution(gridInput.pcresolution);
  grid->setLogger(m_logger);
  if (gridInput.isFixed) {
    grid->setAllParametersWithoutSens();
    grid->setAllParametersNotDecisionVars();
  }
  grid->setDurationPointer(createGridDuration(gridInput.duration, gridInput.hasFreeDuration));
  return grid;
}

Control ControlFactory::createControlWithPlainGrids(FactoryInput::ParameterInput const& input) const
{
  Control control;
  control.setEsoIndex(input.esoIndex);
  control.setLowerBound(input.lowerBound);
  control.setUpperBound(input.upperBound);
  control.setLowerScaling(input.lowerScaling);
  control.setUpperScaling(input.upperScaling);
  std::vector<ParameterizationGrid::Ptr> grids;
  grids.reserve(input.grids.size());
  for (auto const& gridInput : input.grids) {
    grids.push_back(createGrid(input, gridInput));
  }
  control.setControlGrid(grids);
  applySensType(control, input.sensType);
  control.setLogger(m_logger);
  return control;
}

Control ControlFactory::createTimeInvariantParameter(FactoryInput::ParameterInput const& input) const
{
  if (input.grids.empty()) {
    throw std::invalid_argument("ControlFactory: the time-invariant parameter with eso index " +
                                std::to_string(input.esoIndex) + " has no grid input");
  }
  Control control;
  control.setEsoIndex(input.esoIndex);
  control.setLowerScaling(input.lowerScaling);
  control.setUpperScaling(input.upperScaling);
  control.setLowerBound(input.lowerBound);
  control.setUpperBound(input.upperBound);
  auto grid = std::make_shared<ParameterizationGrid>(1u, PIECEWISE_CONSTANT);
  grid->setAllParameterBounds(input.lowerBound, input.upperBound);
  grid->setAllParameterScalingbounds(input.lowerScaling, input.upperScaling);
  grid->setAllParameterizationValues({input.value});
  grid->setLogger(m_logger);
  grid->setDurationPointer(createGridDuration(input.grids.front().duration, false));
  control.setControlGrid({grid});
  control.setIsInvariant(true);
  applySensType(control, input.sensType);
  control.setLogger(m_logger);
  return control;
}

FactoryInput::ParameterInput ControlFactory::mergeInputGridsIntoOne(FactoryInput::ParameterInput const& input) const
{
  FactoryInput::ParameterInput result = input;
  std::vector<GridInput> const& G = input.grids;
  result.grids.assign(1, G.empty() ? GridInput() : G.front());
  double D = result.grids.back().duration;
  for (std::size_t i = 1; i < G.size(); ++i) {
    GridInput& B = result.grids.back();
    const bool previousConstant = isConstant(G[i - 1]);
    const bool nextConstant = isConstant(G[i]);
    if (previousConstant && nextConstant) {
      B.duration = D;
      result.grids.push_back(G[i]);
      D = G[i].duration;
      continue;
    }
    const bool runStart = i == 1 || isConstant(G[i - 2]);

    if (!B.lowerBounds.empty() || !B.upperBounds.empty() || !G[i].lowerBounds.empty() ||
        !G[i].upperBounds.empty()) {
      const std::size_t countB = B.values.size();
      const std::size_t countG = G[i].values.size();
      B.lowerBounds = boundsOrDefault(B.lowerBounds, countB, input.lowerBound);
      B.upperBounds = boundsOrDefault(B.upperBounds, countB, input.upperBound);
      joinParameterList(B.lowerBounds, boundsOrDefault(G[i].lowerBounds, countG, input.lowerBound), previousConstant,
                        runStart, nextConstant);
      joinParameterList(B.upperBounds, boundsOrDefault(G[i].upperBounds, countG, input.upperBound), previousConstant,
                        runStart, nextConstant);
    }
    joinParameterList(B.values, G[i].values, previousConstant, runStart, nextConstant);

    std::vector<double> points = B.timePoints;
    if (!points.empty()) {
      points.pop_back();
    }
    for (double& t : points) {
      t *= D;
    }
    for (double u : G[i].timePoints) {
      points.push_back(u * G[i].duration + D);
    }
    D += G[i].duration;
    for (double& t : points) {
      t /= D;
    }
    if (!points.empty()) {
      points.front() = 0.0;
      points.back() = 1.0;
    }
    B.timePoints = std::move(points);
    B.approximationType = PIECEWISE_LINEAR;
  }
  result.grids.back().duration = D;
  return result;
}

Control ControlFactory::createContinuousControl(FactoryInput::ParameterInput const& input) const
{
  const FactoryInput::ParameterInput merged = mergeInputGridsIntoOne(input);
  Control control = createControlWithPlainGrids(merged);

  // Cut the merged grids back into the input grids: grid i of the control then spans input grid i
  // and gets the input's profile type back. Parameters shared across a cut keep the profile
  // continuous there.
  std::size_t k = 0;
  double S = 0.0;
  for (std::size_t i = 0; i < input.grids.size(); ++i) {
    GridInput const& gridInput = input.grids[i];
    const auto index = static_cast<unsigned>(i);
    S += gridInput.duration;
    auto duration = std::make_shared<DurationParameter>(gridInput.duration);
    control.insertDurationParameter(duration, index);
    // The duration is free exactly when the input grid's is; the merged grid's flags, which came
    // from the first grid of its run, must not carry over to its other pieces.
    duration->setIsDecisionVariable(gridInput.hasFreeDuration);
    duration->setWithSensitivity(gridInput.hasFreeDuration);
    duration->setLogger(m_logger);

    ParameterizationGrid::Ptr grid = control.getParameterizationGrid(index);
    std::vector<ControlParameter::Ptr> P = grid->getAllControlParameter();
    const auto type = static_cast<ControlType>(gridInput.approximationType);
    if (S >= merged.grids[k].duration - 1e-12) {
      // A piecewise-constant grid that closes a linear run holds one parameter too many: the
      // repeated last value that the join appended. Its first parameter is the end value of the
      // linear piece before it and stays.
      if (grid->getControlType() != type && !P.empty()) {
        P.pop_back();
      }
      ++k;
      S = 0.0;
    } else if (type == PIECEWISE_CONSTANT && P.size() >= 2) {
      P.pop_back();
      if (i + 1 < control.getNumParameterizationGrids()) {
        ParameterizationGrid::Ptr next = control.getParameterizationGrid(index + 1);
        std::vector<ControlParameter::Ptr> Q = next->getAllControlParameter();
        if (!Q.empty()) {
          Q.front() = std::make_shared<SubstituteParameter>(P.back(), P.back(), 1.0);
          next->setAllControlParameter(Q);
        }
      }
    }
    grid->setControlType(type);
    grid->setAllControlParameter(P);
  }
  control.setGridPointsVector({});
  control.setLogger(m_logger);
  return control;
}
