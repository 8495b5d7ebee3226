#pragma once

#include <mutex>

// The solvers whose wrappers share class-wide state with the solver's plain callback routines.
enum class SolverKind
{
  SNOPT,
  NPSOL,
  FILTER_SQP
};

// Held by a wrapper of such a solver from its construction to its destruction, so that the
// class-wide state belongs to one thread's wrappers at a time: a wrapper of the same kind made on
// another thread waits until the wrappers of this one are gone. One thread may hold the lock of a
// kind more than once (a new wrapper while an old one lives).
class SolverKindLock
{
public:
  explicit SolverKindLock(SolverKind kind);

  SolverKindLock(const SolverKindLock&) = delete;
  SolverKindLock& operator=(const SolverKindLock&) = delete;

private:
  std::unique_lock<std::recursive_mutex> m_lock;
};
