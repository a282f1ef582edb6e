/*
 * Classifies each queued metadata transaction as either per-file work, which can merge with other
 * work on the same file, or uncombineable work with its own set of effects. initialize checks the
 * effects and picks the kind, and get_key_relationships gives the scheduler its dependency keys.
 * try_combine merges per-file work, and into_vec consumes work back into transactions plus shared
 * guards for the executor. flush_bound and first_nonce feed the executor's flush and the
 * scheduler's queue order.
 */
#include "ostrel_client/transaction/pending_commands.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <map>
#include <utility>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::transaction {

namespace {

using operations::TransactionEffect;
using operations::TransactionEffects;
using sollan_common::debug::dbg;
using sollan_common::types::InodeIdV1;

// Each attribute record claims its inode strongly; the command adds whatever effects it declares.
TransactionEffects effects_of(const FileSystemTransaction& transaction) {
  TransactionEffects effects;
  for (const auto& entry : transaction.set_attributes) effects.insert(TransactionEffect::strong_inode(entry.first));
  if (transaction.command) transaction.command->add_transaction_effects(effects);
  return effects;
}

// A directory that one transaction both changes exclusively and shares with others cannot be ordered.
void check_conflicts(const FileSystemTransaction& transaction, const TransactionEffects& effects) {
  struct Claims {
    bool strong = false;
    bool weak = false;
  };
  // Ordered by inode id, so the panic names the lowest inode claimed both strongly and weakly;
  // entry effects are not considered.
  std::map<std::uint64_t, Claims> by_inode;
  for (const TransactionEffect& effect : effects) {
    if (effect.kind == TransactionEffect::Kind::StrongInode) by_inode[effect.inode.value].strong = true;
    if (effect.kind == TransactionEffect::Kind::WeakInode) by_inode[effect.inode.value].weak = true;
  }
  for (const auto& [inode, claims] : by_inode) {
    if (!claims.strong || !claims.weak) continue;
    std::vector<InodeIdV1> attribute_inodes;
    for (const auto& entry : transaction.set_attributes) attribute_inodes.push_back(entry.first);
    sollan_common::panic(
        "Transaction has conflicting Strong and Weak dependencies on inode {}.\nEffects: {}\nCommand: {}\nSet "
        "attributes inodes: {}",
        dbg(InodeIdV1{inode}), dbg(effects), dbg(transaction.command), dbg(attribute_inodes));
  }
}

// Per-file means at most one effect, with no command, a write or an extended-attribute change; any
// other command, or a transaction touching two inodes, is uncombineable.
bool is_per_file(const FileSystemTransaction& transaction, const TransactionEffects& effects) {
  if (effects.size() > 1) return false;
  if (!transaction.command) return true;
  return transaction.command->get_if<operations::write::WriteFileData>() != nullptr ||
         transaction.command->get_if<operations::setxattr::SetExtendedAttribute>() != nullptr;
}

}  // namespace

// Validates and wraps one transaction. A write must affect exactly its own inode strongly, and
// must come with a data reference and the file's attributes. Other per-file work needs exactly one
// strong inode effect, so a transaction with neither command nor attributes panics. The write
// command is not kept; its bytes are read later from the file data cache through data_ref.
PendingCommands PendingCommands::initialize(FileSystemTransaction transaction,
                                            std::optional<cache::file::FileDataCache::MetadataRef> data_ref) {
  TransactionEffects effects = effects_of(transaction);
  check_conflicts(transaction, effects);
  const auto* write =
      transaction.command ? transaction.command->get_if<operations::write::WriteFileData>() : nullptr;

  if (!is_per_file(transaction, effects)) {
    if (write != nullptr) sollan_common::panic("UncombineableCommands should not have a data_inode");
    return PendingCommands(UncombineableCommands{std::move(effects), std::move(transaction)});
  }

  InodeIdV1 affected_file;
  if (write != nullptr) {
    if (effects.size() != 1 || *effects.begin() != TransactionEffect::strong_inode(write->inode_id)) {
      sollan_common::panic("Expected a single strong inode effect, got {}", dbg(effects));
    }
    affected_file = write->inode_id;
  } else {
    if (effects.size() != 1) {
      sollan_common::panic("assertion failed: data_inode.is_some() || transaction_effects.len() == 1");
    }
    const TransactionEffect& effect = *effects.begin();
    if (effect.kind != TransactionEffect::Kind::StrongInode) {
      sollan_common::panic("Expected a single strong inode effect, got {}", dbg(effects));
    }
    affected_file = effect.inode;
  }
  // The data reference must be present exactly when the transaction writes.
  if (data_ref.has_value() != (write != nullptr)) {
    sollan_common::panic("Caller must provide a DataCacheRef when the transaction has file data");
  }
  if (transaction.set_attributes.size() > 1) {
    sollan_common::panic("assertion failed: fs_transaction.set_attributes.len() <= 1");
  }
  // The flush of written data goes out at the size that the write's own record gives.
  if (write != nullptr && transaction.set_attributes.empty()) {
    sollan_common::panic("Caller must provide the file's attributes when the transaction has file data");
  }

  // first_nonce and nonce start equal; try_combine widens them to the lowest and highest nonces
  // merged.
  FileCommands commands{.first_nonce = transaction.nonce,
                        .nonce = transaction.nonce,
                        .affected_file = affected_file,
                        .inode_data_ref = std::move(data_ref),
                        .new_attributes = std::nullopt,
                        .extended_attributes = {},
                        .sync_guards = {}};
  if (!transaction.set_attributes.empty()) {
    const auto& record = transaction.set_attributes.begin()->second;
    // Copies the single attribute record, if there is one.
    commands.new_attributes.emplace(record.first, record.second);
  }
  if (transaction.command) {
    if (const auto* change = transaction.command->get_if<operations::setxattr::SetExtendedAttribute>()) {
      // The change adds its entries to the per-name map, which later merges overwrite.
      change->add_extended_attributes(commands.extended_attributes);
    }
  }
  commands.sync_guards = std::move(transaction.sync_guards);
  return PendingCommands(std::move(commands));
}

// Per-file work claims only its file strongly, whatever was merged into it. Other work maps each
// effect to a key, with an entry effect keyed by its inode and name.
std::vector<KeyRelationship> PendingCommands::get_key_relationships() const {
  if (const auto* file = std::get_if<FileCommands>(&value_)) {
    return {sollan_common::tx::strong(TransactionKey{file->affected_file, std::nullopt})};
  }
  const auto& whole = std::get<UncombineableCommands>(value_);
  std::vector<KeyRelationship> relationships;
  relationships.reserve(whole.transaction_effects.size());
  for (const TransactionEffect& effect : whole.transaction_effects) {
    switch (effect.kind) {
      case TransactionEffect::Kind::StrongInode:
        relationships.push_back(sollan_common::tx::strong(TransactionKey{effect.inode, std::nullopt}));
        break;
      case TransactionEffect::Kind::WeakInode:
        relationships.push_back(sollan_common::tx::weak(TransactionKey{effect.inode, std::nullopt}));
        break;
      case TransactionEffect::Kind::StrongEntry:
        relationships.push_back(sollan_common::tx::strong(TransactionKey{effect.inode, effect.name}));
        break;
    }
  }
  return relationships;
}

std::expected<void, PendingCommands> PendingCommands::try_combine(PendingCommands other) {
  auto* self = std::get_if<FileCommands>(&value_);
  auto* incoming = std::get_if<FileCommands>(&other.value_);
  // Only per-file work on the same file merges; otherwise the incoming work is handed back
  // unchanged, for the caller to keep separately.
  if (self == nullptr || incoming == nullptr || self->affected_file != incoming->affected_file) {
    return std::unexpected(std::move(other));
  }
  // The incoming work's attributes, and each of its extended attributes by name, replace this
  // work's; absent ones leave this work's as they are.
  if (incoming->new_attributes) self->new_attributes = std::move(incoming->new_attributes);
  for (auto& [name, change] : incoming->extended_attributes) {
    self->extended_attributes.insert_or_assign(name, std::move(change));
  }
  // The merged work spans the lowest first nonce and the highest nonce: merging work at 4..4 into
  // work at 2..3 gives 2..4.
  self->first_nonce = std::min(self->first_nonce, incoming->first_nonce);
  self->nonce = std::max(self->nonce, incoming->nonce);
  std::move(incoming->sync_guards.begin(), incoming->sync_guards.end(), std::back_inserter(self->sync_guards));
  // A data reference already held is kept; otherwise the incoming one is taken.
  if (!self->inode_data_ref) self->inode_data_ref = std::move(incoming->inode_data_ref);
  return {};
}

// Consumes the work. Per-file work yields one extended-attribute transaction per name at the
// merged nonce, with the attributes riding on the first of them. When there are no names, the
// attributes go on an empty transaction instead. So two names plus attributes give two
// transactions, attributes alone give one, and neither gives none.
CommandsToSubmit PendingCommands::into_vec() && {
  CommandsToSubmit result;
  if (auto* whole = std::get_if<UncombineableCommands>(&value_)) {
    result.transactions.push_back(std::move(whole->command));
    return result;
  }
  FileCommands& file = std::get<FileCommands>(value_);
  for (auto& [name, change] : file.extended_attributes) {
    FileSystemTransaction transaction(
        file.nonce, operations::setxattr::SetExtendedAttribute{file.affected_file, change.first, name.bytes,
                                                               std::move(change.second)});
    if (file.new_attributes) {
      transaction.add_attributes(std::move(file.new_attributes->first), std::move(file.new_attributes->second));
      file.new_attributes.reset();
    }
    result.transactions.push_back(std::move(transaction));
  }
  if (file.new_attributes) {
    FileSystemTransaction transaction = FileSystemTransaction::empty(file.nonce);
    transaction.add_attributes(std::move(file.new_attributes->first), std::move(file.new_attributes->second));
    file.new_attributes.reset();
    result.transactions.push_back(std::move(transaction));
  }
  // Every item cut from this work, metadata or data, shares its guards.
  if (!file.sync_guards.empty()) {
    // Left null when there are no guards, which the executor's carry_guards skips.
    result.guards = std::make_shared<const std::vector<delegation::DelegationGuard>>(std::move(file.sync_guards));
  }
  // Cleared after the move, so the work holds no guards whatever state the move left the vector
  // in.
  file.sync_guards.clear();
  file.inode_data_ref.reset();
  return result;
}

std::optional<cache::file::FlushBound> FileCommands::flush_bound() const {
  if (!inode_data_ref) return std::nullopt;
  if (!new_attributes) {
    sollan_common::panic("File data of inode {} is pending without the file's attributes",
                         dbg(affected_file));
  }
  // The flush reaches the merged nonce, at the file size in the latest merged attributes; the
  // executor passes this bound to snapshot_for_flush.
  return cache::file::FlushBound{nonce, new_attributes->second.size};
}

// For merged per-file work, this is the earliest nonce merged in; the scheduler queues work under
// this value.
vfs::RequestNonce PendingCommands::first_nonce() const {
  if (const auto* file = std::get_if<FileCommands>(&value_)) return file->first_nonce;
  return std::get<UncombineableCommands>(value_).command.nonce;
}

void PendingCommands::debug_fmt(std::string& out) const {
  std::visit(
      [&out](const auto& commands) {
        using Commands = std::remove_cvref_t<decltype(commands)>;
        if constexpr (std::is_same_v<Commands, FileCommands>) {
          // The log's form of the record, which leaves out where the work began.
          sollan_common::debug::StructWriter(out, "FileCommands")
              .field("nonce", commands.nonce)
              .field("affected_file", commands.affected_file)
              .field("inode_data_ref", commands.inode_data_ref)
              .field("new_attributes", commands.new_attributes)
              .field("extended_attributes", commands.extended_attributes)
              .field("sync_guards", commands.sync_guards)
              .finish();
        } else {
          sollan_common::debug::StructWriter(out, "UncombineableCommands")
              .field("transaction_effects", commands.transaction_effects)
              .field("command", commands.command)
              .finish();
        }
      },
      value_);
}

}  // namespace ostrel_client::transaction
