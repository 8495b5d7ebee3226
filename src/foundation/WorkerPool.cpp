/*
 * Runs batches of indexed tasks on a fixed set of threads plus the caller. run() publishes a batch
 * under the mutex and wakes the workers; then caller and workers draw task numbers from one atomic
 * ticket until none are left. A second atomic counts finished tasks, and whoever finishes the last
 * one wakes the caller. The free functions at the end work out how many threads to ask for.
 */
#include "foundation/WorkerPool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/RunInterrupt.hpp"

namespace
{
// How often a caller whose run can be interrupted asks its check while the others work.
constexpr std::chrono::milliseconds kInterruptCheckPeriod{50};
// The task bits of the ticket.
constexpr std::uint64_t kTaskMask = 0xffffffffu;
} // namespace

WorkerPool::WorkerPool(unsigned threads, ThreadStarter start)
{
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  m_workers.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    // When start number i fails, i workers and the caller remain. With threads = 8 and a failure
    // at i = 2 the message speaks of worker thread 3 of 7 and of working on 3 threads.
    try {
      if (start) {
        m_workers.push_back(start([this] { work(); }));
      } else {
        m_workers.emplace_back([this] { work(); });
      }
    } catch (const std::exception& e) {
      // The threads started so far (the caller's at least) do the work.
      m_shortfall = "could not start worker thread " + std::to_string(i + 1) + " of " + std::to_string(extra) +
                    " (" + e.what() + "): working on " + std::to_string(i + 1) + " thread" + (i == 0 ? "" : "s") +
                    "; lower RUVO_THREADS";
      break;
    } catch (...) {
      {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread ends the program, so the workers started so far are stopped and joined here.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
      }
      m_start.notify_all();
      for (std::thread& worker : m_workers) {
        worker.join();
      }
      throw;
    }
  }
}

WorkerPool::~WorkerPool()
{
  {
    // Set under the lock, so that a worker between testing its condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_start.notify_all();
  for (std::thread& worker : m_workers) {
    worker.join();
  }
}

void WorkerPool::takeTasks(std::uint32_t batch, std::size_t count, const std::function<void(std::size_t)>& task)
{
  std::uint64_t ticket = m_ticket.load(std::memory_order_acquire);
  for (;;) {
    // The high half names the batch: a worker that woke for an older batch sees another number and
    // leaves. Batch 3 with next task 5 reads 0x0000000300000005.
    if ((ticket >> 32) != batch || (ticket & kTaskMask) >= count) {
      return;
    }
    // A failed exchange reloads ticket, so batch and range are tested again before the next try.
    // The increment cannot carry into the batch number, since the task number is below count and
    // run() keeps count within 32 bits.
    if (!m_ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      continue;
    }
    task(static_cast<std::size_t>(ticket & kTaskMask));
    // fetch_add returns the old value, so exactly one thread of the batch sees the total reach
    // count.
    if (m_finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      // The caller waits under the lock: taking it orders this wake-up after its check.
      { const std::lock_guard<std::mutex> guard(m_lock); }
      m_done.notify_all();
    }
    ticket = m_ticket.load(std::memory_order_acquire);
  }
}

void WorkerPool::work()
{
  unsigned long seen = 0;
  for (;;) {
    const utils::InterruptScope* interrupt = nullptr;
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_start.wait(guard, [&] { return m_stop || m_batch != seen; });
      if (m_stop) {
        return;
      }
      // A worker that slept through several batches goes straight to the latest one.
      seen = m_batch;
      interrupt = m_interrupt;
      task = m_task;
      count = m_count;
    }
    // A batch already done (task then null) leaves nothing to take.
    if (task != nullptr) {
      const utils::InterruptFollower follower(interrupt);
      takeTasks(static_cast<std::uint32_t>(seen), count, *task);
    }
  }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task)
{
  if (count == 0) {
    return;
  }
  // Handled on the calling thread alone: no workers, nothing to share, or more tasks than the
  // ticket's low half can number.
  if (m_workers.empty() || count == 1 || count > kTaskMask) {
    for (std::size_t i = 0; i < count; ++i) {
      task(i);
    }
    return;
  }
  // Fetched on the calling thread, whose interrupt scope the workers are to follow.
  const utils::InterruptScope* interrupt = utils::followedByHandedOutWork();
  std::uint32_t batch = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_task = &task;
    m_count = count;
    m_interrupt = interrupt;
    m_finished.store(0, std::memory_order_relaxed);
    ++m_batch;
    batch = static_cast<std::uint32_t>(m_batch);
    // Stored last and with release order: a thread that reads the new ticket also sees the
    // finished count back at zero. The low half starts at task 0.
    m_ticket.store(static_cast<std::uint64_t>(batch) << 32, std::memory_order_release);
  }
  m_start.notify_all();
  takeTasks(batch, count, task);
  std::unique_lock<std::mutex> guard(m_lock);
  const auto finished = [&] { return m_finished.load(std::memory_order_acquire) == count; };
  if (interrupt == nullptr) {
    m_done.wait(guard, finished);
  } else {
    // The workers poll the caller's scope; the caller keeps asking its check meanwhile, so that
    // they stop at their next boundary when the run is to stop.
    while (!m_done.wait_for(guard, kInterruptCheckPeriod, finished)) {
      // The lock is dropped during the check, so that workers can wake up or report the end of the
      // batch meanwhile.
      guard.unlock();
      utils::noteInterrupt();
      guard.lock();
    }
  }
  // Both pointers refer to things of the caller that may be gone after the return; a worker waking
  // late finds null and goes back to waiting.
  m_task = nullptr;
  m_interrupt = nullptr;
}

unsigned configuredThreads()
{
  constexpr unsigned limit = 1024;
  if (const char* text = std::getenv("RUVO_THREADS"); text != nullptr) {
    const std::string value(text);
    // strtol sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // The whole text must be consumed: "8x" stops at the x and is refused, as is an empty value or
    // one that overflows.
    const bool whole = !value.empty() && end != nullptr && *end == '\0' && errno == 0;
    if (!whole || n < 1 || n > static_cast<long>(limit)) {
      throw std::invalid_argument("The environment variable RUVO_THREADS must be a whole number of threads from 1 to " +
                                  std::to_string(limit) + "; it is '" + value + "'.");
    }
    return static_cast<unsigned>(n);
  }
  return availableCores();
}

unsigned availableCores()
{
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The affinity mask leaves out cores the process is barred from, which hardware_concurrency()
  // may count; that call, which may return 0, is the fallback.
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0) {
    const int n = CPU_COUNT(&cores);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1u;
}

unsigned poolThreads(std::size_t work, unsigned wanted)
{
  // With 16 cores, work = 3 and wanted = 8 give 3 threads; work = 0 still gives 1.
  const std::size_t cap = std::min<std::size_t>({work, static_cast<std::size_t>(availableCores()), wanted});
  return static_cast<unsigned>(std::max<std::size_t>(cap, 1));
}
