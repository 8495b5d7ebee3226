#pragma once

#include "records/UserOutput.hpp"
#include "foundation/OutputFormatter.hpp"

#include <string>
#include <utility>
#include <vector>

// Fixed-width table with one row per optimization run of an adaptive run (or one row for a plain
// run): solution time, accumulated time, result flag, decision variables, objective and
// intermediate constraint violation.
class OptimizationOverviewFormatter : public OutputFormatter
{
public:
  OptimizationOverviewFormatter() = default;
  explicit OptimizationOverviewFormatter(UserOutput::Output output) : m_output(std::move(output))
  {
  }

  void putDataIntoStream() override;

  // Decision variables of a parameter list: per FULL parameter 1 without grids, otherwise the
  // values of its grids that are not fixed.
  unsigned getNumDecVars(const std::vector<UserOutput::ParameterOutput>& parameters);
  // Over all stages, durations and parameters.
  unsigned getNumDecVars(const UserOutput::Output& output);
  // Sum of the first objective value of every stage that counts towards the objective.
  double getObjValue(const UserOutput::Output& output);
  // The enumerator's name; empty for a value outside the enumeration.
  std::string convertOptInformFlag(UserOutput::OptimizerOutput::ResultFlag flag);

private:
  UserOutput::Output m_output;
};
