#pragma once

// A few threads that run the tasks of one batch side by side. The pool starts its threads when it
// is made and ends them when it goes; between batches they wait. One batch at a time: run() is
// called by one thread (the pool's owner), which takes part in the batch itself. The tasks follow
// the interrupt check of that thread (utils::InterruptScope): a run that is to stop stops on every
// thread of the batch.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils
{
class InterruptScope;
}

class WorkerPool
{
public:
  // threads: how many threads work on a batch, the caller's included (so threads - 1 are started).
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(m_workers.size()) + 1u; }

  // Calls task(i) once for every i in [0, count), in no particular order and on any of the pool's
  // threads, and returns when all calls have returned. The task must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

private:
  void work();
  void takeTasks();

  std::vector<std::thread> m_workers;
  std::mutex m_lock;
  std::condition_variable m_start;
  std::condition_variable m_done;
  const std::function<void(std::size_t)>* m_task = nullptr;
  const utils::InterruptScope* m_interrupt = nullptr;
  std::size_t m_count = 0;
  std::atomic<std::size_t> m_next{0};
  unsigned long m_batch = 0;
  unsigned m_busy = 0;
  bool m_stop = false;
};

// The number of threads a run may use for work that splits: RUVO_THREADS when it is set (1: no
// extra threads), otherwise the number of cores the process may run on. std::invalid_argument
// naming the variable and its value when RUVO_THREADS is not a whole number from 1 to 1024.
unsigned configuredThreads();
