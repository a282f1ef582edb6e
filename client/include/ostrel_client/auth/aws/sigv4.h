#pragma once
// AWS Signature Version 4 query-string presigning: the signed request travels entirely in its URL, valid
// for a fixed time, so it can be handed to a third party (the mount server) or executed as a plain GET.
// The intermediate forms are exposed so that tests can compare them with published vectors.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/auth/aws/credentials.h"

namespace ostrel_client::auth::aws {

std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// What `uri_encode` does with "/": a path keeps its separators, a query value encodes them.
enum class Slash { Encode, Keep };

// RFC 3986 percent-encoding with upper-case hex: only A-Z a-z 0-9 - . _ ~ stay as they are ("/" too when
// kept, for paths).
std::string uri_encode(std::string_view text, Slash slash = Slash::Encode);

// The key of one day, region and service, derived from the secret key.
std::array<std::uint8_t, 32> signing_key(std::string_view secret_access_key, std::string_view date,
                                         std::string_view region, std::string_view service);
// Hex HMAC of the string to sign under the signing key.
std::string signature(std::span<const std::uint8_t, 32> key, std::string_view string_to_sign);

// The longest validity SigV4 allows for a presigned request.
inline constexpr std::chrono::seconds MAXIMUM_PRESIGN_EXPIRY{604800};

struct PresignParams {
  std::string method;
  // The Host header as the client will send it: the host, and ":port" only for a non-default port.
  std::string host;
  std::string path;
  // Decoded names and values, in any order.
  std::vector<std::pair<std::string, std::string>> query;
  std::string region;
  std::string service;
  std::chrono::sys_seconds time;
  std::chrono::seconds expires;
};

// The outcome of presigning. Every field but `canonical_query` depends on the secret key: none of them
// may be logged.
struct Presigned {
  // The request's query with the presigning parameters, sorted and encoded, without the signature.
  std::string canonical_query;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;

  // The query to send: the canonical query followed by X-Amz-Signature.
  std::string query() const;
};

// Fails with a text when the parameters cannot be signed (an expiry outside 1 s .. 7 days).
std::expected<Presigned, std::string> presign(const Credentials& credentials, const PresignParams& params);

}  // namespace ostrel_client::auth::aws
