#pragma once

// The runner behind the Python class RuvoPy: one input, the output of the last successful run, and
// an output file that receives each run's output as JSON.

#include <memory>
#include <string>

#include "conversion/IOConversions.hpp"
#include "foundation/Logger.hpp"
#include "foundation/OutputChannel.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

class FileChannel;

class RuvoPy
{
public:
  explicit RuvoPy(UserInput::Input input);

  // One run of the input: the console (channels 0 to 2) at `verbosity`, the output file on channel
  // 7 (none for an empty name), whole once the run returned or else empty: the document goes to a
  // temporary file renamed over it at the end. A run that fails before its main run produced an output throws,
  // after the failure was logged on channel 0; the stored output stays and the output file is left
  // empty. So does a run under an interrupt check of the calling thread that is to stop
  // (utils::RunInterrupted), whenever it was stopped.
  void runRuvoPy(OutputChannel::VerbosityLevel verbosity);

  // The warm-start input of an output; the runner's own records are not touched.
  UserInput::Input convertOutputToInput(UserOutput::Output output) const;

  UserInput::Input getInput() const;
  void setInput(UserInput::Input input);
  UserOutput::Output getOutput() const;
  void setOutput(UserOutput::Output output);
  std::string getNameOutputFile() const;
  void setNameOutputFile(std::string name);

private:
  IOConversions m_ioConversions;
  UserInput::Input m_input;
  UserOutput::Output m_output;
  std::string m_nameOutputFile = "outputPyRuvo";
  std::shared_ptr<FileChannel> m_fileChannel;
  std::shared_ptr<Logger> m_logger;
  Logger::LoggingChannel m_loggingChannel = 0;
};
