#pragma once
// One disk as the test file server keeps it, and the file-system rules by which requests and commits
// change it: inodes with attributes in wire form, file bytes and extended attributes; directories as
// name-to-inode maps whose entries keep the listing offset they were given; a journal position that
// advances with every change and is remembered by each inode it touched; inode ids handed out once; the
// delegations each client holds; the immutable subtrees; root inode 1 and the directory of the clients' own
// directories.
// A plain value: a copy is a snapshot.
//
// Link counts and back-pointers are the model's own, kept as a file system keeps them: a directory has 2
// while an entry names it, any other inode one per entry. What a client claims about them (attributes it
// sets, the last-link and clobber flags of its commands) is compared with the model, and a disagreement is
// recorded for the consistency check instead of being applied.
//
// Changes: a single change is one journal step. A batch (`begin_batch` ... `end_batch`) is one step for
// all its changes and all or nothing: abandoning it restores everything it touched. What a batch keeps to
// undo itself grows with what it changes, never with the size of the files and directories it changes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_test_support/file_data.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_test_support {

namespace file_protocol = ::file_protocol;

using InodeId = std::uint64_t;
// Who holds a delegation: the client id that a client sends in its mount handshake.
using ClientId = std::uint64_t;
using Status = file_protocol::ResponseStatus;

inline constexpr InodeId kRootInode = 1;
// The clients' own directories take ids apart from those that reservations and seeding hand out, so that a
// handshake never takes an id that a test seeds later; still exact as a JavaScript number.
inline constexpr InodeId kFirstClientDirectory = InodeId{1} << 40;
inline constexpr std::uint64_t kJournalEpoch = 1;
// A client that only tests speak for: its delegations keep every other client out.
inline constexpr ClientId kOtherClient = ~ClientId{0};

// Listing offsets: "." and ".." come first, entries are numbered from 3 in the order they were made and
// keep their number until they go; a number is never given twice in one directory.
inline constexpr std::uint64_t kDotOffset = 1;
inline constexpr std::uint64_t kDotDotOffset = 2;
inline constexpr std::uint64_t kFirstEntryOffset = 3;

// Bounds on what a peer can make the model hold.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxReservation = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxReadLength = 1024 * 1024;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxXattrNameLength = 255;
inline constexpr std::size_t kMaxXattrValueLength = 65536;

struct ModelOptions {
  // The directory, made under the root, that holds one directory of its own for each client that mounts,
  // named by the client id in decimal, made by its first handshake; none: handshakes announce no directory.
  std::optional<std::string> client_directory = ".client";
};

struct Entry {
  InodeId inode = 0;
  std::uint64_t offset = 0;
};

struct Inode {
  file_protocol::InodeAttributes attributes;
  FileData data;  // a file's bytes
  std::map<std::string, std::string, std::less<>> xattrs;
  std::map<std::string, Entry, std::less<>> entries;  // a directory's entries, by name
  std::map<std::uint64_t, std::string> listing;       // the same entries, by listing offset
  std::uint64_t next_offset = kFirstEntryOffset;
  std::uint64_t listing_version = 0;  // journal position of the last change to the entries
  std::uint64_t journal = 0;          // journal position of the last change to the inode

  file_protocol::InodeType type() const { return attributes.inode_type(); }
  bool is_directory() const { return type() == file_protocol::Directory; }
};

// The identity a request is made for; its permissions are checked against the mode bits.
struct Caller {
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
};
inline constexpr unsigned kReadAccess = 4;
inline constexpr unsigned kWriteAccess = 2;
inline constexpr unsigned kSearchAccess = 1;

// Who makes a change: changes under another client's delegation are refused, and in strict mode so are
// changes outside the actor's own delegations.
struct Actor {
  ClientId client = 0;
  bool strict = false;
};

struct ListedEntry {
  std::string name;
  InodeId inode = 0;
  std::uint64_t offset = 0;
};

// One page of a listing: `next_offset` is the cursor of the next page when entries remain.
struct ListingPage {
  std::vector<ListedEntry> entries;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t verifier = 0;
};

// What a command says about the inodes it touches; compared, never applied.
struct UnlinkClaims {
  std::optional<InodeId> inode;
  std::optional<file_protocol::InodeType> inode_type;
  std::optional<bool> is_last_link;
};
struct RenameClaims {
  std::optional<InodeId> child;
  std::optional<file_protocol::InodeType> child_type;
  std::optional<InodeId> clobbered;
  std::optional<file_protocol::InodeType> clobbered_type;
  std::optional<bool> clobbered_is_final_link;
};

class DiskModel {
 public:
  explicit DiskModel(ModelOptions options = {});

  // ---- Reading ----
  const Inode* find(InodeId id) const;
  std::uint64_t journal() const { return journal_; }
  // The directory that holds the clients' own directories.
  std::optional<InodeId> clients_directory() const { return clients_directory_; }
  // The client's own directory, once a handshake of the client has made it.
  std::optional<InodeId> client_directory(ClientId client) const;
  const std::map<InodeId, ClientId>& delegations() const { return delegations_; }
  const std::set<InodeId>& immutable_subtrees() const { return immutable_; }
  // The inode a slash-separated path from the root names ("/" is the root).
  std::optional<InodeId> resolve(std::string_view path) const;
  // One line per inode reachable from `path`, depth first in name order: its path, kind, size, a link's
  // target, and the link count when it is not the usual.
  std::string tree(std::string_view path = "/") const;
  // Every broken invariant and every disagreement recorded, as text; empty when all is well.
  std::vector<std::string> check_consistency() const;
  const std::vector<std::string>& disagreements() const { return disagreements_; }
  // The file bytes the open batch keeps to undo itself (0 outside a batch).
  std::uint64_t batch_saved_data_bytes() const;

  // ---- Queries, as requests make them (a caller's permissions are checked when one is given) ----
  std::expected<InodeId, Status> lookup(InodeId parent, std::string_view name,
                                        const std::optional<Caller>& caller) const;
  // The entries from `cursor` (0: the start). A cursor of an entry that went away, or a verifier other
  // than 0 that is not the directory's current one, is a listing a change made stale.
  std::expected<ListingPage, Status> list(InodeId directory, std::uint64_t cursor, std::uint64_t verifier,
                                          std::size_t page_size, bool dot_entries,
                                          const std::optional<Caller>& caller) const;
  // The bytes [offset, min(offset + length, size)).
  std::expected<std::string, Status> read(InodeId file, std::uint64_t offset, std::uint64_t length,
                                          const std::optional<Caller>& caller) const;
  std::expected<std::string, Status> get_xattr(InodeId inode, std::string_view name) const;

  // ---- Changes ----
  // The conditional create: `id` must be reserved and unused, the name free.
  Status create(const Actor& actor, const std::optional<Caller>& caller, InodeId parent,
                std::string_view name, InodeId id, file_protocol::InodeType type,
                const file_protocol::InodeAttributes& attributes);
  // A new entry for `target`; with `create_type`, `target` is a new inode of that kind.
  Status link(const Actor& actor, InodeId parent, std::string_view name, InodeId target,
              std::optional<file_protocol::InodeType> create_type);
  Status unlink(const Actor& actor, InodeId parent, std::string_view name, const UnlinkClaims& claims = {});
  Status rename(const Actor& actor, InodeId old_parent, std::string_view old_name, InodeId new_parent,
                std::string_view new_name, const RenameClaims& claims = {});
  // `prepend_zeroes` zero bytes at `offset`, `data` right after them, then the size becomes `new_size`
  // (none: at least the end of the data).
  Status write(const Actor& actor, InodeId file, std::uint64_t offset, std::uint64_t prepend_zeroes,
               std::string_view data, std::optional<std::uint64_t> new_size);
  Status set_attributes(const Actor& actor, InodeId inode, const file_protocol::InodeAttributes& attributes);
  Status set_xattr(const Actor& actor, InodeId inode, std::string_view name, std::string_view value);
  Status remove_xattr(const Actor& actor, InodeId inode, std::string_view name);

  // ---- Delegations, immutable subtrees, ids ----
  Status checkout(ClientId client, InodeId inode, bool force);
  Status checkin(ClientId client, InodeId inode);
  std::uint32_t checkin_all(ClientId client);
  // Gives `client` the delegation of `inode`, taking it from whoever held it or anything overlapping.
  void grant_delegation(ClientId client, InodeId inode);
  // The client's own directory, made on the client's first call; none when the model makes no such
  // directories, or its place went or holds something else.
  std::optional<InodeId> open_client_directory(ClientId client);
  Status set_immutable(ClientId client, InodeId inode);
  void set_mutable(InodeId inode);
  std::expected<InodeId, Status> reserve(std::uint64_t count);
  // One journal step without a change of the file system (a checkpoint).
  std::uint64_t advance_journal();

  // ---- Batches ----
  void begin_batch();
  // Keeps (true) or abandons (false) the batch's changes; the position of a kept batch.
  std::uint64_t end_batch(bool keep);

  // ---- Seeding: no checks beyond the tree's shape; a misuse throws std::invalid_argument. An id of 0
  // takes the next free one. ----
  InodeId add_directory(InodeId parent, std::string_view name, InodeId id = 0);
  InodeId add_file(InodeId parent, std::string_view name, std::string data = {}, InodeId id = 0);
  InodeId add_symlink(InodeId parent, std::string_view name, std::string_view target, InodeId id = 0);
  void add_xattr(InodeId inode, std::string_view name, std::string value);
  // The inode itself, past every rule: for tests that break the model on purpose to see the check catch it.
  Inode* unchecked(InodeId id);

 private:
  // One change to a directory's entries: the entry `name` had before it (none: it had no such entry).
  struct EntryChange {
    InodeId directory = 0;
    std::string name;
    std::optional<Entry> before;
  };
  struct Undo {
    // As before the batch, without a directory's entries or a file's bytes (none: did not exist), which are
    // undone change by change, so that a batch costs its changes and not the size of what it changes. An
    // inode that the batch removed keeps its bytes here, as the removal left them.
    std::map<InodeId, std::optional<Inode>> inodes;
    std::vector<EntryChange> entry_changes;
    std::map<InodeId, FileData::Undo> data;
    std::map<InodeId, ClientId> delegations;
    std::set<InodeId> immutable;
    std::set<InodeId> used;
    std::size_t disagreements = 0;
  };

  // The inode, saved first when a batch is open; every change goes through here. A directory's entries
  // change only through `link_name` and `unlink_name`, which log the change when a batch is open, and a
  // file's bytes only with the undo that `data_undo` gives.
  Inode& mutate(InodeId id);
  // Where a change of the file's bytes saves what it replaces: none outside a batch.
  FileData::Undo* data_undo(InodeId id);
  void link_name(InodeId parent, Inode& directory, std::string_view name, InodeId child);
  void unlink_name(InodeId parent, Inode& directory, std::string_view name);
  void undo_batch(Undo undo);
  Inode& make(InodeId id, file_protocol::InodeType type);
  void erase(InodeId id);
  std::uint64_t step();
  void touch(Inode& inode);

  void add_entry(InodeId parent, std::string_view name, InodeId child);
  void remove_entry(InodeId parent, std::string_view name, InodeId child);
  // Drops one link of `child`; the inode goes with its last.
  void drop_link(InodeId child);
  InodeId seed(InodeId parent, std::string_view name, InodeId id, file_protocol::InodeType type);

  std::set<InodeId> ancestors_or_self(InodeId id) const;
  Status allowed(const Actor& actor, InodeId id) const;
  Status allowed_parent(const Actor& actor, InodeId parent, std::string_view name) const;
  std::vector<InodeId> overlapping_delegations(InodeId id, ClientId except) const;
  bool reservable(InodeId id) const;
  void disagree(std::string text);
  void apply_attributes(InodeId id, Inode& inode, const file_protocol::InodeAttributes& attributes);
  void compare_claims(InodeId id, const Inode& inode, const file_protocol::InodeAttributes& attributes,
                      std::string_view what);

  std::map<InodeId, Inode> inodes_;
  std::map<InodeId, ClientId> delegations_;  // subtree root -> holder
  std::set<InodeId> immutable_;
  std::map<InodeId, InodeId> reserved_;  // handed-out ranges [first, end)
  std::set<InodeId> used_;               // every id that ever named an inode
  InodeId next_id_ = kRootInode + 1;
  std::uint64_t journal_ = 0;
  std::optional<InodeId> clients_directory_;
  std::map<ClientId, InodeId> client_directories_;
  InodeId next_client_directory_id_ = kFirstClientDirectory;
  std::vector<std::string> disagreements_;
  std::optional<Undo> undo_;
  std::optional<std::uint64_t> batch_position_;
  std::uint64_t position_ = 0;  // the journal step of the change being made
};

// A name a directory entry may have: not empty, not "." or "..", no slash or NUL, at most 255 bytes.
bool valid_entry_name(std::string_view name);
// Whether `caller` may do `access` (kReadAccess | ...) to an inode with these attributes.
bool permits(const file_protocol::InodeAttributes& attributes, const Caller& caller, unsigned access);

}  // namespace ostrel_test_support
