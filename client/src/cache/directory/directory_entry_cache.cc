/*
 * Caches directory entries partitioned by parent inode. A positive value maps a name to a child
 * inode and a negative value records that the name is absent. Values are dirty for local changes
 * not yet committed and clean for server answers with an expiry. Single entries are inserted,
 * looked up and marked clean here. populate_from_readdir and full listings fill a partition and
 * try to mark it complete. snapshot_and_synchronize_directory gathers the cached entries; unless
 * the cache can answer, it pages through the server's listing, retrying from the start when the
 * directory changes, and returns the merged, name-sorted snapshot.
 */
#include "ostrel_client/cache/directory/directory_entry_cache.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::directory {

namespace {

using sollan_common::debug::dbg;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::DirentOffset;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;

DirectoryEntryKey key_of(InodeIdV1 parent, DirectoryEntryName name) {
  return DirectoryEntryKey{parent, std::move(name)};
}

bool is_dot_entry(std::string_view name) {
  return name == "." || name == "..";
}

// Entries without a journal nonce are cached with none.
std::optional<vfs::JournalNonce> journal_nonce_of(const file_protocol::DirectoryEntry& entry) {
  if (!entry.has_journal_nonce()) return std::nullopt;
  return vfs::JournalNonce{entry.journal_nonce().epoch(), entry.journal_nonce().nonce()};
}

// Stores a clean entry that the server gave as of `at`, unless the key holds a value valid then (a local
// change above all, dirty or committed since). False when there was no room for it.
bool fill_unless_valid(const DirectoryCacheEngine& engine, InodeIdV1 parent, DirectoryEntryName name,
                       InodeIdV1 child, CacheValidity::Clean validity, Instant at) {
  const auto result = engine.get_if_valid_or_insert(
      key_of(parent, name), std::nullopt, [&] { return DirectoryEntryValue::positive(name, child, validity); },
      [at](const DirectoryEntryValue& cached) { return cached.valid_at(at); });
  // Found and Inserted both count as success; only a lack of room gives false.
  return result.kind() != engine::TryInsertKind::NoSpace;
}

// Stores a clean entry that a listing gathered at `gathered`, unless the key holds a value valid then.
// False when there was no room for it.
bool absorb_listed(const DirectoryCacheEngine& engine, InodeIdV1 parent, DirectoryEntryName name,
                   InodeIdV1 child, std::optional<vfs::JournalNonce> journal_nonce, Instant gathered) {
  // Both the expiry and the validity check are based on the gathering time, not the current time.
  return fill_unless_valid(engine, parent, std::move(name), child,
                           CacheValidity::Clean{gathered + LISTING_LIFETIME, journal_nonce}, gathered);
}

// The names of one attempt, sorted as the snapshot lists them.
struct Gathered {
  std::set<DirectoryEntryName> clean_names;           // held clean by the cache: gone unless listed
  std::set<DirectoryEntryName> dirty_negative_names;  // removed here, not yet committed
  // Names that go into the snapshot. Being a map keeps them sorted, and emplace keeps the first
  // child given for a name.
  std::map<DirectoryEntryName, InodeIdV1> entries;
};

// Offsets start at FIRST_ENTRY_OFFSET and rise by one in name order, so three entries get
// FIRST_ENTRY_OFFSET, +1 and +2.
DirectorySnapshot make_snapshot(vfs::InodeAttributes attributes, const Gathered& gathered,
                                Instant gather_time) {
  DirectorySnapshot snapshot{std::move(attributes), {}, gather_time};
  snapshot.entries.reserve(gathered.entries.size());
  std::uint64_t offset = FIRST_ENTRY_OFFSET;
  for (const auto& [name, child] : gathered.entries) {
    snapshot.entries.push_back(vfs::DirectoryEntry{child, name, DirentOffset{offset++}, std::nullopt});
  }
  return snapshot;
}

// Sorts what the cache holds of the directory at `gather_time`. True when an entry had expired.
bool gather_from_cache(const DirectoryCacheEngine::Partition& partition, InodeIdV1 parent,
                       Instant gather_time, Gathered& gathered) {
  bool found_invalid = false;
  for (const DirectoryEntryRef& reference : partition.entries) {
    auto value = reference.read();
    if (const CachedDirectoryEntry* positive = value->as_positive()) {
      // A dirty positive entry is always shown, whatever its expiry, because the server does not
      // have it yet.
      if (positive->validity.is_dirty()) {
        gathered.entries.emplace(positive->name, positive->inode_id);
      } else if (value->valid_at(gather_time)) {
        gathered.entries.emplace(positive->name, positive->inode_id);
        gathered.clean_names.insert(positive->name);
      } else {
        // Expired clean entries are left out but still noted, so that a listing either brings them
        // back or removes them.
        gathered.clean_names.insert(positive->name);
        OSTREL_LOG_TRACE(log_target,
                         "[cache] snapshot_and_synchronize_directory: found invalid entry {}, inode {}, not "
                         "including in snapshot",
                         dbg(positive->name), dbg(parent));
        found_invalid = true;
      }
    } else if (value->is_dirty()) {
      gathered.dirty_negative_names.insert(reference.key().key);
    }
  }
  return found_invalid;
}

// Takes out the entries that the cache held clean and the server no longer lists; a local change stays.
void remove_unlisted(const DirectoryCacheEngine& engine, InodeIdV1 parent, const Gathered& gathered) {
  for (const DirectoryEntryName& name : gathered.clean_names) {
    // The predicate spares dirty values. If a value changed to dirty after gathering, it therefore
    // stays.
    const auto result = engine.remove_if(key_of(parent, name),
                                         [](const DirectoryEntryValue& value) { return !value.is_dirty(); });
    if (result.kind() != engine::RemoveIfKind::Removed) continue;
    if (result.value() && result.value()->read()->is_dirty()) {
      sollan_common::panic("assertion failed: !removed_value.is_dirty()");
    }
    OSTREL_LOG_DEBUG(
        log_target,
        "[state] synchronize_directory_with_server: removed deleted entry {} from directory inode {}",
        dbg(name), dbg(parent));
  }
}

err::FileError malformed_listing(std::string text) {
  return err::FileError::server_error(std::move(text));
}

// How a pass over the server ended: the full listing was read, the first-entry-only request was
// satisfied, or the directory changed mid-listing and the pass must restart.
enum class PagingEnd { Listed, FirstEntryFound, Modified };

// The waits between listings that the directory's changes interrupted: 100 ms doubled per retry, at most
// 3200 ms. Retries go on without limit; after five minutes each one is an error.
std::chrono::milliseconds directory_modified_backoff(std::uint64_t retries_so_far) {
  // The shift is capped at 5, so the factor stays at most 32 whatever the retry count.
  return std::chrono::milliseconds(100) * (std::uint64_t{1} << std::min<std::uint64_t>(retries_so_far, 5));
}
constexpr std::chrono::minutes LONG_RETRY{5};

// Holds by value everything the retry loop needs, so the coroutine does not refer back to the
// DirectoryEntryCache.
struct SyncState {
  DirectoryCacheEngine engine;
  DirectoryEntryCache::Sleep sleep;
  InodeIdV1 parent;
  vfs::InodeAttributes attributes;
  std::optional<UnixUserV1> caller;
  Synchronize synchronize;
  SnapshotExtent extent;
};

// One pass over the server's listing, merged into `gathered`; the cache learns what it lists.
boost::asio::awaitable<std::expected<PagingEnd, err::FileError>> page_through_server(
    const SyncState& state, service::client::OstrelService& service, Instant gather_time,
    const DirectoryCacheEngine::Partition& partition, Gathered& gathered, std::uint64_t attempt) {
  bool inserted_all = true;
  // Paging starts at offset 0 and follows next_offset while the server says the page is truncated.
  std::optional<std::uint64_t> offset = 0;
  for (;;) {
    auto page = co_await service.read_directory(state.parent, offset, 0, state.caller);
    if (!page) {
      // Only DirectoryModified becomes a retry; every other error ends the synchronization.
      if (page.error().kind() != err::FileError::Kind::DirectoryModified)
        co_return std::unexpected(page.error());
      OSTREL_LOG_WARN(
          log_target,
          "[state] synchronize_directory_with_server: directory {} modified during readdir at offset "
          "{}, retrying from beginning (attempt {})",
          dbg(state.parent), dbg(offset), attempt + 1);
      co_return PagingEnd::Modified;
    }
    const std::optional<std::uint64_t> next_offset =
        page->has_next_offset() ? std::optional<std::uint64_t>(page->next_offset()) : std::nullopt;
    OSTREL_LOG_TRACE(log_target,
                     "[state] synchronize_directory_with_server: processing network entries for inode {}, "
                     "offset={}, found_entries={}, next_offset={}, is_truncated={}",
                     dbg(state.parent), dbg(offset), page->entries_size(), dbg(next_offset),
                     page->is_truncated());
    for (const file_protocol::DirectoryEntry& entry : page->entries()) {
      if (is_dot_entry(entry.name())) continue;
      DirectoryEntryName name(entry.name());
      if (!entry.has_inode_location()) {
        co_return std::unexpected(malformed_listing(
            fmt::format("directory listing of {} has an entry without an inode location: {}",
                        dbg(state.parent), dbg(name))));
      }
      const InodeIdV1 child{entry.inode_location().inode_id()};
      // Whatever is left in clean_names after the last page is what the server no longer lists.
      gathered.clean_names.erase(name);
      // A name removed locally but not yet committed stays hidden even though the server still
      // lists it.
      if (gathered.dirty_negative_names.contains(name)) {
        OSTREL_LOG_TRACE(
            log_target,
            "[cache] snapshot_and_synchronize_directory: found dirty negative entry {}, inode {}, "
            "not including in snapshot",
            dbg(name), dbg(state.parent));
        continue;
      }
      gathered.entries.emplace(name, child);
      // With FirstEntryOnly, the first visible name ends the pass before it is cached. Stale
      // entries are then not removed and the partition is not marked complete.
      if (state.extent == SnapshotExtent::FirstEntryOnly) co_return PagingEnd::FirstEntryFound;
      // An entry that finds no room keeps the partition from being marked complete, since the
      // cache would then lack a name the server has.
      if (!absorb_listed(state.engine, state.parent, std::move(name), child, std::nullopt, gather_time)) {
        inserted_all = false;
      }
    }
    if (!page->is_truncated()) break;
    // A truncated page without a next offset cannot be continued, so it is reported as a malformed
    // listing.
    if (!next_offset) {
      co_return std::unexpected(malformed_listing(
          fmt::format("directory listing of {} is truncated without a next offset", dbg(state.parent))));
    }
    offset = next_offset;
  }
  // Removal happens only after every page was read, so a partial listing never deletes entries.
  remove_unlisted(state.engine, state.parent, gathered);
  OSTREL_LOG_TRACE(log_target,
                   "[state] synchronize_directory_with_server: maybe marking directory as fully cached: {}, "
                   "inserted_all_entries={}",
                   dbg(state.parent), inserted_all);
  if (inserted_all) {
    // Passes the partition taken before paging, of which only the version remains, and asks for
    // the partition to be complete until gather_time + PREFETCH_WINDOW.
    state.engine.try_mark_partition_complete(state.parent, gather_time + PREFETCH_WINDOW, partition);
  }
  co_return PagingEnd::Listed;
}

boost::asio::awaitable<std::expected<DirectorySnapshot, err::FileError>> synchronize_listing(
    SyncState state, service::client::OstrelService& service) {
  const DirectoryCacheEngine& engine = state.engine;
  const Instant start = engine.now();
  for (std::uint64_t attempt = 0;; ++attempt) {
    // Each attempt gathers anew from the cache, so changes made during a failed attempt are seen.
    const Instant gather_time = engine.now();
    Gathered gathered;
    DirectoryCacheEngine::Partition partition = engine.get_partition(state.parent);
    const bool found_invalid = gather_from_cache(partition, state.parent, gather_time, gathered);
    // Only the version is kept: held references would keep the entries from eviction and from removal.
    partition.entries.clear();
    // After this, the fully-cached test below fails, so an expired entry sends the listing to the
    // server.
    if (found_invalid) engine.mark_partition_incomplete(state.parent);

    // The cache answers alone when the partition is fully cached, when the caller asked for
    // CacheOnly, or when only the first entry is wanted and the cache already has one.
    const bool cache_answers = engine.is_partition_fully_cached(state.parent) ||
                               state.synchronize == Synchronize::CacheOnly ||
                               (state.extent == SnapshotExtent::FirstEntryOnly && !gathered.entries.empty());
    if (cache_answers) co_return make_snapshot(std::move(state.attributes), gathered, gather_time);

    auto paged = co_await page_through_server(state, service, gather_time, partition, gathered, attempt);
    if (!paged) co_return std::unexpected(std::move(paged.error()));
    // Listed and FirstEntryFound both return the snapshot; only Modified loops again.
    if (*paged != PagingEnd::Modified)
      co_return make_snapshot(std::move(state.attributes), gathered, gather_time);

    const auto elapsed = engine.now() - start;
    // Retries never stop; past five minutes since the start, each one is also logged as an error.
    if (elapsed > LONG_RETRY) {
      OSTREL_LOG_ERROR(
          log_target,
          "[state] synchronize_directory_with_server: directory {} readdir retry exceeded 5 minutes "
          "({} attempts, {:.1f}s elapsed)",
          dbg(state.parent), attempt + 1, std::chrono::duration<double>(elapsed).count());
    }
    co_await state.sleep(directory_modified_backoff(attempt));
  }
}

}  // namespace

DirectoryEntryCache::DirectoryEntryCache(std::size_t capacity, std::chrono::nanoseconds ttl,
                                         const engine::CacheEngineBuilder& engines, Sleep sleep)
    : engine_(engines.build_partitioned<DirectoryEntryName, DirectoryEntryValue>(capacity)),
      ttl_(ttl),
      sleep_(std::move(sleep)) {}

boost::asio::awaitable<std::expected<DirectoryEntryReservation, err::FileError>>
DirectoryEntryCache::reserve_entry(InodeIdV1 parent, DirectoryEntryName name) const {
  return engine_.reserve_one(key_of(parent, std::move(name)));
}

// A local change gives a dirty value carrying its nonce. A server answer gives a clean value whose
// ttl counts from when the question was asked, not from now.
CacheValidity DirectoryEntryCache::validity_from(const EntrySource& source) const {
  if (const auto* change = std::get_if<LocalChange>(&source)) return CacheValidity::Dirty{change->nonce};
  return CacheValidity::clean(std::get<ServerAnswer>(source).asked_at, ttl_, std::nullopt);
}

DirectoryEntryInsertResult DirectoryEntryCache::insert(InodeIdV1 parent, DirectoryEntryName name,
                                                       InodeIdV1 child,
                                                       std::optional<DirectoryEntryReservation> reservation,
                                                       EntrySource source) const {
  // The name is copied into the value before it is moved into the key.
  DirectoryEntryValue value = DirectoryEntryValue::positive(name, child, validity_from(source));
  return engine_.try_insert(key_of(parent, std::move(name)), std::move(value), std::move(reservation));
}

DirectoryEntryInsertResult DirectoryEntryCache::insert_no_entry(
    InodeIdV1 parent, DirectoryEntryName name, std::optional<DirectoryEntryReservation> reservation,
    EntrySource source) const {
  return engine_.try_insert(key_of(parent, std::move(name)),
                            DirectoryEntryValue::negative(validity_from(source)), std::move(reservation));
}

// Treated as a clean server entry living for ttl_ from now. It does not replace a valid entry, and
// a lack of room is ignored.
void DirectoryEntryCache::insert_hint(InodeIdV1 parent, DirectoryEntryName name, InodeIdV1 child) const {
  const Instant now = engine_.now();
  (void)fill_unless_valid(engine_, parent, std::move(name), child, CacheValidity::Clean{now + ttl_, std::nullopt},
                          now);
}

// The value must be valid now, or the process stops. A valid cached value wins over the new one.
// NoSpace gives nullopt, and OverwriteRejected stops the process.
std::optional<DirectoryEntryRef> DirectoryEntryCache::get_or_insert(
    InodeIdV1 parent, DirectoryEntryName name, DirectoryEntryValue value,
    std::optional<DirectoryEntryReservation> reservation) const {
  const Instant now = engine_.now();
  if (!value.valid_at(now)) {
    sollan_common::panic("Attempted to insert an invalid entry ({} --> {}) into the directory {}", dbg(name),
                         dbg(value), dbg(parent));
  }
  auto result = engine_.get_if_valid_or_insert(
      key_of(parent, std::move(name)), std::move(reservation), [&] { return std::move(value); },
      [now](const DirectoryEntryValue& cached) { return cached.valid_at(now); });
  switch (result.kind()) {
    case engine::TryInsertKind::NoSpace:
      return std::nullopt;
    case engine::TryInsertKind::OverwriteRejected:
      sollan_common::panic(
          "internal error: entered unreachable code: get_or_insert cannot return OverwriteRejected");
    default:
      return std::move(result).take_reference();
  }
}

std::optional<DirectoryEntryRef> DirectoryEntryCache::lookup(InodeIdV1 parent,
                                                             const DirectoryEntryName& name) const {
  std::optional<DirectoryEntryRef> reference = engine_.get(key_of(parent, name));
  if (!reference) return std::nullopt;
  const Instant now = engine_.now();
  const bool valid = reference->read()->valid_at(now);
  // An expired entry marks the partition incomplete, so the next listing asks the server. The
  // reference is dropped before the partition is marked.
  if (valid) return reference;
  reference.reset();
  engine_.mark_partition_incomplete(parent);
  return std::nullopt;
}

// The entry must still be present, since dirty entries are not expected to be evicted; a missing
// one stops the process. A dirty value becomes clean only when its nonce is at most the given one.
// For example, dirty nonce 7 stays dirty for nonce 5, because a later change is pending, and
// becomes clean for 7 or 9. A value that is already clean is an error.
void DirectoryEntryCache::mark_clean(vfs::RequestNonce nonce, InodeIdV1 parent,
                                     const DirectoryEntryName& name) const {
  std::optional<DirectoryEntryRef> reference = engine_.get(key_of(parent, name));
  if (!reference) {
    sollan_common::panic("Cache entry (directory inode {}, name {}) should not be evicted while dirty.",
                         dbg(parent), dbg(name));
  }
  std::optional<std::string> broken;
  {
    auto value = reference->write();
    OSTREL_LOG_TRACE(log_target, "[MARK CLEAN DEBUG] Marking entry as clean: {}", dbg(*value));
    if (const auto* dirty = value->validity().as_dirty()) {
      if (dirty->nonce <= nonce) value->validity() = CacheValidity::clean(engine_.now(), ttl_, std::nullopt);
    } else if (const auto* positive = value->as_positive()) {
      broken = fmt::format("Positive entry should not be clean: {}", dbg(*positive));
    } else {
      broken = fmt::format("Negative entry should not be clean: {}", dbg(value->validity()));
    }
  }
  // Stopped with the value's lock released, so that giving the reference back can still read it.
  if (broken) sollan_common::panic(std::move(*broken));
}

// False when no prefetch was recorded; otherwise true while less than PREFETCH_WINDOW has passed
// since the last attempt.
bool DirectoryEntryCache::has_recent_prefetch(InodeIdV1 parent) const {
  const std::optional<Instant> last = engine_.get_last_prefetch_attempt(parent);
  return last && engine_.now() - *last < PREFETCH_WINDOW;
}

bool DirectoryEntryCache::is_fully_cached(InodeIdV1 parent) const {
  return engine_.is_partition_fully_cached(parent);
}

// Fills the partition from one readdir reply. The looked-up name and dot entries are skipped. An
// entry with no inode location, a lack of room or a truncated reply leaves the partition not
// complete. The prefetch time is recorded first, whatever the outcome. The return value is this
// completeness, not whether the marking succeeded.
bool DirectoryEntryCache::populate_from_readdir(InodeIdV1 parent,
                                                const file_protocol::ReadDirectoryResponse& reply,
                                                const DirectoryEntryName& looked_up) const {
  const Instant now = engine_.now();
  DirectoryCacheEngine::Partition partition = engine_.get_partition(parent);
  // As in synchronize_listing, only the partition's version is kept, so no entry stays pinned.
  partition.entries.clear();
  engine_.set_last_prefetch_attempt(parent, now);
  bool complete = true;
  for (const file_protocol::DirectoryEntry& entry : reply.entries()) {
    if (is_dot_entry(entry.name()) || entry.name() == looked_up.bytes()) continue;
    if (!entry.has_inode_location()) {
      complete = false;
      continue;
    }
    if (!absorb_listed(engine_, parent, DirectoryEntryName(entry.name()),
                       InodeIdV1{entry.inode_location().inode_id()}, journal_nonce_of(entry), now)) {
      complete = false;
    }
  }
  complete = complete && !reply.is_truncated();
  if (complete) engine_.try_mark_partition_complete(parent, now + PREFETCH_WINDOW, partition);
  return complete;
}

boost::asio::awaitable<std::expected<DirectorySnapshot, err::FileError>>
DirectoryEntryCache::snapshot_and_synchronize_directory(const InodeRef& directory,
                                                        service::client::OstrelService& service,
                                                        std::optional<UnixUserV1> caller,
                                                        Synchronize synchronize,
                                                        SnapshotExtent extent) const {
  // The directory's attributes are read once here and then carried by the snapshot.
  vfs::InodeAttributes attributes = directory.read()->attributes;
  return synchronize_listing(
      SyncState{engine_, sleep_, directory.key(), std::move(attributes), caller, synchronize, extent},
      service);
}

}  // namespace ostrel_client::cache::directory
