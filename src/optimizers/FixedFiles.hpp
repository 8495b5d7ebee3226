#pragma once

#include <cstdio>
#include <string>

// The files that the optimizer wrappers keep under fixed names ("input/npsol2.config",
// "npsol.temp", "filterSQP.summary", SNOPT's summary file, ...) are opened one path component at a
// time without following symbolic links, so that a link planted under one of these names never
// redirects a write, a truncation or a read to another file. A path is taken relative to the
// working directory unless it starts with '/'.
namespace fixedfiles
{
// open(2) of the path with `flags` (mode 0644 when created); -1 with errno set on failure, ELOOP
// or ENOTDIR when a component is a symbolic link.
int open(std::string const& path, int flags);
// Creates the file or empties it; std::runtime_error when that is not possible.
void empty(std::string const& path);
// Writes `text` as the whole content of the file; false when it could not be written completely.
bool write(std::string const& path, std::string const& text);
// std::runtime_error when a component of the path is a symbolic link; a missing file is fine.
void refuseSymbolicLinks(std::string const& path);

// Reads a file line by line, with read positions, as the log forwarding needs it.
class LineReader
{
public:
  LineReader() = default;
  ~LineReader();
  LineReader(LineReader const&) = delete;
  LineReader& operator=(LineReader const&) = delete;

  // False when the file cannot be opened for reading.
  bool open(std::string const& path);
  void close();
  bool isOpen() const;
  // The text up to the next line feed, without it: true. At the end of the file: false, with the
  // text read before the end (possibly empty) in `line`.
  bool readLine(std::string& line);
  long position() const;
  // Also clears the end-of-file state.
  void seek(long position);

private:
  std::FILE* m_file = nullptr;
  char* m_buffer = nullptr;
  std::size_t m_capacity = 0;
};
} // namespace fixedfiles
