#pragma once
// A cache of small freed blocks, kept by one thread in front of the C allocator. The runtime's workers
// often free on one thread what another made (a call's coroutine frames and handlers, made where the call
// started and freed where its answer arrived). The C allocator gives such a block back to the heap of the
// thread that made it, under that heap's lock, as soon as its own small per-thread cache is full, so at
// high call rates the workers sleep on each other's heap locks. A block freed into a `ThreadCache` stays
// with the thread that freed it, for that thread's next allocation of its size, whoever made it.
//
// Some flows only go one way: a worker frees every call's hand-over that the JavaScript thread made. A
// size class that fills up therefore leaves its whole free list in a `BlockDepot` that the caches share,
// and a cache that has no block of a size takes such a list before it asks the C allocator: one lock per
// list instead of a heap lock per block.
//
// Every block is the C allocator's own: a block of `allocate` may be released with `std::free`, and a
// block of `std::malloc` may be given to `deallocate`. A block is filed under the largest size class that
// its usable size covers, so it is only ever handed out for a request it can hold. Requests above
// `kLargestCachedBytes` go to the C allocator; a size class keeps at most `kCachedBytesPerClass` and the
// depot at most `kDepotBytes`; what fits nowhere is freed.
//
// Cache states: open (keeps what is freed into it) -> closed (`close` freed what it kept; from then on
// every block goes straight back to the C allocator). A cache is used by one thread at a time; a depot by
// any number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace sollan_common::allocator {

inline constexpr std::size_t kGranule = 16;
inline constexpr std::size_t kLargestCachedBytes = 4096;
inline constexpr std::size_t kCachedBytesPerClass = 64 * 1024;
inline constexpr std::size_t kDepotBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kDepotListsPerClass = 4;

// The bytes that a block of the C allocator can hold: at least as many as were asked for. A cache files a
// block by them.
std::size_t usable_size(void* block);

namespace detail {

inline constexpr std::size_t kClasses = kLargestCachedBytes / kGranule;

// Free blocks of one size class; each holds the next one in its first bytes.
struct FreeList {
  void* head = nullptr;
  std::uint32_t count = 0;
};

}  // namespace detail

class BlockDepot {
 public:
  constexpr BlockDepot() = default;
  BlockDepot(const BlockDepot&) = delete;
  BlockDepot& operator=(const BlockDepot&) = delete;
  // Frees what it holds.
  ~BlockDepot();

  // The bytes of the blocks it holds.
  std::size_t held_bytes() const;

 private:
  friend class ThreadCache;

  // Takes `list` of `size_class` unless that would pass a bound; false then, and `list` stays the caller's.
  bool put(std::size_t size_class, detail::FreeList list);
  // A list of `size_class`; empty when none is held.
  detail::FreeList take(std::size_t size_class);

  mutable std::mutex mutex_;
  std::array<std::array<detail::FreeList, kDepotListsPerClass>, detail::kClasses + 1> lists_{};  // guarded
  std::array<std::uint8_t, detail::kClasses + 1> list_counts_{};                                 // guarded
  std::size_t held_bytes_ = 0;                                                                   // guarded
};

class ThreadCache {
 public:
  // Trivially destructible, so that a thread-local cache can still be reached from other thread-local
  // destructors once it is closed; its owner closes it.
  constexpr explicit ThreadCache(BlockDepot& depot) : depot_(&depot) {}
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // A block of at least `size` bytes, aligned for every fundamental type. Throws `std::bad_alloc`.
  void* allocate(std::size_t size);
  // Keeps `block` for a later allocation, or frees it. Null is ignored.
  void deallocate(void* block) noexcept;
  // Frees every kept block; blocks given to `deallocate` later are freed at once.
  void close() noexcept;

  // How many blocks are kept for requests of `size` bytes.
  std::size_t kept_for(std::size_t size) const;

 private:
  BlockDepot* depot_;
  std::array<detail::FreeList, detail::kClasses + 1> lists_{};  // by size class; class 0 is never used
  bool closed_ = false;
};

}  // namespace sollan_common::allocator
