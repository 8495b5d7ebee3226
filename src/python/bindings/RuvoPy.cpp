#include "python/bindings/RuvoPy.hpp"

#include <utility>

#include "driver/RunRuvo.hpp"
#include "foundation/FileChannel.hpp"
#include "foundation/RunInterrupt.hpp"

RuvoPy::RuvoPy(UserInput::Input input) : m_input(std::move(input)) {}

void RuvoPy::runRuvoPy(OutputChannel::VerbosityLevel verbosity)
{
  // An empty name asks for no file: no channel is made, so nothing is written and nothing warned.
  m_fileChannel = m_nameOutputFile.empty()
                      ? nullptr
                      : std::make_shared<FileChannel>(m_nameOutputFile, FileChannel::WHOLE_ON_FINISH);
  m_logger = std::make_shared<StandardLogger>();
  m_logger->setVerbosity(verbosity);
  m_loggingChannel = 7;
  m_logger->setLoggingChannel(m_loggingChannel, m_fileChannel);
  UserOutput::Output output;
  try {
    output = runRuvoPassingEarlyFailures(m_input, m_logger);
    // A run that a step of it found interrupted is not a result, however it ended.
    if (utils::runInterrupted()) {
      throw utils::RunInterrupted();
    }
  } catch (...) {
    if (m_fileChannel) {
      m_fileChannel->abandon();
    }
    throw;
  }
  if (m_fileChannel) {
    m_fileChannel->finish();
    // Putting the file in place may fail after the run's own check of the channels.
    m_logger->reportFailedFileChannels();
  }
  m_output = std::move(output);
}

UserInput::Input RuvoPy::convertOutputToInput(UserOutput::Output output) const
{
  return m_ioConversions.o2iConvertOutputToInput(output);
}

UserInput::Input RuvoPy::getInput() const { return m_input; }

void RuvoPy::setInput(UserInput::Input input) { m_input = std::move(input); }

UserOutput::Output RuvoPy::getOutput() const { return m_output; }

void RuvoPy::setOutput(UserOutput::Output output) { m_output = std::move(output); }

std::string RuvoPy::getNameOutputFile() const { return m_nameOutputFile; }

void RuvoPy::setNameOutputFile(std::string name) { m_nameOutputFile = std::move(name); }
