/*
 * Tests of the client's file system value types: how InodeAttributes counts links and backpointers
 * when they are added or removed and refuses counts that do not fit, the debug forms and ordering
 * of the attributes and the nonce and time types, and the conversion of attributes to and from the
 * file protocol's wire message. They also cover the time conversions and the attributes a new
 * inode gets from its creation parameters. Each test builds its values locally and checks the
 * results field by field or through their debug form.
 */
#include "ostrel_client/vfs.h"

#include <gtest/gtest.h>

#include <limits>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::vfs {
namespace {

using sollan_common::debug::debug;
using sollan_common::log::LogCapture;

// Two fixed times; t2 is later than t1, so a ctime equal to t2 shows that a link change stamped
// the time it was given.
const SystemTime t1{1700000000, 0};
const SystemTime t2{1700000100, 5};

// Attributes with id 0x2a, the given type and link count, and ctime t1; every other field keeps
// its default.
InodeAttributes attributes(InodeType type, std::uint32_t nlink) {
  InodeAttributes a;
  a.inode_id = InodeIdV1{0x2a};
  a.inode_type = type;
  a.nlink = nlink;
  a.ctime = t1;
  return a;
}

// A directory's first link takes nlink from 0 to 2, while any other type gains one link per call;
// each added link appends one backpointer of name and parent.
TEST(InodeAttributes, AddLinkCountsLinksPerType) {
  const struct {
    InodeType type;
    std::uint32_t before;
    std::uint32_t after;
  } cases[] = {
      {InodeType::Directory, 0, 2},
      {InodeType::File, 1, 2},
      {InodeType::File, 0, 1},
      {InodeType::Symlink, 3, 4},
  };
  for (const auto& c : cases) {
    // The row number is the case's distance from the start of the table.
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    auto a = attributes(c.type, c.before);
    const bool added = a.add_link(InodeIdV1{1}, DirectoryEntryName("x"), t2).has_value();
    EXPECT_TRUE(added);
    if (!added) continue;
    EXPECT_EQ(a.nlink, c.after);
    EXPECT_EQ(a.ctime, t2);
    EXPECT_EQ(a.backpointers, (std::vector<InodeBackpointer>{{DirectoryEntryName("x"), InodeIdV1{1}}}));
  }
  // A directory already at nlink 2 cannot take another link: the call returns a server error and
  // leaves the attributes unchanged.
  auto directory = attributes(InodeType::Directory, 2);
  const auto before = directory;
  auto result = directory.add_link(InodeIdV1{1}, DirectoryEntryName("x"), t2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            err::FileError::server_error("directory InodeId(0x2a) has nlink=2, cannot add link further"));
  EXPECT_EQ(directory, before);

  // Without an explicit time, add_link stamps ctime with the current time, so it is no earlier
  // than the time read just before.
  auto untimed = attributes(InodeType::File, 1);
  const auto start = SystemTime::now();
  ASSERT_TRUE(untimed.add_link(InodeIdV1{1}, DirectoryEntryName("x")));
  EXPECT_GE(untimed.ctime, start);
}

// Removing a directory's link takes nlink straight to 0 from 2 or from 1, while a file loses one
// link; the result is true when the count reaches 0.
TEST(InodeAttributes, RemoveLinkCountsDownAndDropsEveryMatchingBackpointer) {
  const struct {
    InodeType type;
    std::uint32_t before;
    std::uint32_t after;
    bool last;
  } cases[] = {
      {InodeType::Directory, 2, 0, true},
      {InodeType::Directory, 1, 0, true},
      {InodeType::File, 2, 1, false},
      {InodeType::File, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    auto a = attributes(c.type, c.before);
    // Two of the four backpointers match parent 1 and name x, and both must go, while the others
    // keep their order.
    a.backpointers = {{DirectoryEntryName("x"), InodeIdV1{1}},
                      {DirectoryEntryName("x"), InodeIdV1{7}},
                      {DirectoryEntryName("y"), InodeIdV1{1}},
                      {DirectoryEntryName("x"), InodeIdV1{1}}};
    auto last = a.remove_link(InodeIdV1{1}, DirectoryEntryName("x"), t2);
    EXPECT_TRUE(last);
    if (!last) continue;
    EXPECT_EQ(*last, c.last);
    EXPECT_EQ(a.nlink, c.after);
    EXPECT_EQ(a.ctime, t2);
    EXPECT_EQ(a.backpointers, (std::vector<InodeBackpointer>{{DirectoryEntryName("x"), InodeIdV1{7}},
                                                             {DirectoryEntryName("y"), InodeIdV1{1}}}));
  }
}

// Removing a link from a file with nlink 0 or from a directory with nlink 3 is refused with a
// server error, the attributes are left as they were, and exactly one error line is logged under
// the ostrel_client::vfs target.
TEST(InodeAttributes, RemoveLinkRefusesInconsistentCountsAndLogsThem) {
  const struct {
    InodeType type;
    std::uint32_t nlink;
    std::string line_start;
    std::string error;
  } cases[] = {
      {InodeType::File, 0,
       "Attempted to remove link with nlink=0 for inode InodeId(0x2a) from parent InodeId(0x1) with name "
       "[97, 255], "
       "file system inconsistency detected (attributes: InodeAttributes { inode_id: InodeId(0x2a), "
       "inode_type: File, ",
       "inode InodeId(0x2a) has nlink=0, cannot unlink further"},
      {InodeType::Directory, 3,
       "Attempted to remove link with nlink=3 for directory InodeId(0x2a) from parent InodeId(0x1) with name "
       "[97, "
       "255], file system inconsistency detected (attributes: InodeAttributes { inode_id: InodeId(0x2a), "
       "inode_type: "
       "Directory, ",
       "directory InodeId(0x2a) has nlink=3, cannot unlink further"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Collects the log lines written while it is alive, so each row sees only its own line.
    LogCapture log;
    auto a = attributes(c.type, c.nlink);
    const auto before = a;
    // The name holds a byte that is not valid UTF-8, so the log line prints it as its byte values,
    // [97, 255].
    auto result = a.remove_link(InodeIdV1{1}, DirectoryEntryName("a\xff"), t2);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), err::FileError::server_error(c.error));
    }
    EXPECT_EQ(a, before);
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) continue;
    EXPECT_EQ(lines[0].level, sollan_common::log::Level::Error);
    EXPECT_EQ(lines[0].target, "ostrel_client::vfs");
    EXPECT_TRUE(lines[0].message.starts_with(c.line_start)) << lines[0].message;
    // The line ends with the attributes' debug form, which closes with " })".
    EXPECT_TRUE(lines[0].message.ends_with(" })")) << lines[0].message;
  }
}

// The debug form names every field in declaration order: mode prints in decimal (0777 as 511),
// unset rdev prints None, the quote in the target is escaped, and the invalid byte in the entry
// name prints as the UTF-8 replacement character.
TEST(InodeAttributes, DebugFormListsEveryFieldInOrder) {
  InodeAttributes a;
  a.inode_id = InodeIdV1{0x2a};
  a.inode_type = InodeType::Symlink;
  a.size = 5;
  a.uid = 1000;
  a.gid = 100;
  a.mode = 0777;
  a.nlink = 1;
  a.ctime = {1, 2};
  // Negative seconds with a positive nanosecond part: 1.5 seconds before the epoch.
  a.atime = {-2, 500000000};
  a.mtime = {3, 0};
  a.btime = {4, 0};
  a.symlink_target = "tar\"get";
  a.backpointers = {{DirectoryEntryName("n\xff"), InodeIdV1{1}}};
  // Each inlined extended attribute pairs the name's bytes with an optional value; None means no
  // value.
  a.inlined_xattrs = {{{97, 98}, Bytes{1}}, {{99}, std::nullopt}};
  a.owner_mode = OwnerMode::Server;
  a.subdirectory_delegations = SubdirectoryDelegations::Prohibited;
  EXPECT_EQ(
      debug(a),
      "InodeAttributes { inode_id: InodeId(0x2a), inode_type: Symlink, size: 5, uid: 1000, gid: 100, mode: "
      "511, "
      "rdev: None, nlink: 1, ctime: SystemTime { tv_sec: 1, tv_nsec: 2 }, atime: SystemTime { tv_sec: -2, "
      "tv_nsec: 500000000 }, mtime: SystemTime { tv_sec: 3, tv_nsec: 0 }, btime: SystemTime { tv_sec: 4, "
      "tv_nsec: 0 }, symlink_target: Some(\"tar\\\"get\"), backpointers: [InodeBackpointer { "
      "parent_inode_id: "
      "InodeId(0x1), entry_name: \"n\xEF\xBF\xBD\" }], inlined_xattrs: [([97, 98], Some([1])), ([99], "
      "None)], "
      "owner_mode: Server, subdirectory_delegations: Prohibited }");
}

TEST(ValueTypes, DebugFormsAndOrder) {
  EXPECT_EQ(debug(RequestNonce{42}), "RequestNonce(42)");
  EXPECT_EQ(debug(JournalNonce{3, 17}), "JournalNonce { epoch: 3, nonce: 17 }");
  EXPECT_EQ(debug(InodeType::Directory), "Directory");
  EXPECT_EQ(fmt::format("{}", InodeType::CharacterDevice), "CharacterDevice");
  EXPECT_EQ(debug(OwnerMode::Normal), "Normal");
  EXPECT_EQ(debug(SubdirectoryDelegations::Allowed), "Allowed");
  EXPECT_LT(RequestNonce{1}, RequestNonce{std::numeric_limits<std::uint64_t>::max()});
  // Journal nonces order by epoch first, so epoch 2 with nonce 0 sorts after epoch 1 with nonce
  // 100.
  EXPECT_LT((JournalNonce{1, 100}), (JournalNonce{2, 0}));
  EXPECT_LT((JournalNonce{2, 0}), (JournalNonce{2, 1}));
  DirectoryEntry entry{InodeIdV1{5}, DirectoryEntryName("e"), DirentOffset{3}, std::nullopt};
  EXPECT_EQ(
      debug(entry),
      "DirectoryEntry { inode_id: InodeId(0x5), name: DirectoryEntryName(\"e\"), offset: DirentOffset(3), "
      "attributes: None }");
  // Default attributes print with inode 0, so only the start of the nested form is checked.
  entry.attributes.emplace();
  EXPECT_NE(debug(entry).find("attributes: Some(InodeAttributes { inode_id: InodeId(0x0), "),
            std::string::npos)
      << debug(entry);
}

// time_to_int keeps whole seconds and drops the fraction toward zero: {-2, 500000000} is -1.5 s
// and gives -1, not -2, and the smallest seconds value passes through as it is.
TEST(TimeToInt, DropsTheFractionTowardZero) {
  const struct {
    SystemTime time;
    std::int64_t seconds;
  } cases[] = {
      {{0, 0}, 0},
      {{1, 999999999}, 1},
      {{-2, 500000000}, -1},  // 1.5 s before the epoch
      {{-1, 0}, -1},
      {{std::numeric_limits<std::int64_t>::min(), 0}, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(time_to_int(c.time), c.seconds) << debug(c.time);
  // Converting from a time point 1500 ms before the epoch floors the seconds to -2 and keeps a
  // nonnegative nanosecond part of 500000000.
  EXPECT_EQ(SystemTime::from(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1500)),
            (SystemTime{-2, 500000000}));
}

// A wire message with every field set, including a negative ctime, backpointers out of name order,
// and one extended attribute that has no value.
file_protocol::InodeAttributes full_wire() {
  file_protocol::InodeAttributes wire;
  wire.set_inode_id(0x2a);
  wire.set_inode_type(file_protocol::Symlink);
  wire.set_size(7);
  wire.set_ctime(-1);
  wire.set_mtime(20);
  wire.set_atime(30);
  wire.set_btime(40);
  wire.set_uid(1000);
  wire.set_gid(100);
  wire.set_mode(0644);
  wire.set_nlink(1);
  wire.set_link_target("/target");
  wire.set_rdev(9);
  auto* backpointer = wire.add_backpointers();
  backpointer->set_name("b");
  backpointer->set_parent_id(1);
  backpointer = wire.add_backpointers();
  backpointer->set_name("a");
  backpointer->set_parent_id(2);
  auto* xattr = wire.add_inlined_xattrs();
  xattr->set_name("user.x");
  xattr->set_value("v");
  wire.add_inlined_xattrs()->set_name("user.absent");
  wire.set_owner_mode(file_protocol::Server);
  wire.set_subdirectory_delegations(file_protocol::Prohibited);
  return wire;
}

// Conversion keeps backpointers and extended attributes in wire order and reads the whole-second
// wire times as seconds with no nanoseconds; converting back serializes to exactly the original
// bytes.
TEST(WireConversion, RoundTripsEveryField) {
  auto client = InodeAttributes::from_wire(full_wire());
  EXPECT_EQ(client.inode_id, InodeIdV1{0x2a});
  EXPECT_EQ(client.inode_type, InodeType::Symlink);
  EXPECT_EQ(client.ctime, (SystemTime{-1, 0}));
  EXPECT_EQ(client.symlink_target, "/target");
  EXPECT_EQ(client.rdev, 9u);
  EXPECT_EQ(client.backpointers, (std::vector<InodeBackpointer>{{DirectoryEntryName("b"), InodeIdV1{1}},
                                                                {DirectoryEntryName("a"), InodeIdV1{2}}}));
  EXPECT_EQ(client.inlined_xattrs,
            (std::vector<InlinedXattr>{
                {Bytes{'u', 's', 'e', 'r', '.', 'x'}, Bytes{'v'}},
                {Bytes{'u', 's', 'e', 'r', '.', 'a', 'b', 's', 'e', 'n', 't'}, std::nullopt}}));
  EXPECT_EQ(client.owner_mode, OwnerMode::Server);
  EXPECT_EQ(client.subdirectory_delegations, SubdirectoryDelegations::Prohibited);

  auto back = std::move(client).into_wire();
  EXPECT_EQ(back.SerializeAsString(), full_wire().SerializeAsString());

  // An empty message leaves the optional rdev and symlink target absent and converts back to an
  // empty message, so unset fields are not written as defaults.
  file_protocol::InodeAttributes bare;
  auto empty = InodeAttributes::from_wire(bare);
  EXPECT_EQ(empty.rdev, std::nullopt);
  EXPECT_EQ(empty.symlink_target, std::nullopt);
  EXPECT_EQ(std::move(empty).into_wire().SerializeAsString(), bare.SerializeAsString());
}

// Unknown inode types (9 and -1) read as File, uid keeps only its low 16 bits (65537 becomes 1),
// and unknown owner modes and delegation settings fall back to Normal and Allowed.
TEST(WireConversion, NarrowsAndDefaultsOutOfRangeValues) {
  const struct {
    int inode_type;
    std::uint32_t uid;
    int owner_mode;
    int delegations;
    InodeType type;
    std::uint16_t client_uid;
    OwnerMode mode;
    SubdirectoryDelegations delegation;
  } cases[] = {
      {9, 65537, 2, 2, InodeType::File, 1, OwnerMode::Normal, SubdirectoryDelegations::Allowed},
      {-1, 0xffffffffu, 1, 1, InodeType::File, 0xffff, OwnerMode::Server,
       SubdirectoryDelegations::Prohibited},
      {6, 65535, 0, 0, InodeType::Socket, 65535, OwnerMode::Normal, SubdirectoryDelegations::Allowed},
  };
  for (const auto& c : cases) {
    file_protocol::InodeAttributes wire;
    wire.set_inode_type(static_cast<file_protocol::InodeType>(c.inode_type));
    wire.set_uid(c.uid);
    wire.set_owner_mode(static_cast<file_protocol::OwnerMode>(c.owner_mode));
    wire.set_subdirectory_delegations(static_cast<file_protocol::SubdirectoryDelegations>(c.delegations));
    // The incoming semantics is set to FullyShared, yet every row's converted message comes back
    // as ExclusivelyOwned.
    wire.set_semantics(file_protocol::FullyShared);
    auto client = InodeAttributes::from_wire(wire);
    EXPECT_EQ(client.inode_type, c.type) << c.inode_type;
    EXPECT_EQ(client.uid, c.client_uid);
    EXPECT_EQ(client.owner_mode, c.mode);
    EXPECT_EQ(client.subdirectory_delegations, c.delegation);
    EXPECT_EQ(std::move(client).into_wire().semantics(), file_protocol::ExclusivelyOwned);
  }
}

// A new inode has id 0, its parent as its only backpointer, all four times equal, no extended
// attributes, and the Normal and Allowed defaults; a directory starts at size 4096 with two links,
// a symlink's size is its target's length in bytes (5 here), and other inodes start at 0 with one
// link.
TEST(CreateInodeParams, AttributesOfANewInode) {
  const struct {
    InodeType type;
    std::optional<std::string> target;
    std::uint64_t size;
    std::uint32_t nlink;
  } cases[] = {
      {InodeType::Directory, std::nullopt, 4096, 2}, {InodeType::Symlink, std::nullopt, 0, 1},
      {InodeType::Symlink, "caf\xC3\xA9", 5, 1},     {InodeType::File, std::nullopt, 0, 1},
      {InodeType::Fifo, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    // The parameters are type, uid 1, gid 2, mode 0755, rdev 7 and the optional symlink target.
    CreateInodeParams params{c.type, 1, 2, 0755, 7, c.target};
    auto a = std::move(params).to_attributes(InodeIdV1{3}, DirectoryEntryName("new"));
    EXPECT_EQ(a.inode_id, InodeIdV1{0});
    EXPECT_EQ(a.inode_type, c.type);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.nlink, c.nlink);
    EXPECT_EQ(a.symlink_target, c.target);
    EXPECT_EQ((std::tuple{a.uid, a.gid, a.mode, a.rdev}),
              (std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::optional<std::uint64_t>>{
                  1, 2, 0755, 7}));
    EXPECT_EQ(a.ctime, a.atime);
    EXPECT_EQ(a.ctime, a.mtime);
    EXPECT_EQ(a.ctime, a.btime);
    EXPECT_EQ(a.backpointers, (std::vector<InodeBackpointer>{{DirectoryEntryName("new"), InodeIdV1{3}}}));
    EXPECT_TRUE(a.inlined_xattrs.empty());
    EXPECT_EQ(a.owner_mode, OwnerMode::Normal);
    EXPECT_EQ(a.subdirectory_delegations, SubdirectoryDelegations::Allowed);
  }
}

}  // namespace
}  // namespace ostrel_client::vfs
