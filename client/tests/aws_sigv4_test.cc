/*
 * Checks the SigV4 signing helpers against fixed expected values, from the hash and HMAC
 * primitives through URI encoding, signing-key derivation and the header-form signature, up to
 * `presign`. `presign` takes `Credentials` and `PresignParams` and returns a result holding either
 * the intermediate forms and signature, or a string error. The last tests cover how `Credentials`
 * prints in debug form and how `CredentialsError` chains its causes. Every signing test shares the
 * `suite_time` instant, and the vector test also needs the JSON file under `OSTREL_TESTDATA_DIR`.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ostrel_client/auth/aws/sigv4.h"
#include "sollan_common/debug.h"

namespace ostrel_client::auth::aws {
namespace {

using namespace std::chrono_literals;

// Credentials and date of AWS's public SigV4 test suite.
constexpr std::string_view SUITE_ACCESS_KEY = "AKIDEXAMPLE";
constexpr std::string_view SUITE_SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Builds the suite's day at 12:36:00 UTC, which is the instant the `X-Amz-Date` stamps
// `...T123600Z` below must render.
std::chrono::sys_seconds suite_time() {
  return std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;
}

// Writes each byte as two lowercase digits, so the output is twice the input length and compares
// directly with the lowercase digests; an empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Sha256, EmptyAndShortInputs) {
  // The empty-input digest reappears below as the last line of each canonical request, the payload
  // hash of an empty body.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Case2) {
  const std::string key = "Jefe";
  // `hmac_sha256` takes its key as a byte span and returns raw bytes, so the string key is
  // reinterpreted here and the result goes through `hex`.
  EXPECT_EQ(hex(hmac_sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                            "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(UriEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view input;
    Slash slash;
    std::string_view expected;
  };
  // Only letters, digits and `-._~` pass through; every other byte becomes `%` plus two uppercase
  // hex digits, so multibyte UTF-8 is encoded byte by byte. `Slash::Keep` differs only in leaving
  // `/` intact, for paths.
  const Case cases[] = {
      {"-._~AZaz09", Slash::Encode, "-._~AZaz09"},
      {"a b+c=d&e", Slash::Encode, "a%20b%2Bc%3Dd%26e"},
      {"/path/x y", Slash::Encode, "%2Fpath%2Fx%20y"},
      {"/path/x y", Slash::Keep, "/path/x%20y"},
      {"\xe1\x88\xb4", Slash::Encode, "%E1%88%B4"},
      {"AQoD+TOKEN/value==", Slash::Encode, "AQoD%2BTOKEN%2Fvalue%3D%3D"},
  };
  // Streaming `c.input` names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(uri_encode(c.input, c.slash), c.expected) << c.input;
}

// The signing-key derivation example AWS publishes with the algorithm's description.
TEST(SigningKey, PublishedDerivationExample) {
  // The date scope is the `YYYYMMDD` form, with no time part.
  EXPECT_EQ(hex(signing_key(SUITE_SECRET_KEY, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// The suite's header-signed get-vanilla case: its canonical request hashes to the published digest, and
// its string to sign gives the published signature under the suite's key.
TEST(Signature, SuiteGetVanillaHeaderForm) {
  // The lines are the method, the path, an empty query, a header block whose last header is
  // followed by a blank line, the signed header names, and the payload hash.
  const std::string canonical_request =
      "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(sha256_hex(canonical_request),
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  // The last line is the canonical-request digest asserted just above, so a failure here points at
  // the signing step rather than the canonicalisation step.
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
      "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63";
  EXPECT_EQ(signature(signing_key(SUITE_SECRET_KEY, "20150830", "us-east-1", "service"), string_to_sign),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(Presign, GetVanillaIntermediateForms) {
  // The fields are access key, secret, optional session token and optional expiry; both optional
  // fields are empty here.
  const Credentials credentials{std::string(SUITE_ACCESS_KEY), std::string(SUITE_SECRET_KEY), {}, {}};
  // The field order is method, host, path, query, region, service, signing time and expiry.
  const auto presigned = presign(
      credentials, {"GET", "example.amazonaws.com", "/", {}, "us-east-1", "service", suite_time(), 3600s});
  ASSERT_TRUE(presigned.has_value()) << presigned.error();
  // The `X-Amz-*` parameters appear sorted by name, the credential's slashes are encoded as `%2F`,
  // and only `host` is signed.
  EXPECT_EQ(
      presigned->canonical_query,
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fus-east-1%2Fservice%2F"
      "aws4_request&X-Amz-Date=20150830T123600Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host");
  EXPECT_EQ(presigned->canonical_request,
            "GET\n/\n" + presigned->canonical_query +
                "\nhost:example.amazonaws.com\n\nhost\n"
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THAT(
      presigned->string_to_sign,
      testing::StartsWith("AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"));
  // The signature is appended last by `query()` and is not part of the canonical query it signs.
  EXPECT_EQ(presigned->query(), presigned->canonical_query + "&X-Amz-Signature=" + presigned->signature);
}

TEST(Presign, RefusesExpiryOutsideTheAllowedRange) {
  const Credentials credentials{"AKID", "SECRET", {}, {}};
  for (auto expires : {0s, -1s, 604801s}) {
    SCOPED_TRACE(fmt::format("expiry {} s", expires.count()));
    const auto presigned =
        presign(credentials, {"GET", "example.com", "/", {}, "us-east-1", "sts", suite_time(), expires});
    EXPECT_FALSE(presigned.has_value());
    // This makes `error()` be read only when a failure is actually held.
    if (presigned) continue;
    EXPECT_EQ(presigned.error(),
              fmt::format("presigned request expiry of {} s is outside 1 to 604800 s", expires.count()));
  }
  EXPECT_TRUE(
      presign(credentials, {"GET", "example.com", "/", {}, "us-east-1", "sts", suite_time(), 604800s}));
}

// The query-signing cases of the public suite and the STS request, as published with their signatures.
TEST(Presign, PublishedQuerySigningVectors) {
  // The path is built by adjacent string-literal concatenation with the build-supplied directory
  // macro.
  std::ifstream file(OSTREL_TESTDATA_DIR "/sigv4-presign.json");
  ASSERT_TRUE(file) << "missing " OSTREL_TESTDATA_DIR "/sigv4-presign.json";
  const auto vectors = nlohmann::json::parse(file);
  const auto& keys = vectors.at("credentials");
  // These guards make a file with a different signing time or fewer cases fail outright instead of
  // passing on a subset.
  ASSERT_EQ(vectors.at("signing_time"), "2015-08-30T12:36:00Z");
  ASSERT_EQ(vectors.at("cases").size(), 7u);
  for (const auto& c : vectors.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    Credentials credentials{keys.at("access_key_id"), keys.at("secret_access_key"), {}, {}};
    // A null token means the case signs without a session token.
    if (!c.at("session_token").is_null())
      credentials.session_token = c.at("session_token").get<std::string>();
    // The path is always `/` here; the query list starts empty and is filled from the case's
    // name/value pairs.
    PresignParams params{
        "GET",          c.at("host"),    "/",          {},
        c.at("region"), c.at("service"), suite_time(), std::chrono::seconds(c.at("expires").get<int>())};
    for (const auto& pair : c.at("query")) params.query.emplace_back(pair.at(0), pair.at(1));
    const auto presigned = presign(credentials, params);
    EXPECT_TRUE(presigned.has_value()) << presigned.error();
    if (!presigned) continue;
    EXPECT_EQ(presigned->signature, c.at("signature").get<std::string>());
    // Only some cases carry an expected canonical query; the signature is compared for all of
    // them.
    if (c.contains("canonical_query")) {
      EXPECT_EQ(presigned->canonical_query, c.at("canonical_query").get<std::string>());
    }
    if (credentials.session_token) {
      // The token is signed: it is part of the canonical query, not appended afterwards.
      EXPECT_THAT(presigned->canonical_query,
                  testing::HasSubstr("X-Amz-Security-Token=" + uri_encode(*credentials.session_token)));
    }
  }
}

TEST(Presign, QueryOrderAndEncodedNamesInTheCanonicalQuery) {
  const Credentials credentials{std::string(SUITE_ACCESS_KEY), std::string(SUITE_SECRET_KEY), {}, {}};
  // The parameters are given out of order so the test can show that `presign` sorts them by their
  // encoded names.
  const auto presigned =
      presign(credentials, {"GET",
                            "example.amazonaws.com",
                            "/",
                            {{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xe1\x88\xb4", "Value1"}},
                            "us-east-1",
                            "service",
                            suite_time(),
                            3600s});
  ASSERT_TRUE(presigned.has_value());
  // "%E1..." sorts before letters; "Param" before "Param-3".
  EXPECT_THAT(presigned->canonical_query,
              testing::StartsWith("%E1%88%B4=Value1&Param=Value2&Param-3=Value3&X-Amz-"));
}

TEST(Credentials, DebugFormHidesSecrets) {
  // The redaction markers give byte counts, which here are 40 for the secret and 11 for the token,
  // and the expiry is printed as a UTC timestamp.
  const Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "TOKEN-VALUE",
                                std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + 3h};
  const std::string text = sollan_common::debug::debug(credentials);
  EXPECT_EQ(text,
            "Credentials { access_key_id: \"AKIDEXAMPLE\", secret_access_key: <redacted 40 bytes>, "
            "session_token: Some(<redacted 11 bytes>), expiry: Some(2030-01-02T03:00:00Z) }");
}

// Time stamps beyond the clock's range are clamped to its ends; their debug forms are plain dates too.
TEST(Credentials, DebugFormOfTheClocksEnds) {
  using Clock = std::chrono::system_clock;
  // These cases cover both extremes of `system_clock` and its zero epoch point.
  const std::pair<Clock::time_point, std::string_view> cases[] = {
      {Clock::time_point::min(), "Some(1677-09-21T00:12:43Z)"},
      {Clock::time_point::max(), "Some(2262-04-11T23:47:16Z)"},
      {Clock::time_point{}, "Some(1970-01-01T00:00:00Z)"},
  };
  for (const auto& [expiry, form] : cases) {
    const Credentials credentials{"AKID", "secret", std::nullopt, expiry};
    EXPECT_THAT(sollan_common::debug::debug(credentials),
                testing::HasSubstr(fmt::format("expiry: {} }}", form)));
  }
}

TEST(CredentialsError, ContextChainsCauses) {
  // Each `caused_by` returns the error so that calls can be chained.
  auto error = CredentialsError::provider_error("failed to load credentials")
                   .caused_by("instance metadata service unreachable")
                   .caused_by("connection refused");
  // `display` shows only the outermost message, while `context` joins it with every cause in the
  // order added, separated by `": "`.
  EXPECT_EQ(error.display(), "failed to load credentials");
  EXPECT_EQ(error.context(),
            "failed to load credentials: instance metadata service unreachable: connection refused");
}

}  // namespace
}  // namespace ostrel_client::auth::aws
