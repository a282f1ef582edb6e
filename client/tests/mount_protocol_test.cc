/*
 * Tests the mount protocol's wire format and its pure helpers. They check the exact JSON request
 * bytes, parsing and strict validation of the one-line answer, the mapping from server error codes
 * to retryable or permanent results, and the order of read endpoints. No network is involved; each
 * test feeds literal strings or values to one function and compares the result exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel_client/auth/mount/protocol.h"
#include "sollan_common/debug.h"

namespace ostrel_client::auth {
namespace {

using sollan_common::debug::debug;

TEST(EndpointRequest, SerializesKeysInOrderWithoutTerminator) {
  const struct {
    EndpointRequest request;
    std::string bytes;
  } cases[] = {
      {{"dsk-00000000000000ab", "token", "secret", std::nullopt, false, true},
       R"({"FileSystemId":"dsk-00000000000000ab","AuthenticationStrategy":"token","AuthenticationToken":"secret",)"
       R"("EnableLeaderlessReads":false,"IsFirstMount":true})"},
      {{"acct/disk", "awssts", "https://sts.example/?a=b&c=d", "us-east-1", true, false},
       R"({"FileSystemId":"acct/disk","AuthenticationStrategy":"awssts","AuthenticationToken":"https://sts.example/?a=b&c=d",)"
       R"("Region":"us-east-1","EnableLeaderlessReads":true,"IsFirstMount":false})"},
      // Minimal escaping: quote, backslash and control characters; "/" and non-ASCII stay as they are.
      {{"a\"b\\c\n\x01/\xC3\xA9", "token", "", std::nullopt, false, false},
       "{\"FileSystemId\":\"a\\\"b\\\\c\\n\\u0001/\xC3\xA9\",\"AuthenticationStrategy\":\"token\","
       "\"AuthenticationToken\":\"\",\"EnableLeaderlessReads\":false,\"IsFirstMount\":false}"},
  };
  // Keys come out in a fixed order with no whitespace and no trailing newline. Region appears only
  // when one is given.
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    auto bytes = serialize_endpoint_request(c.request);
    EXPECT_TRUE(bytes) << bytes.error();
    if (!bytes) continue;
    EXPECT_EQ(*bytes, c.bytes);
  }
}

// The token byte 0xff is not valid UTF-8, so serialization fails instead of emitting bytes.
TEST(EndpointRequest, TextThatIsNotUtf8CannotBeSerialized) {
  auto bytes = serialize_endpoint_request({"dsk-1", "token", "\xff", std::nullopt, false, false});
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("invalid UTF-8"), std::string::npos) << bytes.error();
}

// A complete answer with one field replaced: `{}` stands for the rest of the object.
std::string answer(const std::string& replacing_key = "", const std::string& with = "") {
  // The fields of a valid answer in wire order. Expiry is deliberately not in the far future,
  // since parsing does not check it against a clock.
  const std::pair<std::string, std::string> fields[] = {
      {"Ok", "true"},
      {"Username", R"("user")"},
      {"FileSystemId", R"("dsk-00000000000000ab")"},
      {"Endpoint", R"("10.0.0.5")"},
      {"EndpointPort", R"("9000")"},
      {"EndpointServerName", R"("data-1")"},
      {"Expiry", R"("2024-05-01T12:00:00Z")"},
      {"Signature", R"("sig")"},
  };
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (key == replacing_key) {
      // answer("Ok") drops that key entirely, which the missing-field rows depend on.
      if (with.empty()) continue;  // leave the key out
      out += with + ",";
    } else {
      out += "\"" + key + "\":" + value + ",";
    }
  }
  // With no key replaced, `with` is appended as extra fields at the end; answer("",
  // R"("Ok":false)") therefore yields a second Ok key.
  if (replacing_key.empty() && !with.empty()) out += with + ",";
  // Turns the last trailing comma into the closing brace.
  out.back() = '}';
  return out + "\n";
}

// Unknown keys, both top-level and inside read endpoints, are ignored. Absent Error and ErrorCode
// default to none and 0.
TEST(EndpointData, ReadsACompleteAnswer) {
  auto data = parse_endpoint_data(answer(
      "",
      R"("ReadEndpoints":[{"Endpoint":"10.0.0.9","EndpointPort":"1","EndpointServerName":"r1","X":1}],"Extra":{"a":[1]})"));
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(data->ok);
  EXPECT_EQ(data->error, std::nullopt);
  EXPECT_EQ(data->error_code, 0u);
  EXPECT_EQ(data->username, "user");
  EXPECT_EQ(data->file_system_id, "dsk-00000000000000ab");
  EXPECT_EQ(data->endpoint, "10.0.0.5");
  EXPECT_EQ(data->endpoint_port, "9000");
  EXPECT_EQ(data->endpoint_server_name, "data-1");
  EXPECT_EQ(debug(data->expiry), "2024-05-01T12:00:00Z");
  EXPECT_EQ(data->signature, "sig");
  EXPECT_EQ(data->read_endpoints, (std::vector<EndpointInfo>{{"10.0.0.9", "1", "r1"}}));
}

// A null ReadEndpoints is read as an empty list, and ErrorCode accepts the full unsigned 32-bit
// range up to 4294967295.
TEST(EndpointData, OptionalKeysMayBeNull) {
  const struct {
    std::string extra;
    std::optional<std::string> error;
    std::uint32_t code;
  } cases[] = {
      {R"("Error":null,"ReadEndpoints":null)", std::nullopt, 0},
      {R"("Error":"no","ErrorCode":4294967295,"ReadEndpoints":[])", "no", 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto data = parse_endpoint_data(answer("", c.extra));
    EXPECT_TRUE(data) << data.error();
    if (!data) continue;
    EXPECT_EQ(data->error, c.error);
    EXPECT_EQ(data->error_code, c.code);
    EXPECT_TRUE(data->read_endpoints.empty());
  }
}

TEST(EndpointData, RefusesMalformedAnswers) {
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', "
       "'{', or a literal"},
      {"[]", "invalid type: expected an object"},
      {answer("Username"), "missing field `Username`"},
      {answer("Ok"), "missing field `Ok`"},
      {answer("Expiry"), "missing field `Expiry`"},
      {answer("Ok", R"("Ok":"true")"), "invalid type for field `Ok`: expected a boolean"},
      {answer("EndpointPort", R"("EndpointPort":9000)"),
       "invalid type for field `EndpointPort`: expected a string"},
      {answer("Expiry", R"("Expiry":null)"), "invalid type for field `Expiry`: expected a string"},
      {answer("", R"("Error":5)"), "invalid type for field `Error`: expected a string or null"},
      {answer("", R"("ErrorCode":-1)"),
       "invalid type for field `ErrorCode`: expected an unsigned 32-bit number"},
      {answer("", R"("ErrorCode":4294967296)"),
       "invalid type for field `ErrorCode`: expected an unsigned 32-bit number"},
      {answer("", R"("ErrorCode":1.0)"),
       "invalid type for field `ErrorCode`: expected an unsigned 32-bit number"},
      {answer("", R"("ReadEndpoints":{})"),
       "invalid type for field `ReadEndpoints`: expected an array or null"},
      {answer("", R"("ReadEndpoints":[1])"),
       "invalid type for field `ReadEndpoints`: expected an array of objects"},
      {answer("", R"("ReadEndpoints":[{"Endpoint":"a","EndpointPort":"1"}])"),
       "missing field `EndpointServerName`"},
      {answer("", R"("Ok":false)"), "duplicate field `Ok`"},
      {answer(
           "",
           R"("ReadEndpoints":[{"Endpoint":"a","Endpoint":"b","EndpointPort":"1","EndpointServerName":"c"}])"),
       "duplicate field `Endpoint`"},
      {answer("Expiry", R"("Expiry":"2024-05-01T12:00:00+01:00")"), "Datetime must be in UTC"},
      {answer("Expiry", R"("Expiry":"tomorrow")"),
       "Could not parse datetime: input contains invalid characters"},
      {answer() + "x", "parse error at line 2, column 1: syntax error while parsing value - invalid literal"},
  };
  // Parsing is strict: every required key must be present with its exact JSON type. Integers must
  // fit u32 exactly, so -1, 2^32 and 1.0 fail. Duplicate keys fail, and anything after the object
  // fails, even on a later line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto data = parse_endpoint_data(c.line);
    EXPECT_FALSE(data);
    if (data) continue;
    EXPECT_EQ(data.error(), c.error);
  }
}

TEST(EndpointData, ParseErrorsNeverQuoteTheAnswer) {
  // The line is a credential; the reader's excerpt of what it last read must not reach the error text.
  auto data = parse_endpoint_data(R"({"Signature":"SECRET-SIGNATURE)"
                                  "\x01"
                                  R"("})");
  ASSERT_FALSE(data);
  // Only the position may appear in the error text, never the bytes that were read.
  EXPECT_EQ(data.error().find("SECRET"), std::string::npos) << data.error();
  EXPECT_TRUE(data.error().starts_with("parse error at line 1, column ")) << data.error();
}

// An empty Expiry string parses to a default-constructed UtcDateTime, whereas null is refused.
TEST(EndpointData, EmptyExpiryIsTheEpoch) {
  auto data = parse_endpoint_data(answer("Expiry", R"("Expiry":"")"));
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->expiry, datetime::UtcDateTime{});
}

TEST(ErrorCodeMapping, ClassifiesByCode) {
  const std::string auth_failed_token =
      "Authentication failed. Either the file system does not exist, or you are not authorized to access "
      "it.\n\n"
      "Authentication method used: Token\n\n"
      "To resolve this issue:\n\n"
      "- Verify that the file system ID or disk name is correct\n"
      "- Ensure that your Token credentials are valid\n"
      "- Check that you have been granted access to this file system\n\n"
      "For more information about disk authorization and user management, see the documentation: "
      "https://docs.ostrel.cloud/concepts/disk-users";
  auto with_method = [&](const std::string& method) {
    std::string text = auth_failed_token;
    // Replaces every "Token" with the method name and resumes the search after the inserted text,
    // so a method that itself contains "Token" is not rewritten again.
    for (auto at = text.find("Token"); at != std::string::npos; at = text.find("Token", at + method.size())) {
      text.replace(at, 5, method);
    }
    return text;
  };
  const struct {
    std::uint32_t code;
    std::string strategy;
    std::optional<std::string> identity;
    AuthenticationResult expected;
  } cases[] = {
      {0, "token", std::nullopt, AuthenticationResult::permanent("disk is gone")},
      {1, "token", std::nullopt, AuthenticationResult::permanent(auth_failed_token)},
      {999, "token", std::nullopt, AuthenticationResult::permanent(auth_failed_token)},
      {1, "awssts", std::nullopt, AuthenticationResult::permanent(with_method("IAM"))},
      {1, "awssts", "arn:aws:iam::1:role/r",
       AuthenticationResult::permanent(with_method("IAM role: arn:aws:iam::1:role/r"))},
      {1, "other", std::nullopt, AuthenticationResult::permanent(with_method("other"))},
      {1000, "token", std::nullopt, AuthenticationResult::retryable("disk is gone")},
      {1001, "token", std::nullopt,
       AuthenticationResult::permanent(
           "Unknown error. Are you using the latest version of Ostrel CLI?\nError: disk is gone")},
      {10000, "token", std::nullopt,
       AuthenticationResult::permanent(
           "Unknown error. Are you using the latest version of Ostrel CLI?\nError: disk is gone")},
  };
  // Code 0 passes the text through as permanent. Codes 1 and 999 give the authentication-failed
  // guidance naming the strategy: Token, IAM, or the IAM role when an identity is known, or the
  // raw strategy otherwise. 1000 is retryable, and 1001 and above get the unknown-error prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(map_error_code_to_authentication_result(c.code, "disk is gone", c.strategy, c.identity),
              c.expected)
        << c.code << " " << c.strategy;
  }
  // debug() names the result kind and prints the text as an escaped, quoted string.
  EXPECT_EQ(debug(AuthenticationResult::retryable("a\"b")), R"(Retryable("a\"b"))");
  EXPECT_EQ(debug(AuthenticationResult::permanent("x")), R"(Permanent("x"))");
}

TEST(ReadEndpoints, PrimaryFirstThenByAddressText) {
  auto entry = [](const char* address, const char* name = "") { return EndpointInfo{address, "1", name}; };
  const struct {
    std::vector<EndpointInfo> received;
    std::vector<EndpointInfo> sorted;
  } cases[] = {
      {{entry("10.0.0.9"), entry("10.0.0.2"), entry("10.0.0.5"), entry("10.0.0.10")},
       {entry("10.0.0.5"), entry("10.0.0.10"), entry("10.0.0.2"), entry("10.0.0.9")}},
      {{entry("10.0.0.1", "b"), entry("10.0.0.5", "p2"), entry("10.0.0.1", "a"), entry("10.0.0.5", "p1")},
       {entry("10.0.0.5", "p2"), entry("10.0.0.5", "p1"), entry("10.0.0.1", "b"), entry("10.0.0.1", "a")}},
      {{entry("10.0.0.11"), entry("10.0.0.1")}, {entry("10.0.0.1"), entry("10.0.0.11")}},
      {{}, {}},
  };
  for (auto c : cases) {
    sort_read_endpoints(c.received, "10.0.0.5");
    EXPECT_EQ(debug(c.received), debug(c.sorted));
  }
}

}  // namespace
}  // namespace ostrel_client::auth
