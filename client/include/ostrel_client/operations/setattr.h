#pragma once
// An attribute change of one inode (mode, owner, group, size, times) and the rules that decide whether a
// caller may make it: explicit times and the mode belong to the owner, owner and group changes to root
// (an owner may only give the file to its own group), and a size or a time set to now needs write
// permission by the mode. The file-system object applies an allowed change locally (setattr.cc).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_client/err.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/types.h"

namespace ostrel_client::operations::setattr {

inline constexpr std::string_view log_target = "ostrel_client::operations::setattr";

inline constexpr std::uint64_t MAX_ID = 65535;
inline constexpr std::uint64_t MAX_MODE = 07777;

// How one of atime and mtime changes.
struct SetTime {
  enum class Kind : std::uint8_t { Unchanged, Now, Given };
  Kind kind = Kind::Unchanged;
  vfs::SystemTime time;  // for Given

  static SetTime unchanged() { return {}; }
  static SetTime now() { return SetTime{Kind::Now, {}}; }
  static SetTime at(vfs::SystemTime time) { return SetTime{Kind::Given, time}; }
};

// Unchanged, Now or Given(SystemTime { .. })
void debug_fmt(std::string& out, const SetTime& time);

// A uid or gid above `MAX_ID`, or a mode above `MAX_MODE`: the first of them, in that order.
struct AttributeOutOfRange {
  enum class Field : std::uint8_t { Uid, Gid, Mode };
  Field field;
  std::uint64_t value;

  // "uid 70000 exceeds maximum value 65535", "mode 0o10000 exceeds maximum value 0o7777"
  std::string message() const;
};

struct AttributeChange {
  std::optional<std::uint16_t> mode;
  std::optional<std::uint16_t> uid;
  std::optional<std::uint16_t> gid;
  std::optional<std::uint64_t> size;
  SetTime atime;
  SetTime mtime;
  std::optional<vfs::SystemTime> ctime;  // none: now, as every change moves ctime

  // Sets the mode and ids from the caller's numbers; one out of range is refused, as a create refuses it,
  // and nothing is set.
  std::expected<void, AttributeOutOfRange> set_mode_and_ids(std::optional<std::uint64_t> new_mode,
                                                            std::optional<std::uint64_t> new_uid,
                                                            std::optional<std::uint64_t> new_gid);
};

// AttributeChange { mode: Some(420), uid: None, .. }
void debug_fmt(std::string& out, const AttributeChange& change);

// What an allowed size change leaves for the file data cache.
struct SizeGrowth {
  bool grew = false;
  std::uint64_t zero_fill_length = 0;  // bytes from the old size to the new one
};

// Applies `change` to `attributes` (a copy) at `now` for `user`, or refuses it: `NoSuchFile` for a deleted
// inode, `IsADirectory` or `InvalidArguments` for a size of a directory or of another non-file,
// `AttributeUpdateNotPermitted` for a rule that the caller breaks, `InsufficientPermissions` for a size
// or a time set to now without write permission.
std::expected<SizeGrowth, err::FileError> try_update_attributes(vfs::InodeAttributes& attributes,
                                                                const AttributeChange& change, vfs::SystemTime now,
                                                                sollan_common::types::UnixUserV1 user);

}  // namespace ostrel_client::operations::setattr
