#pragma once
// A page that can be flushed while writers go on changing it. `CowBuffer::snapshot` hands out a
// `SnapshottedCowBuffer` that keeps reading the page as it was when the first live snapshot was taken;
// writes made meanwhile go to a private copy that becomes the page's content when the last snapshot ends.
//
// States of the shared `CowBufferState`:
//   no snapshot           --snapshot-->             snapshot alive, nothing written (writes: base)
//   snapshot alive, clean --write-->                snapshot alive, written (speculative copy made once)
//   snapshot alive, *     --last snapshot ends-->   no snapshot (the speculative copy, if any, is the base)
// Buffer reads see the speculative copy when it exists, else the base; snapshot reads always see the base.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sollan_common/bytes/range.h"
#include "sollan_common/bytes/sparse.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::bytes {

// Invariant: while `snapshot_readers` is 0 there is no speculative buffer.
struct CowBufferState {
  explicit CowBufferState(OwnedSparseBuffer base_buffer) : base(std::move(base_buffer)) {}

  // The buffer writes go to: the speculative copy while a snapshot is alive (made from the base at the
  // first such write), else the base.
  OwnedSparseBuffer& get_writeable_speculative();
  // The buffer that the `CowBuffer` reads: the speculative copy when there is one, else the base.
  const OwnedSparseBuffer& current() const { return speculative ? *speculative : base; }

  OwnedSparseBuffer base;
  std::optional<OwnedSparseBuffer> speculative;
  std::uint64_t generation = 0;  // never changed in this system; shown in the debug form
  std::uint64_t snapshot_readers = 0;
};

namespace detail {

struct CowShared {
  explicit CowShared(OwnedSparseBuffer base) : capacity(base.capacity()), state(std::move(base)) {}

  const std::uint64_t capacity;  // fixed at creation, so writes check it before they take the lock
  sync::RwLock<CowBufferState> state;
};

}  // namespace detail

class SnapshottedCowBuffer;

// A shared handle: copies share one state. Every operation holds the state's lock for one call only.
class CowBuffer {
 public:
  explicit CowBuffer(OwnedSparseBuffer base);

  // A write outside the capacity panics before the lock is taken, so it changes nothing and leaves the
  // lock unpoisoned.
  void write_over(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void write_under(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Reads of the current content (the writer's own writes included), under the read lock.
  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    const auto state = shared_->state.read();
    return state->current().write_into(range, writer);
  }
  bool is_range_full(std::uint64_t start, std::uint64_t length) const;
  RangeSet get_filled_ranges() const;
  std::uint64_t len() const;

  SnapshottedCowBuffer snapshot() const;
  // Whether a snapshot of this buffer still reads its base; a new snapshot would then read that same base,
  // not the writes made since.
  bool has_live_snapshot() const;

 private:
  friend void debug_fmt(std::string& out, const CowBuffer& buffer);
  std::shared_ptr<detail::CowShared> shared_;
};

// A live snapshot: reads the base only. Copying makes another live snapshot; destroying one ends it, and
// the end of the last one promotes the speculative copy. A moved-from snapshot ends nothing.
class SnapshottedCowBuffer {
 public:
  SnapshottedCowBuffer(const SnapshottedCowBuffer& other);
  SnapshottedCowBuffer& operator=(const SnapshottedCowBuffer& other);
  SnapshottedCowBuffer(SnapshottedCowBuffer&& other) noexcept = default;
  SnapshottedCowBuffer& operator=(SnapshottedCowBuffer&& other) noexcept;
  ~SnapshottedCowBuffer();

  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    const auto state = shared_->state.read();
    return state->base.write_into(range, writer);
  }
  bool is_range_full(std::uint64_t start, std::uint64_t length) const;
  RangeSet get_filled_ranges() const;
  std::uint64_t len() const;

 private:
  friend class CowBuffer;
  friend void debug_fmt(std::string& out, const SnapshottedCowBuffer& snapshot);
  // Takes over one reader that the caller has already counted.
  explicit SnapshottedCowBuffer(std::shared_ptr<detail::CowShared> shared) noexcept
      : shared_(std::move(shared)) {}
  void end() noexcept;

  std::shared_ptr<detail::CowShared> shared_;
};

static_assert(SparseBuffer<CowBuffer> && SparseBufferMut<CowBuffer> && SparseBuffer<SnapshottedCowBuffer>);

// CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=RangeSet { ranges: [] },
// speculative_filled_ranges=None); a snapshot prints the same after "SnapshottedCowBuffer(".
void debug_fmt(std::string& out, const CowBuffer& buffer);
void debug_fmt(std::string& out, const SnapshottedCowBuffer& snapshot);

}  // namespace sollan_common::bytes
