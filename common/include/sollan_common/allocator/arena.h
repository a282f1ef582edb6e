#pragma once
// A fixed pool of reusable items of one kind that tasks borrow asynchronously and give back by dropping
// the guard they receive (memory of varying sizes is lent by `MemoryArena` instead). The pool never grows:
// an allocation waits, in arrival order, until enough items are free, so a large request is never starved
// by small ones. Items are reused in turn (taken from the front of the free list, returned to its back)
// and reset each time they are lent.
//
// Item states: free (on the free list) -> lent (held by one `ItemGuard`) -> free again when that guard is
// destroyed. A guard moves (the item goes with it; a moved-from guard returns nothing). Holders that share
// an item share its guard, `std::shared_ptr<ItemGuard<Item>>`: the item returns when the last one goes.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sollan_common/async/semaphore.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/index_list.h"
#include "sollan_common/panic.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::allocator {

template <class Item>
class ArenaAllocator;

template <class Item>
class [[nodiscard]] ItemGuard {
 public:
  ItemGuard(ItemGuard&& other) noexcept
      : item_(std::exchange(other.item_, std::nullopt)),
        permit_(std::move(other.permit_)),
        arena_(std::move(other.arena_)) {}
  ItemGuard& operator=(ItemGuard&& other) noexcept {
    if (this != &other) {
      give_back();
      item_ = std::exchange(other.item_, std::nullopt);
      permit_ = std::move(other.permit_);
      arena_ = std::move(other.arena_);
    }
    return *this;
  }
  ItemGuard(const ItemGuard&) = delete;
  ItemGuard& operator=(const ItemGuard&) = delete;
  ~ItemGuard() { give_back(); }

  Item& operator*() noexcept { return *item_; }
  const Item& operator*() const noexcept { return *item_; }
  Item* operator->() noexcept { return &*item_; }
  const Item* operator->() const noexcept { return &*item_; }

  // ItemGuard { item: Some(...) }
  friend void debug_fmt(std::string& out, const ItemGuard& guard) {
    debug::StructWriter(out, "ItemGuard").field("item", guard.item_).finish();
  }

 private:
  friend class ArenaAllocator<Item>;
  ItemGuard(Item item, async::SemaphorePermit permit, std::shared_ptr<ArenaAllocator<Item>> arena)
      : item_(std::move(item)), permit_(std::move(permit)), arena_(std::move(arena)) {}

  // The item goes back to the free list before the permit is released, so that whoever the permit wakes
  // finds it there.
  void give_back() noexcept {
    if (!arena_) return;
    arena_->put_back(std::move(*item_));
    item_.reset();
    permit_ = async::SemaphorePermit();
    arena_.reset();
  }

  std::optional<Item> item_;
  async::SemaphorePermit permit_;
  std::shared_ptr<ArenaAllocator<Item>> arena_;
};

template <class Item>
class ArenaAllocator : public std::enable_shared_from_this<ArenaAllocator<Item>> {
 public:
  using Reset = std::function<void(Item&)>;

  // Makes `count` items with `maker` at once, free in the order made; `reset` is applied to an item each
  // time it is lent, under the arena's lock.
  template <class Maker>
  requires std::convertible_to<std::invoke_result_t<Maker&>, Item>
  static std::shared_ptr<ArenaAllocator> create(std::size_t count, Maker maker, Reset reset) {
    std::shared_ptr<ArenaAllocator> arena(new ArenaAllocator(count, std::move(reset)));
    const auto state = arena->state_.lock();
    for (std::size_t i = 0; i < count; ++i) state->free_list.push_back(maker());
    return arena;
  }

  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Exactly `count` guards, in the order their items were taken: waits behind earlier allocations until
  // `count` items are free. Asking for more than the capacity could never succeed and panics instead.
  // Cancelled while it waits, it takes nothing.
  boost::asio::awaitable<std::vector<ItemGuard<Item>>> allocate(std::size_t count) {
    if (count > capacity_) {
      panic("Attempted to allocate {} items from an arena with capacity {}, which will never succeed", count,
            capacity_);
    }
    auto self = this->shared_from_this();
    std::vector<ItemGuard<Item>> guards;
    if (count == 0) co_return guards;
    async::SemaphorePermit permits = co_await async::wait(semaphore_.acquire(count));
    guards.reserve(count);
    const auto state = state_.lock();
    if (state->free_list.size() < count) {
      panic("Free list which told us that it was large enough, suddenly does not have enough items");
    }
    for (std::size_t i = 0; i < count; ++i) {
      Item item = std::move(state->free_list.pop_front()->second);
      reset_(item);
      async::SemaphorePermit permit = i + 1 == count ? std::move(permits) : permits.split(1);
      guards.push_back(ItemGuard<Item>(std::move(item), std::move(permit), self));
    }
    co_return guards;
  }

  boost::asio::awaitable<ItemGuard<Item>> allocate_one() {
    std::vector<ItemGuard<Item>> guards = co_await allocate(1);
    co_return std::move(guards.front());
  }

 private:
  friend class ItemGuard<Item>;

  struct State {
    index_list::IndexList<Item> free_list;
  };

  ArenaAllocator(std::size_t capacity, Reset reset)
      : semaphore_(capacity), reset_(std::move(reset)), capacity_(capacity) {}

  // Runs in a guard's destructor, which cannot pass a panic on.
  void put_back(Item item) noexcept {
    try {
      state_.lock()->free_list.push_back(std::move(item));
    } catch (const std::exception& error) {
      fatal("sollan_common::allocator::arena", error.what());
    }
  }

  async::Semaphore semaphore_;  // one permit per item not lent out; taken before items, released after
  sync::Mutex<State> state_;
  Reset reset_;
  std::size_t capacity_;
};

}  // namespace sollan_common::allocator
