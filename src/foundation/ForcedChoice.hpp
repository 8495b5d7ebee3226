#pragma once

#include <utility>

namespace utils
{
// Forces, on the calling thread and while it lives, a choice that the code otherwise makes by itself
// (Kind::Automatic); tests and benchmarks compare the ways. Each Kind defines slot() in one source
// file of the library, so that the library and its callers share the thread's choice.
template <class Kind>
class ForcedChoiceScope
{
public:
  explicit ForcedChoiceScope(Kind kind) : m_outer(std::exchange(slot(), kind)) {}
  ~ForcedChoiceScope() { slot() = m_outer; }
  ForcedChoiceScope(ForcedChoiceScope const&) = delete;
  ForcedChoiceScope& operator=(ForcedChoiceScope const&) = delete;

  // The kind forced on this thread (Automatic: none).
  static Kind forced() { return slot(); }

private:
  static Kind& slot();
  Kind m_outer;
};
} // namespace utils
