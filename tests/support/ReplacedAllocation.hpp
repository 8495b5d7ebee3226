// Replaces the global allocation functions with counting ones that can be told to fail. Include
// it in exactly one source file of an executable of its own: every allocation of that executable
// goes through it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloctest {
// Allocations made by the calling thread so far.
inline thread_local long allocations = 0;
// -1: never fail; n >= 0: the n-th allocation from now on (0: the next) throws std::bad_alloc.
inline thread_local long allocationsUntilFailure = -1;
// The largest size asked for by the calling thread since it was last set.
inline thread_local std::size_t largestAllocation = 0;
} // namespace alloctest

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
  ++alloctest::allocations;
  if (size > alloctest::largestAllocation) {
    alloctest::largestAllocation = size;
  }
  if (alloctest::allocationsUntilFailure == 0) {
    alloctest::allocationsUntilFailure = -1;
    throw std::bad_alloc();
  }
  if (alloctest::allocationsUntilFailure > 0) {
    --alloctest::allocationsUntilFailure;
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
