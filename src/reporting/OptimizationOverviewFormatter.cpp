/*
 * Prints a table of optimization runs to the inherited stream. The rows are the entries of the
 * solution history, or the record itself when that history is empty. Each row takes its counts and
 * objective from helpers that add them up over the stages of its entry, while the accumulated time
 * is carried on from row to row.
 */
#include "reporting/OptimizationOverviewFormatter.hpp"

#include "reporting/EnumNames.hpp"

#include <cstddef>
#include <iomanip>
#include <ostream>

void OptimizationOverviewFormatter::putDataIntoStream()
{
  m_stream << "step" << "  " << "CPU time" << "  " << "acc. CPU time" << ' ' << std::setw(19)
           << "optimizer flag" << "  " << "dec. vars" << "  " << "obj. func. val." << "  "
           << "interm. constr. vio." << '\n'
           << std::flush;
  // Pointers spare a copy of the records; they stay valid because m_output is not changed while
  // the table is written.
  std::vector<const UserOutput::Output*> entries;
  if (m_output.solutionHistory.empty()) {
    entries.push_back(&m_output);
  } else {
    for (const UserOutput::Output& entry : m_output.solutionHistory) {
      entries.push_back(&entry);
    }
  }
  double accumulated = 0.0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const UserOutput::Output& entry = *entries[i];
    // Solution times of 2, 3 and 4 show 2, 5 and 9 in the accumulated column.
    accumulated += entry.solutionTime;
    // The precision set for the objective stays for the time fields of the later rows.
    m_stream << std::setw(4) << i << std::setw(10) << entry.solutionTime << std::setw(15)
             << accumulated << std::setw(20)
             << convertOptInformFlag(entry.optimizerOutput.resultFlag) << std::setw(11)
             << getNumDecVars(entry) << std::setprecision(8) << std::setw(17) << getObjValue(entry)
             << std::setw(22) << entry.optimizerOutput.intermConstrVio << '\n'
             << std::flush;
  }
}

unsigned OptimizationOverviewFormatter::getNumDecVars(
    const std::vector<UserOutput::ParameterOutput>& parameters)
{
  unsigned count = 0;
  for (const UserOutput::ParameterOutput& parameter : parameters) {
    if (parameter.sensType != UserOutput::ParameterOutput::FULL) {
      continue;
    }
    // The 1 stands for a parameter without grids, not for one whose grids are all fixed: that one
    // adds 0. A fixed grid of 3 values beside a free one of 5 adds 5.
    if (parameter.grids.empty()) {
      ++count;
      continue;
    }
    for (const UserOutput::ParameterGridOutput& grid : parameter.grids) {
      if (!grid.isFixed) {
        count += static_cast<unsigned>(grid.values.size());
      }
    }
  }
  return count;
}

unsigned OptimizationOverviewFormatter::getNumDecVars(const UserOutput::Output& output)
{
  unsigned count = 0;
  for (const UserOutput::StageOutput& stage : output.stages) {
    count += getNumDecVars(stage.integrator.durations) + getNumDecVars(stage.integrator.parameters);
  }
  return count;
}

double OptimizationOverviewFormatter::getObjValue(const UserOutput::Output& output)
{
  double value = 0.0;
  for (const UserOutput::StageOutput& stage : output.stages) {
    const std::vector<UserOutput::ConstraintGridOutput>& grids = stage.optimizer.objective.grids;
    // The emptiness tests come first because front() on an empty vector is undefined; such a stage
    // adds 0.
    if (stage.treatObjective && !grids.empty() && !grids.front().values.empty()) {
      value += grids.front().values.front();
    }
  }
  return value;
}

std::string
OptimizationOverviewFormatter::convertOptInformFlag(UserOutput::OptimizerOutput::ResultFlag flag)
{
  const int value = flag;
  // The sign is tested before the cast, since a negative value would turn into a huge index.
  if (value < 0 || static_cast<std::size_t>(value) >= EnumNames::resultFlag.size()) {
    return "";
  }
  return EnumNames::resultFlag[static_cast<std::size_t>(value)];
}
