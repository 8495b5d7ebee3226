#pragma once

#include "foundation/OutputChannel.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

// Writes to a file that it creates or truncates at construction. A file that cannot be opened or
// written does not make the channel fail: everything printed from then on is discarded, and the
// reason is kept for the logger to report (Logger::reportFailedFileChannels).
//
// WHOLE_ON_FINISH keeps the file empty while the channel is written: the text goes to a
// temporary file beside it, which finish() renames over the file once it is written whole. A
// channel destroyed unfinished, or one whose text could not all be written, leaves the file empty
// (a full disk never leaves part of a document). A file that is not a regular file (a device, a
// pipe) is written directly.
// A name in the folder of `file` that no other call in this or another process gets: the temporary
// of a file written whole and renamed into place.
std::filesystem::path temporaryFileBeside(const std::filesystem::path& file);

class FileChannel : public OutputChannel
{
public:
  enum Completion
  {
    AS_WRITTEN,
    WHOLE_ON_FINISH
  };

  explicit FileChannel(const std::string& path, Completion completion = AS_WRITTEN);
  virtual ~FileChannel();

  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  using OutputChannel::print;
  void print(const std::string& text) override;
  void flush() override;

  // WHOLE_ON_FINISH: closes the temporary file and puts it in place when everything was written,
  // else removes it; a failure is kept as the others are. Later prints are discarded. Nothing to
  // do for AS_WRITTEN or a channel already finished.
  void finish();
  // WHOLE_ON_FINISH: removes the temporary file, the file stays empty; later prints are discarded.
  void abandon();

  const std::string& path() const { return m_path; }
  // Why the file could not be opened or written ("cannot be opened: No such file or directory");
  // empty while it works.
  std::string failure() const;
  // The failure the first time it is asked for after it happened, empty afterwards: each channel
  // tells of its failure once.
  std::string takeUnreportedFailure();

private:
  void noteFailure(const char* what, int error);
  void discardTemporary();

  // One print or flush at a time: loggers on several threads may share the channel.
  mutable std::mutex m_lock;
  std::ofstream m_file;
  std::string m_path;
  // The temporary file of WHOLE_ON_FINISH while it is open; empty otherwise.
  std::filesystem::path m_temporary;
  std::string m_failure;
  bool m_failureReported = false;
};
