#pragma once

// Locations of the test FMUs and small helpers for the FMU suites.

#include "fixtures/models/KelmFixtures.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fmutest {

namespace fs = std::filesystem;

// The build tree's FMU folder, found from RUVO_TEST_BINARY_DIR or from the running executable,
// so that the suites work outside ctest and from any working directory.
inline fs::path fmuDir()
{
  return kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus";
}

inline std::string archive(const std::string& name) { return (fmuDir() / (name + ".fmu")).string(); }
// The staging folder of a unit is a complete unpacked FMU.
inline std::string unpacked(const std::string& name) { return (fmuDir() / name).string(); }

inline std::string readFile(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text)
{
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The SHA-256 digest of the file as coreutils' sha256sum prints it.
inline std::string sha256sum(const fs::path& file)
{
  std::string digest;
  if (FILE* pipe = popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char text[65] = {};
    if (std::fread(text, 1, 64, pipe) == 64) digest = text;
    pclose(pipe);
  }
  return digest;
}

// The content hash text of the archive (the GNU string hash of its bytes, "_", its size).
inline std::string hashTextOf(const fs::path& archive)
{
  const std::string bytes = readFile(archive);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::_Hash_bytes(bytes.data(), bytes.size(), 0xc70f6907UL));
  return std::string(hex) + "_" + std::to_string(bytes.size());
}

// The marker of a folder unpacked from the archive's present bytes.
inline std::string markerOf(const fs::path& archive)
{
  return hashTextOf(archive) + "\nsha256 " + sha256sum(archive) + "\n";
}

// A fresh empty folder per test, removed afterwards.
class TempDir
{
public:
  TempDir()
  {
    std::string pattern = (fs::temp_directory_path() / "ruvo_fmu_test_XXXXXX").string();
    path_ = fs::path(mkdtemp(pattern.data()));
  }
  ~TempDir()
  {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Keeps a unit's shared library loaded and reads its call counters.
class FixtureLibrary
{
public:
  explicit FixtureLibrary(const std::string& unpackedDir, const std::string& identifier)
      : FixtureLibrary(unpackedDir + "/binaries/linux64/" + identifier + ".so")
  {
  }
  // The library file itself.
  explicit FixtureLibrary(const std::string& so) : handle_(dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~FixtureLibrary()
  {
    if (handle_) dlclose(handle_);
  }
  FixtureLibrary(const FixtureLibrary&) = delete;
  FixtureLibrary& operator=(const FixtureLibrary&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  // Time of the last fmi2CompletedIntegratorStep; -1 before any.
  double lastCompletedTime() const
  {
    auto f = reinterpret_cast<double (*)()>(dlsym(handle_, "ruvoFixtureLastCompletedTime"));
    return f ? f() : -2.0;
  }
  int completedSteps() const { return call("ruvoFixtureCompletedSteps"); }
  int violations() const { return call("ruvoFixtureViolations"); }
  int call(const char* name) const
  {
    auto f = reinterpret_cast<int (*)()>(dlsym(handle_, name));
    return f ? f() : -1;
  }
  int directionalDerivativeCalls() const { return call("ruvoFixtureDirectionalDerivativeCalls"); }
  int derivativeCalls() const { return call("ruvoFixtureDerivativeCalls"); }
  int liveInstances() const { return call("ruvoFixtureLiveInstances"); }

private:
  void* handle_ = nullptr;
};

// The text of the std::runtime_error that f throws, or "no exception".
template <typename F>
std::string runtimeErrorOf(F&& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// Runs f and returns what it wrote to standard error (through std::cerr or stdio).
template <typename F>
std::string captureStderr(F&& f)
{
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// What f returns, computed in a child process; nothing when the child has not ended within
// `seconds` (it is then killed), so that a call that hangs fails its test instead of holding it.
template <typename F>
std::optional<std::string> finishedWithin(int seconds, F&& f)
{
  int channel[2];
  if (pipe(channel) != 0) {
    return "no pipe for the child";
  }
  const pid_t child = fork();
  if (child < 0) {
    return "no child process";
  }
  if (child == 0) {
    close(channel[0]);
    const std::string text = f();
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = write(channel[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd ready{channel[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[4096];
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  if (!ended) {
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended) {
    return std::nullopt;
  }
  return text;
}

} // namespace fmutest
