/*
 * Converts inode attributes between their in-memory form and the file protocol's wire message,
 * keeps the link count and backpointers in step as links are added or removed, and formats these
 * types for debug output. SystemTime splits a clock reading into whole seconds and a nanosecond
 * part, but only the seconds travel on the wire, rounded toward zero by time_to_int. add_link and
 * remove_link check the link count before they change anything, so a refused call leaves the
 * attributes as they were. CreateInodeParams builds the attributes of a new inode with one
 * backpointer to its parent.
 */
#include "ostrel_client/vfs.h"

#include <algorithm>
#include <array>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::vfs {

namespace debug = sollan_common::debug;
using debug::dbg;

namespace {

// Target passed to every error log in this file.
constexpr std::string_view log_target = "ostrel_client::vfs";

// Indexed by the numeric value of InodeType, so the order must follow the enum's order. from_wire
// accepts the same seven values, 0 to 6.
constexpr std::array<std::string_view, 7> inode_type_names = {
    "File", "Directory", "Symlink", "BlockDevice", "CharacterDevice", "Fifo", "Socket"};

// The name's bytes as a list of decimal numbers: [97, 98].
std::string byte_list(const DirectoryEntryName& name) {
  std::string out;
  debug::append_list(out, std::span(reinterpret_cast<const std::uint8_t*>(name.bytes().data()), name.size()));
  return out;
}

// Byte-for-byte copies between text and Bytes. They serve the xattr names and values, which the
// wire carries as strings.
Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string to_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string_view name_of(InodeType type) {
  // .at throws std::out_of_range for a value past the seventh entry instead of reading outside the
  // array.
  return inode_type_names.at(static_cast<std::size_t>(type));
}
std::string_view name_of(OwnerMode mode) {
  // Every value other than Normal prints as "Server", and below every value other than Allowed
  // prints as "Prohibited".
  return mode == OwnerMode::Normal ? "Normal" : "Server";
}
std::string_view name_of(SubdirectoryDelegations delegations) {
  return delegations == SubdirectoryDelegations::Allowed ? "Allowed" : "Prohibited";
}
void debug_fmt(std::string& out, InodeType type) {
  out.append(name_of(type));
}
void debug_fmt(std::string& out, OwnerMode mode) {
  out.append(name_of(mode));
}
void debug_fmt(std::string& out, SubdirectoryDelegations delegations) {
  out.append(name_of(delegations));
}

SystemTime SystemTime::now() {
  return from(std::chrono::system_clock::now());
}

// Floors to whole seconds, so the nanosecond part stays in [0, 1e9) even before the epoch. A time
// 1.25 s before it gives seconds = -2 and nanoseconds = 750000000.
SystemTime SystemTime::from(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds);
  return {seconds.time_since_epoch().count(), static_cast<std::uint32_t>(rest.count())};
}

void debug_fmt(std::string& out, const SystemTime& time) {
  debug::StructWriter(out, "SystemTime")
      .field("tv_sec", time.seconds)
      .field("tv_nsec", time.nanoseconds)
      .finish();
}

std::int64_t time_to_int(SystemTime time) {
  // Rounds toward zero. The pair (-2, 750000000), which is -1.25 s, yields -1, while (3,
  // 500000000) yields 3. Without the +1, negative times with a fraction would round down.
  return (time.seconds < 0 && time.nanoseconds > 0) ? time.seconds + 1 : time.seconds;
}

void debug_fmt(std::string& out, const InodeBackpointer& backpointer) {
  std::string name;
  // The name is quoted here and then passed with raw_field, so the writer does not quote it a
  // second time.
  debug::append_quoted(name, debug::utf8_lossy(backpointer.entry_name.bytes()));
  debug::StructWriter(out, "InodeBackpointer")
      .field("parent_inode_id", backpointer.parent_inode_id)
      .raw_field("entry_name", name)
      .finish();
}

// A directory may gain its only link solely from nlink 0, and then jumps straight to 2. Linking an
// already linked directory is refused with a server error before anything changes. Other types
// just increment nlink. ctime becomes the given time or now, and the backpointer is appended with
// no check for duplicates.
std::expected<void, err::FileError> InodeAttributes::add_link(InodeIdV1 parent, DirectoryEntryName name,
                                                              std::optional<SystemTime> time) {
  if (inode_type == InodeType::Directory) {
    if (nlink != 0) {
      return std::unexpected(err::FileError::server_error(
          fmt::format("directory {} has nlink={}, cannot add link further", dbg(inode_id), nlink)));
    }
    nlink = 2;
  } else {
    ++nlink;
  }
  ctime = time.value_or(SystemTime::now());
  backpointers.push_back({std::move(name), parent});
  return {};
}

// Refuses on nlink 0, and for a directory also on nlink 3 or more. It logs the whole attributes
// and returns a server error before touching any field. A directory with nlink 1 or 2 drops
// straight to 0, while other types decrement. Every backpointer matching both the parent and the
// name is erased. The result is true only when no link is left, e.g. a file going from 1 to 0.
std::expected<bool, err::FileError> InodeAttributes::remove_link(InodeIdV1 parent,
                                                                 const DirectoryEntryName& name,
                                                                 std::optional<SystemTime> time) {
  if (nlink == 0) {
    OSTREL_LOG_ERROR(
        log_target,
        "Attempted to remove link with nlink=0 for inode {} from parent {} with name {}, file system "
        "inconsistency detected (attributes: {})",
        dbg(inode_id), dbg(parent), byte_list(name), dbg(*this));
    return std::unexpected(err::FileError::server_error(
        fmt::format("inode {} has nlink=0, cannot unlink further", dbg(inode_id))));
  }
  if (inode_type == InodeType::Directory) {
    if (nlink >= 3) {
      OSTREL_LOG_ERROR(
          log_target,
          "Attempted to remove link with nlink={} for directory {} from parent {} with name {}, file "
          "system inconsistency detected (attributes: {})",
          nlink, dbg(inode_id), dbg(parent), byte_list(name), dbg(*this));
      return std::unexpected(err::FileError::server_error(
          fmt::format("directory {} has nlink={}, cannot unlink further", dbg(inode_id), nlink)));
    }
    nlink = 0;
  } else {
    --nlink;
  }
  ctime = time.value_or(SystemTime::now());
  std::erase_if(backpointers, [&](const InodeBackpointer& backpointer) {
    return backpointer.parent_inode_id == parent && backpointer.entry_name == name;
  });
  return nlink == 0;
}

// Takes the message by value so the link target can be moved out of it rather than copied.
InodeAttributes InodeAttributes::from_wire(file_protocol::InodeAttributes wire) {
  InodeAttributes attributes;
  attributes.inode_id = InodeIdV1{wire.inode_id()};
  const int type = static_cast<int>(wire.inode_type());
  // A type outside 0 to 6 becomes File instead of an enum value that name_of could not print.
  attributes.inode_type = (type >= 0 && type <= 6) ? static_cast<InodeType>(type) : InodeType::File;
  attributes.size = wire.size();
  // The casts keep only the low 16 bits of uid, gid and mode; any higher bits from the wire are
  // dropped.
  attributes.uid = static_cast<std::uint16_t>(wire.uid());
  attributes.gid = static_cast<std::uint16_t>(wire.gid());
  attributes.mode = static_cast<std::uint16_t>(wire.mode());
  if (wire.has_rdev()) attributes.rdev = wire.rdev();
  attributes.nlink = wire.nlink();
  // The wire holds whole seconds only, so each nanosecond part starts at 0, and a round trip
  // through into_wire loses sub-second precision.
  attributes.ctime = SystemTime{wire.ctime(), 0};
  attributes.atime = SystemTime{wire.atime(), 0};
  attributes.mtime = SystemTime{wire.mtime(), 0};
  attributes.btime = SystemTime{wire.btime(), 0};
  if (wire.has_link_target()) attributes.symlink_target = std::move(*wire.mutable_link_target());
  attributes.backpointers.reserve(static_cast<std::size_t>(wire.backpointers_size()));
  for (auto& backpointer : *wire.mutable_backpointers()) {
    attributes.backpointers.push_back(
        {DirectoryEntryName(backpointer.name()), InodeIdV1{backpointer.parent_id()}});
  }
  attributes.inlined_xattrs.reserve(static_cast<std::size_t>(wire.inlined_xattrs_size()));
  for (const auto& xattr : wire.inlined_xattrs()) {
    std::optional<Bytes> value;
    if (xattr.has_value()) value = to_bytes(xattr.value());
    attributes.inlined_xattrs.emplace_back(to_bytes(xattr.name()), std::move(value));
  }
  // Only the value 1 selects Server or Prohibited. Any other value falls back to Normal or
  // Allowed.
  attributes.owner_mode = static_cast<int>(wire.owner_mode()) == 1 ? OwnerMode::Server : OwnerMode::Normal;
  attributes.subdirectory_delegations = static_cast<int>(wire.subdirectory_delegations()) == 1
                                            ? SubdirectoryDelegations::Prohibited
                                            : SubdirectoryDelegations::Allowed;
  return attributes;
}

// Rvalue-qualified because the symlink target is moved into the message. Timestamps pass through
// time_to_int, and rdev and the link target are written only when present.
file_protocol::InodeAttributes InodeAttributes::into_wire() && {
  file_protocol::InodeAttributes wire;
  wire.set_inode_id(inode_id.value);
  wire.set_inode_type(static_cast<file_protocol::InodeType>(inode_type));
  wire.set_size(size);
  wire.set_ctime(time_to_int(ctime));
  wire.set_mtime(time_to_int(mtime));
  wire.set_atime(time_to_int(atime));
  wire.set_btime(time_to_int(btime));
  wire.set_uid(uid);
  wire.set_gid(gid);
  wire.set_mode(mode);
  wire.set_nlink(nlink);
  if (symlink_target) wire.set_link_target(std::move(*symlink_target));
  if (rdev) wire.set_rdev(*rdev);
  for (auto& backpointer : backpointers) {
    auto* out = wire.add_backpointers();
    out->set_name(std::string(backpointer.entry_name.bytes()));
    out->set_parent_id(backpointer.parent_inode_id.value);
  }
  for (auto& [name, value] : inlined_xattrs) {
    auto* out = wire.add_inlined_xattrs();
    out->set_name(to_text(name));
    if (value) out->set_value(to_text(*value));
  }
  wire.set_owner_mode(static_cast<file_protocol::OwnerMode>(owner_mode));
  wire.set_subdirectory_delegations(
      static_cast<file_protocol::SubdirectoryDelegations>(subdirectory_delegations));
  return wire;
}

void debug_fmt(std::string& out, const InodeAttributes& attributes) {
  debug::StructWriter(out, "InodeAttributes")
      .field("inode_id", attributes.inode_id)
      .field("inode_type", attributes.inode_type)
      .field("size", attributes.size)
      .field("uid", attributes.uid)
      .field("gid", attributes.gid)
      .field("mode", attributes.mode)
      .field("rdev", attributes.rdev)
      .field("nlink", attributes.nlink)
      .field("ctime", attributes.ctime)
      .field("atime", attributes.atime)
      .field("mtime", attributes.mtime)
      .field("btime", attributes.btime)
      .field("symlink_target", attributes.symlink_target)
      .field("backpointers", attributes.backpointers)
      .field("inlined_xattrs", attributes.inlined_xattrs)
      .field("owner_mode", attributes.owner_mode)
      .field("subdirectory_delegations", attributes.subdirectory_delegations)
      .finish();
}

// Directories get size 4096 and nlink 2, symlinks the length of their target, and every other type
// size 0 and nlink 1. All four timestamps share one clock reading, and the single backpointer
// names parent and name. inode_id is not set here.
InodeAttributes CreateInodeParams::to_attributes(InodeIdV1 parent, const DirectoryEntryName& name) && {
  const auto now = SystemTime::now();
  InodeAttributes attributes;
  attributes.inode_type = inode_type;
  switch (inode_type) {
    case InodeType::Directory:
      attributes.size = 4096;
      break;
    case InodeType::Symlink:
      // Read before symlink_target is moved into the attributes further down; after the move the
      // size could no longer be taken from it.
      attributes.size = symlink_target ? symlink_target->size() : 0;
      break;
    default:
      attributes.size = 0;
  }
  attributes.nlink = inode_type == InodeType::Directory ? 2 : 1;
  attributes.uid = uid;
  attributes.gid = gid;
  attributes.mode = mode;
  attributes.rdev = rdev;
  attributes.symlink_target = std::move(symlink_target);
  attributes.ctime = attributes.atime = attributes.mtime = attributes.btime = now;
  attributes.backpointers.push_back({name, parent});
  return attributes;
}

void debug_fmt(std::string& out, const RequestNonce& nonce) {
  debug::TupleWriter(out, "RequestNonce").field(nonce.value).finish();
}

void debug_fmt(std::string& out, const JournalNonce& nonce) {
  debug::StructWriter(out, "JournalNonce").field("epoch", nonce.epoch).field("nonce", nonce.nonce).finish();
}

void debug_fmt(std::string& out, const DirectoryEntry& entry) {
  debug::StructWriter(out, "DirectoryEntry")
      .field("inode_id", entry.inode_id)
      .field("name", entry.name)
      .field("offset", entry.offset)
      .field("attributes", entry.attributes)
      .finish();
}

}  // namespace ostrel_client::vfs
