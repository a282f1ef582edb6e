// A file's chunked bytes against one plain string that makes the same changes: seeded random writes,
// runs of zeroes and resizes around chunk boundaries, in batches that are kept or put back.

#include "ostrel_test_support/file_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace ostrel_test_support {
namespace {

constexpr std::uint64_t kChunk = FileData::kChunkSize;

TEST(FileData, ChangesAndTheirUndoAgreeWithAPlainString) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    // Returns a value in [0, bound); a bound of 0 gives 0 rather than a modulo by zero, which
    // covers an empty string.
    auto below = [&](std::uint64_t bound) { return bound == 0 ? 0 : random() % bound; };
    // Mostly near a chunk boundary, where a change splits.
    auto offset_within = [&](std::uint64_t end) {
      // Half the draws, and every draw while `end` is under one chunk, take any offset from 0 to
      // `end` inclusive.
      if (random() % 2 == 0 || end < kChunk) return below(end + 1);
      // A chunk multiple no greater than `end`: with end = 2.5 chunks, end / kChunk is 2, so the
      // boundary is 1 or 2 chunks.
      const std::uint64_t boundary = (1 + below(end / kChunk)) * kChunk;
      // The boundary is moved back 0 to 3 bytes and forward 0 to 3 bytes, then clamped to `end`;
      // the inner min stops the unsigned subtraction from wrapping below zero.
      return std::min(end, boundary - std::min(boundary, below(4)) + below(4));
    };
    FileData data;
    std::string plain;
    for (int batch = 0; batch < 40; ++batch) {
      // Copied before the batch so that a batch put back by `restore` can reset the plain string
      // too.
      const std::string before = plain;
      FileData::Undo undo;
      const std::uint64_t changes = 1 + below(4);
      for (std::uint64_t change = 0; change < changes; ++change) {
        if (random() % 4 == 0) {
          const std::uint64_t size = offset_within(plain.size() + 2 * kChunk);
          data.resize(size, &undo);
          plain.resize(size, '\0');
        } else {
          const std::uint64_t offset = offset_within(plain.size() + kChunk);
          const std::uint64_t zeroes = random() % 3 == 0 ? below(2 * kChunk) : 0;
          const std::string bytes(below(2 * kChunk), static_cast<char>('a' + below(26)));
          data.write(offset, zeroes, bytes, &undo);
          // A write past the end zero-fills the gap first, so the two `replace` calls never start
          // beyond the string.
          if (plain.size() < offset + zeroes + bytes.size())
            plain.resize(offset + zeroes + bytes.size(), '\0');
          plain.replace(offset, zeroes, std::string(zeroes, '\0'));
          plain.replace(offset + zeroes, bytes.size(), bytes);
        }
      }
      if (random() % 3 == 0) {
        data.restore(std::move(undo));
        plain = before;
      }
      ASSERT_EQ(data.size(), plain.size());
      ASSERT_TRUE(data.read(0, plain.size()) == plain) << "batch " << batch;
      const std::uint64_t offset = below(plain.size() + 1);
      ASSERT_TRUE(data.read(offset, 3 * kChunk) == plain.substr(offset, 3 * kChunk)) << "batch " << batch;
      ASSERT_LE(data.stored_bytes(), plain.size());
    }
  }
}

}  // namespace
}  // namespace ostrel_test_support
