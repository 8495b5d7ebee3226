#pragma once

#include "foundation/OutputChannel.hpp"

#include <fstream>
#include <mutex>
#include <string>

// Writes to a file that it creates or truncates at construction. A file that cannot be opened is
// not reported: the stream stays failed and everything printed to the channel is discarded.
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

private:
  // One print or flush at a time: loggers on several threads may share the channel.
  std::mutex m_lock;
  std::ofstream m_file;
};
