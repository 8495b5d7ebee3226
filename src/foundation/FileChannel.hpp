#pragma once

#include "foundation/OutputChannel.hpp"

#include <fstream>
#include <mutex>
#include <string>

// Writes to a file that it creates or truncates at construction. A file that cannot be opened or
// written does not make the channel fail: everything printed from then on is discarded, and the
// reason is kept for the logger to report (Logger::reportFailedFileChannels).
class FileChannel : public OutputChannel
{
public:
  explicit FileChannel(const std::string& path);
  virtual ~FileChannel();

  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  using OutputChannel::print;
  void print(const std::string& text) override;
  void flush() override;

  const std::string& path() const { return m_path; }
  // Why the file could not be opened or written ("cannot be opened: No such file or directory");
  // empty while it works.
  std::string failure() const;
  // The failure the first time it is asked for after it happened, empty afterwards: each channel
  // tells of its failure once.
  std::string takeUnreportedFailure();

private:
  void noteFailure(const char* what, int error);

  // One print or flush at a time: loggers on several threads may share the channel.
  mutable std::mutex m_lock;
  std::ofstream m_file;
  std::string m_path;
  std::string m_failure;
  bool m_failureReported = false;
};
