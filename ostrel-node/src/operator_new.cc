// The add-on's own global allocation functions: what its code allocates with `new` (and, through them, the
// runtime's coroutine frames and handlers) goes through a cache of the calling thread. They stay inside the
// add-on (its exports are only the module entry points), so Node.js and other add-ons keep their own.
// Over-aligned allocations keep the standard library's functions.

#include <cstddef>
#include <new>

#include "sollan_common/allocator/thread_cache.h"

namespace {

using sollan_common::allocator::BlockDepot;
using sollan_common::allocator::ThreadCache;

// Never destroyed: threads may still free while the process exits.
union ProcessDepot {
  constexpr ProcessDepot() : depot() {}
  ~ProcessDepot() {}
  BlockDepot depot;
};
constinit ProcessDepot process;

constinit thread_local ThreadCache cache(process.depot);

// Closes the thread's cache when the thread ends. Other thread-local destructors may still free after it:
// the closed cache, which is never destroyed, then frees at once.
struct ClosesCacheAtThreadExit {
  ~ClosesCacheAtThreadExit() { cache.close(); }
};
thread_local ClosesCacheAtThreadExit closes_cache_at_thread_exit;

ThreadCache& this_thread_cache() noexcept {
  (void)closes_cache_at_thread_exit;  // registers the closing with the thread's first allocation
  return cache;
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return this_thread_cache().allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return this_thread_cache().allocate(size);
}
void* operator new[](std::size_t size) {
  return this_thread_cache().allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}

void operator delete(void* block) noexcept {
  this_thread_cache().deallocate(block);
}
void operator delete[](void* block) noexcept {
  this_thread_cache().deallocate(block);
}
void operator delete(void* block, std::size_t) noexcept {
  this_thread_cache().deallocate(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  this_thread_cache().deallocate(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  this_thread_cache().deallocate(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  this_thread_cache().deallocate(block);
}
