#include "reporting/FinalStatesFormatter.hpp"

#include <algorithm>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>
#include <vector>

namespace
{

using UserOutput::ParameterGridOutput;
using UserOutput::ParameterOutput;

// A row reaches a grid point when it lies no more than this before it.
constexpr double kGridPointTolerance = 1e-10;

bool hasProfileColumn(const ParameterOutput& parameter)
{
  return parameter.paramType == ParameterOutput::PROFILE ||
         parameter.paramType == ParameterOutput::DURATION;
}

// The profile of a parameter on the stage's rows: each row holds the value of the last grid point
// at or before the row's time (a piecewise-linear profile shows its node values), rows past the
// last grid point the last value.
std::vector<double> profileColumn(const ParameterOutput& parameter, const std::vector<double>& times)
{
  const std::size_t rows = times.size();
  if (parameter.grids.empty()) {
    return std::vector<double>(rows, parameter.value);
  }
  std::vector<double> gridTimes{0.0};
  std::vector<double> values;
  double start = 0.0;
  for (std::size_t j = 0; j < parameter.grids.size(); ++j) {
    const ParameterGridOutput& grid = parameter.grids[j];
    for (std::size_t k = 1; k < grid.timePoints.size(); ++k) {
      gridTimes.push_back(grid.timePoints[k] * grid.duration + start);
    }
    start += grid.duration;
    // A piecewise-linear grid starts with the value at which the previous grid ended.
    if (j > 0 && grid.type == ParameterGridOutput::PIECEWISE_LINEAR && !values.empty()) {
      values.pop_back();
    }
    values.insert(values.end(), grid.values.begin(), grid.values.end());
  }
  const std::vector<double>& lastValues = parameter.grids.back().values;
  if (parameter.grids.front().type == ParameterGridOutput::PIECEWISE_CONSTANT &&
      !lastValues.empty()) {
    values.push_back(lastValues.back());
  }
  if (values.empty()) {
    return {};
  }
  std::vector<double> column;
  column.reserve(rows);
  // Rows and grid points both ascend: the grid point of a row is found from that of the row before.
  std::size_t point = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    while (point + 1 < gridTimes.size() && gridTimes[point + 1] <= times[i] + kGridPointTolerance) {
      ++point;
    }
    column.push_back(values[std::min(point, values.size() - 1)]);
  }
  return column;
}

} // namespace

void StateNamesFormatter::putDataIntoStream()
{
  m_stream << 1 << "\tTIME" << '\n' << std::flush;
  if (m_output.stages.empty()) {
    return;
  }
  const UserOutput::IntegratorStageOutput& integrator = m_output.stages.front().integrator;
  unsigned column = 1;
  // Every parameter has a column in the table, so every one is named here.
  for (const ParameterOutput& parameter : integrator.parameters) {
    m_stream << ++column << '\t' << parameter.name;
    switch (parameter.paramType) {
    case ParameterOutput::PROFILE:
      m_stream << "\tCONTROL";
      if (!parameter.grids.empty()) {
        const ParameterGridOutput& grid = parameter.grids.front();
        m_stream << (grid.type != ParameterGridOutput::PIECEWISE_CONSTANT ? "\tPiecewiseLinear"
                                                                          : "\tPiecewiseConstant")
                 << '\t' << grid.numIntervals;
      }
      break;
    case ParameterOutput::INITIAL:
      m_stream << "\tINITIAL";
      break;
    case ParameterOutput::DURATION:
      m_stream << "\tDURATION";
      break;
    default:
      m_stream << "\tCONSTANT";
      break;
    }
    m_stream << '\n' << std::flush;
  }
  for (const UserOutput::StateOutput& state : integrator.states) {
    m_stream << ++column << '\t' << state.name << "\tSTATE" << '\n' << std::flush;
  }
}

void FinalStatesFormatter::putDataIntoStream()
{
  if (m_output.stages.empty()) {
    return;
  }
  m_stream.precision(12);
  m_stream << std::scientific;
  double offset = 0.0;
  for (const UserOutput::StageOutput& stage : m_output.stages) {
    const UserOutput::IntegratorStageOutput& integrator = stage.integrator;
    if (integrator.states.empty() || integrator.states.front().grid.timePoints.empty()) {
      continue;
    }
    const std::vector<double>& times = integrator.states.front().grid.timePoints;
    std::vector<std::vector<double>> columns;
    columns.reserve(integrator.parameters.size() + integrator.states.size());
    for (const ParameterOutput& parameter : integrator.parameters) {
      if (hasProfileColumn(parameter)) {
        columns.push_back(profileColumn(parameter, times));
      } else {
        columns.emplace_back(times.size(), parameter.value);
      }
    }
    for (const UserOutput::StateOutput& state : integrator.states) {
      columns.push_back(state.grid.values);
    }
    double time = offset;
    for (std::size_t row = 0; row < times.size(); ++row) {
      time = times[row] + offset;
      m_stream << time;
      // A column shorter than the time column shows nan in the rows it lacks.
      for (const std::vector<double>& column : columns) {
        m_stream << '\t'
                 << (row < column.size() ? column[row] : std::numeric_limits<double>::quiet_NaN());
      }
      m_stream << '\n' << std::flush;
    }
    offset = time;
  }
}
