#pragma once
// The one shape in which every failure reaches JavaScript: an error object with a `code` (a Node-API
// status name, or "GenericFailure" for every file-system error) and a `message`. Conversions and method
// bodies produce `JsError` values on any thread; only the JavaScript thread turns them into objects.

#include <expected>
#include <string>
#include <string_view>

#include <napi.h>

#include "ostrel_client/err.h"

namespace ostrel_node {

struct JsError {
  std::string code;
  std::string message;
};

template <class T>
using JsResult = std::expected<T, JsError>;

// "InvalidArg", "NumberExpected", ... ; "Unknown" for a status this build does not know.
std::string_view status_name(napi_status status);

inline JsError status_error(napi_status status, std::string message) {
  return JsError{std::string(status_name(status)), std::move(message)};
}

// The JavaScript error of a file-system failure: code "GenericFailure", message the error's debug text.
JsError map_error(ostrel_client::err::FileError error);

// A new error object (`napi_create_error`) with the code and the message.
Napi::Value make_error(Napi::Env env, const JsError& error);

// Throws `error` to JavaScript, unless an exception is already pending: then that one is thrown again
// (and an error of status "PendingException" adds nothing of its own).
[[noreturn]] void throw_error(Napi::Env env, const JsError& error);

}  // namespace ostrel_node
