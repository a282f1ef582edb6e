// The mount server's answer line: read (`parse_endpoint_data`), then judged as the exchange judges it
// (`validate_endpoint_data`), with the server names of its endpoints read as the data connections read
// them.
//
// Input: the strategy (first byte: "token" or "awssts"), then the line.
// Properties: an error of the reader never quotes a value of the line; a granted state never lasts more than
// ten seconds past now, and its read endpoints are those of the answer, reordered; the order is stable
// (sorting again changes nothing).

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ostrel_client/auth/mount/exchange.h"
#include "ostrel_client/auth/mount/protocol.h"
#include "sollan_common/debug.h"

namespace {

using namespace ostrel_client;
using ostrel_fuzz::check;

// A value that could not come from an error text's own words: at least 8 bytes, one of them a byte that no
// error text holds ('~', '|', '^', a control character or a byte of a multi-byte character).
bool marked(std::string_view value) {
  if (value.size() < 8) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '~' || c == '|' || c == '^' || byte >= 0x80 || (byte < 0x20 && c != '\n')) return true;
  }
  return false;
}

// The marked string values of the line, where it is JSON.
void marked_strings(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (marked(value.get_ref<const std::string&>())) out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& item : value) marked_strings(item, out);
  }
}

std::string endpoints_text(std::vector<auth::EndpointInfo> endpoints) {
  std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) {
    return std::tie(a.endpoint, a.endpoint_port, a.endpoint_server_name) <
           std::tie(b.endpoint, b.endpoint_port, b.endpoint_server_name);
  });
  return sollan_common::debug::debug(endpoints);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  ostrel_fuzz::Input input(data, size);
  const std::string_view strategy = input.byte() % 2 == 0 ? "token" : "awssts";
  const std::string line(input.rest_text());

  auto parsed = auth::parse_endpoint_data(line);
  if (!parsed) {
    std::vector<std::string> values;
    marked_strings(nlohmann::json::parse(line, nullptr, false), values);
    for (const auto& value : values) {
      check(parsed.error().find(value) == std::string::npos, "the reader's error quotes the line");
    }
    return 0;
  }
  for (const auto& endpoint : parsed->read_endpoints)
    (void)auth::parse_server_name(endpoint.endpoint_server_name);
  (void)auth::parse_server_name(parsed->endpoint_server_name);

  const auto now = datetime::UtcDateTime{std::chrono::sys_days(std::chrono::year(2026) / 1 / 1), 0};
  const std::string answered = endpoints_text(parsed->read_endpoints);
  auto state = auth::validate_endpoint_data(*parsed, line, strategy, std::string("role"), now);
  if (!state) {
    (void)sollan_common::debug::debug(state.error());
    return 0;
  }
  check(state->expiry <= now.plus(std::chrono::seconds(10)),
        "the answer is used for longer than ten seconds");
  check(state->endpoint_response == line, "the state does not carry the answer line");
  check(endpoints_text(state->read_endpoints) == answered, "the read endpoints are not the answer's");
  auto again = state->read_endpoints;
  auth::sort_read_endpoints(again, parsed->endpoint);
  check(again == state->read_endpoints, "sorting the read endpoints again reorders them");
  (void)sollan_common::debug::debug(state->read_endpoints);
  return 0;
}
