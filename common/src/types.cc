/*
 * Parses the file-system id and mount-name types and writes their debug forms. FileSystemId::parse
 * wants a dsk- or fs- prefix followed by a hexadecimal 64-bit number. MountName::parse tries that
 * first, then accepts an account/name pair of two non-empty parts. Failures are logged at trace
 * level and return nullopt, and FileOffset can be rounded down to a page boundary.
 */
#include "sollan_common/types.h"

#include <expected>
#include <limits>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace sollan_common::types {
namespace {

constexpr std::string_view kTarget = "sollan_common::types";
// Checked only for the qualified form; a name that parses as an id is accepted whatever its
// length.
constexpr std::size_t kMaxMountNameLength = 1000;

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The error texts are the ones the disk-id failure lines have always carried.
std::expected<std::uint64_t, std::string_view> parse_hex_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // A lone "+" would otherwise be stripped to an empty string below and parse as 0.
  if (text == "+" || text == "-") return std::unexpected("invalid digit found in string");
  // Only a plus sign is dropped, so "-1" fails on the '-' as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::unexpected("invalid digit found in string");
    // If any of the top four bits is set, the shift would lose them: "1" followed by sixteen zeros
    // fails on its last digit, while any number of leading zeros never overflows.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      return std::unexpected("number too large to fit in target type");
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<FileSystemId> parse_prefixed(std::string_view prefix, std::string_view rest) {
  const auto value = parse_hex_u64(rest);
  if (!value) {
    OSTREL_LOG_TRACE(kTarget, "failed to parse FileSystemId ({}{}): {}", prefix, rest, value.error());
    return std::nullopt;
  }
  return FileSystemId{*value};
}

}  // namespace

FileOffset FileOffset::align_to_page(std::uint64_t page_size) const {
  if (page_size == 0) panic("FileOffset::align_to_page called with a page size of 0");
  // Integer division rounds down for any page size: offset 5000 with page size 4096 gives 4096,
  // and with 3000 gives 3000.
  return FileOffset{value / page_size * page_size};
}

std::optional<FileSystemId> FileSystemId::parse(std::string_view text) {
  for (const std::string_view prefix : {std::string_view("dsk-"), std::string_view("fs-")}) {
    // The first matching prefix decides; a bad hex part after it returns nullopt without trying
    // the other prefix.
    if (text.starts_with(prefix)) return parse_prefixed(prefix, text.substr(prefix.size()));
  }
  OSTREL_LOG_TRACE(kTarget, "failed to parse FileSystemId ({}): missing dsk- or fs- prefix", text);
  return std::nullopt;
}

std::optional<MountName> MountName::parse(std::string_view text) {
  // A failed id falls through to the qualified rules, so "dsk-x/y" becomes a qualified name.
  if (const auto id = FileSystemId::parse(text)) return MountName(*id);
  if (text.size() > kMaxMountNameLength) {
    OSTREL_LOG_TRACE(kTarget, "Disk name is too long, length {} exceeds {} characters", text.size(),
                     kMaxMountNameLength);
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  // Exactly one slash with text on both sides: "acct/disk" passes, while "/disk", "acct/", "a/b/c"
  // and "disk" fail.
  const bool two_non_empty_parts = slash != std::string_view::npos && slash != 0 &&
                                   slash + 1 != text.size() &&
                                   text.find('/', slash + 1) == std::string_view::npos;
  if (!two_non_empty_parts) {
    OSTREL_LOG_TRACE(
        kTarget, "Invalid qualified mount name format: {}. Expected format: <account_id>/<disk_name>", text);
    return std::nullopt;
  }
  return MountName(QualifiedName(text));
}

void debug_fmt(std::string& out, const InodeIdV1& id) {
  fmt::format_to(std::back_inserter(out), "{}", id);
}

void debug_fmt(std::string& out, const DirectoryEntryName& name) {
  out.append("DirectoryEntryName(");
  debug::append_quoted(out, debug::utf8_lossy(name.bytes()));
  out.push_back(')');
}

void debug_fmt(std::string& out, const UnixUserV1& user) {
  debug::StructWriter(out, "UnixUserV1").field("uid", user.uid).field("gid", user.gid).finish();
}

void debug_fmt(std::string& out, const FileOffset& offset) {
  debug::TupleWriter(out, "FileOffset").field(offset.value).finish();
}

void debug_fmt(std::string& out, const DirentOffset& offset) {
  debug::TupleWriter(out, "DirentOffset").field(offset.value).finish();
}

void debug_fmt(std::string& out, const FileSystemId& id) {
  debug::TupleWriter(out, "FileSystemId").field(id.value).finish();
}

void debug_fmt(std::string& out, const MountName& name) {
  // Prints whichever alternative the name holds, labelled FileSystemId or QualifiedName.
  if (const auto* id = std::get_if<FileSystemId>(&name.value())) {
    debug::TupleWriter(out, "FileSystemId").field(*id).finish();
  } else {
    debug::TupleWriter(out, "QualifiedName")
        .field(std::get<MountName::QualifiedName>(name.value()).text())
        .finish();
  }
}

}  // namespace sollan_common::types
