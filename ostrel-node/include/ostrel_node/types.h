#pragma once
// The JavaScript records that methods of `OstrelClient` take and return: one native struct per record,
// named as the record, with its reader (JavaScript to native, property by property in the record's order)
// or its writer (native to a new JavaScript object, properties in the record's order).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <napi.h>

#include "ostrel_client/delegation/state.h"
#include "ostrel_client/operations/setattr.h"
#include "ostrel_client/vfs.h"
#include "ostrel_node/js_error.h"
#include "sollan_common/types.h"

namespace ostrel_node::types {

// ---- Input records

struct SimpleConnectionConfig {
  std::string region;
  std::string disk_name;
  std::optional<std::string> auth_token;
  std::optional<std::string> sts_region;
  std::optional<std::string> log_level;
  std::optional<std::string> server_address;
  std::optional<bool> insecure;

  static JsResult<SimpleConnectionConfig> read(Napi::Env env, napi_value value);
};

struct DirectConnectionConfig {
  std::string server_address;
  std::optional<std::int64_t> file_system_id;
  std::optional<std::string> log_level;

  static JsResult<DirectConnectionConfig> read(Napi::Env env, napi_value value);
};

struct UnixUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  static JsResult<UnixUser> read(Napi::Env env, napi_value value);
  // The caller's identity as the method bodies take it.
  sollan_common::types::UnixUserV1 to_core() const { return {uid, gid}; }
};

struct OperationOptions {
  std::optional<UnixUser> user;

  static JsResult<OperationOptions> read(Napi::Env env, napi_value value);
  std::optional<sollan_common::types::UnixUserV1> caller() const;
};

struct CheckoutOptions {
  std::optional<bool> force;
  std::optional<UnixUser> user;

  static JsResult<CheckoutOptions> read(Napi::Env env, napi_value value);
};

struct SetAttrAttributes {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> atime_ms;
  std::optional<std::int64_t> mtime_ms;
  std::optional<std::int64_t> ctime_ms;

  static JsResult<SetAttrAttributes> read(Napi::Env env, napi_value value);
};

// A type name that is none of the client's.
struct UnknownInodeType {
  std::string name;

  // "Unknown inode type: 'name'. Expected one of: File, Directory, Symlink, ..."
  std::string message() const;
};

// Why a create's parameters are not the client's: the type name is checked first, then the ids and mode.
struct InvalidCreateParams {
  std::variant<UnknownInodeType, ostrel_client::operations::setattr::AttributeOutOfRange> cause;

  std::string message() const;
};

struct CreateInodeParams {
  std::string inode_type;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  std::optional<std::int64_t> rdev;
  std::optional<std::string> symlink_target;

  static JsResult<CreateInodeParams> read(Napi::Env env, napi_value value);
  // The client's parameters: the type by its exact name, ids up to 65535 and a mode up to 0o7777, checked
  // in that order; the first refusal is the error. Device number and link target are taken as given.
  std::expected<ostrel_client::vfs::CreateInodeParams, InvalidCreateParams> to_core() const;
};

// ---- Output records

struct InodeAttributes {
  sollan_common::types::InodeIdV1 inode_id;
  std::string inode_type;
  std::int64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::int64_t ctime_ms = 0;
  std::int64_t atime_ms = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t btime_ms = 0;
  std::optional<std::int64_t> rdev;
  std::optional<std::string> symlink_target;

  static InodeAttributes from_core(const ostrel_client::vfs::InodeAttributes& core);
  JsResult<Napi::Value> write(Napi::Env env) const;
};

// Whole milliseconds since the Unix epoch, truncated; 0 for a time before the epoch.
std::int64_t epoch_millis(ostrel_client::vfs::SystemTime time);

// Also the record `CreateResult`, which has the same two properties.
struct LookupResponse {
  sollan_common::types::InodeIdV1 inode_id;
  InodeAttributes attributes;

  JsResult<Napi::Value> write(Napi::Env env) const;
};
using CreateResult = LookupResponse;

struct DirectoryEntry {
  std::string name;
  sollan_common::types::InodeIdV1 inode_id;
  std::string inode_type;

  static DirectoryEntry from_core(const ostrel_client::vfs::DirectoryEntry& core);
  JsResult<Napi::Value> write(Napi::Env env) const;
};

struct DirectoryPage {
  std::vector<DirectoryEntry> entries;
  std::optional<std::string> next_cursor;

  JsResult<Napi::Value> write(Napi::Env env) const;
};

struct DelegationInfo {
  sollan_common::types::InodeIdV1 inode_id;
  ostrel_client::delegation::DelegationState state;

  JsResult<Napi::Value> write(Napi::Env env) const;
};

struct OpenFileResult {
  std::uint64_t file_handle = 0;
  bool needs_checkin = false;

  JsResult<Napi::Value> write(Napi::Env env) const;
};

// A list of results as an array of its final length, elements set in order.
template <class T, class Write>
JsResult<Napi::Value> write_array(Napi::Env env, const std::vector<T>& items, Write write) {
  napi_value array = nullptr;
  if (const napi_status status = napi_create_array_with_length(env, items.size(), &array); status != napi_ok)
    return std::unexpected(status_error(status, "Failed to create an array"));
  for (std::size_t index = 0; index < items.size(); ++index) {
    JsResult<Napi::Value> element = write(env, items[index]);
    if (!element) return std::unexpected(std::move(element.error()));
    if (const napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(index), *element);
        status != napi_ok) {
      return std::unexpected(status_error(status, fmt::format("Failed to set element with index `{}`", index)));
    }
  }
  return Napi::Value(env, array);
}


}  // namespace ostrel_node::types
