/*
 * Records log calls as entries in an array and replays them on the target when handOver runs.
 * Text, newlines and flush requests wait in the buffer and the call counters wait beside it, while
 * channel and verbosity settings pass straight through. The array is reused from one hand-over to
 * the next: m_used marks how many entries are live, and both add and handOver work by that mark
 * instead of the vector's size.
 */
#include "foundation/BufferedLogger.hpp"

#include "foundation/OutputFormatter.hpp"

BufferedLogger::BufferedLogger(std::shared_ptr<Logger> target) : m_target(std::move(target)) {}

BufferedLogger::Entry& BufferedLogger::add(Kind kind, LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  // The vector grows only when all its entries are in use. Growing can move them, so the reference
  // returned here holds only until the next add.
  if (m_used == m_entries.size()) {
    m_entries.emplace_back();
  }
  Entry& entry = m_entries[m_used++];
  entry.kind = kind;
  entry.channel = channel;
  entry.level = level;
  // A reused entry still carries the text of an earlier message; clear drops it but leaves the
  // string's buffer for the next one.
  entry.text.clear();
  return entry;
}

void BufferedLogger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level, const std::string& text)
{
  // Texts that follow each other on one channel and level print as one.
  if (m_used > 0) {
    Entry& last = m_entries[m_used - 1];
    // Only the last entry is looked at, so order is kept: "a" then "b" on one channel and level
    // become "ab", while a newline between them leaves three entries.
    if (last.kind == Kind::TEXT && last.channel == channel && last.level == level) {
      last.text += text;
      return;
    }
  }
  add(Kind::TEXT, channel, level).text = text;
}

void BufferedLogger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                                 OutputFormatter& formatter)
{
  sendMessage(channel, level, formatter.toString());
}

void BufferedLogger::newline(LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  add(Kind::NEWLINE, channel, level);
}

void BufferedLogger::newlineAndFlush(LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  add(Kind::NEWLINE_AND_FLUSH, channel, level);
}

// Nothing kept has reached a channel yet: the flush happens once, after the hand-over.
void BufferedLogger::flushAll() { m_flush = true; }

void BufferedLogger::setLoggingChannel(LoggingChannel channel, const std::shared_ptr<OutputChannel>& output)
{
  // This overtakes the buffer: messages already kept are replayed under the new setting.
  m_target->setLoggingChannel(channel, output);
}

void BufferedLogger::setVerbosity(OutputChannel::VerbosityLevel level) { m_target->setVerbosity(level); }

// Counted here and added to the target's counters at the hand-over: the threads of a sweep would
// otherwise all write to the one place of the target's counters, once per evaluation.
void BufferedLogger::incrementRhsCalls() { ++m_rhsCalls; }
// Calls counted here but not yet handed over are included, so the sum stays the same across a
// hand-over.
int BufferedLogger::getRhsCalls() const { return m_target->getRhsCalls() + m_rhsCalls; }
void BufferedLogger::incrementJacCalls() { ++m_jacCalls; }
int BufferedLogger::getJacCalls() const { return m_target->getJacCalls() + m_jacCalls; }
void BufferedLogger::incrementJacFupCalls() { ++m_jacFupCalls; }
int BufferedLogger::getJacFupCalls() const { return m_target->getJacFupCalls() + m_jacFupCalls; }
void BufferedLogger::incrementJacFupReducedCalls() { ++m_jacFupReducedCalls; }
int BufferedLogger::getJacFupReducedCalls() const
{
  return m_target->getJacFupReducedCalls() + m_jacFupReducedCalls;
}

void BufferedLogger::addCounts()
{
  // Each pending call is replayed as one increment and the counter runs down to zero, so a second
  // hand-over adds nothing twice.
  for (; m_rhsCalls > 0; --m_rhsCalls) {
    m_target->incrementRhsCalls();
  }
  for (; m_jacCalls > 0; --m_jacCalls) {
    m_target->incrementJacCalls();
  }
  for (; m_jacFupCalls > 0; --m_jacFupCalls) {
    m_target->incrementJacFupCalls();
  }
  for (; m_jacFupReducedCalls > 0; --m_jacFupReducedCalls) {
    m_target->incrementJacFupReducedCalls();
  }
}

void BufferedLogger::handOver()
{
  addCounts();
  for (std::size_t i = 0; i < m_used; ++i) {
    const Entry& entry = m_entries[i];
    switch (entry.kind) {
    case Kind::TEXT:
      m_target->sendMessage(entry.channel, entry.level, entry.text);
      break;
    case Kind::NEWLINE:
      m_target->newline(entry.channel, entry.level);
      break;
    case Kind::NEWLINE_AND_FLUSH:
      m_target->newlineAndFlush(entry.channel, entry.level);
      break;
    }
  }
  // The entries themselves stay in the vector; add overwrites them from the front.
  m_used = 0;
  if (m_flush) {
    m_flush = false;
    m_target->flushAll();
  }
}
