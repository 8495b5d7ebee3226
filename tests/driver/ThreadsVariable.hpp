#pragma once

// The number of threads of the runs in a scope.

#include <cstdlib>
#include <string>

namespace dtest
{
// Sets RUVO_THREADS for the scope; the variable is read once per run.
class ThreadsVariable
{
public:
  explicit ThreadsVariable(const std::string& value) { setenv("RUVO_THREADS", value.c_str(), 1); }
  ~ThreadsVariable() { unsetenv("RUVO_THREADS"); }
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;
};
} // namespace dtest
