#pragma once
// The cache of directory entries: per directory, which names exist (with their child inode) and which are
// known not to, and whether the cache holds the directory's complete listing. Lookups are answered from it,
// local namespace changes are held in it until their commit, the listings that lookups fetch ahead are
// absorbed into it, and directory snapshots are built from it, paging through the server's listing when
// the cache alone is not known to be complete.
//
// A directory's completeness: incomplete -> complete for five minutes from the gathering of a listing
// that every entry of which found room (and that nothing evicted from the partition meanwhile) ->
// incomplete when that time passes, an entry of it is evicted, a lookup or snapshot meets an expired
// entry of it, or its partition is removed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "ostrel_client/cache/directory/directory_entry_value.h"
#include "ostrel_client/cache/directory/directory_snapshot.h"
#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/cache/inode_metadata.h"
#include "ostrel_client/err.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/service/network/retry.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::directory {

inline constexpr std::string_view log_target = "ostrel_client::cache::directory";

// How long entries gathered from a listing stay clean, from the instant the listing was gathered.
inline constexpr std::chrono::seconds LISTING_LIFETIME{300};
// How long after a read-ahead a directory counts as recently read ahead, and how long after its gathering
// a complete listing keeps the directory complete.
inline constexpr std::chrono::seconds PREFETCH_WINDOW{300};

// Whether a snapshot may ask the server for the listing when the cache is not known to be complete. A
// directory that the server does not know yet has nothing there to ask for.
enum class Synchronize { CacheOnly, WithServer };
// The directory-empty check needs one entry at most; a listing needs all of them.
enum class SnapshotExtent { AllEntries, FirstEntryOnly };

// Where an entry recorded by `insert` or `insert_no_entry` comes from, which decides its validity.
// A local change stays dirty until the commit of its request. What the server answered is clean for the
// ttl from the instant it was asked, not from its arrival: an answer can arrive after a change that this
// client made later was committed and marked clean, and must not outrank that change.
struct LocalChange {
  vfs::RequestNonce nonce;
};
struct ServerAnswer {
  Instant asked_at;
};
using EntrySource = std::variant<LocalChange, ServerAnswer>;

class DirectoryEntryCache {
 public:
  using Sleep = service::network::Sleep;

  // `ttl`: how long entries made from operations' answers stay clean. `sleep` is where a snapshot waits
  // before it lists a changed directory again.
  DirectoryEntryCache(std::size_t capacity, std::chrono::nanoseconds ttl,
                      const engine::CacheEngineBuilder& engines,
                      Sleep sleep = service::network::timer_sleep());

  const DirectoryCacheEngine& engine() const { return engine_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }

  // A reservation of the name's key, waiting while the cache is full of entries it may not evict.
  boost::asio::awaitable<std::expected<DirectoryEntryReservation, err::FileError>> reserve_entry(
      sollan_common::types::InodeIdV1 parent, sollan_common::types::DirectoryEntryName name) const;

  // A positive entry, with the validity its source gives it.
  DirectoryEntryInsertResult insert(sollan_common::types::InodeIdV1 parent,
                                    sollan_common::types::DirectoryEntryName name,
                                    sollan_common::types::InodeIdV1 child,
                                    std::optional<DirectoryEntryReservation> reservation,
                                    EntrySource source) const;
  // A negative entry, likewise.
  DirectoryEntryInsertResult insert_no_entry(sollan_common::types::InodeIdV1 parent,
                                             sollan_common::types::DirectoryEntryName name,
                                             std::optional<DirectoryEntryReservation> reservation,
                                             EntrySource source) const;
  // A positive entry that the server pushed unasked, clean for the ttl from now, stored only where the
  // cache holds no value valid now. Nothing tells when a hint was made: it may predate a change of this
  // client that is committed by now, whose entry is clean, and which it must not undo.
  void insert_hint(sollan_common::types::InodeIdV1 parent, sollan_common::types::DirectoryEntryName name,
                   sollan_common::types::InodeIdV1 child) const;
  // The cached value when it is valid now, else `value` (which must itself be valid now); none when there
  // is no room.
  std::optional<DirectoryEntryRef> get_or_insert(sollan_common::types::InodeIdV1 parent,
                                                 sollan_common::types::DirectoryEntryName name,
                                                 DirectoryEntryValue value,
                                                 std::optional<DirectoryEntryReservation> reservation) const;

  // The cached value when it is valid now. An expired one answers none and leaves the directory incomplete.
  std::optional<DirectoryEntryRef> lookup(sollan_common::types::InodeIdV1 parent,
                                          const sollan_common::types::DirectoryEntryName& name) const;

  // After the commit of the request `nonce` that dirtied the entry: clean for the ttl, unless a later
  // change of the entry is still pending.
  void mark_clean(vfs::RequestNonce nonce, sollan_common::types::InodeIdV1 parent,
                  const sollan_common::types::DirectoryEntryName& name) const;

  bool has_recent_prefetch(sollan_common::types::InodeIdV1 parent) const;
  bool is_fully_cached(sollan_common::types::InodeIdV1 parent) const;

  // Absorbs the listing page that a lookup fetched ahead, leaving entries valid in the cache as they are,
  // and marks the directory complete when the page held the whole listing and every entry found room.
  // The looked-up name is left to the lookup. True when the listing was complete.
  bool populate_from_readdir(sollan_common::types::InodeIdV1 parent,
                             const file_protocol::ReadDirectoryResponse& reply,
                             const sollan_common::types::DirectoryEntryName& looked_up) const;

  // The directory's listing: what the cache holds, and, unless the cache is known to be complete or
  // `synchronize` forbids it, the server's listing merged under it (local changes win; entries the server
  // no longer lists leave the cache, though not this snapshot). `directory` is the directory's metadata,
  // whose attributes are copied now; `service` must outlive the wait.
  boost::asio::awaitable<std::expected<DirectorySnapshot, err::FileError>> snapshot_and_synchronize_directory(
      const InodeRef& directory, service::client::OstrelService& service,
      std::optional<sollan_common::types::UnixUserV1> caller, Synchronize synchronize,
      SnapshotExtent extent) const;

  sollan_common::async::Notified request_sync_notified() const { return engine_.request_sync_notified(); }

 private:
  CacheValidity validity_from(const EntrySource& source) const;

  DirectoryCacheEngine engine_;
  std::chrono::nanoseconds ttl_;
  Sleep sleep_;
};

}  // namespace ostrel_client::cache::directory
