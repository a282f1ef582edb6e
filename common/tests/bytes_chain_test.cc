/*
 * Tests ChainBuffer, a sparse sequence of typed pieces (page views, zeros, vectors and Bytes)
 * placed at offsets, together with BufferView and ChainBufferIter. Pieces are laid either over
 * existing content, replacing it, or under it, filling only gaps. Existing pieces are cut at the
 * edges of the new one, and the new one is split where it crosses piece boundaries or gaps. Gaps
 * read as zeros when flattening or iterating, and a chain's length is the end of its last piece.
 * Views and their cuts share their page through shared_ptr and read its current bytes. A buffer
 * that can lose filled bytes shows the panics that guard reading.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes_test_support.h"
#include "sollan_common/bytes/chain.h"
#include "sollan_common/bytes/cow.h"
#include "sollan_common/bytes/iter.h"
#include "sollan_common/bytes/view.h"

namespace sollan_common::bytes {
namespace {

using testing::filled;
using testing::panic_text;
using testing::pattern;

using Chain = ChainBuffer<CowBuffer>;
using Item = Chain::Item;

// Capacity of each CowBuffer page backing the views.
constexpr std::uint64_t kPage = 32768;

// A page holding `bytes` at [0, len), shared as views need it.
std::shared_ptr<const CowBuffer> page_of(const std::vector<std::uint8_t>& bytes) {
  // The page is written from 0, so a view of [0, bytes.size()) lies in one filled range.
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, bytes);
  return page;
}

Item::UserData user_data(const std::vector<std::uint8_t>& bytes) {
  return Item::UserData{BufferView<CowBuffer>(0, bytes.size(), page_of(bytes))};
}

// The layout of a chain as (offset, length, kind) triples.
struct Piece {
  std::uint64_t offset;
  std::uint64_t len;
  std::string kind;
  // Defaulted equality, with PrintTo below, lets gtest compare layouts and print the one that
  // differs.
  friend bool operator==(const Piece&, const Piece&) = default;
};
void PrintTo(const Piece& piece, std::ostream* out) {
  *out << piece.kind << "@[" << piece.offset << ", " << piece.offset + piece.len << ")";
}

// Lists each piece as (offset, length, kind name) in the order items() gives them.
std::vector<Piece> layout(const Chain& chain) {
  std::vector<Piece> pieces;
  for (const auto& entry : chain.items()) {
    pieces.push_back({entry.offset, entry.item.len(), std::string(entry.item.name())});
  }
  return pieces;
}

// Old content: pattern bytes seeded 0 as user data; new content: bytes of value 200 in a vector.
struct LayoutCase {
  const char* name;
  // Each old piece holds pattern bytes seeded with its start, so neighbouring pieces read
  // differently.
  std::vector<Range<>> old_pieces;  // laid over an empty chain in order, as user data
  bool over;                        // the new piece goes over (else under)
  Range<> added;                    // where the new piece goes
  std::vector<Piece> expected;
};

TEST(ChainBuffer, OverAndUnderLayouts) {
  // For example, a Vec over [50, 60) inside [0, 100) cuts the user data into [0, 50) and [60,
  // 100). A Vec over [50, 150) is split at 100, where the old piece ends, and covers the gap as
  // its own piece. Laid under, the new bytes fill only the positions no piece covers.
  const std::vector<LayoutCase> cases = {
      {"over inside one piece",
       {{0, 100}},
       true,
       {50, 60},
       {{0, 50, "UserData"}, {50, 10, "Vec"}, {60, 40, "UserData"}}},
      {"over across a gap",
       {{0, 100}, {200, 300}},
       true,
       {50, 150},
       {{0, 50, "UserData"}, {50, 50, "Vec"}, {100, 50, "Vec"}, {200, 100, "UserData"}}},
      {"over exactly the gap",
       {{0, 100}, {200, 300}},
       true,
       {100, 200},
       {{0, 100, "UserData"}, {100, 100, "Vec"}, {200, 100, "UserData"}}},
      {"over everything",
       {{0, 100}, {200, 300}},
       true,
       {0, 300},
       {{0, 100, "Vec"}, {100, 100, "Vec"}, {200, 100, "Vec"}}},
      {"over before the first piece",
       {{100, 200}},
       true,
       {10, 20},
       {{10, 10, "Vec"}, {100, 100, "UserData"}}},
      {"over past the last piece", {{0, 100}}, true, {150, 160}, {{0, 100, "UserData"}, {150, 10, "Vec"}}},
      {"over the tail of one and the head of the next",
       {{0, 100}, {100, 200}},
       true,
       {90, 110},
       {{0, 90, "UserData"}, {90, 10, "Vec"}, {100, 10, "Vec"}, {110, 90, "UserData"}}},
      {"over an empty chain", {}, true, {5, 10}, {{5, 5, "Vec"}}},
      {"under across a gap",
       {{0, 100}, {200, 300}},
       false,
       {50, 250},
       {{0, 100, "UserData"}, {100, 100, "Vec"}, {200, 100, "UserData"}}},
      {"under fully covered", {{0, 100}}, false, {10, 90}, {{0, 100, "UserData"}}},
      {"under around every piece",
       {{10, 20}, {30, 40}},
       false,
       {0, 50},
       {{0, 10, "Vec"}, {10, 10, "UserData"}, {20, 10, "Vec"}, {30, 10, "UserData"}, {40, 10, "Vec"}}},
      {"under touching the end", {{0, 100}}, false, {100, 120}, {{0, 100, "UserData"}, {100, 20, "Vec"}}},
      {"under an empty chain", {}, false, {5, 10}, {{5, 5, "Vec"}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The model: the bytes each position should read, zero where nothing was laid.
    std::vector<std::uint8_t> model(400, 0);
    std::vector<bool> covered(400, false);
    Chain chain;
    // Old pieces are laid over an empty chain in the listed order, and the model records their
    // bytes alongside.
    for (const Range<>& old : c.old_pieces) {
      const std::vector<std::uint8_t> bytes = pattern(old.len(), static_cast<std::uint8_t>(old.start()));
      chain.apply_over(old.start(), user_data(bytes));
      for (std::uint64_t i = 0; i < old.len(); ++i) {
        model[old.start() + i] = bytes[i];
        covered[old.start() + i] = true;
      }
    }
    const std::vector<std::uint8_t> fresh = filled(c.added.len(), 200);
    if (c.over) {
      // The over case builds a Vec item itself; the under case uses apply_vec_under, which takes
      // the raw vector.
      chain.apply_over(c.added.start(),
                       Item::Vec{BufferView<Bytes>(0, fresh.size(), std::make_shared<const Bytes>(fresh))});
    } else {
      chain.apply_vec_under(c.added.start(), fresh);
    }
    // Same rule as the chain: over replaces every byte in the range, under only bytes at positions
    // not yet covered.
    for (std::uint64_t i = c.added.start(); i < c.added.end(); ++i) {
      if (c.over || !covered[i]) model[i] = 200;
      covered[i] = true;
    }
    EXPECT_EQ(layout(chain), c.expected);
    // The model spans 400 positions; trimming it to the chain's length leaves what flatten must
    // return.
    model.resize(chain.len());
    EXPECT_EQ(chain.flatten(), model);
  }
}

TEST(ChainBuffer, GapsReadAsZerosAndLenIsTheLastEnd) {
  Chain chain;
  EXPECT_EQ(chain.len(), 0u);
  EXPECT_TRUE(chain.flatten().empty());
  chain.apply_over(100, user_data(pattern(10)));
  // A single piece at 100 of length 10 makes the length 110; the 100 positions before it are a
  // gap.
  EXPECT_EQ(chain.len(), 110u);
  std::vector<std::uint8_t> expected(100, 0);
  const std::vector<std::uint8_t> data = pattern(10);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(chain.flatten(), expected);

  // [0, 1) lies in the gap; [0, 0) is empty and counts as full; [105, 115) runs 5 past the data.
  EXPECT_FALSE(chain.is_range_full(0, 1));
  EXPECT_TRUE(chain.is_range_full(100, 10));
  EXPECT_TRUE(chain.is_range_full(0, 0));
  EXPECT_FALSE(chain.is_range_full(105, 10));

  // Zeros laid under the whole range cover every gap and leave the data alone.
  chain.apply_under(0, Item::StaticZeroData{200});
  EXPECT_TRUE(chain.is_range_full(0, 200));
  EXPECT_EQ(chain.len(), 200u);
  expected.resize(200, 0);
  EXPECT_EQ(chain.flatten(), expected);
  EXPECT_EQ(
      layout(chain),
      (std::vector<Piece>{{0, 100, "StaticZeroData"}, {100, 10, "UserData"}, {110, 90, "StaticZeroData"}}));

  // Zeros laid over data cut it.
  chain.apply_over(102, Item::StaticZeroData{3});
  expected[102] = expected[103] = expected[104] = 0;
  EXPECT_EQ(chain.flatten(), expected);
}

// Flattening into memory that held other bytes reuses it and leaves none of them, in gaps least of all.
TEST(ChainBuffer, FlatteningIntoUsedMemoryReusesItAndKeepsNoneOfItsBytes) {
  Chain chain;
  // Data at [10, 30) and zeros at [40, 45) make the length 45, with gaps at [0, 10) and [30, 40).
  chain.apply_over(10, user_data(pattern(20)));
  chain.apply_over(40, Item::StaticZeroData{5});
  std::vector<std::uint8_t> out = filled(64, 0xEE);
  const std::uint8_t* memory = out.data();
  // flatten_into resizes out to the chain's length, and every gap byte must become 0 rather than
  // keep 0xEE.
  chain.flatten_into(out);
  EXPECT_EQ(out, chain.flatten());
  EXPECT_EQ(out.size(), 45u);
  // Shrinking from 64 to 45 bytes keeps the same allocation.
  EXPECT_EQ(out.data(), memory);
}

// Cut pieces share their storage: a view over a live page reads the page's current bytes.
TEST(ChainBuffer, CutViewsShareTheirPage) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, filled(100, 1));
  Chain chain = Chain::with_buffer(BufferView<CowBuffer>(0, 100, page));
  // The zeros cut the single view into [0, 40) and [60, 100); both cuts still point at the page.
  chain.apply_over(40, Item::StaticZeroData{20});
  // This page write after the cut must show through the views, since they hold the page and not a
  // copy.
  page->write_over(0, filled(100, 7));
  std::vector<std::uint8_t> expected = filled(100, 7);
  std::fill(expected.begin() + 40, expected.begin() + 60, 0);
  EXPECT_EQ(chain.flatten(), expected);
  for (const auto& entry : chain.items()) {
    if (const auto* user = std::get_if<Item::UserData>(&entry.item.variant())) {
      EXPECT_EQ(user->view.buffer(), page);
    }
  }

  // Laying an empty piece changes nothing.
  chain.apply_over(500, Item::StaticZeroData{0});
  chain.apply_vec_under(600, {});
  EXPECT_EQ(chain.len(), 100u);
}

TEST(ChainBuffer, PiecesCanBeWalkedInOrderWithAnyWriter) {
  // Any type with write(span) returning the count consumed serves as a writer for write_into.
  struct Collector {
    std::vector<std::uint8_t> bytes;
    std::size_t write(std::span<const std::uint8_t> piece) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      return piece.size();
    }
  };
  Chain chain;
  chain.apply_over(0, Item::Bytes{Bytes::copy_from(pattern(5))});
  chain.apply_over(10, user_data(filled(3, 9)));
  chain.apply_over(20, Item::StaticZeroData{2});
  Collector collector;
  // Each item writes its own range, which starts at 0, so gaps between pieces are skipped: 5 + 3 +
  // 2 = 10 bytes.
  for (const auto& entry : chain.items()) entry.item.write_into(Range<>(0, entry.item.len()), collector);
  std::vector<std::uint8_t> expected = pattern(5);
  expected.insert(expected.end(), {9, 9, 9, 0, 0});
  EXPECT_EQ(collector.bytes, expected);

  // A checksum continued piece by piece is the checksum of the pieces' bytes joined.
  Crc64Accumulator crc;
  // The accumulator is fed piece by piece through the same writer interface.
  for (const auto& entry : chain.items()) entry.item.write_into(Range<>(0, entry.item.len()), crc);
  EXPECT_EQ(crc.value(), crc::crc64_ecma_refl_with_init(0, expected));
}

TEST(ChainBuffer, OverflowingAndBadCutsPanic) {
  Chain chain;
  // UINT64_MAX - 1 plus 4 wraps to 2, so the range check panics, and the chain is left empty.
  EXPECT_EQ(panic_text([&] { chain.apply_over(UINT64_MAX - 1, Item::StaticZeroData{4}); }),
            "start must be less than end: 18446744073709551614 > 2");
  // UINT64_MAX plus 1 wraps to 0.
  EXPECT_EQ(panic_text([&] { chain.apply_under(UINT64_MAX, Item::StaticZeroData{1}); }),
            "start must be less than end: 18446744073709551615 > 0");
  EXPECT_EQ(chain.len(), 0u);
  const Item zeros = Item::StaticZeroData{10};
  // A zero piece of length 10 cannot be cut past its end.
  EXPECT_EQ(panic_text([&] { zeros.clone_range(0, 11); }), "assertion failed: range.len() <= *len");
  EXPECT_EQ(zeros.clone_range(2, 5).len(), 3u);
  EXPECT_EQ(panic_text([&] { Item(Item::Bytes{Bytes::copy_from(pattern(4))}).clone_range(3, 2); }),
            "start must be less than end: 3 > 2");
}

TEST(BufferView, MustLieInsideOneFilledRange) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, pattern(10));
  // pattern(10, 20) writes 20 to 29 at [20, 30), leaving a gap at [10, 20) between the two filled
  // ranges.
  page->write_over(20, pattern(10, 20));
  EXPECT_EQ(BufferView<CowBuffer>(0, 10, page).len(), 10u);
  EXPECT_EQ(BufferView<CowBuffer>(20, 30, page).len(), 10u);
  // An empty view is accepted even inside the gap.
  EXPECT_EQ(BufferView<CowBuffer>(15, 15, page).len(), 0u);
  // [5, 25) would span the gap, so the view is refused.
  EXPECT_EQ(panic_text([&] { BufferView<CowBuffer>(5, 25, page); }), "BufferView must be contiguous");
  EXPECT_EQ(panic_text([&] { BufferView<CowBuffer>(25, 5, page); }), "start must be less than end: 25 > 5");

  const BufferView<CowBuffer> view(20, 30, page);
  // Cut offsets count from the view's start, so [2, 5) of a view at [20, 30) becomes interior
  // range [22, 25).
  const BufferView<CowBuffer> cut = view.clone_range(2, 5);
  EXPECT_EQ(cut.interior_range(), Range<>(22, 25));
  EXPECT_EQ(cut.buffer(), page);
  std::vector<std::uint8_t> out(3);
  SliceWriter writer(out);
  EXPECT_EQ(cut.write_into(Range<>(0, 3), writer), 3u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{22, 23, 24}));
  // The cut must fit in the view's length of 10; [5, 11) ends one past it.
  EXPECT_EQ(panic_text([&] { view.clone_range(5, 11); }),
            "assertion failed: self.interior_range.shift_to_zero().contains(&range)");
  EXPECT_EQ(panic_text([&] { cut.write_into(Range<>(0, 4), writer); }),
            "assertion failed: self.is_range_full(range.start, range.len())");
  // Positions 2 to 4 of the cut would reach past its length of 3.
  EXPECT_FALSE(cut.is_range_full(2, 2));  // inside the page's filled range, but past the view
}

// A view over a snapshot checks fullness against the snapshot, a view over the page against its content.
TEST(BufferView, ChecksFullnessAgainstWhatItReads) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  // The snapshot sees [0, 10); the write at [10, 20) made after it is visible only through the
  // page.
  page->write_over(0, filled(10, 1));
  auto snapshot = std::make_shared<const SnapshottedCowBuffer>(page->snapshot());
  page->write_over(10, filled(10, 2));
  EXPECT_EQ(BufferView<CowBuffer>(0, 20, page).len(), 20u);
  // The snapshot's filled range ends at 10, so a 20-byte view over it is refused.
  EXPECT_EQ(panic_text([&] { BufferView<SnapshottedCowBuffer>(0, 20, snapshot); }),
            "BufferView must be contiguous");
  // While the snapshot is alive, the page's later writes show as speculative ranges covering [0,
  // 20).
  EXPECT_EQ(
      debug::debug(BufferView<SnapshottedCowBuffer>(0, 10, snapshot)),
      "BufferView { interior_range: Range(0, 10), data_len: 10, data: SnapshottedCowBuffer(generation=0, "
      "snapshot_readers=1, base_filled_ranges=RangeSet { ranges: [Range(0, 10)] }, "
      "speculative_filled_ranges=Some(RangeSet { ranges: [Range(0, 20)] })) }");
}

TEST(ChainBuffer, DebugForms) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, filled(10, 1));
  auto snapshot = std::make_shared<const SnapshottedCowBuffer>(page->snapshot());
  // The chain holds views over a snapshot, so its Item type belongs to
  // ChainBuffer<SnapshottedCowBuffer>.
  ChainBuffer<SnapshottedCowBuffer> chain =
      ChainBuffer<SnapshottedCowBuffer>::with_buffer(BufferView<SnapshottedCowBuffer>(0, 10, snapshot));
  chain.apply_over(12, ChainBuffer<SnapshottedCowBuffer>::Item::StaticZeroData{5});
  chain.apply_vec_under(20, filled(3, 1));
  chain.apply_over(30, ChainBuffer<SnapshottedCowBuffer>::Item::Bytes{Bytes::copy_from(filled(2, 1))});
  // No page write follows the snapshot, so no speculative ranges exist.
  const std::string view =
      "BufferView { interior_range: Range(0, 10), data_len: 10, data: SnapshottedCowBuffer(generation=0, "
      "snapshot_readers=1, base_filled_ranges=RangeSet { ranges: [Range(0, 10)] }, "
      "speculative_filled_ranges=None) "
      "}";
  // Each item prints its index, its offset and its own debug form.
  EXPECT_EQ(debug::debug(chain),
            "ChainBuffer {UserData(0, offset=0, UserData(" + view +
                ")), StaticZeroData(1, offset=12, StaticZeroData(len=5)), Vec(2, offset=20, "
                "Vec(len=3)), Bytes(3, offset=30, Bytes(len=2))}");

  ChainBufferIter<SnapshottedCowBuffer> iter(std::move(chain));
  std::vector<std::uint8_t> out(11);
  // Eleven bytes are the view's 10 plus the first gap byte at 10; the cursor stops at 11 and the
  // next item to read is index 1, the zeros at 12.
  EXPECT_EQ(iter.read(out), 11u);
  EXPECT_EQ(debug::debug(iter),
            "ChainBufferIter { data: [OffsetBuffer { item: UserData(" + view +
                "), offset: 0 }, OffsetBuffer { item: StaticZeroData(len=5), offset: 12 }, "
                "OffsetBuffer { item: Vec(len=3), offset: 20 }, OffsetBuffer { item: "
                "Bytes(len=2), offset: 30 }], buffer_index: 1, cursor: 11, len: 32 }");
}

TEST(ChainBufferIter, ReadsAcrossGapsIntoAnyDestinationSize) {
  // A read far larger than the data checks that a gap of several megabytes is zero-filled in one
  // call.
  constexpr std::uint64_t kMiB = 1 << 20;
  Chain chain;
  chain.apply_over(3 * kMiB, user_data(pattern(100)));
  ChainBufferIter<CowBuffer> iter(chain);
  std::vector<std::uint8_t> out(4 * kMiB, 0xff);
  // The read returns only the chain's length, 3 MiB + 100, and overwrites the 0xff in the gap with
  // zeros.
  EXPECT_EQ(iter.read(out), 3 * kMiB + 100);
  std::vector<std::uint8_t> expected(3 * kMiB, 0);
  const std::vector<std::uint8_t> data = pattern(100);
  expected.insert(expected.end(), data.begin(), data.end());
  out.resize(expected.size());
  EXPECT_EQ(out, expected);
  // An exhausted iterator and an empty destination both return 0.
  EXPECT_EQ(iter.read(out), 0u);
  EXPECT_EQ(iter.read({}), 0u);

  // Small destinations, as the frame writer uses, read the same bytes as flattening.
  chain.apply_over(100, Item::StaticZeroData{3 * kMiB});
  // Laid under, the 500 bytes of 5 fill only [0, 100), since the zeros already cover the rest.
  chain.apply_under(0, Item::Bytes{Bytes::copy_from(filled(500, 5))});
  chain.apply_vec_under(3 * kMiB + 100, filled(1000, 6));
  const std::vector<std::uint8_t> flat = chain.flatten();
  // These chunk sizes do not line up with the piece edges, so reads must resume part-way through
  // pieces and gaps.
  for (const std::size_t chunk : {std::size_t{1} << 13, std::size_t{7}, std::size_t{kMiB + 3}}) {
    SCOPED_TRACE(chunk);
    ChainBufferIter<CowBuffer> chunked(chain);
    std::vector<std::uint8_t> read_back;
    std::vector<std::uint8_t> buffer(chunk);
    while (const std::size_t count = chunked.read(buffer))
      read_back.insert(read_back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(read_back.size(), flat.size());
    // EXPECT_TRUE reports a mismatch without printing the multi-megabyte vectors.
    EXPECT_TRUE(read_back == flat);
  }
}

// Real buffers never lose filled bytes; this one can, to show the panics that guard views, flattening and
// reading against a buffer that did.
class ShrinkingBuffer {
 public:
  // The buffer starts fully filled over the given bytes.
  explicit ShrinkingBuffer(const std::vector<std::uint8_t>& bytes)
      : bytes_(Bytes::copy_from(bytes)), filled_(bytes.size()) {}
  // const with a mutable field, so the buffer can shrink through the shared_ptr<const> that views
  // hold.
  void shrink_to(std::uint64_t filled) const { filled_ = filled; }

  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    // Checking fullness first makes a read beyond the shrunken fill panic with the same assertion
    // text as the other buffers.
    if (!is_range_full(range.start(), range.len())) detail::panic_range_not_full();
    return bytes_.write_into(range, writer);
  }
  bool is_range_full(std::uint64_t start, std::uint64_t length) const {
    // Full means the range ends at or before the filled length; with_len builds the range from
    // start and length.
    return Range<>::with_len(start, length).end() <= filled_;
  }
  RangeSet get_filled_ranges() const {
    RangeSet set;
    set.add_and_get_differences(0, filled_);
    return set;
  }
  std::uint64_t len() const { return filled_; }
  friend void debug_fmt(std::string& out, const ShrinkingBuffer& buffer) {
    out += "ShrinkingBuffer(filled=" + std::to_string(buffer.filled_) + ")";
  }

 private:
  Bytes bytes_;
  mutable std::uint64_t filled_;
};

TEST(ChainBufferIter, PanicsOnPiecesThatAreNoLongerFull) {
  auto buffer = std::make_shared<const ShrinkingBuffer>(pattern(10));
  // Both the view and the chain are built while all 10 bytes are filled, so their construction
  // passes the contiguity check.
  const BufferView<ShrinkingBuffer> view(2, 10, buffer);
  ChainBuffer<ShrinkingBuffer> chain =
      ChainBuffer<ShrinkingBuffer>::with_buffer(BufferView<ShrinkingBuffer>(0, 10, buffer));
  buffer->shrink_to(5);

  // The cut [2, 6) of a view starting at 2 maps to [4, 8), which now runs past the 5 filled bytes;
  // the message includes the cut range and the buffer.
  EXPECT_EQ(
      panic_text([&] { view.clone_range(2, 6); }),
      "BufferView must be contiguous, attempted to clone range=Range(2, 6), new_interior_range=Range(4, 8), "
      "buffer=ShrinkingBuffer(filled=5)");
  EXPECT_EQ(panic_text([&] { chain.flatten(); }),
            "assertion failed: self.is_range_full(range.start, range.len())");

  ChainBufferIter<ShrinkingBuffer> iter(chain);
  std::vector<std::uint8_t> out(4);
  // Bytes 0 to 3 lie inside the 5 still filled, so the first read succeeds.
  EXPECT_EQ(iter.read(out), 4u);  // still full up to 5
  const std::string item =
      "UserData(BufferView { interior_range: Range(0, 10), data_len: 5, data: ShrinkingBuffer(filled=5) })";
  // The second read needs bytes 4 to 7 and fails; the message shows cursor 4 and data_len 5.
  EXPECT_EQ(panic_text([&] { iter.read(out); }),
            "Attempted to read bytes 4, len=4 from a non-contiguous buffer: " + item +
                ", self=ChainBufferIter { data: [OffsetBuffer { item: " + item +
                ", offset: 0 }], buffer_index: 0, cursor: 4, len: 10 }");
}

}  // namespace
}  // namespace sollan_common::bytes
