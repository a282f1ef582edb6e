// The JSON of the mount-server exchange and the reading of its answer, without any I/O.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "ostrel_client/auth/mount/protocol.h"
#include "sollan_common/debug.h"

namespace ostrel_client::auth {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns an EndpointRequest into JSON text and reads the server's answer line into EndpointData
// under strict rules: the line must be one JSON object with no key repeated inside any object.
// Required fields must be present with their JSON types, and optional ones absent or null. Parse
// errors are stripped of answer bytes before they travel as error strings. The other helpers serve
// the exchange's validation: reading RFC 3339 UTC times, turning server error codes into permanent
// or retryable AuthenticationResult text, and ordering read endpoints with the primary first.
void debug_fmt(std::string& out, const AuthenticationResult& result) {
  sollan_common::debug::TupleWriter(
      out, result.kind == AuthenticationResult::Kind::Permanent ? "Permanent" : "Retryable")
      .field(result.text)
      .finish();
}

void debug_fmt(std::string& out, const EndpointInfo& info) {
  sollan_common::debug::StructWriter(out, "EndpointInfo")
      .field("endpoint", info.endpoint)
      .field("endpoint_port", info.endpoint_port)
      .field("endpoint_server_name", info.endpoint_server_name)
      .finish();
}

// ordered_json keeps insertion order, so keys go out in the order written here, and Region appears
// only when set. dump throws when a string is not valid UTF-8, and that message becomes the error.
std::expected<std::string, std::string> serialize_endpoint_request(const EndpointRequest& request) {
  ordered_json object = ordered_json::object();
  object["FileSystemId"] = request.file_system_id;
  object["AuthenticationStrategy"] = request.authentication_strategy;
  object["AuthenticationToken"] = request.authentication_token;
  if (request.region) object["Region"] = *request.region;
  object["EnableLeaderlessReads"] = request.enable_leaderless_reads;
  object["IsFirstMount"] = request.is_first_mount;
  try {
    return object.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// The reader's message without its "[json.exception...]" prefix and without the "last read" excerpt, which
// would copy bytes of the (secret) answer into the error.
std::string redacted_parse_error(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    // Without a "] " the prefix is left whole rather than cut at an unknown point.
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (const auto excerpt = text.find("; last read: "); excerpt != std::string_view::npos)
    text = text.substr(0, excerpt);
  return std::string(text);
}

// Field access of one JSON object with the record's rules: a required key must be present, each value must
// have the expected JSON type, other keys are ignored.
class ObjectReader {
 public:
  // Holds only a reference, so the parsed JSON must outlive the reader.
  explicit ObjectReader(const json& object) : object_(object) {}

  std::expected<std::string, std::string> string(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(fmt::format("missing field `{}`", key));
    // A present null counts as a wrong type here, unlike in optional().
    if (!(*value)->is_string()) return std::unexpected(type_error(key, "a string"));
    return (*value)->get<std::string>();
  }

  // Checks presence only; the caller checks the type, as done for Ok.
  std::expected<const json*, std::string> required(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(fmt::format("missing field `{}`", key));
    return *value;
  }

  // Absent and null both give none.
  const json* optional(std::string_view key) const {
    auto value = find(key);
    if (!value || (*value)->is_null()) return nullptr;
    return *value;
  }

  static std::string type_error(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for field `{}`: expected {}", key, expected);
  }

 private:
  // The pointer points into object_ and stays valid as long as the parsed JSON does.
  std::optional<const json*> find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return std::nullopt;
    return &*it;
  }
  const json& object_;
};

std::expected<EndpointInfo, std::string> read_endpoint_info(const json& value) {
  // The message names ReadEndpoints because a non-object entry means the array holds something
  // other than objects.
  if (!value.is_object())
    return std::unexpected(ObjectReader::type_error("ReadEndpoints", "an array of objects"));
  ObjectReader fields(value);
  auto endpoint = fields.string("Endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto port = fields.string("EndpointPort");
  if (!port) return std::unexpected(port.error());
  auto server_name = fields.string("EndpointServerName");
  if (!server_name) return std::unexpected(server_name.error());
  return EndpointInfo{std::move(*endpoint), std::move(*port), std::move(*server_name)};
}

// Parses while refusing any object that names a key twice; the reader itself would keep the last value.
std::expected<json, std::string> parse_without_duplicate_keys(std::string_view line) {
  // One set of seen keys per object being parsed, innermost last. The same key in sibling or
  // nested objects is therefore allowed; only a repeat within one object counts.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // At a key event parsed holds the key as a string; only the first repeat found is
        // reported.
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the check leaves the parse result unchanged.
    return true;
  };
  try {
    json parsed = json::parse(line.begin(), line.end(), callback);
    // A syntax error throws and is reported instead of any duplicate seen before it.
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return parsed;
  } catch (const json::exception& e) {
    return std::unexpected(redacted_parse_error(e));
  }
}

}  // namespace

std::expected<EndpointData, std::string> parse_endpoint_data(std::string_view line) {
  auto parsed = parse_without_duplicate_keys(line);
  if (!parsed) return std::unexpected(parsed.error());
  // Valid JSON that is an array, string, number or literal is refused here.
  if (!parsed->is_object()) return std::unexpected("invalid type: expected an object");
  ObjectReader fields(*parsed);
  EndpointData data;

  auto ok = fields.required("Ok");
  if (!ok) return std::unexpected(ok.error());
  if (!(*ok)->is_boolean()) return std::unexpected(ObjectReader::type_error("Ok", "a boolean"));
  data.ok = (*ok)->get<bool>();

  // Error and ErrorCode may be absent or null, and then keep EndpointData's defaults.
  if (const json* error = fields.optional("Error")) {
    if (!error->is_string()) return std::unexpected(ObjectReader::type_error("Error", "a string or null"));
    data.error = error->get<std::string>();
  }
  if (const json* code = fields.optional("ErrorCode")) {
    // Negative numbers and fractions fail is_number_unsigned. The range check runs before the
    // narrowing read, so 4294967296 is refused rather than becoming 0.
    if (!code->is_number_unsigned() ||
        code->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ObjectReader::type_error("ErrorCode", "an unsigned 32-bit number"));
    }
    data.error_code = code->get<std::uint32_t>();
  }

  // These six strings are required in every answer, including those with Ok false, and each must
  // be a JSON string.
  const struct {
    std::string_view key;
    std::string* target;
  } strings[] = {
      {"Username", &data.username},
      {"FileSystemId", &data.file_system_id},
      {"Endpoint", &data.endpoint},
      {"EndpointPort", &data.endpoint_port},
      {"EndpointServerName", &data.endpoint_server_name},
      {"Signature", &data.signature},
  };
  for (const auto& field : strings) {
    auto value = fields.string(field.key);
    if (!value) return std::unexpected(value.error());
    *field.target = std::move(*value);
  }

  // Expiry is a required string but may be empty, which yields a default datetime.
  auto expiry_text = fields.string("Expiry");
  if (!expiry_text) return std::unexpected(expiry_text.error());
  auto expiry = deserialize_maybe_datetime(*expiry_text);
  if (!expiry) return std::unexpected(expiry.error());
  data.expiry = *expiry;

  // An absent or null ReadEndpoints leaves the list empty; a single malformed entry fails the
  // whole answer.
  if (const json* endpoints = fields.optional("ReadEndpoints")) {
    if (!endpoints->is_array())
      return std::unexpected(ObjectReader::type_error("ReadEndpoints", "an array or null"));
    for (const auto& entry : *endpoints) {
      auto info = read_endpoint_info(entry);
      if (!info) return std::unexpected(info.error());
      data.read_endpoints.push_back(std::move(*info));
    }
  }
  return data;
}

std::expected<datetime::UtcDateTime, std::string> deserialize_maybe_datetime(std::string_view text) {
  // Empty text yields a default-constructed UtcDateTime instead of an error.
  if (text.empty()) return datetime::UtcDateTime{};
  auto parsed = datetime::parse_rfc3339(text);
  if (!parsed) return std::unexpected("Could not parse datetime: " + parsed.error());
  // Only a zero offset passes: a time written with +02:00 is refused even though it names a valid
  // instant.
  if (parsed->offset_seconds != 0) return std::unexpected("Datetime must be in UTC");
  return parsed->utc;
}

AuthenticationResult map_error_code_to_authentication_result(
    std::uint32_t code, std::string_view message, std::string_view strategy,
    const std::optional<std::string>& caller_identity) {
  // Code 0 passes the server's message through as permanent, and 1000 as retryable. Codes above
  // 1000 get the update hint, and codes 1 to 999 fall through to the authentication-failed text.
  if (code == 0) return AuthenticationResult::permanent(std::string(message));
  if (code == 1000) return AuthenticationResult::retryable(std::string(message));
  if (code > 1000) {
    return AuthenticationResult::permanent(
        fmt::format("Unknown error. Are you using the latest version of Ostrel CLI?\nError: {}", message));
  }
  std::string method;
  if (strategy == "token") {
    method = "Token";
  } else if (strategy == "awssts") {
    // For awssts a known caller identity is named after "IAM role: "; an unknown strategy is shown
    // as given.
    method = caller_identity ? "IAM role: " + *caller_identity : "IAM";
  } else {
    method = strategy;
  }
  // {0} appears twice, so the method fills both the method line and the credentials hint.
  return AuthenticationResult::permanent(fmt::format(
      "Authentication failed. Either the file system does not exist, or you are not authorized to access "
      "it.\n\n"
      "Authentication method used: {0}\n\n"
      "To resolve this issue:\n\n"
      "- Verify that the file system ID or disk name is correct\n"
      "- Ensure that your {0} credentials are valid\n"
      "- Check that you have been granted access to this file system\n\n"
      "For more information about disk authorization and user management, see the documentation: {1}",
      method, DISK_USERS_DOCUMENTATION));
}

void sort_read_endpoints(std::vector<EndpointInfo>& endpoints, std::string_view primary) {
  // Entries whose endpoint equals primary sort first, and the rest by endpoint text. stable_sort
  // keeps the received order among equal endpoints, such as several primary entries. Example:
  // primary "b" with ["c", "b", "a"] gives ["b", "a", "c"].
  std::ranges::stable_sort(endpoints, [primary](const EndpointInfo& a, const EndpointInfo& b) {
    const bool a_primary = a.endpoint == primary;
    const bool b_primary = b.endpoint == primary;
    if (a_primary || b_primary) return a_primary && !b_primary;
    return a.endpoint < b.endpoint;
  });
}

}  // namespace ostrel_client::auth
