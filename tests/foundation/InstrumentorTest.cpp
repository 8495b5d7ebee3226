/*
 * Tests the profiling support at two levels: building and writing single profile records, and
 * counting the records that scoped timers hand to the shared Instrumentor instance. The record
 * tests use fixed time points and compare the exact text. The counter belongs to one instance used
 * by several tests, so they compare it with a value read beforehand and do not depend on test
 * order.
 */
#include "foundation/Instrumentor.hpp"

#include "FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point atNanoseconds(long long ns)
{
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::uint64_t hashOfThisThread()
{
  return std::hash<std::thread::id>{}(std::this_thread::get_id());
}

TEST(ProfileRecord, TraceEventLayoutAndCommaRule)
{
  ProfileResult first{"void f(int)", 1000, 1250, 77};
  // Covers the awkward values: double quotes are written as single ones while the backslash passes
  // through, a negative start gives 3 - (-5) = 8, and the largest 64-bit thread id must print
  // unsigned.
  ProfileResult second{"say \"hi\" 'there' \\n", -5, 3, 18446744073709551615ull};
  std::ostringstream out;
  // The flag marks the first record; later ones get a leading comma, which keeps the event list
  // correctly separated.
  writeProfileRecord(out, first, true);
  writeProfileRecord(out, second, false);
  EXPECT_EQ(out.str(),
            "{\"cat\":\"function\",\"dur\":250,\"name\":\"void f(int)\",\"ph\":\"X\",\"pid\":0,\"tid\":77,"
            "\"ts\":1000}\n"
            ",{\"cat\":\"function\",\"dur\":8,\"name\":\"say 'hi' 'there' \\n\",\"ph\":\"X\",\"pid\":0,"
            "\"tid\":18446744073709551615,\"ts\":-5}\n");
}

TEST(ProfileRecord, TimesAreTruncatedToMicrosecondsBeforeTheDifference)
{
  struct Case
  {
    long long startNs, endNs;
    std::int64_t start, end;
  };
  // Each end is cut to whole microseconds on its own, so 800 ns inside one microsecond lasts 0,
  // while 200 ns across a boundary lasts 1.
  const std::vector<Case> cases = {
      {1'000'000'100, 1'000'000'900, 1'000'000, 1'000'000},  // same microsecond: 0
      {1'000'000'900, 1'000'001'100, 1'000'000, 1'000'001},  // crosses a boundary: 1
      {5'000, 12'999, 5, 12},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ProfileResult r = makeProfileResult("scope", atNanoseconds(c.startNs), atNanoseconds(c.endNs));
    EXPECT_EQ(r.name, "scope");
    EXPECT_EQ(r.start, c.start) << c.startNs;
    EXPECT_EQ(r.end, c.end) << c.endNs;
  }
  EXPECT_EQ(makeProfileResult("t", Clock::now(), Clock::now()).threadID, hashOfThisThread());
  // The two start out different, so the comparison fails if the worker never assigns them.
  std::uint64_t other = 0;
  std::uint64_t expectedOther = 1;
  std::thread worker([&] {
    other = makeProfileResult("t", Clock::now(), Clock::now()).threadID;
    expectedOther = hashOfThisThread();
  });
  worker.join();
  EXPECT_EQ(other, expectedOther);
}

TEST(Instrumentor, OneInstanceCountsOneRecordPerTimerAcrossThreads)
{
  constexpr int kThreads = 4;
  constexpr int kTimersPerThread = 250;
  Instrumentor& instance = Instrumentor::Instance();
  // Sized before the threads start, so each thread writes its own slot without a reallocation or a
  // lock.
  std::vector<Instrumentor*> seen(kThreads, nullptr);
  const int before = instance.getProfileCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      seen[t] = &Instrumentor::Instance();
      for (int i = 0; i < kTimersPerThread; ++i) {
        // The timer is destroyed at the end of each pass, giving one record per iteration.
        InstrumentationTimer timer("virtual void Worker::step(int)");
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Read after all joins, when 4 * 250 = 1000 records must have been added; a lost concurrent
  // update would show as a smaller number.
  EXPECT_EQ(instance.getProfileCount(), before + kThreads * kTimersPerThread);
  for (Instrumentor* p : seen) {
    EXPECT_EQ(p, &instance);
  }
}

TEST(Instrumentor, TimerRecordsOnceAlsoWhenItsScopeIsLeftByAnException)
{
  Instrumentor& instance = Instrumentor::Instance();
  const int before = instance.getProfileCount();
  {
    InstrumentationTimer timer("normal scope");
  }
  EXPECT_EQ(instance.getProfileCount(), before + 1);
  try {
    // Stack unwinding destroys the timer before the handler is entered, so its record is already
    // counted afterwards.
    InstrumentationTimer timer("throwing scope");
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(instance.getProfileCount(), before + 2);
}

TEST(Instrumentor, TimersWriteNoTraceOutput)
{
  fndtest::TempDir dir;
  // Declared after dir, so the previous working directory is restored before the temporary one is
  // removed.
  fndtest::WorkingDirectoryGuard cwd(dir.path());
  fndtest::StreamRecorder out(std::cout);
  for (int i = 0; i < 10; ++i) {
    InstrumentationTimer timer("GenericIntegratorForward::solve()");
  }
  // Checked while the guards are still active: a trace file with a relative name would have landed
  // in this directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(out.text(), "");
}

} // namespace
