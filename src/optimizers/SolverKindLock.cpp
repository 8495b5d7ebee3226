/*
 * Maps each solver kind to one process-wide recursive mutex, created on first use, and holds it
 * for the lifetime of a SolverKindLock.
 */
#include "optimizers/SolverKindLock.hpp"

namespace
{
std::recursive_mutex& mutexOf(SolverKind kind)
{
  static std::recursive_mutex snopt;
  static std::recursive_mutex npsol;
  static std::recursive_mutex filterSqp;
  switch (kind) {
  case SolverKind::SNOPT:
    return snopt;
  case SolverKind::NPSOL:
    return npsol;
  case SolverKind::FILTER_SQP:
    break;
  }
  return filterSqp;
}
} // namespace

SolverKindLock::SolverKindLock(SolverKind kind) : m_lock(mutexOf(kind)) {}
