#pragma once
// How a JavaScript method of `OstrelClient` runs: on the JavaScript thread the wrapper holds a reference to
// `this`, converts the arguments and starts the body as a task on the process-wide runtime, returning a
// Promise; the outcome (the body's value, its error, or its panic) travels back through a thread-safe
// function made for the call, whose call-back releases the reference and settles the Promise. The body
// holds a share of the native object while it runs; when the environment goes first (a worker terminated,
// the process ending), its finalisers run with calls in flight: the channel's finaliser closes the call,
// and a body that ends later settles nothing.
//
// A call: converting (JavaScript thread; a failure throws, no Promise) -> running (a runtime task) ->
// settling (JavaScript thread) -> over; running -> closed when the environment goes first. The Promise is
// settled once and the reference released once, on every path but two, which settle nothing and leave
// the reference to the environment's teardown: a closed call, and a runtime that shuts down under a
// running body. A call that settles while its environment is going away releases the reference and
// settles nothing, as Node-API refuses it; one made then does nothing at all (boundary.h).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <napi.h>

#include "ostrel_node/boundary.h"
#include "ostrel_node/client.h"
#include "ostrel_node/js_error.h"
#include "ostrel_node/runtime.h"
#include "sollan_common/async/spawn.h"

namespace ostrel_node::wrapper {

// Turns a body's value into its JavaScript result on the JavaScript thread; `self` is the object (or, for
// a static method, the class) the method was called on.
template <class T>
using ResultWriter = JsResult<Napi::Value> (*)(Napi::Env env, napi_value self, T& value);

namespace detail {

// What the JavaScript thread and the delivering worker share about one call's settlement channel. The
// channel's finaliser holds one share and sets `closed`; the body's task holds the other until it ends
// (`Deliver`) and hands the outcome over only while `closed` is unset, under `mutex`, so the channel
// cannot be freed between the check and the call. Whichever side lets go last frees the call.
struct Settlement {
  std::mutex mutex;
  bool closed = false;  // the channel was finalised (after settling, or with its environment): guarded by `mutex`
  napi_threadsafe_function channel = nullptr;
};

template <class T>
struct Call : Settlement {
  napi_ref self = nullptr;
  std::string_view unreadable_self;  // the failure text when `self` cannot be read back
  napi_deferred deferred = nullptr;
  ResultWriter<T> write = nullptr;
  std::optional<JsResult<T>> outcome;  // written by the worker before it hands the call over
};

void reject(Napi::Env env, napi_deferred deferred, napi_value error);
// Rejects with what was caught: a `Napi::Error` as its own value, anything else with code "GenericFailure"
// and its text. Nothing leaves it, as nothing may leave a call-back of Node-API.
void reject_caught(Napi::Env env, napi_deferred deferred, const std::exception& error) noexcept;
void settle_value(Napi::Env env, napi_deferred deferred, JsResult<Napi::Value> value);
// Reads the referenced value, then releases the reference; `failure` is the text when it cannot be read.
napi_value release_self(Napi::Env env, napi_ref self, std::string_view failure);
// The rejection of a body that panicked (its text) or ended by another exception.
JsError panic_error(const sollan_common::async::JoinError& error);
// On a runtime worker: queues `call` on its channel and releases the channel, unless the channel was
// finalised, in which case nothing is settled and Node-API is not touched.
void hand_over(Settlement& settlement, void* call);

template <class T>
void settle(napi_env raw_env, napi_value, void*, void* data) noexcept {
  // Without an environment (it is being torn down) nothing can be settled; the channel's finaliser has
  // already let go of its share, so `data` may be gone.
  if (raw_env == nullptr) return;
  Napi::Env env(raw_env);
  auto& call = *static_cast<Call<T>*>(data);
  try {
    napi_value self = release_self(env, call.self, call.unreadable_self);
    // While the environment goes away, Node-API refuses the settlement and each call of the writer that
    // could run JavaScript; a refusal fails like any other call, so the Promise is left unsettled.
    if (!*call.outcome) {
      settle_value(env, call.deferred, std::unexpected(std::move(call.outcome->error())));
    } else {
      settle_value(env, call.deferred, call.write(env, self, **call.outcome));
    }
  } catch (const std::exception& error) {
    reject_caught(env, call.deferred, error);
  }
  // What the result did not take goes here, on the JavaScript thread, not wherever the call is freed.
  call.outcome.reset();
}

// Takes the body's outcome, as its task ends, to the JavaScript thread.
template <class T>
struct Deliver {
  std::shared_ptr<Call<T>> call;

  void operator()(std::expected<JsResult<T>, sollan_common::async::JoinError> ended) {
    if (ended) {
      call->outcome.emplace(std::move(*ended));
    } else {
      call->outcome.emplace(std::unexpected(panic_error(ended.error())));
    }
    hand_over(*call, call.get());
  }
};

// The body of an instance method with the share of the native object it runs on. The share is declared
// first, so that it goes after the body's frame also when the runtime destroys an unfinished call.
template <class T>
struct Holding {
  std::shared_ptr<client::OstrelClient> native;
  boost::asio::awaitable<JsResult<T>> body;
};

template <class T>
boost::asio::awaitable<JsResult<T>> run_holding(Holding<T> holding) {
  co_return co_await std::move(holding.body);
}

// Makes the Promise; on failure releases `self` and throws.
napi_value promise(Napi::Env env, napi_ref self, napi_deferred& deferred);
// Makes the Promise and the settlement channel, whose finaliser takes a share of `settlement`; on failure
// releases `self` and throws.
napi_value prepare(Napi::Env env, napi_ref self, napi_deferred& deferred, const std::shared_ptr<Settlement>& settlement,
                   napi_threadsafe_function_call_js settle);

}  // namespace detail

// Takes the reference to `self` that a call holds until it is over; throws `failure` (the Node-API status
// as code) when Node-API refuses.
napi_ref reference_self(Napi::Env env, napi_value self, std::string_view failure);
// Releases a reference taken by `reference_self`; for a call that fails before its Promise exists.
void unreference_self(Napi::Env env, napi_ref self);
// A share of the native object of an `OstrelClient` instance; a failure (a plain object) is InvalidArg.
JsResult<std::shared_ptr<client::OstrelClient>> unwrap(Napi::Env env, napi_value self);

// Starts `body` on the runtime and returns the Promise that `write` settles with its value. Owns `self`
// from here on, also when it throws; `unreadable_self` is the rejection's text should `self` be unreadable
// when the call settles. `native`, the share of the object an instance method's body uses (null for a
// factory), is held until the body ends: the instance may be finalised before that when its environment
// goes.
template <class T>
Napi::Value start(Napi::Env env, napi_ref self, std::shared_ptr<client::OstrelClient> native,
                  boost::asio::awaitable<JsResult<T>> body, ResultWriter<T> write, std::string_view unreadable_self) {
  auto call = std::make_shared<detail::Call<T>>();
  call->self = self;
  call->unreadable_self = unreadable_self;
  call->write = write;
  napi_value promise = detail::prepare(env, self, call->deferred, call, &detail::settle<T>);
  const auto executor = runtime::executor();
  if (native) {
    body = detail::run_holding(detail::Holding<T>{std::move(native), std::move(body)});
  }
  sollan_common::async::spawn_then(executor, std::move(body), detail::Deliver<T>{std::move(call)});
  return Napi::Value(env, promise);
}

// A Promise resolved with `value` before the call returns, for an answer that needs no runtime task.
// JavaScript still sees it settle only later, from its microtask queue, as with any other call. `self`
// stays the caller's, unless making the Promise fails: it is released then, before the throw.
template <class T>
Napi::Value settle_at_once(Napi::Env env, napi_ref self, napi_value self_value, T& value, ResultWriter<T> write) {
  napi_deferred deferred = nullptr;
  napi_value promise = detail::promise(env, self, deferred);
  try {
    detail::settle_value(env, deferred, write(env, self_value, value));
  } catch (const std::exception& error) {
    detail::reject_caught(env, deferred, error);
  }
  return Napi::Value(env, promise);
}

// The JavaScript thread's entry into a native callback: a `Napi::Error` thrown by `body` becomes the
// JavaScript exception, and a broken invariant an error with its text.
template <Napi::Value (*Body)(const Napi::CallbackInfo&)>
napi_value callback(napi_env env, napi_callback_info info) noexcept {
  return boundary::enter(env, [&]() -> napi_value { return Body(Napi::CallbackInfo(env, info)); });
}

}  // namespace ostrel_node::wrapper
