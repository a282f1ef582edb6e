#pragma once
// The client's file-system object: it holds what every file-system operation needs (the caches, the
// service, the delegations, the client's own directory) and each operation is one asynchronous method of
// it, run on the runtime's workers, any number at a time. Shared by the JavaScript client and its calls.
//
// Conventions of every operation: the caller's identity is optional (none switches the permission checks
// off) and goes with the requests made on its behalf; every local change of one attempt bears one request
// nonce; locks of cached values are taken in `LockId` order and never held across an await.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_client/cache/cache.h"
#include "ostrel_client/cache/file/page_bytes.h"
#include "ostrel_client/cache/inode_metadata.h"
#include "ostrel_client/delegation/check_result.h"
#include "ostrel_client/delegation/guard.h"
#include "ostrel_client/delegation/manager.h"
#include "ostrel_client/err.h"
#include "ostrel_client/handles/file_handles.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/operations/inode_id.h"
#include "ostrel_client/operations/lookup.h"
#include "ostrel_client/operations/readdir.h"
#include "ostrel_client/operations/setattr.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/service/network/delegate.h"
#include "ostrel_client/transaction/scheduler.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/sync/async_lock.h"
#include "sollan_common/types.h"

namespace ostrel_client::operations {

template <class T>
using Result = boost::asio::awaitable<std::expected<T, err::FileError>>;

// How far up an inode's back-pointers a delegation is sought.
inline constexpr std::size_t MAX_DELEGATION_DEPTH = 40;
// The pause before an attempt that failed on a read inconsistency runs again.
inline constexpr std::chrono::milliseconds READ_INCONSISTENCY_RETRY_DELAY{1};
// The longest extended-attribute name a value query accepts, in bytes.
inline constexpr std::size_t MAX_EXTENDED_ATTRIBUTE_NAME_LENGTH = 256;

// Whether the delegation path check blocks new delegations on the ancestors it visits when it finds none
// (a create that goes to the server asks for that).
enum class NewDelegations { Allow, Block };
// Whether a permission check on a snapshot also asks for a covering delegation when the write bit is asked.
enum class DelegationCheck { Make, Skip };
using service::client::CheckoutForce;
// What a checkin makes of an inode without a delegation: a conflict for a caller who asked for it, nothing
// left to do for the release of a file whose delegation a check-in of every delegation already returned.
enum class UnheldCheckin { Conflict, Done };

// A file handle, and whether its open checked the inode's delegation out (its last writing handle's
// release then checks it in).
struct OpenedFile {
  handles::FileHandle handle;
  bool needs_checkin = false;

  friend bool operator==(const OpenedFile&, const OpenedFile&) = default;
};

class OstrelFileSystem {
 public:
  using InodeIdV1 = sollan_common::types::InodeIdV1;
  using DirectoryEntryName = sollan_common::types::DirectoryEntryName;
  using UnixUserV1 = sollan_common::types::UnixUserV1;

  // `reservation_retry_sleep`: where the inode-id pool waits before it asks again for a reservation that
  // failed.
  OstrelFileSystem(cache::Cache cache, service::client::OwnedOstrelServiceClient service,
                   std::shared_ptr<transaction::TransactionScheduler> scheduler,
                   std::shared_ptr<delegation::DelegationManager> delegations,
                   leaderless::Sender leaderless_sender, service::network::ClientDirectory client_directory,
                   std::optional<std::uint64_t> read_ahead,
                   service::network::Sleep reservation_retry_sleep = service::network::timer_sleep());
  OstrelFileSystem(const OstrelFileSystem&) = delete;
  OstrelFileSystem& operator=(const OstrelFileSystem&) = delete;

  const cache::Cache& cache() const noexcept { return cache_; }
  service::client::OstrelService& service() const noexcept { return *service_; }
  const transaction::TransactionScheduler& scheduler() const noexcept { return *scheduler_; }
  const std::shared_ptr<delegation::DelegationManager>& delegations() const noexcept { return delegations_; }
  const leaderless::Sender& leaderless_sender() const noexcept { return leaderless_sender_; }
  const service::network::ClientDirectory& client_directory() const noexcept { return client_directory_; }
  handles::FileHandles& handles() const noexcept { return *handles_; }
  std::optional<std::uint64_t> read_ahead() const noexcept { return read_ahead_; }

  // Strictly increasing from 1.
  vfs::RequestNonce get_next_request_nonce() const;
  // The recorded failure once a commit has failed: every mutation asks first and touches no cache then,
  // as its change could never be committed.
  std::expected<void, err::FileError> refuse_if_failed() const;
  // Page versions kept for earlier pending works cost memory until those works are committed: past their
  // bound, a change of file data first has everything pending committed, as a write into a full cache
  // waits for a flush.
  Result<void> commit_when_too_many_versions_kept() const;

  // ---- Attributes (getattr.cc)

  // The inode's cached metadata, loaded from the server when it is not cached or has expired. No
  // permission is checked.
  Result<cache::InodeRef> get_or_load_attributes(InodeIdV1 inode, std::optional<UnixUserV1> caller) const;
  // A copy of the inode's attributes.
  Result<vfs::InodeAttributes> getattr(InodeIdV1 inode, std::optional<UnixUserV1> caller) const;
  // What `getattr` answers when the cache holds the inode's attributes, got without waiting for any lock
  // or asking the server, so that a thread that must never wait may call it; none sends the caller to
  // `getattr`. The caller's identity plays no part: it would only go with a request to the server.
  std::optional<vfs::InodeAttributes> try_getattr_cached(InodeIdV1 inode) const;

  // ---- Permission and delegation checks (access.cc)

  // The delegation that covers the inode's nearest delegated ancestor (or the inode, or the root). Without
  // one: a block on new delegations over the ancestors visited when `blocking` asks for it, else none. The
  // caller's identity plays no part; ancestors are loaded without one.
  Result<delegation::DelegationCheckResult> check_for_delegation_on_inode_path(const cache::InodeRef& target,
                                                                               NewDelegations blocking) const;
  // The mode check on a copy of the inode's attributes and, for a write unless skipped, the delegation
  // check first: the covering delegation's guard, which the caller holds while it changes the inode;
  // `ReadOnly` without one.
  Result<std::optional<delegation::DelegationGuard>> evaluate_permissions_on_snapshot(
      const cache::InodeRef& inode, std::uint32_t mask, std::optional<UnixUserV1> caller,
      DelegationCheck delegation_check) const;
  // Whether the caller may access the inode as `mask` asks, by its mode bits alone.
  Result<void> check_access(InodeIdV1 inode, std::uint32_t mask, std::optional<UnixUserV1> caller) const;

  // ---- Lookup (lookup.cc)

  // The name in the directory, after the caller's search permission on it.
  Result<lookup::LookupResult> lookup_inode(InodeIdV1 parent, DirectoryEntryName name,
                                            std::optional<UnixUserV1> caller) const;
  // The lookup proper, retried while it meets a read inconsistency; for callers that checked already.
  Result<lookup::LookupResult> lookup_inode_skip_permissions(const cache::InodeRef& parent,
                                                             DirectoryEntryName name,
                                                             std::optional<UnixUserV1> caller) const;

  // ---- File data, attribute changes and extended attributes (read.cc, readlink.cc, write.cc, setattr.cc,
  // getxattr.cc). Every byte range ends at or below `MAX_FILE_END`; a caller's identity, when given,
  // needs read permission for what the cache answers and write permission for a write.

  // The bytes of [offset, offset + length) up to the end of the file: local writes first, then one request
  // for what the cache lacks; gaps within the file read as zeros.
  Result<cache::file::ReadChain> read(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                      std::optional<UnixUserV1> caller) const;
  // A symbolic link's target.
  Result<std::string> readlink(InodeIdV1 inode, std::optional<UnixUserV1> caller) const;
  // Records the bytes locally under the delegation that covers the file and queues their commit. `data`
  // must outlive the call; it is copied into the cache once.
  Result<void> write(InodeIdV1 inode, std::uint64_t offset, std::span<const std::uint8_t> data,
                     std::optional<UnixUserV1> caller) const;
  // Applies the change locally under the delegation that covers the inode and queues its commit; the new
  // attributes.
  Result<vfs::InodeAttributes> setattr(InodeIdV1 inode, setattr::AttributeChange change, UnixUserV1 user) const;
  // The attribute's value; none when it does not exist.
  Result<std::optional<vfs::Bytes>> get_extended_attribute(InodeIdV1 inode, vfs::Bytes name,
                                                           std::optional<UnixUserV1> caller) const;
  // The inode's attribute names, invalid UTF-8 replaced.
  Result<std::vector<std::string>> list_extended_attributes(InodeIdV1 inode, std::optional<UnixUserV1> caller) const;

  // ---- Delegations (delegations.cc)

  // Makes the inode's delegation this client's: one request per inode at a time, later callers wait for
  // it; a checkout meeting a checkin that still waits for operations keeps the delegation instead.
  Result<void> checkout(InodeIdV1 inode, CheckoutForce force, std::optional<UnixUserV1> caller) const;
  // Gives the inode's delegation back once its local changes are committed and every operation under it
  // is done. `DelegationConflict` unless the delegation is `Active`, or held by a check-in of every
  // delegation: then this waits for that to end, and is done when it returned the delegation, else checks
  // the delegation in itself. A check-in of every delegation that takes the delegation over while this
  // syncs or waits, or while its own request is in flight and fails, is waited for likewise.
  Result<void> checkin(InodeIdV1 inode, std::optional<UnixUserV1> caller,
                       UnheldCheckin unheld = UnheldCheckin::Conflict) const;
  // Makes the removals that releases owe, fences every delegation as a checkin fences one (changes under
  // them are refused with `ReadOnly`, and checkouts wait), commits every local change and waits for the
  // changes still holding a guard, then has the server take back all of this client's delegations, which
  // then leave the local table too; a grant that arrives meanwhile goes with them. Checks the client's own
  // directory out again and makes the removals still owed. One runs at a time. The server's count of the
  // delegations it took back.
  Result<std::uint32_t> checkin_all() const;
  // What closing the client's session does: as `checkin_all`. The client stays usable.
  Result<std::uint32_t> close_session() const;
  // Commits every local change, the removals of released files that their releases could not make
  // included.
  Result<void> sync() const;

  // ---- Handles (open.cc)

  // A file handle with the access mask (4 read, 2 write, 1 execute) after the caller's permission check;
  // a write open that finds no delegation checks the inode's out.
  Result<OpenedFile> open_file(InodeIdV1 inode, std::uint16_t mask, std::optional<UnixUserV1> caller) const;
  // Closes the file handle and does what it owed: the unlink of the entry to which an unlink of the open
  // file renamed it (when that fails, the next sync or close tries again), and the check-in of a delegation
  // its open checked out (done when a check-in of every delegation returned it already).
  // `BadFileHandle` for an inode without open handles; a handle number it never gave closes nothing.
  Result<void> release_file(InodeIdV1 inode, handles::FileHandle handle, std::optional<UnixUserV1> caller) const;
  // A directory handle after the caller's read permission check; `NotDirectory` for any other inode.
  Result<handles::FileHandle> open_directory(InodeIdV1 inode, std::optional<UnixUserV1> caller) const;
  // Synchronous: called on the JavaScript thread. `BadFileHandle` for a handle the inode does not have.
  std::expected<void, err::FileError> close_directory(InodeIdV1 inode, handles::FileHandle handle) const;

  // ---- Directory listing (readdir.cc)

  // One page of at most `limit` entries through a directory handle. Without a cursor: a first page, from
  // a new snapshot of the directory (entries complete with their attributes) that the handle keeps; with
  // one: the page at that position of the handle's snapshot.
  Result<readdir::DirectoryPage> list_directory(InodeIdV1 inode, handles::FileHandle handle, std::uint64_t limit,
                                                std::optional<std::string> cursor,
                                                std::optional<UnixUserV1> caller) const;

  // ---- Immutable subtrees (immutable.cc): straight to the service, no permission checked.

  // Declares the inode's subtree unchanging, and reads may go leaderless from then on.
  Result<void> set_immutable(InodeIdV1 inode) const;
  // Leaves the leaderless reads on, even when no immutable subtree remains.
  Result<void> set_mutable(InodeIdV1 inode) const;

  // ---- Namespace changes: create (create.cc), unlink (unlink_entry.cc), rename (rename_entry.cc) and
  // the directory-empty check (directory_empty.cc)

  using CreateResult = std::pair<InodeIdV1, vfs::InodeAttributes>;

  // A new inode under the name. Under a delegation of this client the create is local (a dirty entry and
  // inode, committed later); otherwise the server creates it at once. Retried while it meets a read
  // inconsistency.
  Result<CreateResult> create(InodeIdV1 parent, DirectoryEntryName name, vfs::CreateInodeParams params,
                              std::optional<UnixUserV1> caller) const;
  // The create on the server, while no delegation of the parent's path can become active; the answer is
  // cached clean.
  Result<CreateResult> conditional_create(InodeIdV1 parent, DirectoryEntryName name,
                                          vfs::InodeAttributes attributes,
                                          std::optional<UnixUserV1> caller) const;
  // Removes the name under a delegation of this client. The last link of a file that this client has open
  // moves to the client's "unlinked" directory instead, until its last handle is released; that move needs
  // the delegation that covers the client's own directory too, which the unlink checks out when the client
  // holds none.
  Result<void> unlink(InodeIdV1 parent, DirectoryEntryName name, std::optional<UnixUserV1> caller) const;
  // Moves the name, replacing what the new name held; both parents need a delegation of this client.
  Result<void> rename(InodeIdV1 old_parent, DirectoryEntryName old_name, InodeIdV1 new_parent,
                      DirectoryEntryName new_name, std::optional<UnixUserV1> caller) const;
  // `DirectoryNotEmpty` when the lookup found a directory with entries (local ones included).
  Result<void> validate_directory_empty(const lookup::LookupResult& result,
                                        std::optional<UnixUserV1> caller) const;

  const inode_id::InodeIdManager& inode_ids() const noexcept { return inode_ids_; }

 private:
  Result<CreateResult> create_inner(InodeIdV1 parent, DirectoryEntryName name, vfs::CreateInodeParams params,
                                    std::optional<UnixUserV1> caller) const;
  Result<CreateResult> create_with_delegation(InodeIdV1 parent, DirectoryEntryName name,
                                              vfs::InodeAttributes attributes,
                                              std::optional<UnixUserV1> caller) const;
  Result<CreateResult> create_skip_permissions(const cache::InodeRef& parent, DirectoryEntryName name,
                                               vfs::InodeAttributes attributes, std::optional<UnixUserV1> caller,
                                               delegation::DelegationGuard guard) const;
  Result<void> unlink_inner(InodeIdV1 parent, DirectoryEntryName name, std::optional<UnixUserV1> caller) const;
  Result<void> unlink_skip_permissions(const cache::InodeRef& parent, DirectoryEntryName name,
                                       std::optional<UnixUserV1> caller, delegation::DelegationGuard guard) const;
  // Whether unlinking a name of the inode moves it aside into the "unlinked" directory rather than
  // removing it: its last link, of a regular file that this client has open.
  bool moves_aside(const cache::InodeMetadata& child) const;
  // Waits for the end of the check-in of every delegation that stopped a checkin of the inode's; whether
  // its delegation went back with the rest.
  boost::asio::awaitable<bool> returned_with_all(InodeIdV1 inode, delegation::CheckinStop stop) const;
  // The check-in of every delegation proper, without the take-back of the client's own directory.
  Result<std::uint32_t> return_every_delegation() const;
  // After every delegation went back: the client's own directory checked out again. A failure is logged;
  // the operations that need the directory check it out themselves.
  boost::asio::awaitable<void> take_back_client_directory() const;
  Result<void> check_out_client_directory(InodeIdV1 directory) const;
  // The client's own directory, as the mount answer named it; a `ServerError` when none did.
  std::expected<InodeIdV1, err::FileError> known_client_directory() const;
  // The guard of the delegation that covers the client's "unlinked" directory; `ReadOnly` without one.
  Result<delegation::DelegationGuard> guard_unlinked_directory(InodeIdV1 unlinked,
                                                               std::optional<UnixUserV1> caller) const;
  // Removes a file that an unlink moved aside while it was open; done when the entry is gone already.
  Result<void> remove_moved_aside(const handles::RenamedEntry& entry) const;
  // Makes the removals that releases owe; those that fail again stay owed. How many it made.
  boost::asio::awaitable<std::size_t> remove_released_files() const;
  // The directory `name` of `directory`, made on the server when it does not exist.
  Result<InodeIdV1> create_or_lookup_directory(InodeIdV1 directory, DirectoryEntryName name,
                                               std::optional<UnixUserV1> caller) const;
  Result<void> rename_inner(InodeIdV1 old_parent, DirectoryEntryName old_name, InodeIdV1 new_parent,
                            DirectoryEntryName new_name, std::optional<UnixUserV1> caller) const;
  Result<void> rename_skip_permissions(const cache::InodeRef& old_parent, DirectoryEntryName old_name,
                                       const cache::InodeRef& new_parent, DirectoryEntryName new_name,
                                       std::optional<UnixUserV1> caller, delegation::DelegationGuard old_guard,
                                       std::optional<delegation::DelegationGuard> new_guard) const;
  // `InvalidArguments` when `directory` is `target` or one of its ancestors.
  Result<void> refuse_move_into_own_subtree(InodeIdV1 directory, InodeIdV1 target) const;
  // Whether the cache holds an uncommitted entry of this client in the directory. Asked under the
  // directory's metadata lock, which every local change of its entries holds too.
  bool holds_local_entries(InodeIdV1 directory) const;

  // The cache entry for attributes just loaded from the server.
  cache::InodeMetadata loaded_metadata(std::pair<vfs::InodeAttributes, vfs::JournalNonce>&& loaded) const;

  Result<lookup::LookupResult> lookup_attempt(const cache::InodeRef& parent, const DirectoryEntryName& name,
                                              std::optional<UnixUserV1> caller) const;

  service::client::OwnedOstrelServiceClient service_;
  std::shared_ptr<transaction::TransactionScheduler> scheduler_;
  std::size_t max_delegation_depth_ = MAX_DELEGATION_DEPTH;
  std::shared_ptr<delegation::DelegationManager> delegations_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_nonces_;  // the last nonce given
  leaderless::Sender leaderless_sender_;
  service::network::ClientDirectory client_directory_;
  std::shared_ptr<handles::FileHandles> handles_;
  cache::Cache cache_;
  std::optional<std::uint64_t> read_ahead_;  // bytes; none or 0: no read-ahead
  inode_id::InodeIdManager inode_ids_;
  // Held by every rename of a directory between two parents, from the check that the new parent is not
  // inside the moved directory until the move is in the caches: only such renames change the ancestry of
  // directories, so the check cannot be outdated by another.
  std::shared_ptr<sollan_common::sync::AsyncMutex<bool>> directory_moves_;
};

}  // namespace ostrel_client::operations
