#pragma once
// The client cache as the service layer's network delegate sees it: where the hints that the server pushes
// with unsolicited answers are stored, as clean server state dated by the caches' own clock. Every insert
// is best effort and reports nothing.

#include <chrono>
#include <memory>

#include "ostrel_client/cache/cache.h"
#include "ostrel_client/service/layers.h"

namespace ostrel_client::cache {

class CacheHints final : public service::HintCache {
 public:
  explicit CacheHints(Cache cache) : cache_(std::move(cache)) {}

  std::chrono::nanoseconds ttl() const override { return cache_.ttl(); }
  std::chrono::steady_clock::time_point now() const override { return cache_.now(); }
  void insert_inode(sollan_common::types::InodeIdV1 inode, vfs::InodeType inode_type,
                    vfs::InodeAttributes attributes, std::chrono::steady_clock::time_point expiration,
                    vfs::JournalNonce journal_nonce) override;
  // Clean data from the server: it fills only what the file's cached pages lack, and none of it is kept
  // when the file's shard has no room or the bytes would lie past the last page a file can have.
  void try_insert_file_data(sollan_common::types::InodeIdV1 inode, sollan_common::types::FileOffset offset,
                            sollan_common::bytes::Bytes data) override;
  void insert_directory_entry(sollan_common::types::InodeIdV1 parent,
                              sollan_common::types::DirectoryEntryName name,
                              sollan_common::types::InodeIdV1 child) override;

 private:
  Cache cache_;
};

}  // namespace ostrel_client::cache
