#include "sollan_common/allocator/thread_cache.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

using detail::counted_bytes;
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
  return list.count * counted_bytes(size_class);
}

// Every block of the C allocator has this alignment, so every link that decodes to anything else was
// written over.
constexpr std::uintptr_t kBlockAlignment = alignof(std::max_align_t);

// The mask of the link that `block` holds. Its low bits are set, so that the likeliest things written over a
// link, a zero, a pointer or a small count, decode misaligned. The block's page above them changes what a
// link decodes to, never its alignment: a link copied from a block of another page decodes to an address
// that is not null, which only a list's last block refuses.
std::uintptr_t link_mask(const void* block) {
  return ((reinterpret_cast<std::uintptr_t>(block) >> 12) << 4) | (kBlockAlignment - 1);
}

[[noreturn]] void corrupted_free_list() {
  // Nothing here may allocate: this runs inside the allocation functions.
  std::fputs("thread cache: a freed block was written to after it was freed (its free-list link is corrupted)\n",
             stderr);
  std::abort();
}

void push(FreeList& list, void* block) {
  const std::uintptr_t link = reinterpret_cast<std::uintptr_t>(list.head) ^ link_mask(block);
  std::memcpy(block, &link, sizeof link);
  list.head = block;
  ++list.count;
}

void* pop(FreeList& list) {
  void* block = list.head;
  std::uintptr_t link;
  std::memcpy(&link, block, sizeof link);
  link ^= link_mask(block);
  if ((link & (kBlockAlignment - 1)) != 0 || (link == 0) != (list.count == 1)) corrupted_free_list();
  list.head = reinterpret_cast<void*>(link);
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

FreeList BlockDepot::take(std::size_t size_class, std::size_t room) {
  const std::lock_guard lock(mutex_);
  std::uint8_t& count = list_counts_[size_class];
  if (count == 0 || bytes_of(size_class, lists_[size_class][count - 1]) > room) return {};
  const FreeList list = lists_[size_class][--count];
  held_bytes_ -= bytes_of(size_class, list);
  return list;
}

void* ThreadCache::allocate(std::size_t size) {
  if (size > kLargestCachedBytes) return allocate_from_system(size);
  const std::size_t size_class = class_for_request(size);
  FreeList& list = lists_[size_class];
  // A closed cache takes nothing from the depot: it would never give it back.
  if (list.head == nullptr && !closed_) {
    list = depot_->take(size_class, kKeptBytesPerThread - kept_bytes_);
    kept_bytes_ += bytes_of(size_class, list);
  }
  if (list.head == nullptr) return allocate_from_system(size_class * kGranule);
  kept_bytes_ -= counted_bytes(size_class);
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
  const auto class_full = [&] { return list.count >= capacity_of(size_class); };
  const auto fits = [&] { return !class_full() && kept_bytes_ + counted_bytes(size_class) <= kKeptBytesPerThread; };
  if (!fits()) {
    // Room comes from the class that the refusing bound is about. The thread's bound is about bytes, so it
    // takes them from the list that keeps the most: that frees the most room for one call, and the depot gets
    // a list worth its lock instead of the few blocks of whatever size was freed last.
    shed(class_full() ? size_class : fullest_class());
    // A batch of small blocks may not make room for a large one.
    if (!fits()) {
      std::free(block);
      return;
    }
  }
  push(list, block);
  kept_bytes_ += counted_bytes(size_class);
}

void ThreadCache::shed(std::size_t size_class) noexcept {
  FreeList& list = lists_[size_class];
  const std::size_t before = bytes_of(size_class, list);
  if (depot_->put(size_class, list)) {
    list = {};
  } else {
    for (std::size_t freed = 0; freed < kFreedPerCall && list.head != nullptr; ++freed) std::free(pop(list));
  }
  kept_bytes_ -= before - bytes_of(size_class, list);
}

std::size_t ThreadCache::fullest_class() const noexcept {
  std::size_t fullest = 1;
  for (std::size_t size_class = 2; size_class <= kClasses; ++size_class) {
    if (bytes_of(size_class, lists_[size_class]) > bytes_of(fullest, lists_[fullest])) fullest = size_class;
  }
  return fullest;
}

void ThreadCache::close() noexcept {
  closed_ = true;
  for (FreeList& list : lists_) free_all(list);
  kept_bytes_ = 0;
}

std::size_t ThreadCache::kept_for(std::size_t size) const {
  return size > kLargestCachedBytes ? 0 : lists_[class_for_request(size)].count;
}

}  // namespace sollan_common::allocator
