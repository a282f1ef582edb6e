#pragma once
// Reads a chain's bytes in order into caller buffers of any size, straight from the pieces' storage:
// the frame writer streams attachments through it, a few kilobytes at a time.
//
// State: `cursor` (the next chain position) moves from 0 to `len`; `buffer_index` names the piece being
// read and moves on when the cursor reaches that piece's end. Reading stops when either runs out.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sollan_common/bytes/chain.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::bytes {

template <ViewableBuffer B>
class ChainBufferIter {
 public:
  explicit ChainBufferIter(ChainBuffer<B> chain) : len_(chain.len()) { data_ = std::move(chain.items_); }

  // Fills `destination` from the cursor on, gaps as zeros, and returns the count; fewer than asked only at
  // the end, and 0 once everything was read (or for an empty destination).
  std::size_t read(std::span<std::uint8_t> destination) {
    std::size_t done = 0;
    while (done < destination.size() && cursor_ < len_ && buffer_index_ < data_.size()) {
      const OffsetBuffer<B>& buffer = data_[buffer_index_];
      SliceWriter writer(destination.subspan(done));
      if (cursor_ < buffer.offset) {
        const std::uint64_t gap = std::min<std::uint64_t>(buffer.offset - cursor_, kZeroBlockSize);
        const std::size_t zeros = write_zeros(gap, writer);
        cursor_ += zeros;
        done += zeros;
        continue;
      }
      const std::uint64_t position = cursor_ - buffer.offset;
      const std::uint64_t item_len = buffer.item.len();
      const std::uint64_t amount =
          std::min<std::uint64_t>({item_len - position, len_ - cursor_, destination.size() - done});
      if (!buffer.item.is_range_full(position, amount)) {
        panic("Attempted to read bytes {}, len={} from a non-contiguous buffer: {}, self={}", position,
              amount, debug::debug(buffer.item), debug::debug(*this));
      }
      const std::size_t copied = buffer.item.write_into(Range<>(position, position + amount), writer);
      cursor_ += copied;
      done += copied;
      if (cursor_ == buffer.offset + item_len) ++buffer_index_;
    }
    return done;
  }

 private:
  template <ViewableBuffer U>
  friend void debug_fmt(std::string& out, const ChainBufferIter<U>& iter);

  std::uint64_t len_;
  std::vector<OffsetBuffer<B>> data_;
  std::size_t buffer_index_ = 0;
  std::uint64_t cursor_ = 0;
};

// ChainBufferIter { data: [<entries>], buffer_index: 0, cursor: 0, len: 10 }
template <ViewableBuffer B>
void debug_fmt(std::string& out, const ChainBufferIter<B>& iter) {
  out.append("ChainBufferIter { data: ");
  debug::append_list(out, iter.data_);
  fmt::format_to(std::back_inserter(out), ", buffer_index: {}, cursor: {}, len: {} }}", iter.buffer_index_,
                 iter.cursor_, iter.len_);
}

}  // namespace sollan_common::bytes
