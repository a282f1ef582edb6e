#pragma once
// The outcome of looking a name up in a directory, from which create, unlink and rename start: the name's
// positive entry with the child's metadata, or the negative entry that records its absence. The result
// holds its references, so neither entry can be evicted while it is kept.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ostrel_client/cache/directory/directory_entry_cache.h"
#include "ostrel_client/cache/directory/directory_entry_value.h"
#include "ostrel_client/cache/inode_metadata.h"
#include "ostrel_client/err.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/types.h"

namespace ostrel_client::operations::lookup {

class LookupResult {
 public:
  struct Found {
    cache::directory::DirectoryEntryRef entry;
    cache::InodeRef attributes;
  };
  struct EntryNotFound {
    cache::directory::DirectoryEntryRef entry;
  };

  LookupResult(Found found) : value_(std::move(found)) {}  // NOLINT(google-explicit-constructor)
  LookupResult(EntryNotFound not_found)
      : value_(std::move(not_found)) {}  // NOLINT(google-explicit-constructor)

  const Found* as_found() const noexcept { return std::get_if<Found>(&value_); }
  const EntryNotFound* as_entry_not_found() const noexcept { return std::get_if<EntryNotFound>(&value_); }
  const cache::directory::DirectoryEntryRef& entry() const noexcept;

  // A new reference to the child's metadata; none for EntryNotFound.
  std::optional<cache::InodeRef> attributes() const;
  // The same, for a caller that has seen Found: EntryNotFound is a broken invariant.
  cache::InodeRef unwrap_attributes() const;

 private:
  std::variant<Found, EntryNotFound> value_;
};

// Found { entry: CacheRef { .. }, attributes: CacheRef { .. } } or EntryNotFound { entry: CacheRef { .. } }
void debug_fmt(std::string& out, const LookupResult& result);

// Stores a clean negative entry for the name, known since `asked_at`, under the reservation of its key; an
// entry that stays (a concurrent local change, dirty or committed since) is `ReadInconsistencyTryAgain`.
std::expected<cache::directory::DirectoryEntryRef, err::FileError> record_absence(
    const cache::directory::DirectoryEntryCache& directories, sollan_common::types::InodeIdV1 parent,
    const sollan_common::types::DirectoryEntryName& name,
    cache::directory::DirectoryEntryReservation reservation, cache::Instant asked_at);

// The server's answer for one name, recorded under the reservation of the name's key.
struct RecordedLookup {
  cache::directory::DirectoryEntryRef entry;
  std::optional<vfs::InodeAttributes> attributes;
  std::optional<vfs::JournalNonce> journal_nonce;
};

// Stores the answer to a request sent at `asked_at` as a clean positive or negative entry. An entry that
// stays (a concurrent local change, dirty or committed since) is `ReadInconsistencyTryAgain`; an answer
// without an inode id that still carries something else is malformed (`GenericFailure`).
std::expected<RecordedLookup, err::FileError> process_lookup_response(
    const cache::directory::DirectoryEntryCache& directories, sollan_common::types::InodeIdV1 parent,
    const sollan_common::types::DirectoryEntryName& name,
    cache::directory::DirectoryEntryReservation reservation, service::client::LookupResponse answer,
    cache::Instant asked_at);

}  // namespace ostrel_client::operations::lookup
