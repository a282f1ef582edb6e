/*
 * Names FileError kinds and turns failure statuses from the file protocol into FileErrors. A
 * kind's name is read from a fixed table indexed by the kind's numeric value, so the table's order
 * must follow the Kind enumeration. Some kinds carry a text. The plain constructor refuses those
 * kinds, and from_status builds them through server_error, user_error or connection_error instead.
 * Debug output prints the kind's name and, for text-carrying kinds, the quoted text in
 * parentheses.
 */
#include "ostrel_client/err.h"

#include <array>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_client::err {

namespace {

// The position in this table is the numeric value of Kind. A kind past the end makes at() throw
// std::out_of_range rather than read beyond the table.
constexpr std::array<std::string_view, 30> kind_names = {
    "Timeout",
    "ConnectionError",
    "ServerError",
    "UserError",
    "GenericFailure",
    "SystemError",
    "ControlServerNotRunning",
    "ControlServerGenerationMismatch",
    "InvalidArguments",
    "BadFileHandle",
    "StaleFileHandle",
    "NoSuchFile",
    "FileExists",
    "DelegationConflict",
    "InsufficientPermissions",
    "AttributeUpdateNotPermitted",
    "ReadOnly",
    "DirectoryModified",
    "DirectoryNotEmpty",
    "CannotReadNonFile",
    "NotDirectory",
    "IsADirectory",
    "TooManySymlinks",
    "ReadInconsistencyTryAgain",
    "FileSystemUnowned",
    "ImmutableSubtreeConflict",
    "NoSuchAttribute",
    "AttributeTooLong",
    "AttributeExists",
    "UnsupportedVersion",
};

}  // namespace

std::string_view FileError::kind_name(Kind kind) {
  return kind_names.at(static_cast<std::size_t>(kind));
}

FileError::FileError(Kind kind) : kind_(kind) {
  // A text-carrying kind built without its text stops the process here, so such kinds must go
  // through their named factories.
  if (carries_text(kind)) sollan_common::panic("FileError::{} needs a text", kind_name(kind));
}

// Most statuses map straight to a kind. NoEntry and FileNotFound both become NoSuchFile.
// ServerError, IoError, InodeLocked, SimultaneousMounts, NeedsReauth and CrcMismatch become
// text-carrying errors.
FileError FileError::from_status(file_protocol::ResponseStatus status) {
  using enum file_protocol::ResponseStatus;
  switch (status) {
    case InvalidRequest:
      return Kind::InvalidArguments;
    case ServerError:
      return server_error("Server error: SERVER_ERROR");
    case IoError:
      return server_error("IO Error: \"IO_ERROR\"");
    case Timeout:
      return Kind::Timeout;
    case PermissionDenied:
      return Kind::InsufficientPermissions;
    case NoEntry:
    case FileNotFound:
      return Kind::NoSuchFile;
    case FileExists:
      return Kind::FileExists;
    case NotDirectory:
      return Kind::NotDirectory;
    case IsDirectory:
      return Kind::IsADirectory;
    case NotEmpty:
      return Kind::DirectoryNotEmpty;
    case InodeLocked:
      return user_error("Inode locked");
    case DirectoryModified:
      return Kind::DirectoryModified;
    case NoSuchXattr:
      return Kind::NoSuchAttribute;
    case XattrInvalid:
      return Kind::AttributeTooLong;
    case UnsupportedVersion:
      // Besides returning the kind, this logs the installer command so the user can see how to
      // upgrade.
      OSTREL_LOG_ERROR(
          "ostrel_client::err",
          "Client version is not supported by the server. Please install a newer version of the Ostrel "
          "client by running: curl -fsSL {} | sh",
          CLIENT_INSTALLER);
      return Kind::UnsupportedVersion;
    case SimultaneousMounts:
      return server_error("Simultaneous mounts");
    case NeedsReauth:
      return server_error("Reauthentication required");
    case InodeDelegationUnavailable:
      return Kind::DelegationConflict;
    case FilesystemUnowned:
      return Kind::FileSystemUnowned;
    case CrcMismatch:
      return connection_error("CRC mismatch");
    case ImmutableSubtreeConflict:
      return Kind::ImmutableSubtreeConflict;
    // Only failure statuses may reach this function. Any other status panics with its numeric
    // value.
    default:
      sollan_common::panic("FileError::from_status called with a status that is not a failure: {}",
                           static_cast<int>(status));
  }
}

void debug_fmt(std::string& out, FileError::Kind kind) {
  out.append(FileError::kind_name(kind));
}

void debug_fmt(std::string& out, const FileError& error) {
  out.append(FileError::kind_name(error.kind()));
  // Only kinds that carry a text get the parenthesised, quoted text appended.
  if (FileError::carries_text(error.kind())) {
    out.push_back('(');
    sollan_common::debug::append_quoted(out, error.text());
    out.push_back(')');
  }
}

}  // namespace ostrel_client::err
