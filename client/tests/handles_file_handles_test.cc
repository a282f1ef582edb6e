/*
 * Tests FileHandles, the per-inode table of open file and directory handles. An inode gets a
 * FileState on its first open. Handle numbers start at 1, are shared by that inode's file and
 * directory handles, and restart only once the state is removed. Closing a file handle asks the
 * state what it owes: a check-in when the last writer of a checked-out file closes, and removal of
 * the silly-renamed entry when the last file handle of a renamed inode closes. Directory handles
 * each carry their own listing snapshot.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_client/handles/file_handles.h"
#include "sollan_common/debug.h"

namespace ostrel_client::handles {
namespace {

using err::FileError;
using sollan_common::debug::debug;

constexpr InodeIdV1 kInode{5};
constexpr InodeIdV1 kUnlinked{9};
// kWrite | kRead is 6, the mask the debug form below shows for a handle opened with both.
constexpr std::uint16_t kRead = 4;
constexpr std::uint16_t kWrite = 2;

// The entry a silly rename leaves under kUnlinked. Cleanups are compared against it, so tests must
// mark the same parent and name "5_1_2".
RenamedEntry renamed() {
  return RenamedEntry{kUnlinked, DirectoryEntryName("5_1_2")};
}

// What a close of a known inode answers.
std::expected<std::optional<CloseFileCleanup>, FileError> owes(CloseFileCleanup cleanup) {
  return std::optional<CloseFileCleanup>(std::move(cleanup));
}

// Only the entry count matters to these tests, so the entries are default-constructed.
cache::directory::DirectorySnapshot snapshot_of(std::size_t entries) {
  cache::directory::DirectorySnapshot snapshot;
  snapshot.entries.resize(entries);
  return snapshot;
}

// Inode 5 hands out 1, 2, 3 across file, directory and file opens, while inode 6 starts its own
// count at 1.
TEST(FileHandlesTest, HandlesNumberFromOnePerInodeAcrossBothKinds) {
  FileHandles handles;
  EXPECT_EQ(handles.open_file(kInode, kRead, CheckedOut::No), FileHandle{1});
  EXPECT_EQ(handles.open_directory(kInode), FileHandle{2});
  EXPECT_EQ(handles.open_file(kInode, kWrite, CheckedOut::No), FileHandle{3});
  EXPECT_EQ(handles.open_directory(InodeIdV1{6}), FileHandle{1});
}

TEST(FileHandlesTest, NumbersRestartWhenTheStateEnds) {
  FileHandles handles;
  const auto first = handles.open_file(kInode, kRead, CheckedOut::No);
  ASSERT_TRUE(handles.close_file(kInode, first).has_value());
  // With no handle open, remove_if_last_handle drops the state and returns true. A second call
  // finds no state and returns false, and the next open restarts at 1.
  EXPECT_TRUE(handles.remove_if_last_handle(kInode));
  EXPECT_FALSE(handles.remove_if_last_handle(kInode));
  EXPECT_EQ(handles.open_file(kInode, kRead, CheckedOut::No), FileHandle{1});
}

// One inode's file handles (masks, in opening order), whether an open checked out, whether unlink moved
// it away, which handle closes, and what that close leaves to do.
struct CloseCase {
  std::string name;
  std::vector<std::uint16_t> masks;
  bool checked_out;
  bool silly_renamed;
  // Handle number to close. Handles are numbered from 1 in masks order, so 7 names no handle in
  // any case.
  std::uint64_t closed;
  // nullopt means the close owes nothing.
  std::optional<CloseFileCleanup> expected;
};

class CloseFileTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseFileTest, SaysWhatTheCloseLeavesToDo) {
  const auto& test = GetParam();
  // A bare FileState is used so each case checks close_file_should_cleanup alone, without any
  // handling FileHandles adds around it.
  FileState state(HandleType::NonDirectory);
  for (std::size_t i = 0; i < test.masks.size(); ++i) {
    // Only the first open checks out: later ones find the delegation in place.
    state.open_file(test.masks[i], test.checked_out && i == 0 ? CheckedOut::Yes : CheckedOut::No);
  }
  if (test.silly_renamed) state.pending_deletion = PendingDeletionState::renamed(renamed());

  // A case passes if the close owes exactly the expected cleanup.
  EXPECT_EQ(state.close_file_should_cleanup(FileHandle{test.closed}), test.expected);
  // Closing clears neither the check-in flag nor the rename mark; both stay on the state for a
  // later close to act on.
  EXPECT_EQ(state.should_checkin_on_last_write_close, test.checked_out);
  EXPECT_EQ(state.pending_deletion.renamed_entry().has_value(), test.silly_renamed);
}

// A check-in with no entry to remove.
const CloseFileCleanup kCheckin{std::nullopt, true};

// A close owes a check-in only when the flag is set and it closes the last write-capable handle.
// It owes the unlink only when it closes the last file handle of a renamed inode. A reader left
// open blocks the unlink but not the check-in, and closing a reader never owes a check-in. An
// unknown handle owes nothing rather than failing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseFileTest,
    ::testing::Values(
        CloseCase{"OnlyWriterOfCheckedOutChecksIn", {kWrite}, true, false, 1, kCheckin},
        CloseCase{"OnlyWriterWithoutCheckoutLeavesNothing", {kWrite}, false, false, 1, std::nullopt},
        CloseCase{"ReaderWhileWriterStaysLeavesNothing", {kWrite, kRead}, true, false, 2, std::nullopt},
        CloseCase{"FirstOfTwoWritersLeavesNothing", {kWrite, kWrite | kRead}, true, false, 1, std::nullopt},
        CloseCase{"LastWriterWhileReaderStaysChecksIn", {kWrite, kRead}, true, false, 1, kCheckin},
        CloseCase{"LastReaderOfRenamedUnlinks", {kRead}, false, true, 1, CloseFileCleanup{renamed(), false}},
        CloseCase{"LastReaderOfRenamedCheckedOutOnlyUnlinks",
                  {kRead},
                  true,
                  true,
                  1,
                  CloseFileCleanup{renamed(), false}},
        CloseCase{"LastWriterOfRenamedCheckedOutDoesBoth",
                  {kWrite},
                  true,
                  true,
                  1,
                  CloseFileCleanup{renamed(), true}},
        CloseCase{"LastWriterOfRenamedUnlinks", {kWrite}, false, true, 1, CloseFileCleanup{renamed(), false}},
        CloseCase{"WriterOfRenamedWhileReaderStaysChecksIn", {kWrite, kRead}, true, true, 1, kCheckin},
        CloseCase{
            "ReaderOfRenamedWhileReaderStaysLeavesNothing", {kRead, kRead}, false, true, 1, std::nullopt},
        CloseCase{"UnknownHandleLeavesNothing", {kWrite}, true, true, 7, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// close_file on an inode with no state fails with BadFileHandle instead of owing nothing.
TEST(FileHandlesTest, CloseFileOfAnInodeWithoutStateIsABadHandle) {
  FileHandles handles;
  EXPECT_EQ(handles.close_file(kInode, FileHandle{1}),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
}

TEST(FileHandlesTest, CheckinFlagOutlivesItsHandleAndACleanupRunsAgain) {
  FileHandles handles;
  const auto writer = handles.open_file(kInode, kWrite, CheckedOut::Yes);
  ASSERT_EQ(handles.close_file(kInode, writer), owes(kCheckin));
  // The check-in failed: the state stays, and the next writer's close owes it again.
  const auto again = handles.open_file(kInode, kWrite, CheckedOut::No);
  // The state was kept, so numbering continues at 2. This open did not check out, yet its close
  // still owes the check-in because the flag stayed set.
  EXPECT_EQ(again, FileHandle{2});
  EXPECT_EQ(handles.close_file(kInode, again), owes(kCheckin));
}

// A directory handle opened first and closed first must not end the state while the writer is
// still open, or the writer's check-in would be lost.
TEST(FileHandlesTest, DirectoryHandleOpenFirstDoesNotHideAFileHandlesCleanup) {
  FileHandles handles;
  const auto directory = handles.open_directory(kInode);
  const auto writer = handles.open_file(kInode, kWrite, CheckedOut::Yes);
  ASSERT_TRUE(handles.close_directory(kInode, directory).has_value());
  EXPECT_EQ(handles.close_file(kInode, writer), owes(kCheckin));
}

TEST(FileHandlesTest, ClosingTheLastDirectoryHandleKeepsOpenFileHandlesAndTheirDuties) {
  FileHandles handles;
  const auto writer = handles.open_file(kInode, kWrite, CheckedOut::Yes);
  const auto directory = handles.open_directory(kInode);
  // The rename mark is set while both kinds of handle are open, so it must survive the directory
  // close.
  handles.mark_silly_renamed(kInode, kUnlinked, DirectoryEntryName("5_1_2"));

  ASSERT_TRUE(handles.close_directory(kInode, directory).has_value());
  EXPECT_TRUE(handles.has_open_file_handles(kInode));
  EXPECT_EQ(handles.close_file(kInode, writer), owes(CloseFileCleanup{renamed(), true}));
  // close_file does not drop the state on its own, so numbering continues at 3 even though nothing
  // is open.
  EXPECT_EQ(handles.open_file(kInode, kRead, CheckedOut::No), FileHandle{3});
}

// Closing a handle twice is BadFileHandle. Closing the last directory handle drops the state by
// itself, unlike file closes, so snapshot lookups fail and the next open restarts at 1.
TEST(FileHandlesTest, ClosingTheLastHandleOfADirectoryEndsItsState) {
  FileHandles handles;
  const auto first = handles.open_directory(kInode);
  const auto second = handles.open_directory(kInode);
  ASSERT_TRUE(handles.close_directory(kInode, first).has_value());
  EXPECT_EQ(handles.close_directory(kInode, first),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
  ASSERT_TRUE(handles.close_directory(kInode, second).has_value());
  EXPECT_EQ(handles.close_directory(kInode, second),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
  EXPECT_EQ(handles.get_or_update_directory_snapshot(kInode, second, std::nullopt),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
  EXPECT_EQ(handles.open_directory(kInode), FileHandle{1});
}

// A file handle number passed to close_directory is refused, and the file handle stays open.
TEST(FileHandlesTest, CloseDirectoryOfAFileHandleIsABadHandle) {
  FileHandles handles;
  const auto file = handles.open_file(kInode, kRead, CheckedOut::No);
  EXPECT_EQ(handles.close_directory(kInode, file),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
  EXPECT_TRUE(handles.has_open_file_handles(kInode));
}

// Snapshots are kept per handle. A handle with none yields an empty shared pointer, and passing a
// snapshot stores it and returns it. Passing nullopt returns the stored one, and another directory
// handle of the same inode sees none.
TEST(FileHandlesTest, SnapshotBelongsToItsHandle) {
  FileHandles handles;
  const auto listing = handles.open_directory(kInode);
  const auto other = handles.open_directory(kInode);
  const auto file = handles.open_file(kInode, kRead, CheckedOut::No);

  EXPECT_EQ(handles.get_or_update_directory_snapshot(kInode, listing, std::nullopt),
            SharedDirectorySnapshot());
  const auto stored = handles.get_or_update_directory_snapshot(kInode, listing, snapshot_of(3));
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ((*stored)->entries.size(), 3U);
  EXPECT_EQ(handles.get_or_update_directory_snapshot(kInode, listing, std::nullopt), *stored);
  EXPECT_EQ(handles.get_or_update_directory_snapshot(kInode, other, std::nullopt), SharedDirectorySnapshot());

  // Replacing stores a new object; the shared pointer handed out earlier still holds its three
  // entries.
  const auto replaced = handles.get_or_update_directory_snapshot(kInode, listing, snapshot_of(1));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)->entries.size(), 1U);
  EXPECT_EQ((*stored)->entries.size(), 3U);  // a page being cut from the old one keeps it

  // A file handle and a known handle number under an inode without state are both BadFileHandle.
  EXPECT_EQ(handles.get_or_update_directory_snapshot(kInode, file, snapshot_of(1)),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
  EXPECT_EQ(handles.get_or_update_directory_snapshot(InodeIdV1{6}, listing, std::nullopt),
            std::unexpected(FileError(FileError::Kind::BadFileHandle)));
}

TEST(FileHandlesTest, HasOpenFileHandlesCountsFileHandlesOnly) {
  FileHandles handles;
  EXPECT_FALSE(handles.has_open_file_handles(kInode));
  handles.open_directory(kInode);
  // A directory handle alone does not count as an open file handle.
  EXPECT_FALSE(handles.has_open_file_handles(kInode));
  const auto file = handles.open_file(kInode, kRead, CheckedOut::No);
  EXPECT_TRUE(handles.has_open_file_handles(kInode));
  ASSERT_TRUE(handles.close_file(kInode, file).has_value());
  EXPECT_FALSE(handles.has_open_file_handles(kInode));
  EXPECT_FALSE(handles.remove_if_last_handle(kInode));  // the directory handle is still open
}

TEST(FileHandlesTest, MarkSillyRenamedReplacesAnEarlierMarkAndSkipsInodesWithoutState) {
  FileHandles handles;
  handles.mark_silly_renamed(kInode, kUnlinked, DirectoryEntryName("first"));
  // With no state for the inode the mark is dropped, so the table stays empty.
  EXPECT_EQ(debug(handles), "FileHandles { handles: {} }");

  const auto file = handles.open_file(kInode, kRead, CheckedOut::No);
  handles.mark_silly_renamed(kInode, kUnlinked, DirectoryEntryName("first"));
  // A later mark replaces the earlier one, so the cleanup names "5_1_2".
  handles.mark_silly_renamed(kInode, kUnlinked, DirectoryEntryName("5_1_2"));
  EXPECT_EQ(handles.close_file(kInode, file), owes(CloseFileCleanup{renamed(), false}));
}

TEST(FileHandlesTest, DebugForms) {
  FileHandles handles;
  handles.open_file(kInode, kWrite | kRead, CheckedOut::Yes);
  handles.open_directory(kInode);
  handles.mark_silly_renamed(kInode, kUnlinked, DirectoryEntryName("n"));
  // next_file_handle is 3 after two opens. The directory handle 2 shows None for its absent
  // snapshot, and file handle 1 shows mask 6.
  EXPECT_EQ(
      debug(handles),
      "FileHandles { handles: {InodeId(0x5): FileState { next_file_handle: 3, inode_type: NonDirectory, "
      "open_directories: {2: None}, open_file_handles: {1: 6}, pending_deletion: Renamed { "
      "parent_inode_id: InodeId(0x9), renamed_name: DirectoryEntryName(\"n\") }, "
      "should_checkin_on_last_write_close: true }} }");
  EXPECT_EQ(debug(FileHandle{7}), "FileHandle(7)");
  EXPECT_EQ(debug(HandleType::Directory), "Directory");
  EXPECT_EQ(debug(PendingDeletionState::not_removing()), "NotRemoving");
}

}  // namespace
}  // namespace ostrel_client::handles
