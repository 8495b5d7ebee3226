#pragma once

// A logger that keeps what it is sent, to hand it on later to another logger in one piece: work
// done on a thread of its own logs here, and its messages reach the real logger in the order the
// work would have sent them one after the other. Channel settings go to the other logger at once,
// the evaluation counts with the messages at the hand-over.

#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.hpp"

class BufferedLogger : public Logger
{
public:
  explicit BufferedLogger(std::shared_ptr<Logger> target);
  // Where the messages go from now on; what is kept goes there too.
  void setTarget(std::shared_ptr<Logger> target) { m_target = std::move(target); }

  void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level, const std::string& text) override;
  // The formatter is rendered now: it may not live until the hand-over.
  void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level, OutputFormatter& formatter) override;
  void newline(LoggingChannel channel, OutputChannel::VerbosityLevel level) override;
  void newlineAndFlush(LoggingChannel channel, OutputChannel::VerbosityLevel level) override;
  void flushAll() override;
  void setLoggingChannel(LoggingChannel channel, const std::shared_ptr<OutputChannel>& output) override;
  void setVerbosity(OutputChannel::VerbosityLevel level) override;

  void incrementRhsCalls() override;
  int getRhsCalls() const override;
  void incrementJacCalls() override;
  int getJacCalls() const override;
  void incrementJacFupCalls() override;
  int getJacFupCalls() const override;
  void incrementJacFupReducedCalls() override;
  int getJacFupReducedCalls() const override;

  // Sends everything kept to the target, in the order it came, and forgets it.
  void handOver();
  // Forgets the messages and the counts kept.
  void discard()
  {
    m_rhsCalls = m_jacCalls = m_jacFupCalls = m_jacFupReducedCalls = 0;
    m_used = 0;
    m_flush = false;
  }

private:
  enum class Kind
  {
    TEXT,
    NEWLINE,
    NEWLINE_AND_FLUSH
  };
  struct Entry
  {
    Kind kind = Kind::TEXT;
    LoggingChannel channel = 0;
    OutputChannel::VerbosityLevel level = OutputChannel::STANDARD;
    std::string text;
  };
  Entry& add(Kind kind, LoggingChannel channel, OutputChannel::VerbosityLevel level);
  void addCounts();

  std::shared_ptr<Logger> m_target;
  // Entries past m_used are spare: their strings keep their buffers for the next messages.
  std::vector<Entry> m_entries;
  std::size_t m_used = 0;
  bool m_flush = false;
  int m_rhsCalls = 0;
  int m_jacCalls = 0;
  int m_jacFupCalls = 0;
  int m_jacFupReducedCalls = 0;
};
