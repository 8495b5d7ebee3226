#pragma once

#include "records/UserOutput.hpp"
#include "foundation/OutputFormatter.hpp"

#include <utility>

// Legend of the trajectory table: one line per column with its number, name and kind, for the
// columns of the first stage.
class StateNamesFormatter : public OutputFormatter
{
public:
  StateNamesFormatter() = default;
  explicit StateNamesFormatter(UserOutput::Output output) : m_output(std::move(output)) {}

  void putDataIntoStream() override;

private:
  UserOutput::Output m_output;
};

// The trajectory table: one tab-separated row per time point (time, one column per parameter,
// one per state), all stages one after another on a continuous time axis.
class FinalStatesFormatter : public OutputFormatter
{
public:
  FinalStatesFormatter() = default;
  explicit FinalStatesFormatter(UserOutput::Output output) : m_output(std::move(output)) {}

  void putDataIntoStream() override;

private:
  UserOutput::Output m_output;
};
