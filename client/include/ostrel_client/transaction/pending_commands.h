#pragma once
// The unit of work the scheduler keeps in its dependency list: one queued transaction, or several changes
// of one file merged while they wait. Per-file work (attributes, data, extended attributes) merges with
// later work of the same file, so a burst of writes travels as one flush; namespace and multi-inode work
// stays whole and only orders itself behind earlier work on its keys.
//
// Life: initialize (from a queued transaction) -> in the list, FileCommands absorbing later work of its
// file through try_combine -> taken by a processor (no more merges) -> into_vec in the executor -> its
// transactions committed and dropped, returning references and guards.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_client/cache/file/file_data_cache.h"
#include "ostrel_client/cache/inode_metadata.h"
#include "ostrel_client/delegation/guard.h"
#include "ostrel_client/operations/setxattr.h"
#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/tx/transaction.h"
#include "sollan_common/types.h"

namespace ostrel_client::transaction {

// An inode, or one name in a directory.
using TransactionKey =
    std::pair<sollan_common::types::InodeIdV1, std::optional<sollan_common::types::DirectoryEntryName>>;
using KeyRelationship = sollan_common::tx::KeyRelationship<TransactionKey>;

// The guards of one pending command, kept by every item cut from it: the last item to be committed (or
// dropped) returns them, so no checkin can overtake data still on its way.
using SharedGuards = std::shared_ptr<const std::vector<delegation::DelegationGuard>>;

// What a pending command becomes for the executor: its metadata transactions, and the guards that every
// submission carrying a part of it (metadata or data) keeps until it is done; none when the transactions
// hold their own guards or there are none.
struct CommandsToSubmit {
  std::vector<FileSystemTransaction> transactions;
  SharedGuards guards;
};

struct FileCommands {
  // What the flush of this work may take: the file's changes up to its nonce, at the size its latest
  // record gives. None without written data; a work with data has a record (the builders' contract).
  std::optional<cache::file::FlushBound> flush_bound() const;

  vfs::RequestNonce first_nonce;  // the first merged change's: the work holds the file's changes
                                  // from it to `nonce`, as changes of one file queue in nonce order
  vfs::RequestNonce nonce;                    // the largest merged nonce
  sollan_common::types::InodeIdV1 affected_file;
  std::optional<cache::file::FileDataCache::MetadataRef> inode_data_ref;  // present when data was written
  std::optional<FileSystemTransaction::AttributeRecord> new_attributes;   // the latest record
  operations::setxattr::ExtendedAttributeChanges extended_attributes;  // the latest change per name
  std::vector<delegation::DelegationGuard> sync_guards;
};

struct UncombineableCommands {
  operations::TransactionEffects transaction_effects;
  FileSystemTransaction command;
};

class PendingCommands {
 public:
  using Variant = std::variant<FileCommands, UncombineableCommands>;

  // `data_ref` must come exactly with a write command. A broken builder contract panics.
  static PendingCommands initialize(FileSystemTransaction transaction,
                                    std::optional<cache::file::FileDataCache::MetadataRef> data_ref);

  PendingCommands(PendingCommands&&) noexcept = default;
  PendingCommands& operator=(PendingCommands&&) noexcept = default;

  std::vector<KeyRelationship> get_key_relationships() const;
  // The nonce of the first change this work holds: a change merged into per-file work learns where that
  // work began, so that it keeps what earlier work of the file still has to flush.
  vfs::RequestNonce first_nonce() const;
  bool is_combineable() const noexcept { return std::holds_alternative<FileCommands>(value_); }
  // Absorbs `other` when both are per-file work of one file; otherwise gives it back unchanged.
  std::expected<void, PendingCommands> try_combine(PendingCommands other);
  // Its metadata transactions, each with the attribute record as it was recorded: the flush of its data
  // takes nothing newer (`FileCommands::flush_bound`), so no record needs a newer size.
  CommandsToSubmit into_vec() &&;

  const Variant& value() const noexcept { return value_; }
  void debug_fmt(std::string& out) const;

 private:
  explicit PendingCommands(Variant value) : value_(std::move(value)) {}

  Variant value_;
};

// FileCommands { nonce: .., affected_file: .., inode_data_ref: .., new_attributes: .., extended_attributes:
// .., sync_guards: [..] } or UncombineableCommands { transaction_effects: {..}, command: .. }
inline void debug_fmt(std::string& out, const PendingCommands& commands) {
  commands.debug_fmt(out);
}

}  // namespace ostrel_client::transaction
