#pragma once
// A cache of small freed blocks, kept by one thread in front of the C allocator. The runtime's workers
// often free on one thread what another made (a call's coroutine frames and handlers, made where the call
// started and freed where its answer arrived). The C allocator gives such a block back to the heap of the
// thread that made it, under that heap's lock, as soon as its own small per-thread cache is full, so at
// high call rates the workers sleep on each other's heap locks. A block freed into a `ThreadCache` stays
// with the thread that freed it, for that thread's next allocation of its size, whoever made it.
//
// Every block is the C allocator's own: a block of `allocate` may be released with `std::free`, and a
// block of `std::malloc` may be given to `deallocate`. A block is filed under the largest size class that
// its usable size covers, so it is only ever handed out for a request it can hold. Requests above
// `kLargestCachedBytes` go to the C allocator, and a size class keeps at most `kCachedBytesPerClass`;
// what does not fit is freed at once.
//
// States: open (keeps what is freed into it) -> closed (`close` freed what it kept; from then on every
// block goes straight back to the C allocator). A cache is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sollan_common::allocator {

class ThreadCache {
 public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargestCachedBytes = 4096;
  static constexpr std::size_t kCachedBytesPerClass = 64 * 1024;

  // Trivially destructible, so that a thread-local cache can still be reached from other thread-local
  // destructors once it is closed; its owner closes it.
  constexpr ThreadCache() = default;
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
  static constexpr std::size_t kClasses = kLargestCachedBytes / kGranule;

  // Kept blocks of one size class; each holds the next one in its first bytes.
  struct FreeList {
    void* head = nullptr;
    std::uint32_t count = 0;
  };

  std::array<FreeList, kClasses + 1> lists_{};  // by size class; class 0 is never used
  bool closed_ = false;
};

}  // namespace sollan_common::allocator
