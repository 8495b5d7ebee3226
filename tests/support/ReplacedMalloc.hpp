// Counts the C allocations of the calling thread (malloc, calloc, realloc, the aligned forms) by
// defining them in the executable, so that every shared library loaded with it calls these
// (glibc lets a program replace its allocator this way). Eigen's and SuiteSparse's storage come
// from here; operator new does too when ReplacedAllocation.hpp is included beside it. Include it
// in exactly one source file of an executable of its own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void __libc_free(void* p) noexcept;
}

namespace alloctest {
// C allocations (and reallocations) made by the calling thread so far.
inline thread_local long mallocs = 0;
} // namespace alloctest

extern "C" {
void* malloc(std::size_t size) noexcept
{
  ++alloctest::mallocs;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept
{
  ++alloctest::mallocs;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept
{
  ++alloctest::mallocs;
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept
{
  ++alloctest::mallocs;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
  ++alloctest::mallocs;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) noexcept
{
  ++alloctest::mallocs;
  *p = __libc_memalign(alignment, size);
  return *p != nullptr ? 0 : 12; // ENOMEM
}
void free(void* p) noexcept { __libc_free(p); }
}
