#pragma once

// A few threads that run the tasks of one batch side by side. The pool starts its threads when it
// is made and ends them when it goes; between batches they wait. One batch at a time: run() is
// called by one thread (the pool's owner), which takes part in the batch itself. The tasks follow
// the interrupt check of that thread (utils::InterruptScope): a run that is to stop stops on every
// thread of the batch.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils
{
class InterruptScope;
}

class WorkerPool
{
public:
  // Starts a thread that runs body (std::thread by default); it throws when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // threads: how many threads work on a batch, the caller's included (so threads - 1 are started).
  // A thread that cannot be started leaves the pool with the threads started before it (the
  // caller's at least); shortfall() says so.
  explicit WorkerPool(unsigned threads, ThreadStarter start = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(m_workers.size()) + 1u; }
  // Empty when every thread asked for was started, else which one could not be and why ("could not
  // start worker thread 3 of 7 (Resource temporarily unavailable): working on 3 threads; lower
  // RUVO_THREADS").
  const std::string& shortfall() const { return m_shortfall; }

  // Calls task(i) once for every i in [0, count), in no particular order and on any of the pool's
  // threads, and returns when all calls have returned: a thread that wakes late finds the batch
  // done and is not waited for. The task must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

private:
  void work();
  // Takes the tasks of batch `batch` (the low 32 bits of its number) one after the other while it
  // has any left.
  void takeTasks(std::uint32_t batch, std::size_t count, const std::function<void(std::size_t)>& task);

  std::vector<std::thread> m_workers;
  std::string m_shortfall;
  std::mutex m_lock;
  std::condition_variable m_start;
  std::condition_variable m_done;
  const std::function<void(std::size_t)>* m_task = nullptr;
  const utils::InterruptScope* m_interrupt = nullptr;
  std::size_t m_count = 0;
  // The batch's number (high 32 bits) and its next task (low 32 bits): a thread takes a task only
  // of the batch it woke for.
  std::atomic<std::uint64_t> m_ticket{0};
  std::atomic<std::size_t> m_finished{0};
  unsigned long m_batch = 0;
  bool m_stop = false;
};

// The number of threads a run may use for work that splits: RUVO_THREADS when it is set (1: no
// extra threads), otherwise the number of cores the process may run on. std::invalid_argument
// naming the variable and its value when RUVO_THREADS is not a whole number from 1 to 1024.
unsigned configuredThreads();

// The number of cores the process may run on (at least 1).
unsigned availableCores();

// The threads for a pool with at most `work` tasks in a batch: wanted, but no more than there are
// tasks or cores, and at least 1.
unsigned poolThreads(std::size_t work, unsigned wanted);
