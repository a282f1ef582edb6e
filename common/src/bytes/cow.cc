/*
 * Implements a copy-on-write sparse buffer. CowBuffer writes into a base buffer. While any
 * SnapshottedCowBuffer is live, writes go to a speculative copy instead, so snapshots keep reading
 * the unchanged base. snapshot_readers counts live snapshots under the state's write lock. When
 * the last one ends, the speculative copy replaces base. CowBuffer readers go through current(),
 * while snapshots always read base.
 */
#include "sollan_common/bytes/cow.h"

#include <fmt/format.h>

#include <string_view>

namespace sollan_common::bytes {

namespace {

// Prints the counters and the filled ranges; the speculative ranges print as None when no copy
// exists.
void append_state(std::string& out, std::string_view name, const CowBufferState& state) {
  fmt::format_to(std::back_inserter(out), "{}(generation={}, snapshot_readers={}, base_filled_ranges=", name,
                 state.generation, state.snapshot_readers);
  debug::append(out, state.base.get_filled_ranges());
  out.append(", speculative_filled_ranges=");
  if (state.speculative) {
    debug::append(out, std::optional<RangeSet>(state.speculative->get_filled_ranges()));
  } else {
    out.append("None");
  }
  out.push_back(')');
}

}  // namespace

// With no snapshot readers, writes go straight to base. Otherwise the first write copies base into
// speculative, and later writes reuse that copy.
OwnedSparseBuffer& CowBufferState::get_writeable_speculative() {
  if (snapshot_readers == 0) return base;
  if (!speculative) speculative.emplace(base);
  return *speculative;
}

CowBuffer::CowBuffer(OwnedSparseBuffer base)
    : shared_(std::make_shared<detail::CowShared>(std::move(base))) {}

void CowBuffer::write_over(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Checks the range against capacity and panics before the write lock is taken.
  detail::checked_write_range(offset, bytes.size(), shared_->capacity);
  const auto state = shared_->state.write();
  state->get_writeable_speculative().write_over(offset, bytes);
}

void CowBuffer::write_under(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  detail::checked_write_range(offset, bytes.size(), shared_->capacity);
  const auto state = shared_->state.write();
  state->get_writeable_speculative().write_under(offset, bytes);
}

bool CowBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  return shared_->state.read()->current().is_range_full(start, length);
}

RangeSet CowBuffer::get_filled_ranges() const {
  return shared_->state.read()->current().get_filled_ranges();
}

std::uint64_t CowBuffer::len() const {
  return shared_->state.read()->current().len();
}

SnapshottedCowBuffer CowBuffer::snapshot() const {
  // The reader count rises under the write lock before the snapshot is returned, so any later
  // write goes to the speculative copy.
  ++shared_->state.write()->snapshot_readers;
  return SnapshottedCowBuffer(shared_);
}

bool CowBuffer::has_live_snapshot() const {
  return shared_->state.read()->snapshot_readers > 0;
}

void debug_fmt(std::string& out, const CowBuffer& buffer) {
  append_state(out, "CowBuffer", *buffer.shared_->state.read());
}

SnapshottedCowBuffer::SnapshottedCowBuffer(const SnapshottedCowBuffer& other) : shared_(other.shared_) {
  // A copy is another reader and must be counted; a moved-from source holds no shared_ and adds
  // nothing.
  if (shared_) ++shared_->state.write()->snapshot_readers;
}

SnapshottedCowBuffer& SnapshottedCowBuffer::operator=(const SnapshottedCowBuffer& other) {
  // The temporary adds a reader, and the move assignment then ends this side's old snapshot.
  if (this != &other) *this = SnapshottedCowBuffer(other);
  return *this;
}

SnapshottedCowBuffer& SnapshottedCowBuffer::operator=(SnapshottedCowBuffer&& other) noexcept {
  if (this != &other) {
    // Ends the old snapshot first, so its reader count drops before the other's shared state is
    // taken.
    end();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SnapshottedCowBuffer::~SnapshottedCowBuffer() {
  end();
}

void SnapshottedCowBuffer::end() noexcept {
  if (!shared_) return;
  try {
    const auto state = shared_->state.write();
    // The last reader to end promotes the speculative copy to base. With readers still live, or no
    // copy, nothing changes.
    if (--state->snapshot_readers == 0 && state->speculative) {
      state->base = std::move(*state->speculative);
      state->speculative.reset();
    }
  } catch (const Panic& stop) {
    // Only a poisoned lock gets here; a snapshot's end cannot report it to anyone.
    fatal("sollan_common::bytes::cow", stop.what());
  }
  // Resetting makes a second call return early, so the destructor after a move-assignment does
  // nothing.
  shared_.reset();
}

bool SnapshottedCowBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  // Snapshots read base only, which writes leave untouched while this reader is counted.
  return shared_->state.read()->base.is_range_full(start, length);
}

RangeSet SnapshottedCowBuffer::get_filled_ranges() const {
  return shared_->state.read()->base.get_filled_ranges();
}

std::uint64_t SnapshottedCowBuffer::len() const {
  return shared_->state.read()->base.len();
}

void debug_fmt(std::string& out, const SnapshottedCowBuffer& snapshot) {
  append_state(out, "SnapshottedCowBuffer", *snapshot.shared_->state.read());
}

}  // namespace sollan_common::bytes
