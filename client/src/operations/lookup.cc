/*
 * Resolves a name in a directory to its entry and, if the entry exists, the child's attributes.
 * lookup_inode validates the name, loads the parent and requires execute permission on it.
 * lookup_inode_skip_permissions then repeats lookup_attempt, pausing between tries, for as long as
 * it fails with ReadInconsistencyTryAgain. Each attempt answers from the directory cache when
 * possible. It decides absence locally when the server does not know the parent or the listing is
 * fully cached, and otherwise asks the server. record_absence and process_lookup_response store
 * the server's answer in the cache under a reservation taken before asking.
 */
#include "ostrel_client/operations/lookup.h"

#include <string_view>
#include <utility>

#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/entry_name.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/service/network/retry.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace lookup {

using cache::directory::DirectoryEntryRef;

// Both variants carry a directory entry; only Found also carries attributes.
const DirectoryEntryRef& LookupResult::entry() const noexcept {
  if (const Found* found = as_found()) return found->entry;
  return std::get<EntryNotFound>(value_).entry;
}

std::optional<cache::InodeRef> LookupResult::attributes() const {
  if (const Found* found = as_found()) return found->attributes;
  return std::nullopt;
}

// Panics on EntryNotFound; attributes() is the call to use where the entry may be absent.
cache::InodeRef LookupResult::unwrap_attributes() const {
  const Found* found = as_found();
  if (found == nullptr) sollan_common::panic("EntryNotFound does not have attributes");
  return found->attributes;
}

// Prints either the entry and attributes of a Found, or the entry alone of an EntryNotFound.
void debug_fmt(std::string& out, const LookupResult& result) {
  if (const auto* found = result.as_found()) {
    sollan_common::debug::StructWriter(out, "Found")
        .field("entry", found->entry)
        .field("attributes", found->attributes)
        .finish();
    return;
  }
  sollan_common::debug::StructWriter(out, "EntryNotFound").field("entry", result.entry()).finish();
}

// Records a negative entry, stamped with asked_at. OverwriteRejected becomes
// ReadInconsistencyTryAgain, so the retry loop asks again.
std::expected<DirectoryEntryRef, err::FileError> record_absence(
    const cache::directory::DirectoryEntryCache& directories, sollan_common::types::InodeIdV1 parent,
    const sollan_common::types::DirectoryEntryName& name,
    cache::directory::DirectoryEntryReservation reservation, cache::Instant asked_at) {
  using cache::engine::TryInsertKind;
  auto inserted = directories.insert_no_entry(parent, name, std::move(reservation),
                                              cache::directory::ServerAnswer{asked_at});
  switch (inserted.kind()) {
    case TryInsertKind::Inserted:
    case TryInsertKind::Replaced:
      // The result is moved out of before its reference is taken, and the optional it yields is
      // then unwrapped.
      return std::move(*std::move(inserted).take_reference());
    case TryInsertKind::OverwriteRejected:
      return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
    case TryInsertKind::Found:
      sollan_common::panic("internal error: entered unreachable code: insert_no_entry cannot return Found");
    case TryInsertKind::NoSpace:
      // NoSpace leaves the switch and reaches the panic below.
      break;
  }
  sollan_common::panic("internal error: entered unreachable code: insert_no_entry cannot return NoSpace");
}

std::expected<RecordedLookup, err::FileError> process_lookup_response(
    const cache::directory::DirectoryEntryCache& directories, sollan_common::types::InodeIdV1 parent,
    const sollan_common::types::DirectoryEntryName& name,
    cache::directory::DirectoryEntryReservation reservation, service::client::LookupResponse answer,
    cache::Instant asked_at) {
  using cache::engine::TryInsertKind;
  // An answer counts as positive exactly when it carries an inode id.
  if (answer.inode_id) {
    auto inserted = directories.insert(parent, name, *answer.inode_id, std::move(reservation),
                                       cache::directory::ServerAnswer{asked_at});
    switch (inserted.kind()) {
      case TryInsertKind::Inserted:
      case TryInsertKind::Replaced:
        return RecordedLookup{std::move(*std::move(inserted).take_reference()), std::move(answer.attributes),
                              answer.journal_nonce};
      case TryInsertKind::OverwriteRejected:
        return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
      case TryInsertKind::Found:
        sollan_common::panic("internal error: entered unreachable code: insert cannot return Found");
      case TryInsertKind::NoSpace:
        sollan_common::panic("internal error: entered unreachable code: insert cannot return NoSpace");
    }
  }
  // An answer with no inode id but with attributes, an offset or a journal nonce contradicts
  // itself, so it becomes a generic failure instead of a recorded absence.
  if (answer.attributes || answer.offset || answer.journal_nonce) {
    return std::unexpected(err::FileError::generic_failure(
        fmt::format("unexpected lookup response: {}", sollan_common::debug::debug(answer))));
  }
  auto absent = record_absence(directories, parent, name, std::move(reservation), asked_at);
  if (!absent) return std::unexpected(std::move(absent.error()));
  // An absent entry carries neither attributes nor a journal nonce.
  return RecordedLookup{std::move(*absent), std::nullopt, std::nullopt};
}

}  // namespace lookup

namespace {

using lookup::LookupResult;
using sollan_common::debug::dbg;

constexpr std::string_view log_target = "ostrel_client::operations::lookup";

// These names are skipped when a readdir page fills the cache.
bool is_dot_entry(std::string_view name) {
  return name == "." || name == "..";
}

// The child's inode when the entry is positive.
std::optional<sollan_common::types::InodeIdV1> child_of(const cache::directory::DirectoryEntryRef& entry) {
  const auto value = entry.read();
  if (const auto* positive = value->as_positive()) return positive->inode_id;
  return std::nullopt;
}

}  // namespace

Result<LookupResult> OstrelFileSystem::lookup_inode(InodeIdV1 parent, DirectoryEntryName name,
                                                    std::optional<UnixUserV1> caller) const {
  // The name is validated before the parent is loaded or any permission is checked.
  if (auto valid = validate_entry_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  auto directory = co_await get_or_load_attributes(parent, caller);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  // Execute (search) permission on the parent is checked by mode bits only; delegations are
  // skipped.
  auto permitted = co_await evaluate_permissions_on_snapshot(*directory, access::MASK_EXECUTE, caller,
                                                             DelegationCheck::Skip);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  co_return co_await lookup_inode_skip_permissions(*directory, std::move(name), caller);
}

Result<LookupResult> OstrelFileSystem::lookup_inode_skip_permissions(const cache::InodeRef& parent,
                                                                     DirectoryEntryName name,
                                                                     std::optional<UnixUserV1> caller) const {
  if (auto valid = validate_entry_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  // Created once and reused for every retry pause.
  const service::network::Sleep pause = service::network::timer_sleep();
  for (;;) {
    auto result = co_await lookup_attempt(parent, name, caller);
    // Success and every other error return at once; ReadInconsistencyTryAgain retries without
    // limit.
    if (result || result.error().kind() != err::FileError::Kind::ReadInconsistencyTryAgain) co_return result;
    OSTREL_LOG_WARN(log_target, "lookup_inode_skip_permissions: read inconsistency detected, retrying...");
    co_await pause(READ_INCONSISTENCY_RETRY_DELAY);
  }
}

Result<LookupResult> OstrelFileSystem::lookup_attempt(const cache::InodeRef& parent,
                                                      const DirectoryEntryName& name,
                                                      std::optional<UnixUserV1> caller) const {
  const InodeIdV1 parent_id = parent.key();
  const cache::directory::DirectoryEntryCache& directories = cache_.directory_cache();
  OSTREL_LOG_TRACE(log_target, "lookup_inode_skip_permissions: looking up entry {} in {}", dbg(name),
                   parent_id);

  // First cache probe, made without any reservation.
  std::optional<cache::directory::DirectoryEntryRef> cached = directories.lookup(parent_id, name);
  std::optional<cache::directory::DirectoryEntryReservation> reservation;
  bool parent_known_to_server = false;
  bool parent_fully_cached = false;
  if (!cached) {
    OSTREL_LOG_TRACE(log_target,
                     "lookup_inode_skip_permissions: lookup from cache returned None for entry {} in {}, "
                     "checking_server",
                     dbg(name), parent_id);
    // The reservation is taken before any server request and is consumed by exactly one of the
    // record calls below.
    auto reserved = co_await directories.reserve_entry(parent_id, name);
    if (!reserved) co_return std::unexpected(std::move(reserved.error()));
    reservation = std::move(*reserved);
    parent_known_to_server = parent.read()->known_to_server;
    parent_fully_cached = directories.is_fully_cached(parent_id);
    // A concurrent lookup that completed the listing recorded its own name before it marked the listing
    // complete, possibly after this one missed the name: the entry is the answer, not the listing.
    if (!parent_known_to_server || parent_fully_cached) cached = directories.lookup(parent_id, name);
  }

  // A cached entry may be positive or negative.
  if (cached) {
    const std::optional<InodeIdV1> child = child_of(*cached);
    // A negative cached entry answers with no server call.
    if (!child) co_return LookupResult::EntryNotFound{std::move(*cached)};
    // The dirty flag is read before the child is loaded; a dirty entry is never expired below.
    const bool dirty = cached->read()->is_dirty();
    auto loaded = co_await get_or_load_attributes(*child, caller);
    if (loaded) co_return LookupResult::Found{std::move(*cached), std::move(*loaded)};
    // Only NoSuchFile means a stale entry; any other error is passed through.
    if (loaded.error().kind() != err::FileError::Kind::NoSuchFile)
      co_return std::unexpected(std::move(loaded.error()));
    // The server no longer has the child: the entry is stale, and the next attempt asks the server.
    if (!dirty) cached->write()->expire_if_clean(cache_.now());
    // Either way the attempt is retried, and the retry asks the server if the entry expired.
    co_return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
  }
  // If the server cannot know the parent, or every entry is cached, a missing name is absent and
  // recorded locally.
  if (!parent_known_to_server || parent_fully_cached) {
    OSTREL_LOG_DEBUG(
        log_target,
        "lookup_inode_skip_permissions: returning EntryNotFound for {} in {} without server check "
        "(parent_known_to_server={}, parent_fully_cached={})",
        dbg(name), parent_id, parent_known_to_server, parent_fully_cached);
    auto absent = lookup::record_absence(directories, parent_id, name, std::move(*reservation), cache_.now());
    if (!absent) co_return std::unexpected(std::move(absent.error()));
    co_return LookupResult::EntryNotFound{std::move(*absent)};
  }

  service::client::LookupResponse answer;
  std::optional<file_protocol::ReadDirectoryResponse> page;
  // The time is taken before the request, so the recorded answer claims no freshness beyond the
  // moment it was asked for.
  const cache::Instant asked_at = cache_.now();
  // After a recent prefetch, a plain lookup is enough; otherwise the lookup also brings back a
  // readdir page to fill the cache.
  if (directories.has_recent_prefetch(parent_id)) {
    auto looked_up = co_await service_->lookup_inode(parent_id, name, caller);
    if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
    // An empty reply leaves answer default-constructed, and process_lookup_response records it as
    // an absence.
    if (*looked_up) answer = std::move(**looked_up);
  } else {
    auto looked_up = co_await service_->lookup_inode_with_readdir(parent_id, name, caller);
    if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
    if (looked_up->first) answer = std::move(*looked_up->first);
    page = std::move(looked_up->second);
  }

  // The looked-up name gets its entry here, before the page may mark the listing complete.
  auto recorded = lookup::process_lookup_response(directories, parent_id, name, std::move(*reservation),
                                                  std::move(answer), asked_at);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // Only now that the name has its entry may the listing be marked complete (see above).
  if (page) {
    (void)directories.populate_from_readdir(parent_id, *page, name);
    // Every other listed entry that has full details becomes clean, server-known inode metadata in
    // the cache.
    for (const file_protocol::DirectoryEntry& listed : page->entries()) {
      // Dot entries and the looked-up name itself are skipped; the name was recorded above.
      if (is_dot_entry(listed.name()) || listed.name() == name.bytes()) continue;
      // Entries missing a location, attributes or a journal nonce cannot form metadata and are
      // skipped.
      if (!listed.has_inode_location() || !listed.has_attributes() || !listed.has_journal_nonce()) continue;
      vfs::InodeAttributes attributes = vfs::InodeAttributes::from_wire(listed.attributes());
      const vfs::InodeType type = attributes.inode_type;
      const vfs::JournalNonce journal_nonce{listed.journal_nonce().epoch(), listed.journal_nonce().nonce()};
      cache::InodeMetadata metadata{.inode_type = type,
                                    .attributes = std::move(attributes),
                                    .validity = cache_.clean_validity(journal_nonce),
                                    .is_deleted = false,
                                    .known_to_server = true};
      (void)cache_.insert_inode(InodeIdV1{listed.inode_location().inode_id()}, std::move(metadata), std::nullopt);
    }
  }

  OSTREL_LOG_TRACE(log_target,
                   "lookup_inode_skip_permissions: lookup from server returned entry {} with attributes {}",
                   dbg(recorded->entry), dbg(recorded->attributes));

  const std::optional<InodeIdV1> child = child_of(recorded->entry);
  // A negative answer needs no attributes.
  if (!child) co_return LookupResult::EntryNotFound{std::move(recorded->entry)};
  // If the server sent both attributes and a nonce, they are stored directly; otherwise the child
  // is loaded separately.
  if (recorded->attributes && recorded->journal_nonce) {
    const vfs::InodeType type = recorded->attributes->inode_type;
    cache::InodeMetadata metadata{.inode_type = type,
                                  .attributes = std::move(*recorded->attributes),
                                  .validity = cache_.clean_validity(recorded->journal_nonce),
                                  .is_deleted = false,
                                  .known_to_server = true};
    auto stored = co_await cache_.upsert_inode(*child, std::move(metadata));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return LookupResult::Found{std::move(recorded->entry), std::move(*stored)};
  }
  // The fallback load may itself ask the server for the child.
  auto loaded = co_await get_or_load_attributes(*child, caller);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return LookupResult::Found{std::move(recorded->entry), std::move(*loaded)};
}

}  // namespace ostrel_client::operations
