/*
 * Settles the promises of the client's asynchronous methods across threads. A call takes a strong
 * reference to its JavaScript object. prepare then makes the promise and a thread-safe function,
 * the channel, whose finaliser owns a share of the Settlement. The worker side hands its result
 * over once through hand_over, and the settle callback runs it on the JavaScript thread, where
 * settle_value or the reject helpers settle the deferred and release_self reads back and drops the
 * reference. The Settlement's mutex and closed flag keep a hand-over from touching a channel whose
 * finaliser has run.
 */
#include "ostrel_node/wrapper.h"

namespace ostrel_node::wrapper {
namespace detail {

void reject(Napi::Env env, napi_deferred deferred, napi_value error) {
  // The status of the rejection is not checked.
  napi_reject_deferred(env, deferred, error);
}

void reject_caught(Napi::Env env, napi_deferred deferred, const std::exception& error) noexcept {
  // A JavaScript error thrown through node-addon-api is rejected with its own value.
  if (const auto* js_error = dynamic_cast<const Napi::Error*>(&error)) {
    try {
      // Reading the value back makes Node-API calls of its own, which throw once the environment goes.
      napi_reject_deferred(env, deferred, js_error->Value());
    } catch (const std::exception&) {
    }
    return;
  }
  // Any other exception becomes an Error with code GenericFailure and its what() text; if one of
  // the three creations fails, the deferred is left unsettled.
  napi_value code = nullptr;
  napi_value text = nullptr;
  napi_value rejection = nullptr;
  if (napi_create_string_utf8(env, "GenericFailure", NAPI_AUTO_LENGTH, &code) == napi_ok &&
      napi_create_string_utf8(env, error.what(), NAPI_AUTO_LENGTH, &text) == napi_ok &&
      napi_create_error(env, code, text, &rejection) == napi_ok) {
    napi_reject_deferred(env, deferred, rejection);
  }
}

void settle_value(Napi::Env env, napi_deferred deferred, JsResult<Napi::Value> value) {
  if (!value) {
    reject(env, deferred, make_error(env, value.error()));
    return;
  }
  // A value that cannot resolve the promise rejects it instead, with the failing status.
  if (const napi_status status = napi_resolve_deferred(env, deferred, *value); status != napi_ok)
    reject(env, deferred, make_error(env, status_error(status, "Resolve deferred value failed")));
}

napi_value release_self(Napi::Env env, napi_ref self, std::string_view failure) {
  napi_value value = nullptr;
  // The reference is dropped and deleted whether or not the read worked, so this call ends the
  // reference in every case.
  const napi_status read = napi_get_reference_value(env, self, &value);
  std::uint32_t count = 0;
  napi_reference_unref(env, self, &count);
  napi_delete_reference(env, self);
  if (read != napi_ok || value == nullptr)
    throw Napi::Error(env, make_error(env, status_error(read == napi_ok ? napi_generic_failure : read, std::string(failure))));
  return value;
}

JsError panic_error(const sollan_common::async::JoinError& error) {
  // An empty panic message gets a fixed text.
  if (error.message().empty()) return JsError{"GenericFailure", "Panic in async function"};
  return JsError{"GenericFailure", error.message()};
}

namespace {

// The channel's finaliser, on the JavaScript thread: after the call settled, or when the environment goes
// with the call still running. Once it has returned, Node-API frees the channel.
void close_channel(napi_env, void* data, void*) noexcept {
  // Takes back the heap share made in prepare and frees it on return; the Settlement itself may
  // live on through other shares.
  std::unique_ptr<std::shared_ptr<Settlement>> share(static_cast<std::shared_ptr<Settlement>*>(data));
  // Because closed is set under the mutex, any later hand_over returns without touching the freed
  // channel.
  std::lock_guard lock((*share)->mutex);
  (*share)->closed = true;
}

}  // namespace

void hand_over(Settlement& settlement, void* call) {
  std::lock_guard lock(settlement.mutex);
  // Once the finaliser has run, the call is not delivered.
  if (settlement.closed) return;
  // The queue is unbounded, so the blocking call never waits for the JavaScript thread, which may be
  // waiting for this lock in the finaliser.
  napi_call_threadsafe_function(settlement.channel, call, napi_tsfn_blocking);
  // Releases the one thread count made in prepare, so each channel carries a single call and then
  // closes.
  napi_release_threadsafe_function(settlement.channel, napi_tsfn_release);
}

napi_value promise(Napi::Env env, napi_ref self, napi_deferred& deferred) {
  napi_value promise = nullptr;
  if (const napi_status status = napi_create_promise(env, &deferred, &promise); status != napi_ok) {
    // The reference taken for the call is dropped before throwing, since no settlement will ever
    // release it.
    unreference_self(env, self);
    throw_error(env, status_error(status, ""));
  }
  return promise;
}

napi_value prepare(Napi::Env env, napi_ref self, napi_deferred& deferred, const std::shared_ptr<Settlement>& settlement,
                   napi_threadsafe_function_call_js settle) {
  napi_value promise = detail::promise(env, self, deferred);
  napi_value name = nullptr;
  if (const napi_status status = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name);
      status != napi_ok) {
    unreference_self(env, self);
    throw_error(env, status_error(status, "Failed to create the resource name of the thread-safe function"));
  }
  auto share = std::make_unique<std::shared_ptr<Settlement>>(settlement);
  // A maximum queue size of 0 means no limit, and the initial thread count of 1 is the one
  // hand_over releases.
  if (const napi_status status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, share.get(),
                                                                 close_channel, nullptr, settle,
                                                                 &settlement->channel);
      status != napi_ok) {
    unreference_self(env, self);
    throw_error(env, status_error(status, "Failed to create the thread-safe function"));
  }
  // Only once the function exists does its finaliser own the share; on any failure above, `share`
  // frees it.
  share.release();
  return promise;
}

}  // namespace detail

napi_ref reference_self(Napi::Env env, napi_value self, std::string_view failure) {
  if (self == nullptr) throw_error(env, JsError{"InvalidArg", "referenced ptr is null"});
  napi_ref reference = nullptr;
  // The count of 1 keeps the object alive until release_self or unreference_self drops it.
  if (const napi_status status = napi_create_reference(env, self, 1, &reference); status != napi_ok)
    throw_error(env, status_error(status, std::string(failure)));
  return reference;
}

void unreference_self(Napi::Env env, napi_ref self) {
  std::uint32_t count = 0;
  napi_reference_unref(env, self, &count);
  napi_delete_reference(env, self);
}

JsResult<std::shared_ptr<client::OstrelClient>> unwrap(Napi::Env env, napi_value self) {
  void* native = nullptr;
  if (const napi_status status = napi_unwrap(env, self, &native); status != napi_ok || native == nullptr) {
    return std::unexpected(status_error(status == napi_ok ? napi_invalid_arg : status,
                                        "Failed to unwrap exclusive reference of `OstrelClient` type from napi value"));
  }
  // Returns a copy of the shared pointer, so the caller holds its own share of the client.
  return *static_cast<std::shared_ptr<client::OstrelClient>*>(native);
}

}  // namespace ostrel_node::wrapper
