// The disk model's own rules: the consistency check against models broken on purpose, permissions by
// mode bits, batches that are abandoned, seeded trees, the clients' own directories and the CRC-64 the
// server checks data with.

#include "ostrel_test_support/disk_model.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ostrel_test_support/checksum.h"
#include "ostrel_test_support/data_server.h"
#include "ostrel_test_support/seed.h"
#include "sollan_common/crc.h"

namespace ostrel_test_support {
namespace {

namespace fp = file_protocol;
using ::testing::Contains;
using ::testing::IsEmpty;

// /a (directory) holding /a/b (directory) and /a/f (file of one byte).
struct Small {
  // Members initialise in declaration order, so the model exists before the three adds, and `a`
  // exists before the entries made in it.
  DiskModel model;
  InodeId a = model.add_directory(kRootInode, "a");
  InodeId b = model.add_directory(a, "b");
  InodeId f = model.add_file(a, "f", "x");
};

void drop_entry(Inode& directory, const std::string& name) {
  // The listing slot is erased first because it is found through the entry's offset; erasing the
  // entry first would make `at` throw. Both are removed, so only the intended invariant breaks.
  directory.listing.erase(directory.entries.at(name).offset);
  directory.entries.erase(name);
}

// Each case starts from a fresh, consistent Small, breaks one rule through `unchecked`, and
// expects the matching message among everything the check reports.
TEST(DiskModel, TheConsistencyCheckFindsEveryBrokenInvariant) {
  struct Case {
    std::string name;
    std::function<void(Small&)> breakage;
    std::function<std::string(const Small&)> problem;
  };
  const std::vector<Case> cases = {
      {"an entry naming no inode",
       [](Small& s) {
         Inode& a = *s.model.unchecked(s.a);
         // The listing gets the new name at the next offset and the offset advances, keeping
         // listing and entries in step so that only the missing inode is reported.
         a.entries["ghost"] = Entry{999, a.next_offset};
         a.listing[a.next_offset++] = "ghost";
       },
       [](const Small& s) {
         return fmt::format("entry \"ghost\" of directory {} names missing inode 999", s.a);
       }},
      {"an orphan", [](Small& s) { drop_entry(*s.model.unchecked(s.a), "f"); },
       [](const Small& s) { return fmt::format("inode {} is an orphan: no entry names it", s.f); }},
      {"a link count that is not the entries'",
       [](Small& s) { s.model.unchecked(s.f)->attributes.set_nlink(2); },
       [](const Small& s) { return fmt::format("inode {} has nlink 2 but 1 entries name it", s.f); }},
      {"a directory's link count", [](Small& s) { s.model.unchecked(s.b)->attributes.set_nlink(3); },
       [](const Small& s) { return fmt::format("directory {} has nlink 3, not 2", s.b); }},
      {"a size that is not the data's",
       [](Small& s) { s.model.unchecked(s.f)->data.write(1, 0, "y", nullptr); },
       [](const Small& s) { return fmt::format("file {} has size 1 but 2 bytes", s.f); }},
      {"a \"..\" that is not the parent",
       [](Small& s) {
         // `b`'s first backpointer now names the root, while `a` still holds its entry.
         s.model.unchecked(s.b)->attributes.mutable_backpointers(0)->set_parent_id(kRootInode);
       },
       [](const Small& s) { return fmt::format("\"..\" of directory {} is not its parent {}", s.b, s.a); }},
      {"a listing offset out of step", [](Small& s) { s.model.unchecked(s.a)->listing.clear(); },
       [](const Small& s) { return fmt::format("directory {} lists 0 offsets for 2 entries", s.a); }},
      {"a cycle cut off from the root",
       [](Small& s) {
         // Takes `a` out of the root and puts it under `b`, with its parent pointer following.
         // Entry counts and parents then agree, and only reachability fails.
         drop_entry(*s.model.unchecked(kRootInode), "a");
         Inode& b = *s.model.unchecked(s.b);
         b.entries["a"] = Entry{s.a, b.next_offset};
         b.listing[b.next_offset++] = "a";
         s.model.unchecked(s.a)->attributes.mutable_backpointers(0)->set_parent_id(s.b);
       },
       [](const Small& s) { return fmt::format("directory {} is unreachable from the root", s.a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Small small;
    const auto before = small.model.check_consistency();
    EXPECT_THAT(before, IsEmpty());
    // A broken starting model would make the expected message meaningless, so the case is skipped
    // after the failure above.
    if (!before.empty()) continue;
    c.breakage(small);
    EXPECT_THAT(small.model.check_consistency(), Contains(c.problem(small)));
  }
}

TEST(DiskModel, PermissionsFollowTheModeBitsOfTheCallersClass) {
  struct Case {
    std::uint32_t mode;
    fp::InodeType type;
    Caller caller;
    unsigned access;
    bool granted;
  };
  // The inode belongs to uid 10, gid 20.
  const std::vector<Case> cases = {
      {0400, fp::File, {10, 99}, kReadAccess, true},
      {0400, fp::File, {10, 99}, kWriteAccess, false},
      {0040, fp::File, {11, 20}, kReadAccess, true},
      {0440, fp::File, {11, 21}, kReadAccess, false},
      {0004, fp::File, {11, 21}, kReadAccess, true},
      {0604, fp::File, {10, 20}, kReadAccess, true},   // the owner's bits decide for the owner
      {0066, fp::File, {10, 20}, kReadAccess, false},  // even when the others' would grant
      {0300, fp::Directory, {10, 20}, kWriteAccess | kSearchAccess, true},
      {0200, fp::Directory, {10, 20}, kWriteAccess | kSearchAccess, false},
      {0000, fp::File, {0, 0}, kReadAccess | kWriteAccess, true},
      {0000, fp::File, {0, 0}, kSearchAccess, false},  // nobody may run it
      {0001, fp::File, {0, 0}, kSearchAccess, true},
      {0000, fp::Directory, {0, 0}, kSearchAccess, true},
  };
  // The owner (uid 10) and group (20) are fixed; only the type, the mode and the caller, given as
  // uid then gid, change per case. Uid 0 reads and writes whatever the mode. A file still needs
  // some execute bit before uid 0 may search it, while a directory needs none.
  for (const Case& c : cases) {
    fp::InodeAttributes attributes;
    attributes.set_inode_type(c.type);
    attributes.set_mode(c.mode);
    attributes.set_uid(10);
    attributes.set_gid(20);
    // The mode prints in octal to match the table.
    EXPECT_EQ(permits(attributes, c.caller, c.access), c.granted)
        << fmt::format("mode {:o} caller {}/{} access {}", c.mode, c.caller.uid, c.caller.gid, c.access);
  }
}

TEST(DiskModel, AnAbandonedBatchLeavesNothingBehind) {
  Small small;
  DiskModel& model = small.model;
  // One free id, to be linked inside the batch.
  const InodeId id = *model.reserve(1);
  // Client 7, the actor below, holds `b`'s delegation, which is checked to survive the
  // abandonment.
  model.grant_delegation(7, small.b);
  const std::string tree = model.tree();
  const std::uint64_t journal = model.journal();
  const Actor actor{7};

  // Three changes succeed and one is refused with NotEmpty; abandoning the batch must drop all of
  // them.
  model.begin_batch();
  ASSERT_EQ(model.link(actor, small.b, "new", id, fp::File), fp::Ok);
  ASSERT_EQ(model.write(actor, id, 0, 0, "data", 4), fp::Ok);
  ASSERT_EQ(model.unlink(actor, small.a, "f", UnlinkClaims{.is_last_link = false}), fp::Ok);
  ASSERT_EQ(model.unlink(actor, small.a, "b", {}), fp::NotEmpty);
  // Abandoning returns the journal number unchanged.
  EXPECT_EQ(model.end_batch(false), journal);

  EXPECT_EQ(model.tree(), tree);
  EXPECT_EQ(model.journal(), journal);
  EXPECT_EQ(model.delegations().at(small.b), 7u);
  EXPECT_THAT(model.check_consistency(), IsEmpty());  // the disagreement went with the batch
  model.begin_batch();
  // Linking the same id again succeeds, so the abandoned link did not use it up.
  EXPECT_EQ(model.link(actor, small.b, "new", id, fp::File), fp::Ok);  // the id is still free
  // Keeping a batch advances the journal by one, and the inode the batch made carries that number.
  EXPECT_EQ(model.end_batch(true), journal + 1);
  EXPECT_EQ(model.find(id)->journal, journal + 1);
}

// The size the attributes of `file` give, as a client's SetAttributes would.
Status set_size(DiskModel& model, const Actor& actor, InodeId file, std::uint64_t size) {
  // Copies the current attributes and changes only the size, so `set_attributes` sees everything
  // else unchanged.
  fp::InodeAttributes attributes = model.find(file)->attributes;
  attributes.set_size(size);
  return model.set_attributes(actor, file, attributes);
}

// Each case changes a large file inside a batch and checks that the bytes the batch saved stay
// within `saved_at_most`. The batch is then kept or abandoned: abandoning must bring back the
// original file, and either way the model must stay consistent.
TEST(DiskModel, ABatchKeepsWhatItChangesOfAFileNotTheFile) {
  constexpr std::uint64_t kChunk = FileData::kChunkSize;
  // 64 chunks and a ragged end: far more than any case changes.
  const std::string original = pattern_bytes(0, 64 * kChunk + 100);
  struct Case {
    std::string name;
    // Changes the file in the model and `expected` alike; none: the file is gone.
    std::function<void(DiskModel&, InodeId, std::optional<std::string>&)> change;
    std::uint64_t saved_at_most;
  };
  const Actor actor{7};
  const std::vector<Case> cases = {
      {"a few bytes across a chunk boundary",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         // Bytes kChunk-2 through kChunk+1 span chunks 0 and 1, hence at most two chunks saved.
         ASSERT_EQ(model.write(actor, file, kChunk - 2, 0, "abcd", std::nullopt), fp::Ok);
         expected->replace(kChunk - 2, 4, "abcd");
       },
       2 * kChunk},
      {"many small writes into one chunk",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         for (std::uint64_t i = 0; i < 100; ++i) {
           // The offsets run from 5*kChunk to 5*kChunk+693 in steps of 7. The bound of one chunk
           // means chunk 5 is saved once, not once per write.
           ASSERT_EQ(model.write(actor, file, 5 * kChunk + 7 * i, 0, "x", std::nullopt), fp::Ok);
           (*expected)[5 * kChunk + 7 * i] = 'x';
         }
       },
       kChunk},
      {"zeroes over whole chunks, then bytes",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         // Zeroes from 10*kChunk+1 for 3*kChunk bytes, then `yz` at 13*kChunk+1. The changed range
         // touches chunks 10 through 13, hence four chunks.
         ASSERT_EQ(model.write(actor, file, 10 * kChunk + 1, 3 * kChunk, "yz", std::nullopt), fp::Ok);
         std::fill_n(expected->begin() + 10 * kChunk + 1, 3 * kChunk, '\0');
         expected->replace(13 * kChunk + 1, 2, "yz");
       },
       4 * kChunk},
      {"zeroes and bytes past the end, with a gap",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         // The offset lies 3*kChunk+5 past the end. The gap and the 10 requested zeroes read as
         // zero bytes, with `end` after them. One chunk is the bound, since nothing past the old
         // end had data to keep.
         const std::uint64_t offset = expected->size() + 3 * kChunk + 5;
         ASSERT_EQ(model.write(actor, file, offset, 10, "end", std::nullopt), fp::Ok);
         expected->resize(offset + 10, '\0');
         *expected += "end";
       },
       kChunk},
      {"a cut into a chunk, then growth over the cut",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         // Cutting to 2*kChunk+7 saves chunk 2 whole plus the 61 full chunks and the 100-byte tail
         // after it, 62*kChunk+100 bytes. The later write at 10*kChunk lies inside the range
         // already cut.
         ASSERT_EQ(set_size(model, actor, file, 2 * kChunk + 7), fp::Ok);
         ASSERT_EQ(model.write(actor, file, 10 * kChunk, 0, "q", std::nullopt), fp::Ok);
         expected->resize(2 * kChunk + 7);
         expected->resize(10 * kChunk, '\0');
         *expected += "q";
       },
       62 * kChunk + 100},  // what the cut removed
      {"a write that sets a smaller size",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         // The size applies after the write, leaving only `la`. The cut at 3*kChunk+2 saves chunk
         // 3 onward: 61*kChunk+100 bytes.
         ASSERT_EQ(model.write(actor, file, 3 * kChunk, 0, "last", 3 * kChunk + 2), fp::Ok);
         expected->resize(3 * kChunk + 2);
         expected->replace(3 * kChunk, 2, "la");
       },
       61 * kChunk + 100},
      {"a write, then the file's last link removed",
       [&](DiskModel& model, InodeId file, std::optional<std::string>& expected) {
         ASSERT_EQ(model.write(actor, file, 0, 0, "first", std::nullopt), fp::Ok);
         ASSERT_EQ(model.unlink(actor, kRootInode, "big", {}), fp::Ok);
         // An empty `expected` means the file must be missing afterwards.
         expected.reset();
       },
       64 * kChunk + 100 + kChunk},  // the removed file, and the chunk the write replaced
  };
  for (const Case& c : cases) {
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, keep ? "kept" : "abandoned"));
      // A fresh model for each case and each choice, so nothing carries over between runs.
      DiskModel model(ModelOptions{.client_directory = std::nullopt});
      const InodeId file = model.add_file(kRootInode, "big", original);
      std::optional<std::string> expected = original;

      model.begin_batch();
      c.change(model, file, expected);
      EXPECT_LE(model.batch_saved_data_bytes(), c.saved_at_most);
      model.end_batch(keep);

      // An abandoned batch must restore the original whatever the case did, even a removed file.
      if (!keep) expected = original;
      const Inode* inode = model.find(file);
      EXPECT_EQ(inode != nullptr, expected.has_value());
      if (inode != nullptr && expected) {
        EXPECT_EQ(inode->attributes.size(), expected->size());
        // Compared with `==`, so a failure reports the short message rather than both large
        // strings.
        EXPECT_TRUE(inode->data.read(0, inode->data.size()) == *expected) << "the file's bytes differ";
      }
      EXPECT_THAT(model.check_consistency(), IsEmpty());
    }
  }
}

// Every directory's entries with their listing offsets, and the offset its next entry gets.
std::string entries_of(const DiskModel& model, std::initializer_list<InodeId> directories) {
  // For each directory, writes its next offset and then its entries in listing-offset order as
  // name@offset->inode, or `gone` for a missing directory. Two texts are equal only when all
  // names, offsets, targets and next offsets match.
  std::string text;
  for (InodeId id : directories) {
    const Inode* directory = model.find(id);
    if (directory == nullptr) {
      text += fmt::format("{}: gone\n", id);
      continue;
    }
    text += fmt::format("{} (next {}):", id, directory->next_offset);
    for (const auto& [offset, name] : directory->listing) {
      text += fmt::format(" {}@{}->{}", name, offset, directory->entries.at(name).inode);
    }
    text += "\n";
  }
  return text;
}

TEST(DiskModel, AnAbandonedBatchPutsBackEveryEntryAtItsOffset) {
  // Each case changes the entries of /a and /a/b in a batch, then abandons it.
  const std::vector<std::pair<std::string, std::function<void(Small&, const Actor&)>>> cases = {
      {"a name removed and linked again",
       [](Small& small, const Actor& actor) {
         ASSERT_EQ(small.model.unlink(actor, small.a, "f", {}), fp::Ok);
         // The name comes back, pointing at a different inode.
         ASSERT_EQ(small.model.link(actor, small.a, "f", *small.model.reserve(1), fp::File), fp::Ok);
       }},
      {"renames within and across directories, one over an entry",
       [](Small& small, const Actor& actor) {
         ASSERT_EQ(small.model.rename(actor, small.a, "f", small.a, "g"), fp::Ok);
         ASSERT_EQ(small.model.link(actor, small.a, "h", *small.model.reserve(1), fp::File), fp::Ok);
         // Renames `g` over `h`, replacing the entry just linked.
         ASSERT_EQ(small.model.rename(actor, small.a, "g", small.a, "h"), fp::Ok);
         ASSERT_EQ(small.model.rename(actor, small.a, "h", small.b, "f"), fp::Ok);
       }},
      {"a directory emptied, then removed",
       [](Small& small, const Actor& actor) {
         ASSERT_EQ(small.model.rename(actor, small.a, "f", small.b, "f"), fp::Ok);
         ASSERT_EQ(small.model.unlink(actor, small.b, "f", {}), fp::Ok);
         // Removing `y` empties `b`, which lets `b` itself be unlinked.
         ASSERT_EQ(small.model.unlink(actor, small.b, "y", {}), fp::Ok);
         ASSERT_EQ(small.model.unlink(actor, small.a, "b", {}), fp::Ok);
       }},
      {"a directory made in the batch and filled",
       [](Small& small, const Actor& actor) {
         const InodeId made = *small.model.reserve(1);
         // The directory made in the batch must vanish on abandonment, together with `f`'s move
         // into it.
         ASSERT_EQ(small.model.link(actor, small.a, "d", made, fp::Directory), fp::Ok);
         ASSERT_EQ(small.model.rename(actor, small.a, "f", made, "f"), fp::Ok);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // A fresh Small per case; the setup below uses up an offset in `b` and adds a later entry, so
    // the undo must restore exact offsets and `next_offset`, not only names.
    Small small;
    // An entry with a later offset than the ones the batch touches, and one offset already used up.
    const auto linked = small.model.link(Actor{7}, small.b, "x", *small.model.reserve(1), fp::File);
    EXPECT_EQ(linked, fp::Ok);
    // A failed setup skips the case; the failure is already recorded.
    if (linked != fp::Ok) continue;
    const auto unlinked = small.model.unlink(Actor{7}, small.b, "x", {});
    EXPECT_EQ(unlinked, fp::Ok);
    if (unlinked != fp::Ok) continue;
    small.model.add_file(small.b, "y", "y");
    const std::string before = entries_of(small.model, {small.a, small.b});
    const std::string tree = small.model.tree();

    small.model.begin_batch();
    change(small, Actor{7});
    small.model.end_batch(false);

    // The entries, offsets and next offsets of both directories are back, and so is the tree.
    EXPECT_EQ(entries_of(small.model, {small.a, small.b}), before);
    EXPECT_EQ(small.model.tree(), tree);
    EXPECT_THAT(small.model.check_consistency(), IsEmpty());
  }
}

TEST(DiskModel, TreesAreSeededFromJson) {
  struct Case {
    std::string json;
    std::string tree_or_error;
  };
  const std::vector<Case> cases = {
      {R"({"docs": {"a.txt": "hello"}, "empty": {}, "link": {"$symlink": "docs/a.txt"}})",
       "/ Directory 4096\n/docs Directory 4096\n/docs/a.txt File 5\n/empty Directory 4096\n"
       "/link Symlink 10 -> docs/a.txt\n"},
      {"[1]", "the seed is no JSON object"},
      {"{", "the seed is no JSON"},
      {R"({"d": {"n": 5}})", "/d/n: an entry is text, an object or a link"},
      {R"({"l": {"$symlink": 5}})", "/l: a link target is text"},
      {R"({"big": {"$bytes": 70000}})", "/ Directory 4096\n/big File 70000\n"},
      {R"({"big": {"$bytes": -1}})", "/big: a file size is a number of at most 1073741824"},
      {R"({"big": {"$bytes": 1073741825}})", "/big: a file size is a number of at most 1073741824"},
      {R"({"a/b": ""})", "\"a/b\" is no entry name"},
  };
  for (const Case& c : cases) {
    DiskModel model(ModelOptions{.client_directory = std::nullopt});
    // `$symlink` objects make links and `$bytes` makes a file of that many bytes, up to the limit
    // in the message. Both -1 and one past that limit are refused, and so is a name containing a
    // slash.
    auto seeded = seed_tree(model, kRootInode, c.json);
    // Each seed yields either the tree text or the error text, compared in one expectation.
    EXPECT_EQ(seeded ? model.tree() : seeded.error(), c.tree_or_error) << c.json;
    // Even a refused seed leaves a consistent model.
    EXPECT_THAT(model.check_consistency(), IsEmpty()) << c.json;
  }
  DiskModel model(ModelOptions{.client_directory = std::nullopt});
  ASSERT_TRUE(seed_tree(model, kRootInode, R"({"big": {"$bytes": 70000}})"));
  // With no client directory, the seeded file is the first inode after the root, and `$bytes`
  // fills it with the same pattern the data server returns for reads.
  EXPECT_EQ(model.find(kRootInode + 1)->data.read(0, 70000), pattern_bytes(0, 70000))
      << "the data server's read pattern";
}

TEST(DiskModel, SeededFilesAndDirectoriesCarryExtendedAttributes) {
  DiskModel model(ModelOptions{.client_directory = std::nullopt});
  // A top-level `$xattrs` applies to the directory seeded into, here the root. A file with
  // attributes uses the `$file` form.
  ASSERT_TRUE(seed_tree(model, kRootInode,
                        R"({"$xattrs": {"user.top": "t"}, "d": {"$xattrs": {"user.d": ""}},
                            "f": {"$file": "hello", "$xattrs": {"user.a": "1", "user.b": "two"}}})"));
  EXPECT_EQ(model.tree(), "/ Directory 4096\n/d Directory 4096\n/f File 5\n");
  const InodeId d = *model.resolve("/d");
  const InodeId f = *model.resolve("/f");
  EXPECT_EQ(model.get_xattr(kRootInode, "user.top"), "t");
  // An empty value is present, unlike the absent name below.
  EXPECT_EQ(model.get_xattr(d, "user.d"), "");
  EXPECT_EQ(model.get_xattr(f, "user.a"), "1");
  EXPECT_EQ(model.get_xattr(f, "user.b"), "two");
  EXPECT_FALSE(model.get_xattr(f, "user.c"));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"f": {"$file": 5}})", "/f: a file is text, with extended attributes or without"},
      {R"({"f": {"$file": "", "other": ""}})", "/f: a file is text, with extended attributes or without"},
      {R"({"f": {"$file": "", "$xattrs": []}})", "/f: extended attributes are an object"},
      {R"({"d": {"$xattrs": {"user.a": 1}}})", "/d: the extended attribute user.a is no text"},
  };
  // Each refused seed must fail with exactly its own message.
  for (const auto& [json, error] : refused) {
    SCOPED_TRACE(json);
    DiskModel other(ModelOptions{.client_directory = std::nullopt});
    auto seeded = seed_tree(other, kRootInode, json);
    EXPECT_FALSE(seeded);
    if (!seeded) {
      EXPECT_EQ(seeded.error(), error);
    }
  }
}

TEST(DiskModel, EachClientHasADirectoryOfItsOwn) {
  DiskModel model;
  // The default model has a clients directory. A client's own directory exists only once
  // `open_client_directory` makes it, and opening it again returns the same one.
  const InodeId clients = *model.clients_directory();
  EXPECT_FALSE(model.client_directory(7)) << "made by the client's first handshake";
  const InodeId seven = *model.open_client_directory(7);
  const InodeId eight = *model.open_client_directory(8);
  EXPECT_NE(seven, eight);
  EXPECT_EQ(model.open_client_directory(7), seven) << "and kept";
  EXPECT_EQ(model.client_directory(7), seven);
  EXPECT_EQ(model.tree("/.client"),
            "/.client Directory 4096\n/.client/7 Directory 4096\n/.client/8 Directory 4096\n");

  // One that went is made anew; a place that holds something else gives none.
  ASSERT_EQ(model.unlink(Actor{}, clients, "8"), fp::Ok);
  EXPECT_FALSE(model.client_directory(8));
  const std::optional<InodeId> remade = model.open_client_directory(8);
  ASSERT_TRUE(remade);
  EXPECT_NE(*remade, eight);
  // A file named 9 takes that place, so opening for client 9 gives nothing.
  model.add_file(clients, "9", "");
  EXPECT_FALSE(model.open_client_directory(9));
  EXPECT_THAT(model.check_consistency(), IsEmpty());

  DiskModel without(ModelOptions{.client_directory = std::nullopt});
  // Without a clients directory, no client directory can be opened.
  EXPECT_FALSE(without.open_client_directory(7));
}

TEST(DiskModel, TheServersCrcAgreesWithTheClients) {
  // The server's `crc64` must match the client library's reflected ECMA CRC-64 with initial value
  // 0, on the usual check string, on empty input and on random data.
  EXPECT_EQ(crc64("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(crc64(""), 0u);
  // A fixed seed makes the random bytes the same on each run.
  std::mt19937_64 random(7);
  // Lengths run from one byte to just past 64 KiB.
  for (std::size_t length : {1u, 7u, 64u, 1000u, 65537u}) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    EXPECT_EQ(crc64(bytes),
              sollan_common::crc::crc64_ecma_refl_with_init(
                  0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
        << length;
  }
}

}  // namespace
}  // namespace ostrel_test_support
