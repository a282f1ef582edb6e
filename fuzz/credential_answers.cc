// What credential endpoints answer: the container and instance-metadata JSON (`parse_credentials_json`)
// and the STS XML answers, read element by element (`xml_element_text`) with their expiration time stamp.
//
// Input: the first byte picks the JSON reader (0), the XML reader (1 and 2) or (3) one element whose text
// is the rest repeated up to the largest answer the HTTP client accepts, which bounds the reader's time.
// Properties: the debug form of credentials never shows the secret key or the session token; an element
// written with its text escaped reads back as that text; the text read is never longer than the answer.

#include <string>

#include "fuzz_support.h"
#include "ostrel_client/auth/aws/credentials.h"
#include "ostrel_client/auth/aws/providers.h"
#include "ostrel_client/auth/aws/sts.h"
#include "sollan_common/debug.h"

namespace {

using namespace ostrel_client::auth::aws;
using ostrel_fuzz::check;

// The HTTP client's limit on an answer's body.
constexpr std::size_t kLargestAnswer = 1024 * 1024;

void check_redacted(const Credentials& credentials) {
  const std::string form = sollan_common::debug::debug(credentials);
  // Short values may occur in the form's fixed text by chance.
  if (credentials.secret_access_key.size() >= 8) {
    check(form.find(credentials.secret_access_key) == std::string::npos,
          "the debug form shows the secret key");
  }
  if (credentials.session_token && credentials.session_token->size() >= 8) {
    check(form.find(*credentials.session_token) == std::string::npos,
          "the debug form shows the session token");
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  ostrel_fuzz::Input input(data, size);
  const int mode = input.byte() % 4;
  const std::string_view answer = input.rest_text();

  if (mode == 3) {
    if (answer.empty()) return 0;
    std::string text(answer);
    while (text.size() < kLargestAnswer) text += text;  // doubling: a one-byte answer takes 20 steps
    const std::string document = "<SecretAccessKey>" + text + "</SecretAccessKey>";
    (void)xml_element_text(document, "SecretAccessKey");
    return 0;
  }
  if (mode == 0) {
    auto credentials = parse_credentials_json(answer);
    if (credentials) check_redacted(*credentials);
    return 0;
  }
  for (const std::string_view name :
       {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration", "Arn"}) {
    const auto text = xml_element_text(answer, name);
    if (!text) continue;
    check(text->size() <= answer.size(), "an element's text is longer than the answer");
    if (name == "Expiration") (void)parse_timestamp(*text);
  }
  // The answer as one element's text, written as a server escapes it.
  const std::string document = "<AssumeRoleResult><Credentials><SecretAccessKey>" + escaped(answer) +
                               "</SecretAccessKey></Credentials>";
  const auto text = xml_element_text(document, "SecretAccessKey");
  check(text.has_value() && *text == answer, "an escaped text does not read back");
  Credentials credentials{"AKID", std::string(answer), std::string(answer), std::nullopt};
  check_redacted(credentials);
  return 0;
}
