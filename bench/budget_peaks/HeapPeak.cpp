// The bytes this process holds in malloc'd blocks, and their peak since the last reset: malloc and
// its relatives are replaced by counting wrappers around glibc's own, so that every allocation of
// the run (C++ containers, Ipopt, the models) is seen, touched or not.
#include "HeapPeak.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace
{
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void counted(void* pointer)
{
  if (pointer == nullptr) {
    return;
  }
  const auto now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
                   static_cast<std::int64_t>(malloc_usable_size(pointer));
  auto seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void released(void* pointer)
{
  if (pointer != nullptr) {
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
  }
}
} // namespace

extern "C" {
void* malloc(std::size_t size)
{
  void* p = __libc_malloc(size);
  counted(p);
  return p;
}

void* calloc(std::size_t count, std::size_t size)
{
  void* p = __libc_calloc(count, size);
  counted(p);
  return p;
}

void* realloc(void* pointer, std::size_t size)
{
  const auto before = pointer != nullptr ? static_cast<std::int64_t>(malloc_usable_size(pointer)) : 0;
  void* p = __libc_realloc(pointer, size);
  if (p != nullptr || size == 0) {
    live.fetch_sub(before);
    counted(p);
  }
  return p;
}

void free(void* pointer)
{
  released(pointer);
  __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size)
{
  void* p = __libc_memalign(alignment, size);
  counted(p);
  return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
  void* p = memalign(alignment, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
}

namespace bench
{
void resetHeapPeak() { peak.store(live.load()); }

double heapMegabytes() { return static_cast<double>(live.load()) / 1e6; }

double heapPeakMegabytes() { return static_cast<double>(peak.load()) / 1e6; }
} // namespace bench
