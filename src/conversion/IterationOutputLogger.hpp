#pragma once

// Per-iteration output: every call leaves the user output of that point of the optimization as a
// numbered JSON file in the callback directory.

#include "records/RuvoOutput.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Logger;

using IterationCallback = std::function<void(double, const std::vector<RuvoOutput::StageOutput>&)>;
// The user output of a run output of the given input.
using IterationOutputConversion = std::function<UserOutput::Output(const UserInput::Input&, const RuvoOutput::Output&)>;

// The system's conversion of run output into user output (IOConversions::i2oConvertOutput).
IterationOutputConversion systemIterationOutputConversion();

class IterationOutputLogger
{
public:
  IterationOutputLogger(std::filesystem::path directory, UserInput::Input input, IterationOutputConversion convert,
                        std::shared_ptr<Logger> logger);

  // Writes "user_output_iteration_NNNN.json" with the next number (a failing call uses its number
  // up too), whole or not at all: it is written under a temporary name and renamed when complete.
  // A file that cannot be written is reported once, as a warning on channel 0; nothing is thrown.
  // Copies share the numbering and the warning: every problem of a run gets its own copy, and the
  // final integration's file must not replace an earlier iterate's.
  void operator()(double objectiveValue, const std::vector<RuvoOutput::StageOutput>& stages);

  // "user_output_iteration_" + the counter padded with zeros to at least four digits + ".json".
  static std::string fileName(unsigned counter);

private:
  std::filesystem::path m_directory;
  UserInput::Input m_input;
  IterationOutputConversion m_convert;
  std::shared_ptr<Logger> m_logger;
  struct Progress
  {
    std::atomic<unsigned> counter{0};
    std::atomic<bool> warned{false};
  };
  std::shared_ptr<Progress> m_progress = std::make_shared<Progress>();
};

// Empty when logging is off. InputException for an empty path or a directory that cannot be
// created (missing parents are created). std::logic_error when logging is on and convert is
// empty.
IterationCallback createOutputLogger(const UserInput::CallbackInput& callback, const UserInput::Input& input,
                                     const IterationOutputConversion& convert, const std::shared_ptr<Logger>& logger);
