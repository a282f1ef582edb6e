// A module for the JavaScript tests of the records and of the method machinery: it reads input records
// and writes output records with the add-on's own conversions, and settles Promises of bodies that end in
// every way a body can, so that what a connected client cannot show (records of later methods, values a
// test server cannot produce, a panicking body) is tested all the same. Never shipped.

#include <napi.h>

#include <optional>
#include <string>

#include "ostrel_node/convert.h"
#include "ostrel_node/runtime.h"
#include "ostrel_node/types.h"
#include "ostrel_node/wrapper.h"
#include "sollan_common/panic.h"

namespace {

using namespace ostrel_node;

// Hands a failed result's error to throw_error before the value is ever read; only a successful
// result's value comes back to the test.
Napi::Value unwrap_or_throw(Napi::Env env, JsResult<Napi::Value> value) {
  if (!value) throw_error(env, value.error());
  return *value;
}

// The reading counterpart of unwrap_or_throw: a record that fails to read goes to throw_error with
// its error, so a test sees the reader's own code and its " on Record.property" location. A record
// that reads is moved out of the result.
template <class T>
T read_or_throw(Napi::Env env, JsResult<T> value) {
  if (!value) throw_error(env, value.error());
  return std::move(*value);
}

// The record's native fields as an object; an absent optional property stays unset.
class Echo {
 public:
  // Builds its object property by property with plain Set calls, not through a record Writer. What
  // a test sees is therefore the native fields exactly as the reader left them.
  explicit Echo(Napi::Env env) : env_(env), object_(Napi::Object::New(env)) {}
  template <class T>
  Echo& set(const char* name, const T& value) {
    // The js overload picked by the field's type decides the JavaScript type: a string stays a
    // string, a bool a boolean, a 32-bit field a number, a 64-bit field a bigint (a size read as 5
    // comes back as 5n), and a user a nested object.
    object_.Set(name, js(value));
    return *this;
  }
  template <class T>
  Echo& set(const char* name, const std::optional<T>& value) {
    if (value) object_.Set(name, js(*value));
    return *this;
  }
  Napi::Object done() const { return object_; }

 private:
  Napi::Value js(const std::string& value) { return Napi::String::New(env_, value); }
  Napi::Value js(bool value) { return Napi::Boolean::New(env_, value); }
  Napi::Value js(std::uint32_t value) { return Napi::Number::New(env_, value); }
  Napi::Value js(std::int64_t value) { return Napi::BigInt::New(env_, value); }
  Napi::Value js(const types::UnixUser& user) { return Echo(env_).set("uid", user.uid).set("gid", user.gid).done(); }

  Napi::Env env_;
  Napi::Object object_;
};

// Reads info[1] as the record named by info[0] and echoes it with the JavaScript property names.
// Each branch lists every field of its struct, so a property the reader dropped shows as missing.
Napi::Value read_record(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  const napi_value value = info[1];
  if (name == "SimpleConnectionConfig") {
    auto config = read_or_throw(env, types::SimpleConnectionConfig::read(env, value));
    return Echo(env).set("region", config.region).set("diskName", config.disk_name).set("authToken", config.auth_token)
        .set("stsRegion", config.sts_region).set("logLevel", config.log_level)
        .set("serverAddress", config.server_address).set("insecure", config.insecure).done();
  }
  if (name == "DirectConnectionConfig") {
    auto config = read_or_throw(env, types::DirectConnectionConfig::read(env, value));
    return Echo(env).set("serverAddress", config.server_address).set("fileSystemId", config.file_system_id)
        .set("logLevel", config.log_level).done();
  }
  if (name == "OperationOptions") {
    auto options = read_or_throw(env, types::OperationOptions::read(env, value));
    return Echo(env).set("user", options.user).done();
  }
  if (name == "CheckoutOptions") {
    auto options = read_or_throw(env, types::CheckoutOptions::read(env, value));
    return Echo(env).set("force", options.force).set("user", options.user).done();
  }
  if (name == "SetAttrAttributes") {
    auto attributes = read_or_throw(env, types::SetAttrAttributes::read(env, value));
    return Echo(env).set("mode", attributes.mode).set("uid", attributes.uid).set("gid", attributes.gid)
        .set("size", attributes.size).set("atimeMs", attributes.atime_ms).set("mtimeMs", attributes.mtime_ms)
        .set("ctimeMs", attributes.ctime_ms).done();
  }
  if (name == "CreateInodeParams") {
    auto params = read_or_throw(env, types::CreateInodeParams::read(env, value));
    return Echo(env).set("inodeType", params.inode_type).set("uid", params.uid).set("gid", params.gid)
        .set("mode", params.mode).set("rdev", params.rdev).set("symlinkTarget", params.symlink_target).done();
  }
  // A name that matches none of the records above is the test's own mistake, thrown as a plain
  // Error.
  throw Napi::Error::New(env, "no such record: " + name);
}

// Reads a bigint as an unsigned 64-bit value, used for inode ids, device numbers and file handles.
std::uint64_t big(const Napi::Value& value) {
  bool lossless = false;
  return value.As<Napi::BigInt>().Uint64Value(&lossless);
}

// A [seconds, nanoseconds] pair, e.g. [1, 500000000] for one and a half seconds after the epoch.
ostrel_client::vfs::SystemTime time_of(const Napi::Value& value) {
  const auto pair = value.As<Napi::Array>();
  return ostrel_client::vfs::SystemTime{pair.Get(0u).As<Napi::Number>().Int64Value(),
                                        pair.Get(1u).As<Napi::Number>().Uint32Value()};
}

// Core attributes from {inodeId: bigint, type: index, size, uid, gid, mode, nlink, times: [[s, ns] x4]
// (ctime, atime, mtime, btime), rdev?: bigint, symlinkTarget?: string}.
ostrel_client::vfs::InodeAttributes core_attributes(const Napi::Object& from) {
  // The type is taken as the enum's numeric index and cast without a check, so a test can reach
  // every InodeType value, unknown ones included.
  ostrel_client::vfs::InodeAttributes core;
  core.inode_id = sollan_common::types::InodeIdV1{big(from.Get("inodeId"))};
  core.inode_type = static_cast<ostrel_client::vfs::InodeType>(from.Get("type").As<Napi::Number>().Uint32Value());
  core.size = from.Get("size").As<Napi::Number>().Int64Value();
  // uid, gid and mode are cut to 16 bits here before from_core sees them, so 65537 arrives as 1.
  core.uid = static_cast<std::uint16_t>(from.Get("uid").As<Napi::Number>().Uint32Value());
  core.gid = static_cast<std::uint16_t>(from.Get("gid").As<Napi::Number>().Uint32Value());
  core.mode = static_cast<std::uint16_t>(from.Get("mode").As<Napi::Number>().Uint32Value());
  core.nlink = from.Get("nlink").As<Napi::Number>().Uint32Value();
  // The four times are taken by position in the order ctime, atime, mtime, btime.
  const auto times = from.Get("times").As<Napi::Array>();
  core.ctime = time_of(times.Get(0u));
  core.atime = time_of(times.Get(1u));
  core.mtime = time_of(times.Get(2u));
  core.btime = time_of(times.Get(3u));
  // Checked with Has rather than read as undefined, so leaving the property out gives an unset
  // optional, and the writer then leaves it off the output.
  if (from.Has("rdev")) core.rdev = big(from.Get("rdev"));
  if (from.Has("symlinkTarget")) core.symlink_target = from.Get("symlinkTarget").As<Napi::String>().Utf8Value();
  return core;
}

Napi::Value write_inode_attributes(const Napi::CallbackInfo& info) {
  const auto core = core_attributes(info[0].As<Napi::Object>());
  return unwrap_or_throw(info.Env(), types::InodeAttributes::from_core(core).write(info.Env()));
}

Napi::Value write_lookup_response(const Napi::CallbackInfo& info) {
  const auto core = core_attributes(info[0].As<Napi::Object>());
  // The response's inode id is taken from the same core attributes, so the top-level id and the
  // one inside attributes are always equal here.
  const types::LookupResponse response{core.inode_id, types::InodeAttributes::from_core(core)};
  return unwrap_or_throw(info.Env(), response.write(info.Env()));
}

// {entries: [{name: Buffer, inodeId: bigint, type?: index}], nextCursor?: string}
Napi::Value write_directory_page(const Napi::CallbackInfo& info) {
  const auto from = info[0].As<Napi::Object>();
  types::DirectoryPage page;
  const auto entries = from.Get("entries").As<Napi::Array>();
  for (std::uint32_t index = 0; index < entries.Length(); ++index) {
    const auto entry = entries.Get(index).As<Napi::Object>();
    // The name comes as a Buffer, so a test can pass any bytes, including ones that are not valid
    // UTF-8.
    const auto name = entry.Get("name").As<Napi::Buffer<char>>();
    ostrel_client::vfs::DirectoryEntry core;
    core.name = sollan_common::types::DirectoryEntryName(std::string_view(name.Data(), name.Length()));
    core.inode_id = sollan_common::types::InodeIdV1{big(entry.Get("inodeId"))};
    // Only with a type does the entry get attributes, and these hold nothing but the type; without
    // one, core.attributes stays unset and from_core picks the type name by itself.
    if (entry.Has("type")) {
      ostrel_client::vfs::InodeAttributes attributes;
      attributes.inode_type =
          static_cast<ostrel_client::vfs::InodeType>(entry.Get("type").As<Napi::Number>().Uint32Value());
      core.attributes = attributes;
    }
    page.entries.push_back(types::DirectoryEntry::from_core(core));
  }
  if (from.Has("nextCursor")) page.next_cursor = from.Get("nextCursor").As<Napi::String>().Utf8Value();
  return unwrap_or_throw(info.Env(), page.write(info.Env()));
}

Napi::Value write_delegation_info(const Napi::CallbackInfo& info) {
  // The state is a numeric index cast to DelegationState unchecked, like the inode type above.
  const types::DelegationInfo delegation{
      sollan_common::types::InodeIdV1{big(info[0])},
      static_cast<ostrel_client::delegation::DelegationState>(info[1].As<Napi::Number>().Uint32Value())};
  return unwrap_or_throw(info.Env(), delegation.write(info.Env()));
}

Napi::Value write_open_file_result(const Napi::CallbackInfo& info) {
  const types::OpenFileResult result{big(info[0]), info[1].As<Napi::Boolean>().Value()};
  return unwrap_or_throw(info.Env(), result.write(info.Env()));
}

// outcome is taken by value, so the string lives in the coroutine frame after settle has returned.
// "value" resolves with 7, "file error" rejects through map_error with a message holding quotes,
// and "panic" panics, reaching the Promise through panic_error. Any other text rejects with
// InvalidArg.
boost::asio::awaitable<JsResult<std::uint32_t>> body(std::string outcome) {
  if (outcome == "value") co_return 7u;
  if (outcome == "file error")
    co_return std::unexpected(map_error(ostrel_client::err::FileError::server_error("busy \"now\"")));
  if (outcome == "panic") sollan_common::panic("broken invariant: {}", 42);
  co_return std::unexpected(JsError{"InvalidArg", "not a body outcome"});
}

// Ignores self; the count is written as a JavaScript number.
JsResult<Napi::Value> write_count(Napi::Env env, napi_value, std::uint32_t& count) {
  return convert::from_uint32(env, count);
}

// A Promise settled by a body on the runtime that ends as `outcome` says.
Napi::Value settle(const Napi::CallbackInfo& info) {
  const std::string outcome = info[0].As<Napi::String>().Utf8Value();
  // No OstrelClient backs this call, so native is null; the body then runs without a Holding, as a
  // factory's would.
  napi_ref self = wrapper::reference_self(info.Env(), info.This(), "failed to create napi ref");
  return wrapper::start(info.Env(), self, nullptr, body(outcome), &write_count, "Failed to get reference value for `this`");
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  // Attaches before any export can be called, since wrapper::start asks runtime::executor, which
  // is valid only while an environment is attached.
  runtime::attach_environment(env);
  exports.Set("settle", Napi::Function::New(env, settle));
  exports.Set("readRecord", Napi::Function::New(env, read_record));
  exports.Set("writeInodeAttributes", Napi::Function::New(env, write_inode_attributes));
  exports.Set("writeLookupResponse", Napi::Function::New(env, write_lookup_response));
  exports.Set("writeDirectoryPage", Napi::Function::New(env, write_directory_page));
  exports.Set("writeDelegationInfo", Napi::Function::New(env, write_delegation_info));
  exports.Set("writeOpenFileResult", Napi::Function::New(env, write_open_file_result));
  return exports;
}

}  // namespace

NODE_API_MODULE(ostrel_node_records_probe, init)
