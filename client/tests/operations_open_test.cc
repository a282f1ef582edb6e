// Open-file and directory handles against the in-memory file server: handle numbers, the checkout of a
// write open and the checkin at the release of its last writing handle, permission and type refusals,
// and the errors of releasing and closing.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using delegation::DelegationState;
using err::FileError;
using handles::FileHandle;
using ostrel_test_support::run;
using ostrel_test_support::run_on;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;

constexpr RequestKind kCheckout = file_protocol::RequestOperation::kCheckoutInodeSubtree;
constexpr RequestKind kCheckin = file_protocol::RequestOperation::kCheckinInodeSubtree;
// Not the owner (uid 0) of the seeded inodes: mode 0644 lets it read, not write.
const sollan_common::types::UnixUserV1 kOther{1000, 100};
// The permission bits of the open mask. open_file takes read (4), write (2) and execute (1) and
// refuses any other bit.
constexpr std::uint16_t kRead = 4;
constexpr std::uint16_t kWrite = 2;
constexpr std::uint64_t kDirectory = 10;
constexpr std::uint64_t kFile = 11;

// Returned whenever a handle number or inode has no open state that can take the request.
const FileError kBadFileHandle(FileError::Kind::BadFileHandle);

struct OpenWorld : FileSystemWorld {
  OpenWorld() {
    // Directory 10 holds the file f (inode 11). The server seeds both as owned by uid 0 with mode
    // 0644, so kOther may read f but not write it.
    files.add_directory(1, "d", kDirectory);
    files.add_file(kDirectory, "f", kFile, "data");
  }
  std::expected<OpenedFile, FileError> open(
      std::uint64_t inode, std::uint16_t mask,
      std::optional<sollan_common::types::UnixUserV1> caller = std::nullopt) {
    // The second field of OpenedFile tells whether this open checked the inode out. Only that open
    // owes the checkin at release.
    return run(fs.open_file(id(inode), mask, caller));
  }
  // A release may check in, which syncs on the scheduler's runtime.
  std::expected<void, FileError> release(std::uint64_t inode, std::uint64_t handle) {
    return run_on(runtime, fs.release_file(id(inode), FileHandle{handle}, std::nullopt));
  }
};

TEST(OpenFile, AReadOpenNeedsNoDelegationAndHandlesCountFromOne) {
  OpenWorld world;
  // Handle numbers are counted per inode, and read opens never check out, whoever the caller is.
  EXPECT_EQ(world.open(kFile, kRead, kOther), (OpenedFile{FileHandle{1}, false}));
  EXPECT_EQ(world.open(kFile, kRead), (OpenedFile{FileHandle{2}, false}));
  EXPECT_EQ(world.requests(kCheckout), 0u);
  ASSERT_TRUE(world.release(kFile, 1));
  ASSERT_TRUE(world.release(kFile, 2));
  // Releasing every handle drops the inode's open state, so numbering starts again at 1.
  EXPECT_EQ(world.open(kFile, kRead), (OpenedFile{FileHandle{1}, false})) << "a new state starts again";
}

TEST(OpenFile, AWriteOpenChecksOutAndTheLastWritersReleaseChecksIn) {
  OpenWorld world;
  // The first write open checks out and is marked as owing the checkin. Later write opens are
  // covered by the active delegation and report false.
  EXPECT_EQ(world.open(kFile, kWrite | kRead), (OpenedFile{FileHandle{1}, true}));
  EXPECT_EQ(world.state(kFile), DelegationState::Active);
  EXPECT_EQ(world.requests(kCheckout), 1u);
  EXPECT_EQ(world.open(kFile, kWrite), (OpenedFile{FileHandle{2}, false})) << "covered now";
  EXPECT_EQ(world.open(kFile, kRead), (OpenedFile{FileHandle{3}, false}));

  ASSERT_TRUE(world.release(kFile, 3));
  ASSERT_TRUE(world.release(kFile, 1));
  // Read handle 3 and the write handle that checked out have been released. Write handle 2 still
  // keeps the delegation, because the checkin waits for the last writing handle, whichever one
  // checked out.
  EXPECT_EQ(world.requests(kCheckin), 0u) << "a writer is still open";
  EXPECT_EQ(world.state(kFile), DelegationState::Active);

  ASSERT_TRUE(world.release(kFile, 2));
  EXPECT_EQ(world.requests(kCheckin), 1u);
  EXPECT_EQ(world.state(kFile), std::nullopt);
  EXPECT_FALSE(world.fs.handles().has_open_file_handles(id(kFile)));
  // After the checkin the state is gone, so a repeated release is refused as a bad handle.
  EXPECT_EQ(world.release(kFile, 2), std::unexpected(kBadFileHandle)) << "the state is gone";
}

TEST(OpenFile, AWriteOpenUnderAHeldDelegationOwesNoCheckin) {
  OpenWorld world;
  // Checking out the parent directory makes the file's write open covered. The open therefore
  // neither checks out nor owes a checkin, and the directory's delegation outlives the release.
  ASSERT_TRUE(run(world.fs.checkout(id(kDirectory), CheckoutForce::Normal, std::nullopt)));
  EXPECT_EQ(world.open(kFile, kWrite), (OpenedFile{FileHandle{1}, false}));
  ASSERT_TRUE(world.release(kFile, 1));
  EXPECT_EQ(world.requests(kCheckin), 0u);
  EXPECT_EQ(world.state(kDirectory), DelegationState::Active);
}

TEST(OpenFile, ACallerWhoMayNotWriteNeitherChecksOutNorGetsAHandle) {
  OpenWorld world;
  // The permission check comes before the checkout. A refused write open leaves no delegation
  // state, no request and no handle.
  EXPECT_EQ(world.open(kFile, kWrite, kOther),
            std::unexpected(FileError(FileError::Kind::InsufficientPermissions)));
  EXPECT_EQ(world.requests(kCheckout), 0u);
  EXPECT_EQ(world.state(kFile), std::nullopt);
  EXPECT_FALSE(world.fs.handles().has_open_file_handles(id(kFile)));
}

TEST(OpenFile, FailuresLeaveNoHandle) {
  OpenWorld world;
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    // Client 2 holds the file's checkout on the server, so this client's write open fails with
    // DelegationConflict.
    ASSERT_EQ(model.checkout(2, kFile, false), file_protocol::Ok);  // another client's
  });
  EXPECT_EQ(world.open(kFile, kWrite), std::unexpected(FileError(FileError::Kind::DelegationConflict)));
  EXPECT_EQ(world.open(404, kRead), std::unexpected(FileError(FileError::Kind::NoSuchFile)));
  EXPECT_EQ(world.open(kFile, 8), std::unexpected(FileError(FileError::Kind::InvalidArguments)))
      << "only read, write and execute bits";
  // None of the failed opens created state, so even handle 1 is unknown.
  EXPECT_EQ(world.release(kFile, 1), std::unexpected(kBadFileHandle));
}

TEST(ReleaseFile, AnUnknownHandleNumberClosesNothingAndSucceeds) {
  OpenWorld world;
  ASSERT_TRUE(world.open(kFile, kWrite));
  // Unlike 765, the inode has open state here. An unknown number within it succeeds, closes
  // nothing, and leaves the write handle and its checkin owed.
  EXPECT_TRUE(world.release(kFile, 7));
  EXPECT_TRUE(world.fs.handles().has_open_file_handles(id(kFile)));
  EXPECT_EQ(world.requests(kCheckin), 0u);
}

TEST(ReleaseFile, AFailedCheckinKeepsTheStateAndTheNextReleaseTriesAgain) {
  OpenWorld world;
  ASSERT_EQ(world.open(kFile, kWrite), (OpenedFile{FileHandle{1}, true}));
  world.files.fail_next(kCheckin, file_protocol::PermissionDenied);
  LogCapture log;

  // The checkin's PermissionDenied is returned as InsufficientPermissions and logged. The handle
  // is still gone.
  EXPECT_EQ(world.release(kFile, 1), std::unexpected(FileError(FileError::Kind::InsufficientPermissions)));
  EXPECT_TRUE(log.contains("Failed to checkin: InsufficientPermissions"))
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(world.state(kFile), DelegationState::Active) << "the server still holds it";

  // Handle numbering continued at 2 and no new checkout was made: the state, with its owed
  // checkin, outlived the failed release.
  EXPECT_EQ(world.open(kFile, kWrite), (OpenedFile{FileHandle{2}, false})) << "the inode's state stayed";
  ASSERT_TRUE(world.release(kFile, 2));
  // The release of handle 2 retries the checkin, so the total number of checkins is 2.
  EXPECT_EQ(world.requests(kCheckin), 2u);
  EXPECT_EQ(world.state(kFile), std::nullopt);
}

TEST(OpenDirectory, GivesHandlesAfterTheReadCheck) {
  OpenWorld world;
  // Directory handles need read permission, which mode 0644 gives kOther. They are numbered per
  // inode from 1, as file handles are.
  EXPECT_EQ(run(world.fs.open_directory(id(kDirectory), kOther)), FileHandle{1});
  EXPECT_EQ(run(world.fs.open_directory(id(kDirectory), std::nullopt)), FileHandle{2});

  world.files.add_directory(1, "private", 12);
  // unchecked edits the attributes in the server model directly, making directory 12 private
  // (0700, owner uid 0). kOther then lacks read permission.
  world.files.edit(
      [](ostrel_test_support::DiskModel& model) { model.unchecked(12)->attributes.set_mode(0700); });
  EXPECT_EQ(run(world.fs.open_directory(id(12), kOther)),
            std::unexpected(FileError(FileError::Kind::InsufficientPermissions)));
  EXPECT_EQ(run(world.fs.open_directory(id(404), kOther)),
            std::unexpected(FileError(FileError::Kind::NoSuchFile)));
}

TEST(OpenDirectory, AnythingButADirectoryIsRefused) {
  OpenWorld world;
  ASSERT_TRUE(world.open(kFile, kRead));
  EXPECT_EQ(run(world.fs.open_directory(id(kFile), std::nullopt)),
            std::unexpected(FileError(FileError::Kind::NotDirectory)));
  // Handle 1 is the read handle opened on the first line. The refused open_directory consumed no
  // number, so the next file open gets 2.
  EXPECT_EQ(world.open(kFile, kRead), (OpenedFile{FileHandle{2}, false})) << "no number was taken";
}

TEST(CloseDirectory, ClosingTheLastDirectoryHandleKeepsTheFileHandlesDuties) {
  OpenWorld world;
  // A directory opened for writing checks its delegation out; its directory handle comes and goes first.
  ASSERT_EQ(world.open(kDirectory, kWrite), (OpenedFile{FileHandle{1}, true}));
  const auto directory = run(world.fs.open_directory(id(kDirectory), std::nullopt));
  ASSERT_EQ(directory, FileHandle{2});
  // close_directory accepts only directory handles. Passing the file handle's number is refused,
  // and the file handle stays open.
  EXPECT_EQ(world.fs.close_directory(id(kDirectory), FileHandle{1}), std::unexpected(kBadFileHandle))
      << "a file handle";
  EXPECT_TRUE(world.fs.close_directory(id(kDirectory), *directory));
  EXPECT_EQ(world.fs.close_directory(id(kDirectory), *directory), std::unexpected(kBadFileHandle));

  ASSERT_TRUE(world.release(kDirectory, 1));
  // Closing the directory handle did not remove the inode's state. The release of write handle 1
  // still checked in, and afterwards no handle of inode 10 is known.
  EXPECT_EQ(world.requests(kCheckin), 1u) << "the write handle's checkin was still owed";
  EXPECT_EQ(world.fs.close_directory(id(kDirectory), *directory), std::unexpected(kBadFileHandle));
  EXPECT_EQ(world.fs.close_directory(id(99), FileHandle{1}), std::unexpected(kBadFileHandle));
}

}  // namespace
}  // namespace ostrel_client::operations
