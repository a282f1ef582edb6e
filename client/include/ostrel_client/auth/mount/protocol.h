#pragma once
// The mount server's JSON exchange as data: the request a client sends (`EndpointRequest`), the answer line
// it reads back (`EndpointData` with its read endpoints), the failure an error answer stands for, and the
// order in which read endpoints are used. No I/O here: the exchange is exchange.h.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/datetime.h"

namespace ostrel_client::auth {

// Where users learn how disk access is granted; named in authentication failures.
inline constexpr std::string_view DISK_USERS_DOCUMENTATION = "https://docs.ostrel.cloud/concepts/disk-users";

// The failure of an exchange; the text is meant for the user.
struct AuthenticationResult {
  enum class Kind : std::uint8_t { Permanent, Retryable };
  Kind kind;
  std::string text;

  static AuthenticationResult permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
  static AuthenticationResult retryable(std::string text) { return {Kind::Retryable, std::move(text)}; }
  bool operator==(const AuthenticationResult&) const = default;
};
// Permanent("text") / Retryable("text").
void debug_fmt(std::string& out, const AuthenticationResult& result);

// One read endpoint, kept as the server wrote it.
struct EndpointInfo {
  std::string endpoint;
  std::string endpoint_port;
  std::string endpoint_server_name;
  bool operator==(const EndpointInfo&) const = default;
};
void debug_fmt(std::string& out, const EndpointInfo& info);

// The request of one exchange. Its JSON form has exactly these keys in this order, `Region` only when set.
struct EndpointRequest {
  std::string file_system_id;
  std::string authentication_strategy;
  std::string authentication_token;
  std::optional<std::string> region;
  bool enable_leaderless_reads = false;
  bool is_first_mount = false;
};
// Compact JSON, no terminator. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> serialize_endpoint_request(const EndpointRequest& request);

// The answer of one exchange, as read; `read_endpoints` is empty when the key was absent or null.
struct EndpointData {
  bool ok = false;
  std::optional<std::string> error;
  std::uint32_t error_code = 0;
  std::string username;
  std::string file_system_id;
  std::string endpoint;
  std::string endpoint_port;
  std::string endpoint_server_name;
  datetime::UtcDateTime expiry;
  std::string signature;
  std::vector<EndpointInfo> read_endpoints;
};
// Reads one answer. Keys may come in any order and unknown keys are ignored; a missing required key, a value
// of the wrong JSON type and a key given twice are errors. Error texts never quote the input.
std::expected<EndpointData, std::string> parse_endpoint_data(std::string_view line);

// The reading of `Expiry`: a string; "" is the epoch, anything else an RFC 3339 date-time in UTC.
std::expected<datetime::UtcDateTime, std::string> deserialize_maybe_datetime(std::string_view text);

// The failure an error answer stands for. `strategy` is "token" or "awssts"; `caller_identity` names the
// IAM role in the authentication-failed text.
AuthenticationResult map_error_code_to_authentication_result(
    std::uint32_t code, std::string_view message, std::string_view strategy,
    const std::optional<std::string>& caller_identity);

// Read endpoints on the primary endpoint's address first; the others by address text, bytewise; stable.
void sort_read_endpoints(std::vector<EndpointInfo>& endpoints, std::string_view primary);

}  // namespace ostrel_client::auth
