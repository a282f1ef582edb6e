#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sollan_common/bytes/chain.h"
#include "sollan_common/bytes/cow.h"
#include "sollan_common/bytes/iter.h"
#include "sollan_common/debug.h"

namespace sollan_common::bytes {
namespace {

constexpr std::uint64_t kPage = 32768;

template <class Buffer>
std::vector<std::uint8_t> read_page(const Buffer& buffer) {
  std::vector<std::uint8_t> out(kPage);
  SliceWriter writer(out);
  buffer.write_into(Range<>(0, kPage), writer);
  return out;
}

bool uniform(const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t byte : bytes) {
    if (byte != bytes.front()) return false;
  }
  return true;
}

// Writers fill the whole page with one value per write, so every state the page ever has is uniform. A
// snapshot must show one such state and keep showing it, through direct reads and through a chain, however
// many writes land meanwhile; the page itself never shows a torn write.
TEST(CowBufferConcurrency, SnapshotsStayStableWhileWritersGoOn) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, std::vector<std::uint8_t>(kPage, 1));
  constexpr int kWrites = 400;
  std::atomic<bool> torn{false};

  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < kWrites; ++i) {
        page->write_over(
            0, std::vector<std::uint8_t>(kPage, static_cast<std::uint8_t>(2 + (2 * i + writer) % 250)));
        if (!uniform(read_page(*page))) torn = true;
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto snapshot = std::make_shared<const SnapshottedCowBuffer>(page->snapshot());
      const std::vector<std::uint8_t> first = read_page(*snapshot);
      std::this_thread::yield();
      ChainBufferIter<SnapshottedCowBuffer> iter(ChainBuffer<SnapshottedCowBuffer>::with_buffer(
          BufferView<SnapshottedCowBuffer>(0, kPage, snapshot)));
      std::vector<std::uint8_t> through_chain(kPage);
      EXPECT_EQ(iter.read(through_chain), kPage);
      if (!uniform(first) || read_page(*snapshot) != first || through_chain != first) torn = true;
    }
  });
  for (auto& thread : writers) thread.join();
  reader.join();

  EXPECT_FALSE(torn.load());
  EXPECT_TRUE(uniform(read_page(*page)));
  EXPECT_EQ(debug::debug(*page),
            "CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=RangeSet { ranges: [Range(0, "
            "32768)] }, "
            "speculative_filled_ranges=None)");
}

// Copies of snapshots are made and ended on several threads while one writer counts up; once all have
// ended, the page holds the last write and no copy is left over.
TEST(CowBufferConcurrency, SnapshotCopiesEndingOnManyThreadsPromoteTheLastWrite) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, std::vector<std::uint8_t>(kPage, 0));
  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::atomic<bool> unstable{false};

  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i)
      page->write_over(0, std::vector<std::uint8_t>(kPage, static_cast<std::uint8_t>(i)));
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::optional<SnapshottedCowBuffer> original = page->snapshot();
        SnapshottedCowBuffer copy = *original;
        const std::vector<std::uint8_t> seen = read_page(copy);
        std::thread elsewhere(
            [moved = std::move(*original)]() mutable { SnapshottedCowBuffer ending = std::move(moved); });
        original.reset();
        if (read_page(copy) != seen) unstable = true;
        elsewhere.join();
      }
    });
  }
  writer.join();
  for (auto& thread : readers) thread.join();

  EXPECT_FALSE(unstable.load());
  EXPECT_EQ(read_page(*page), std::vector<std::uint8_t>(kPage, static_cast<std::uint8_t>(kWrites)));
  EXPECT_NE(debug::debug(*page).find("snapshot_readers=0"), std::string::npos);
  EXPECT_NE(debug::debug(*page).find("speculative_filled_ranges=None"), std::string::npos);
}

}  // namespace
}  // namespace sollan_common::bytes
