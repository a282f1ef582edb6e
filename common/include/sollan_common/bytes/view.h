#pragma once
// A window onto one filled, contiguous range of a shared buffer (a page, a page snapshot or shared
// bytes). Views never copy: they hold a handle on the buffer, and cutting a view makes another window on
// the same buffer. Positions of a view run from 0 to its length.

#include <cstdint>
#include <memory>
#include <string>

#include "sollan_common/bytes/range.h"
#include "sollan_common/bytes/sparse.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::bytes {

// A buffer a view can show: a sparse buffer with a debug form.
template <class B>
concept ViewableBuffer = SparseBuffer<B> && requires(std::string& out, const B& buffer) {
  debug_fmt(out, buffer);
};

// Invariant: the interior range lies inside one filled range of the buffer. Filled ranges only ever grow,
// so a view stays valid while the buffer changes.
template <ViewableBuffer B>
class BufferView {
 public:
  // The window [start, end) of `buffer`, which must be full there.
  BufferView(std::uint64_t start, std::uint64_t end, std::shared_ptr<const B> buffer)
      : interior_range_(start, end), buffer_(std::move(buffer)) {
    if (!buffer_->is_range_full(start, interior_range_.len())) panic("BufferView must be contiguous");
  }

  std::uint64_t len() const noexcept { return interior_range_.len(); }
  const Range<>& interior_range() const noexcept { return interior_range_; }
  const std::shared_ptr<const B>& buffer() const noexcept { return buffer_; }
  Range<> get_range() const noexcept { return Range<>(0, len()); }

  // The window [start, end) of this view, in its own positions, on the same buffer.
  BufferView clone_range(std::uint64_t start, std::uint64_t end) const {
    const Range<> range(start, end);
    if (!get_range().contains(range))
      panic("assertion failed: self.interior_range.shift_to_zero().contains(&range)");
    const Range<> interior(interior_range_.start() + start, interior_range_.start() + end);
    if (!buffer_->is_range_full(interior.start(), interior.len())) {
      panic("BufferView must be contiguous, attempted to clone range={}, new_interior_range={}, buffer={}",
            debug::debug(range), debug::debug(interior), debug::debug(*buffer_));
    }
    return BufferView(interior, buffer_);
  }

  // In the view's own positions: whether [start, start + length) lies inside the view and is full.
  bool is_range_full(std::uint64_t start, std::uint64_t length) const {
    return Range<>::with_len(start, length).end() <= len() &&
           buffer_->is_range_full(interior_range_.start() + start, length);
  }

  // Hands the bytes of `range` (own positions) to `writer`; the range must be full.
  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    if (range.end() > len()) detail::panic_range_not_full();
    return buffer_->write_into(Range<>::with_len(interior_range_.start() + range.start(), range.len()),
                               writer);
  }

 private:
  // A window already known to be full.
  BufferView(Range<> interior, std::shared_ptr<const B> buffer) noexcept
      : interior_range_(interior), buffer_(std::move(buffer)) {}

  Range<> interior_range_;
  std::shared_ptr<const B> buffer_;
};

// BufferView { interior_range: Range(0, 10), data_len: 10, data: <the buffer's debug form> }
template <ViewableBuffer B>
void debug_fmt(std::string& out, const BufferView<B>& view) {
  debug::StructWriter(out, "BufferView")
      .field("interior_range", view.interior_range())
      .field("data_len", view.buffer()->len())
      .field("data", *view.buffer())
      .finish();
}

}  // namespace sollan_common::bytes
