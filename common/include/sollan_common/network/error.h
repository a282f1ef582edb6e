#pragma once
// The error of every network operation.

#include <cstdint>
#include <string>
#include <utility>

namespace sollan_common::network {

// The error of every network operation. Its debug form is its only text form: the variant name with the
// payload text in parentheses, unquoted ("InputError(Invalid message count: 0)"), or "ConnectionClosed".
class NetworkError {
 public:
  enum class Kind : std::uint8_t {
    ConnectionFailed,
    TransferFailed,
    ConnectionClosed,
    InitializationError,
    InputError,
    InternalError,
    NoSuchLocation,
  };

  static NetworkError connection_failed(std::string text) {
    return {Kind::ConnectionFailed, std::move(text)};
  }
  static NetworkError transfer_failed(std::string text) { return {Kind::TransferFailed, std::move(text)}; }
  static NetworkError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static NetworkError initialization_error(std::string text) {
    return {Kind::InitializationError, std::move(text)};
  }
  static NetworkError input_error(std::string text) { return {Kind::InputError, std::move(text)}; }
  static NetworkError internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }
  static NetworkError no_such_location(std::string text) { return {Kind::NoSuchLocation, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text; empty for ConnectionClosed.
  const std::string& text() const { return text_; }
  // Failures to reach or keep a connection, which a retry on a fresh connection may cure.
  bool is_transient() const {
    return kind_ == Kind::ConnectionFailed || kind_ == Kind::TransferFailed ||
           kind_ == Kind::ConnectionClosed;
  }

  bool operator==(const NetworkError&) const = default;
  friend void debug_fmt(std::string& out, const NetworkError& error);

 private:
  NetworkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace sollan_common::network
