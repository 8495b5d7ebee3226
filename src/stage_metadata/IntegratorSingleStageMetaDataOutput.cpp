/*
 * Gathers the results of a stage into output structures. getOutput wraps the one result of
 * getStageOutput, which asks the controls, durations and initial values for their parts and adds
 * the state and adjoint trajectories. The parameter parts draw on the first map of the
 * optimization data, while the trajectories come from the observer, looked up by position in
 * globalGrid. The grid must therefore be the one the observer's entries were stored for.
 */
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

#include "model/GenericEso.hpp"

#include <algorithm>

std::vector<RuvoOutput::StageOutput> IntegratorSingleStageMetaData::getOutput()
{
  RuvoOutput::StageOutput out;
  out.integrator = getStageOutput();
  return {out};
}

RuvoOutput::IntegratorStageOutput IntegratorSingleStageMetaData::getStageOutput()
{
  RuvoOutput::IntegratorStageOutput out;
  auto model = getGenericEso();
  auto const& records = getIntOptDataView().at(0);
  for (auto& c : controls) {
    out.controls.push_back(c.getOutput(model, records));
  }
  out.durations = getDurationOutput();
  for (auto const& q : initialValueParameters) {
    // Initial values that do not come from the input are left out of the output.
    if (q->getIsFromInput()) {
      out.initials.push_back(q->getOutput(model, records));
    }
  }
  out.states = getStateOutputVector();
  out.adjoints = getAdjointOutputVector();
  return out;
}

// Reports all intervals as a single parameter: durations 1, 1, 2 become the grid values, and their
// sum 4 becomes the value. The bounds are those of the global duration.
std::vector<RuvoOutput::ParameterOutput> IntegratorSingleStageMetaData::getDurationOutput()
{
  RuvoOutput::ParameterOutput out;
  out.name = "durations";
  out.esoIndex = 0;
  out.lowerBound = globalDurationParameter->getParameterLowerBound();
  out.upperBound = globalDurationParameter->getParameterUpperBound();
  out.isInvariant = true;
  out.lagrangeMultiplier = 0.0;

  RuvoOutput::ParameterGridOutput grid = newParameterGridOutput();
  std::vector<unsigned> indices;
  double sum = 0.0;
  for (auto const& d : durationParameters) {
    sum += d->getParameterValue();
    grid.values.push_back(d->getParameterValue());
    grid.lagrangeMultipliers.push_back(d->getLagrangeMultiplier());
    // Collected in the same order as the grid values, so that indices and values refer to the same
    // intervals.
    indices.push_back(static_cast<unsigned>(d->getParameterIndex()));
  }
  out.value = sum;
  grid.firstSensitivities = Parameter::createSensitivityOutputVector(getIntOptDataView().at(0), genericEso, indices);
  out.grids.push_back(std::move(grid));
  return {out};
}

// Gives one trajectory per state, cut off at the points the integration reached: with 3 of 10
// points reached, times and values both have 3 entries.
std::vector<RuvoOutput::StateOutput> IntegratorSingleStageMetaData::getStateOutputVector()
{
  const int n = genericEso->getNumStates();
  // Holds at least one element so that data() is a usable pointer even for a model without states.
  std::vector<int> idx(static_cast<std::size_t>(std::max(n, 1)), 0);
  genericEso->getStateIndex(n, idx.data());
  const std::size_t reached = std::min<std::size_t>(pointsReached, globalGrid.size());
  std::vector<RuvoOutput::StateOutput> out(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    RuvoOutput::StateOutput& s = out[static_cast<std::size_t>(i)];
    s.name = genericEso->getVariableNameOfIndex(idx[static_cast<std::size_t>(i)]);
    s.esoIndex = idx[static_cast<std::size_t>(i)];
    s.grid.timePoints.assign(globalGrid.begin(), globalGrid.begin() + static_cast<std::ptrdiff_t>(reached));
    s.grid.values.assign(reached, 0.0);
  }
  // One look-up per grid point for all states: the trajectories of n states cost n values per
  // point, not n per state and point.
  for (std::size_t k = 0; k < reached; ++k) {
    const utils::Array<double> v = observer->getStates(static_cast<unsigned>(k));
    // A look-up that returns fewer values than there are states leaves the remaining entries at 0.
    for (std::size_t i = 0; i < out.size() && i < v.size; ++i) {
      out[i].grid.values[k] = v.data[i];
    }
  }
  return out;
}

// Covers the whole global grid, whatever pointsReached says, unlike the state output. Values the
// observer does not supply stay 0.
std::vector<RuvoOutput::StateGridOutput> IntegratorSingleStageMetaData::getAdjointOutputVector()
{
  const int n = genericEso->getNumStates();
  std::vector<RuvoOutput::StateGridOutput> out(static_cast<std::size_t>(std::max(n, 0)));
  for (auto& a : out) {
    a.timePoints = globalGrid;
    a.values.assign(globalGrid.size(), 0.0);
  }
  // One look-up per grid point for all states, as for the states.
  for (std::size_t k = 0; k < globalGrid.size(); ++k) {
    const utils::Array<double> v = observer->getAdjoints(static_cast<unsigned>(k));
    for (std::size_t i = 0; i < out.size() && i < v.size; ++i) {
      out[i].values[k] = v.data[i];
    }
  }
  return out;
}

// i is the position within the observer's state vector, not a model variable index. The result has
// one entry per global grid point, with 0 where the look-up has no entry i, so a 0 may also mean
// that nothing was there.
std::vector<double> IntegratorSingleStageMetaData::getStateTrajectory(unsigned i)
{
  std::vector<double> out(globalGrid.size(), 0.0);
  for (std::size_t k = 0; k < globalGrid.size(); ++k) {
    auto v = observer->getStates(static_cast<unsigned>(k));
    if (v.size > i) {
      out[k] = v.data[i];
    }
  }
  return out;
}

// Works as getStateTrajectory does, with i counted like the entries of getAdjointOutputVector.
std::vector<double> IntegratorSingleStageMetaData::getAdjointTrajectory(unsigned i)
{
  std::vector<double> out(globalGrid.size(), 0.0);
  for (std::size_t k = 0; k < globalGrid.size(); ++k) {
    auto v = observer->getAdjoints(static_cast<unsigned>(k));
    if (v.size > i) {
      out[k] = v.data[i];
    }
  }
  return out;
}
