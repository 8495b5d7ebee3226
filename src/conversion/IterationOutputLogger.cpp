#include "conversion/IterationOutputLogger.hpp"

#include "conversion/IOConversions.hpp"
#include "model/InputException.hpp"
#include "foundation/Logger.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

IterationOutputConversion systemIterationOutputConversion()
{
  return [](const UserInput::Input& input, const RuvoOutput::Output& output) {
    return IOConversions().i2oConvertOutput(input, output);
  };
}

IterationOutputLogger::IterationOutputLogger(std::filesystem::path directory, UserInput::Input input,
                                             IterationOutputConversion convert, std::shared_ptr<Logger> logger)
    : m_directory(std::move(directory)), m_input(std::move(input)), m_convert(std::move(convert)),
      m_logger(std::move(logger))
{
}

std::string IterationOutputLogger::fileName(unsigned counter)
{
  char number[16];
  std::snprintf(number, sizeof number, "%04u", counter);
  return std::string("user_output_iteration_") + number + ".json";
}

void IterationOutputLogger::operator()(double objectiveValue, const std::vector<RuvoOutput::StageOutput>& stages)
{
  const std::filesystem::path file = m_directory / fileName(m_counter++);
  std::string failure;
  try {
    RuvoOutput::Output output;
    output.stages = stages;
    output.optimizerOutput.objVal = objectiveValue;
    const UserOutput::Output userOutput = m_convert(m_input, output);
    std::ofstream stream(file, std::ios::out | std::ios::trunc);
    if (!stream) {
      failure = "it cannot be opened";
    } else {
      createPropertyTree_Output(stream, userOutput);
      stream.close();
      if (!stream) {
        failure = "writing it failed";
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty() && !m_warned && m_logger) {
    m_warned = true;
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "Warning: the iteration output file '" + file.string() + "' could not be written (" +
                              failure + "); the optimization goes on and later failures are not reported.\n");
  }
}

IterationCallback createOutputLogger(const UserInput::CallbackInput& callback, const UserInput::Input& input,
                                     const IterationOutputConversion& convert, const std::shared_ptr<Logger>& logger)
{
  if (!callback.logFullOutput) {
    return {};
  }
  if (callback.path.empty()) {
    throw InputException("A path must be provided when callback logging is enabled.");
  }
  if (!convert) {
    throw std::logic_error("Per-iteration output (callback.logFullOutput) is not available in this build: it needs "
                           "the conversion of run output into user output.");
  }
  const std::filesystem::path directory(callback.path);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw InputException("Could not create callback output directory '" + callback.path + "'.");
  }
  return IterationOutputLogger(directory, input, convert, logger);
}
