// The wire form of file-system transactions: each command's message to the exact byte, the attribute
// records as they were recorded, and the data pieces of a flush.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations_fixture.h"
#include "ostrel_client/service/client/commit.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::run;
using sollan_common::debug::debug;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
using transaction::FileSystemTransaction;

// "a2 06 0d" -> the bytes.
std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Spaces are skipped one at a time, so any number may separate bytes; every other position
    // starts a two-character pair that std::stoi reads in base 16, and the loop steps past it by
    // two. With an odd digit count the last substr is one character long, and a pair with no
    // leading hex digit makes stoi throw.
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Compares commands by the exact serialized bytes of the protocol message they convert to, so
// field order and which fields are left out are checked along with the values.
std::string wire_bytes(const FileSystemCommand& command) {
  return command.into_wire().SerializeAsString();
}

TEST(CommandWire, EveryCommandToTheByte) {
  struct Case {
    const char* name;
    FileSystemCommand command;
    std::string bytes;
  };
  // The clobbered inode 9 is a file losing its final link; only the rename-over case uses it, to
  // show that these details add to the rename's bytes.
  const rename::ClobberedInodeDetails clobbered{id(9), vfs::InodeType::File, true};
  // The double spaces inside each expected string only group bytes for reading, because hex()
  // ignores every space.
  const Case cases[] = {
      {"a link of a new directory", link_of(1, "a", 7, true, vfs::InodeType::Directory),
       "a2 06 0d  08 07  12 02 08 01  1a 01 61  20 01  28 01"},
      {"a link of an existing inode: no field 4", link_of(1, "a", 7),
       "a2 06 0b  08 07  12 02 08 01  1a 01 61  28 00"},
      {"zero ids and an empty name are left out, the locations and the type are not", link_of(0, "", 0),
       "a2 06 04  12 00  28 00"},
      {"an unlink of the last link", unlink_of(1, "a", 7, true),
       "aa 06 0f  0a 02 08 07  10 00  1a 02 08 01  22 01 61  28 01"},
      {"an unlink of another link", unlink_of(1, "b", 7, false, vfs::InodeType::Symlink),
       "aa 06 0f  0a 02 08 07  10 02  1a 02 08 01  22 01 62  28 00"},
      {"a rename", rename_of(1, "a", 2, "b", 7),
       "b2 06 16  0a 02 08 07  10 00  1a 02 08 01  22 01 61  2a 02 08 02  32 01 62  50 00"},
      {"a rename over another inode", rename_of(1, "a", 2, "b", 7, clobbered),
       "b2 06 1e  0a 02 08 07  10 00  1a 02 08 01  22 01 61  2a 02 08 02  32 01 62  3a 02 08 09  40 00  48 "
       "01  50 00"},
      {"setting an extended attribute", setxattr_of(7, "u", "v"),
       "c2 0c 0e  0a 02 08 07  12 06 0a 01 75 12 01 76  20 00"},
      {"setting one to an empty value", setxattr_of(7, "u", ""),
       "c2 0c 0d  0a 02 08 07  12 05 0a 01 75 12 00  20 00"},
      {"removing one", setxattr_of(7, "u", std::nullopt, vfs::InodeType::Directory),
       "ca 0c 09  0a 02 08 07  12 01 75  20 01"},
  };
  // The case name goes into the failure message, so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(wire_bytes(c.command), hex(c.bytes)) << c.name;
}

TEST(CommandWire, EachConversionLogsWhatItConverts) {
  // The capture takes trace lines from the operations target and the per-command targets under it,
  // which is where each conversion writes its line.
  LogCapture capture("ostrel_client::operations=trace");
  // into_wire's result is discarded because only the log lines are checked. The two
  // extended-attribute names hold a byte that is not valid UTF-8 and a pair of quotes, which fixes
  // how each kind of name is printed.
  for (const FileSystemCommand& command : std::vector<FileSystemCommand>{
           link_of(1, "a", 7), unlink_of(1, "a", 7, true),
           rename_of(1, "a", 2, "b", 7, rename::ClobberedInodeDetails{id(9), vfs::InodeType::File, true}),
           setxattr_of(7, "user.\xff", "value"), setxattr_of(7, "user.\"k\"", std::nullopt)}) {
    (void)command.into_wire();
  }
  // In a set line, invalid bytes in the name become the replacement character, the name is
  // unquoted, and only the value's length is printed. In a remove line the name is quoted, with
  // its inner quotes escaped.
  const std::vector<LogCapture::Line> expected = {
      {Level::Trace, "ostrel_client::operations::link",
       "Converting LinkInode command for inode_id=InodeId(0x7), parent_id=InodeId(0x1), "
       "name=DirectoryEntryName(\"a\"), inode_type=File"},
      {Level::Trace, "ostrel_client::operations::unlink",
       "Converting UnlinkInode command for parent_id=InodeId(0x1), inode_id=InodeId(0x7), "
       "name=DirectoryEntryName(\"a\")"},
      {Level::Trace, "ostrel_client::operations::rename",
       "Converting Rename command for old_parent_id=InodeId(0x1), old_name=DirectoryEntryName(\"a\"), "
       "new_parent_id=InodeId(0x2), new_name=DirectoryEntryName(\"b\"), child_inode_id=InodeId(0x7), "
       "child_inode_type=File, clobbered=Some(ClobberedInodeDetails { inode_id: InodeId(0x9), inode_type: "
       "File, "
       "is_final_link: true })"},
      {Level::Trace, "ostrel_client::operations::setxattr",
       "Converting SetExtendedAttribute command for inode_id=InodeId(0x7), name=user.\xEF\xBF\xBD, "
       "value_len=5"},
      {Level::Trace, "ostrel_client::operations::setxattr",
       "Converting RemoveExtendedAttribute command for inode_id=InodeId(0x7), name=\"user.\\\"k\\\"\""},
  };
  // Lines compare in order and in count, so one extra or missing trace line also fails.
  EXPECT_EQ(capture.lines(), expected);
}

TEST(CommandWire, BrokenInvariantsStopTheConversion) {
  struct Case {
    FileSystemCommand command;
    const char* stop;
  };
  // A write of file data has no message of its own because data pieces go through the commit, and
  // a rename whose clobbered inode is the child itself is refused. Both stop with a Panic, not an
  // error result.
  const Case cases[] = {
      {write::WriteFileData{id(7), 3},
       "internal error: entered unreachable code: WriteFileData is not serializable"},
      {rename_of(1, "a", 2, "b", 7, rename::ClobberedInodeDetails{id(7), vfs::InodeType::File, false}),
       "Attempted to rename an inode over itself, this should not be possible"},
  };
  for (const auto& c : cases) {
    // Reaching ADD_FAILURE means into_wire returned. The expected path is a thrown Panic whose
    // text matches exactly, and any other exception type escapes and fails the test.
    try {
      (void)c.command.into_wire();
      ADD_FAILURE() << debug(c.command) << " was converted";
    } catch (const sollan_common::Panic& stop) {
      EXPECT_STREQ(stop.what(), c.stop);
    }
  }
}

// The attribute record of inode 7 recorded with size 100: a size cached since belongs to a later change,
// which its own commit carries.
TEST(TransactionWire, ARecordGoesOutAsRecordedWhateverTheCacheHoldsSince) {
  // The cache holds a size equal to, above or below the recorded 100, including zero, and each
  // must leave the outgoing record at 100.
  for (const std::uint64_t cached_size : {std::uint64_t{100}, std::uint64_t{300}, std::uint64_t{0}}) {
    SCOPED_TRACE(cached_size);
    TransactionWorld world;
    auto transaction = FileSystemTransaction::empty(nonce(5));
    const auto recorded = attributes_of(7, vfs::InodeType::File, 100);
    // The cache entry is dirty under the transaction's own nonce and holds cached_size, while the
    // record passed alongside it says 100.
    transaction.add_attributes(world.inode(7, cache::CacheValidity::Dirty{nonce(5)}, cached_size), recorded);
    // The capture starts after add_attributes, so only into_wire's single debug line is compared.
    LogCapture capture("ostrel_client::operations=debug");
    const auto wire = run(transaction.into_wire());
    EXPECT_TRUE(wire);
    // EXPECT followed by continue keeps the remaining sizes running after a failure, where ASSERT
    // would end the test.
    if (!wire) continue;

    // The expected message has no command and is built from the recorded attributes alone, so
    // equal bytes show that nothing from the cache got into the record.
    file_protocol::UnconditionalCommand expected;
    auto& record = *expected.add_set_attributes();
    record.mutable_inode_location()->set_inode_id(7);
    *record.mutable_attributes() = vfs::InodeAttributes(recorded).into_wire();
    EXPECT_EQ(wire->SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(capture.lines(),
              (std::vector<LogCapture::Line>{
                  {Level::Debug, "ostrel_client::operations",
                   "into_wire: inode=InodeId(0x7), attrs_size=100, nlink=1, nonce=RequestNonce(5), "
                   "has_command=false, size_authoritative=true"}}));
  }
}

TEST(TransactionWire, TheCommandComesFirstThenOneRecordPerInode) {
  TransactionWorld world;
  auto transaction = FileSystemTransaction::empty(nonce(9));
  transaction.set_command(link_of(1, "a", 7, true));
  transaction.add_attributes(world.inode(7, cache::CacheValidity::Dirty{nonce(9)}), attributes_of(7));
  const auto wire = run(transaction.into_wire());
  ASSERT_TRUE(wire);

  const std::string attributes = attributes_of(7).into_wire().SerializeAsString();
  // The record is five fixed bytes, a length byte and the attributes. Below 120 the attributes'
  // length fits one byte, and the whole record stays under 5 + 1 + 120 = 126, so its own length
  // does too.
  ASSERT_LT(attributes.size(), 120u) << "the lengths below are one byte";
  // The record is the fixed leading bytes for inode 7, then the attributes' length and bytes. The
  // whole message is the command's bytes followed by one length-prefixed record.
  const std::string record = hex("0a 02 08 07  12") + static_cast<char>(attributes.size()) + attributes;
  EXPECT_EQ(wire->SerializeAsString(), hex("a2 06 0d  08 07  12 02 08 01  1a 01 61  20 01  28 00") +
                                           hex("e2 12") + static_cast<char>(record.size()) + record);
  EXPECT_EQ(wire_bytes(*transaction.command), hex("a2 06 0d  08 07  12 02 08 01  1a 01 61  20 01  28 00"))
      << "the command converts again after a conversion";

  // Neither a command nor a record: an empty message.
  EXPECT_EQ(run(FileSystemTransaction::empty(nonce(1)).into_wire())->SerializeAsString(), "");
}

// The data pieces of a flush go through the commit itself; where their fields go is part of the same form.
TEST(TransactionWire, DataPiecesToTheByte) {
  struct Case {
    write::SerializableWriteFileData piece;
    std::string bytes;
  };
  // The two pieces differ in which of their values are zero, so between them they fix the bytes of
  // both set and unset fields.
  const Case cases[] = {
      {{id(5), sollan_common::types::FileOffset{4096}, 4099, 0, 3},
       "0a 0e  0a 02 08 05  10 80 20  18 03  50 83 20  58 00"},
      {{id(5), sollan_common::types::FileOffset{0}, 0, 7, 0}, "0a 08  0a 02 08 05  50 00  58 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug(c.piece));
    service::client::UnconditionalTransactionBatch batch;
    // Each piece is the only transaction of its batch, a data transaction with a null first member
    // and no optional parts, so the commit request should hold exactly one command.
    batch.transactions.push_back(
        {service::client::UnconditionalTransaction::Data{nullptr, nonce(1), std::nullopt, c.piece, std::nullopt}});
    // CRC writing is skipped, so the command carries only the piece's own fields.
    auto request = run(service::client::build_commit_request(batch, 1, 0, service::client::WriteCrc::Skip));
    EXPECT_TRUE(request);
    if (!request) continue;
    EXPECT_EQ(request->request.commands_size(), 1);
    // Continuing here keeps commands(0) from being read out of range, and the next piece still
    // runs.
    if (request->request.commands_size() != 1) continue;
    EXPECT_EQ(request->request.commands(0).SerializeAsString(), hex(c.bytes));
  }
}

}  // namespace
}  // namespace ostrel_client::operations
