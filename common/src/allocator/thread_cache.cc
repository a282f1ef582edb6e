#include "sollan_common/allocator/thread_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace sollan_common::allocator {

namespace {

constexpr std::size_t kGranule = ThreadCache::kGranule;

std::size_t usable_size(void* block) {
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

// The class whose blocks can hold `size` bytes: blocks of class c hold at least c granules.
std::size_t class_for_request(std::size_t size) {
  return size == 0 ? 1 : (size + kGranule - 1) / kGranule;
}

// The largest class whose requests a block of `usable` bytes can hold.
std::size_t class_of_block(std::size_t usable) {
  return usable / kGranule;
}

std::uint32_t capacity_of(std::size_t size_class) {
  return static_cast<std::uint32_t>(ThreadCache::kCachedBytesPerClass / (size_class * kGranule));
}

void* next_of(void* block) {
  void* next;
  std::memcpy(&next, block, sizeof next);
  return next;
}

void link(void* block, void* next) {
  std::memcpy(block, &next, sizeof next);
}

void* allocate_from_system(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* ThreadCache::allocate(std::size_t size) {
  if (size > kLargestCachedBytes) return allocate_from_system(size);
  const std::size_t size_class = class_for_request(size);
  FreeList& list = lists_[size_class];
  if (list.head == nullptr) return allocate_from_system(size_class * kGranule);
  void* block = list.head;
  list.head = next_of(block);
  --list.count;
  return block;
}

void ThreadCache::deallocate(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t size_class = class_of_block(usable_size(block));
  if (closed_ || size_class == 0 || size_class > kClasses) {
    std::free(block);
    return;
  }
  FreeList& list = lists_[size_class];
  if (list.count == capacity_of(size_class)) {
    std::free(block);
    return;
  }
  link(block, list.head);
  list.head = block;
  ++list.count;
}

void ThreadCache::close() noexcept {
  closed_ = true;
  for (FreeList& list : lists_) {
    while (list.head != nullptr) {
      void* block = list.head;
      list.head = next_of(block);
      std::free(block);
    }
    list.count = 0;
  }
}

std::size_t ThreadCache::kept_for(std::size_t size) const {
  return size > kLargestCachedBytes ? 0 : lists_[class_for_request(size)].count;
}

}  // namespace sollan_common::allocator
