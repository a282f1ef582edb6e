/*
 * Builds and serialises one metadata change: at most one command, plus attribute records keyed by
 * inode, plus the delegation guards it carries. After the server commits the change,
 * mark_cache_clean returns the touched cache entries to a clean state unless a newer change has
 * dirtied them again. into_wire converts the change to the wire command, while format and
 * debug_fmt describe it for logs.
 */
#include "ostrel_client/transaction/file_system_transaction.h"

#include <fmt/format.h>

#include "ostrel_client/cache/cache.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::transaction {

namespace debug = sollan_common::debug;
using debug::dbg;

namespace {

// The operations' target: a transaction logs on behalf of the operation that built it.
constexpr std::string_view log_target = "ostrel_client::operations";

}  // namespace

// Rvalue builder: appends the guard and moves the transaction out, leaving the source moved-from.
FileSystemTransaction FileSystemTransaction::with_guard(delegation::DelegationGuard guard) && {
  sync_guards.push_back(std::move(guard));
  return std::move(*this);
}

void FileSystemTransaction::add_sync_guard(delegation::DelegationGuard guard) {
  sync_guards.push_back(std::move(guard));
}

void FileSystemTransaction::set_command(operations::FileSystemCommand new_command) {
  // A second call panics, even with an identical command.
  if (command) sollan_common::panic("Command can only be set once per metadata transaction");
  command = std::move(new_command);
}

void FileSystemTransaction::add_attributes(cache::InodeRef inode, vfs::InodeAttributes attributes) {
  const InodeIdV1 key = inode.key();
  // Keyed by inode id, so a second record for the same inode replaces the first.
  set_attributes.insert_or_assign(key, AttributeRecord(std::move(inode), std::move(attributes)));
}

void FileSystemTransaction::mark_cache_clean(const cache::Cache& cache,
                                             vfs::JournalNonce journal_nonce) const {
  for (const auto& [inode, record] : set_attributes) {
    auto value = record.first.write();
    // An entry dirtied at or before this transaction's nonce becomes clean at the journal nonce,
    // while one dirtied later stays dirty. For example, with this nonce at 7, a dirty nonce of 5
    // is cleaned and a dirty nonce of 9 is kept.
    if (const auto* dirty = value->validity.as_dirty(); dirty != nullptr && nonce >= dirty->nonce) {
      value->validity = cache.clean_validity(journal_nonce);
    }
    // Set whether or not the validity changed, since the server has now committed this inode's
    // attributes.
    value->known_to_server = true;
  }
  // The command cleans its own entries, given both this transaction's nonce and the journal nonce.
  if (command) command->mark_cache_clean(cache, nonce, journal_nonce);
}

std::string FileSystemTransaction::format() const {
  std::vector<InodeIdV1> inodes;
  inodes.reserve(set_attributes.size());
  for (const auto& entry : set_attributes) inodes.push_back(entry.first);
  // Inode ids appear in the map's iteration order.
  if (!command) return fmt::format("Transaction(Empty, set_attr={})", dbg(inodes));
  return std::visit(
      [&](const auto& record) -> std::string {
        using Record = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, operations::unlink::UnlinkInode>) {
          return fmt::format("Transaction(Unlink({}/{} [{}]), set_attr={})", dbg(record.parent_inode_id),
                             dbg(record.name), dbg(record.inode_id), dbg(inodes));
        } else if constexpr (std::is_same_v<Record, operations::rename::RenameEntry>) {
          return fmt::format("Transaction(Rename({}/{} -> {}/{}), set_attr={})", dbg(record.old_parent_id),
                             dbg(record.old_name), dbg(record.new_parent_id), dbg(record.new_name), dbg(inodes));
        } else if constexpr (std::is_same_v<Record, operations::link::LinkOperation>) {
          return fmt::format("Transaction(Link({} -> {}/{}), set_attr={})", dbg(record.target_inode_id),
                             dbg(record.parent_id), dbg(record.name), dbg(inodes));
        } else if constexpr (std::is_same_v<Record, operations::write::WriteFileData>) {
          return fmt::format("Transaction(Write({}, length={}), set_attr={})", dbg(record.inode_id), record.length,
                             dbg(inodes));
        } else {
          return fmt::format("Transaction(SetExtendedAttribute({}, name={}), set_attr={})",
                             dbg(record.inode_id), dbg(record.name), dbg(inodes));
        }
      },
      command->value());
}

boost::asio::awaitable<std::expected<::file_protocol::UnconditionalCommand, err::FileError>>
FileSystemTransaction::into_wire() {
  ::file_protocol::UnconditionalCommand wire =
      command ? command->into_wire() : ::file_protocol::UnconditionalCommand();
  // Attribute entries are added after the command's own fields, one per record.
  wire.mutable_set_attributes()->Reserve(static_cast<int>(set_attributes.size()));
  for (const auto& [inode, record] : set_attributes) {
    const vfs::InodeAttributes& attributes = record.second;
    // Every size goes out as recorded: a size cached since belongs to a later change, committed after this.
    OSTREL_LOG_DEBUG(log_target,
                     "into_wire: inode={}, attrs_size={}, nlink={}, nonce={}, has_command={}, "
                     "size_authoritative={}",
                     dbg(inode), attributes.size, attributes.nlink, dbg(nonce), command.has_value(), true);
    ::file_protocol::SetAttributes& entry = *wire.add_set_attributes();
    // Each entry is built from a copy of the recorded attributes, so the transaction's record is
    // left unchanged.
    entry.mutable_inode_location()->set_inode_id(inode.value);
    *entry.mutable_attributes() = vfs::InodeAttributes(attributes).into_wire();
  }
  co_return wire;
}

void FileSystemTransaction::debug_fmt(std::string& out) const {
  debug::StructWriter(out, "FileSystemTransaction")
      .field("nonce", nonce)
      .field("command", command)
      .field("set_attributes", set_attributes)
      .field("sync_guards", sync_guards)
      .finish();
}

}  // namespace ostrel_client::transaction
