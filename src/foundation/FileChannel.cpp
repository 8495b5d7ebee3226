/*
 * Sends text to a file either directly or through a temporary file that finish() renames over the
 * target. The stream's fail state is the switch that turns later prints into no-ops, whether it
 * was set by an error or on purpose after finishing or discarding. A nonempty m_temporary marks a
 * whole-file write still pending, and finish(), abandon() and the destructor act on it. The public
 * methods that touch this state take m_lock.
 */
#include "foundation/FileChannel.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

std::filesystem::path temporaryFileBeside(const std::filesystem::path& file)
{
  static std::atomic<unsigned long> serial{0};
  // The process id separates processes and the counter separates calls within one, as in
  // ".a.xml.part-<pid>-0" for a.xml. Relaxed order suffices because only distinct values are
  // needed.
  return file.parent_path() / ("." + file.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                               std::to_string(serial.fetch_add(1, std::memory_order_relaxed)));
}

FileChannel::FileChannel(const std::string& path, Completion completion) : m_path(path)
{
  // A stream need not set errno when it fails; clearing it first keeps an older error out of the
  // message.
  errno = 0;
  m_file.open(path, std::ios::out | std::ios::trunc);
  if (!m_file.is_open()) {
    noteFailure("cannot be opened", errno);
    return;
  }
  std::error_code error;
  if (completion == AS_WRITTEN || !std::filesystem::is_regular_file(path, error)) {
    return;
  }
  // The file stays empty (as truncated) until finish() puts the whole text in its place.
  m_file.close();
  const std::filesystem::path temporary = temporaryFileBeside(path);
  errno = 0;
  m_file.open(temporary, std::ios::out | std::ios::trunc);
  if (!m_file.is_open()) {
    noteFailure("cannot be opened", errno);
    return;
  }
  // Set only once the temporary is open, so after a failed opening finish() has nothing to rename.
  m_temporary = temporary;
}

FileChannel::~FileChannel()
{
  std::lock_guard<std::mutex> guard(m_lock);
  discardTemporary();
}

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

void FileChannel::finish()
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_temporary.empty()) {
    return;
  }
  if (m_file) {
    errno = 0;
    // Closing writes out the buffered text, so a full disk may show only here, before the rename
    // is decided.
    m_file.close();
    if (m_file.fail()) {
      noteFailure("cannot be written", errno);
    }
  }
  if (!m_failure.empty()) {
    discardTemporary();
    return;
  }
  std::error_code error;
  // Both names lie in one folder, so the rename replaces the file in one step without copying.
  std::filesystem::rename(m_temporary, m_path, error);
  if (error) {
    noteFailure("cannot be put in place", error.value());
    discardTemporary();
    return;
  }
  m_temporary.clear();
  // Without the fail state a later print would try the closed stream and record a false write
  // failure.
  m_file.setstate(std::ios::failbit);
}

void FileChannel::abandon()
{
  std::lock_guard<std::mutex> guard(m_lock);
  discardTemporary();
}

// The caller must hold m_lock, which is not recursive.
void FileChannel::discardTemporary()
{
  if (m_temporary.empty()) {
    return;
  }
  m_file.close();
  m_file.setstate(std::ios::failbit);
  std::error_code ignored;
  std::filesystem::remove(m_temporary, ignored);
  m_temporary.clear();
}

void FileChannel::noteFailure(const char* what, int error)
{
  // The first failure is kept, since later ones tend to follow from it.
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
