/*
 * Gives an optimization a callback that leaves each iterate as a numbered JSON file.
 * createOutputLogger checks the callback options, makes the directory and wraps an
 * IterationOutputLogger in a std::function; each call then takes a number, converts the stages
 * with the stored input and writes the result through a temporary file. Copies of the logger point
 * to one Progress, so the numbering and the single warning carry on across them. Problems in
 * converting or writing travel as a text, empty for success, and do not stop the optimization.
 */
#include "conversion/IterationOutputLogger.hpp"

#include "conversion/IOConversions.hpp"
#include "model/InputException.hpp"
#include "foundation/FileChannel.hpp"
#include "foundation/Logger.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace
{
// The reason of the last failed call, when the system gave one.
std::string systemCause()
{
  // Read before anything else: building the strings below may itself change errno.
  const int error = errno;
  return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

// Writes the document under a temporary name in the file's folder and renames it into place once
// it is written whole: a file of that name is complete or absent. The reason when it fails (the
// temporary file is gone then), empty when the file was written.
std::string writeIterationFileWhole(const std::filesystem::path& file, const UserOutput::Output& output)
{
  const std::filesystem::path part = temporaryFileBeside(file);
  std::string failure;
  try {
    // Streams need not set errno, so a value left from an earlier call would otherwise be reported
    // as this failure's cause.
    errno = 0;
    std::ofstream stream(part, std::ios::out | std::ios::trunc);
    if (!stream) {
      failure = "it cannot be opened" + systemCause();
    } else {
      createPropertyTree_Output(stream, output);
      // Closing flushes the buffer, so a full disk shows in the check below; left to the
      // destructor, the error would be lost and a truncated file renamed into place.
      stream.close();
      if (!stream) {
        failure = "writing it failed" + systemCause();
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) {
    std::error_code error;
    std::filesystem::rename(part, file, error);
    if (error) {
      failure = "it cannot be put in place: " + error.message();
    }
  }
  if (!failure.empty()) {
    // The removal's own error is dropped, so that the first failure stays the one reported.
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  }
  return failure;
}
} // namespace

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
  // Room for the ten digits of a 32-bit counter and the terminator: 7 gives "0007", 12345 stays
  // "12345".
  char number[16];
  std::snprintf(number, sizeof number, "%04u", counter);
  return std::string("user_output_iteration_") + number + ".json";
}

void IterationOutputLogger::operator()(double objectiveValue, const std::vector<RuvoOutput::StageOutput>& stages)
{
  // fetch_add returns the old value, so the first file is number 0 and copies called at the same
  // time get different names.
  const std::filesystem::path file = m_directory / fileName(m_progress->counter.fetch_add(1));
  std::string failure;
  try {
    RuvoOutput::Output output;
    output.stages = stages;
    output.optimizerOutput.objVal = objectiveValue;
    failure = writeIterationFileWhole(file, m_convert(m_input, output));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The exchange comes last, so the one warning is used up only by a failure that a logger can
  // report.
  if (!failure.empty() && m_logger && !m_progress->warned.exchange(true)) {
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "Warning: the iteration output file '" + file.string() + "' could not be written (" +
                              failure + "); the optimization goes on and later failures are not reported.\n");
  }
}

IterationCallback createOutputLogger(const UserInput::CallbackInput& callback, const UserInput::Input& input,
                                     const IterationOutputConversion& convert, const std::shared_ptr<Logger>& logger)
{
  // Callers must test the returned function: calling an empty std::function throws
  // std::bad_function_call.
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
  // A directory that already exists is no error here, and files in it with the same numbers are
  // replaced by the renames.
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw InputException("Could not create callback output directory '" + callback.path + "'.");
  }
  return IterationOutputLogger(directory, input, convert, logger);
}
