#pragma once
// The file data cache: file contents in pages of `CACHE_PAGE_SIZE` bytes over sixteen cache engines
// (shards), each file wholly in the shard `shard_index` picks, in its inode's partition. Reads hand out
// views of what the pages hold; server answers and hints fill only gaps, never local changes or pending
// whiteouts; local writes become dirty pages, which a flush freezes and hands out as bounded write pieces
// while later writes go on into copies of the frozen pages.
//
// Every operation on a file takes the file's metadata entry through a counted reference (`MetadataRef`)
// and holds its lock for the whole operation (a read for reading, all else for writing); page locks are
// taken one at a time inside it, and the shard's engine is called with the metadata lock held. Lack of room
// never fails an operation: a clean insert caches less, `get_or_create_ref` gives none, and the
// reservations of writes wait for room.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/cache/file/accumulators.h"
#include "ostrel_client/cache/file/data_entry.h"
#include "ostrel_client/cache/file/data_key.h"
#include "ostrel_client/cache/file/page_bytes.h"
#include "ostrel_client/cache/file/shard_hash.h"
#include "ostrel_client/cache/validity.h"
#include "ostrel_client/err.h"
#include "ostrel_client/filesystem_status.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::file {

// What `read` found: the chain (position 0 = the offset read) and the file size the cache holds, if any.
struct CachedRead {
  ReadChain chain;
  std::optional<std::uint64_t> file_size;
};

// What one flush may take: the file's changes up to `up_to`, sent with the size they left it at. A page or
// whiteout changed again later waits, whole, for the flush of the work that queued that later change, so
// that no change reaches the server before a change of the file made earlier.
struct FlushBound {
  vfs::RequestNonce up_to;
  std::uint64_t file_size;
};

// One portion of a flush and where the next one starts; [the offset asked for, `next_offset`) is the file
// range that `mark_data_clean` takes once the portion is committed.
struct DirtyData {
  std::vector<FlushPiece> pieces;
  sollan_common::types::FileOffset next_offset;
};

class FileDataCache {
 public:
  using Engine = engine::PartitionedCacheEngine<DataKey, DataEntry>;
  using MetadataRef = Engine::Ref;
  using Reservation = Engine::Reservation;

  // Sixteen shards of max(capacity / 16, 1) entries each; clean pages live for `ttl` on `clock`, and waits
  // for room end when `status` marks the file system failed.
  FileDataCache(std::size_t capacity, std::chrono::nanoseconds ttl, filesystem_status::FileSystemStatus status,
                std::shared_ptr<const engine::Clock> clock = sollan_common::context::steady_clock());

  const Engine& shard_for(sollan_common::types::InodeIdV1 inode) const { return shards_[shard_index(inode)]; }
  std::chrono::nanoseconds ttl() const noexcept { return ttl_; }

  // ---- Entries and room.

  // The file's metadata entry, made empty when absent; none when the shard is full of entries it may not
  // evict (never with a reservation of the file's metadata key).
  std::optional<MetadataRef> get_or_create_ref(sollan_common::types::InodeIdV1 inode,
                                               std::optional<Reservation> reservation) const;
  // A reservation of the file's metadata key, waiting for room.
  boost::asio::awaitable<std::expected<Reservation, err::FileError>> reserve_ref(
      sollan_common::types::InodeIdV1 inode) const;
  // Reservations of every page that [offset, offset + length) touches, in page order, waiting for room.
  boost::asio::awaitable<std::expected<std::vector<Reservation>, err::FileError>> reserve_dirty(
      sollan_common::types::InodeIdV1 inode, sollan_common::types::FileOffset offset, std::uint64_t length) const;
  // Completes when any shard asks for a flush because it is full of entries it may not evict; registered
  // at the call, so a request made after it is not missed.
  boost::asio::awaitable<void> request_sync_notified() const;
  // The same requests as one wait per shard, registered at the call, for a caller that waits on other
  // caches' requests too.
  std::vector<sollan_common::async::Notified> sync_requests() const;

  // ---- Reads and inserts.

  // The cached bytes of [offset, offset + length), cut to the file size when the cache holds one; gaps are
  // what the cache lacks. A range that is empty after the cut touches no page.
  CachedRead read(const MetadataRef& metadata, sollan_common::types::FileOffset offset, std::uint64_t length) const;

  // Stores `data` at `offset`. Dirty (a local write): takes the reservations of `reserve_dirty` for its
  // pages and the file's new size, and its bytes win. Clean (a server answer or hint): no reservations;
  // fills only gaps outside pending whiteouts, skips pages it finds no room for, ignores a size, and drops
  // a range that would reach past the last page a file can have.
  void insert(const MetadataRef& metadata, std::optional<std::vector<Reservation>> reservations,
              sollan_common::types::FileOffset offset, std::span<const std::uint8_t> data,
              std::optional<std::uint64_t> file_size, CacheStatus status, PopulationSource source) const;

  // A shrink (or any size set that is not a growth) by a dirty operation.
  void set_file_size(const MetadataRef& metadata, std::uint64_t new_size, CacheStatus status) const;

  // ---- Whiteouts and the flush.

  // Records [offset, offset + length) as zeros (a growth, or the gap before a write past the end) with
  // the file's new size, and zeros the cached bytes under it.
  void deallocate(const MetadataRef& metadata, sollan_common::types::FileOffset offset, std::uint64_t length,
                  std::uint64_t new_size, CacheStatus status) const;

  // Starts the file's flush of what `bound` allows; none when none of that is dirty. The highest nonce
  // among the frozen changes.
  std::optional<vfs::RequestNonce> snapshot_for_flush(const MetadataRef& metadata, FlushBound bound) const;

  // The next portion of the running flush from `start_offset` (0, then each returned `next_offset`), with
  // at most `max_attachments` pieces carrying data; none once nothing is left.
  std::optional<DirtyData> get_dirty_data(const MetadataRef& metadata, sollan_common::types::FileOffset start_offset,
                                          std::size_t max_attachments) const;

  // The portion that covered `file_range` was committed at or after `synced`. Portions become clean in the
  // order they were handed out; the flush ends once nothing is left and every portion is clean.
  void mark_data_clean(const MetadataRef& metadata, vfs::RequestNonce synced,
                       sollan_common::bytes::Range<> file_range) const;

 private:
  // The zeroing of `range` in every cached page of the file; the pages it leaves for removal are removed.
  PageWhiteouts deallocate_data_range(const Engine& shard, sollan_common::types::InodeIdV1 inode,
                                      sollan_common::bytes::Range<> range, CacheStatus status) const;
  // The file's new size; dirty pages that keep no byte below it become clean.
  void set_metadata_file_size(const Engine& shard, BlockmapMetadata& metadata, std::uint64_t new_size) const;
  // Cleans the frozen pages that start in `range` (all of them without one).
  void clean_frozen_pages(const Engine& shard, BlockmapMetadata& metadata, vfs::RequestNonce synced,
                          std::optional<sollan_common::bytes::Range<>> range) const;
  // Cleans the portions at the front that are committed, and ends the flush when nothing is left to do.
  void settle_flush(const Engine& shard, BlockmapMetadata& metadata) const;
  void end_flush(const Engine& shard, BlockmapMetadata& metadata, vfs::RequestNonce synced) const;

  std::array<Engine, SHARD_COUNT> shards_;
  std::chrono::nanoseconds ttl_;
  std::shared_ptr<const engine::Clock> clock_;
};

}  // namespace ostrel_client::cache::file
