#pragma once
// The handles that programs hold open on inodes: file handles with the access mask they were opened with,
// directory handles with the listing snapshot they page through, and what the close of the last handle
// still owes (the check-in of a delegation the open checked out, the removal of a silly-renamed file).
//
// An inode's `FileState` exists from its first open until a close finds no handle of either kind left:
//   none  -> open          the first file or directory handle of the inode is opened
//   open  -> open          more handles open or close; `Renamed` once unlink moved the open file away;
//                          the check-in flag, once set by an open that checked out, stays set
//   open  -> none          the last handle, file or directory, is closed
// Handles are local: nothing here is sent to the server, and a handle number means something only with its
// inode. A removal that the last close could not make is owed apart from any state until it is made.
// Every method holds one lock at a time, for its own duration only.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel_client/cache/directory/directory_snapshot.h"
#include "ostrel_client/err.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/types.h"

namespace ostrel_client::handles {

using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;

// Numbers from 1 per inode state, file and directory handles sharing the sequence.
struct FileHandle {
  std::uint64_t value = 0;

  friend bool operator==(const FileHandle&, const FileHandle&) = default;
};

// FileHandle(3)
void debug_fmt(std::string& out, const FileHandle& handle);

// The kind of the open that created an inode's state.
enum class HandleType : std::uint8_t { Directory = 0, NonDirectory = 1 };

void debug_fmt(std::string& out, HandleType type);

// Where unlink moved a file that was still open: the client's "unlinked" directory and a unique name.
struct RenamedEntry {
  InodeIdV1 parent_inode_id;
  DirectoryEntryName renamed_name;

  friend bool operator==(const RenamedEntry&, const RenamedEntry&) = default;
};

// Renamed { parent_inode_id: InodeIdV1(2), renamed_name: "n" }
void debug_fmt(std::string& out, const RenamedEntry& entry);

// `NotRemoving`, or the renamed place of a silly-renamed file.
class PendingDeletionState {
 public:
  static PendingDeletionState not_removing() { return PendingDeletionState(); }
  static PendingDeletionState renamed(RenamedEntry entry) { return PendingDeletionState(std::move(entry)); }

  const std::optional<RenamedEntry>& renamed_entry() const noexcept { return renamed_; }

  friend bool operator==(const PendingDeletionState&, const PendingDeletionState&) = default;

 private:
  PendingDeletionState() = default;
  explicit PendingDeletionState(RenamedEntry entry) : renamed_(std::move(entry)) {}

  std::optional<RenamedEntry> renamed_;
};

// NotRemoving, or Renamed { parent_inode_id: .., renamed_name: .. }
void debug_fmt(std::string& out, const PendingDeletionState& state);

// What the close of one file handle leaves to do, in this order: unlink the silly-renamed entry, then
// check the inode's delegation in.
struct CloseFileCleanup {
  std::optional<RenamedEntry> unlink_entry;
  bool checkin = false;

  friend bool operator==(const CloseFileCleanup&, const CloseFileCleanup&) = default;
};

void debug_fmt(std::string& out, const CloseFileCleanup& cleanup);

// The removal of a silly-renamed file that the release of its last handle could not make.
struct OwedDeletion {
  InodeIdV1 inode;
  RenamedEntry entry;

  friend bool operator==(const OwedDeletion&, const OwedDeletion&) = default;
};

// Whether the open that made a file handle checked the inode's delegation out.
enum class CheckedOut : bool { No, Yes };

// The bit of an access mask that asks for writing.
inline constexpr std::uint16_t WRITE_MASK = 2;

using SharedDirectorySnapshot = std::shared_ptr<const cache::directory::DirectorySnapshot>;

struct FileHandleHash {
  std::size_t operator()(FileHandle handle) const noexcept {
    return std::hash<std::uint64_t>()(handle.value);
  }
};

// The open state of one inode.
struct FileState {
  std::uint64_t next_file_handle = 1;
  HandleType inode_type = HandleType::NonDirectory;
  // Null until the first page of a listing is read through the handle.
  std::unordered_map<FileHandle, SharedDirectorySnapshot, FileHandleHash> open_directories;
  std::unordered_map<FileHandle, std::uint16_t, FileHandleHash> open_file_handles;  // handle -> access mask
  PendingDeletionState pending_deletion = PendingDeletionState::not_removing();
  bool should_checkin_on_last_write_close = false;

  explicit FileState(HandleType type) : inode_type(type) {}

  FileHandle open_file(std::uint16_t mask, CheckedOut checked_out);
  FileHandle open_directory();
  // Forgets the handle and says what its close leaves to do, if anything. The state itself stays, even
  // without handles, and keeps its pending deletion and check-in flag: a cleanup that fails runs again at
  // the next close. Only file handles count here: a directory handle open on the inode neither writes nor
  // keeps a silly-renamed file (only files are renamed so) alive.
  std::optional<CloseFileCleanup> close_file_should_cleanup(FileHandle handle);

  bool has_handles() const noexcept { return !open_directories.empty() || !open_file_handles.empty(); }
};

void debug_fmt(std::string& out, const FileState& state);

class FileHandles {
 public:
  FileHandle open_file(InodeIdV1 inode, std::uint16_t mask, CheckedOut checked_out);
  FileHandle open_directory(InodeIdV1 inode);
  // With a new snapshot: it replaces the handle's and is returned; without: the handle's current one
  // (null before the first page). `BadFileHandle` when the inode has no such directory handle.
  std::expected<SharedDirectorySnapshot, err::FileError> get_or_update_directory_snapshot(
      InodeIdV1 inode, FileHandle handle, std::optional<cache::directory::DirectorySnapshot> snapshot);
  // `BadFileHandle` when the inode has no open state; a handle the state does not know closes nothing.
  std::expected<std::optional<CloseFileCleanup>, err::FileError> close_file(InodeIdV1 inode,
                                                                            FileHandle handle);
  // `BadFileHandle` when the inode has no such directory handle. The state goes only with its last handle
  // of either kind: open file handles keep their pending deletion and check-in flag.
  std::expected<void, err::FileError> close_directory(InodeIdV1 inode, FileHandle handle);
  bool has_open_file_handles(InodeIdV1 inode) const;
  // Replaces an earlier mark; an inode without open state is left alone.
  void mark_silly_renamed(InodeIdV1 inode, InodeIdV1 parent_inode_id, DirectoryEntryName renamed_name);
  // Removes the inode's state when it holds no handle of either kind, and says so.
  bool remove_if_last_handle(InodeIdV1 inode);
  // The removal is owed from now on, no longer by the inode's state, whose pending deletion of that entry
  // ends: a later close, or the removal of a state without handles, can then neither repeat it nor lose it.
  void owe_deletion(OwedDeletion deletion);
  // Every removal owed, which the caller now owes until it makes it or owes it again.
  std::vector<OwedDeletion> take_owed_deletions();

  // FileHandles { handles: {InodeIdV1(5): FileState { .. }} }
  friend void debug_fmt(std::string& out, const FileHandles& handles);

 private:
  sollan_common::sync::Mutex<std::unordered_map<InodeIdV1, FileState>> handles_;
  sollan_common::sync::Mutex<std::vector<OwedDeletion>> owed_deletions_;
};

}  // namespace ostrel_client::handles
