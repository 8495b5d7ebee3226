/*
 * Routes each message by channel number: a send looks the number up in the table and hands the
 * text to that channel, which applies its own threshold. Line ends take the same path through the
 * virtual sendMessage, so a subclass that overrides it sees them too. The evaluation counters are
 * atomics and need no lock.
 */
#include "foundation/Logger.hpp"

#include "foundation/FileChannel.hpp"
#include "foundation/Newline.hpp"

#include <utility>
#include <vector>

namespace
{
// The unreported failures of the file channels in `channel`, with the number it is registered
// under.
void collectFailures(Logger::LoggingChannel number, const std::shared_ptr<OutputChannel>& channel,
                     std::vector<std::string>& messages, int depth = 0)
{
  if (auto* file = dynamic_cast<FileChannel*>(channel.get())) {
    const std::string failure = file->takeUnreportedFailure();
    if (!failure.empty()) {
      messages.push_back("Warning: the file \"" + file->path() + "\" of channel " + std::to_string(number) + " " +
                         failure + "; what is sent to that channel is lost.\n");
    }
  } else if (auto* multi = dynamic_cast<MultiChannel*>(channel.get()); multi && depth < 16) {
    // A MultiChannel can be made to contain itself, so the depth test ends the walk: the
    // registered channel has depth 0 and members are visited down to depth 16.
    for (const auto& member : multi->channels()) {
      // The number stays that of the registered channel, since nested members have none of their
      // own.
      collectFailures(number, member, messages, depth + 1);
    }
  }
}

// Whether `channel` prints a message of `level` by its threshold, along the members of a
// MultiChannel.
bool lets(const OutputChannel& channel, OutputChannel::VerbosityLevel level, int depth = 0)
{
  // The group's own threshold comes first: WARNING (1) against STANDARD (2) is refused without
  // looking at the members.
  if (level < channel.verbosity()) {
    return false;
  }
  const auto* multi = dynamic_cast<const MultiChannel*>(&channel);
  if (multi == nullptr) {
    return true;
  }
  for (const auto& member : multi->channels()) {
    if (depth < 16 && lets(*member, level, depth + 1)) {
      return true;
    }
  }
  // Reached by an empty MultiChannel too: it lets the level through but has nobody to print it.
  return false;
}
} // namespace

void Logger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                         const std::string& text)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  // A lookup with find() leaves the table alone; operator[] would add an empty pointer under an
  // unknown number.
  if (it != m_channels.end()) {
    it->second->print(text, level);
  }
}

void Logger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                         OutputFormatter& formatter)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  if (it != m_channels.end()) {
    // Rendering comes before the threshold test inside print(), so a suppressed message still
    // costs its formatting; prints() tells beforehand.
    it->second->print(formatter.toString(), level);
  }
}

void Logger::newline(LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  Newline lineEnd(1);
  // The flush inside Newline acts on the formatter's own string stream, not on the channel.
  sendMessage(channel, level, lineEnd);
}

void Logger::newlineAndFlush(LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  // sendMessage() takes this lock again on the same thread, which only a recursive mutex allows.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  if (it == m_channels.end()) {
    return;
  }
  // Hold the channel: an overriding newline() may replace the entry.
  const std::shared_ptr<OutputChannel> output = it->second;
  newline(channel, level);
  output->flush();
}

void Logger::flushAll()
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (const auto& entry : m_channels) {
    entry.second->flush();
  }
}

bool Logger::prints(LoggingChannel channel, OutputChannel::VerbosityLevel level) const
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  return it != m_channels.end() && lets(*it->second, level);
}

void Logger::setLoggingChannel(LoggingChannel channel, const std::shared_ptr<OutputChannel>& output)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (output) {
    // An empty pointer never enters the table, so the other methods use the entries without a null
    // test.
    m_channels[channel] = output;
  }
}

void Logger::setVerbosity(OutputChannel::VerbosityLevel level)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (const auto& entry : m_channels) {
    // MultiChannel does not override setVerbosity(), so only the group's own threshold changes and
    // its members keep theirs.
    entry.second->setVerbosity(level);
  }
}

void Logger::reportFailedFileChannels()
{
  std::vector<std::string> messages;
  for (const auto& entry : m_channels) {
    collectFailures(entry.first, entry.second, messages);
  }
  // Sent after the walk: a logger that changes its channels while sending cannot upset it.
  for (const std::string& message : messages) {
    sendMessage(0, OutputChannel::WARNING, message);
  }
}

void Logger::incrementRhsCalls()
{
  // Relaxed order keeps the total exact across threads but orders no other memory, so a count
  // cannot signal that other data is ready.
  m_rhsCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getRhsCalls() const
{
  return m_rhsCalls.load(std::memory_order_relaxed);
}

void Logger::incrementJacCalls()
{
  m_jacCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getJacCalls() const
{
  return m_jacCalls.load(std::memory_order_relaxed);
}

void Logger::incrementJacFupCalls()
{
  m_jacFupCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getJacFupCalls() const
{
  return m_jacFupCalls.load(std::memory_order_relaxed);
}

void Logger::incrementJacFupReducedCalls()
{
  m_jacFupReducedCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getJacFupReducedCalls() const
{
  return m_jacFupReducedCalls.load(std::memory_order_relaxed);
}

StandardLogger::StandardLogger()
{
  // A virtual call in a constructor does not reach overrides of classes derived from this one, so
  // they do not see these registrations.
  setLoggingChannel(0, std::make_shared<StandardOut>());
  setLoggingChannel(1, std::make_shared<StandardErr>());
  setLoggingChannel(2, std::make_shared<StandardLog>());
}
