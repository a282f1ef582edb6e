#pragma once
// What every part of the network transport shares: the error of every network operation, the ids of
// request batches and of locations, and the outcome of a request that did not fail.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "sollan_common/debug.h"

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

// Names one request batch on one connection; the answering frame carries the same id.
struct NetworkRequestId {
  std::uint64_t value = 0;
  auto operator<=>(const NetworkRequestId&) const = default;
  friend void debug_fmt(std::string& out, NetworkRequestId id) {
    fmt::format_to(std::back_inserter(out), "NetworkRequestId({})", id.value);
  }
};

// A destination the client can send to; 0 is the disk's primary data endpoint.
struct NetworkLocationId {
  std::uint64_t value = 0;
  auto operator<=>(const NetworkLocationId&) const = default;
  friend void debug_fmt(std::string& out, NetworkLocationId id) {
    fmt::format_to(std::back_inserter(out), "NetworkLocationId({})", id.value);
  }
};

// The outcome of a request that did not fail: the answering frame's messages, or no answer at all.
template <class Batch>
struct Received {
  Batch messages;
  NetworkRequestId request_id;
  friend void debug_fmt(std::string& out, const Received& value) {
    debug::TupleWriter(out, "Received").field(value.messages).field(value.request_id).finish();
  }
};

struct Unanswered {
  NetworkRequestId request_id;
  friend void debug_fmt(std::string& out, const Unanswered& value) {
    debug::TupleWriter(out, "Unanswered").field(value.request_id).finish();
  }
};

template <class Batch>
using Response = std::variant<Received<Batch>, Unanswered>;

template <class Batch>
NetworkRequestId request_id_of(const Response<Batch>& response) {
  return std::visit([](const auto& outcome) { return outcome.request_id; }, response);
}

}  // namespace sollan_common::network

// Display forms equal the debug forms.
template <>
struct fmt::formatter<sollan_common::network::NetworkRequestId> : fmt::formatter<std::string_view> {
  auto format(sollan_common::network::NetworkRequestId id, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "NetworkRequestId({})", id.value);
  }
};

template <>
struct fmt::formatter<sollan_common::network::NetworkLocationId> : fmt::formatter<std::string_view> {
  auto format(sollan_common::network::NetworkLocationId id, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "NetworkLocationId({})", id.value);
  }
};
