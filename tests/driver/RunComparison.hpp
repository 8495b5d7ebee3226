/*
 * Flattens the output of a run into one list of doubles plus a flag and a variable count, then
 * describes how two such records differ. numbersOf builds each record by walking the stages in
 * order, and difference compares two of them by position. Both records must therefore come from
 * the same walk, since the list carries no labels or separators.
 */
#pragma once
// The numbers of a run's output in a fixed order, compared bit for bit.

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "records/UserOutput.hpp"

namespace run_comparison
{

struct RunNumbers
{
  int flag = -1;
  unsigned decisionVariables = 0;
  // objective, parameters with their multipliers, durations, trajectories
  std::vector<double> values;
};

inline RunNumbers numbersOf(const UserOutput::Output& out)
{
  RunNumbers r;
  r.flag = out.optimizerOutput.resultFlag;
  r.values.push_back(out.optimizerOutput.objVal);
  for (const auto& stage : out.stages) {
    for (const auto& parameter : stage.integrator.parameters) {
      r.values.push_back(parameter.value);
      // A free parameter without grids counts once. With grids, each grid value counts instead, so
      // two grids of 4 values add 8.
      if (parameter.isOptimizationParameter && parameter.grids.empty()) {
        ++r.decisionVariables;
      }
      for (const auto& grid : parameter.grids) {
        if (parameter.isOptimizationParameter) {
          r.decisionVariables += static_cast<unsigned>(grid.values.size());
        }
        r.values.insert(r.values.end(), grid.values.begin(), grid.values.end());
        r.values.insert(r.values.end(), grid.lagrangeMultipliers.begin(), grid.lagrangeMultipliers.end());
      }
    }
    for (const auto& duration : stage.integrator.durations) {
      r.values.push_back(duration.value);
    }
    for (const auto& state : stage.integrator.states) {
      r.values.insert(r.values.end(), state.grid.timePoints.begin(), state.grid.timePoints.end());
      r.values.insert(r.values.end(), state.grid.values.begin(), state.grid.values.end());
    }
  }
  return r;
}

// Empty when both agree bit for bit, else the first difference; `reference` names where the
// expected numbers come from ("expected", "serially").
inline std::string difference(const RunNumbers& expected, const RunNumbers& actual, const std::string& reference)
{
  std::ostringstream text;
  text.precision(17);
  // A differing flag or count does not end the comparison, so the text can name both and a value
  // as well.
  if (actual.flag != expected.flag) {
    text << "flag " << actual.flag << ", " << reference << " " << expected.flag << "; ";
  }
  if (actual.decisionVariables != expected.decisionVariables) {
    text << actual.decisionVariables << " decision variables, " << reference << " " << expected.decisionVariables
         << "; ";
  }
  // Returns here because the loop below indexes both lists by the expected size.
  if (actual.values.size() != expected.values.size()) {
    text << actual.values.size() << " values, " << reference << " " << expected.values.size();
    return text.str();
  }
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    // Comparing bytes lets identical NaNs match and tells 0.0 from -0.0, which == would not.
    if (std::memcmp(&expected.values[i], &actual.values[i], sizeof(double)) != 0) {
      text << "value " << i << " is " << actual.values[i] << ", " << reference << " " << expected.values[i];
      break;
    }
  }
  return text.str();
}

} // namespace run_comparison
