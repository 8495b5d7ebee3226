#pragma once

// Stopping a run from outside it. A caller that can tell when its run should stop (the Python
// runner asks the interpreter whether a signal came) installs a check on its thread for the run's
// duration; the integrators and optimizers poll at their step and iteration boundaries, and a run
// that is to stop unwinds by RunInterrupted. On a thread without a check a poll does nothing.
// Each thread has its own check, and work that a run hands to other threads follows the check of
// the thread that handed it out; process-wide is only the number of checks alive, so that a poll
// returns at once while there is none.

#include <atomic>

namespace utils
{
// What a poll of a run that is to stop throws. Deliberately no std::exception: the handlers that
// turn a failed evaluation or step into a failed result let it pass, and those that catch
// everything pass it on.
struct RunInterrupted
{
};

class InterruptScope;

// What a thread polls: the scope it installed, or the scope of another thread that it follows.
struct InterruptState
{
  InterruptScope* owned = nullptr;
  const InterruptScope* followed = nullptr;
};

// The check of the runs on the thread that makes it, for its lifetime; the scope installed before
// comes back when it goes. Once the check has said that the run is to stop, the scope stays
// interrupted: every later poll under it throws without asking again.
class InterruptScope
{
public:
  // Whether the run is to stop. Called on the installing thread only; must not throw.
  using Check = bool (*)(void* context);
  InterruptScope(Check check, void* context);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  bool interrupted() const { return m_interrupted.load(std::memory_order_relaxed); }
  // Asks the check unless the scope is interrupted already; true when the run is to stop.
  bool ask();

private:
  Check m_check;
  void* m_context;
  std::atomic<bool> m_interrupted{false};
  InterruptState m_previous;
};

// At a step or iteration boundary: RunInterrupted when the run on this thread is to stop.
void pollInterrupt();
// Whether the run on this thread is known to stop (asks no check).
bool runInterrupted();
// Asks the check of this thread's own scope, if any, without throwing: for a thread that waits for
// work it handed to others, which stop once they see the scope interrupted.
void noteInterrupt();

// The scope that work handed out by this thread follows; empty when there is none.
const InterruptScope* followedByHandedOutWork();

// For the lifetime of a follower, polls on its thread throw once `scope` is interrupted; they
// never ask its check, which belongs to the thread that installed it.
class InterruptFollower
{
public:
  explicit InterruptFollower(const InterruptScope* scope);
  ~InterruptFollower();
  InterruptFollower(const InterruptFollower&) = delete;
  InterruptFollower& operator=(const InterruptFollower&) = delete;

private:
  InterruptState m_previous;
};
} // namespace utils
