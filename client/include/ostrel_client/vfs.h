#pragma once
// The plain values in which the client speaks about inodes: the client form of inode attributes with its
// link-count bookkeeping and its conversions to and from the wire, the parameters of a new inode, the two
// nonces by which the caches tell newer answers from older ones, and directory entries.

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/err.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::vfs {

using sollan_common::types::DirectoryEntryName;
using sollan_common::types::DirentOffset;
using sollan_common::types::InodeIdV1;

enum class InodeType : std::uint8_t { File, Directory, Symlink, BlockDevice, CharacterDevice, Fifo, Socket };
enum class OwnerMode : std::uint8_t { Normal, Server };
enum class SubdirectoryDelegations : std::uint8_t { Allowed, Prohibited };

// The value's name; also the display form of an inode type.
std::string_view name_of(InodeType type);
std::string_view name_of(OwnerMode mode);
std::string_view name_of(SubdirectoryDelegations delegations);
void debug_fmt(std::string& out, InodeType type);
void debug_fmt(std::string& out, OwnerMode mode);
void debug_fmt(std::string& out, SubdirectoryDelegations delegations);

// A wall-clock time: signed whole seconds since the Unix epoch and nanoseconds (0 to 999,999,999) after
// them, so 1.5 s before the epoch is {-2, 500000000}. Spans every second a 64-bit wire value can name.
struct SystemTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static SystemTime now();
  static SystemTime from(std::chrono::system_clock::time_point time);
  auto operator<=>(const SystemTime&) const = default;
};
// SystemTime { tv_sec: 1700000000, tv_nsec: 0 }
void debug_fmt(std::string& out, const SystemTime& time);

// Whole seconds since the epoch, the fraction dropped toward zero (1.5 s before the epoch gives -1).
std::int64_t time_to_int(SystemTime time);

// One link of an inode into a directory.
struct InodeBackpointer {
  DirectoryEntryName entry_name;
  InodeIdV1 parent_inode_id;
  bool operator==(const InodeBackpointer&) const = default;
};
void debug_fmt(std::string& out, const InodeBackpointer& backpointer);

using Bytes = std::vector<std::uint8_t>;
// An extended attribute that travels with the attributes; an absent value stays absent.
using InlinedXattr = std::pair<Bytes, std::optional<Bytes>>;

struct InodeAttributes {
  InodeIdV1 inode_id;
  InodeType inode_type = InodeType::File;
  std::uint64_t size = 0;
  std::uint16_t uid = 0;
  std::uint16_t gid = 0;
  std::uint16_t mode = 0;
  std::optional<std::uint64_t> rdev;
  std::uint32_t nlink = 0;
  SystemTime ctime;
  SystemTime atime;
  SystemTime mtime;
  SystemTime btime;
  std::optional<std::string> symlink_target;
  std::vector<InodeBackpointer> backpointers;
  std::vector<InlinedXattr> inlined_xattrs;
  OwnerMode owner_mode = OwnerMode::Normal;
  SubdirectoryDelegations subdirectory_delegations = SubdirectoryDelegations::Allowed;

  bool operator==(const InodeAttributes&) const = default;

  // One more link, from `parent` under `name`; ctime becomes `time` (now when none). A directory that
  // already has links cannot get another: ServerError, and nothing changes.
  std::expected<void, err::FileError> add_link(InodeIdV1 parent, DirectoryEntryName name,
                                               std::optional<SystemTime> time = std::nullopt);
  // One link less, dropping every back-pointer (parent, name); true when no link is left. A link count of
  // 0, or a directory with more than 2, is an inconsistency with the server: logged, ServerError, and
  // nothing changes.
  std::expected<bool, err::FileError> remove_link(InodeIdV1 parent, const DirectoryEntryName& name,
                                                  std::optional<SystemTime> time = std::nullopt);

  // Wire numbers that name no known value read as the first one (File, Normal, Allowed); ids are cut to
  // their low 16 bits.
  static InodeAttributes from_wire(file_protocol::InodeAttributes wire);
  file_protocol::InodeAttributes into_wire() &&;
};
void debug_fmt(std::string& out, const InodeAttributes& attributes);

// The validated parameters of a new inode.
struct CreateInodeParams {
  InodeType inode_type = InodeType::File;
  std::uint16_t uid = 0;
  std::uint16_t gid = 0;
  std::uint16_t mode = 0;
  std::optional<std::uint64_t> rdev;
  std::optional<std::string> symlink_target;

  // The attributes of the new inode, linked once from `parent` under `name`; its id is 0 until the caller
  // sets it.
  InodeAttributes to_attributes(InodeIdV1 parent, const DirectoryEntryName& name) &&;
};

// A client transaction's number; a larger one is newer.
struct RequestNonce {
  std::uint64_t value = 0;
  auto operator<=>(const RequestNonce&) const = default;
};
void debug_fmt(std::string& out, const RequestNonce& nonce);

// A position in the server's journal, ordered by epoch, then nonce.
struct JournalNonce {
  std::uint64_t epoch = 0;
  std::uint64_t nonce = 0;
  auto operator<=>(const JournalNonce&) const = default;
};
void debug_fmt(std::string& out, const JournalNonce& nonce);

struct DirectoryEntry {
  InodeIdV1 inode_id;
  DirectoryEntryName name;
  DirentOffset offset;
  std::optional<InodeAttributes> attributes;  // none until a listing loads them
  bool operator==(const DirectoryEntry&) const = default;
};
void debug_fmt(std::string& out, const DirectoryEntry& entry);

}  // namespace ostrel_client::vfs

template <>
struct fmt::formatter<ostrel_client::vfs::InodeType> : fmt::formatter<std::string_view> {
  auto format(ostrel_client::vfs::InodeType type, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel_client::vfs::name_of(type), ctx);
  }
};
