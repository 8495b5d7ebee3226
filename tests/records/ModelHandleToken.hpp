#pragma once

// A stand-in model-object handle for record tests: it owns no model (the pointer is null) but has
// its own control block, so copies, use counts and the moment of release are observable.

#include <memory>

class GenericEso;

struct ModelHandleToken
{
  std::shared_ptr<GenericEso> handle;
  std::shared_ptr<bool> released; // becomes true when the last share of handle goes away
};

inline ModelHandleToken makeModelHandleToken()
{
  auto released = std::make_shared<bool>(false);
  std::shared_ptr<GenericEso> handle(nullptr, [released](GenericEso *) { *released = true; });
  return {handle, released};
}

// True when both pointers share one control block (or both are empty).
inline bool sameOwner(const std::shared_ptr<GenericEso> &a, const std::shared_ptr<GenericEso> &b)
{
  return !a.owner_before(b) && !b.owner_before(a);
}
