#pragma once
// The bytes of one logical range assembled from pieces without copying them: views of pages, runs of
// zeros, and fetched or written data, each placed at an offset. New pieces are laid over what is there
// (they win) or under it (they only fill gaps); positions that no piece covers read as zeros.
//
// Walking the pieces in order, as a checksum or a frame writer does: for each entry of `items()`, hand
// `item.write_into(Range<>(0, item.len()), writer)` to a `ByteWriter`; gaps between entries are zeros.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sollan_common/bytes/bytes.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/bytes/sparse.h"
#include "sollan_common/bytes/view.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::bytes {

// One piece of a chain over pages of type `B`. Positions of a piece run from 0 to its length.
template <ViewableBuffer B>
class ChainBufferItem {
 public:
  struct UserData {
    BufferView<B> view;
  };
  struct StaticZeroData {
    std::uint64_t len;
  };
  struct Vec {
    BufferView<sollan_common::bytes::Bytes> view;
  };
  struct Bytes {
    sollan_common::bytes::Bytes data;
  };
  using Variant = std::variant<UserData, StaticZeroData, Vec, Bytes>;

  // Implicit, so that a chain takes any alternative where it takes an item.
  ChainBufferItem(UserData piece) : piece_(std::move(piece)) {}
  ChainBufferItem(StaticZeroData piece) : piece_(piece) {}
  ChainBufferItem(Vec piece) : piece_(std::move(piece)) {}
  ChainBufferItem(Bytes piece) : piece_(std::move(piece)) {}

  const Variant& variant() const noexcept { return piece_; }
  // "UserData", "StaticZeroData", "Vec" or "Bytes".
  std::string_view name() const noexcept {
    static constexpr std::string_view kNames[] = {"UserData", "StaticZeroData", "Vec", "Bytes"};
    return kNames[piece_.index()];
  }

  std::uint64_t len() const noexcept {
    return std::visit(
        Overloaded{[](const UserData& p) { return p.view.len(); },
                   [](const StaticZeroData& p) { return p.len; }, [](const Vec& p) { return p.view.len(); },
                   [](const Bytes& p) { return p.data.len(); }},
        piece_);
  }

  // The piece's bytes [start, end), sharing storage. A zero piece only checks the length it is cut to.
  ChainBufferItem clone_range(std::uint64_t start, std::uint64_t end) const {
    return std::visit(
        Overloaded{
            [&](const UserData& p) { return ChainBufferItem(UserData{p.view.clone_range(start, end)}); },
            [&](const StaticZeroData& p) {
              const Range<> range(start, end);
              if (range.len() > p.len) panic("assertion failed: range.len() <= *len");
              return ChainBufferItem(StaticZeroData{range.len()});
            },
            [&](const Vec& p) { return ChainBufferItem(Vec{p.view.clone_range(start, end)}); },
            [&](const Bytes& p) { return ChainBufferItem(Bytes{p.data.clone_range(start, end)}); }},
        piece_);
  }

  bool is_range_full(std::uint64_t start, std::uint64_t length) const {
    return std::visit(
        Overloaded{[&](const UserData& p) { return p.view.is_range_full(start, length); },
                   [&](const StaticZeroData& p) { return Range<>::with_len(start, length).end() <= p.len; },
                   [&](const Vec& p) { return p.view.is_range_full(start, length); },
                   [&](const Bytes& p) { return p.data.is_range_full(start, length); }},
        piece_);
  }

  // Hands the bytes of `range` to `writer`, a zero piece at most one zero block per write; the range must
  // lie inside the piece and be full.
  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    return std::visit(Overloaded{[&](const UserData& p) { return p.view.write_into(range, writer); },
                                 [&](const StaticZeroData& p) {
                                   if (range.end() > p.len) detail::panic_range_not_full();
                                   return write_zeros(range.len(), writer);
                                 },
                                 [&](const Vec& p) { return p.view.write_into(range, writer); },
                                 [&](const Bytes& p) { return p.data.write_into(range, writer); }},
                      piece_);
  }

 private:
  template <class... F>
  struct Overloaded : F... {
    using F::operator()...;
  };
  template <class... F>
  Overloaded(F...) -> Overloaded<F...>;

  Variant piece_;
};

// UserData(<view>), StaticZeroData(len=5), Vec(len=5), Bytes(len=5)
template <ViewableBuffer B>
void debug_fmt(std::string& out, const ChainBufferItem<B>& item) {
  using Item = ChainBufferItem<B>;
  if (const auto* user_data = std::get_if<typename Item::UserData>(&item.variant())) {
    out.append("UserData(");
    debug::append(out, user_data->view);
    out.push_back(')');
  } else {
    fmt::format_to(std::back_inserter(out), "{}(len={})", item.name(), item.len());
  }
}

// A piece and the chain position where it starts; it covers [offset, offset + item.len()).
template <ViewableBuffer B>
struct OffsetBuffer {
  ChainBufferItem<B> item;
  std::uint64_t offset;

  std::uint64_t end() const noexcept { return offset + item.len(); }
};

// OffsetBuffer { item: <the item's debug form>, offset: 0 }
template <ViewableBuffer B>
void debug_fmt(std::string& out, const OffsetBuffer<B>& entry) {
  debug::StructWriter(out, "OffsetBuffer").field("item", entry.item).field("offset", entry.offset).finish();
}

template <ViewableBuffer B>
class ChainBufferIter;

// Invariant: the pieces are in ascending order of offset, never overlap and are never empty; `covered_`
// holds every position that an apply laid a piece on.
template <ViewableBuffer B>
class ChainBuffer {
 public:
  using Item = ChainBufferItem<B>;

  ChainBuffer() = default;

  // One `UserData` piece at 0.
  static ChainBuffer with_buffer(BufferView<B> view) {
    ChainBuffer chain;
    chain.apply_over(0, typename Item::UserData{std::move(view)});
    return chain;
  }

  // Lays `item` over the chain at `offset`: where it overlaps existing pieces the new bytes win, and the
  // old pieces keep only their parts outside it. An empty item changes nothing.
  void apply_over(std::uint64_t offset, Item item) {
    const Range<> added = Range<>::with_len(offset, item.len());
    if (added.empty()) return;
    covered_.add_and_get_differences(added.start(), added.end());
    PiecesOf pieces(std::move(item), offset);

    const std::size_t first = first_ending_after(offset);
    std::vector<OffsetBuffer<B>> replacement;
    std::size_t last = first;
    std::uint64_t cursor = offset;
    for (; last < items_.size() && added.end() > items_[last].offset; ++last) {
      const OffsetBuffer<B>& old = items_[last];
      const std::uint64_t old_end = old.end();
      if (old.offset < cursor)
        replacement.push_back({old.item.clone_range(0, cursor - old.offset), old.offset});
      if (cursor < old.offset) {
        replacement.push_back(pieces.take(cursor, old.offset));
        cursor = old.offset;
      }
      const std::uint64_t overlap_end = std::min(added.end(), old_end);
      replacement.push_back(pieces.take(cursor, overlap_end));
      if (added.end() < old_end) {
        replacement.push_back(
            {old.item.clone_range(added.end() - old.offset, old_end - old.offset), added.end()});
      }
      cursor = overlap_end;
    }
    if (cursor < added.end()) replacement.push_back(pieces.take(cursor, added.end()));
    splice(first, last, std::move(replacement));
  }

  // Lays `item` under the chain at `offset`: only the gaps inside its range are filled from it; existing
  // pieces win. An empty item changes nothing.
  void apply_under(std::uint64_t offset, Item item) {
    const Range<> added = Range<>::with_len(offset, item.len());
    if (added.empty()) return;
    covered_.add_and_get_differences(added.start(), added.end());
    PiecesOf pieces(std::move(item), offset);

    const std::size_t first = first_ending_after(offset);
    std::vector<OffsetBuffer<B>> replacement;
    std::size_t last = first;
    std::uint64_t cursor = offset;
    for (; last < items_.size() && cursor < added.end() && items_[last].offset < added.end(); ++last) {
      if (cursor < items_[last].offset) replacement.push_back(pieces.take(cursor, items_[last].offset));
      cursor = std::max(cursor, items_[last].end());
      replacement.push_back(std::move(items_[last]));
    }
    if (cursor < added.end()) replacement.push_back(pieces.take(cursor, added.end()));
    splice(first, last, std::move(replacement));
  }

  // Lays the bytes under the chain at `offset`, as a `Vec` piece that owns them.
  void apply_vec_under(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    auto shared = std::make_shared<const sollan_common::bytes::Bytes>(std::move(bytes));
    const std::uint64_t length = shared->len();
    apply_under(offset,
                typename Item::Vec{BufferView<sollan_common::bytes::Bytes>(0, length, std::move(shared))});
  }

  // The end of the last piece (0 for an empty chain): gaps before and between pieces count, nothing after.
  std::uint64_t len() const noexcept { return items_.empty() ? 0 : items_.back().end(); }

  // True for length 0; otherwise whether pieces cover every position of [start, start + length).
  bool is_range_full(std::uint64_t start, std::uint64_t length) const {
    return length == 0 || covered_.contains(Range<>::with_len(start, length));
  }

  // The bytes from 0 to `len`, gaps and zero pieces as zeros.
  std::vector<std::uint8_t> flatten() const {
    std::vector<std::uint8_t> out;
    flatten_into(out);
    return out;
  }

  // The same into `out`, whose memory is reused when it holds `len` bytes. Each byte is written once: the
  // pieces' bytes in order, zeros only where no piece holds data.
  void flatten_into(std::vector<std::uint8_t>& out) const {
    out.clear();
    out.reserve(len());
    AppendWriter writer(out);
    for (const OffsetBuffer<B>& entry : items_) {
      out.resize(entry.offset);  // the gap before the piece
      if (std::holds_alternative<typename Item::StaticZeroData>(entry.item.variant())) continue;
      entry.item.write_into(Range<>(0, entry.item.len()), writer);
    }
    out.resize(len());
  }

  // The pieces in chain order.
  std::span<const OffsetBuffer<B>> items() const noexcept { return items_; }

 private:
  friend class ChainBufferIter<B>;

  // Cuts the parts of one new item; the first cut that is the whole item moves it instead of cutting.
  class PiecesOf {
   public:
    PiecesOf(Item item, std::uint64_t offset) : item_(std::move(item)), offset_(offset), len_(item_.len()) {}
    OffsetBuffer<B> take(std::uint64_t start, std::uint64_t end) {
      if (start == offset_ && end - start == len_) return {std::move(item_), start};
      return {item_.clone_range(start - offset_, end - offset_), start};
    }

   private:
    Item item_;
    std::uint64_t offset_;
    std::uint64_t len_;
  };

  // Index of the first piece that ends after `position`; pieces before it lie wholly before it. Ends
  // ascend with the offsets, as pieces never overlap.
  std::size_t first_ending_after(std::uint64_t position) const {
    auto it = std::upper_bound(
        items_.begin(), items_.end(), position,
        [](std::uint64_t value, const OffsetBuffer<B>& entry) { return value < entry.end(); });
    return static_cast<std::size_t>(it - items_.begin());
  }

  void splice(std::size_t first, std::size_t last, std::vector<OffsetBuffer<B>> replacement) {
    const auto begin = items_.begin() + static_cast<std::ptrdiff_t>(first);
    items_.erase(begin, items_.begin() + static_cast<std::ptrdiff_t>(last));
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(first),
                  std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
  }

  std::vector<OffsetBuffer<B>> items_;
  RangeSet covered_;
};

// ChainBuffer {UserData(0, offset=0, UserData(<view>)), StaticZeroData(1, offset=100, StaticZeroData(len=5))}
template <ViewableBuffer B>
void debug_fmt(std::string& out, const ChainBuffer<B>& chain) {
  out.append("ChainBuffer {");
  std::size_t index = 0;
  for (const OffsetBuffer<B>& entry : chain.items()) {
    if (index != 0) out.append(", ");
    fmt::format_to(std::back_inserter(out), "{}({}, offset={}, ", entry.item.name(), index, entry.offset);
    debug::append(out, entry.item);
    out.push_back(')');
    ++index;
  }
  out.push_back('}');
}

}  // namespace sollan_common::bytes
