// Random chains checked against a flat model: one byte and one covered flag per position.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sollan_common/bytes/chain.h"
#include "sollan_common/bytes/cow.h"
#include "sollan_common/bytes/iter.h"

namespace sollan_common::bytes {
namespace {

using Chain = ChainBuffer<CowBuffer>;
using Item = Chain::Item;

// Every piece is placed inside [0, kSpace), so the model's flat arrays cover every position a
// chain can hold.
constexpr std::uint64_t kSpace = 3000;
// Upper bound on a piece's length, and the size of the page that page-backed views cut from.
constexpr std::uint64_t kPage = 1024;

// Reference model: the byte each position should read and whether any piece covers it.
struct Model {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kSpace, 0);
  std::vector<bool> covered = std::vector<bool>(kSpace, false);

  // over writes every position; under writes only positions not yet covered. Both mark the
  // positions covered, which mirrors apply_over and apply_under.
  void apply(std::uint64_t offset, const std::vector<std::uint8_t>& piece, bool over) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (over || !covered[offset + i]) bytes[offset + i] = piece[i];
      covered[offset + i] = true;
    }
  }
  // The chain's length is the end of its last piece, which is one past the highest covered
  // position, or 0 when none is covered.
  std::uint64_t len() const {
    for (std::uint64_t end = kSpace; end > 0; --end) {
      if (covered[end - 1]) return end;
    }
    return 0;
  }
};

std::vector<std::uint8_t> random_bytes(std::mt19937_64& random, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  // random() % 255 + 1 lies in 1 to 255, so a 0 in a flattened chain can only come from a gap or a
  // zero piece.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 255 + 1);  // never 0: gaps show
  return bytes;
}

// A random piece of `length` bytes of one of the four kinds, and the bytes it reads as.
std::pair<Item, std::vector<std::uint8_t>> random_piece(std::mt19937_64& random, std::size_t length) {
  // Each kind stores its bytes differently, so splitting and reading are exercised for all four
  // item types.
  switch (random() % 4) {
    case 0: {
      // A view into the middle of a page filled around it, so the view's interior range starts above 0.
      const std::uint64_t start = random() % (kPage - length + 1);
      auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
      const std::vector<std::uint8_t> content = random_bytes(random, kPage);
      // The whole page is written, so the view lies inside one filled range as BufferView
      // requires.
      page->write_over(0, content);
      std::vector<std::uint8_t> expected(content.begin() + static_cast<std::ptrdiff_t>(start),
                                         content.begin() + static_cast<std::ptrdiff_t>(start + length));
      return {Item::UserData{BufferView<CowBuffer>(start, start + length, std::move(page))}, expected};
    }
    case 1:
      return {Item::StaticZeroData{length}, std::vector<std::uint8_t>(length, 0)};
    case 2: {
      std::vector<std::uint8_t> bytes = random_bytes(random, length);
      auto shared = std::make_shared<const Bytes>(bytes);
      return {Item::Vec{BufferView<Bytes>(0, length, std::move(shared))}, bytes};
    }
    default: {
      // Eight extra bytes leave room to cut at offset 3, so the Bytes handle starts inside its
      // storage rather than at its beginning.
      const std::vector<std::uint8_t> bytes = random_bytes(random, length + 8);
      return {Item::Bytes{Bytes::copy_from(bytes).clone_range(3, 3 + length)},
              std::vector<std::uint8_t>(bytes.begin() + 3,
                                        bytes.begin() + 3 + static_cast<std::ptrdiff_t>(length))};
    }
  }
}

// Checks the chain against the model four ways: the piece layout, the length, flatten, iterator
// reads and fullness probes.
void check(const Chain& chain, const Model& model, std::mt19937_64& random) {
  // Pieces: in order, never empty, never overlapping; together they cover exactly the covered positions.
  std::vector<bool> pieces_cover(kSpace, false);
  std::uint64_t previous_end = 0;
  for (const auto& entry : chain.items()) {
    ASSERT_GT(entry.item.len(), 0u);
    // Each piece must start at or after the previous one's end, which proves the pieces are sorted
    // and do not overlap.
    ASSERT_GE(entry.offset, previous_end);
    previous_end = entry.end();
    for (std::uint64_t i = entry.offset; i < entry.end(); ++i) pieces_cover[i] = true;
  }
  ASSERT_EQ(pieces_cover, model.covered);

  const std::uint64_t len = model.len();
  ASSERT_EQ(chain.len(), len);
  // The model holds 0 at uncovered positions, so its prefix up to len is what flatten must give
  // for gaps as well.
  const std::vector<std::uint8_t> expected(model.bytes.begin(),
                                           model.bytes.begin() + static_cast<std::ptrdiff_t>(len));
  ASSERT_EQ(chain.flatten(), expected);

  ChainBufferIter<CowBuffer> iter(chain);
  std::vector<std::uint8_t> read_back;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    // Destination sizes of 1 to 700 bytes make reads end at random points inside pieces and gaps.
    buffer.resize(random() % 700 + 1);
    const std::size_t count = iter.read(buffer);
    // A zero count is how the iterator signals it has nothing left.
    if (count == 0) break;
    read_back.insert(read_back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  ASSERT_EQ(read_back, expected);

  for (int probe = 0; probe < 20; ++probe) {
    const std::uint64_t start = random() % kSpace;
    // length is at most kSpace - start, so the probe never leaves the model; a length of 0 must
    // report full.
    const std::uint64_t length = random() % (kSpace - start + 1);
    bool full = true;
    for (std::uint64_t i = start; i < start + length; ++i) full = full && model.covered[i];
    ASSERT_EQ(chain.is_range_full(start, length), full) << start << "+" << length;
  }
}

TEST(ChainBufferModel, RandomLayoutsReadLikeAFlatModel) {
  // Fixed seeds make every failure reproducible, and SCOPED_TRACE names the failing one.
  for (std::uint64_t seed = 0; seed < 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    Chain chain;
    Model model;
    for (int step = 0; step < 30; ++step) {
      // length can be 0; check then requires that no empty piece ends up in the chain.
      const std::size_t length = random() % kPage;
      // offset is at most kSpace - length, so the piece ends inside the model.
      const std::uint64_t offset = random() % (kSpace - length + 1);
      auto [item, bytes] = random_piece(random, length);
      const bool over = random() % 2 == 0;
      if (over) {
        chain.apply_over(offset, std::move(item));
      } else {
        chain.apply_under(offset, std::move(item));
      }
      model.apply(offset, bytes, over);
      check(chain, model, random);
      // ASSERT in check only returns from check, so this stops the test at the first step that
      // failed.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace sollan_common::bytes
