#include "ostrel_client/err.h"

#include <array>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::err {

namespace {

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

std::string_view FileError::kind_name(Kind kind) { return kind_names.at(static_cast<std::size_t>(kind)); }

FileError::FileError(Kind kind) : kind_(kind) {
  if (carries_text(kind)) sollan_common::panic("FileError::{} needs a text", kind_name(kind));
}

void debug_fmt(std::string& out, FileError::Kind kind) { out.append(FileError::kind_name(kind)); }

void debug_fmt(std::string& out, const FileError& error) {
  out.append(FileError::kind_name(error.kind()));
  if (FileError::carries_text(error.kind())) {
    out.push_back('(');
    sollan_common::debug::append_quoted(out, error.text());
    out.push_back(')');
  }
}

}  // namespace ostrel_client::err
