/*
 * Redirects std::cout by exchanging its stream buffer, with one process-wide recursive mutex
 * around captures and guarded writes. beginCapture() takes the mutex and keeps it in the object
 * until endCapture() or destruction.
 */
#include "foundation/StdCapture.hpp"

#include <iostream>

namespace
{
// Recursive, so that a thread that is capturing can still call writeToStandardOutput().
std::recursive_mutex& standardOutputMutex()
{
  static std::recursive_mutex mutex;
  return mutex;
}
} // namespace

StandardOutputGuard::StandardOutputGuard() : m_lock(standardOutputMutex()) {}

void writeToStandardOutput(const std::string& text)
{
  StandardOutputGuard guard;
  std::cout << text << std::flush;
}

StdCapture::StdCapture() = default;

StdCapture::~StdCapture()
{
  // The text goes away with the object; only the stream needs restoring.
  if (m_capturing) {
    std::cout.rdbuf(m_savedBuffer);
  }
}

void StdCapture::beginCapture()
{
  endCapture();
  m_lock = std::unique_lock<std::recursive_mutex>(standardOutputMutex());
  // Text written earlier must reach its own destination before the buffer is exchanged.
  std::cout.flush();
  m_buffer.str(std::string());
  // str() replaces the text but leaves the stream's error flags, hence the separate clear().
  m_buffer.clear();
  m_savedBuffer = std::cout.rdbuf(m_buffer.rdbuf());
  m_capturing = true;
}

bool StdCapture::endCapture()
{
  if (!m_capturing) {
    return false;
  }
  m_captured += m_buffer.str();
  std::cout.rdbuf(m_savedBuffer);
  m_savedBuffer = nullptr;
  m_capturing = false;
  // Unlocked last, once std::cout has its own buffer back.
  m_lock.unlock();
  return true;
}

std::string StdCapture::getCapture() const
{
  const auto last = m_captured.find_last_not_of("\r\n");
  if (last == std::string::npos) {
    return m_captured;
  }
  return m_captured.substr(0, last + 1);
}
