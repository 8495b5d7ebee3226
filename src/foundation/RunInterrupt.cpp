#include "foundation/RunInterrupt.hpp"

namespace utils
{
namespace
{
thread_local InterruptState t_state;
// Scopes and followers alive on all threads: while there are none, a poll reads nothing else.
std::atomic<int> g_watching{0};

// The scope that the run on this thread follows: its own, else the one of the thread it works for.
const InterruptScope* currentScope()
{
  return t_state.owned != nullptr ? t_state.owned : t_state.followed;
}
} // namespace

InterruptScope::InterruptScope(Check check, void* context)
    : m_check(check), m_context(context), m_previous(t_state)
{
  t_state = {this, nullptr};
  g_watching.fetch_add(1, std::memory_order_relaxed);
}

InterruptScope::~InterruptScope()
{
  t_state = m_previous;
  g_watching.fetch_sub(1, std::memory_order_relaxed);
}

bool InterruptScope::ask()
{
  if (interrupted()) {
    return true;
  }
  if (m_check == nullptr || !m_check(m_context)) {
    return false;
  }
  m_interrupted.store(true, std::memory_order_relaxed);
  return true;
}

void pollInterrupt()
{
  if (g_watching.load(std::memory_order_relaxed) == 0) {
    return;
  }
  const InterruptState& state = t_state;
  if (state.owned != nullptr ? state.owned->ask() : state.followed != nullptr && state.followed->interrupted()) {
    throw RunInterrupted();
  }
}

bool runInterrupted()
{
  const InterruptScope* scope = currentScope();
  return scope != nullptr && scope->interrupted();
}

void noteInterrupt()
{
  if (t_state.owned != nullptr) {
    t_state.owned->ask();
  }
}

const InterruptScope* followedByHandedOutWork() { return currentScope(); }

InterruptFollower::InterruptFollower(const InterruptScope* scope) : m_previous(t_state)
{
  t_state = {nullptr, scope};
  g_watching.fetch_add(1, std::memory_order_relaxed);
}

InterruptFollower::~InterruptFollower()
{
  t_state = m_previous;
  g_watching.fetch_sub(1, std::memory_order_relaxed);
}
} // namespace utils
