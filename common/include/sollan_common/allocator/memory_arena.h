#pragma once
// Memory lent for a while out of a fixed budget (the attachments of received frames). A request names the
// sizes it needs and gets them all at once, or waits in arrival order holding nothing until the budget has
// room: two borrowers never each hold part of what the other waits for. Pieces are sized to the request
// (rounded up to a power of two of at least 64 bytes), handed out as they are, never zero-filled, and
// recycled: a returned piece stays allocated for a later request of its size, and cached pieces are freed
// only to make room for another size. Everything allocated, lent or cached, stays within the budget.
//
// A piece: lent (held by one `ArenaMemory`) -> cached in its arena when that is destroyed -> lent again,
// or freed to make room. An `ArenaMemory` moves (a moved-from one returns nothing).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sollan_common/async/semaphore.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::allocator {

class MemoryArena;

class [[nodiscard]] ArenaMemory {
 public:
  ArenaMemory() = default;
  ArenaMemory(ArenaMemory&& other) noexcept;
  ArenaMemory& operator=(ArenaMemory&& other) noexcept;
  ArenaMemory(const ArenaMemory&) = delete;
  ArenaMemory& operator=(const ArenaMemory&) = delete;
  ~ArenaMemory() { give_back(); }

  // Exactly the bytes asked for, holding whatever the piece's previous borrower left there.
  std::span<std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  friend class MemoryArena;
  void give_back() noexcept;

  std::uint8_t* data_ = nullptr;  // owned: back to the arena, or freed with it
  std::size_t size_ = 0;
  async::SemaphorePermit permit_;  // the piece's cost, of the budget
  std::shared_ptr<MemoryArena> arena_;
};

class MemoryArena : public std::enable_shared_from_this<MemoryArena> {
 public:
  static std::shared_ptr<MemoryArena> create(std::size_t capacity);
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;
  ~MemoryArena();

  // The budget, in bytes.
  std::size_t capacity() const noexcept { return capacity_; }
  // What pieces of these sizes take of the budget; a piece of 0 bytes takes nothing.
  static std::size_t cost(std::span<const std::size_t> sizes);
  // Of the budget, what is not lent now.
  std::size_t available() const { return budget_.available_permits(); }
  // The bytes allocated now, lent or cached: never more than the capacity.
  std::size_t allocated() const { return cache_.lock()->held; }

  // One piece per size, in order, all at once: waits behind earlier requests until their cost is free.
  // Cancelled while it waits, it takes nothing. A request costing more than the capacity could never
  // succeed and panics: callers check `cost` first.
  boost::asio::awaitable<std::vector<ArenaMemory>> allocate(std::vector<std::size_t> sizes);
  // The same pieces, only if they can be had now without passing anyone who waits; none otherwise, also
  // for a request that could never succeed.
  std::optional<std::vector<ArenaMemory>> try_allocate(std::vector<std::size_t> sizes);

 private:
  friend class ArenaMemory;
  static constexpr std::size_t kSmallest = 64;
  static constexpr std::size_t kClasses = 48;  // sizes 64 << 0 ... 64 << 47

  explicit MemoryArena(std::size_t capacity) : budget_(capacity), capacity_(capacity) {}

  static std::size_t piece_size(std::size_t size);
  std::vector<ArenaMemory> take(std::vector<std::size_t> sizes, async::SemaphorePermit permits);
  void put_back(std::uint8_t* data, std::size_t size) noexcept;

  struct Cache {
    // Free pieces of each size class, linked through their first bytes.
    std::array<std::uint8_t*, kClasses> free{};
    std::size_t held = 0;  // bytes allocated: lent and cached
  };

  async::Semaphore budget_;  // one permit per byte not lent; taken before pieces, given back after
  sync::Mutex<Cache> cache_;
  std::size_t capacity_;
};

}  // namespace sollan_common::allocator
