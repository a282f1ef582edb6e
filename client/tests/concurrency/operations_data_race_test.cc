// The data path under concurrency: writers of disjoint blocks of one file, readers of the same file and
// syncs all at once on the runtime's workers, against the in-memory file server. Every byte read is its
// block's byte or not written yet (a zero), and the server ends with every block.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "../operations_data_fixture.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
namespace asio = boost::asio;

constexpr std::uint64_t kRaceFile = 30;
constexpr std::uint64_t kBlock = 5000;  // not a page size, so blocks share pages
// Writer w takes blocks w, w+6, w+12 and so on, so writer 1 writes blocks 1, 7, ..., 67; no two
// writers share a block, and together they cover all 72.
constexpr std::uint64_t kWriters = 6;
constexpr std::uint64_t kBlocksEach = 12;
constexpr std::uint64_t kBlocks = kWriters * kBlocksEach;

// Letters repeat every 26 blocks, so adjacent blocks always differ: block 0 is 'A' and block 27 is
// 'B'.
char block_byte(std::uint64_t block) { return static_cast<char>('A' + block % 26); }

TEST(DataPathRace, WritersReadersAndSyncsOfOneFile) {
  DataWorld world(cache::testing::small_builder(16 * 64));
  world.files.add_file(ostrel_test_support::TestFileServer::kRoot, "race", kRaceFile, "");

  auto writer = [&](std::uint64_t first) -> asio::awaitable<std::string> {
    for (std::uint64_t block = first; block < kBlocks; block += kWriters) {
      const std::string data(kBlock, block_byte(block));
      auto written = co_await world.fs.write(id(kRaceFile), block * kBlock, bytes_of(data), std::nullopt);
      if (!written) co_return "write: " + sollan_common::debug::debug(written.error());
    }
    co_return "";
  };
  auto reader = [&](std::uint64_t seed) -> asio::awaitable<std::string> {
    for (std::uint64_t i = 0; i < 60; ++i) {
      // A fixed spread of offsets within the 360000-byte file: seed 1 at i = 0 starts at 7919.
      // Each read asks for 15000 bytes, so it spans three or four blocks.
      const std::uint64_t offset = (seed * 7919 + i * 104729) % (kBlocks * kBlock);
      auto read = co_await world.fs.read(id(kRaceFile), offset, 3 * kBlock, std::nullopt);
      if (!read) co_return "read: " + sollan_common::debug::debug(read.error());
      const std::vector<std::uint8_t> bytes = read->flatten();
      for (std::uint64_t at = 0; at < bytes.size(); ++at) {
        const std::uint64_t position = offset + at;
        const char seen = static_cast<char>(bytes[at]);
        // A zero is accepted because a reader may reach a block before its writer has written it.
        // Any other byte would mean data from the wrong block.
        if (seen != block_byte(position / kBlock) && seen != '\0') {
          co_return "read a foreign byte at " + std::to_string(position);
        }
      }
    }
    co_return "";
  };
  auto syncer = [&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 5; ++i) {
      auto synced = co_await world.fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges);
      if (!synced) co_return "sync: " + sollan_common::debug::debug(synced.error());
    }
    co_return "";
  };

  std::vector<std::future<std::string>> done;
  const auto executor = world.runtime.get_executor();
  for (std::uint64_t w = 0; w < kWriters; ++w) done.push_back(asio::co_spawn(executor, writer(w), asio::use_future));
  for (std::uint64_t r = 0; r < 3; ++r) done.push_back(asio::co_spawn(executor, reader(r), asio::use_future));
  done.push_back(asio::co_spawn(executor, syncer(), asio::use_future));
  // Each task returns an empty string on success, or a description of its first failed step, so a
  // failure shows which step failed and why.
  for (auto& task : done) EXPECT_EQ(task.get(), "");

  std::string expected;
  for (std::uint64_t block = 0; block < kBlocks; ++block) expected += std::string(kBlock, block_byte(block));
  // A final sync, so that writes made after the syncer's last round reach the server before its
  // copy is compared.
  world.sync();
  const std::optional<std::string> held = world.files.file_data(kRaceFile);
  ASSERT_TRUE(held);
  // Compared as a bool so that a mismatch prints only the size rather than both 360000-byte
  // strings.
  EXPECT_TRUE(*held == expected) << "the server holds " << held->size() << " bytes";
  EXPECT_TRUE(world.files.check_consistency().empty());
}

}  // namespace
}  // namespace ostrel_client::operations
