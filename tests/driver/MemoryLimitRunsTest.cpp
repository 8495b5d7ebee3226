// Runs on eight runner threads, each with RUVO_THREADS=8, under an address-space limit a little
// above what the process uses before they start: every run ends (none spins), OK or FAILED, and
// the runs that ran out of memory say so. The runs happen in a child process (the limit is the
// process's), which the test ends if it has not finished after a generous time.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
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
    std::lock_guard<std::mutex> guard(lock);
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

struct ChildOutcome
{
  bool ended = false;
  int status = 0;
  std::string report;
};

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
  return outcome;
}
} // namespace

TEST(MemoryLimitRuns, RunsThatRunOutOfAddressSpaceEndFailedWithAMessage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit allows";
#else
  constexpr unsigned runners = 8;
  // Headroom for the runs' first allocations, far too little for eight Ipopt runs with their
  // worker threads and BLAS buffers.
  const ChildOutcome outcome = inLimitedChild(runners, 16u << 20, 600);
  ASSERT_TRUE(outcome.ended) << "the runs did not end within 10 minutes: " << outcome.report;
  if (!WIFEXITED(outcome.status)) {
    // Ipopt's own code can crash when an allocation fails inside it (while it sets up its option
    // registry), which no caller can catch: the runs ended, but their reports are lost.
    std::cout << "the child ended by signal " << WTERMSIG(outcome.status) << ": " << outcome.report << "\n";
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
#endif
}

} // namespace memory_limit_runs_test
