#pragma once

// Runs a measurement in a child process, so that the peak resident memory is that of the
// measurement alone: the child sends back a list of numbers (or the message of its exception).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace bench {

inline bool writeAll(int fd, const void* data, std::size_t size)
{
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = write(fd, p, size);
    if (w <= 0) return false;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool readAll(int fd, void* data, std::size_t size)
{
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t r = read(fd, p, size);
    if (r <= 0) return false;
    p += r;
    size -= static_cast<std::size_t>(r);
  }
  return true;
}

struct ChildResult {
  bool ok = false;
  std::string message;
  std::vector<double> values;
  double peakMegabytes = 0.0;
};

// run() returns the numbers; an exception it throws becomes the message of a failed result.
template <typename Run>
ChildResult inChild(Run run)
{
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) {
    r.message = "pipe failed";
    return r;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    r.message = "fork failed";
    return r;
  }
  if (child == 0) {
    close(fds[0]);
    std::vector<double> values;
    std::string message;
    try {
      values = run();
    } catch (std::exception const& e) {
      message = e.what();
      if (message.empty()) message = "failed";
    } catch (...) {
      // Whatever it throws, the child reports and ends here, never in its caller's code.
      message = "failed";
    }
    const std::size_t sizes[2] = {values.size(), message.size()};
    const bool written = writeAll(fds[1], sizes, sizeof sizes) &&
                         writeAll(fds[1], values.data(), sizeof(double) * values.size()) &&
                         writeAll(fds[1], message.data(), message.size());
    close(fds[1]);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::size_t sizes[2] = {0, 0};
  bool received = readAll(fds[0], sizes, sizeof sizes);
  if (received) {
    r.values.resize(sizes[0]);
    r.message.resize(sizes[1]);
    received = readAll(fds[0], r.values.data(), sizeof(double) * sizes[0]) &&
               readAll(fds[0], r.message.data(), sizes[1]);
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  r.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!received) {
    r.message = "the measurement's process ended without a result";
    return r;
  }
  r.ok = r.message.empty();
  return r;
}

} // namespace bench
