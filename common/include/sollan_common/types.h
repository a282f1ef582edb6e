#pragma once
// The small value types by which every subsystem names inodes, entry names, users, offsets and disks,
// with the text forms that log lines and panic messages use, and the parsers of disk identifiers and
// mount names.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace sollan_common::types {

// An inode number; the root directory is inode 1. Debug and display form: InodeId(0x1).
struct InodeIdV1 {
  std::uint64_t value = 0;

  friend bool operator==(const InodeIdV1&, const InodeIdV1&) = default;
  friend auto operator<=>(const InodeIdV1&, const InodeIdV1&) = default;
};

// The raw bytes of one directory entry name, in no particular encoding; the empty name is valid.
class DirectoryEntryName {
 public:
  DirectoryEntryName() = default;
  explicit DirectoryEntryName(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // Bytewise, each byte compared as unsigned.
  friend bool operator==(const DirectoryEntryName&, const DirectoryEntryName&) = default;
  friend std::strong_ordering operator<=>(const DirectoryEntryName& a, const DirectoryEntryName& b) {
    return a.bytes_.compare(b.bytes_) <=> 0;
  }

 private:
  std::string bytes_;
};

// The caller's identity for permission checks.
struct UnixUserV1 {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  friend bool operator==(const UnixUserV1&, const UnixUserV1&) = default;
};

// A byte offset in a file. Display form FileOffset(0x8000), debug form FileOffset(32768).
struct FileOffset {
  std::uint64_t value = 0;

  // The largest multiple of `page_size` not above this offset. A page size of 0 panics.
  FileOffset align_to_page(std::uint64_t page_size) const;

  friend bool operator==(const FileOffset&, const FileOffset&) = default;
  friend auto operator<=>(const FileOffset&, const FileOffset&) = default;
};

// A position in a directory listing.
struct DirentOffset {
  std::uint64_t value = 0;

  friend bool operator==(const DirentOffset&, const DirentOffset&) = default;
  friend auto operator<=>(const DirentOffset&, const DirentOffset&) = default;
};

// A disk identifier. Display form: "dsk-" and 16 lower-case hex digits.
struct FileSystemId {
  std::uint64_t value = 0;

  // "dsk-" or "fs-" (case-sensitive) followed by a hexadecimal number that fits in 64 bits; a failure is
  // logged at trace level and gives none.
  static std::optional<FileSystemId> parse(std::string_view text);

  friend bool operator==(const FileSystemId&, const FileSystemId&) = default;
};

// What a client mounts: a disk id, or a qualified name "<account_id>/<disk_name>".
class MountName {
 public:
  // The whole text as the caller wrote it; it always passed the checks of `parse`.
  class QualifiedName {
   public:
    std::string_view text() const noexcept { return text_; }
    friend bool operator==(const QualifiedName&, const QualifiedName&) = default;

   private:
    friend class MountName;
    explicit QualifiedName(std::string_view text) : text_(text) {}
    std::string text_;
  };

  // A disk id if the text parses as one; otherwise a text of at most 1000 bytes with exactly two
  // non-empty "/"-separated parts; otherwise none. Every failure is logged at trace level.
  static std::optional<MountName> parse(std::string_view text);

  const std::variant<FileSystemId, QualifiedName>& value() const noexcept { return value_; }

  friend bool operator==(const MountName&, const MountName&) = default;

 private:
  explicit MountName(std::variant<FileSystemId, QualifiedName> value) : value_(std::move(value)) {}
  std::variant<FileSystemId, QualifiedName> value_;
};

void debug_fmt(std::string& out, const InodeIdV1& id);
void debug_fmt(std::string& out, const DirectoryEntryName& name);
void debug_fmt(std::string& out, const UnixUserV1& user);
void debug_fmt(std::string& out, const FileOffset& offset);
void debug_fmt(std::string& out, const DirentOffset& offset);
void debug_fmt(std::string& out, const FileSystemId& id);
void debug_fmt(std::string& out, const MountName& name);

namespace detail {
// Display forms take no format specification.
struct PlainFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) -> fmt::format_parse_context::iterator {
    return ctx.begin();
  }
};
}  // namespace detail

}  // namespace sollan_common::types

template <>
struct std::hash<sollan_common::types::InodeIdV1> {
  std::size_t operator()(const sollan_common::types::InodeIdV1& id) const noexcept {
    return std::hash<std::uint64_t>()(id.value);
  }
};

template <>
struct std::hash<sollan_common::types::DirectoryEntryName> {
  std::size_t operator()(const sollan_common::types::DirectoryEntryName& name) const noexcept {
    return std::hash<std::string_view>()(name.bytes());
  }
};

template <>
struct fmt::formatter<sollan_common::types::InodeIdV1> : sollan_common::types::detail::PlainFormatter {
  auto format(const sollan_common::types::InodeIdV1& id, fmt::format_context& ctx) const
      -> fmt::format_context::iterator {
    return fmt::format_to(ctx.out(), "InodeId(0x{:x})", id.value);
  }
};

template <>
struct fmt::formatter<sollan_common::types::FileOffset> : sollan_common::types::detail::PlainFormatter {
  auto format(const sollan_common::types::FileOffset& offset, fmt::format_context& ctx) const
      -> fmt::format_context::iterator {
    return fmt::format_to(ctx.out(), "FileOffset(0x{:x})", offset.value);
  }
};

template <>
struct fmt::formatter<sollan_common::types::FileSystemId> : sollan_common::types::detail::PlainFormatter {
  auto format(const sollan_common::types::FileSystemId& id, fmt::format_context& ctx) const
      -> fmt::format_context::iterator {
    return fmt::format_to(ctx.out(), "dsk-{:016x}", id.value);
  }
};
