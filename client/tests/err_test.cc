#include "ostrel_client/err.h"

#include <gtest/gtest.h>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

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

TEST(FileError, TextVariantsNeedTheirText) {
  for (auto kind : {Kind::ConnectionError, Kind::ServerError, Kind::UserError, Kind::GenericFailure, Kind::SystemError}) {
    EXPECT_TRUE(FileError::carries_text(kind));
    EXPECT_THROW(FileError{kind}, sollan_common::Panic);
  }
  EXPECT_FALSE(FileError::carries_text(Kind::Timeout));
  EXPECT_FALSE(FileError::carries_text(Kind::ControlServerNotRunning));
}

TEST(FileError, ComparesKindAndText) {
  EXPECT_EQ(FileError::server_error("x"), FileError::server_error("x"));
  EXPECT_NE(FileError::server_error("x"), FileError::server_error("y"));
  EXPECT_NE(FileError::server_error("x"), FileError::user_error("x"));
  EXPECT_EQ(FileError(Kind::NoSuchFile), FileError(Kind::NoSuchFile));
}

}  // namespace
}  // namespace ostrel_client::err
