#pragma once
// An index-stable doubly linked list: entries live in slots that never move, so an entry's `Index`
// (1-based slot position plus the slot's generation) stays valid while other entries come and go.
// Removing an entry frees its slot and bumps the slot's generation, so a handle of a removed entry is
// recognised as stale. Iteration follows list order: creation order, except where an entry was relinked
// to the back.
//
// Slot states: free (on the free list, holds no value) -> occupied (linked into the list) -> free again
// on removal, with its generation incremented.

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::index_list {

struct Index {
  std::uint32_t position;  // 1-based slot position
  std::uint32_t generation;

  friend bool operator==(const Index&, const Index&) = default;
  friend auto operator<=>(const Index&, const Index&) = default;
};

// Index(3, 0)
inline void debug_fmt(std::string& out, const Index& index) {
  debug::TupleWriter(out, "Index").field(index.position).field(index.generation).finish();
}

struct IndexHash {
  std::size_t operator()(const Index& index) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{index.position} << 32) | index.generation);
  }
};

template <class T>
class IndexList {
 public:
  IndexList() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  std::optional<Index> front() const { return head_ == 0 ? std::nullopt : std::optional(index_of(head_)); }
  std::optional<Index> back() const { return tail_ == 0 ? std::nullopt : std::optional(index_of(tail_)); }

  // The entry after / before `index` in list order; none at the end or for a stale handle.
  std::optional<Index> next(Index index) const { return neighbour(index, &Slot::next); }
  std::optional<Index> previous(Index index) const { return neighbour(index, &Slot::previous); }

  bool contains(Index index) const { return slot_if_live(index) != nullptr; }

  // The value of a live entry, or null for a stale handle.
  T* get(Index index) {
    Slot* slot = slot_if_live(index);
    return slot ? &*slot->value : nullptr;
  }
  const T* get(Index index) const {
    const Slot* slot = slot_if_live(index);
    return slot ? &*slot->value : nullptr;
  }

  Index push_back(T value) {
    const std::uint32_t position = allocate(std::move(value));
    link_after_tail(position);
    ++size_;
    return index_of(position);
  }

  // Removes a live entry and returns its value; none for a stale handle.
  std::optional<T> remove(Index index) {
    Slot* slot = slot_if_live(index);
    if (slot == nullptr) return std::nullopt;
    unlink(index.position);
    std::optional<T> value = std::move(slot->value);
    slot->value.reset();
    ++slot->generation;
    slot->next = free_head_;
    free_head_ = index.position;
    --size_;
    return value;
  }

  std::optional<std::pair<Index, T>> pop_front() {
    if (head_ == 0) return std::nullopt;
    const Index index = index_of(head_);
    return std::pair<Index, T>(index, *remove(index));
  }

  // Relinks a live entry to the back; false for a stale handle.
  bool move_to_back(Index index) {
    if (slot_if_live(index) == nullptr) return false;
    if (tail_ == index.position) return true;
    unlink(index.position);
    link_after_tail(index.position);
    return true;
  }

  template <class Self>
  class Iterator {
   public:
    using value_type = std::pair<Index, decltype(*std::declval<Self&>().get(Index{}))>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(Self* list, std::uint32_t position) : list_(list), position_(position) {}
    value_type operator*() const { return {list_->index_of(position_), *list_->slots_[position_ - 1].value}; }
    Iterator& operator++() {
      position_ = list_->slots_[position_ - 1].next;
      return *this;
    }
    Iterator operator++(int) {
      Iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }

   private:
    Self* list_ = nullptr;
    std::uint32_t position_ = 0;
  };

  // Iterates (Index, value reference) pairs in list order. Removing the current entry invalidates the
  // iterator; read `next` first when removing while walking.
  Iterator<IndexList> begin() { return {this, head_}; }
  Iterator<IndexList> end() { return {this, 0}; }
  Iterator<const IndexList> begin() const { return {this, head_}; }
  Iterator<const IndexList> end() const { return {this, 0}; }

 private:
  struct Slot {
    std::optional<T> value;
    std::uint32_t generation = 0;
    std::uint32_t previous = 0;  // 0 is "none"
    std::uint32_t next = 0;      // next in the list, or next free slot
  };

  Index index_of(std::uint32_t position) const { return Index{position, slots_[position - 1].generation}; }

  Slot* slot_if_live(Index index) {
    return const_cast<Slot*>(static_cast<const IndexList*>(this)->slot_if_live(index));
  }
  const Slot* slot_if_live(Index index) const {
    if (index.position == 0 || index.position > slots_.size()) return nullptr;
    const Slot& slot = slots_[index.position - 1];
    if (!slot.value || slot.generation != index.generation) return nullptr;
    return &slot;
  }

  std::optional<Index> neighbour(Index index, std::uint32_t Slot::*link) const {
    const Slot* slot = slot_if_live(index);
    if (slot == nullptr || slot->*link == 0) return std::nullopt;
    return index_of(slot->*link);
  }

  std::uint32_t allocate(T&& value) {
    if (free_head_ != 0) {
      const std::uint32_t position = free_head_;
      Slot& slot = slots_[position - 1];
      free_head_ = slot.next;
      slot.value.emplace(std::move(value));
      return position;
    }
    if (slots_.size() == UINT32_MAX) panic("IndexList is full");
    slots_.push_back(Slot{std::optional<T>(std::move(value))});
    return static_cast<std::uint32_t>(slots_.size());
  }

  void link_after_tail(std::uint32_t position) {
    Slot& slot = slots_[position - 1];
    slot.previous = tail_;
    slot.next = 0;
    if (tail_ != 0) {
      slots_[tail_ - 1].next = position;
    } else {
      head_ = position;
    }
    tail_ = position;
  }

  void unlink(std::uint32_t position) {
    Slot& slot = slots_[position - 1];
    if (slot.previous != 0) {
      slots_[slot.previous - 1].next = slot.next;
    } else {
      head_ = slot.next;
    }
    if (slot.next != 0) {
      slots_[slot.next - 1].previous = slot.previous;
    } else {
      tail_ = slot.previous;
    }
    slot.previous = slot.next = 0;
  }

  std::vector<Slot> slots_;
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;
  std::uint32_t free_head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sollan_common::index_list
