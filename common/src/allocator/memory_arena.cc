#include "sollan_common/allocator/memory_arena.h"

#include <bit>
#include <cstring>
#include <exception>
#include <utility>

#include "sollan_common/async/wait.h"
#include "sollan_common/panic.h"

namespace sollan_common::allocator {

namespace {

std::size_t class_of(std::size_t piece) {
  return static_cast<std::size_t>(std::countr_zero(piece)) - 6;
}

// A free piece keeps the next free piece of its class in its first bytes.
std::uint8_t* next_of(std::uint8_t* piece) {
  std::uint8_t* next;
  std::memcpy(&next, piece, sizeof next);
  return next;
}
void link(std::uint8_t* piece, std::uint8_t* next) {
  std::memcpy(piece, &next, sizeof next);
}

}  // namespace

ArenaMemory::ArenaMemory(ArenaMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      permit_(std::move(other.permit_)),
      arena_(std::move(other.arena_)) {}

ArenaMemory& ArenaMemory::operator=(ArenaMemory&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    permit_ = std::move(other.permit_);
    arena_ = std::move(other.arena_);
  }
  return *this;
}

// The piece goes back to the cache before its cost to the budget, so that whoever the budget wakes finds
// the piece there.
void ArenaMemory::give_back() noexcept {
  if (!arena_) return;
  if (data_ != nullptr) arena_->put_back(std::exchange(data_, nullptr), size_);
  size_ = 0;
  permit_ = async::SemaphorePermit();
  arena_.reset();
}

std::shared_ptr<MemoryArena> MemoryArena::create(std::size_t capacity) {
  return std::shared_ptr<MemoryArena>(new MemoryArena(capacity));
}

MemoryArena::~MemoryArena() {
  // Every lent piece holds the arena: what is left is cached.
  auto cache = cache_.lock();
  for (std::uint8_t*& head : cache->free) {
    while (head != nullptr) delete[] std::exchange(head, next_of(head));
  }
}

std::size_t MemoryArena::piece_size(std::size_t size) {
  return size == 0 ? 0 : std::bit_ceil(std::max(size, kSmallest));
}

std::size_t MemoryArena::cost(std::span<const std::size_t> sizes) {
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += piece_size(size);
  return total;
}

boost::asio::awaitable<std::vector<ArenaMemory>> MemoryArena::allocate(std::vector<std::size_t> sizes) {
  const std::size_t total = cost(sizes);
  if (total > capacity_) {
    panic("Attempted to allocate {} bytes from an arena with capacity {}, which will never succeed", total,
          capacity_);
  }
  async::SemaphorePermit permits = co_await async::wait(budget_.acquire(total));
  co_return take(std::move(sizes), std::move(permits));
}

std::optional<std::vector<ArenaMemory>> MemoryArena::try_allocate(std::vector<std::size_t> sizes) {
  const std::size_t total = cost(sizes);
  if (total > capacity_) return std::nullopt;
  std::optional<async::SemaphorePermit> permits = budget_.try_acquire(total);
  if (!permits) return std::nullopt;
  return take(std::move(sizes), std::move(*permits));
}

std::vector<ArenaMemory> MemoryArena::take(std::vector<std::size_t> sizes, async::SemaphorePermit permits) {
  std::vector<ArenaMemory> pieces(sizes.size());
  std::vector<std::size_t> fresh;  // pieces no cached one serves
  std::vector<std::uint8_t*> freed;
  {
    auto cache = cache_.lock();
    std::size_t fresh_bytes = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::size_t piece = piece_size(sizes[i]);
      if (piece == 0) continue;
      std::uint8_t*& head = cache->free[class_of(piece)];
      if (head != nullptr) {
        pieces[i].data_ = std::exchange(head, next_of(head));
      } else {
        fresh.push_back(i);
        fresh_bytes += piece;
      }
    }
    // What is lent stays within the capacity (the budget saw to that), so freeing cached pieces always
    // makes room; the largest go first.
    for (std::size_t k = kClasses; k-- > 0 && cache->held + fresh_bytes > capacity_;) {
      std::uint8_t*& head = cache->free[k];
      while (head != nullptr && cache->held + fresh_bytes > capacity_) {
        freed.push_back(std::exchange(head, next_of(head)));
        cache->held -= kSmallest << k;
      }
    }
    cache->held += fresh_bytes;
  }
  for (std::uint8_t* piece : freed) delete[] piece;
  auto self = shared_from_this();
  for (std::size_t i : fresh) pieces[i].data_ = new std::uint8_t[piece_size(sizes[i])];
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0) continue;
    pieces[i].size_ = sizes[i];
    pieces[i].permit_ = permits.split(piece_size(sizes[i]));
    pieces[i].arena_ = self;
  }
  return pieces;
}

// Runs in a piece's destructor, which cannot pass a panic on.
void MemoryArena::put_back(std::uint8_t* data, std::size_t size) noexcept {
  try {
    auto cache = cache_.lock();
    std::uint8_t*& head = cache->free[class_of(piece_size(size))];
    link(data, head);
    head = data;
  } catch (const std::exception& error) {
    fatal("sollan_common::allocator::memory_arena", error.what());
  }
}

}  // namespace sollan_common::allocator
