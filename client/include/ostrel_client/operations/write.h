#pragma once
// The command by which a write announces that an inode's data changed, and the attribute changes a write
// makes. The data stays in the file data cache, which cuts it into pieces (`SerializableWriteFileData`)
// when it is flushed, so the announcement itself never travels to the server: it only names the file and
// makes the scheduler treat the work as the file's own.

#include <cstdint>
#include <string>

#include "ostrel_client/cache/file/file_data_cache.h"
#include "ostrel_client/cache/inode_metadata.h"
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

// The most bytes one write reserves, inserts and queues at a time: a longer write goes in chunks of this
// size, in order, so that no write needs more pages at once than a cache shard can hold.
inline constexpr std::uint64_t MAX_WRITE_CHUNK = 8 * 1024 * 1024;

// The cached metadata after a write that ends at `end`, at `now`, by the request `nonce`: the size grows to
// `end`, mtime and ctime move to `now` unless they are later, the set-user-id bit (and the set-group-id bit
// of a group-executable file) is cleared, and the entry is dirty. Called under the metadata's write lock;
// the file's data (with the zeros of a gap before a write past the end) changes apart from it.
void update_metadata_on_write(cache::InodeMetadata& metadata, std::uint64_t end, vfs::SystemTime now,
                              vfs::RequestNonce nonce);

}  // namespace ostrel_client::operations::write
