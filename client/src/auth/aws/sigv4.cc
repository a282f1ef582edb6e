/*
 * Builds AWS Signature Version 4 presigned query strings. presign gathers the caller's query
 * parameters and the X-Amz-* authentication parameters, URI-encodes and sorts them, and forms the
 * canonical request and the string to sign. It then signs that string with a key derived from the
 * secret and the credential scope. The helpers above it supply hex digests, HMAC-SHA256 and
 * percent-encoding; signing_key and signature are the two steps applied once the string to sign is
 * fixed. Presigned keeps every intermediate text, and its query method appends the signature to
 * the canonical query to give the final query string.
 */
#include "ostrel_client/auth/aws/sigv4.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "sollan_common/panic.h"

namespace ostrel_client::auth::aws {

namespace {

constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";

// Lower-case hex, two digits per byte, high nibble first: 0xAB gives "ab", and the bytes {0x0f,
// 0x10} give "0f10".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // EVP_Digest returns 1 on success; any other result ends the process through panic rather than
  // returning a bad digest.
  if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    sollan_common::panic("SHA-256 digest failed");
  }
  return hex(digest);
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  // A MAC of any length other than 32 bytes also counts as a failure, so the returned array is
  // always fully written.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), as_bytes(data).data(), data.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    sollan_common::panic("HMAC-SHA256 failed");
  }
  return mac;
}

// Percent-encodes every byte outside A-Z, a-z, 0-9 and -._~ as %XX with upper-case hex, one escape
// per byte. A space gives %20, the UTF-8 bytes of é give %C3%A9, and '/' gives %2F unless
// Slash::Keep is passed.
std::string uri_encode(std::string_view text, Slash slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c) || (c == '/' && slash == Slash::Keep)) {
      out.push_back(c);
    } else {
      // The cast makes bytes above 0x7f index digits by their unsigned value even where char is
      // signed.
      const auto byte = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xf]);
    }
  }
  return out;
}

// Chains four HMACs, each keyed by the previous result: the secret prefixed with "AWS4" keys the
// date, then come region, service and the fixed "aws4_request". The date must be the same YYYYMMDD
// text that opens the credential scope, or the server derives a different key.
std::array<std::uint8_t, 32> signing_key(std::string_view secret_access_key, std::string_view date,
                                         std::string_view region, std::string_view service) {
  const std::string seed = "AWS4" + std::string(secret_access_key);
  auto key = hmac_sha256(as_bytes(seed), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  return hmac_sha256(key, "aws4_request");
}

std::string signature(std::span<const std::uint8_t, 32> key, std::string_view string_to_sign) {
  return hex(hmac_sha256(key, string_to_sign));
}

std::string Presigned::query() const {
  // The signature goes last and outside the canonical query, since it is computed over that query.
  return canonical_query + (canonical_query.empty() ? "" : "&") + "X-Amz-Signature=" + signature;
}

std::expected<Presigned, std::string> presign(const Credentials& credentials, const PresignParams& params) {
  // Both bounds are inclusive: 1 s and MAXIMUM_PRESIGN_EXPIRY itself are accepted.
  if (params.expires < std::chrono::seconds(1) || params.expires > MAXIMUM_PRESIGN_EXPIRY) {
    return std::unexpected(fmt::format("presigned request expiry of {} s is outside 1 to {} s",
                                       params.expires.count(), MAXIMUM_PRESIGN_EXPIRY.count()));
  }
  // date is the first eight characters of timestamp; both come from the same time value, so the
  // scope and X-Amz-Date agree.
  const std::string date = fmt::format("{:%Y%m%d}", params.time);
  const std::string timestamp = fmt::format("{:%Y%m%dT%H%M%S}Z", params.time);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);

  std::vector<std::pair<std::string, std::string>> query = params.query;
  query.emplace_back("X-Amz-Algorithm", ALGORITHM);
  query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  query.emplace_back("X-Amz-Date", timestamp);
  query.emplace_back("X-Amz-Expires", std::to_string(params.expires.count()));
  query.emplace_back("X-Amz-SignedHeaders", "host");
  // A session token, when present, travels as a signed query parameter, not as a header.
  if (credentials.session_token) query.emplace_back("X-Amz-Security-Token", *credentials.session_token);

  // Sorting is by the encoded forms, as the server compares them.
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name), uri_encode(value));
  // Pairs compare by encoded name, then by encoded value, so repeated names also get a fixed
  // order.
  std::ranges::sort(encoded);

  // The canonical request lists, one per line, the method, the path with '/' kept (an empty path
  // becomes "/"), the query, the single host header, a blank line ending the headers, the signed
  // header list and the payload hash.
  Presigned out;
  for (const auto& [name, value] : encoded) {
    if (!out.canonical_query.empty()) out.canonical_query.push_back('&');
    out.canonical_query.append(name).append("=").append(value);
  }
  // A presigned request signs no body: the payload hash is that of the empty string.
  out.canonical_request = fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\n{}", params.method,
                                      uri_encode(params.path.empty() ? "/" : params.path, Slash::Keep),
                                      out.canonical_query, params.host, sha256_hex(""));
  // The string to sign carries the algorithm, timestamp, scope and the hash of the whole canonical
  // request, each on its own line.
  out.string_to_sign = fmt::format("{}\n{}\n{}\n{}", ALGORITHM, timestamp, scope, sha256_hex(out.canonical_request));
  // The key is derived for the same date, region and service that went into scope.
  const auto key = signing_key(credentials.secret_access_key, date, params.region, params.service);
  out.signature = signature(key, out.string_to_sign);
  return out;
}

}  // namespace ostrel_client::auth::aws
