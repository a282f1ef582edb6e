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

// What one flush may take: the file's changes up to `up_to`, sent with the size they left it at. A page
// or whiteout that a later work changed since goes as that later change kept it for this flush, so that
// the flush carries neither a change made after its work nor less than its work changed.
struct FlushBound {
  vfs::RequestNonce up_to;
  std::uint64_t file_size;
};

// A local change of a file's data: the operation's nonce, and the first nonce of the pending work that
// carries it, as the scheduler answered when the change's transaction was queued. What the change alters
// of an earlier pending work's last changes is kept as that work left it, for that work's flush.
struct DirtyChange {
  vfs::RequestNonce nonce;
  vfs::RequestNonce work_start;
};

// Page versions cost memory until the works they are kept for are committed: past this many, a change of
// file data first has everything pending committed (`FileDataCache::keeps_too_many_versions`).
inline constexpr std::size_t MAX_KEPT_PAGE_VERSIONS = 1024;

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
  // How many page versions wait for their flushes; more than `MAX_KEPT_PAGE_VERSIONS` are too many.
  std::size_t kept_versions() const noexcept { return *kept_versions_; }
  bool keeps_too_many_versions() const noexcept { return kept_versions() > MAX_KEPT_PAGE_VERSIONS; }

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

  // Stores clean `data` (a server answer or hint) at `offset`: fills only gaps outside pending whiteouts,
  // skips pages it finds no room for, and drops a range that would reach past the last page a file can
  // have.
  void insert(const MetadataRef& metadata, sollan_common::types::FileOffset offset,
              std::span<const std::uint8_t> data, PopulationSource source) const;

  // Local changes of the file's data, under the file's lock while the returned object lives.
  class Change;
  Change change(const MetadataRef& metadata) const;

  // ---- The flush.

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
  // The steps of `Change`, on the file's locked metadata.
  void write(BlockmapMetadata& metadata, std::vector<Reservation> reservations,
             sollan_common::types::FileOffset offset, std::span<const std::uint8_t> data,
             std::uint64_t file_size, DirtyChange change) const;
  void deallocate(BlockmapMetadata& metadata, sollan_common::types::FileOffset offset, std::uint64_t length,
                  std::uint64_t new_size, DirtyChange change) const;
  // The file's new size; dirty pages that keep no byte below it become clean.
  void set_metadata_file_size(BlockmapMetadata& metadata, std::uint64_t new_size,
                              vfs::RequestNonce work_start) const;

  // The zeroing of `range` in every cached page of the file (by a change, or again once a flush ended);
  // the pages it leaves for removal are removed.
  PageWhiteouts deallocate_data_range(BlockmapMetadata& metadata, sollan_common::bytes::Range<> range,
                                      std::optional<DirtyChange> change) const;
  // Keeps the page's bytes as a version when a change of the work from `work_start` is about to alter what
  // an earlier work changed last.
  void keep_version(BlockmapMetadata& metadata, CachedDataPage& page, vfs::RequestNonce work_start) const;
  // Cleans the frozen pages that start in `range` (all of them without one).
  void clean_frozen_pages(const Engine& shard, BlockmapMetadata& metadata, vfs::RequestNonce synced,
                          std::optional<sollan_common::bytes::Range<>> range) const;
  // Cleans the portions at the front that are committed, and ends the flush when nothing is left to do.
  void settle_flush(const Engine& shard, BlockmapMetadata& metadata) const;
  void end_flush(const Engine& shard, BlockmapMetadata& metadata, vfs::RequestNonce synced) const;

  std::array<Engine, SHARD_COUNT> shards_;
  std::chrono::nanoseconds ttl_;
  std::shared_ptr<const engine::Clock> clock_;
  std::shared_ptr<KeptVersionCount> kept_versions_ = std::make_shared<KeptVersionCount>(0);
};

// Local changes of one file's data, made under the file's lock from `FileDataCache::change` until this
// object goes. An operation queues its transaction while it holds it, and learns there the `work_start` of
// its changes: the file's next flush is cut either before the transaction joins its pending work, or after
// the change's data is in, never between the two.
class FileDataCache::Change {
 public:
  Change(Change&&) noexcept = default;
  Change& operator=(Change&&) = delete;

  // Stores `data` at `offset` as the file's newest bytes, with the file's new size, in the pages that
  // `reservations` (of `reserve_dirty`) keep room for; pending whiteouts under it give way.
  void write(std::vector<Reservation> reservations, sollan_common::types::FileOffset offset,
             std::span<const std::uint8_t> data, std::uint64_t file_size, DirtyChange change);
  // Records [offset, offset + length) as zeros (a growth, or the gap before a write past the end) with the
  // file's new size, and zeros the cached bytes under it.
  void deallocate(sollan_common::types::FileOffset offset, std::uint64_t length, std::uint64_t new_size,
                  DirtyChange change);
  // A shrink (or any size set that is not a growth).
  void set_file_size(std::uint64_t new_size, DirtyChange change);

 private:
  friend class FileDataCache;
  Change(const FileDataCache& cache, const MetadataRef& metadata);

  const FileDataCache* cache_;
  sollan_common::sync::RwLockWriteGuard<DataEntry> guard_;
  BlockmapMetadata* metadata_;
};

}  // namespace ostrel_client::cache::file
