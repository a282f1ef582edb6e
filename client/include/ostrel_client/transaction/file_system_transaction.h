#pragma once
// What every mutation hands to the scheduler besides its changes to the caches: the new attributes of the
// inodes it changed, at most one command, and the delegation guards that must stay held until the server
// has the change. It owns counted references to the changed inodes' cache entries, so they stay cached
// until it is dropped; once committed it marks its own changes clean in the caches.
//
// Life: built by one operation under the write locks of the entries it changed -> queued (owned by the
// scheduler's list) -> converted to the wire by a commit -> marked clean after the commit -> dropped,
// returning its references and guards. Dropped unsent (shut-down), it leaves its entries dirty.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel_client/cache/inode_metadata.h"
#include "ostrel_client/delegation/guard.h"
#include "ostrel_client/err.h"
#include "ostrel_client/operations/command.h"
#include "ostrel_client/service/layers.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::transaction {

class FileSystemTransaction final : public service::MetadataTransaction {
 public:
  using InodeIdV1 = sollan_common::types::InodeIdV1;
  using AttributeRecord = std::pair<cache::InodeRef, vfs::InodeAttributes>;

  FileSystemTransaction(vfs::RequestNonce nonce, operations::FileSystemCommand command)
      : nonce(nonce), command(std::move(command)) {}
  // A transaction of attribute changes alone, until a command is set.
  static FileSystemTransaction empty(vfs::RequestNonce nonce) { return FileSystemTransaction(nonce); }

  FileSystemTransaction(FileSystemTransaction&&) noexcept = default;
  FileSystemTransaction& operator=(FileSystemTransaction&&) noexcept = default;

  FileSystemTransaction with_guard(delegation::DelegationGuard guard) &&;
  void add_sync_guard(delegation::DelegationGuard guard);
  // A transaction that has a command already is a broken invariant.
  void set_command(operations::FileSystemCommand new_command);

  // The inode's new attributes, under the inode of the referenced entry; an earlier record of the inode
  // is dropped. They go on the wire as recorded, size included: what the inode became by this change.
  void add_attributes(cache::InodeRef inode, vfs::InodeAttributes attributes);

  // After the server committed the transaction at `journal_nonce`: each changed inode is clean unless a
  // later change of it is still pending, and known to the server; then the command's entries. Takes one
  // value lock at a time.
  void mark_cache_clean(const cache::Cache& cache, vfs::JournalNonce journal_nonce) const;

  // The submission log's one line: Transaction(Link(... -> ...), set_attr=[InodeId(0x7)])
  std::string format() const;

  // The command and one attribute record per changed inode. The transaction stays as it is, for the
  // clean-up after the commit. Never fails and never waits.
  boost::asio::awaitable<std::expected<::file_protocol::UnconditionalCommand, err::FileError>> into_wire()
      override;
  void debug_fmt(std::string& out) const override;

  vfs::RequestNonce nonce;
  std::optional<operations::FileSystemCommand> command;
  std::unordered_map<InodeIdV1, AttributeRecord> set_attributes;
  std::vector<delegation::DelegationGuard> sync_guards;  // returned when the transaction goes

 private:
  explicit FileSystemTransaction(vfs::RequestNonce nonce) : nonce(nonce) {}
};

// The field by field form: FileSystemTransaction { nonce: .., command: .., set_attributes: .., .. }
inline void debug_fmt(std::string& out, const FileSystemTransaction& transaction) {
  transaction.debug_fmt(out);
}

}  // namespace ostrel_client::transaction
