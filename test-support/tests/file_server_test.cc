// The file server's answers to every request kind, read back from the frames it writes: main paths,
// statuses, commits applied as a file system applies them, and the instrumentation. Every test ends with
// the model's consistency check (the fixture's).

#include "ostrel_test_support/file_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_server_fixture.h"
#include "sollan_common/log.h"

namespace ostrel_test_support::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One request with the status it must get; shared by the query test and the conditional-create
// test.
struct StatusCase {
  std::string name;
  Request request;
  Status status;
};

TEST_F(FileServerTest, QueriesRefuseWhatAFileSystemRefuses) {
  const InodeId dir = edit([](DiskModel& m) { return m.add_directory(kRootInode, "d"); });
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "0123456789"); });
  const InodeId link = edit([](DiskModel& m) { return m.add_symlink(kRootInode, "l", "f"); });
  const InodeId locked = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "locked");
    // Owner 5 with mode 0700: only uid 5 and the superuser may search or list it, as the cases
    // with uid 6 show.
    m.unchecked(id)->attributes.set_mode(0700);
    m.unchecked(id)->attributes.set_uid(5);
    return id;
  });
  const InodeId secret = edit([](DiskModel& m) {
    const InodeId id = m.add_file(kRootInode, "secret", "s");
    m.unchecked(id)->attributes.set_mode(0600);
    m.unchecked(id)->attributes.set_uid(5);
    return id;
  });
  // Carries an operation id and no operation at all; the table expects InvalidRequest for it.
  Request no_data;
  no_data.set_operation_id(1);
  Request unsupported;
  // Sets a valid request kind that this server does not handle, which must also come back as
  // InvalidRequest.
  unsupported.mutable_inodelocationrequest();
  const std::vector<StatusCase> cases = {
      {"getattr of a missing inode", getattr(999), fp::FileNotFound},
      {"getattr of the root", getattr(kRootInode), fp::Ok},
      {"lookup in a missing directory", lookup(999, "x"), fp::FileNotFound},
      {"lookup in a file", lookup(file, "x"), fp::NotDirectory},
      {"lookup of a missing name", lookup(dir, "x"), fp::NoEntry},
      {"lookup of an empty name", lookup(dir, ""), fp::InvalidRequest},
      {"lookup without search permission", as_user(lookup(locked, "x"), 6, 6), fp::PermissionDenied},
      {"lookup by the owner", as_user(lookup(locked, "x"), 5, 6), fp::NoEntry},
      {"lookup by the superuser", as_user(lookup(locked, "x"), 0, 0), fp::NoEntry},
      {"readdir of a missing inode", readdir(999), fp::FileNotFound},
      {"readdir of a file", readdir(file), fp::NotDirectory},
      {"readdir without read permission", as_user(readdir(locked), 6, 6), fp::PermissionDenied},
      {"read of a missing inode", read(999, 0, 1), fp::FileNotFound},
      {"read of a directory", read(dir, 0, 1), fp::IsDirectory},
      {"read of a symbolic link", read(link, 0, 1), fp::InvalidRequest},
      {"read longer than 1 MiB", read(file, 0, (1 << 20) + 1), fp::InvalidRequest},
      {"read of exactly 1 MiB", read(file, 0, 1 << 20), fp::Ok},
      {"read without read permission", as_user(read(secret, 0, 1), 6, 6), fp::PermissionDenied},
      {"getxattr of a missing inode", getxattr(999, "user.a"), fp::FileNotFound},
      {"getxattr of a missing name", getxattr(file, "user.a"), fp::NoSuchXattr},
      {"listxattr of a missing inode", listxattr(999), fp::FileNotFound},
      {"reservation of no ids", reserve(0), fp::InvalidRequest},
      {"reservation of too many ids", reserve(kMaxReservation + 1), fp::InvalidRequest},
      {"checkout of a missing inode", checkout(999), fp::FileNotFound},
      {"immutable missing inode", set_immutable(999), fp::FileNotFound},
      {"a commit without commands", no_data, fp::InvalidRequest},
      {"a request the server does not take", unsupported, fp::InvalidRequest},
  };
  for (const StatusCase& c : cases) {
    Request request = c.request;
    // Every case gets operation id 42, so the check below proves the id is echoed whatever the
    // status.
    request.set_operation_id(42);
    const Response response = ask(request);
    // Status names are compared rather than enum values, so a failure prints readable names.
    EXPECT_EQ(fp::ResponseStatus_Name(response.status()), fp::ResponseStatus_Name(c.status)) << c.name;
    EXPECT_EQ(response.operation_id(), 42u) << c.name;
    if (c.status != fp::Ok) {
      // A refused request carries a status only, with no response payload.
      EXPECT_EQ(response.response_data_case(), Response::RESPONSE_DATA_NOT_SET) << c.name;
    }
  }
}

TEST_F(FileServerTest, AnswersCarryTheInodesAttributesOffsetAndJournalPosition) {
  const InodeId dir = edit([](DiskModel& m) { return m.add_directory(kRootInode, "d"); });
  const InodeId a = edit([dir](DiskModel& m) { return m.add_file(dir, "a", "12345"); });
  const InodeId b = edit([dir](DiskModel& m) { return m.add_file(dir, "b", "x"); });

  const auto found = ask(lookup(dir, "b")).lookupresponse();
  EXPECT_EQ(found.inode_location().inode_id(), b);
  EXPECT_EQ(found.attributes().inode_type(), fp::File);
  EXPECT_EQ(found.attributes().size(), 1u);
  EXPECT_EQ(found.attributes().nlink(), 1u);
  ASSERT_EQ(found.attributes().backpointers_size(), 1);
  EXPECT_EQ(found.attributes().backpointers(0).parent_id(), dir);
  EXPECT_EQ(found.offset(), kFirstEntryOffset + 1);  // the second entry made in the directory
  EXPECT_EQ(found.journal_nonce().epoch(), kJournalEpoch);

  // Nonces are read before the write so that the commit's effect on just one inode can be seen.
  const auto before_a = ask(getattr(a)).getattributesresponse().journal_nonce().nonce();
  const auto before_b = ask(getattr(b)).getattributesresponse().journal_nonce().nonce();
  EXPECT_EQ(before_b, found.journal_nonce().nonce());
  // `a` was made before `b`, so its last change has a lower nonce.
  EXPECT_LT(before_a, before_b);  // each inode remembers its own last change
  // Writing one byte into `a` at offset 0, size kept at 5, moves `a`'s nonce to the commit's and
  // leaves `b`'s alone.
  const auto written = ask(Commit().write(a, 0, 0, "z", 5)).commitresponse().journal_nonce();
  EXPECT_EQ(ask(getattr(a)).getattributesresponse().journal_nonce().nonce(), written.nonce());
  EXPECT_EQ(ask(getattr(b)).getattributesresponse().journal_nonce().nonce(), before_b);
  EXPECT_EQ(files.journal_nonce(), written.nonce());
}

TEST_F(FileServerTest, ReadsReturnTheBytesThatExistNeverPadded) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "0123456789"); });
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{
           {0, 4, "0123"}, {8, 10, "89"}, {0, 10, "0123456789"}, {10, 5, ""}, {20, 5, ""}, {3, 0, ""}}) {
    EXPECT_EQ(read_bytes(read(file, c.offset, c.length)), c.bytes) << c.offset << "+" << c.length;
    // Each case is asked again in the leaderless form, which must return the same bytes.
    EXPECT_EQ(read_bytes(read(file, c.offset, c.length, true)), c.bytes) << "leaderless " << c.offset;
  }
}

TEST_F(FileServerTest, ListingsPageByStableOffsetsAndRefuseCursorsAChangeMadeStale) {
  const InodeId dir = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "d");
    for (const char* name : {"e", "b", "d", "a", "c"}) m.add_file(id, name, "");
    return id;
  });
  // With three entries per page, seven entries take three pages.
  files.set_page_size(3);
  auto page_of = [&](std::optional<std::uint64_t> offset,
                     std::optional<std::uint64_t> verifier = std::nullopt) {
    return ask(readdir(dir, offset, verifier)).readdirectoryresponse();
  };
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  std::optional<std::uint64_t> cursor = 0;
  std::uint64_t verifier = 0;
  while (cursor) {
    // Verifier 0 is sent on every page. The later checks show that with 0 only the cursor's own
    // entry has to still exist.
    const auto page = page_of(cursor, 0);
    for (const auto& entry : page.entries()) {
      listed.emplace_back(entry.name(), entry.offset());
      EXPECT_TRUE(entry.has_attributes() && entry.has_journal_nonce()) << entry.name();
    }
    // A page is marked truncated exactly when it hands out a next offset.
    EXPECT_EQ(page.is_truncated(), page.has_next_offset());
    // The loop stops on the page with no next offset. Pages start at 0, 4 and 7 and hold ".",
    // "..", "e", then "b", "d", "a", then "c".
    cursor = page.has_next_offset() ? std::optional(page.next_offset()) : std::nullopt;
    verifier = page.offset_verifier();
  }
  // "." and ".." first, then the entries in the order they were made, which keep their offsets.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {".", 1}, {"..", 2}, {"e", 3}, {"b", 4}, {"d", 5}, {"a", 6}, {"c", 7}}));
  // Entry 1 is "..", which for `d` points at the root.
  EXPECT_EQ(ask(readdir(dir)).readdirectoryresponse().entries(1).inode_location().inode_id(), kRootInode);

  // The second page starts at "b" (offset 4). Removing an entry elsewhere leaves that cursor good; removing
  // "b" makes it stale, and so does any change when the verifier is given.
  const std::uint64_t next = page_of(0).next_offset();
  // The first page ended at "e", offset 3, so the next page starts at 4.
  ASSERT_EQ(next, 4u);
  // "c" is at offset 7, outside the page that starts at 4.
  edit([dir](DiskModel& m) { return m.unlink(Actor{kOtherClient}, dir, "c"); });
  EXPECT_EQ(page_of(next, 0).entries(0).name(), "b");
  // Any change to the directory makes an earlier real verifier stale, even when the cursor's entry
  // is still there.
  EXPECT_EQ(ask(readdir(dir, next, verifier)).status(), fp::DirectoryModified);
  // A verifier read after the change makes the same cursor good again.
  const std::uint64_t current = page_of(0).offset_verifier();
  EXPECT_EQ(page_of(next, current).entries(0).name(), "b");
  edit([dir](DiskModel& m) { return m.unlink(Actor{kOtherClient}, dir, "b"); });
  EXPECT_EQ(ask(readdir(dir, next, 0)).status(), fp::DirectoryModified);
  EXPECT_EQ(ask(readdir(dir, 100, 0)).status(), fp::InvalidRequest);  // never handed out

  // With no dot entries and no per-entry attributes, only "e", "d" and "a" remain after "c" and
  // "b" were removed, and ten entries fit on one page.
  files.set_listing_options(ListingOptions{.page_size = 10, .dot_entries = false, .entry_attributes = false});
  const auto bare = page_of(std::nullopt);
  ASSERT_EQ(bare.entries_size(), 3);
  EXPECT_EQ(bare.entries(0).name(), "e");
  EXPECT_FALSE(bare.entries(0).has_attributes());
  EXPECT_FALSE(bare.entries(0).has_journal_nonce());
  EXPECT_FALSE(bare.is_truncated());
}

TEST_F(FileServerTest, ExtendedAttributesAreReadAndListed) {
  const InodeId file = edit([](DiskModel& m) {
    const InodeId id = m.add_file(kRootInode, "f", "");
    m.add_xattr(id, "user.b", "2");
    m.add_xattr(id, "user.a", "");
    return id;
  });
  // The attributes are added as "user.b" and then "user.a", with "user.a" empty.
  const auto got = ask(getxattr(file, "user.b")).extendedattribute();
  EXPECT_EQ(got.name(), "user.b");
  EXPECT_EQ(got.value(), "2");
  EXPECT_TRUE(ask(getxattr(file, "user.a")).extendedattribute().has_value());  // present and empty
  std::vector<std::string> names;
  const Response listed = ask(listxattr(file));
  for (const auto& attribute : listed.listextendedattributesresponse().attributes()) {
    names.push_back(attribute.name());
  }
  // The listing comes back in name order, not in the order the attributes were added.
  EXPECT_THAT(names, ElementsAre("user.a", "user.b"));
}

TEST_F(FileServerTest, AWritePutsItsZeroesAtTheOffsetAndItsDataRightAfterThem) {
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::uint64_t prepend_zeroes;
    std::string data;
    std::uint64_t new_size;
    std::string expected;
  };
  using namespace std::string_literals;
  // Bytes at positions 2 to 4 become zeroes and "ab" lands at 5 and 6, so the case "zeroes then
  // data" keeps "789". Past the end, the gap at 10 and 11 is zero-filled before the two zeroes and
  // "xy", giving size 16.
  const std::vector<Case> cases = {
      {"data over the middle", 2, 0, "ab", 10, "01ab456789"},
      {"zeroes then data", 2, 3, "ab", 10, "01\0\0\0ab789"s},
      {"a whiteout piece", 4, 3, "", 10, "0123\0\0\0"s + "789"},
      {"past the end", 12, 2, "xy", 16, "0123456789\0\0\0\0xy"s},
      {"data cut by the new size", 8, 0, "abcd", 10, "01234567ab"},
      {"a shrink", 0, 0, "", 4, "0123"},
      {"a growth", 0, 0, "", 12, "0123456789\0\0"s},
  };
  for (const Case& c : cases) {
    // Each case seeds its own file, named after the case, so no case sees another's writes.
    const InodeId file = edit([&](DiskModel& m) { return m.add_file(kRootInode, c.name, "0123456789"); });
    const Response response = ask(Commit().write(file, c.offset, c.prepend_zeroes, c.data, c.new_size));
    EXPECT_EQ(response.status(), fp::Ok) << c.name;
    // The expected size is the new size: "abcd" at 8 keeps only "ab" when the new size is 10.
    EXPECT_EQ(files.file_data(file), c.expected) << c.name;
    EXPECT_EQ(files.attributes(file)->size(), c.expected.size()) << c.name;
  }
}

// Every case but the last write is refused, and a refused batch must change nothing.
TEST_F(FileServerTest, WrittenDataMustMatchItsAttachmentAndCrc) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "0123456789"); });
  Command crc_of_other_bytes = write_command(file, 0, 0, "zz", 10);
  crc_of_other_bytes.mutable_writedata()->set_crc64(crc64("zy"));
  Command longer_than_its_data = write_command(file, 0, 0, "zz", 10);
  longer_than_its_data.mutable_writedata()->set_data_len(3);
  struct Case {
    std::string name;
    Commit commit;
    Status status;
  };
  const std::vector<Case> cases = {
      {"a CRC of other bytes", Commit().write(file, 0, 0, "ab", 10).add(crc_of_other_bytes, "zz"),
       fp::CrcMismatch},
      {"data without its attachment", Commit().add(write_command(file, 0, 0, "zz", 10)), fp::InvalidRequest},
      {"an attachment of another length", Commit().add(longer_than_its_data, "zz"), fp::InvalidRequest},
      {"an attachment of no write", Commit().add(set_xattr_command(file, "user.a", "1"), "zz"),
       fp::InvalidRequest},
      {"a write to a directory", Commit().write(kRootInode, 0, 0, "zz", 2), fp::IsDirectory},
      {"a write to a missing file", Commit().write(999, 0, 0, "zz", 2), fp::FileNotFound},
      {"a file too large", Commit().write(file, kMaxFileSize, 0, "zz", 2), fp::InvalidRequest},
  };
  // The journal nonce must stay put across every refused commit below.
  const std::uint64_t journal = files.journal_nonce();
  for (const Case& c : cases) {
    EXPECT_EQ(fp::ResponseStatus_Name(ask(c.commit).status()), fp::ResponseStatus_Name(c.status)) << c.name;
  }
  EXPECT_EQ(files.file_data(file), "0123456789");  // the good write before the bad CRC went with it
  EXPECT_EQ(files.journal_nonce(), journal);
  // Only the CRC case counts as a mismatch; the other refusals do not.
  EXPECT_EQ(files.crc_mismatches(), 1u);
  // A write without a CRC is accepted on its length and attachment alone.
  const Command without_crc = write_command(file, 0, 0, "ab", 10, false);
  EXPECT_EQ(ask(Commit().add(without_crc, "ab")).status(), fp::Ok);
  EXPECT_EQ(files.file_data(file), "ab23456789");
}

// Builds the commit from the ids seeded for this case and one freshly reserved id.
struct NamespaceCase {
  std::string name;
  // Gets the names "t", "d", "x", "e", "f" and "g" mapped to their inode ids.
  std::function<Commit(const std::map<std::string, InodeId>&, InodeId id)> commit;
  Status status;
  std::string tree;  // of /t afterwards
};

TEST_F(FileServerTest, NamespaceCommandsApplyAsAFileSystemAppliesThem) {
  using Ids = std::map<std::string, InodeId>;
  // Each case starts from /t holding: file f, file g (also named h), empty directory e, directory d with
  // file d/x.
  const std::string start =
      "/t Directory 4096\n/t/d Directory 4096\n/t/d/x File 1\n/t/e Directory 4096\n/t/f File 1\n"
      "/t/g File 2 nlink=2\n/t/h File 2 nlink=2\n";
  const std::vector<NamespaceCase> cases = {
      {"a new file with its attributes",
       [](const Ids& n, InodeId id) { return Commit().add(link_command(n.at("t"), "new", id, fp::File)); },
       fp::Ok,
       "/t Directory 4096\n/t/d Directory 4096\n/t/d/x File 1\n/t/e Directory 4096\n/t/f File 1\n"
       "/t/g File 2 nlink=2\n/t/h File 2 nlink=2\n/t/new File 0\n"},
      {"a new directory",
       [](const Ids& n, InodeId id) {
         return Commit().add(link_command(n.at("d"), "sub", id, fp::Directory));
       },
       fp::Ok,
       "/t Directory 4096\n/t/d Directory 4096\n/t/d/sub Directory 4096\n/t/d/x File 1\n/t/e Directory 4096\n"
       "/t/f File 1\n/t/g File 2 nlink=2\n/t/h File 2 nlink=2\n"},
      {"a name that exists",
       [](const Ids& n, InodeId id) { return Commit().add(link_command(n.at("t"), "f", id, fp::File)); },
       fp::FileExists, start},
      {"a parent that is a file",
       [](const Ids& n, InodeId id) { return Commit().add(link_command(n.at("f"), "x", id, fp::File)); },
       fp::NotDirectory, start},
      {"an id nobody reserved",
       [](const Ids& n, InodeId) { return Commit().add(link_command(n.at("t"), "x", 999999, fp::File)); },
       fp::InvalidRequest, start},
      {"a hard link to a directory",
       [](const Ids& n, InodeId) { return Commit().add(link_command(n.at("t"), "x", n.at("d"))); },
       fp::PermissionDenied, start},
      {"an unlink of a missing name",
       [](const Ids& n, InodeId) { return Commit().add(unlink_command(n.at("t"), "zz", 5, fp::File, true)); },
       fp::NoEntry, start},
      {"an unlink of a directory with entries",
       [](const Ids& n, InodeId) {
         return Commit().add(unlink_command(n.at("t"), "d", n.at("d"), fp::Directory, true));
       },
       fp::NotEmpty, start},
      {"an unlink of one of two links",
       [](const Ids& n, InodeId) {
         return Commit().add(unlink_command(n.at("t"), "h", n.at("g"), fp::File, false));
       },
       fp::Ok,
       "/t Directory 4096\n/t/d Directory 4096\n/t/d/x File 1\n/t/e Directory 4096\n/t/f File 1\n/t/g File "
       "2\n"},
      {"an unlink of an empty directory",
       [](const Ids& n, InodeId) {
         return Commit().add(unlink_command(n.at("t"), "e", n.at("e"), fp::Directory, true));
       },
       fp::Ok,
       "/t Directory 4096\n/t/d Directory 4096\n/t/d/x File 1\n/t/f File 1\n/t/g File 2 nlink=2\n/t/h File 2 "
       "nlink=2\n"},
      {"a rename over a file",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "f", n.at("d"), "x", n.at("f"), fp::File,
                                            Clobbered{n.at("x"), fp::File, true}));
       },
       fp::Ok,
       "/t Directory 4096\n/t/d Directory 4096\n/t/d/x File 1\n/t/e Directory 4096\n/t/g File 2 "
       "nlink=2\n/t/h File 2 nlink=2\n"},
      {"a rename of a directory into another",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "e", n.at("d"), "e2", n.at("e"), fp::Directory));
       },
       fp::Ok,
       "/t Directory 4096\n/t/d Directory 4096\n/t/d/e2 Directory 4096\n/t/d/x File 1\n/t/f File 1\n"
       "/t/g File 2 nlink=2\n/t/h File 2 nlink=2\n"},
      {"a rename of a file over an empty directory",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "f", n.at("t"), "e", n.at("f"), fp::File,
                                            Clobbered{n.at("e"), fp::Directory, true}));
       },
       fp::IsDirectory, start},
      {"a rename of a directory over a file",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "e", n.at("t"), "f", n.at("e"), fp::Directory,
                                            Clobbered{n.at("f"), fp::File, true}));
       },
       fp::NotDirectory, start},
      {"a rename over a directory with entries",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "e", n.at("t"), "d", n.at("e"), fp::Directory,
                                            Clobbered{n.at("d"), fp::Directory, true}));
       },
       fp::NotEmpty, start},
      {"a rename of a directory into itself",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "d", n.at("d"), "d", n.at("d"), fp::Directory));
       },
       fp::InvalidRequest, start},
      {"a rename onto another name of the same inode",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "g", n.at("t"), "h", n.at("g"), fp::File));
       },
       fp::Ok, start},
      {"a rename of a missing name",
       [](const Ids& n, InodeId) {
         return Commit().add(rename_command(n.at("t"), "zz", n.at("t"), "y", 5, fp::File));
       },
       fp::NoEntry, start},
      {"a batch whose second command fails leaves nothing of the first",
       [](const Ids& n, InodeId id) {
         return Commit()
             .add(link_command(n.at("t"), "new", id, fp::File))
             .write(id, 0, 0, "data", 4)
             .add(unlink_command(n.at("t"), "zz", 5, fp::File, true));
       },
       fp::NoEntry, start},
  };
  for (const NamespaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Ids names = edit([](DiskModel& m) {
      // An earlier case's /t is moved under /.client, named by its own inode id, so every case
      // starts from a fresh /t.
      if (auto old = m.resolve("/t"))
        m.rename(Actor{kOtherClient}, kRootInode, "t", *m.resolve("/.client"), std::to_string(*old));
      Ids made;
      made["t"] = m.add_directory(kRootInode, "t");
      made["d"] = m.add_directory(made["t"], "d");
      made["x"] = m.add_file(made["d"], "x", "x");
      made["e"] = m.add_directory(made["t"], "e");
      made["f"] = m.add_file(made["t"], "f", "f");
      made["g"] = m.add_file(made["t"], "g", "gg");
      // "h" is a second link to the inode of "g", which gives both names nlink=2.
      m.link(Actor{kOtherClient}, made["t"], "h", made["g"], std::nullopt);
      return made;
    });
    const std::string seeded = files.snapshot().tree("/t");
    EXPECT_EQ(seeded, start);
    // A case whose seeded tree is wrong is skipped; the failed expectation above already reports
    // it.
    if (seeded != start) continue;
    const InodeId id = reserved();
    const std::uint64_t journal = files.journal_nonce();
    const Response response = ask(c.commit(names, id));
    EXPECT_EQ(fp::ResponseStatus_Name(response.status()), fp::ResponseStatus_Name(c.status));
    EXPECT_EQ(files.snapshot().tree("/t"), c.tree);
    if (c.status == fp::Ok) {
      // A successful commit moves the journal by exactly one, however many commands it carries.
      EXPECT_EQ(response.commitresponse().journal_nonce().nonce(), journal + 1);
    } else {
      EXPECT_EQ(files.journal_nonce(), journal);
    }
    // Checked after each case, so a broken case is named here rather than only at TearDown.
    EXPECT_THAT(files.check_consistency(), IsEmpty());
  }
}

TEST_F(FileServerTest, CommitsSetAttributesAndExtendedAttributes) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "0123456789"); });
  fp::InodeAttributes changed = *files.attributes(file);
  changed.set_mode(0600);
  changed.set_uid(7);
  changed.set_gid(8);
  changed.set_mtime(1234);
  changed.set_atime(1235);
  changed.set_ctime(1236);
  // A size in the attributes truncates the data, here from ten bytes to four.
  changed.set_size(4);
  const Response response = ask(Commit()
                                    .add(set_attributes_command(file, changed))
                                    .add(set_xattr_command(file, "user.a", "1"))
                                    .add(set_xattr_command(file, "user.b", "2"))
                                    .add(remove_xattr_command(file, "user.a"))
                                    .add(remove_xattr_command(file, "user.never")));
  ASSERT_EQ(response.status(), fp::Ok);
  const fp::InodeAttributes now = *files.attributes(file);
  EXPECT_EQ(now.mode(), 0600u);
  EXPECT_EQ(now.uid(), 7u);
  EXPECT_EQ(now.gid(), 8u);
  EXPECT_EQ(now.mtime(), 1234);
  EXPECT_EQ(now.atime(), 1235);
  EXPECT_EQ(now.ctime(), 1236);
  EXPECT_EQ(files.file_data(file), "0123");  // a size is a truncation
  EXPECT_EQ(ask(getxattr(file, "user.a")).status(), fp::NoSuchXattr);
  EXPECT_EQ(ask(getxattr(file, "user.b")).extendedattribute().value(), "2");
  EXPECT_EQ(
      ask(Commit().add(set_xattr_command(file, std::string(kMaxXattrNameLength + 1, 'n'), "v"))).status(),
      fp::XattrInvalid);
  EXPECT_EQ(ask(Commit().add(set_attributes_command(999, changed))).status(), fp::FileNotFound);
}

// Uses a bare server instead of the fixture, because here the consistency list is meant to be
// non-empty and the fixture's TearDown would fail on it.
TEST(FileServerDisagreements, ClaimsThatDifferFromTheFileSystemAreReportedNotApplied) {
  TestFileServer files;
  InodeId file = 0;
  files.edit([&](DiskModel& m) { file = m.add_file(kRootInode, "f", "x"); });
  fp::InodeAttributes claimed = *files.attributes(file);
  claimed.set_nlink(3);
  Commit commit;
  commit.add(set_attributes_command(file, claimed))
      .add(unlink_command(kRootInode, "f", file, fp::Directory, false));
  const Response response =
      responses_of(files.answer(frame_of({{commit.request, commit.attachments}}))).at(0);
  // Claims that disagree with the model do not refuse the commit; it is applied as the model says.
  ASSERT_EQ(response.status(), fp::Ok);
  EXPECT_FALSE(files.snapshot().find(file));  // its last link went, whatever the command said
  // One disagreement is reported per claim, in command order.
  EXPECT_THAT(files.check_consistency(),
              ElementsAre(fmt::format("SetAttributes of inode {} says nlink 3, the file system has 1", file),
                          "UnlinkInode of \"f\" in 1 says Directory, the file system has File",
                          "UnlinkInode of \"f\" in 1 says is_last_link false, the file system has true"));
}

TEST_F(FileServerTest, EachCommitRequestIsOneBatchAnsweredInRequestOrder) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", ""); });
  Commit first;
  first.write(file, 0, 0, "a", 1);
  Commit failing;
  failing.add(unlink_command(kRootInode, "none", 5, fp::File, true));
  Commit third;
  third.write(file, 1, 0, "b", 2);
  const std::uint64_t journal = files.journal_nonce();
  std::vector<std::pair<Request, std::vector<std::string>>> requests;
  // The range-for's init statement numbers the requests 1, 2 and 3 in the order they are sent.
  for (std::uint64_t id = 1; Commit * commit : {&first, &failing, &third}) {
    commit->request.set_operation_id(id++);
    requests.emplace_back(commit->request, commit->attachments);
  }
  // All three commits go in one frame, so they are answered in order within a single reply.
  const auto answers = responses_of(files.answer(frame_of(requests)));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].operation_id(), 1u);
  // The failing middle commit takes no nonce, so the third gets journal + 2.
  EXPECT_EQ(answers[0].commitresponse().journal_nonce().nonce(), journal + 1);
  EXPECT_EQ(answers[1].operation_id(), 2u);
  EXPECT_EQ(answers[1].status(), fp::NoEntry);
  EXPECT_EQ(answers[2].operation_id(), 3u);
  EXPECT_EQ(answers[2].commitresponse().journal_nonce().nonce(), journal + 2);
  // The third commit still applies after the second fails: "a" at 0, then "b" at 1.
  EXPECT_EQ(files.file_data(file), "ab");
}

TEST_F(FileServerTest, ConditionalCreatesNeedAFreeNameAReservedIdAndWritePermission) {
  const InodeId dir = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "d");
    // The directory's owner is uid 5, so uid 5 may create in it and uid 6, below, may not.
    m.unchecked(id)->attributes.set_uid(5);
    m.add_file(id, "taken", "");
    return id;
  });
  const InodeId file = *files.snapshot().resolve("/d/taken");
  // Three ids are reserved: `first` for the new file, `first + 1` for the new directory.
  const InodeId first = reserved(3);
  const std::vector<StatusCase> cases = {
      {"a missing parent", create(999, "n", first), fp::FileNotFound},
      {"a parent that is a file", create(file, "n", first), fp::NotDirectory},
      {"a name that exists", create(dir, "taken", first), fp::FileExists},
      {"an id nobody reserved", create(dir, "n", 999999), fp::InvalidRequest},
      {"an id in use", create(dir, "n", file), fp::InvalidRequest},
      {"a caller who may not write", as_user(create(dir, "n", first), 6, 6), fp::PermissionDenied},
      {"a new file", as_user(create(dir, "n", first), 5, 6), fp::Ok},
      {"its id again", create(dir, "m", first), fp::InvalidRequest},
      {"a new directory", create(dir, "sub", first + 1, fp::Directory), fp::Ok},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(fp::ResponseStatus_Name(ask(c.request).status()), fp::ResponseStatus_Name(c.status)) << c.name;
  }
  EXPECT_EQ(files.snapshot().tree("/d"),
            "/d Directory 4096\n/d/n File 0\n/d/sub Directory 4096\n/d/taken File 0\n");
  const auto created = ask(lookup(dir, "sub")).lookupresponse();
  // The mode and link count are those that `create` put in the attributes for a directory.
  EXPECT_EQ(created.attributes().mode(), 0755u);
  EXPECT_EQ(created.attributes().nlink(), 2u);
  EXPECT_EQ(created.journal_nonce().nonce(), files.journal_nonce());
}

TEST_F(FileServerTest, ReservationsNeverHandOutAnIdTwice) {
  const InodeId seeded = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", ""); });
  const InodeId first = reserved(10);
  // Reserved ids start above every inode that already exists.
  EXPECT_GT(first, seeded);
  const InodeId second = reserved(5);
  // The second run starts right after the ten ids of the first.
  EXPECT_EQ(second, first + 10);
  const InodeId later = edit([](DiskModel& m) { return m.add_file(kRootInode, "g", ""); });
  // An inode made directly in the model also skips every reserved id.
  EXPECT_GE(later, second + 5);
  // The next reservation follows that inode, so model-made ids and reservations never collide.
  EXPECT_EQ(reserved(1), later + 1);
}

TEST_F(FileServerTest, DelegationsAreHeldPerClient) {
  const InodeId dir = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "d");
    m.add_directory(m.add_directory(id, "sub"), "deeper");
    m.add_file(id, "f", "");
    return id;
  });
  const InodeId sub = *files.snapshot().resolve("/d/sub");
  const InodeId deeper = *files.snapshot().resolve("/d/sub/deeper");
  const InodeId file = *files.snapshot().resolve("/d/f");
  // Connection 1 is client 7, connection 2 client 8.
  const auto mounted = handshake(7, 1).mountresponse();
  const InodeId own_directory = *files.snapshot().client_directory(7);
  EXPECT_EQ(mounted.client_directory_inode_id(), own_directory);
  // Connection 2 becomes client 8.
  const InodeId other_directory = handshake(8, 2).mountresponse().client_directory_inode_id();
  EXPECT_NE(other_directory, own_directory) << "each client has a directory of its own";
  // Connection 3 is a second connection for client 7.
  EXPECT_EQ(handshake(7, 3).mountresponse().client_directory_inode_id(), own_directory)
      << "and keeps it on every connection";
  EXPECT_EQ(files.snapshot().tree("/.client"),
            "/.client Directory 4096\n/.client/7 Directory 4096\n/.client/8 Directory 4096\n");

  // Client 7, through connection 1, takes `sub`.
  EXPECT_EQ(ask(checkout(sub), {}, 1).status(), fp::Ok);
  EXPECT_EQ(ask(checkout(sub), {}, 1).status(), fp::Ok);  // held already
  const std::vector<std::pair<std::string, InodeId>> overlapping = {
      {"the same inode", sub}, {"an ancestor", dir}, {"a descendant", deeper}};
  for (const auto& [what, inode] : overlapping) {
    // Client 8 cannot take `sub` itself, `dir` above it, or `deeper` below it.
    EXPECT_EQ(ask(checkout(inode), {}, 2).status(), fp::InodeDelegationUnavailable) << what;
  }
  EXPECT_EQ(ask(checkout(file), {}, 2).status(), fp::Ok);  // beside it
  // Client 8 cannot give back a delegation it does not hold.
  EXPECT_EQ(ask(checkin(sub), {}, 2).status(), fp::InodeDelegationUnavailable);
  // Creating or linking under `deeper`, inside client 7's `sub`, is refused to client 8 both as a
  // conditional create and as a commit.
  EXPECT_EQ(ask(create(deeper, "n", reserved()), {}, 2).status(), fp::InodeDelegationUnavailable);
  EXPECT_EQ(ask(Commit().add(link_command(deeper, "n", reserved(), fp::File)), 2).status(),
            fp::InodeDelegationUnavailable);
  // The same link is accepted from client 7, the holder.
  EXPECT_EQ(ask(Commit().add(link_command(deeper, "n", reserved(), fp::File)), 1).status(), fp::Ok);
  // Client 7 may not write to `file`, which client 8 now holds.
  EXPECT_EQ(ask(Commit().write(file, 0, 0, "x", 1), 1).status(), fp::InodeDelegationUnavailable);

  // Force takes it over.
  EXPECT_EQ(ask(checkout(dir, true), {}, 2).status(), fp::Ok);
  // Each client holds its own directory. Taking `dir` by force removed client 7's hold on `sub`,
  // so `sub` is no longer listed.
  EXPECT_EQ(files.delegations(),
            (std::map<InodeId, ClientId>{{own_directory, 7}, {other_directory, 8}, {dir, 8}, {file, 8}}));
  EXPECT_EQ(ask(checkin(dir), {}, 2).checkininodesubtreeresponse().inode_id(), dir);
  EXPECT_EQ(ask(checkin(dir), {}, 2).status(), fp::Ok);  // nothing left to give back
  // Gives back client 8's remaining two: its own directory and `file`.
  EXPECT_EQ(ask(checkin_all(), {}, 2).checkinalldelegationsresponse().count(), 2u);
  EXPECT_EQ(files.delegations(), (std::map<InodeId, ClientId>{{own_directory, 7}}));
}

TEST_F(FileServerTest, StrictModeRefusesCommandsOutsideTheClientsOwnDelegations) {
  const InodeId dir = edit([](DiskModel& m) { return m.add_directory(kRootInode, "d"); });
  const InodeId outside = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", ""); });
  handshake(7, 1);
  ASSERT_EQ(ask(checkout(dir), {}, 1).status(), fp::Ok);
  // Strict mode is turned on only after the checkout, and only client 7, on connection 1, is used.
  files.set_strict_delegations(true);
  const InodeId client_directory = *files.snapshot().client_directory(7);
  struct Case {
    std::string name;
    Commit commit;
    Status status;
  };
  const std::vector<Case> cases = {
      {"a write outside", Commit().write(outside, 0, 0, "x", 1), fp::InodeDelegationUnavailable},
      {"a link in the root", Commit().add(link_command(kRootInode, "n", reserved(), fp::File)),
       fp::InodeDelegationUnavailable},
      {"a rename out of the delegation",
       Commit()
           .add(link_command(dir, "n", reserved(), fp::File))
           .add(rename_command(dir, "n", kRootInode, "n", 0, fp::File)),
       fp::InodeDelegationUnavailable},
      {"a link inside", Commit().add(link_command(dir, "n", reserved(), fp::File)), fp::Ok},
      {"a link in the client's own directory",
       Commit().add(link_command(client_directory, "n", reserved(), fp::File)), fp::Ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fp::ResponseStatus_Name(ask(c.commit, 1).status()), fp::ResponseStatus_Name(c.status))
        << c.name;
  }
  // A conditional create is made without a delegation, strict or not.
  EXPECT_EQ(ask(create(kRootInode, "c", reserved()), {}, 1).status(), fp::Ok);
}

TEST_F(FileServerTest, ImmutableSubtreesRefuseChangesAndCheckouts) {
  const InodeId dir = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "frozen");
    m.add_file(id, "f", "x");
    return id;
  });
  const InodeId file = *files.snapshot().resolve("/frozen/f");
  const InodeId other = edit([](DiskModel& m) { return m.add_directory(kRootInode, "theirs"); });
  // Another client holds `theirs`, so the root's subtree contains a delegation this client does
  // not hold.
  files.edit([other](DiskModel& m) { m.grant_delegation(kOtherClient, other); });
  EXPECT_EQ(ask(set_immutable(dir)).status(), fp::Ok);
  EXPECT_EQ(ask(set_immutable(other)).status(), fp::InodeDelegationUnavailable);
  EXPECT_EQ(ask(set_immutable(kRootInode)).status(), fp::InodeDelegationUnavailable);  // holds theirs

  EXPECT_EQ(ask(Commit().write(file, 0, 0, "y", 1)).status(), fp::ImmutableSubtreeConflict);
  EXPECT_EQ(ask(create(dir, "n", reserved())).status(), fp::ImmutableSubtreeConflict);
  // Checking out a file inside the frozen subtree is refused just as changes are.
  EXPECT_EQ(ask(checkout(file)).status(), fp::ImmutableSubtreeConflict);
  // Reads inside an immutable subtree are still answered.
  EXPECT_EQ(ask(read(file, 0, 1)).status(), fp::Ok);
  std::vector<InodeId> listed;
  const Response subtrees = ask(list_immutable());
  for (const auto& subtree : subtrees.listimmutablesubtreesresponse().immutable_subtrees()) {
    listed.push_back(subtree.inode_id());
  }
  EXPECT_THAT(listed, ElementsAre(dir));
  // A client that mounts afterwards is told of the same immutable subtree.
  EXPECT_THAT(handshake(3, 1).mountresponse().immutable_subtrees(),
              ElementsAre(::testing::Property(&fp::ImmutableSubtree::inode_id, dir)));

  EXPECT_EQ(ask(set_mutable(dir)).status(), fp::Ok);
  EXPECT_EQ(ask(Commit().write(file, 0, 0, "y", 1)).status(), fp::Ok);
  // After `set_mutable`, the subtree is no longer listed.
  EXPECT_EQ(ask(list_immutable()).listimmutablesubtreesresponse().immutable_subtrees_size(), 0);
}

TEST_F(FileServerTest, ConditionalCreatesIssueTheNewInodesDelegationWhenAsked) {
  // With this option set, a conditional create also hands the new inode's delegation to the
  // creating client.
  files.set_delegate_created_inodes(true);
  handshake(7, 1);
  const InodeId id = reserved();
  const Response response = ask(create(kRootInode, "mine", id, fp::Directory), {}, 1);
  ASSERT_EQ(response.status(), fp::Ok);
  ASSERT_EQ(response.delegations_issued_size(), 1);
  EXPECT_EQ(response.delegations_issued(0).inode_id(), id);
  // The delegation belongs to client 7, the client of connection 1, which sent the create.
  EXPECT_EQ(files.delegations().at(id), 7u);
}

TEST_F(FileServerTest, FailuresAreInjectedPerKindAndChangeNothing) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "x"); });
  // The commit kind is set to fail twice and getattr once; each kind counts down on its own.
  files.fail_next(TestFileServer::kCommit, fp::Timeout, 2);
  files.fail_next(fp::RequestOperation::kGetAttributes, fp::ServerError);
  EXPECT_EQ(ask(Commit().write(file, 0, 0, "y", 1)).status(), fp::Timeout);
  EXPECT_EQ(ask(getattr(file)).status(), fp::ServerError);
  // The single injected getattr failure is used up, so the next getattr succeeds.
  EXPECT_EQ(ask(getattr(file)).status(), fp::Ok);
  // The second injected commit failure comes after the getattr calls; neither failed commit
  // changed the file.
  EXPECT_EQ(ask(Commit().write(file, 0, 0, "y", 1)).status(), fp::Timeout);
  EXPECT_EQ(files.file_data(file), "x");
  // The third commit is the first one that is applied.
  EXPECT_EQ(ask(Commit().write(file, 0, 0, "y", 1)).status(), fp::Ok);
  files.fail_next(TestFileServer::kMount, fp::UnsupportedVersion);
  EXPECT_EQ(handshake(7, 1).status(), fp::UnsupportedVersion);
}

TEST_F(FileServerTest, TheLogRecordsKindArgumentsCallerReadFormAndStatus) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "0123"); });
  // The capture starts before any request, so its fourth message belongs to the fourth logged
  // request, the getattr.
  sollan_common::log::LogCapture capture("ostrel_test_support::file_server=debug");
  handshake(7, 1);
  ask(as_user(read(file, 1, 2), 5, 6), {}, 1);
  ask(read(file, 0, 9, true), {}, 1);
  ask(getattr(999), {}, 1);
  ask(Commit().write(file, 0, 0, "ab", 4), 1);
  const std::vector<LoggedRequest> log = files.log();
  // One entry per request: the mount, two reads, the getattr and the commit.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].kind, TestFileServer::kMount);
  EXPECT_EQ(log[0].client, 7u);
  EXPECT_EQ(log[1].kind, fp::RequestOperation::kReadInode);
  EXPECT_EQ(log[1].operation.readinode().offset(), 1u);
  EXPECT_EQ(log[1].caller->uid, 5u);
  EXPECT_EQ(log[1].read_form, ReadForm::Ordinary);
  EXPECT_EQ(log[1].client, 7u);
  EXPECT_EQ(log[2].read_form, ReadForm::Leaderless);
  // A request sent without `as_user` has no caller recorded.
  EXPECT_FALSE(log[2].caller);
  EXPECT_EQ(log[3].status, fp::FileNotFound);
  EXPECT_EQ(log[3].text, "GetAttributes { inode_location { inode_id: 999 } }");
  EXPECT_EQ(
      capture.messages()[3],
      "GetAttributes from client 7: GetAttributes { inode_location { inode_id: 999 } } -> FileNotFound");
  EXPECT_EQ(log[4].kind, TestFileServer::kCommit);
  // The commit's single attachment, "ab", is logged by its size only.
  EXPECT_THAT(log[4].attachment_sizes, ElementsAre(2u));
  // Filtering by kind returns only the one leaderless read.
  EXPECT_EQ(files.log(fp::RequestOperation::kLeaderlessReadInode).size(), 1u);
  EXPECT_EQ(request_kind_name(fp::RequestOperation::kLeaderlessReadInode), "LeaderlessReadInode");
  EXPECT_EQ(request_kind_name(TestFileServer::kCommit), "Commit");
}

TEST_F(FileServerTest, ACheckpointIsTakenOncePerIdAndPingsEchoTheClientsTime) {
  Request checkpoint;
  checkpoint.mutable_createcheckpoint()->set_name("c");
  checkpoint.mutable_createcheckpoint()->set_checkpoint_id("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  const auto first = ask(checkpoint).createcheckpointresponse().journal_nonce().nonce();
  EXPECT_EQ(first, files.journal_nonce());
  // Asking again with the same checkpoint id returns the first checkpoint's nonce instead of
  // taking a new one.
  EXPECT_EQ(ask(checkpoint).createcheckpointresponse().journal_nonce().nonce(), first);  // a retry
  checkpoint.mutable_createcheckpoint()->set_checkpoint_id("another");
  // A different id takes a new checkpoint, one nonce further on.
  EXPECT_EQ(ask(checkpoint).createcheckpointresponse().journal_nonce().nonce(), first + 1);

  Request ping;
  ping.mutable_ping()->set_client_send_timestamp_ns(5);
  const auto pong = ask(ping).pingresponse();
  EXPECT_EQ(pong.client_send_timestamp_ns(), 5u);
  // The server adds its own receive time next to the client's echoed send time.
  EXPECT_GT(pong.server_receive_timestamp_ns(), 0u);
}

}  // namespace
}  // namespace ostrel_test_support::testing
