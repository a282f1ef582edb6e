/*
 * Converts between JavaScript objects and the client's request and result types. Each read opens a
 * record::Reader on the value and pulls its fields in a fixed order through converters, stopping
 * at the first failure, so an object with several bad fields reports the earliest one read. Each
 * write converts the values that can fail first, then fills a record::Writer whose shape lists the
 * properties every such object has. Optional fields are set after the shape's last property, so
 * they appear only when present. Create parameters are checked again in to_core, against the known
 * inode types and the ranges an attribute change enforces.
 */
#include "ostrel_node/types.h"

#include <string_view>

#include "ostrel_client/operations/setattr.h"
#include "ostrel_node/convert.h"
#include "ostrel_node/record.h"
#include "sollan_common/debug.h"

namespace ostrel_node::types {
namespace {

using convert::to_bool;
using convert::to_string;

// The number conversions of one field, which name it as `noun` in a refusal; the reader adds where it sits.
auto int64_named(std::string_view noun) {
  // The noun is held as a string_view, so the text it views must outlive the returned converter;
  // every caller here passes a string literal.
  return [noun](Napi::Env env, napi_value value) { return convert::to_int64(env, value, noun); };
}
auto uint32_named(std::string_view noun) {
  return [noun](Napi::Env env, napi_value value) { return convert::to_uint32(env, value, noun); };
}

// Unwraps a field's result inside a reader: the first failure ends the read.
#define OSTREL_FIELD(target, expression)                                        \
  do {                                                                          \
    auto field_result = (expression);                                           \
    if (!field_result) return std::unexpected(std::move(field_result.error())); \
    target = std::move(*field_result);                                          \
  } while (false)

// Returns the writer's error from the enclosing function; the do-while lets it stand as the body
// of an unbraced if, as the optional fields below use it.
#define OSTREL_SET(writer, field, value)                                        \
  do {                                                                          \
    auto set_result = (writer).set(field, (value));                             \
    if (!set_result) return std::unexpected(std::move(set_result.error()));     \
  } while (false)

// The properties every object of an output record has, in order (record::Shape).
constexpr const char* kInodeAttributesShape[] = {"inodeId", "inodeType", "size",   "uid",
                                                 "gid",     "mode",      "nlink",  "ctimeMs",
                                                 "atimeMs", "mtimeMs",   "btimeMs"};
// The write methods below must set these names in exactly this order, since a Writer panics on any
// other order; each array's address also keys its compiled factory.
constexpr const char* kLookupResponseShape[] = {"inodeId", "attributes"};
constexpr const char* kDirectoryEntryShape[] = {"name", "inodeId", "inodeType"};
constexpr const char* kDirectoryPageShape[] = {"entries"};
constexpr const char* kDelegationInfoShape[] = {"inodeId", "state"};
constexpr const char* kOpenFileResultShape[] = {"fileHandle", "needsCheckin"};

// Inode ids are converted first in each write, before the writer exists, because the conversion
// can fail.
JsResult<Napi::Value> inode_id_value(Napi::Env env, sollan_common::types::InodeIdV1 inode) {
  return convert::from_inode_id(env, inode);
}

}  // namespace

JsResult<SimpleConnectionConfig> SimpleConnectionConfig::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "SimpleConnectionConfig");
  if (!reader) return std::unexpected(std::move(reader.error()));
  SimpleConnectionConfig config;
  // region and diskName are read with required, the rest with optional; the order of these lines
  // is the order in which failures are found.
  OSTREL_FIELD(config.region, reader->required("region", to_string));
  OSTREL_FIELD(config.disk_name, reader->required("diskName", to_string));
  OSTREL_FIELD(config.auth_token, reader->optional("authToken", to_string));
  OSTREL_FIELD(config.sts_region, reader->optional("stsRegion", to_string));
  OSTREL_FIELD(config.log_level, reader->optional("logLevel", to_string));
  OSTREL_FIELD(config.server_address, reader->optional("serverAddress", to_string));
  // insecure goes through to_bool, unlike the string fields above it.
  OSTREL_FIELD(config.insecure, reader->optional("insecure", to_bool));
  return config;
}

JsResult<DirectConnectionConfig> DirectConnectionConfig::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "DirectConnectionConfig");
  if (!reader) return std::unexpected(std::move(reader.error()));
  DirectConnectionConfig config;
  OSTREL_FIELD(config.server_address, reader->required("serverAddress", to_string));
  // The noun passed to the converter names the field in its refusal, here "File system id".
  OSTREL_FIELD(config.file_system_id, reader->optional("fileSystemId", int64_named("File system id")));
  OSTREL_FIELD(config.log_level, reader->optional("logLevel", to_string));
  return config;
}

JsResult<UnixUser> UnixUser::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "UnixUser");
  if (!reader) return std::unexpected(std::move(reader.error()));
  UnixUser user;
  // Both ids go through the 32-bit unsigned converter, each with the noun that appears in its
  // refusal.
  OSTREL_FIELD(user.uid, reader->required("uid", uint32_named("User id")));
  OSTREL_FIELD(user.gid, reader->required("gid", uint32_named("Group id")));
  return user;
}

JsResult<OperationOptions> OperationOptions::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "OperationOptions");
  if (!reader) return std::unexpected(std::move(reader.error()));
  OperationOptions options;
  // The nested user object is read with UnixUser::read, so its own fields are checked and its
  // failures carry the UnixUser record name.
  OSTREL_FIELD(options.user, reader->optional("user", UnixUser::read));
  return options;
}

std::optional<sollan_common::types::UnixUserV1> OperationOptions::caller() const {
  // Without a user there is no caller identity, passed on as an empty optional.
  if (!user) return std::nullopt;
  return user->to_core();
}

JsResult<CheckoutOptions> CheckoutOptions::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "CheckoutOptions");
  if (!reader) return std::unexpected(std::move(reader.error()));
  CheckoutOptions options;
  // force is read before user, so a bad force is reported even when user is also bad.
  OSTREL_FIELD(options.force, reader->optional("force", to_bool));
  OSTREL_FIELD(options.user, reader->optional("user", UnixUser::read));
  return options;
}

JsResult<SetAttrAttributes> SetAttrAttributes::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "SetAttrAttributes");
  if (!reader) return std::unexpected(std::move(reader.error()));
  SetAttrAttributes attributes;
  OSTREL_FIELD(attributes.mode, reader->optional("mode", uint32_named("Mode")));
  OSTREL_FIELD(attributes.uid, reader->optional("uid", uint32_named("User id")));
  OSTREL_FIELD(attributes.gid, reader->optional("gid", uint32_named("Group id")));
  // Size and the three times are read as signed 64-bit values; every field of this record may be
  // left out.
  OSTREL_FIELD(attributes.size, reader->optional("size", int64_named("Size")));
  OSTREL_FIELD(attributes.atime_ms, reader->optional("atimeMs", int64_named("Access time")));
  OSTREL_FIELD(attributes.mtime_ms, reader->optional("mtimeMs", int64_named("Modification time")));
  OSTREL_FIELD(attributes.ctime_ms, reader->optional("ctimeMs", int64_named("Change time")));
  return attributes;
}

JsResult<CreateInodeParams> CreateInodeParams::read(Napi::Env env, napi_value value) {
  auto reader = record::Reader::open(env, value, "CreateInodeParams");
  if (!reader) return std::unexpected(std::move(reader.error()));
  CreateInodeParams params;
  // The inode type is kept as text here; to_core checks it against the known names.
  OSTREL_FIELD(params.inode_type, reader->required("inodeType", to_string));
  OSTREL_FIELD(params.uid, reader->required("uid", uint32_named("User id")));
  OSTREL_FIELD(params.gid, reader->required("gid", uint32_named("Group id")));
  // uid, gid and mode are required here, while rdev and symlinkTarget may be absent.
  OSTREL_FIELD(params.mode, reader->required("mode", uint32_named("Mode")));
  OSTREL_FIELD(params.rdev, reader->optional("rdev", int64_named("Device number")));
  OSTREL_FIELD(params.symlink_target, reader->optional("symlinkTarget", to_string));
  return params;
}

std::string UnknownInodeType::message() const {
  return fmt::format(
      "Unknown inode type: '{}'. Expected one of: File, Directory, Symlink, BlockDevice, CharacterDevice, "
      "Fifo, Socket",
      name);
}

std::string InvalidCreateParams::message() const {
  // Each alternative of the cause supplies its own message, so the text is that of the refusal
  // that was recorded.
  return std::visit([](const auto& refusal) { return refusal.message(); }, cause);
}

std::expected<ostrel_client::vfs::CreateInodeParams, InvalidCreateParams> CreateInodeParams::to_core() const {
  using ostrel_client::vfs::InodeType;
  std::optional<InodeType> type;
  // The match is by exact equality with each of the seven types' names; no other spelling is
  // accepted.
  for (const InodeType candidate : {InodeType::File, InodeType::Directory, InodeType::Symlink, InodeType::BlockDevice,
                                    InodeType::CharacterDevice, InodeType::Fifo, InodeType::Socket}) {
    if (ostrel_client::vfs::name_of(candidate) == inode_type) type = candidate;
  }
  // A name that matches none of the types is refused before any id or mode is checked.
  if (!type) return std::unexpected(InvalidCreateParams{UnknownInodeType{inode_type}});
  // An attribute change refuses ids and modes out of range with the same texts, in the same order.
  ostrel_client::operations::setattr::AttributeChange checked;
  // The dereferences below rely on a successful check having set the mode and both ids.
  if (auto fits = checked.set_mode_and_ids(mode, uid, gid); !fits)
    return std::unexpected(InvalidCreateParams{fits.error()});
  return ostrel_client::vfs::CreateInodeParams{
      .inode_type = *type,
      .uid = *checked.uid,
      .gid = *checked.gid,
      .mode = *checked.mode,
      .rdev = rdev ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*rdev)) : std::nullopt,
      .symlink_target = symlink_target,
  };
}

std::int64_t epoch_millis(ostrel_client::vfs::SystemTime time) {
  // Times before the epoch are reported as 0.
  if (time.seconds < 0) return 0;
  // Sub-millisecond nanoseconds are dropped: 2 s and 345,678,901 ns give 2000 + 345 = 2345.
  return time.seconds * 1000 + static_cast<std::int64_t>(time.nanoseconds / 1'000'000);
}

InodeAttributes InodeAttributes::from_core(const ostrel_client::vfs::InodeAttributes& core) {
  // Each of the four times goes through epoch_millis, so any time before the epoch reads as 0; the
  // size is cast to signed 64 bits.
  return InodeAttributes{
      .inode_id = core.inode_id,
      .inode_type = std::string(ostrel_client::vfs::name_of(core.inode_type)),
      .size = static_cast<std::int64_t>(core.size),
      .uid = core.uid,
      .gid = core.gid,
      .mode = core.mode,
      .nlink = core.nlink,
      .ctime_ms = epoch_millis(core.ctime),
      .atime_ms = epoch_millis(core.atime),
      .mtime_ms = epoch_millis(core.mtime),
      .btime_ms = epoch_millis(core.btime),
      .rdev = core.rdev ? std::optional<std::int64_t>(static_cast<std::int64_t>(*core.rdev)) : std::nullopt,
      .symlink_target = core.symlink_target,
  };
}

JsResult<Napi::Value> InodeAttributes::write(Napi::Env env) const {
  auto id = inode_id_value(env, inode_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The eleven shape properties are set first in shape order; rdev and symlinkTarget follow only
  // when present, on the object the writer has made by then.
  record::Writer writer(env, kInodeAttributesShape);
  OSTREL_SET(writer, "inodeId", *id);
  OSTREL_SET(writer, "inodeType", Napi::String::New(env, inode_type));
  OSTREL_SET(writer, "size", convert::from_int64(env, size));
  OSTREL_SET(writer, "uid", convert::from_uint32(env, uid));
  OSTREL_SET(writer, "gid", convert::from_uint32(env, gid));
  OSTREL_SET(writer, "mode", convert::from_uint32(env, mode));
  OSTREL_SET(writer, "nlink", convert::from_uint32(env, nlink));
  OSTREL_SET(writer, "ctimeMs", convert::from_int64(env, ctime_ms));
  OSTREL_SET(writer, "atimeMs", convert::from_int64(env, atime_ms));
  OSTREL_SET(writer, "mtimeMs", convert::from_int64(env, mtime_ms));
  OSTREL_SET(writer, "btimeMs", convert::from_int64(env, btime_ms));
  if (rdev) OSTREL_SET(writer, "rdev", convert::from_int64(env, *rdev));
  if (symlink_target) OSTREL_SET(writer, "symlinkTarget", Napi::String::New(env, *symlink_target));
  return writer.done();
}

JsResult<Napi::Value> LookupResponse::write(Napi::Env env) const {
  auto id = inode_id_value(env, inode_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The nested attributes object is built before this writer exists, so its failure returns before
  // any property is set.
  auto written = attributes.write(env);
  if (!written) return std::unexpected(std::move(written.error()));
  record::Writer writer(env, kLookupResponseShape);
  OSTREL_SET(writer, "inodeId", *id);
  OSTREL_SET(writer, "attributes", *written);
  return writer.done();
}

DirectoryEntry DirectoryEntry::from_core(const ostrel_client::vfs::DirectoryEntry& core) {
  return DirectoryEntry{
      .name = sollan_common::debug::utf8_lossy(core.name.bytes()),
      .inode_id = core.inode_id,
      .inode_type = core.attributes ? std::string(ostrel_client::vfs::name_of(core.attributes->inode_type))
                                    : std::string("Unknown"),
  };
}

JsResult<Napi::Value> DirectoryEntry::write(Napi::Env env) const {
  auto id = inode_id_value(env, inode_id);
  if (!id) return std::unexpected(std::move(id.error()));
  record::Writer writer(env, kDirectoryEntryShape);
  OSTREL_SET(writer, "name", Napi::String::New(env, name));
  OSTREL_SET(writer, "inodeId", *id);
  OSTREL_SET(writer, "inodeType", Napi::String::New(env, inode_type));
  return writer.done();
}

JsResult<Napi::Value> DirectoryPage::write(Napi::Env env) const {
  // The entries array is built first, so its failure returns before the page's writer exists.
  auto written = write_array(env, entries, [](Napi::Env env, const DirectoryEntry& entry) { return entry.write(env); });
  if (!written) return std::unexpected(std::move(written.error()));
  record::Writer writer(env, kDirectoryPageShape);
  OSTREL_SET(writer, "entries", *written);
  // nextCursor is an extra property, set only when next_cursor holds a value.
  if (next_cursor) OSTREL_SET(writer, "nextCursor", Napi::String::New(env, *next_cursor));
  return writer.done();
}

JsResult<Napi::Value> DelegationInfo::write(Napi::Env env) const {
  auto id = inode_id_value(env, inode_id);
  if (!id) return std::unexpected(std::move(id.error()));
  record::Writer writer(env, kDelegationInfoShape);
  OSTREL_SET(writer, "inodeId", *id);
  // The delegation state goes out as its name string.
  OSTREL_SET(writer, "state", Napi::String::New(env, std::string(ostrel_client::delegation::name_of(state))));
  return writer.done();
}

JsResult<Napi::Value> OpenFileResult::write(Napi::Env env) const {
  // The file handle is converted before the writer exists, because the conversion can fail.
  auto handle = convert::from_file_handle(env, file_handle);
  if (!handle) return std::unexpected(std::move(handle.error()));
  record::Writer writer(env, kOpenFileResultShape);
  OSTREL_SET(writer, "fileHandle", *handle);
  OSTREL_SET(writer, "needsCheckin", Napi::Boolean::New(env, needs_checkin));
  return writer.done();
}

}  // namespace ostrel_node::types
