/*
 * Provides the methods that change the namespace and the state of inodes: create, unlink, rename,
 * setattr, checkout and checkin, closing the session, and marking inodes immutable or mutable.
 * Each wrapper reads its arguments on the JavaScript thread and starts a body through `Self`. The
 * body turns those arguments into the client's core types, such as entry names, creation
 * parameters and attribute changes, before awaiting the file system. A failed conversion settles
 * with "InvalidArg" and sends no request. Time values arrive as JavaScript milliseconds and become
 * whole seconds plus nanoseconds.
 */
#include "ostrel_node/methods_namespace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ostrel_client/operations/setattr.h"
#include "ostrel_node/convert.h"
#include "ostrel_node/method_call.h"
#include "ostrel_node/types.h"

namespace ostrel_node::methods {
namespace {

using ostrel_client::operations::CheckoutForce;
using ostrel_client::operations::setattr::AttributeChange;
using ostrel_client::operations::setattr::AttributeOutOfRange;
using ostrel_client::operations::setattr::SetTime;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;

// atimeMs and mtimeMs given as -1 mean "now".
constexpr std::int64_t kNowMillis = -1;

// Milliseconds since the Unix epoch, a time before it included: JavaScript's own reading of such a number.
ostrel_client::vfs::SystemTime time_of_millis(std::int64_t millis) {
  // C++ division truncates toward zero, so a negative remainder needs one second borrowed. For
  // example, -1500 gives seconds -1 and rest -500, which become seconds -2 and rest 500: 1.5 s
  // before the epoch.
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  // After the adjustment, `rest` lies in 0..999, so the nanoseconds fit a uint32 (at most
  // 999,000,000).
  return ostrel_client::vfs::SystemTime{seconds, static_cast<std::uint32_t>(rest * 1'000'000)};
}

SetTime set_time_of(std::optional<std::int64_t> millis) {
  // An absent field leaves that time untouched.
  if (!millis) return SetTime::unchanged();
  // Because of this branch, atime and mtime cannot be set to exactly 1 ms before the epoch: -1
  // always means "now".
  if (*millis == kNowMillis) return SetTime::now();
  return SetTime::at(time_of_millis(*millis));
}

// The record's change; ids and modes out of range are refused.
std::expected<AttributeChange, AttributeOutOfRange> attribute_change_of(const types::SetAttrAttributes& attributes) {
  AttributeChange change;
  // Mode and ids are checked together, and the first that does not fit ends the conversion.
  auto fits = change.set_mode_and_ids(attributes.mode, attributes.uid, attributes.gid);
  if (!fits) return std::unexpected(fits.error());
  // A negative size stands for one past the largest file end, which the file system refuses.
  if (attributes.size) change.size = static_cast<std::uint64_t>(*attributes.size);
  change.atime = set_time_of(attributes.atime_ms);
  change.mtime = set_time_of(attributes.mtime_ms);
  // ctime has no "now" form, so -1 here is a real time: 1 ms before the epoch.
  if (attributes.ctime_ms) change.ctime = time_of_millis(*attributes.ctime_ms);
  return change;
}

JsResult<Napi::Value> write_count(Napi::Env env, napi_value, std::uint32_t& count) {
  return convert::from_uint32(env, count);
}

JsResult<Napi::Value> write_created(Napi::Env env, napi_value, types::CreateResult& created) {
  return created.write(env);
}

// ---- Bodies (on the runtime; the native object stays alive while they run: the call holds a share of it)

Body<types::CreateResult> create_body(OstrelClient& client, InodeIdV1 parent, std::string name,
                                      types::CreateInodeParams params, std::optional<UnixUserV1> caller) {
  auto core = params.to_core();
  // Invalid creation parameters are refused before any request, with the converter's own message.
  if (!core) co_return std::unexpected(JsError{"InvalidArg", core.error().message()});
  DirectoryEntryName entry(name);
  auto created = co_await client.fs->create(parent, std::move(entry), std::move(*core), caller);
  co_return js_result(std::move(created), [](const auto& created) {
    // `first` is the new inode's id. `second` holds its attributes, converted for JavaScript.
    return types::CreateResult{created.first, types::InodeAttributes::from_core(created.second)};
  });
}

Body<Nothing> unlink_body(OstrelClient& client, InodeIdV1 parent, std::string name,
                          std::optional<UnixUserV1> caller) {
  DirectoryEntryName entry(name);
  auto removed = co_await client.fs->unlink(parent, std::move(entry), caller);
  co_return js_result(std::move(removed));
}

Body<Nothing> rename_body(OstrelClient& client, InodeIdV1 parent, std::string name, InodeIdV1 new_parent,
                          std::string new_name, std::optional<UnixUserV1> caller) {
  DirectoryEntryName old_entry(name);
  DirectoryEntryName new_entry(new_name);
  // Both names are converted before the single rename request.
  auto moved = co_await client.fs->rename(parent, std::move(old_entry), new_parent, std::move(new_entry), caller);
  co_return js_result(std::move(moved));
}

Body<types::InodeAttributes> setattr_body(OstrelClient& client, InodeIdV1 inode, types::SetAttrAttributes attributes,
                                          std::optional<UnixUserV1> caller) {
  // Unlike the other bodies, setattr refuses to run without a user.
  if (!caller) co_return std::unexpected(JsError{"InvalidArg", "user is required for setattr"});
  auto change = attribute_change_of(attributes);
  if (!change) co_return std::unexpected(JsError{"InvalidArg", change.error().message()});
  // The user is copied out of the optional because the file system call takes a plain UnixUserV1.
  const UnixUserV1 user = *caller;
  auto changed = co_await client.fs->setattr(inode, std::move(*change), user);
  co_return js_result(std::move(changed), types::InodeAttributes::from_core);
}

Body<Nothing> checkout_body(OstrelClient& client, InodeIdV1 inode, CheckoutForce force,
                            std::optional<UnixUserV1> caller) {
  auto checked_out = co_await client.fs->checkout(inode, force, caller);
  co_return js_result(std::move(checked_out));
}

Body<Nothing> checkin_body(OstrelClient& client, InodeIdV1 inode, std::optional<UnixUserV1> caller) {
  auto checked_in = co_await client.fs->checkin(inode, caller);
  co_return js_result(std::move(checked_in));
}

Body<std::uint32_t> checkin_all_body(OstrelClient& client) {
  // The count the file system reports is passed to JavaScript as a uint32 number.
  auto count = co_await client.fs->checkin_all();
  co_return js_result(std::move(count));
}

Body<std::uint32_t> close_body(OstrelClient& client) {
  // Closing the session also resolves to a count, written by `write_count`.
  auto count = co_await client.fs->close_session();
  co_return js_result(std::move(count));
}

Body<Nothing> set_immutable_body(OstrelClient& client, InodeIdV1 inode) {
  // The immutability calls take no caller. Any user options passed from JavaScript are not read.
  auto set = co_await client.fs->set_immutable(inode);
  co_return js_result(std::move(set));
}

Body<Nothing> set_mutable_body(OstrelClient& client, InodeIdV1 inode) {
  auto set = co_await client.fs->set_mutable(inode);
  co_return js_result(std::move(set));
}

JsResult<std::optional<types::CheckoutOptions>> read_checkout_options(Napi::Env env, napi_value value) {
  // Checkout reads its own options type, which holds `force` as well as `user`.
  return optional_argument<types::CheckoutOptions>(env, value, types::CheckoutOptions::read);
}

}  // namespace

// ---- Wrappers (on the JavaScript thread)

Napi::Value checkin(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const auto options = self.arg(read_options(info.Env(), info[1]));
  return self.start(checkin_body(self.native(), inode, caller_of(options)), &write_nothing);
}

Napi::Value checkin_all(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  return self.start(checkin_all_body(self.native()), &write_count);
}

Napi::Value checkout(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const auto options = self.arg(read_checkout_options(info.Env(), info[1]));
  const CheckoutForce force =
      options && options->force.value_or(false) ? CheckoutForce::Force : CheckoutForce::Normal;
  std::optional<UnixUserV1> caller;
  // The user comes from the checkout options directly, not through `read_options` and `caller_of`.
  if (options && options->user) caller = options->user->to_core();
  return self.start(checkout_body(self.native(), inode, force, caller), &write_nothing);
}

Napi::Value close(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  return self.start(close_body(self.native()), &write_count);
}

Napi::Value create(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 parent = self.arg(convert::to_inode_id(info.Env(), info[0]));
  std::string name = self.arg(convert::to_string(info.Env(), info[1]));
  // Parameters are only read here. Their conversion to core types waits until the body runs.
  auto params = self.arg(types::CreateInodeParams::read(info.Env(), info[2]));
  const auto options = self.arg(read_options(info.Env(), info[3]));
  return self.start(create_body(self.native(), parent, std::move(name), std::move(params), caller_of(options)),
                    &write_created);
}

Napi::Value rename(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 parent = self.arg(convert::to_inode_id(info.Env(), info[0]));
  std::string name = self.arg(convert::to_string(info.Env(), info[1]));
  const InodeIdV1 new_parent = self.arg(convert::to_inode_id(info.Env(), info[2]));
  std::string new_name = self.arg(convert::to_string(info.Env(), info[3]));
  const auto options = self.arg(read_options(info.Env(), info[4]));
  return self.start(
      rename_body(self.native(), parent, std::move(name), new_parent, std::move(new_name), caller_of(options)),
      &write_nothing);
}

Napi::Value set_immutable(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  return self.start(set_immutable_body(self.native(), inode), &write_nothing);
}

Napi::Value set_mutable(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  return self.start(set_mutable_body(self.native(), inode), &write_nothing);
}

Napi::Value setattr(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  auto attributes = self.arg(types::SetAttrAttributes::read(info.Env(), info[1]));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  // The result uses the same writer as `getAttributes`, so JavaScript sees the attributes after
  // the change in that same shape.
  return self.start(setattr_body(self.native(), inode, std::move(attributes), caller_of(options)), &write_attributes);
}

Napi::Value unlink(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 parent = self.arg(convert::to_inode_id(info.Env(), info[0]));
  std::string name = self.arg(convert::to_string(info.Env(), info[1]));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  // The name stays a plain string until the body turns it into a DirectoryEntryName.
  return self.start(unlink_body(self.native(), parent, std::move(name), caller_of(options)), &write_nothing);
}

}  // namespace ostrel_node::methods
