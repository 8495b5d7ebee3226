#pragma once

// Scope guards and recorders shared by the foundation tests.

#include "foundation/OutputChannel.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <sys/resource.h>

#include <csignal>
#include <vector>

namespace fndtest {

// Stream buffer that keeps everything written and counts the flushes.
class RecordingBuffer : public std::streambuf
{
public:
  std::string text;
  int syncs = 0;

protected:
  int_type overflow(int_type c) override
  {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override
  {
    ++syncs;
    return 0;
  }
};

// Points a standard stream at a RecordingBuffer for the guard's lifetime.
class StreamRecorder
{
public:
  explicit StreamRecorder(std::ostream& stream) : m_stream(stream), m_saved(stream.rdbuf(&buffer)) {}
  ~StreamRecorder() { m_stream.rdbuf(m_saved); }
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  const std::string& text() const { return buffer.text; }
  int syncs() const { return buffer.syncs; }
  std::streambuf* saved() const { return m_saved; }

  RecordingBuffer buffer;

private:
  std::ostream& m_stream;
  std::streambuf* m_saved;
};

// While it lives, writes beyond `bytes` into any file fail as on a full disk (File too large):
// the file size limit of the process, with SIGXFSZ ignored; both are restored at the end.
class FileSizeLimit
{
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    if (getrlimit(RLIMIT_FSIZE, &m_saved) != 0) {
      throw std::runtime_error("getrlimit failed");
    }
    m_previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = m_saved;
    small.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
      std::signal(SIGXFSZ, m_previous);
      throw std::runtime_error("setrlimit failed");
    }
  }
  ~FileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_previous);
  }
  FileSizeLimit(FileSizeLimit const&) = delete;
  FileSizeLimit& operator=(FileSizeLimit const&) = delete;

private:
  rlimit m_saved{};
  void (*m_previous)(int) = SIG_DFL;
};

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir
{
public:
  TempDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruvo_fnd_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    m_path = std::filesystem::canonical(pattern);
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

// Changes the working directory and restores the previous one at the end.
class WorkingDirectoryGuard
{
public:
  explicit WorkingDirectoryGuard(const std::filesystem::path& directory)
      : m_saved(std::filesystem::current_path())
  {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectoryGuard()
  {
    std::error_code ec;
    std::filesystem::current_path(m_saved, ec);
  }
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
  std::filesystem::path m_saved;
};

// Sets or unsets one environment variable and restores its previous state at the end.
class EnvironmentGuard
{
public:
  explicit EnvironmentGuard(std::string name) : m_name(std::move(name))
  {
    if (const char* value = std::getenv(m_name.c_str())) {
      m_saved = value;
    }
  }
  ~EnvironmentGuard()
  {
    if (m_saved) {
      setenv(m_name.c_str(), m_saved->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

  void set(const std::string& value) { setenv(m_name.c_str(), value.c_str(), 1); }
  void unset() { unsetenv(m_name.c_str()); }

private:
  std::string m_name;
  std::optional<std::string> m_saved;
};

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& path)
{
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An output channel that records what reaches it, its flushes (also into a log shared with other
// channels, under its tag) and its verbosity changes.
class RecordingChannel : public OutputChannel
{
public:
  explicit RecordingChannel(std::string tag = "", std::vector<std::string>* events = nullptr)
      : m_tag(std::move(tag)), m_events(events)
  {
  }
  using OutputChannel::print;
  void print(const std::string& text) override { received += text; }
  void flush() override
  {
    ++flushes;
    if (m_events) {
      m_events->push_back("flush " + m_tag);
    }
  }
  void setVerbosity(VerbosityLevel level) override
  {
    ++verbosityCalls;
    OutputChannel::setVerbosity(level);
  }
  std::string received;
  int flushes = 0;
  int verbosityCalls = 0;

private:
  std::string m_tag;
  std::vector<std::string>* m_events;
};

} // namespace fndtest
