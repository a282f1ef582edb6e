#pragma once
// The one command a file-system transaction may carry besides attribute changes: an entry removed, moved or
// added, file data written, or an extended attribute changed. Each kind knows the inodes and names it
// claims, how its commit is marked clean in the caches and how it goes on the wire.

#include <string>
#include <utility>
#include <variant>

#include "ostrel_client/operations/link.h"
#include "ostrel_client/operations/rename.h"
#include "ostrel_client/operations/setxattr.h"
#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/operations/unlink.h"
#include "ostrel_client/operations/write.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::operations {

class FileSystemCommand {
 public:
  using Variant = std::variant<unlink::UnlinkInode, rename::RenameEntry, link::LinkOperation,
                               write::WriteFileData, setxattr::SetExtendedAttribute>;

  FileSystemCommand(unlink::UnlinkInode unlink) : value_(std::move(unlink)) {}
  FileSystemCommand(rename::RenameEntry rename) : value_(std::move(rename)) {}
  FileSystemCommand(link::LinkOperation link) : value_(std::move(link)) {}
  FileSystemCommand(write::WriteFileData write) : value_(std::move(write)) {}
  FileSystemCommand(setxattr::SetExtendedAttribute change) : value_(std::move(change)) {}

  const Variant& value() const noexcept { return value_; }
  template <class Record>
  const Record* get_if() const noexcept {
    return std::get_if<Record>(&value_);
  }

  void add_transaction_effects(TransactionEffects& effects) const;
  // After the server committed the transaction of the request `nonce` at `journal_nonce`. Only inode
  // metadata records journal positions, so the commands go by the request nonce.
  void mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce,
                        vfs::JournalNonce journal_nonce) const;
  // The command alone, without attribute records; the record stays as it is, for the clean-up.
  ::file_protocol::UnconditionalCommand into_wire() const;

  friend bool operator==(const FileSystemCommand&, const FileSystemCommand&) = default;

 private:
  Variant value_;
};

// Link(LinkOperation { .. }), Write(WriteFileData { .. }), ...
void debug_fmt(std::string& out, const FileSystemCommand& command);

}  // namespace ostrel_client::operations
