// The worker pool runs every task of a batch exactly once, on its threads and the caller's, batch
// after batch, and its tasks follow the interrupt check of the caller's thread; the buffered logger
// hands its messages on in the order they came, with the evaluations it counted.
#include "foundation/BufferedLogger.hpp"
#include "foundation/RunInterrupt.hpp"
#include "foundation/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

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
  std::atomic<int> arrived{0};
  std::mutex idsLock;
  std::set<std::thread::id> ids;
  pool.run(3, [&](std::size_t) {
    {
      std::lock_guard<std::mutex> guard(idsLock);
      ids.insert(std::this_thread::get_id());
    }
    arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(arrived.load(), 3);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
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
  for (std::size_t tasks : {std::size_t{1}, std::size_t{3}, std::size_t{12}}) {
    WorkerPool pool(4);
    CountingCheck check(3);
    // Each task polls until it is interrupted (its polls when it was), for 2 s at most.
    std::vector<int> interruptedAt(tasks, -1);
    {
      const utils::InterruptScope scope(&CountingCheck::ask, &check);
      pool.run(tasks, [&](std::size_t k) {
        for (int poll = 0; poll < 20000; ++poll) {
          if (pollThrows()) {
            interruptedAt[k] = poll;
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
      EXPECT_TRUE(scope.interrupted());
    }
    for (std::size_t k = 0; k < tasks; ++k) {
      EXPECT_GE(interruptedAt[k], 0) << tasks << " tasks: task " << k << " was not interrupted";
    }
    // Asked on the caller's thread only, and no more once it said so.
    EXPECT_FALSE(check.fromOtherThread.load()) << tasks;
    EXPECT_EQ(check.asked.load(), 3) << tasks;

    // The next batch, with no check on the caller's thread, is not interrupted on any thread.
    std::vector<std::atomic<int>> throwing(tasks);
    pool.run(tasks, [&](std::size_t k) { throwing[k] = pollThrows() ? 1 : 0; });
    for (std::size_t k = 0; k < tasks; ++k) {
      EXPECT_EQ(throwing[k].load(), 0) << tasks << " tasks: task " << k;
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
