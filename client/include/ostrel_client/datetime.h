#pragma once
// UTC date-times as the mount server writes them: RFC 3339 text in, a value with whole seconds and
// nanoseconds out, and a debug form in ISO 8601 ending in "Z". Years 0000 to 9999 are representable.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel_client::datetime {

struct UtcDateTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999

  static UtcDateTime now();
  static UtcDateTime from(std::chrono::system_clock::time_point time);
  UtcDateTime plus(std::chrono::seconds delta) const { return {seconds + delta, nanoseconds}; }

  auto operator<=>(const UtcDateTime&) const = default;
};

// An RFC 3339 date-time and its offset from UTC. "T", "t" or a space separates date and time; "Z", "z",
// "+hh:mm" or "-hh:mm" is the offset; a fraction keeps up to nine digits (more are cut off); a leap second
// (:60) reads as the first second of the next minute.
struct ParsedDateTime {
  UtcDateTime utc;
  std::int32_t offset_seconds;
};
std::expected<ParsedDateTime, std::string> parse_rfc3339(std::string_view text);

// 2024-05-01T12:00:00Z, with a fraction of 3, 6 or 9 digits when there is one: 12:00:00.500Z.
void debug_fmt(std::string& out, const UtcDateTime& time);

}  // namespace ostrel_client::datetime
