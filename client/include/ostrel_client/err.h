#pragma once
// `FileError`, the one error of the client library: every service request, cache and file-system operation
// reports its failures as one. Its debug form is the message a JavaScript caller sees, so the texts are
// fixed. A plain value: copied or moved with its text, never shared.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace file_protocol {
enum ResponseStatus : int;
}

namespace ostrel_client::err {

// Where users get a client that the service supports.
inline constexpr std::string_view CLIENT_INSTALLER = "https://get.ostrel.cloud/install.sh";

class FileError {
 public:
  // Numbered as the alternatives are; ConnectionError to SystemError carry a text, the others nothing.
  enum class Kind : std::uint8_t {
    Timeout,
    ConnectionError,
    ServerError,
    UserError,
    GenericFailure,
    SystemError,
    ControlServerNotRunning,
    ControlServerGenerationMismatch,
    InvalidArguments,
    BadFileHandle,
    StaleFileHandle,
    NoSuchFile,
    FileExists,
    DelegationConflict,
    InsufficientPermissions,
    AttributeUpdateNotPermitted,
    ReadOnly,
    DirectoryModified,
    DirectoryNotEmpty,
    CannotReadNonFile,
    NotDirectory,
    IsADirectory,
    TooManySymlinks,
    ReadInconsistencyTryAgain,
    FileSystemUnowned,
    ImmutableSubtreeConflict,
    NoSuchAttribute,
    AttributeTooLong,
    AttributeExists,
    UnsupportedVersion,
  };

  static constexpr bool carries_text(Kind kind) {
    return kind >= Kind::ConnectionError && kind <= Kind::SystemError;
  }
  static std::string_view kind_name(Kind kind);

  // A variant without text; naming one that carries a text panics (use the factories below).
  FileError(
      Kind kind);  // NOLINT(google-explicit-constructor): `return FileError::Kind::NoSuchFile` reads well

  static FileError connection_error(std::string text) {
    return FileError(Kind::ConnectionError, std::move(text));
  }
  static FileError server_error(std::string text) { return FileError(Kind::ServerError, std::move(text)); }
  static FileError user_error(std::string text) { return FileError(Kind::UserError, std::move(text)); }
  static FileError generic_failure(std::string text) {
    return FileError(Kind::GenericFailure, std::move(text));
  }
  static FileError system_error(std::string text) { return FileError(Kind::SystemError, std::move(text)); }

  // The error a failure status of a response stands for. Callers handle Ok themselves: passing it, or a
  // number outside the enumeration, panics.
  static FileError from_status(file_protocol::ResponseStatus status);

  Kind kind() const { return kind_; }
  // The carried text; empty for a variant without one.
  const std::string& text() const { return text_; }

  bool operator==(const FileError&) const = default;

 private:
  FileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// `NoSuchFile`, or `ServerError("text")` with the text quoted and escaped.
void debug_fmt(std::string& out, const FileError& error);
void debug_fmt(std::string& out, FileError::Kind kind);

}  // namespace ostrel_client::err
