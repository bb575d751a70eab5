// SPDX-License-Identifier: MIT
#include "alloc_limit.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

// The linker's --wrap sends every malloc and free of the test binary's own
// objects (the library's included) here, and __real_* to the C library.
extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* p);

namespace {
std::atomic<std::size_t> g_max{std::numeric_limits<std::size_t>::max()};

// The state of the one FailNth alive. Only touched while armed, by the thread
// that armed it; the array lets the hooks track allocations without allocating.
constexpr std::size_t kTracked = 1 << 14;
struct Sweep {
  std::atomic<bool> armed{false};
  std::size_t nth = 0;
  std::size_t count = 0;
  bool fired = false;
  bool overflow = false;
  std::size_t live_count = 0;
  void* live[kTracked];
};
Sweep g_sweep;
thread_local int t_unwatched = 0;

bool watching() { return g_sweep.armed.load(std::memory_order_relaxed) && t_unwatched == 0; }

void remember(void* p) {
  if (g_sweep.live_count == kTracked) {
    g_sweep.overflow = true;
    return;
  }
  g_sweep.live[g_sweep.live_count++] = p;
}

void forget(void* p) {
  void** const end = g_sweep.live + g_sweep.live_count;
  void** const at = std::find(g_sweep.live, end, p);
  if (at == end) return;  // allocated before the sweep began
  *at = end[-1];
  --g_sweep.live_count;
}

void* allocate(std::size_t size) {
  if (size > g_max.load(std::memory_order_relaxed)) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  if (!watching()) return __real_malloc(size);
  if (++g_sweep.count == g_sweep.nth) {
    g_sweep.fired = true;
    return nullptr;
  }
  void* p = __real_malloc(size);
  if (p != nullptr) remember(p);
  return p;
}

extern "C" void __wrap_free(void* p) {
  if (p != nullptr && watching()) forget(p);
  __real_free(p);
}

namespace alloc_limit {
Limit::Limit(std::size_t max_bytes) : previous_(g_max.exchange(max_bytes)) {}
Limit::~Limit() { g_max.store(previous_); }

FailNth::FailNth(std::size_t nth) {
  g_sweep.nth = nth;
  g_sweep.count = 0;
  g_sweep.fired = false;
  g_sweep.overflow = false;
  g_sweep.live_count = 0;
  g_sweep.armed.store(true);
}
FailNth::~FailNth() { g_sweep.armed.store(false); }
bool FailNth::fired() const { return g_sweep.fired; }
std::size_t FailNth::live() const {
  if (g_sweep.overflow) {
    std::fprintf(stderr, "alloc_limit: more than %zu live allocations, cannot track\n", kTracked);
    std::abort();
  }
  return g_sweep.live_count;
}

Unwatched::Unwatched() { ++t_unwatched; }
Unwatched::~Unwatched() { --t_unwatched; }
}  // namespace alloc_limit

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too, so that every allocation of the test binary comes
// from the same allocator as the delete that releases it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
