/*
 * Keeps, for each inode, its open file and directory handles in one lock-guarded table, plus a
 * separately locked list of owed deletions. Handle numbers come from the inode's own counter. File
 * handles remember their access mask; directory handles hold a shared snapshot that is filled in
 * on the first listing. Closing a file decides whether a checkin, and for a silly-renamed inode
 * with no handles left an unlink of the renamed entry, is due. close_directory and
 * remove_if_last_handle erase an inode's state once it holds no handles; close_file does not erase
 * it.
 */
#include "ostrel_client/handles/file_handles.h"

#include <algorithm>
#include <utility>

#include "sollan_common/debug.h"

namespace ostrel_client::handles {

namespace debug = sollan_common::debug;

void debug_fmt(std::string& out, const FileHandle& handle) {
  debug::TupleWriter(out, "FileHandle").field(handle.value).finish();
}

void debug_fmt(std::string& out, HandleType type) {
  out.append(type == HandleType::Directory ? "Directory" : "NonDirectory");
}

void debug_fmt(std::string& out, const RenamedEntry& entry) {
  debug::StructWriter(out, "Renamed")
      .field("parent_inode_id", entry.parent_inode_id)
      .field("renamed_name", entry.renamed_name)
      .finish();
}

void debug_fmt(std::string& out, const PendingDeletionState& state) {
  if (const auto& entry = state.renamed_entry()) {
    debug_fmt(out, *entry);
  } else {
    out.append("NotRemoving");
  }
}

void debug_fmt(std::string& out, const CloseFileCleanup& cleanup) {
  // The parent and name are copied into a pair so they print as one optional field.
  std::optional<std::pair<InodeIdV1, DirectoryEntryName>> entry;
  if (cleanup.unlink_entry)
    entry.emplace(cleanup.unlink_entry->parent_inode_id, cleanup.unlink_entry->renamed_name);
  debug::StructWriter(out, "CloseFileCleanup")
      .field("unlink_entry", entry)
      .field("checkin", cleanup.checkin)
      .finish();
}

namespace {

// `{number: value, ..}` of a handle map, each value rendered by `render`.
template <class Map, class Render>
std::string handle_map_debug(const Map& handles, Render render) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [handle, value] : handles) {
    if (!first) out.append(", ");
    first = false;
    debug::append(out, handle.value);
    out.append(": ");
    render(out, value);
  }
  out.push_back('}');
  return out;
}

// None before a directory handle's first page, Some(snapshot) after.
void snapshot_debug(std::string& out, const SharedDirectorySnapshot& snapshot) {
  if (!snapshot) {
    out.append("None");
    return;
  }
  out.append("Some(");
  debug::append(out, *snapshot);
  out.push_back(')');
}

}  // namespace

void debug_fmt(std::string& out, const FileState& state) {
  debug::StructWriter(out, "FileState")
      .field("next_file_handle", state.next_file_handle)
      .field("inode_type", state.inode_type)
      .raw_field("open_directories", handle_map_debug(state.open_directories, snapshot_debug))
      .raw_field("open_file_handles",
                 handle_map_debug(state.open_file_handles,
                                  [](std::string& text, std::uint16_t mask) { debug::append(text, mask); }))
      .field("pending_deletion", state.pending_deletion)
      .field("should_checkin_on_last_write_close", state.should_checkin_on_last_write_close)
      .finish();
}

FileHandle FileState::open_file(std::uint16_t mask, CheckedOut checked_out) {
  // Numbers come from a counter that only increases, so a closed handle's number is not handed out
  // again within this FileState.
  const FileHandle handle{next_file_handle++};
  open_file_handles.emplace(handle, mask);
  // Nothing in this file clears the flag, so one checked-out open keeps it set for every later
  // close.
  if (checked_out == CheckedOut::Yes) should_checkin_on_last_write_close = true;
  return handle;
}

FileHandle FileState::open_directory() {
  const FileHandle handle{next_file_handle++};
  // A null snapshot means no listing has been taken yet through this handle.
  open_directories.emplace(handle, nullptr);
  return handle;
}

// Cleanup is returned only when the closed handle leaves no writer open. Example: with writers A
// and B open, closing A returns nullopt because B still writes. Closing B then returns a checkin
// if the flag is set, plus an unlink if a rename is pending and no handle of any kind remains.
std::optional<CloseFileCleanup> FileState::close_file_should_cleanup(FileHandle handle) {
  const auto found = open_file_handles.find(handle);
  // An unknown handle on a known inode yields no cleanup rather than an error.
  if (found == open_file_handles.end()) return std::nullopt;
  const bool closed_writer = (found->second & WRITE_MASK) != 0;
  open_file_handles.erase(found);

  const bool writer_left = std::ranges::any_of(
      open_file_handles, [](const auto& open) { return (open.second & WRITE_MASK) != 0; });
  if (writer_left) return std::nullopt;

  const auto& renamed = pending_deletion.renamed_entry();
  // An unlink needs every handle gone, directory handles included. The checkin part within it
  // still requires that the closed handle was a writer.
  if (!has_handles() && renamed) {
    return CloseFileCleanup{.unlink_entry = renamed, .checkin = closed_writer && should_checkin_on_last_write_close};
  }
  if (closed_writer && should_checkin_on_last_write_close)
    return CloseFileCleanup{.unlink_entry = std::nullopt, .checkin = true};
  return std::nullopt;
}

FileHandle FileHandles::open_file(InodeIdV1 inode, std::uint16_t mask, CheckedOut checked_out) {
  auto handles = handles_.lock();
  // try_emplace keeps any existing state, so the HandleType passed here applies only to an inode's
  // first handle.
  auto [state, created] = handles->try_emplace(inode, HandleType::NonDirectory);
  return state->second.open_file(mask, checked_out);
}

FileHandle FileHandles::open_directory(InodeIdV1 inode) {
  auto handles = handles_.lock();
  auto [state, created] = handles->try_emplace(inode, HandleType::Directory);
  return state->second.open_directory();
}

std::expected<SharedDirectorySnapshot, err::FileError> FileHandles::get_or_update_directory_snapshot(
    InodeIdV1 inode, FileHandle handle, std::optional<cache::directory::DirectorySnapshot> snapshot) {
  // Built before the lock is taken: a snapshot holds every entry of a directory.
  SharedDirectorySnapshot fresh;
  if (snapshot) fresh = std::make_shared<const cache::directory::DirectorySnapshot>(std::move(*snapshot));

  auto handles = handles_.lock();
  const auto state = handles->find(inode);
  if (state == handles->end()) return std::unexpected(err::FileError::Kind::BadFileHandle);
  const auto directory = state->second.open_directories.find(handle);
  if (directory == state->second.open_directories.end()) {
    return std::unexpected(err::FileError::Kind::BadFileHandle);
  }
  // Passing no snapshot returns the stored one, which is null before the first listing.
  if (fresh) directory->second = fresh;
  return directory->second;
}

std::expected<std::optional<CloseFileCleanup>, err::FileError> FileHandles::close_file(InodeIdV1 inode,
                                                                                       FileHandle handle) {
  auto handles = handles_.lock();
  const auto state = handles->find(inode);
  if (state == handles->end()) return std::unexpected(err::FileError::Kind::BadFileHandle);
  // close_file leaves the inode's state in the table even when this was its last handle.
  return state->second.close_file_should_cleanup(handle);
}

std::expected<void, err::FileError> FileHandles::close_directory(InodeIdV1 inode, FileHandle handle) {
  SharedDirectorySnapshot dropped;  // released after the lock, with whatever the listing held
  auto handles = handles_.lock();
  const auto state = handles->find(inode);
  if (state == handles->end()) return std::unexpected(err::FileError::Kind::BadFileHandle);
  const auto directory = state->second.open_directories.find(handle);
  if (directory == state->second.open_directories.end()) {
    return std::unexpected(err::FileError::Kind::BadFileHandle);
  }
  dropped = std::move(directory->second);
  state->second.open_directories.erase(directory);
  // The state is dropped once neither files nor directories remain open on the inode.
  if (!state->second.has_handles()) handles->erase(state);
  return {};
}

bool FileHandles::has_open_file_handles(InodeIdV1 inode) const {
  auto handles = handles_.lock();
  const auto state = handles->find(inode);
  return state != handles->end() && !state->second.open_file_handles.empty();
}

void FileHandles::mark_silly_renamed(InodeIdV1 inode, InodeIdV1 parent_inode_id,
                                     DirectoryEntryName renamed_name) {
  auto handles = handles_.lock();
  const auto state = handles->find(inode);
  // A mark for an inode with no state in the table is silently dropped.
  if (state == handles->end()) return;
  state->second.pending_deletion =
      PendingDeletionState::renamed(RenamedEntry{parent_inode_id, std::move(renamed_name)});
}

bool FileHandles::remove_if_last_handle(InodeIdV1 inode) {
  auto handles = handles_.lock();
  const auto state = handles->find(inode);
  // Returns false both for an unknown inode and for one still holding handles.
  if (state == handles->end() || state->second.has_handles()) return false;
  handles->erase(state);
  return true;
}

void FileHandles::owe_deletion(OwedDeletion deletion) {
  {
    auto handles = handles_.lock();
    const auto state = handles->find(deletion.inode);
    // The pending rename is cleared only when it names this same entry, so a different, newer
    // rename survives. The deletion is queued either way.
    if (state != handles->end() && state->second.pending_deletion.renamed_entry() == deletion.entry) {
      state->second.pending_deletion = PendingDeletionState::not_removing();
    }
  }
  // The list has its own lock, taken only after the table lock has been released.
  owed_deletions_.lock()->push_back(std::move(deletion));
}

std::vector<OwedDeletion> FileHandles::take_owed_deletions() {
  std::vector<OwedDeletion> owed;
  // Swapping empties the shared list in one step under its lock.
  owed.swap(*owed_deletions_.lock());
  return owed;
}

void debug_fmt(std::string& out, const FileHandles& handles) {
  auto table = handles.handles_.lock();
  debug::StructWriter(out, "FileHandles").field("handles", *table).finish();
}

}  // namespace ostrel_client::handles
