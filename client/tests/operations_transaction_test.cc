// File-system transactions and their commands: the inodes and names each command claims, the attribute
// records and guards a transaction carries, its one-line description, and marking a committed
// transaction's changes clean in the caches.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "operations_fixture.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using cache::CacheValidity;
using sollan_common::debug::debug;
using transaction::FileSystemTransaction;

// Tests the commands a file-system transaction can carry and the transaction that carries them. A
// command claims effects: a strong or weak hold on an inode, or a strong hold on one directory
// entry, and the helpers below build each kind. A FileSystemTransaction has a nonce and at most
// one command. It keeps one attribute record per inode, each holding an inode reference alive, and
// its sync guards stay out until it is dropped. After a commit, mark_cache_clean turns the cached
// entries dirtied by the committing nonce or an earlier one clean, leaves later changes dirty, and
// evicts inodes that lost their last link.
TransactionEffect strong(std::uint64_t inode) {
  return TransactionEffect::strong_inode(id(inode));
}
TransactionEffect weak(std::uint64_t inode) {
  return TransactionEffect::weak_inode(id(inode));
}
TransactionEffect entry(std::uint64_t parent, std::string_view entry_name) {
  return TransactionEffect::strong_entry(id(parent), name(entry_name));
}
// Renames built by rename_of have a file child; this marks the child a directory, which changes
// the effects of a move across directories.
rename::RenameEntry of_directory(rename::RenameEntry rename) {
  rename.child_inode_type = vfs::InodeType::Directory;
  return rename;
}
// An inode or entry dirtied by the request with this nonce.
CacheValidity dirty(std::uint64_t value) {
  return CacheValidity::Dirty{nonce(value)};
}

TEST(FileSystemCommand, EffectsOfEveryCommand) {
  struct Case {
    const char* name;
    FileSystemCommand command;
    TransactionEffects effects;
  };
  // A link or unlink holds its directory only weakly, while a rename holds both parents strongly.
  // A parent or a name that appears twice is listed once, as the same-directory and same-name rows
  // show. Only a directory moved to another directory also takes kDirectoryMovesKey; renaming it
  // within its directory does not.
  const Case cases[] = {
      {"link takes its directory weakly", link_of(1, "a", 7), {weak(1), strong(7), entry(1, "a")}},
      {"unlink takes its directory weakly", unlink_of(1, "a", 7, true), {weak(1), strong(7), entry(1, "a")}},
      {"rename within one directory",
       rename_of(1, "a", 1, "b", 7),
       {strong(1), strong(7), entry(1, "a"), entry(1, "b")}},
      {"rename within one directory over another inode",
       rename_of(1, "a", 1, "b", 7, rename::ClobberedInodeDetails{id(9), vfs::InodeType::File, true}),
       {strong(1), strong(7), strong(9), entry(1, "a"), entry(1, "b")}},
      {"rename across directories",
       rename_of(1, "a", 2, "b", 7, rename::ClobberedInodeDetails{id(9), vfs::InodeType::File, false}),
       {strong(1), strong(2), strong(7), strong(9), entry(1, "a"), entry(2, "b")}},
      {"a directory moved to another directory also takes the key of every such move",
       of_directory(rename_of(1, "a", 2, "b", 7)),
       {strong(1), strong(2), strong(7), entry(1, "a"), entry(2, "b"),
        TransactionEffect::strong_inode(kDirectoryMovesKey)}},
      {"a directory renamed within its directory",
       of_directory(rename_of(1, "a", 1, "b", 7)),
       {strong(1), strong(7), entry(1, "a"), entry(1, "b")}},
      {"rename to the same name of the same directory",
       rename_of(1, "a", 1, "a", 7),
       {strong(1), strong(7), entry(1, "a")}},
      {"write", write::WriteFileData{id(7), 10}, {strong(7)}},
      {"set an extended attribute", setxattr_of(7, "user.k", "v"), {strong(7)}},
      {"remove an extended attribute", setxattr_of(7, "user.k", std::nullopt), {strong(7)}},
  };
  for (const auto& c : cases) {
    TransactionEffects effects;
    // add_transaction_effects adds into the set it is given, so each case starts from an empty
    // one.
    c.command.add_transaction_effects(effects);
    EXPECT_EQ(effects, c.effects) << c.name << ": " << debug(effects);
  }
}

TEST(FileSystemCommand, DebugForms) {
  EXPECT_EQ(debug(entry(1, "a")), "StrongEntry(InodeId(0x1), DirectoryEntryName(\"a\"))");
  EXPECT_EQ(debug(weak(0x1f)), "WeakInode(InodeId(0x1f))");
  // Debug forms list each command's fields in declaration order, with inode ids in hex.
  EXPECT_EQ(debug(FileSystemCommand(link_of(1, "a", 7, true))),
            "Link(LinkOperation { parent_id: InodeId(0x1), name: DirectoryEntryName(\"a\"), target_inode_id: "
            "InodeId(0x7), is_create: true, inode_type: File })");
  EXPECT_EQ(
      debug(FileSystemCommand(unlink_of(1, "a", 7, false, vfs::InodeType::Symlink))),
      "Unlink(UnlinkInode { inode_id: InodeId(0x7), inode_type: Symlink, parent_inode_id: InodeId(0x1), "
      "name: DirectoryEntryName(\"a\"), is_last_link: false })");
  EXPECT_EQ(debug(FileSystemCommand(rename_of(
                1, "a", 2, "b", 7, rename::ClobberedInodeDetails{id(9), vfs::InodeType::File, true}))),
            "Rename(RenameEntry { child_inode_id: InodeId(0x7), child_inode_type: File, old_parent_id: "
            "InodeId(0x1), old_name: DirectoryEntryName(\"a\"), new_parent_id: InodeId(0x2), new_name: "
            "DirectoryEntryName(\"b\"), clobbered: Some(ClobberedInodeDetails { inode_id: InodeId(0x9), "
            "inode_type: File, is_final_link: true }) })");
  EXPECT_EQ(debug(FileSystemCommand(write::WriteFileData{id(7), 10})),
            "Write(WriteFileData { inode_id: InodeId(0x7), length: 10 })");
  // Extended attribute names print as a list of byte values, and a removal prints value: None.
  EXPECT_EQ(
      debug(FileSystemCommand(setxattr_of(7, "u", std::nullopt))),
      "SetExtendedAttribute(SetExtendedAttribute { inode_id: InodeId(0x7), inode_type: File, name: [117], "
      "value: None })");
}

TEST(FileSystemCommand, ExtendedAttributeChangesOfOneFileKeepTheLatestPerName) {
  // Changes are keyed by name. A later change of user.a replaces the earlier one, removals
  // included, and keeps the inode type given with that later change.
  setxattr::ExtendedAttributeChanges changes;
  setxattr_of(7, "user.a", "1").add_extended_attributes(changes);
  setxattr_of(7, "user.b", "2", vfs::InodeType::Directory).add_extended_attributes(changes);
  setxattr_of(7, "user.a", std::nullopt).add_extended_attributes(changes);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.at(cache::ExtendedAttributeName("user.a")),
            std::pair(vfs::InodeType::File, std::optional<vfs::Bytes>()));
  EXPECT_EQ(changes.at(cache::ExtendedAttributeName("user.b")),
            std::pair(vfs::InodeType::Directory, std::optional(bytes("2"))));
}

TEST(FileSystemTransaction, ASecondRecordOfAnInodeReplacesTheFirstAndReturnsItsReference) {
  TransactionWorld world;
  auto transaction = FileSystemTransaction::empty(nonce(5));
  transaction.add_attributes(world.inode(7, dirty(5)), attributes_of(7));
  transaction.add_attributes(world.inode(8, dirty(5)), attributes_of(8));
  // The reference passed in is the only one counted for inode 7.
  ASSERT_EQ(world.cache.inode_cache().entry_counts(id(7))->references, 1u);

  // get_inode_ref takes a second reference. Replacing the record must release the first at once,
  // so the count is back at 1, and the newer attributes with size 4096 are the ones kept.
  transaction.add_attributes(*world.cache.get_inode_ref(id(7)), attributes_of(7, vfs::InodeType::File, 4096));
  EXPECT_EQ(world.cache.inode_cache().entry_counts(id(7))->references, 1u) << "the first one went at once";
  ASSERT_EQ(transaction.set_attributes.size(), 2u);
  EXPECT_EQ(transaction.set_attributes.at(id(7)).second.size, 4096u);

  { auto dropped = std::move(transaction); }
  EXPECT_EQ(world.cache.inode_cache().entry_counts(id(7))->references, 0u);
  EXPECT_EQ(world.cache.inode_cache().entry_counts(id(8))->references, 0u);
}

TEST(FileSystemTransaction, TheCommandIsSetOnlyOnce) {
  auto transaction = FileSystemTransaction::empty(nonce(5));
  // A transaction made by empty has no command until set_command.
  EXPECT_FALSE(transaction.command);
  transaction.set_command(link_of(1, "a", 7));
  EXPECT_EQ(transaction.command, FileSystemCommand(link_of(1, "a", 7)));
  // A second set_command panics instead of replacing the first. A command given to the constructor
  // counts as set.
  try {
    transaction.set_command(unlink_of(1, "a", 7, true));
    ADD_FAILURE() << "a second command was taken";
  } catch (const sollan_common::Panic& stop) {
    EXPECT_STREQ(stop.what(), "Command can only be set once per metadata transaction");
  }
  FileSystemTransaction made_with_one(nonce(6), write::WriteFileData{id(7), 1});
  EXPECT_THROW(made_with_one.set_command(write::WriteFileData{id(7), 2}), sollan_common::Panic);
}

TEST(FileSystemTransaction, GuardsStayOutUntilTheTransactionIsDropped) {
  GuardWorld guards;
  // with_guard adds a guard while the transaction is built and add_sync_guard adds one later. Both
  // end up in sync_guards, in that order.
  auto transaction = FileSystemTransaction(nonce(5), link_of(0x20, "a", 7)).with_guard(guards.guard());
  transaction.add_sync_guard(guards.guard());
  ASSERT_EQ(transaction.sync_guards.size(), 2u);
  EXPECT_EQ(debug(transaction.sync_guards[0]), "DelegationGuard { inode_id: InodeId(0x20), .. }");

  // The check-in stays pending while any guard is out, so it shows when the guards are released.
  auto checkin = guards.start_checkin();
  auto moved = std::move(transaction);
  // Draining after the move must not finish the check-in, because the guards moved with the
  // transaction.
  guards.drain();
  EXPECT_FALSE(checkin->done) << "moving the transaction hands its guards on";
  { auto dropped = std::move(moved); }
  guards.drain();
  // Only after the last holder is dropped and the work drained does the check-in finish, with
  // true.
  EXPECT_EQ(checkin->value, true);
}

TEST(FileSystemTransaction, DescriptionOfEveryCommand) {
  TransactionWorld world;
  const cache::InodeRef seven = world.inode(7, dirty(5));
  struct Case {
    std::optional<FileSystemCommand> command;
    std::string text;
  };
  // format gives a short form of the command, or Empty when there is none, then the ids of the
  // inodes that have attribute records.
  const Case cases[] = {
      {std::nullopt, "Transaction(Empty, set_attr=[InodeId(0x7)])"},
      {unlink_of(1, "a", 7, true),
       "Transaction(Unlink(InodeId(0x1)/DirectoryEntryName(\"a\") [InodeId(0x7)]), set_attr=[InodeId(0x7)])"},
      {rename_of(1, "a", 2, "b", 7),
       "Transaction(Rename(InodeId(0x1)/DirectoryEntryName(\"a\") -> "
       "InodeId(0x2)/DirectoryEntryName(\"b\")), "
       "set_attr=[InodeId(0x7)])"},
      {link_of(1, "a", 7),
       "Transaction(Link(InodeId(0x7) -> InodeId(0x1)/DirectoryEntryName(\"a\")), set_attr=[InodeId(0x7)])"},
      {write::WriteFileData{id(7), 4096},
       "Transaction(Write(InodeId(0x7), length=4096), set_attr=[InodeId(0x7)])"},
      {setxattr_of(7, "u.k", "v"),
       "Transaction(SetExtendedAttribute(InodeId(0x7), name=[117, 46, 107]), set_attr=[InodeId(0x7)])"},
  };
  for (const auto& c : cases) {
    auto transaction = FileSystemTransaction::empty(nonce(5));
    if (c.command) transaction.set_command(*c.command);
    // Every row adds the same record, so only the command part of the text differs.
    transaction.add_attributes(seven, attributes_of(7));
    EXPECT_EQ(transaction.format(), c.text);
  }
  EXPECT_EQ(FileSystemTransaction::empty(nonce(5)).format(), "Transaction(Empty, set_attr=[])");
}

TEST(FileSystemTransaction, DebugFormListsItsFieldsInOrder) {
  GuardWorld guards;
  FileSystemTransaction transaction(nonce(5), write::WriteFileData{id(7), 3});
  transaction.add_sync_guard(guards.guard());
  // Fields appear in declaration order, and a guard shows only its inode id.
  EXPECT_EQ(debug(transaction),
            "FileSystemTransaction { nonce: RequestNonce(5), command: Some(Write(WriteFileData { inode_id: "
            "InodeId(0x7), length: 3 })), set_attributes: {}, sync_guards: "
            "[DelegationGuard { inode_id: InodeId(0x20), .. }] }");
}

// A transaction recorded by nonce 5 is committed while its inode's entry is in one of these states.
TEST(FileSystemTransaction, ACommitMarksItsInodesCleanUnlessALaterChangeIsPending) {
  const vfs::JournalNonce journal{3, 44};
  struct Case {
    const char* name;
    CacheValidity before;
    bool known_to_server;
    bool becomes_clean;
  };
  // Worked case: the clock is advanced 10s, so a row that becomes clean expires at that now plus
  // 30s and records the commit's journal nonce. dirty(4) and dirty(5) are at or before the
  // committing nonce 5 and become clean, while dirty(6) is a later change and stays dirty. Clean
  // and NeverExpires rows are left as they were.
  const Case cases[] = {
      {"dirty by this transaction", dirty(5), true, true},
      {"dirty by an earlier change", dirty(4), true, true},
      {"created here, dirty by this transaction", dirty(5), false, true},
      {"dirty by a later change", dirty(6), false, false},
      {"clean", CacheValidity::Clean{cache::Instant{} + 24h, std::nullopt}, true, false},
      {"never expires", CacheValidity::NeverExpires{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionWorld world;
    world.clock->advance(10s);
    auto reference = world.inode(7, c.before);
    // known_to_server is set through the reference before the record takes it over.
    reference.write()->known_to_server = c.known_to_server;
    auto transaction = FileSystemTransaction::empty(nonce(5));
    transaction.add_attributes(std::move(reference), attributes_of(7));

    transaction.mark_cache_clean(world.cache, journal);

    const auto after = world.cache.inode_cache().get(id(7));
    EXPECT_TRUE(after);
    if (!after) continue;
    const auto value = after->read();
    if (c.becomes_clean) {
      EXPECT_EQ(value->validity, CacheValidity(CacheValidity::Clean{world.now() + 30s, journal}));
    } else {
      EXPECT_EQ(value->validity, c.before);
    }
    // Every row ends known to the server, including rows that started unknown and stay dirty or
    // never expire.
    EXPECT_TRUE(value->known_to_server);
  }
}

// The entries a committed command changed, after the commit of nonce 5 is marked clean.
TEST(FileSystemTransaction, ACommitMarksTheCommandsEntriesClean) {
  TransactionWorld world;
  const auto& directories = world.directories();
  auto entry_validity = [&](std::uint64_t parent,
                            std::string_view entry_name) -> std::optional<CacheValidity> {
    auto reference = directories.lookup(id(parent), name(entry_name));
    if (!reference) return std::nullopt;
    return reference->read()->validity();
  };
  // Entries that become clean get the same 30s lifetime as inodes, but no journal nonce.
  const auto clean = [&] { return CacheValidity(CacheValidity::Clean{world.now() + 30s, std::nullopt}); };
  // Each commit uses nonce 5, so entries dirtied by nonce 5 become clean and a later nonce stays
  // dirty.
  auto commit = [&](FileSystemCommand command) {
    FileSystemTransaction(nonce(5), std::move(command))
        .mark_cache_clean(world.cache, vfs::JournalNonce{1, 2});
  };

  (void)directories.insert(id(1), name("new"), id(7), std::nullopt, cache::directory::LocalChange{nonce(5)});
  commit(link_of(1, "new", 7));
  EXPECT_EQ(entry_validity(1, "new"), clean());

  // The entry is clean, and an inode that lost its last link leaves the caches.
  (void)directories.insert_no_entry(id(1), name("gone"), std::nullopt,
                                    cache::directory::LocalChange{nonce(5)});
  (void)directories.insert_no_entry(id(1), name("other"), std::nullopt,
                                    cache::directory::LocalChange{nonce(5)});
  // Both inodes are dirtied by the committing nonce, so whether they stay cached depends only on
  // the is_last_link flag of each unlink.
  world.put_inode(8, dirty(5));
  world.put_inode(9, dirty(5));
  commit(unlink_of(1, "gone", 8, false));
  EXPECT_EQ(entry_validity(1, "gone"), clean());
  EXPECT_TRUE(world.cache.get_inode_ref(id(8))) << "the inode has links left";
  commit(unlink_of(1, "other", 9, true));
  EXPECT_EQ(entry_validity(1, "other"), clean());
  // is_last_link true removes inode 9 from the caches at the commit.
  EXPECT_FALSE(world.cache.get_inode_ref(id(9)));

  // A later change of the new name is still pending: only the old name is clean.
  (void)directories.insert_no_entry(id(1), name("from"), std::nullopt,
                                    cache::directory::LocalChange{nonce(5)});
  (void)directories.insert(id(2), name("to"), id(7), std::nullopt, cache::directory::LocalChange{nonce(6)});
  // Inode 10 is the clobbered target. A final link in its clobbered details evicts it, even though
  // it was dirtied by nonce 4.
  world.put_inode(10, dirty(4));
  commit(rename_of(1, "from", 2, "to", 7, rename::ClobberedInodeDetails{id(10), vfs::InodeType::File, true}));
  EXPECT_EQ(entry_validity(1, "from"), clean());
  EXPECT_EQ(entry_validity(2, "to"), dirty(6));
  EXPECT_FALSE(world.cache.get_inode_ref(id(10))) << "the clobbered inode lost its last link";

  (void)directories.insert(id(2), name("to2"), id(7), std::nullopt, cache::directory::LocalChange{nonce(5)});
  // This rename's clobbered details say the inode keeps other links, so inode 11 stays cached.
  world.put_inode(11, dirty(4));
  commit(rename_of(2, "to", 2, "to2", 7, rename::ClobberedInodeDetails{id(11), vfs::InodeType::File, false}));
  EXPECT_TRUE(world.cache.get_inode_ref(id(11))) << "the clobbered inode has links left";

  // An extended attribute: clean when cached, and left absent when not.
  const cache::ExtendedAttributeName attribute("user.k");
  (void)world.cache.xattr_cache().try_insert(
      cache::ExtendedAttributeKey{id(7), attribute},
      cache::ExtendedAttributeEntry::dirty(bytes("user.k"), bytes("v"), nonce(5)), std::nullopt);
  // Committing the cached attribute clears its dirty status, and committing the removal of an
  // uncached name must not add an entry for it.
  commit(setxattr_of(7, "user.k", "v"));
  commit(setxattr_of(7, "user.absent", std::nullopt));
  EXPECT_FALSE(world.cache.xattr_cache()
                   .get(cache::ExtendedAttributeKey{id(7), attribute})
                   ->read()
                   ->status.is_dirty());
  EXPECT_FALSE(world.cache.get_xattr_ref(id(7), cache::ExtendedAttributeName("user.absent")));
}

TEST(FileSystemTransaction, CommittingAWriteOrAnEntryThatIsNotDirtyIsABrokenInvariant) {
  TransactionWorld world;
  struct Case {
    FileSystemCommand command;
    std::string stop;
  };
  // Each case must panic with exactly this text. For the link, the named entry is not cached at
  // all, which the commit reports as a dirty entry that was evicted.
  const Case cases[] = {
      {write::WriteFileData{id(7), 3}, "mark_cache_clean not implemented for WriteFileData"},
      {link_of(1, "missing", 7),
       "Cache entry (directory inode InodeId(0x1), name DirectoryEntryName(\"missing\")) should not be "
       "evicted "
       "while dirty."},
  };
  for (const auto& c : cases) {
    try {
      // Any panic comes from mark_cache_clean, so reaching the next line means the command was
      // marked clean without one.
      FileSystemTransaction(nonce(5), c.command).mark_cache_clean(world.cache, vfs::JournalNonce{1, 1});
      ADD_FAILURE() << debug(c.command) << " was marked clean";
    } catch (const sollan_common::Panic& stop) {
      EXPECT_EQ(stop.what(), c.stop);
    }
  }
}

}  // namespace
}  // namespace ostrel_client::operations
