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

using detail::FreeList;
using detail::kClasses;

// The class whose blocks can hold `size` bytes: blocks of class c hold at least c granules.
std::size_t class_for_request(std::size_t size) {
  return size == 0 ? 1 : (size + kGranule - 1) / kGranule;
}

// The largest class whose requests a block of `usable` bytes can hold.
std::size_t class_of_block(std::size_t usable) {
  return usable / kGranule;
}

std::uint32_t capacity_of(std::size_t size_class) {
  return static_cast<std::uint32_t>(kCachedBytesPerClass / (size_class * kGranule));
}

std::size_t bytes_of(std::size_t size_class, const FreeList& list) {
  return list.count * size_class * kGranule;
}

void* next_of(void* block) {
  void* next;
  std::memcpy(&next, block, sizeof next);
  return next;
}

void push(FreeList& list, void* block) {
  std::memcpy(block, &list.head, sizeof list.head);
  list.head = block;
  ++list.count;
}

void* pop(FreeList& list) {
  void* block = list.head;
  list.head = next_of(block);
  --list.count;
  return block;
}

void free_all(FreeList& list) {
  while (list.head != nullptr) std::free(pop(list));
}

void* allocate_from_system(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

std::size_t usable_size(void* block) {
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

BlockDepot::~BlockDepot() {
  for (std::size_t size_class = 1; size_class <= kClasses; ++size_class) {
    for (std::size_t i = 0; i < list_counts_[size_class]; ++i) free_all(lists_[size_class][i]);
  }
}

std::size_t BlockDepot::held_bytes() const {
  const std::lock_guard lock(mutex_);
  return held_bytes_;
}

bool BlockDepot::put(std::size_t size_class, FreeList list) {
  const std::size_t bytes = bytes_of(size_class, list);
  const std::lock_guard lock(mutex_);
  std::uint8_t& count = list_counts_[size_class];
  if (count == kDepotListsPerClass || held_bytes_ + bytes > kDepotBytes) return false;
  lists_[size_class][count++] = list;
  held_bytes_ += bytes;
  return true;
}

FreeList BlockDepot::take(std::size_t size_class) {
  const std::lock_guard lock(mutex_);
  std::uint8_t& count = list_counts_[size_class];
  if (count == 0) return {};
  const FreeList list = lists_[size_class][--count];
  held_bytes_ -= bytes_of(size_class, list);
  return list;
}

void* ThreadCache::allocate(std::size_t size) {
  if (size > kLargestCachedBytes) return allocate_from_system(size);
  const std::size_t size_class = class_for_request(size);
  FreeList& list = lists_[size_class];
  // A closed cache takes nothing from the depot: it would never give it back.
  if (list.head == nullptr && !closed_) list = depot_->take(size_class);
  if (list.head == nullptr) return allocate_from_system(size_class * kGranule);
  return pop(list);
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
    if (!depot_->put(size_class, list)) free_all(list);
    list = {};
  }
  push(list, block);
}

void ThreadCache::close() noexcept {
  closed_ = true;
  for (FreeList& list : lists_) free_all(list);
}

std::size_t ThreadCache::kept_for(std::size_t size) const {
  return size > kLargestCachedBytes ? 0 : lists_[class_for_request(size)].count;
}

}  // namespace sollan_common::allocator
