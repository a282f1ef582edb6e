/*
 * Checks FileError's debug rendering, its construction rules, equality, and the mapping from
 * protocol response statuses. Kinds that carry text render as Kind("text") with escapes. Other
 * kinds render as the bare kind name, and building a text-carrying kind without its text panics.
 * from_status turns each failure status into a FileError and logs one error line for every
 * UnsupportedVersion it converts. It panics on Ok and on a status past the mapped range.
 */
#include "ostrel_client/err.h"

#include <gtest/gtest.h>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_client::err {
namespace {

using sollan_common::debug::debug;
using Kind = FileError::Kind;

TEST(FileError, DebugFormOfEveryVariant) {
  const struct {
    FileError error;
    std::string expected;
  } cases[] = {
      {Kind::Timeout, "Timeout"},
      {FileError::connection_error("CRC mismatch"), R"(ConnectionError("CRC mismatch"))"},
      {FileError::server_error("Simultaneous mounts"), R"(ServerError("Simultaneous mounts"))"},
      {FileError::user_error("Inode locked"), R"(UserError("Inode locked"))"},
      {FileError::generic_failure("a\"b\\c\n\t\r"), R"(GenericFailure("a\"b\\c\n\t\r"))"},
      {FileError::system_error(std::string("nul\0\x01", 5)), R"(SystemError("nul\0\u{1}"))"},
      {FileError::server_error(""), R"(ServerError(""))"},
      {Kind::ControlServerNotRunning, "ControlServerNotRunning"},
      {Kind::ControlServerGenerationMismatch, "ControlServerGenerationMismatch"},
      {Kind::InvalidArguments, "InvalidArguments"},
      {Kind::BadFileHandle, "BadFileHandle"},
      {Kind::StaleFileHandle, "StaleFileHandle"},
      {Kind::NoSuchFile, "NoSuchFile"},
      {Kind::FileExists, "FileExists"},
      {Kind::DelegationConflict, "DelegationConflict"},
      {Kind::InsufficientPermissions, "InsufficientPermissions"},
      {Kind::AttributeUpdateNotPermitted, "AttributeUpdateNotPermitted"},
      {Kind::ReadOnly, "ReadOnly"},
      {Kind::DirectoryModified, "DirectoryModified"},
      {Kind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {Kind::CannotReadNonFile, "CannotReadNonFile"},
      {Kind::NotDirectory, "NotDirectory"},
      {Kind::IsADirectory, "IsADirectory"},
      {Kind::TooManySymlinks, "TooManySymlinks"},
      {Kind::ReadInconsistencyTryAgain, "ReadInconsistencyTryAgain"},
      {Kind::FileSystemUnowned, "FileSystemUnowned"},
      {Kind::ImmutableSubtreeConflict, "ImmutableSubtreeConflict"},
      {Kind::NoSuchAttribute, "NoSuchAttribute"},
      {Kind::AttributeTooLong, "AttributeTooLong"},
      {Kind::AttributeExists, "AttributeExists"},
      {Kind::UnsupportedVersion, "UnsupportedVersion"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.error), c.expected);
}

// carries_text tells which kinds need text. Building one of those from the bare kind throws Panic
// instead of producing a textless error.
TEST(FileError, TextVariantsNeedTheirText) {
  for (auto kind :
       {Kind::ConnectionError, Kind::ServerError, Kind::UserError, Kind::GenericFailure, Kind::SystemError}) {
    EXPECT_TRUE(FileError::carries_text(kind));
    EXPECT_THROW(FileError{kind}, sollan_common::Panic);
  }
  EXPECT_FALSE(FileError::carries_text(Kind::Timeout));
  EXPECT_FALSE(FileError::carries_text(Kind::ControlServerNotRunning));
}

// Equality compares both kind and text, so equal text under different kinds still differs, and so
// does one kind with different text.
TEST(FileError, ComparesKindAndText) {
  EXPECT_EQ(FileError::server_error("x"), FileError::server_error("x"));
  EXPECT_NE(FileError::server_error("x"), FileError::server_error("y"));
  EXPECT_NE(FileError::server_error("x"), FileError::user_error("x"));
  EXPECT_EQ(FileError(Kind::NoSuchFile), FileError(Kind::NoSuchFile));
}

// Statuses 1 through 22 are each mapped. 6 and 8 both give NoSuchFile, and several statuses become
// ServerError or UserError with fixed text, so a FileError does not identify its status. The
// status is streamed into each failure message to name the failing row.
TEST(FileError, FromStatusMapsEveryFailureStatus) {
  const std::pair<int, std::string> cases[] = {
      {1, "InvalidArguments"},
      {2, R"(ServerError("Server error: SERVER_ERROR"))"},
      {3, R"(ServerError("IO Error: \"IO_ERROR\""))"},
      {4, "Timeout"},
      {5, "InsufficientPermissions"},
      {6, "NoSuchFile"},
      {7, "FileExists"},
      {8, "NoSuchFile"},
      {9, "NotDirectory"},
      {10, "IsADirectory"},
      {11, "DirectoryNotEmpty"},
      {12, R"(UserError("Inode locked"))"},
      {13, "DirectoryModified"},
      {14, "NoSuchAttribute"},
      {15, "AttributeTooLong"},
      {16, "UnsupportedVersion"},
      {17, R"(ServerError("Simultaneous mounts"))"},
      {18, R"(ServerError("Reauthentication required"))"},
      {19, "DelegationConflict"},
      {20, "FileSystemUnowned"},
      {21, R"(ConnectionError("CRC mismatch"))"},
      {22, "ImmutableSubtreeConflict"},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(debug(FileError::from_status(static_cast<file_protocol::ResponseStatus>(status))), expected)
        << status;
  }
  // The IoError text holds literal quotes, which the debug form in the table shows escaped.
  EXPECT_EQ(FileError::from_status(file_protocol::IoError).text(), "IO Error: \"IO_ERROR\"");
}

// The NoEntry conversion in between logs nothing. Exactly two identical Error lines are expected,
// one per UnsupportedVersion call, so repeats are neither suppressed nor merged.
TEST(FileError, UnsupportedVersionLogsOneErrorLinePerCall) {
  sollan_common::log::LogCapture log;
  (void)FileError::from_status(file_protocol::UnsupportedVersion);
  (void)FileError::from_status(file_protocol::NoEntry);
  (void)FileError::from_status(file_protocol::UnsupportedVersion);
  const sollan_common::log::LogCapture::Line line{
      sollan_common::log::Level::Error, "ostrel_client::err",
      "Client version is not supported by the server. Please install a newer version of the Ostrel client by "
      "running: curl -fsSL https://get.ostrel.cloud/install.sh | sh"};
  EXPECT_EQ(log.lines(), (std::vector{line, line}));
}

// Ok and 23, the first value past the mapped range, both panic rather than yield an error.
TEST(FileError, FromStatusRefusesWhatIsNoFailure) {
  EXPECT_THROW((void)FileError::from_status(file_protocol::Ok), sollan_common::Panic);
  EXPECT_THROW((void)FileError::from_status(static_cast<file_protocol::ResponseStatus>(23)),
               sollan_common::Panic);
}

}  // namespace
}  // namespace ostrel_client::err
