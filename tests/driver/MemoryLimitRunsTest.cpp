// Runs on eight runner threads, each with RUVO_THREADS=8, under an address-space limit a little
// above what the process uses before they start: every run ends (none spins), OK or FAILED, and
// the runs that ran out of memory say so. The runs happen in a child process (the limit is the
// process's), which the test ends if it has not finished after a generous time. A child that
// crashes passes only where the crash lies in Ipopt's libraries, which can fail on an allocation
// they do not check; a crash anywhere else (libRuvo, the models, the test) fails the test.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

namespace memory_limit_runs_test
{
namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;

// A batch reactor in single shooting and a car in multiple shooting (node and row pools), both
// with Ipopt.
UserInput::Input limitedRun(unsigned k)
{
  const std::string dir = dtest::modelDir();
  UserInput::Input in = k % 2 == 0 ? examples::batchReactor(dir, 40) : examples::carAccelerateBrake(dir);
  examples::useZoltAndIpopt(in, 1e-9, 1e-8);
  in.optimizerInput.optimizerOptions["print_level"] = "0";
  in.optimizerInput.optimizerOptions["sb"] = "yes";
  if (k % 2 == 1) {
    in.runningMode = UserInput::Input::MULTIPLE_SHOOTING;
  }
  return in;
}

std::size_t addressSpaceInUse()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      return std::stoul(line.substr(7)) * 1024;
    }
  }
  return 0;
}

// In the child: the runners start, the limit is set, then they run. One line per run: its result
// flag, then whether its channel 0 tells of memory that ran short, then the last line of channel 0.
std::string runLimited(unsigned runners, std::size_t headroom)
{
  setenv("RUVO_THREADS", "8", 1);
  // Ipopt and the models are loaded before the limit, and both runs reach their optimum without it.
  std::string report;
  for (unsigned k = 0; k < 2; ++k) {
    dtest::RunLogger log({0});
    const Flag flag = runRuvo(limitedRun(k), log.logger).optimizerOutput.resultFlag;
    if (flag != Flag::OK) {
      return "unlimited run " + std::to_string(k) + " ended with the flag " + std::to_string(flag) + "\n";
    }
  }
  std::mutex lock;
  std::condition_variable go;
  std::condition_variable prepared;
  unsigned ready = 0;
  bool limited = false;
  std::vector<std::string> lines(runners);
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < runners; ++k) {
    threads.emplace_back([&, k] {
      const UserInput::Input input = limitedRun(k);
      dtest::RunLogger log({0});
      // Everything this thread makes after the limit has its room already.
      std::string& line = lines[k];
      line.reserve(1024);
      std::string text;
      text.reserve(1 << 16);
      {
        std::unique_lock<std::mutex> guard(lock);
        ++ready;
        prepared.notify_one();
        go.wait(guard, [&] { return limited; });
      }
      try {
        const Flag flag = runRuvo(input, log.logger).optimizerOutput.resultFlag;
        for (const std::string& t : log.channels.at(0)->texts) {
          text.append(t);
        }
        const bool memory = text.find("memory") != std::string::npos;
        const std::size_t from = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
        line.clear();
        line.append(std::to_string(static_cast<int>(flag)));
        line.append(memory ? " 1 " : " 0 ");
        line.append(text, from == std::string::npos ? 0 : from + 1, 512);
        for (char& c : line) {
          c = c == '\n' ? ' ' : c;
        }
      } catch (const std::bad_alloc&) {
        // The test's own handling ran short (runRuvo itself throws none): not counted as a run.
        line.assign("test-out-of-memory");
      }
    });
  }
  {
    // The limit once every runner has made what it needs before its run.
    std::unique_lock<std::mutex> guard(lock);
    prepared.wait(guard, [&] { return ready == runners; });
    const rlimit limit{addressSpaceInUse() + headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    limited = true;
  }
  go.notify_all();
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::string& line : lines) {
    report += line + "\n";
  }
  return report;
}

// The crash report of the child: a handler of the signals of a crash writes, allocating nothing,
// "crash <signal>", the addresses of the crashing thread's frames, innermost first, and the
// child's /proc/self/maps, which name their files; then the signal ends the child.
int crashReportFd = -1;

void writeAll(int fd, const char* text, std::size_t size)
{
  while (size > 0) {
    const ssize_t w = write(fd, text, size);
    if (w <= 0) {
      return;
    }
    text += w;
    size -= static_cast<std::size_t>(w);
  }
}

// "<prefix><value in hex>\n" into buffer, without the allocating formatters.
std::size_t hexLine(char* buffer, const char* prefix, std::uintptr_t value)
{
  std::size_t n = 0;
  for (; prefix[n] != '\0'; ++n) {
    buffer[n] = prefix[n];
  }
  char digits[2 * sizeof value];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value != 0);
  while (count > 0) {
    buffer[n++] = digits[--count];
  }
  buffer[n++] = '\n';
  return n;
}

// Where the signal interrupted the thread.
std::uintptr_t interruptedAt(void* context)
{
  const ucontext_t* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
  (void)user;
  return 0;
#endif
}

void reportCrash(int signal, siginfo_t*, void* context)
{
  char line[64];
  writeAll(crashReportFd, line, hexLine(line, "crash ", static_cast<std::uintptr_t>(signal)));
  // The interrupted place, then its callers: the frames of this handler and of the kernel's
  // return path come before it.
  const std::uintptr_t at = interruptedAt(context);
  writeAll(crashReportFd, line, hexLine(line, "frame ", at));
  void* frames[64];
  const int depth = backtrace(frames, 64);
  int first = 0;
  while (first < depth && reinterpret_cast<std::uintptr_t>(frames[first]) != at) {
    ++first;
  }
  for (int k = first + 1; k < depth; ++k) {
    writeAll(crashReportFd, line, hexLine(line, "frame ", reinterpret_cast<std::uintptr_t>(frames[k])));
  }
  writeAll(crashReportFd, "maps\n", 5);
  const int maps = open("/proc/self/maps", O_RDONLY);
  char chunk[4096];
  ssize_t r;
  while (maps >= 0 && (r = read(maps, chunk, sizeof chunk)) > 0) {
    writeAll(crashReportFd, chunk, static_cast<std::size_t>(r));
  }
  // The default action again, so that the parent sees the signal.
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void reportCrashes(int fd)
{
  crashReportFd = fd;
  // backtrace loads its unwinder at its first call: here, while there is memory.
  void* frames[4];
  backtrace(frames, 4);
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction action = {};
    action.sa_sigaction = reportCrash;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

struct CrashFrame
{
  std::uintptr_t address;
  std::string file; // empty where no mapping of a file holds the address
  std::uintptr_t offset = 0; // in the file, for addr2line
};

struct ChildOutcome
{
  bool ended = false;
  int status = 0;
  std::string report;
  int crashSignal = 0;
  std::vector<CrashFrame> crashFrames;
};

// Splits the crash report off the child's report and names the file of each frame from the maps.
void readCrashReport(ChildOutcome& outcome)
{
  const std::size_t at = outcome.report.find("crash ");
  if (at == std::string::npos || (at > 0 && outcome.report[at - 1] != '\n')) {
    return;
  }
  std::istringstream lines(outcome.report.substr(at));
  outcome.report.erase(at);
  std::string line;
  while (std::getline(lines, line) && line != "maps") {
    if (line.rfind("crash ", 0) == 0) {
      outcome.crashSignal = static_cast<int>(std::stoul(line.substr(6), nullptr, 16));
    } else if (line.rfind("frame ", 0) == 0) {
      outcome.crashFrames.push_back({std::stoull(line.substr(6), nullptr, 16), ""});
    }
  }
  // "start-end perms offset dev inode path"
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || path.empty() || path[0] != '/') {
      continue;
    }
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    for (CrashFrame& frame : outcome.crashFrames) {
      if (start <= frame.address && frame.address < end) {
        frame.file = path;
        frame.offset = frame.address - start + std::stoull(offset, nullptr, 16);
      }
    }
  }
}

// The C and C++ runtimes, through which a crash in the code that called them shows.
bool isRuntime(const std::string& file)
{
  const std::string name = std::filesystem::path(file).filename().string();
  for (const char* runtime : {"libc.so", "libc-", "libstdc++.so", "libgcc_s.so", "libm.so", "ld-linux", "libpthread"}) {
    if (name.rfind(runtime, 0) == 0) {
      return true;
    }
  }
  return false;
}

// The file of the innermost frame outside the runtimes; empty when there is none.
std::string crashingFile(const ChildOutcome& outcome)
{
  for (const CrashFrame& frame : outcome.crashFrames) {
    if (!frame.file.empty() && !isRuntime(frame.file)) {
      return frame.file;
    }
  }
  return "";
}

std::string framesText(const ChildOutcome& outcome)
{
  std::ostringstream text;
  for (const CrashFrame& frame : outcome.crashFrames) {
    text << "\n  " << (frame.file.empty() ? "?" : frame.file) << " +0x" << std::hex << frame.offset;
  }
  return text.str();
}

ChildOutcome inLimitedChild(unsigned runners, std::size_t headroom, int seconds)
{
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return outcome;
  }
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return outcome;
  }
  if (child == 0) {
    close(fds[0]);
    reportCrashes(fds[1]);
    std::string report;
    try {
      report = runLimited(runners, headroom);
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what() + "\n";
    } catch (...) {
      report = "unknown exception\n";
    }
    const char* p = report.data();
    std::size_t left = report.size();
    while (left > 0) {
      const ssize_t w = write(fds[1], p, left);
      if (w <= 0) {
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  // Waits for the report up to the deadline: a child that has not ended by then hangs.
  pollfd reading{fds[0], POLLIN, 0};
  char buffer[4096];
  int waited = 0;
  for (;;) {
    const int ready = poll(&reading, 1, 1000);
    if (ready == 0) {
      if (++waited >= seconds) {
        break;
      }
      continue;
    }
    const ssize_t r = read(fds[0], buffer, sizeof buffer);
    if (r <= 0) {
      outcome.ended = true;
      break;
    }
    outcome.report.append(buffer, static_cast<std::size_t>(r));
  }
  close(fds[0]);
  if (!outcome.ended) {
    kill(child, SIGKILL);
  }
  waitpid(child, &outcome.status, 0);
  readCrashReport(outcome);
  return outcome;
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#else
constexpr bool underSanitizer = false;
#endif

TEST(MemoryLimitRuns, RunsThatRunOutOfAddressSpaceEndFailedWithAMessage)
{
  if (underSanitizer) {
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit allows";
  }
  constexpr unsigned runners = 8;
  // Headroom for the runs' first allocations, far too little for eight Ipopt runs with their
  // worker threads and BLAS buffers.
  const ChildOutcome outcome = inLimitedChild(runners, 16u << 20, 600);
  ASSERT_TRUE(outcome.ended) << "the runs did not end within 10 minutes: " << outcome.report;
  if (!WIFEXITED(outcome.status)) {
    // Ipopt's own code can crash when an allocation fails inside it (while it sets up its option
    // registry), which no caller can catch: the runs ended, but their reports are lost. A crash
    // anywhere else is a fault.
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
    ASSERT_EQ(outcome.crashSignal, WTERMSIG(outcome.status))
        << "the child ended by signal " << WTERMSIG(outcome.status) << " without its crash report: " << outcome.report;
    const char* ipoptLibrary = std::getenv("RUVO_IPOPT_LIBRARY");
    ASSERT_NE(ipoptLibrary, nullptr);
    const std::string file = crashingFile(outcome);
    EXPECT_TRUE(!file.empty() && std::filesystem::equivalent(std::filesystem::path(file).parent_path(),
                                                             std::filesystem::path(ipoptLibrary).parent_path()))
        << "the child crashed (signal " << outcome.crashSignal << ") outside Ipopt's libraries, in '" << file
        << "'; its frames, innermost first:" << framesText(outcome);
    std::cout << "the child ended by signal " << WTERMSIG(outcome.status) << " in " << file << "\n";
    return;
  }
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
  std::istringstream lines(outcome.report);
  std::string line;
  unsigned reported = 0, failed = 0, namingMemory = 0;
  while (std::getline(lines, line)) {
    ++reported;
    std::istringstream fields(line);
    if (line == "test-out-of-memory") {
      continue;
    }
    int flag = -1, memory = 0;
    fields >> flag >> memory;
    ASSERT_TRUE(fields) << line;
    if (flag == Flag::FAILED) {
      ++failed;
      // Rarely Ipopt ends a solve on memory of its own in a way it reports as another failure.
      if (memory == 1) {
        ++namingMemory;
      } else {
        std::cout << "a run FAILED without a word of memory: " << line << "\n";
      }
    } else {
      EXPECT_EQ(flag, Flag::OK) << line;
    }
  }
  EXPECT_EQ(reported, runners) << outcome.report;
  EXPECT_GT(failed, 0u) << "the limit did not bite: " << outcome.report;
  EXPECT_GT(namingMemory, 0u) << "no run that ran short of memory said so: " << outcome.report;
}

} // namespace memory_limit_runs_test
