#pragma once

#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"
#include "foundation/OutputFormatter.hpp"

#include <utility>

// The input JSON document of a run, exactly as createPropertyTree_Input prints it.
class JsonInputFormatter : public OutputFormatter
{
public:
  explicit JsonInputFormatter(UserInput::Input input) : m_input(std::move(input)) {}

  void putDataIntoStream() override;

private:
  UserInput::Input m_input;
};

// The output JSON document of a run, exactly as createPropertyTree_Output prints it.
class JsonFormatter : public OutputFormatter
{
public:
  JsonFormatter() = default;
  explicit JsonFormatter(UserOutput::Output output) : m_output(std::move(output)) {}

  void putDataIntoStream() override;

private:
  UserOutput::Output m_output;
};
