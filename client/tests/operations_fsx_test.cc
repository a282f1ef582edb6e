// A randomized exerciser of the data path: seeded runs of writes, truncations, growths, reads, syncs and
// expiries on a few files through a small cache, every read checked against a byte model of each file,
// and the server's bytes compared with the model after the final sync. Bounded by a count and a time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "operations_data_fixture.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::run;

constexpr std::uint64_t kMaxFileSize = 256 * 1024;
constexpr std::uint64_t kMaxWrite = 64 * 1024;
constexpr std::uint64_t kMaxRead = 128 * 1024;
constexpr int kOperationsPerSeed = 1500;
constexpr std::chrono::seconds kTimeLimitPerSeed{8};

// Where two byte strings first differ, for a failure message that does not print them whole.
std::string first_difference(const std::string& actual, const std::string& expected) {
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return "lengths " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at);
}

class Exerciser {
 public:
  explicit Exerciser(std::uint64_t seed) : random_(seed) {
    for (std::uint64_t inode : {std::uint64_t{20}, std::uint64_t{21}, std::uint64_t{22}}) {
      std::string data = random_bytes(uniform(0, 40000));
      world_.files.add_file(ostrel_test_support::TestFileServer::kRoot, "fsx" + std::to_string(inode), inode, data);
      model_[inode] = std::move(data);
    }
  }

  // False once a check failed; the failure names the step.
  bool step(int index) {
    const std::uint64_t inode = 20 + uniform(0, 2);
    std::string& model = model_[inode];
    const std::uint64_t choice = uniform(0, 99);
    if (choice < 40) {
      const std::uint64_t offset = uniform(0, kMaxFileSize - 1);
      const std::string data = random_bytes(uniform(0, std::min(kMaxWrite, kMaxFileSize - offset)));
      auto written = run(world_.fs.write(id(inode), offset, bytes_of(data), std::nullopt));
      if (!written) return fail(index, "write", sollan_common::debug::debug(written.error()));
      if (offset + data.size() > model.size()) model.resize(offset + data.size(), '\0');
      model.replace(offset, data.size(), data);
    } else if (choice < 55) {
      setattr::AttributeChange change;
      change.size = uniform(0, kMaxFileSize);
      auto changed = run(world_.fs.setattr(id(inode), change, sollan_common::types::UnixUserV1{0, 0}));
      if (!changed) return fail(index, "setattr", sollan_common::debug::debug(changed.error()));
      model.resize(*change.size, '\0');
    } else if (choice < 92) {
      const std::uint64_t offset = uniform(0, kMaxFileSize + 1000);
      const std::uint64_t length = uniform(0, kMaxRead);
      auto read = world_.try_read(inode, offset, length);
      if (!read) return fail(index, "read", sollan_common::debug::debug(read.error()));
      const std::string expected = offset >= model.size() ? std::string() : model.substr(offset, length);
      if (*read != expected) {
        return fail(index, "read of inode " + std::to_string(inode) + " at " + std::to_string(offset) + " for " +
                               std::to_string(length),
                    first_difference(*read, expected));
      }
    } else if (choice < 98) {
      auto synced = ostrel_test_support::run_on(
          world_.runtime, world_.fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
      if (!synced) return fail(index, "sync", sollan_common::debug::debug(synced.error()));
    } else {
      // Clean attributes and pages expire, so later steps load them from the server again.
      world_.clock->advance(std::chrono::hours(1));
    }
    return true;
  }

  void finish() {
    auto synced = ostrel_test_support::run_on(
        world_.runtime, world_.fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
    ASSERT_TRUE(synced) << sollan_common::debug::debug(synced.error());
    for (const auto& [inode, expected] : model_) {
      const std::optional<std::string> held = world_.files.file_data(inode);
      ASSERT_TRUE(held) << inode;
      EXPECT_TRUE(*held == expected) << "inode " << inode << ": " << first_difference(*held, expected);
      EXPECT_EQ(world_.files.attributes(inode)->size(), expected.size()) << inode;
    }
    EXPECT_TRUE(world_.files.check_consistency().empty());
  }

 private:
  std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  std::string random_bytes(std::uint64_t length) {
    std::string bytes(length, '\0');
    // Runs of one byte keep the data compressible to the eye and make misplaced ranges obvious.
    const char fill = static_cast<char>(uniform(1, 255));
    for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(fill + static_cast<char>(i / 4096));
    return bytes;
  }
  bool fail(int index, const std::string& what, const std::string& detail) {
    ADD_FAILURE() << "step " << index << ", " << what << ": " << detail;
    return false;
  }

  std::mt19937_64 random_;
  DataWorld world_{cache::testing::small_builder(16 * 40)};
  std::map<std::uint64_t, std::string> model_;
};

TEST(DataPathExerciser, RandomOperationsMatchAByteModel) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Exerciser exerciser(seed);
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimitPerSeed;
    bool healthy = true;
    for (int index = 0; healthy && index < kOperationsPerSeed && std::chrono::steady_clock::now() < deadline;
         ++index) {
      healthy = exerciser.step(index);
    }
    if (!healthy) return;
    exerciser.finish();
  }
}

}  // namespace
}  // namespace ostrel_client::operations
