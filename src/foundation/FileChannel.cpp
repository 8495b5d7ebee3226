#include "foundation/FileChannel.hpp"

#include <cerrno>
#include <cstring>

FileChannel::FileChannel(const std::string& path) : m_path(path)
{
  errno = 0;
  m_file.open(path, std::ios::out | std::ios::trunc);
  if (!m_file.is_open()) {
    noteFailure("cannot be opened", errno);
  }
}

FileChannel::~FileChannel() = default;

void FileChannel::print(const std::string& text)
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_file) {
    return;
  }
  errno = 0;
  m_file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!m_file) {
    noteFailure("cannot be written", errno);
  }
}

void FileChannel::flush()
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_file) {
    return;
  }
  errno = 0;
  m_file.flush();
  if (!m_file) {
    noteFailure("cannot be written", errno);
  }
}

void FileChannel::noteFailure(const char* what, int error)
{
  if (m_failure.empty()) {
    m_failure = std::string(what) + ": " + (error != 0 ? std::strerror(error) : "reason unknown");
  }
}

std::string FileChannel::failure() const
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_failure;
}

std::string FileChannel::takeUnreportedFailure()
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_failure.empty() || m_failureReported) {
    return {};
  }
  m_failureReported = true;
  return m_failure;
}
