// Reads and writes of file data against the in-memory file server: cache hits send nothing, a miss sends
// one request cut to the file's end, local writes are read back before and committed by a sync, readlink
// answers from the attributes, and ranges past the largest file offset are refused before anything waits.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "operations_data_fixture.h"
#include "ostrel_client/operations/file_range.h"
#include "ostrel_client/operations/write.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using Kind = err::FileError::Kind;
using ostrel_test_support::ReadForm;
using ostrel_test_support::run;
using sollan_common::log::LogCapture;
using sollan_common::types::UnixUserV1;

// kMax is the largest 64-bit value, so an offset of 10 plus a length of kMax - 5 wraps around
// instead of giving a larger end.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The server file holds the ten bytes "0123456789". A 100-byte read from offset 2 is cut to 10 - 2
// = 8 bytes, so the one logged request asks for offset 2 and length 8. Once [0, 10) is cached,
// later reads send nothing: reads inside that range, a read longer than the file, and reads that
// start at or past the end all leave the count at 2.
TEST(Read, AMissSendsOneRequestCutToTheFileSizeAndAHitSendsNothing) {
  DataWorld world;
  EXPECT_EQ(world.read(kFile, 2, 100), "23456789");
  ASSERT_EQ(world.reads(), 1u);
  const auto logged = world.files.log(kRead).front().operation.readinode();
  EXPECT_EQ(logged.offset(), 2u);
  EXPECT_EQ(logged.length(), 8u);

  EXPECT_EQ(world.read(kFile, 0, 10), "0123456789");  // [0, 2) was not fetched yet
  EXPECT_EQ(world.reads(), 2u);
  EXPECT_EQ(world.read(kFile, 3, 4), "3456");
  // The length of 1000 is cut to the ten cached bytes.
  EXPECT_EQ(world.read(kFile, 0, 1000), "0123456789");
  // An offset equal to the size, or far past it, returns an empty string and no request.
  EXPECT_EQ(world.read(kFile, 10, 5), "");
  EXPECT_EQ(world.read(kFile, 50, 5), "");
  EXPECT_EQ(world.reads(), 2u);
}

// The cached size is forced to 100 while the server still holds 10 bytes. The read from offset 4
// asks for up to 50 bytes but gets back only 6. The result stops there and is not padded out to
// the cached size. A read from 20 returns nothing.
TEST(Read, AnAnswerShorterThanTheCachedSizeEndsTheResult) {
  DataWorld world;
  // Attributes cached from before another client cut the file from 100 bytes to 10.
  EXPECT_EQ(world.attributes(kFile).size, 10u);
  // This writes through the cached inode only; the server's file stays at 10 bytes.
  world.cache.get_inode_ref(id(kFile))->write()->attributes.size = 100;
  EXPECT_EQ(world.read(kFile, 4, 50), "456789");
  EXPECT_EQ(world.read(kFile, 20, 10), "");
}

// The write of "ab" at offset 2 is read back without any request. The full read then fetches the
// server's bytes once and lays "ab" over positions 2 and 3. The write at 20 grows the file to 22
// bytes, and the unwritten bytes 10 to 19 read as zeros.
TEST(Read, LocalWritesWinOverTheServersBytesAndGapsReadAsZeros) {
  DataWorld world;
  world.write(kFile, 2, "ab");
  EXPECT_EQ(world.read(kFile, 2, 2), "ab");
  EXPECT_EQ(world.reads(), 0u);
  EXPECT_EQ(world.read(kFile, 0, 10), "01ab456789");
  EXPECT_EQ(world.reads(), 1u);

  world.write(kFile, 20, "xy");
  // Twenty bytes from offset 8 are cut at size 22. That gives "89" from the server, ten zeros for
  // [10, 20) and "xy" at 20 and 21, which is 14 bytes. The count stays 1 because [0, 10) is
  // already cached.
  EXPECT_EQ(world.read(kFile, 8, 20), std::string("89") + std::string(10, '\0') + "xy");
  EXPECT_EQ(world.reads(), 1u);
}

// Inode 40 is cached as not known to the server, so its data exists only locally. Reading it
// returns four zero bytes and then "abc", with no request at all.
TEST(Read, AFileNotYetOnTheServerIsReadWithoutARequest) {
  DataWorld world;
  vfs::InodeAttributes created = attributes_of(40, vfs::InodeType::File, 0);
  created.nlink = 1;
  created.backpointers.push_back(vfs::InodeBackpointer{name("new"), id(1)});
  world.cached(created, cache::CacheValidity::NeverExpires{}, /*known_to_server=*/false);
  world.write(40, 4, "abc");
  EXPECT_EQ(world.read(40, 0, 100), std::string(4, '\0') + "abc");
  EXPECT_EQ(world.reads(), 0u);
}

// The switch is checked on every read, not fixed once. The read sent while it is true is logged as
// Leaderless, and the read sent after it turns false is logged as Ordinary.
TEST(Read, TheLeaderlessSwitchIsReadByEveryRead) {
  DataWorld world;
  world.leaderless_switch.first.send(true);
  EXPECT_EQ(world.read(kFile, 0, 3), "012");
  world.leaderless_switch.first.send(false);
  EXPECT_EQ(world.read(kFile, 5, 3), "567");
  const auto log = world.files.log();
  std::vector<ReadForm> forms;
  // Only requests that carry a read form are collected, so other requests in the log are skipped.
  for (const auto& request : log) {
    if (request.read_form) forms.push_back(*request.read_form);
  }
  EXPECT_EQ(forms, (std::vector<ReadForm>{ReadForm::Leaderless, ReadForm::Ordinary}));
}

TEST(Read, RefusalsTable) {
  struct Case {
    std::string name;
    std::uint64_t inode;
    std::uint64_t offset;
    std::uint64_t length;
    std::optional<UnixUserV1> caller;
    Kind refused;
  };
  // In the overflow case, 10 + (kMax - 5) wraps past 2^64. The zero-length case shows that an
  // offset past MAX_FILE_END is refused even when no byte is asked for. The 2 MiB case is refused
  // as a single uncached read.
  const std::vector<Case> cases = {
      {"a directory", kDirectory, 0, 10, std::nullopt, Kind::CannotReadNonFile},
      {"a symbolic link", kLink, 0, 10, std::nullopt, Kind::CannotReadNonFile},
      {"an end that overflows", kFile, 10, kMax - 5, std::nullopt, Kind::InvalidArguments},
      {"an end past the largest offset", kFile, MAX_FILE_END, 1, std::nullopt, Kind::InvalidArguments},
      {"an offset past the largest offset", kFile, MAX_FILE_END + 1, 0, std::nullopt, Kind::InvalidArguments},
      {"more than one request may fetch", kFile, 0, 2 * 1024 * 1024, std::nullopt, Kind::InvalidArguments},
      {"a caller without read permission", kFile, 0, 10, UnixUserV1{1000, 1000}, Kind::InsufficientPermissions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh world, so an earlier refusal cannot leave state behind for the next
    // case.
    DataWorld world;
    world.set_server_mode(kFile, 0600);
    // The large read is refused only because the file is large and uncached.
    world.write(kFile, 2 * 1024 * 1024, "");
    // The count is taken after setup, so only requests caused by the refused read could change it.
    // An unchanged count shows each refusal happens before anything is sent.
    const std::size_t before = world.reads();
    auto result = world.try_read(c.inode, c.offset, c.length, c.caller);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), c.refused);
    }
    EXPECT_EQ(world.reads(), before);
  }
}

// With mode 0640, owner 1000 and group 100, the owner (1000, 1) and a group member (2000, 100) may
// read. The caller (2000, 200) falls under "other", which has no bits, and is refused even though
// the first read already cached the bytes.
TEST(Read, CachedBytesNeedTheCallersReadPermission) {
  DataWorld world;
  world.set_server_mode(kFile, 0640, 1000, 100);
  EXPECT_EQ(world.try_read(kFile, 0, 4, UnixUserV1{1000, 1}).value_or("?"), "0123");
  EXPECT_EQ(world.try_read(kFile, 0, 4, UnixUserV1{2000, 100}).value_or("?"), "0123");
  auto refused = world.try_read(kFile, 0, 4, UnixUserV1{2000, 200});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Kind::InsufficientPermissions);
  EXPECT_EQ(world.read(kFile, 0, 4), "0123");  // no caller: no check
}

// A 3 MiB write is read back in one call. That is longer than the 2 MiB refused for uncached data,
// yet nothing is sent because every byte is held locally.
TEST(Read, ALongReadOfCachedBytesSendsNothing) {
  DataWorld world(cache::testing::small_builder(16 * 200));
  const std::string data(3 * 1024 * 1024, 'q');
  world.write(kFile, 0, data);
  EXPECT_TRUE(world.read(kFile, 0, data.size()) == data);
  EXPECT_EQ(world.reads(), 0u);
}

// Inode 41 is a cached symlink with no target. kLink resolves to "file". kFile, which is not a
// symlink, and inode 41 are both refused with InvalidArguments.
TEST(Readlink, Table) {
  DataWorld world;
  vfs::InodeAttributes targetless = attributes_of(41, vfs::InodeType::Symlink, 0);
  targetless.nlink = 1;
  world.cached(targetless);
  LogCapture warnings("warn");

  auto target = run(world.fs.readlink(id(kLink), std::nullopt));
  ASSERT_TRUE(target) << sollan_common::debug::debug(target.error());
  EXPECT_EQ(*target, "file");

  for (std::uint64_t inode : {kFile, std::uint64_t{41}}) {
    SCOPED_TRACE("inode " + std::to_string(inode));
    auto refused = run(world.fs.readlink(id(inode), std::nullopt));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), Kind::InvalidArguments);
    }
  }
  // Exactly one warning is logged, and it is for inode 41 (0x29 in hex). The refusal of the
  // regular file logs nothing.
  const std::vector<std::string> lines = warnings.messages("ostrel_client::operations::readlink");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Inode InodeId(0x29) is a symlink but has no target (attributes: InodeAttributes {"))
      << lines[0];

  // The mode is set on the server and the cached inode is dropped. The check for uid 2000 then
  // sees 0700 owned by uid 1000 and refuses.
  world.set_server_mode(kLink, 0700, 1000, 1000);
  world.cache.remove_inode(id(kLink));
  auto denied = run(world.fs.readlink(id(kLink), UnixUserV1{2000, 2000}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), Kind::InsufficientPermissions);
}

// Writing "abcd" at offset 8 at once sets the size to 8 + 4 = 12 and moves mtime and ctime
// forward. No commit is sent, and the server keeps its old ten bytes until the sync.
TEST(Write, TheBytesAreReadBackAtOnceAndTheServerHoldsThemAfterASync) {
  DataWorld world;
  const vfs::InodeAttributes before = world.attributes(kFile);
  world.write(kFile, 8, "abcd");
  const vfs::InodeAttributes after = world.attributes(kFile);
  EXPECT_EQ(after.size, 12u);
  EXPECT_GT(after.mtime, before.mtime);
  EXPECT_GT(after.ctime, before.ctime);
  EXPECT_EQ(world.requests(kCommit), 0u);
  EXPECT_EQ(world.read(kFile, 0, 100), "01234567abcd");
  EXPECT_EQ(world.files.file_data(kFile), "0123456789");

  world.sync();
  EXPECT_EQ(world.files.file_data(kFile), "01234567abcd");
  EXPECT_EQ(world.files.attributes(kFile)->size(), 12u);
  EXPECT_TRUE(world.files.check_consistency().empty());
}

// The size becomes the larger of the old 10 and offset + data length: 100 + 2 = 102 and 20 + 0 =
// 20, while an empty write inside the file keeps 10. The gap between the old end and the offset
// reads as zeros, both locally and on the server after sync.
TEST(Write, SizesAndGaps) {
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::string data;
    std::uint64_t size;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"within the file", 0, "ab", 10, "ab23456789"},
      {"across the end", 8, "abcd", 12, "01234567abcd"},
      {"past the end", 100, "ab", 102, "0123456789" + std::string(90, '\0') + "ab"},
      {"empty past the end", 20, "", 20, "0123456789" + std::string(10, '\0')},
      {"empty within the file", 4, "", 10, "0123456789"},
      {"across a page boundary", 32766, "wxyz", 32770, "0123456789" + std::string(32756, '\0') + "wxyz"},
  };
  for (const Case& c : cases) {
    DataWorld world;
    world.write(kFile, c.offset, c.data);
    EXPECT_EQ(world.attributes(kFile).size, c.size) << c.name;
    // 1 << 20 is more than any case's size, so this read returns the whole file.
    EXPECT_EQ(world.read(kFile, 0, 1 << 20), c.content) << c.name;
    world.sync();
    EXPECT_EQ(world.files.file_data(kFile), c.content) << c.name;
  }
}

// In every case here the write clears set-user-ID (04000). Set-group-ID (02000) is cleared only
// together with group execute (010). So 06755 becomes 0755, 06644 becomes 02644, and 02644 is kept
// as it is.
TEST(Write, SetIdBits) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t after;
  };
  const std::vector<Case> cases = {
      {06755, 0755}, {02644, 02644}, {06644, 02644}, {04755, 0755}, {0644, 0644},
  };
  for (const Case& c : cases) {
    DataWorld world;
    world.set_server_mode(kFile, c.mode);
    world.write(kFile, 0, "x");
    EXPECT_EQ(world.attributes(kFile).mode, c.after) << std::oct << c.mode;
  }
}

// Without delegations even root gets ReadOnly. Uid 2000 lacks write under 0644 owned by 1000. kMax
// + 1 wraps. MAX_FILE_END - 1 + 2 passes the limit. An empty write at MAX_FILE_END + 1 is refused
// even though it writes nothing.
TEST(Write, RefusalsTable) {
  struct Case {
    std::string name;
    std::uint64_t inode;
    std::uint64_t offset;
    std::string data;
    std::optional<UnixUserV1> caller;
    bool delegated;
    Kind refused;
  };
  const std::vector<Case> cases = {
      {"outside every delegation", kFile, 0, "x", std::nullopt, false, Kind::ReadOnly},
      {"outside every delegation, as root", kFile, 0, "x", UnixUserV1{0, 0}, false, Kind::ReadOnly},
      {"a caller without write permission", kFile, 0, "x", UnixUserV1{2000, 2000}, true,
       Kind::InsufficientPermissions},
      {"an end that overflows", kFile, kMax, "x", std::nullopt, true, Kind::InvalidArguments},
      {"an end past the largest offset", kFile, MAX_FILE_END - 1, "xy", std::nullopt, true,
       Kind::InvalidArguments},
      {"an empty write past the largest offset", kFile, MAX_FILE_END + 1, "", std::nullopt, true,
       Kind::InvalidArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataWorld world;
    if (!c.delegated) world.drop_delegations();
    world.set_server_mode(kFile, 0644, 1000, 1000);
    auto result = world.try_write(c.inode, c.offset, c.data, c.caller);
    EXPECT_FALSE(result);
    // A write that wrongly succeeded has already been reported, and it has no error to compare.
    if (result) continue;
    EXPECT_EQ(result.error(), c.refused);
    // Nothing changed and nothing is left locked or reserved: a later write goes ahead.
    EXPECT_EQ(world.attributes(kFile).size, 10u);
    if (c.delegated) {
      world.write(kFile, 0, "ok");
      // "ok" overwrites bytes 0 and 1, and byte 2 is still the server's '2'.
      EXPECT_EQ(world.read(kFile, 0, 3), "ok2");
    }
  }
}

// A write to a directory comes back as a server error that names the type. The read refusals use
// CannotReadNonFile instead.
TEST(Write, ToADirectoryIsAServerError) {
  DataWorld world;
  auto result = world.try_write(kDirectory, 0, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), err::FileError::server_error("Cannot write to non-file inode type (Directory)"));
}

// Mode 0620, owner 1000, group 100. The owner writes, (3000, 100) writes through the group bit,
// root writes with no bit at all, and a write with no caller is not checked. Together the four
// writes replace "0123" with "abcd".
TEST(Write, AnyCallerWithWritePermissionOrNoneMayWrite) {
  DataWorld world;
  world.set_server_mode(kFile, 0620, 1000, 100);
  EXPECT_TRUE(world.try_write(kFile, 0, "a", UnixUserV1{1000, 1}));
  EXPECT_TRUE(world.try_write(kFile, 1, "b", UnixUserV1{3000, 100}));
  EXPECT_TRUE(world.try_write(kFile, 2, "c", UnixUserV1{0, 0}));
  EXPECT_TRUE(world.try_write(kFile, 3, "d"));
  EXPECT_EQ(world.read(kFile, 0, 10), "abcd456789");
}

// Once the status is marked failed, a write returns a generic failure that carries the recorded
// reason, and the size stays 10.
TEST(Write, RefusedOnceTheFileSystemHasFailed) {
  DataWorld world;
  world.status.first.mark_failed("Transaction task failed: Timeout");
  auto result = world.try_write(kFile, 0, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            err::FileError::generic_failure("Filesystem is FAILED: Transaction task failed: Timeout"));
  EXPECT_EQ(world.attributes(kFile).size, 10u);
}

TEST(Write, AWriteLargerThanAShardGoesInChunksThatEachCommit) {
  // 300 entries a shard: the 17 MiB write needs 544 pages, two chunks of 256 at most at a time.
  DataWorld world(cache::testing::small_builder(16 * 300));
  std::string data(17 * 1024 * 1024, '\0');
  // Each 4096-byte block holds one letter, cycling a to z, so a chunk written at the wrong place
  // changes the final comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto written = ostrel_test_support::run_on(world.runtime, world.fs.write(id(kFile), 0, bytes_of(data), {}));
  ASSERT_TRUE(written) << sollan_common::debug::debug(written.error());
  EXPECT_GE(world.requests(kCommit), 1u);  // the earlier chunks were flushed to make room
  world.sync();
  // After the sync, all 17 MiB on the server must match, including the chunks committed earlier to
  // make room.
  EXPECT_TRUE(world.files.file_data(kFile) == data);
  EXPECT_EQ(world.attributes(kFile).size, data.size());
}

}  // namespace
}  // namespace ostrel_client::operations
