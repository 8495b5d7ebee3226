// The worker pool runs every task of a batch exactly once, on its threads and the caller's, batch
// after batch, and its tasks follow the interrupt check of the caller's thread; the buffered logger
// hands its messages on in the order they came, with the evaluations it counted.
#include "foundation/BufferedLogger.hpp"
#include "foundation/RunInterrupt.hpp"
#include "foundation/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A batch of `count` tasks that each wait (up to 20 s) until all have begun: how many began, and
// on which threads.
struct Simultaneous
{
  int arrived = 0;
  std::set<std::thread::id> threads;
};

Simultaneous simultaneousTasks(WorkerPool& pool, std::size_t count)
{
  std::atomic<int> arrived{0};
  std::mutex idsLock;
  Simultaneous result;
  pool.run(count, [&](std::size_t) {
    {
      std::lock_guard<std::mutex> guard(idsLock);
      result.threads.insert(std::this_thread::get_id());
    }
    arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < static_cast<int>(count) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  result.arrived = arrived.load();
  return result;
}

TEST(WorkerPool, RunsEveryTaskOnceInEveryBatchOnSeveralThreads)
{
  struct Case
  {
    unsigned threads;
    std::size_t tasks;
  };
  for (Case c : {Case{1, 7}, Case{2, 1}, Case{3, 2}, Case{4, 50}, Case{8, 3}}) {
    WorkerPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    for (int batch = 0; batch < 20; ++batch) {
      std::vector<std::atomic<int>> calls(c.tasks);
      pool.run(c.tasks, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < c.tasks; ++i) {
        ASSERT_EQ(calls[i].load(), 1) << c.threads << " threads, task " << i << ", batch " << batch;
      }
    }
  }
  // Tasks that wait for each other finish only when they run at the same time.
  WorkerPool pool(3);
  const Simultaneous run = simultaneousTasks(pool, 3);
  EXPECT_EQ(run.arrived, 3);
  EXPECT_EQ(run.threads.size(), 3u);
  EXPECT_EQ(run.threads.count(std::this_thread::get_id()), 1u);
}

TEST(WorkerPool, AThreadThatCannotStartLeavesTheWorkToTheThreadsStartedBeforeIt)
{
  const std::size_t tasks = 200;
  const auto fill = [](std::vector<double>& out) {
    return [&out](std::size_t i) {
      double v = 0.0;
      for (int k = 1; k <= 100; ++k) {
        v += std::sin(static_cast<double>(i * k)) / k;
      }
      out[i] = v;
    };
  };
  std::vector<double> serial(tasks);
  for (std::size_t i = 0; i < tasks; ++i) {
    fill(serial)(i);
  }
  struct Case
  {
    int failAt; // the start that throws, counted from 1
    unsigned threads;
    std::string shortfall;
  };
  const Case cases[] = {
      {1, 1, "could not start worker thread 1 of 7 (Resource temporarily unavailable): working on 1 thread; lower "
             "RUVO_THREADS"},
      {3, 3, "could not start worker thread 3 of 7 (Resource temporarily unavailable): working on 3 threads; lower "
             "RUVO_THREADS"},
      {9, 8, ""},
  };
  for (const Case& c : cases) {
    int starts = 0;
    WorkerPool pool(8, [&](std::function<void()> body) {
      if (++starts == c.failAt) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    EXPECT_EQ(pool.threads(), c.threads) << c.failAt;
    EXPECT_EQ(pool.shortfall(), c.shortfall);
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<double> out(tasks, -1.0);
      std::mutex idsLock;
      std::set<std::thread::id> ids;
      pool.run(tasks, [&](std::size_t i) {
        {
          std::lock_guard<std::mutex> guard(idsLock);
          ids.insert(std::this_thread::get_id());
        }
        fill(out)(i);
      });
      EXPECT_EQ(out, serial) << c.failAt << ", batch " << batch;
      EXPECT_LE(ids.size(), c.threads);
    }
  }
}

TEST(WorkerPool, ABatchEndsWithItsTasksNotWithThreadsThatWakeLate)
{
  // The worker is held before it first waits for work, as a thread the scheduler lets run late:
  // the caller takes every task of the batches meanwhile and returns; released, the worker takes
  // its share of the batches after them.
  std::mutex gateLock;
  std::condition_variable gateOpened;
  bool open = false;
  WorkerPool pool(2, [&](std::function<void()> body) {
    return std::thread([&, body = std::move(body)] {
      {
        std::unique_lock<std::mutex> guard(gateLock);
        gateOpened.wait(guard, [&] { return open; });
      }
      body();
    });
  });
  ASSERT_EQ(pool.threads(), 2u);
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> guard(gateLock);
      open = true;
    }
    gateOpened.notify_all();
  };
  std::vector<int> calls(5, 0);
  auto held = std::async(std::launch::async, [&] {
    for (int batch = 0; batch < 3; ++batch) {
      pool.run(calls.size(), [&](std::size_t i) { ++calls[i]; });
    }
  });
  const bool returned = held.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release();
  held.wait();
  EXPECT_TRUE(returned) << "the caller waited for a worker that had not woken";
  EXPECT_EQ(calls, std::vector<int>(5, 3));
  // Both threads work on the batches after it.
  EXPECT_EQ(simultaneousTasks(pool, 2).threads.size(), 2u);
}

TEST(WorkerPool, PoolThreadsAreCappedByTheWorkAndTheCores)
{
  const unsigned cores = availableCores();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(cores, static_cast<unsigned>(CPU_COUNT(&set)));
  struct Case
  {
    std::size_t work;
    unsigned wanted;
    unsigned threads;
  };
  for (Case c : {Case{3, 1024, std::min(3u, cores)}, Case{100000, 1024, cores}, Case{100000, 2, std::min(2u, cores)},
                 Case{0, 8, 1}, Case{5, 1, 1}}) {
    EXPECT_EQ(poolThreads(c.work, c.wanted), c.threads) << c.work << " tasks, " << c.wanted << " wanted";
  }
}

// An interrupt check that says so from its `stopAt`-th time on (never for 0), and notes whether it
// was asked on another thread than the one that made it.
struct CountingCheck
{
  explicit CountingCheck(int stop) : stopAt(stop) {}
  const int stopAt;
  std::atomic<int> asked{0};
  std::atomic<bool> fromOtherThread{false};
  const std::thread::id thread = std::this_thread::get_id();

  static bool ask(void* context)
  {
    CountingCheck& check = *static_cast<CountingCheck*>(context);
    if (std::this_thread::get_id() != check.thread) {
      check.fromOtherThread = true;
    }
    const int asked = ++check.asked;
    return check.stopAt > 0 && asked >= check.stopAt;
  }
};

// Whether a poll on this thread throws.
bool pollThrows()
{
  try {
    utils::pollInterrupt();
    return false;
  } catch (const utils::RunInterrupted&) {
    return true;
  }
}

TEST(RunInterrupt, AScopeHoldsOnItsThreadForItsLifetimeAndStaysInterrupted)
{
  EXPECT_FALSE(pollThrows()) << "no check: nothing to stop";
  CountingCheck outer(2);
  {
    const utils::InterruptScope scope(&CountingCheck::ask, &outer);
    EXPECT_FALSE(pollThrows());
    EXPECT_FALSE(utils::runInterrupted());
    {
      CountingCheck inner(0);
      const utils::InterruptScope nested(&CountingCheck::ask, &inner);
      EXPECT_FALSE(pollThrows()) << "the inner check is asked, not the outer one";
      EXPECT_EQ(inner.asked.load(), 1);
      EXPECT_EQ(outer.asked.load(), 1);
    }
    bool elsewhere = true;
    std::thread([&] { elsewhere = pollThrows(); }).join();
    EXPECT_FALSE(elsewhere) << "another thread has no check";
    EXPECT_TRUE(pollThrows());
    EXPECT_TRUE(scope.interrupted());
    EXPECT_TRUE(utils::runInterrupted());
    // Interrupted for good, without asking again.
    EXPECT_TRUE(pollThrows());
    utils::noteInterrupt();
    EXPECT_EQ(outer.asked.load(), 2);
  }
  EXPECT_FALSE(pollThrows()) << "the scope is gone";
  EXPECT_FALSE(utils::runInterrupted());
}

TEST(WorkerPool, TasksFollowTheInterruptCheckOfTheCallersThread)
{
  // One task per thread (each waits until all have begun); they poll until they are interrupted,
  // for 2 s at most. The caller's check says so at its third time: asked in the caller's own task,
  // or, when that task polls nothing, while the caller waits for the others.
  for (bool callerPolls : {true, false}) {
    WorkerPool pool(4);
    CountingCheck check(3);
    std::atomic<int> arrived{0};
    std::vector<int> interrupted(4, -1); // 1 interrupted, 0 not, -1 the caller's task without polls
    {
      const utils::InterruptScope scope(&CountingCheck::ask, &check);
      pool.run(4, [&](std::size_t k) {
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < 4 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        if (!callerPolls && std::this_thread::get_id() == check.thread) {
          return;
        }
        interrupted[k] = 0;
        for (int poll = 0; poll < 20000 && interrupted[k] == 0; ++poll) {
          interrupted[k] = pollThrows() ? 1 : 0;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
      EXPECT_TRUE(scope.interrupted()) << callerPolls;
    }
    ASSERT_EQ(arrived.load(), 4);
    EXPECT_EQ(std::count(interrupted.begin(), interrupted.end(), 1), callerPolls ? 4 : 3) << callerPolls;
    EXPECT_EQ(std::count(interrupted.begin(), interrupted.end(), 0), 0) << callerPolls;
    // Asked on the caller's thread only, and no more once it said so.
    EXPECT_FALSE(check.fromOtherThread.load()) << callerPolls;
    EXPECT_EQ(check.asked.load(), 3) << callerPolls;

    // The next batch, with no check on the caller's thread, is not interrupted on any thread.
    std::vector<std::atomic<int>> throwing(12);
    pool.run(throwing.size(), [&](std::size_t k) { throwing[k] = pollThrows() ? 1 : 0; });
    for (std::size_t k = 0; k < throwing.size(); ++k) {
      EXPECT_EQ(throwing[k].load(), 0) << "task " << k;
    }
  }
}

// Keeps each call it receives, with its kind.
class RecordingLogger : public Logger
{
public:
  void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level, const std::string& text) override
  {
    calls.push_back(std::to_string(channel) + "/" + std::to_string(level) + ":" + text);
  }
  using Logger::sendMessage;
  void newline(LoggingChannel channel, OutputChannel::VerbosityLevel) override
  {
    calls.push_back(std::to_string(channel) + ":newline");
  }
  void newlineAndFlush(LoggingChannel channel, OutputChannel::VerbosityLevel) override
  {
    calls.push_back(std::to_string(channel) + ":newline+flush");
  }
  void flushAll() override { calls.push_back("flush"); }
  std::vector<std::string> calls;
};

TEST(BufferedLogger, HandsOnTheMessagesInTheirOrderWithTheirCounts)
{
  auto target = std::make_shared<RecordingLogger>();
  BufferedLogger log(target);
  log.sendMessage(0, OutputChannel::STANDARD, ".");
  log.flushAll();
  log.sendMessage(0, OutputChannel::STANDARD, ".");
  log.sendMessage(0, OutputChannel::ERROR, "failed\n");
  log.newline(0, OutputChannel::ERROR);
  log.sendMessage(2, OutputChannel::STANDARD, "other channel");
  log.newlineAndFlush(3, OutputChannel::STANDARD);
  log.incrementRhsCalls();
  log.incrementJacCalls();
  log.incrementJacCalls();
  // Nothing reaches the target before the hand-over; the logger counts what it kept.
  EXPECT_TRUE(target->calls.empty());
  EXPECT_EQ(target->getRhsCalls(), 0);
  EXPECT_EQ(log.getJacCalls(), 2);
  log.handOver();
  EXPECT_EQ(target->getRhsCalls(), 1);
  EXPECT_EQ(target->getJacCalls(), 2);
  EXPECT_EQ(log.getJacCalls(), 2);
  const std::vector<std::string> expected = {"0/2:..", "0/3:failed\n", "0:newline", "2/2:other channel",
                                             "3:newline+flush", "flush"};
  EXPECT_EQ(target->calls, expected);
  // A second hand-over sends only what came since; discard forgets.
  target->calls.clear();
  log.sendMessage(0, OutputChannel::STANDARD, "|");
  log.handOver();
  EXPECT_EQ(target->calls, std::vector<std::string>{"0/2:|"});
  log.sendMessage(0, OutputChannel::STANDARD, "dropped");
  log.incrementRhsCalls();
  log.discard();
  log.handOver();
  EXPECT_EQ(target->calls, std::vector<std::string>{"0/2:|"});
  EXPECT_EQ(target->getRhsCalls(), 1);
}

} // namespace
