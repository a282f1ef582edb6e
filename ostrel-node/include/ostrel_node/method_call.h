#pragma once
// What every method wrapper of `OstrelClient` shares: the `this` of a call with the reference it holds,
// the optional arguments, and the shape of a body. The wrappers themselves live in one source file per
// group of methods and are listed in the class's property table (methods.cc).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <napi.h>

#include "ostrel_client/err.h"
#include "ostrel_node/convert.h"
#include "ostrel_node/js_error.h"
#include "ostrel_node/types.h"
#include "ostrel_node/wrapper.h"

namespace ostrel_node::methods {

using client::OstrelClient;
template <class T>
using Body = boost::asio::awaitable<JsResult<T>>;
using Nothing = std::monostate;

// A body's result from the file system's: a failure becomes its JavaScript error (`map_error`), a value
// goes through `convert` (kept as it is by default), and a success without a value is `Nothing`.
template <class T, class Convert = std::identity>
JsResult<std::remove_cvref_t<std::invoke_result_t<Convert, T&&>>> js_result(
    std::expected<T, ostrel_client::err::FileError>&& result, Convert convert = {}) {
  if (!result) return std::unexpected(map_error(std::move(result.error())));
  return std::invoke(convert, std::move(*result));
}

inline JsResult<Nothing> js_result(std::expected<void, ostrel_client::err::FileError>&& result) {
  if (!result) return std::unexpected(map_error(std::move(result.error())));
  return Nothing{};
}

// The `this` of one call: the reference the call holds and, for an instance method, a share of the native
// object. The reference is released here when the call fails before its body starts.
class Self {
 public:
  enum class Kind { Instance, Static };

  Self(const Napi::CallbackInfo& info, Kind kind) : env_(info.Env()), kind_(kind), this_(info.This()) {
    reference_ = wrapper::reference_self(env_, info.This(),
                                         kind == Kind::Static
                                             ? "Failed to create reference for `this` in async class factory"
                                             : "failed to create napi ref");
    if (kind == Kind::Static) return;
    auto native = wrapper::unwrap(env_, info.This());
    if (!native) fail(native.error());
    native_ = std::move(*native);
  }
  ~Self() {
    if (reference_ != nullptr) wrapper::unreference_self(env_, reference_);
  }
  Self(const Self&) = delete;
  Self& operator=(const Self&) = delete;

  OstrelClient& native() const { return *native_; }

  // The Promise of a call answered on the JavaScript thread; the reference goes when the call returns, as
  // nothing is left to run.
  template <class T>
  Napi::Value settle_now(T value, wrapper::ResultWriter<T> write) {
    // A failure to make the Promise releases the reference before it throws.
    napi_ref reference = std::exchange(reference_, nullptr);
    Napi::Value promise = wrapper::settle_at_once(env_, reference, this_, value, write);
    wrapper::unreference_self(env_, reference);
    return promise;
  }

  // A converted argument; its failure ends the call with a throw.
  template <class T>
  T arg(JsResult<T> converted) {
    if (!converted) fail(converted.error());
    return std::move(*converted);
  }

  template <class T>
  Napi::Value start(Body<T> body, wrapper::ResultWriter<T> write) {
    napi_ref reference = std::exchange(reference_, nullptr);
    return wrapper::start(env_, reference, std::move(native_), std::move(body), write,
                          kind_ == Kind::Static ? "Failed to get reference value for `this` in async class factory"
                                                : "Failed to get reference value for `this`");
  }

 private:
  [[noreturn]] void fail(const JsError& error) {
    wrapper::unreference_self(env_, std::exchange(reference_, nullptr));
    throw_error(env_, error);
  }

  Napi::Env env_;
  Kind kind_;
  napi_value this_;
  napi_ref reference_ = nullptr;
  std::shared_ptr<OstrelClient> native_;  // handed to the body, which holds it while it runs
};

// An optional argument: `undefined` and `null` are none.
template <class T, class Read>
JsResult<std::optional<T>> optional_argument(Napi::Env env, napi_value value, Read read) {
  auto absent = convert::is_absent_argument(env, value);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (*absent) return std::optional<T>();
  auto converted = read(env, value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<T>(std::move(*converted));
}

inline std::optional<sollan_common::types::UnixUserV1> caller_of(const std::optional<types::OperationOptions>& options) {
  return options ? options->caller() : std::nullopt;
}

inline JsResult<std::optional<types::OperationOptions>> read_options(Napi::Env env, napi_value value) {
  return optional_argument<types::OperationOptions>(env, value, types::OperationOptions::read);
}

// Result writers several methods share.
inline JsResult<Napi::Value> write_nothing(Napi::Env env, napi_value, Nothing&) { return env.Undefined(); }

inline JsResult<Napi::Value> write_attributes(Napi::Env env, napi_value, types::InodeAttributes& attributes) {
  return attributes.write(env);
}

}  // namespace ostrel_node::methods
