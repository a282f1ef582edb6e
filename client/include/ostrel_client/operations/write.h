#pragma once
// The command by which a write announces that an inode's data changed. The data stays in the file data
// cache, which cuts it into pieces (`SerializableWriteFileData`) when it is flushed, so the announcement
// itself never travels to the server: it only names the file and makes the scheduler treat the work as
// the file's own.

#include <cstdint>
#include <string>

#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/service/client/commit.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::operations::write {

// One piece of a flush, as the service sends it.
using SerializableWriteFileData = service::client::SerializableWriteFileData;

struct WriteFileData {
  sollan_common::types::InodeIdV1 inode_id;
  std::uint64_t length = 0;  // the number of bytes written

  void add_transaction_effects(TransactionEffects& effects) const;
  // Broken invariants: the data's own flush marks it clean, and the pieces are what go on the wire.
  [[noreturn]] void mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const;
  [[noreturn]] ::file_protocol::UnconditionalCommand into_wire() const;

  friend bool operator==(const WriteFileData&, const WriteFileData&) = default;
};

void debug_fmt(std::string& out, const WriteFileData& write);

}  // namespace ostrel_client::operations::write
