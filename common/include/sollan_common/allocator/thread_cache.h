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
// `kLargestCachedBytes` go to the C allocator.
//
// That filing relies on the C allocator's promise that the bytes `malloc_usable_size` (`malloc_size` on
// macOS) reports beyond a request are the program's to use: a block made for 40 bytes may be handed out
// again for a request of 48. glibc, jemalloc and macOS keep it. AddressSanitizer's allocator reports the
// requested size, so there a block is only handed out for requests that it was made for.
//
// Bounds: a thread keeps at most `kKeptBytesPerThread` (2 MiB) in all and a size class at most
// `kCachedBytesPerClass`; the depot holds at most `kDepotBytes`. Kept blocks are counted at the most their
// class can hold (a granule more than the class's size), so the bounds cover their usable bytes. A block
// that would pass a bound makes room first, in one class: its own when its class is full, the one that keeps
// the most bytes when the thread's bound refuses it. That class's list goes to the depot, or, when the depot
// refuses it, at most `kFreedPerCall` of its blocks go back to the C allocator. No call frees more.
//
// A free block holds the link to the next one in its first word, masked with the block's 4 KiB page and with
// the bits below the blocks' alignment set (that of `std::max_align_t`: 16 on Linux, which the figures here
// assume). Popping a block, to hand it out or to free it, checks that the link decodes to an aligned
// address, null exactly in the list's last block, and ends the process otherwise: a write into a freed block
// (a use after free) is caught there instead of surfacing later as a wild pointer somewhere else.
// Exactly what is caught: only the first word is watched. A value there that is not 15 mod 16 decodes
// misaligned (zero, a pointer, a small count, most text). One that is 15 mod 16, as every free block's link
// is, is caught only where it moves the list's end: in a block that has a successor, the end-of-list link of
// a block of the same page; in a list's last block, anything but that link. So a link copied from a block of
// the same page passes unless it moves the end, and one copied from another page passes everywhere but in a
// list's last block.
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
inline constexpr std::size_t kKeptBytesPerThread = 2 * 1024 * 1024;
inline constexpr std::size_t kFreedPerCall = 32;
inline constexpr std::size_t kDepotBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kDepotListsPerClass = 4;

// The bytes that a block of the C allocator can hold: at least as many as were asked for. A cache files a
// block by them.
std::size_t usable_size(void* block);

namespace detail {

inline constexpr std::size_t kClasses = kLargestCachedBytes / kGranule;

// Free blocks of one size class; each holds the (mangled) link to the next one in its first bytes.
struct FreeList {
  void* head = nullptr;
  std::uint32_t count = 0;
};

// The bytes a kept block of `size_class` is counted at: more than any block filed under it can hold.
constexpr std::size_t counted_bytes(std::size_t size_class) { return (size_class + 1) * kGranule; }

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
  // A list of `size_class` counted at no more than `room` bytes; empty when none is held.
  detail::FreeList take(std::size_t size_class, std::size_t room);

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
  // What all kept blocks are counted at; never above `kKeptBytesPerThread`.
  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  // Makes room in `size_class`: its list goes to the depot, or a batch of it is freed.
  void shed(std::size_t size_class) noexcept;
  // The class whose list is counted at the most bytes.
  std::size_t fullest_class() const noexcept;

  BlockDepot* depot_;
  std::array<detail::FreeList, detail::kClasses + 1> lists_{};  // by size class; class 0 is never used
  std::size_t kept_bytes_ = 0;                                  // what `lists_` are counted at
  bool closed_ = false;
};

}  // namespace sollan_common::allocator
