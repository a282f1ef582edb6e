// Pending commands: the keys each kind of transaction orders itself by, which work merges with which (in
// the real dependency list), what merged work turns into for the executor, the bound of its data's flush
// and the sizes its records send, the guards the work holds, and the builder contracts it enforces.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "operations_fixture.h"
#include "ostrel_client/transaction/pending_commands.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"
#include "sollan_common/tx/dependency.h"

namespace ostrel_client::transaction {
namespace {

using namespace operations::testing;
using cache::CacheValidity;
using sollan_common::debug::debug;
using sollan_common::tx::AddTransactionResult;
using sollan_common::tx::PendingTransactionState;
using DataRef = cache::file::FileDataCache::MetadataRef;

// Wraps a small number as the dirty state of that nonce, so the cache entries built below are
// marked dirty by the nonce of the work that records them.
CacheValidity dirty(std::uint64_t value) {
  return CacheValidity::Dirty{nonce(value)};
}

// Builds pending work in the shapes the write, set-attributes and set-extended-attribute paths
// hand to the dependency list, over the cache that the world it extends provides.
struct PendingWorld : TransactionWorld {
  // The inode's entry, cached dirty by nonce `n` when it is not cached yet.
  cache::InodeRef entry(std::uint64_t inode, std::uint64_t n, std::uint64_t size = 0) const {
    // An inode that is already cached is returned as it stands, so `n` and `size` only take effect
    // the first time an inode is seen; later builders keep the first entry's validity and size.
    if (auto cached = cache.get_inode_ref(id(inode))) return std::move(*cached);
    return this->inode(inode, dirty(n), size);
  }

  // Creates the file's data entry on first use and returns the same cached entry afterwards; a
  // full cache makes it throw rather than hand back an empty reference.
  DataRef data(std::uint64_t inode) const {
    auto reference = cache.file_data_cache().get_or_create_ref(id(inode), std::nullopt);
    if (!reference) throw std::runtime_error("no room for the file's data entry");
    return std::move(*reference);
  }

  // A write of `length` bytes leaving the file at `size`, as the write path queues it.
  PendingCommands write(std::uint64_t inode, std::uint64_t n, std::uint64_t size,
                        std::optional<delegation::DelegationGuard> guard = std::nullopt) const {
    // The write always records 10 bytes of data whatever `size` is; only the attributes carry
    // `size`, and those are what the merge and the flush bound read.
    FileSystemTransaction transaction(nonce(n), operations::write::WriteFileData{id(inode), 10});
    transaction.add_attributes(entry(inode, n, size), attributes_of(inode, vfs::InodeType::File, size));
    if (guard) transaction.add_sync_guard(std::move(*guard));
    // A write must come with its file's data reference, or initialize stops the task (see the
    // builder contracts below).
    return PendingCommands::initialize(std::move(transaction), data(inode));
  }
  // A shrink as set-attributes queues it.
  PendingCommands truncate(std::uint64_t inode, std::uint64_t n, std::uint64_t size) const {
    // An empty transaction with only an attributes record, so it has no data reference and, alone,
    // no flush bound.
    auto transaction = FileSystemTransaction::empty(nonce(n));
    transaction.add_attributes(entry(inode, n, size), attributes_of(inode, vfs::InodeType::File, size));
    return PendingCommands::initialize(std::move(transaction), std::nullopt);
  }
  // A value of nullopt records the attribute with no value, which a merge then keeps as the latest
  // change for that name.
  PendingCommands setxattr(std::uint64_t inode, std::uint64_t n, std::string_view attribute,
                           std::optional<std::string_view> value) const {
    return PendingCommands::initialize(FileSystemTransaction(nonce(n), setxattr_of(inode, attribute, value)),
                                       std::nullopt);
  }
};

// Renders each key relationship through its debug form and sorts the strings, so comparisons do
// not depend on the order the keys come back in.
std::vector<std::string> keys_of(const PendingCommands& commands) {
  std::vector<std::string> keys;
  for (const auto& relationship : commands.get_key_relationships()) keys.push_back(debug(relationship));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Turns the transaction into its wire request and returns the size field of its one set-attributes
// record; the expectations mark a failure when the conversion fails or the request carries other
// than one record.
std::uint64_t wire_size(FileSystemTransaction& transaction) {
  auto wire = ostrel_test_support::run(transaction.into_wire());
  EXPECT_TRUE(wire);
  EXPECT_EQ(wire->set_attributes_size(), 1);
  return wire->set_attributes(0).attributes().size();
}

TEST(PendingCommands, KeyRelationshipsOfEveryKind) {
  PendingWorld world;
  // The key of inode 7's record with no entry name, taken strongly.
  const std::string seven = "Strong((InodeId(0x7), None))";
  struct Case {
    const char* name;
    PendingCommands commands;
    bool combineable;
    std::vector<std::string> keys;
  };
  // Builds a transaction at nonce 9 with an optional command and one attributes record per listed
  // inode, caching each inode dirty by nonce 9 when it is new.
  auto with_attributes = [&](std::optional<operations::FileSystemCommand> command, std::vector<std::uint64_t> inodes) {
    auto transaction = FileSystemTransaction::empty(nonce(9));
    if (command) transaction.set_command(std::move(*command));
    for (const std::uint64_t inode : inodes) transaction.add_attributes(world.entry(inode, 9), attributes_of(inode));
    return PendingCommands::initialize(std::move(transaction), std::nullopt);
  };
  // Only work confined to one inode's record (a write, an attribute change, an extended attribute
  // change) is combineable; link and unlink take the entry strongly, the file strongly and the
  // parent directory weakly, while a rename whose parents carry records takes each parent
  // strongly.
  Case cases[] = {
      {"a write", world.write(7, 3, 100), true, {seven}},
      {"an attribute change", with_attributes(std::nullopt, {7}), true, {seven}},
      {"an extended attribute change", world.setxattr(7, 3, "user.k", "v"), true, {seven}},
      {"attributes of two inodes",
       with_attributes(std::nullopt, {7, 8}),
       false,
       {seven, "Strong((InodeId(0x8), None))"}},
      {"an unlink",
       with_attributes(unlink_of(1, "a", 7, true), {7}),
       false,
       {"Strong((InodeId(0x1), Some(DirectoryEntryName(\"a\"))))", seven, "Weak((InodeId(0x1), None))"}},
      {"a link",
       with_attributes(link_of(1, "a", 7), {}),
       false,
       {"Strong((InodeId(0x1), Some(DirectoryEntryName(\"a\"))))", seven, "Weak((InodeId(0x1), None))"}},
      {"a rename takes the records of its parents strongly",
       with_attributes(rename_of(1, "a", 2, "b", 7), {1, 2}),
       false,
       {"Strong((InodeId(0x1), None))", "Strong((InodeId(0x1), Some(DirectoryEntryName(\"a\"))))",
        "Strong((InodeId(0x2), None))", "Strong((InodeId(0x2), Some(DirectoryEntryName(\"b\"))))", seven}},
  };
  // Both sides are sorted so each case compares as a set of keys.
  for (auto& c : cases) {
    EXPECT_EQ(c.commands.is_combineable(), c.combineable) << c.name;
    auto expected = c.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys_of(c.commands), expected) << c.name;
  }
}

TEST(PendingCommands, ThreeWritesToOneFileBecomeOneFileCommands) {
  PendingWorld world;
  GuardWorld guards;
  sollan_common::tx::TransactionList<PendingCommands> list;
  // Each of the three writes carries its own delegation guard, so the merged work must end up
  // holding three.
  const AddTransactionResult first = list.add_transaction(world.write(7, 3, 100, guards.guard()));
  ASSERT_EQ(first.kind, AddTransactionResult::Kind::Created);
  // The writes at nonces 4 and 5 leave the file at 400 and 500 bytes and fold into the first
  // write's entry instead of getting their own index.
  for (std::uint64_t n : {4, 5}) {
    const AddTransactionResult merged = list.add_transaction(world.write(7, n, n * 100, guards.guard()));
    EXPECT_EQ(merged.kind, AddTransactionResult::Kind::Combined);
    EXPECT_EQ(merged.index, first.index);
  }
  (void)list.set_transaction_queued(first.index);
  PendingCommands work = list.start_transaction(first.index);
  const auto& file = std::get<FileCommands>(work.value());
  // The merged work takes the nonce of the last write it absorbed, while first_nonce stays at the
  // first, so its data flush covers every change from nonce 3 through 5.
  EXPECT_EQ(file.nonce, nonce(5));
  EXPECT_EQ(work.first_nonce(), nonce(3)) << "the work holds the file's changes from the first write on";
  EXPECT_EQ(file.affected_file, id(7));
  ASSERT_TRUE(file.new_attributes);
  EXPECT_EQ(file.new_attributes->second.size, 500u) << "the third write's attributes";
  EXPECT_EQ(file.sync_guards.size(), 3u);
  EXPECT_TRUE(file.inode_data_ref);
  EXPECT_TRUE(debug(work).starts_with("FileCommands { nonce: RequestNonce(5), affected_file: InodeId(0x7), "
                                      "inode_data_ref: Some(CacheRef { key: "))
      << debug(work);

  // The check-in is started before the work is broken up, so it can only finish once every guard
  // the work holds is let go.
  auto checkin = guards.start_checkin();
  // A file's merged work becomes a single transaction with no command, stamped with the work's
  // latest nonce.
  CommandsToSubmit commands = std::move(work).into_vec();
  ASSERT_EQ(commands.transactions.size(), 1u);
  EXPECT_FALSE(commands.transactions[0].command);
  EXPECT_EQ(commands.transactions[0].nonce, nonce(5));
  // The three guards move off the individual transactions into the shared set on the commands.
  EXPECT_TRUE(commands.transactions[0].sync_guards.empty()) << "the items of the work share its guards";
  ASSERT_TRUE(commands.guards);
  EXPECT_EQ(commands.guards->size(), 3u);
  // While the commands still hold the guards, draining does not complete the check-in; dropping
  // them and draining again completes it with true.
  guards.drain();
  EXPECT_FALSE(checkin->done);
  commands.guards.reset();
  guards.drain();
  EXPECT_EQ(checkin->value, true);
}

TEST(PendingCommands, AWriteThenAnUnlinkOfTheFileStayApartInOrder) {
  PendingWorld world;
  sollan_common::tx::TransactionList<PendingCommands> list;
  // The unlink's strong key on inode 7 is also held by the write, so the unlink waits behind it in
  // its own entry instead of merging.
  const AddTransactionResult write = list.add_transaction(world.write(7, 3, 100));
  auto unlink = FileSystemTransaction(nonce(4), unlink_of(1, "a", 7, true));
  const AddTransactionResult removed = list.add_transaction(PendingCommands::initialize(std::move(unlink), std::nullopt));
  EXPECT_EQ(removed.kind, AddTransactionResult::Kind::Created);
  EXPECT_NE(removed.index, write.index);
  EXPECT_EQ(removed.state, PendingTransactionState::WaitingForDependencies);
  // A later write to the same file cannot fold into the first write past the unlink standing
  // between them, so it waits in a fresh entry.
  const AddTransactionResult later = list.add_transaction(world.write(7, 5, 200));
  EXPECT_EQ(later.kind, AddTransactionResult::Kind::Created) << "not merged across the unlink";
  EXPECT_EQ(later.state, PendingTransactionState::WaitingForDependencies);
  EXPECT_EQ(list.transactions().get(removed.index)->executable->first_nonce(), nonce(4));
  EXPECT_EQ(list.transactions().get(later.index)->executable->first_nonce(), nonce(5)) << "a work of its own";
}

// A refused merge hands the offered work back unchanged in the error, and the work that refused it
// is left as it was; the debug forms taken before the call are compared after it.
TEST(PendingCommands, RefusedWorkComesBackUnchanged) {
  PendingWorld world;
  auto unlink = [&] {
    return PendingCommands::initialize(FileSystemTransaction(nonce(6), unlink_of(1, "a", 5, true)), std::nullopt);
  };
  struct Case {
    const char* name;
    PendingCommands self;
    PendingCommands other;
  };
  // Writes to two different files, an unlink offered to a write, and a write offered to an unlink;
  // an unlink is whole work that never merges.
  Case cases[] = {
      {"another file", world.write(5, 3, 10), world.write(6, 4, 20)},
      {"whole work offered", world.write(5, 3, 10), unlink()},
      {"whole work asked", unlink(), world.write(5, 4, 20)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = debug(c.other);
    const std::string self_before = debug(c.self);
    auto result = c.self.try_combine(std::move(c.other));
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(debug(result.error()), before);
    }
    EXPECT_EQ(debug(c.self), self_before);
  }
}

// Merged extended attribute changes are kept per name, with a later change replacing an earlier
// one, while the write's attributes record and data reference stay in place.
TEST(PendingCommands, MergingKeepsTheLatestChangePerAttributeNameAndTheFirstDataReference) {
  PendingWorld world;
  PendingCommands work = world.write(7, 3, 100);
  ASSERT_TRUE(work.try_combine(world.setxattr(7, 4, "user.a", "one")));
  ASSERT_TRUE(work.try_combine(world.setxattr(7, 5, "user.b", "two")));
  // The third change removes the value of user.a set at nonce 4, so the map holds user.a with no
  // value and user.b with two.
  ASSERT_TRUE(work.try_combine(world.setxattr(7, 6, "user.a", std::nullopt)));
  const auto& file = std::get<FileCommands>(work.value());
  // The work's nonce follows the last change merged in, nonce 6.
  EXPECT_EQ(file.nonce, nonce(6));
  EXPECT_EQ(file.new_attributes->second.size, 100u) << "changes without a record keep the write's";
  ASSERT_EQ(file.extended_attributes.size(), 2u);
  EXPECT_EQ(file.extended_attributes.at(cache::ExtendedAttributeName("user.a")).second, std::nullopt);
  EXPECT_EQ(file.extended_attributes.at(cache::ExtendedAttributeName("user.b")).second, bytes("two"));

  // Merged extended attribute changes become one set-extended-attribute transaction per name, each
  // at the work's latest nonce.
  CommandsToSubmit commands = std::move(work).into_vec();
  ASSERT_EQ(commands.transactions.size(), 2u);
  std::size_t with_record = 0;
  for (const auto& transaction : commands.transactions) {
    ASSERT_TRUE(transaction.command);
    EXPECT_TRUE(transaction.command->get_if<operations::setxattr::SetExtendedAttribute>());
    EXPECT_EQ(transaction.nonce, nonce(6));
    // Summing the records across the transactions checks that the attributes record travels on
    // exactly one of them and is not sent twice.
    with_record += transaction.set_attributes.size();
  }
  EXPECT_EQ(with_record, 1u) << "the record goes with one of them only";
}

// Merged work sends the latest record as it was recorded, even when the cached size has since moved on
// through changes that later work carries.
TEST(PendingCommands, MergedWorkSendsItsLatestRecordAsRecorded) {
  struct Case {
    const char* name;
    bool later_record;
    std::uint64_t wire;
  };
  // First case: a truncation to 0 at nonce 3 merged with an extended attribute change, so the wire
  // record should say 0; second case: a record at nonce 5 with size 4096 replaces it, so the wire
  // should say 4096.
  const Case cases[] = {
      {"a truncation merged with an extended attribute change", false, 0},
      {"a truncation replaced by a later record", true, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingWorld world;
    PendingCommands work = world.truncate(7, 3, 0);
    const bool merged = work.try_combine(world.setxattr(7, 4, "user.a", "v")).has_value();
    EXPECT_TRUE(merged);
    if (!merged) continue;
    if (c.later_record) {
      auto transaction = FileSystemTransaction::empty(nonce(5));
      transaction.add_attributes(world.entry(7, 5), attributes_of(7, vfs::InodeType::File, 4096));
      const bool replaced =
          work.try_combine(PendingCommands::initialize(std::move(transaction), std::nullopt)).has_value();
      EXPECT_TRUE(replaced);
      if (!replaced) continue;
    }
    // Moving the cached size to 8192 after the merge checks that into_vec sends the size held in
    // the record, not the cache's current size.
    world.cache.get_inode_ref(id(7))->write()->attributes.size = 8192;  // a later write, not in this work

    CommandsToSubmit commands = std::move(work).into_vec();
    // Either way the work is expected to become one transaction, the set-extended-attribute
    // change, carrying the record.
    EXPECT_EQ(commands.transactions.size(), 1u);
    if (commands.transactions.size() != 1) continue;
    EXPECT_EQ(wire_size(commands.transactions[0]), c.wire);
  }
}

// The flush of merged writes takes the changes up to the work's nonce, at the size of its latest record;
// work without written data flushes nothing.
TEST(PendingCommands, TheFlushOfWrittenDataIsBoundByTheWorksNonceAndLatestSize) {
  PendingWorld world;
  // Writes leave the file at 100 and then 300 bytes, and a truncation at nonce 6 brings it back to
  // 200.
  PendingCommands work = world.write(7, 3, 100);
  ASSERT_TRUE(work.try_combine(world.write(7, 4, 300)));
  ASSERT_TRUE(work.try_combine(world.truncate(7, 6, 200)));
  // The bound takes the latest nonce merged in (6) and the latest record's size (200), not the
  // largest size seen (300).
  const auto bound = std::get<FileCommands>(work.value()).flush_bound();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->up_to, nonce(6));
  EXPECT_EQ(bound->file_size, 200u);
  // The cache moving on to 20000 afterwards must not change the size the record sends.
  world.cache.get_inode_ref(id(7))->write()->attributes.size = 20000;  // a later write, not in this work
  CommandsToSubmit commands = std::move(work).into_vec();
  ASSERT_EQ(commands.transactions.size(), 1u);
  EXPECT_EQ(wire_size(commands.transactions[0]), 200u);

  // A truncation on its own carries no data reference, so there is nothing to flush and no bound.
  EXPECT_EQ(std::get<FileCommands>(world.truncate(8, 7, 0).value()).flush_bound(), std::nullopt);
}

// Each build must stop the task with a Panic whose message starts with the given text; returning
// normally is reported as a failure.
TEST(PendingCommands, BrokenBuilderContractsStopTheTask) {
  PendingWorld world;
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string message;
  };
  const Case cases[] = {
      {"an empty transaction",
       [] { (void)PendingCommands::initialize(FileSystemTransaction::empty(nonce(3)), std::nullopt); },
       "assertion failed: data_inode.is_some() || transaction_effects.len() == 1"},
      {"a write without its data",
       [] {
         (void)PendingCommands::initialize(FileSystemTransaction(nonce(3), operations::write::WriteFileData{id(7), 1}),
                                           std::nullopt);
       },
       "Caller must provide a DataCacheRef when the transaction has file data"},
      {"data without a write",
       [&] {
         (void)PendingCommands::initialize(FileSystemTransaction(nonce(3), setxattr_of(7, "a", "b")),
                                           world.data(7));
       },
       "Caller must provide a DataCacheRef when the transaction has file data"},
      {"a write without its file's record",
       [&] {
         (void)PendingCommands::initialize(FileSystemTransaction(nonce(3), operations::write::WriteFileData{id(7), 1}),
                                           world.data(7));
       },
       "Caller must provide the file's attributes when the transaction has file data"},
      {"a write with another inode's record",
       [&] {
         // The write targets inode 7 but records inode 8's attributes, so the work counts as
         // uncombineable while still holding inode 7's data, which initialize refuses.
         FileSystemTransaction transaction(nonce(3), operations::write::WriteFileData{id(7), 1});
         transaction.add_attributes(world.entry(8, 3), attributes_of(8));
         (void)PendingCommands::initialize(std::move(transaction), world.data(7));
       },
       "UncombineableCommands should not have a data_inode"},
      {"a link carrying its directory's record",
       [&] {
         // A link keys its directory weakly, so carrying the directory's record as well asks for
         // both a strong and a weak key on inode 1.
         FileSystemTransaction transaction(nonce(3), link_of(1, "a", 7));
         transaction.add_attributes(world.entry(1, 3), attributes_of(1));
         (void)PendingCommands::initialize(std::move(transaction), std::nullopt);
       },
       "Transaction has conflicting Strong and Weak dependencies on inode InodeId(0x1).\nEffects: "},
      {"file data pending without its file's record",
       [&] {
         // File work built directly with a data reference but no attributes record; the flush
         // bound has no size to take and stops the task.
         const FileCommands data_alone{.first_nonce = nonce(3),
                                       .nonce = nonce(3),
                                       .affected_file = id(7),
                                       .inode_data_ref = world.data(7),
                                       .new_attributes = std::nullopt,
                                       .extended_attributes = {},
                                       .sync_guards = {}};
         (void)data_alone.flush_bound();
       },
       "File data of inode InodeId(0x7) is pending without the file's attributes"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const sollan_common::Panic& stop) {
      // Only the start is compared, since some messages go on with details such as the
      // transaction's effects.
      EXPECT_TRUE(std::string(stop.what()).starts_with(c.message)) << c.name << ": " << stop.what();
    }
  }
}

}  // namespace
}  // namespace ostrel_client::transaction
