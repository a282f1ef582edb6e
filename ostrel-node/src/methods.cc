/*
 * Defines the JavaScript methods of the client class and the table that installs them on its
 * prototype. Most wrappers run on the JavaScript thread: they read their arguments through `Self`,
 * then hand `start` two things. One is a coroutine body that awaits the client's file system or
 * service on the runtime. The other is a writer that turns the body's value into a JavaScript
 * value. `get_attributes` can settle at once from the cache, and `list_delegations` answers
 * synchronously and throws on failure. The static connect methods create new instances through
 * `write_new_client`.
 */
#include "ostrel_node/methods.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_node/connect.h"
#include "ostrel_node/convert.h"
#include "ostrel_node/method_call.h"
#include "ostrel_node/methods_files.h"
#include "ostrel_node/methods_namespace.h"
#include "ostrel_node/types.h"
#include "ostrel_node/wrapper.h"

namespace ostrel_node::methods {
namespace {

using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;

// ---- Result writers

JsResult<Napi::Value> write_lookup(Napi::Env env, napi_value, std::optional<types::LookupResponse>& found) {
  // A lookup that succeeds without attributes resolves to null, not to an object.
  if (!found) return env.Null();
  return found->write(env);
}

JsResult<Napi::Value> write_inode_ids(Napi::Env env, napi_value, std::vector<InodeIdV1>& inodes) {
  return types::write_array(env, inodes, convert::from_inode_id);
}

// The method name is a template argument, so each connect flavour gets its own writer function
// pointer that still carries its name. For example, `write_new_client<kConnect>` passes "connect"
// to `new_instance`.
template <std::string_view const& Method>
JsResult<Napi::Value> write_new_client(Napi::Env env, napi_value cls, std::unique_ptr<OstrelClient>& native) {
  // Ownership of the connected client moves into the new JavaScript instance.
  return client::new_instance(env, cls, std::move(native), Method);
}

// ---- Bodies (on the runtime; the native object stays alive while they run: the call holds a share of it)

Body<types::InodeAttributes> get_attributes_body(OstrelClient& client, InodeIdV1 inode,
                                                 std::optional<UnixUserV1> caller) {
  auto attributes = co_await client.fs->getattr(inode, caller);
  co_return js_result(std::move(attributes), types::InodeAttributes::from_core);
}

Body<std::optional<types::LookupResponse>> lookup_inode_body(OstrelClient& client, InodeIdV1 parent,
                                                             std::string name, std::optional<UnixUserV1> caller) {
  // `name` is a by-value parameter, so the string lives in the coroutine frame across the
  // suspension below.
  sollan_common::types::DirectoryEntryName entry(name);
  auto found = co_await client.fs->lookup_inode(parent, std::move(entry), caller);
  co_return js_result(std::move(found), [](const auto& found) -> std::optional<types::LookupResponse> {
    // `attributes()` may be empty. The lambda then yields nullopt, which `write_lookup` turns into
    // null.
    std::optional<ostrel_client::cache::InodeRef> reference = found.attributes();
    if (!reference) return std::nullopt;
    // The attributes are copied into a local, so the access returned by `read()` ends with this
    // statement rather than lasting through the conversion.
    const ostrel_client::vfs::InodeAttributes attributes = reference->read()->attributes;
    return types::LookupResponse{attributes.inode_id, types::InodeAttributes::from_core(attributes)};
  });
}

Body<Nothing> check_access_body(OstrelClient& client, InodeIdV1 inode, std::uint32_t mask,
                                std::optional<UnixUserV1> caller) {
  // The full 32-bit mask goes to the file system unchanged.
  auto checked = co_await client.fs->check_access(inode, mask, caller);
  co_return js_result(std::move(checked));
}

Body<Nothing> sync_body(OstrelClient& client) {
  auto synced = co_await client.fs->sync();
  co_return js_result(std::move(synced));
}

Body<std::vector<InodeIdV1>> list_immutable_subtrees_body(OstrelClient& client) {
  auto inodes = co_await client.service->list_immutable_subtrees();
  co_return js_result(std::move(inodes));
}

// ---- Wrappers (on the JavaScript thread)

constexpr std::string_view kConnect = "connect";
// The names are constexpr string_views at namespace scope because a reference template parameter
// needs an object with static storage.
constexpr std::string_view kConnectDirect = "connectDirect";

Napi::Value connect(const Napi::CallbackInfo& info) {
  // A static call works without an instance, so this wrapper never calls `self.native()`.
  Self self(info, Self::Kind::Static);
  auto config = self.arg(types::SimpleConnectionConfig::read(info.Env(), info[0]));
  // `connect` returns the body that makes the connection. The writer wraps its result in a new
  // instance of the class, `cls`.
  return self.start(connect::connect(std::move(config)), &write_new_client<kConnect>);
}

Napi::Value connect_direct(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Static);
  auto config = self.arg(types::DirectConnectionConfig::read(info.Env(), info[0]));
  // Same flow as `connect`, with a direct configuration and the name "connectDirect".
  return self.start(connect::connect_direct(std::move(config)), &write_new_client<kConnectDirect>);
}

Napi::Value check_access(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  // "Mask" is the label `to_uint32` is given for this argument.
  const std::uint32_t mask = self.arg(convert::to_uint32(info.Env(), info[1], "Mask"));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  // `caller_of` takes the optional user out of the options. Absent options give no caller.
  return self.start(check_access_body(self.native(), inode, mask, caller_of(options)), &write_nothing);
}

Napi::Value get_attributes(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const auto options = self.arg(read_options(info.Env(), info[1]));
  // A cache hit is answered here: the runtime task and the thread-safe function's round trip would cost
  // more than the answer. Whatever is busy or missing goes the ordinary way.
  if (auto cached = self.native().fs->try_getattr_cached(inode))
    return self.settle_now(types::InodeAttributes::from_core(*cached), &write_attributes);
  return self.start(get_attributes_body(self.native(), inode, caller_of(options)), &write_attributes);
}

// Completes at once: the delegation table as it stands.
Napi::Value list_delegations(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // Each `throw_error` throws a C++ exception, so each later step runs only if the one before
  // succeeded.
  auto native = wrapper::unwrap(env, info.This());
  if (!native) throw_error(env, native.error());
  std::vector<types::DelegationInfo> delegations;
  // The snapshot is a copy of the table at this moment. The array follows its order.
  for (const auto& [inode, state] : (*native)->delegations->snapshot_delegations())
    delegations.push_back(types::DelegationInfo{inode, state});
  auto written = types::write_array(env, delegations,
                                    [](Napi::Env env, const types::DelegationInfo& delegation) { return delegation.write(env); });
  if (!written) throw_error(env, written.error());
  return *written;
}

Napi::Value list_immutable_subtrees(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  // No arguments are read, so extra JavaScript arguments are ignored.
  return self.start(list_immutable_subtrees_body(self.native()), &write_inode_ids);
}

Napi::Value lookup_inode(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 parent = self.arg(convert::to_inode_id(info.Env(), info[0]));
  // `name` is moved into the body, which owns it from then on.
  std::string name = self.arg(convert::to_string(info.Env(), info[1]));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  return self.start(lookup_inode_body(self.native(), parent, std::move(name), caller_of(options)), &write_lookup);
}

Napi::Value sync(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  return self.start(sync_body(self.native()), &write_nothing);
}

// Ordinary methods are writable, enumerable and configurable. The static rows use `napi_static`
// alone, which makes them read-only, non-enumerable and non-configurable.
constexpr auto kMethod = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

constexpr napi_property_descriptor row(const char* name, napi_callback method, napi_property_attributes attributes) {
  // Only the name, the method and the attributes are set. Getter, setter, value and data stay
  // null.
  return napi_property_descriptor{name, nullptr, method, nullptr, nullptr, nullptr, attributes, nullptr};
}

// In ascending byte order of the names, which is the order in which the prototype lists them.
constexpr std::array kProperties{
    row("checkAccess", wrapper::callback<check_access>, kMethod),
    row("checkin", wrapper::callback<checkin>, kMethod),
    row("checkinAll", wrapper::callback<checkin_all>, kMethod),
    row("checkout", wrapper::callback<checkout>, kMethod),
    row("close", wrapper::callback<close>, kMethod),
    row("closeDirectory", wrapper::callback<close_directory>, kMethod),
    row("connect", wrapper::callback<connect>, napi_static),
    row("connectDirect", wrapper::callback<connect_direct>, napi_static),
    row("create", wrapper::callback<create>, kMethod),
    row("getAttributes", wrapper::callback<get_attributes>, kMethod),
    row("getExtendedAttribute", wrapper::callback<get_extended_attribute>, kMethod),
    row("listDelegations", wrapper::callback<list_delegations>, kMethod),
    row("listExtendedAttributes", wrapper::callback<list_extended_attributes>, kMethod),
    row("listImmutableSubtrees", wrapper::callback<list_immutable_subtrees>, kMethod),
    row("lookupInode", wrapper::callback<lookup_inode>, kMethod),
    row("openDirectory", wrapper::callback<open_directory>, kMethod),
    row("openFile", wrapper::callback<open_file>, kMethod),
    row("readDirectory", wrapper::callback<read_directory>, kMethod),
    row("readInode", wrapper::callback<read_inode>, kMethod),
    row("readlink", wrapper::callback<readlink>, kMethod),
    row("releaseFile", wrapper::callback<release_file>, kMethod),
    row("rename", wrapper::callback<rename>, kMethod),
    row("setImmutable", wrapper::callback<set_immutable>, kMethod),
    row("setMutable", wrapper::callback<set_mutable>, kMethod),
    row("setattr", wrapper::callback<setattr>, kMethod),
    row("sync", wrapper::callback<sync>, kMethod),
    row("unlink", wrapper::callback<unlink>, kMethod),
    row("writeData", wrapper::callback<write_data>, kMethod),
};

constexpr bool in_byte_order() {
  // Each name must be strictly less than the next, so a duplicate name also fails. Comparison is
  // byte by byte: "checkAccess" precedes "checkin" because 'A' (0x41) is below 'i'. "checkin"
  // precedes "checkinAll" as its shorter prefix. "setImmutable" precedes "setattr" because 'I' is
  // below 'a'.
  for (std::size_t index = 1; index < kProperties.size(); ++index) {
    if (!(std::string_view(kProperties[index - 1].utf8name) < std::string_view(kProperties[index].utf8name)))
      return false;
  }
  return true;
}
// The check runs at compile time, so a row added out of order stops the build.
static_assert(in_byte_order(), "the class's properties must be listed in ascending byte order of their names");

}  // namespace

// The span views a static constexpr array, which lasts for the whole program.
std::span<const napi_property_descriptor> properties() { return kProperties; }

}  // namespace ostrel_node::methods
