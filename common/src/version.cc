/*
 * Packs a client version string into major*10000 + minor*100 + patch. Text from the first '-'
 * onward is dropped, the rest is split on dots, and any unreadable field counts as 0. Minor and
 * patch above 99 are clamped with a warning so they cannot spill into the next place. Major is
 * left as is, and the sum saturates at the 32-bit maximum.
 */
#include "sollan_common/version.h"

#include <algorithm>
#include <array>
#include <limits>

#include "sollan_common/log.h"

namespace sollan_common::version {
namespace {

constexpr std::string_view kTarget = "sollan_common::version";
constexpr std::uint32_t kMaxField = 99;

// One "v" prefix and one "+" sign are allowed; anything else unreadable, or beyond 32 bits, is 0.
std::uint32_t read_part(std::string_view part) {
  if (part.starts_with('v')) part.remove_prefix(1);
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t clamp_field(std::string_view name, std::uint32_t value) {
  if (value <= kMaxField) return value;
  OSTREL_LOG_WARN(kTarget, "Version {} field {} exceeds maximum of {}, clamping to {}", name, value,
                  kMaxField, kMaxField);
  return kMaxField;
}

}  // namespace

std::uint32_t encode_client_version(std::string_view version) {
  version = version.substr(0, version.find('-'));
  std::array<std::uint32_t, 3> fields{};
  std::size_t index = 0;
  for (std::size_t start = 0; index < fields.size(); ++index) {
    const std::size_t dot = version.find('.', start);
    fields[index] = read_part(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::uint64_t major = fields[0];
  const std::uint64_t minor = clamp_field("minor", fields[1]);
  // For example, "v1.150.2-rc1" reads 1, 150 and 2, clamps 150 to 99, and encodes 19902.
  const std::uint64_t patch = clamp_field("patch", fields[2]);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(major * 10000 + minor * 100 + patch,
                                                            std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace sollan_common::version
