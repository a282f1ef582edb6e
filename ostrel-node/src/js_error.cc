/*
 * Converts Node-API status codes and client file errors into JavaScript errors, and throws them as
 * C++ exceptions. `JsError` carries a code string and a message. `make_error` builds the
 * JavaScript Error object from it, and `throw_error` raises that object, unless an exception is
 * already pending.
 */
#include "ostrel_node/js_error.h"

#include "sollan_common/debug.h"

namespace ostrel_node {

// Gives each listed napi_status the name used as an error code.
std::string_view status_name(napi_status status) {
  switch (status) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    case napi_no_external_buffers_allowed: return "NoExternalBuffersAllowed";
    case napi_cannot_run_js: return "CannotRunJs";
  }
  // Any status value the switch does not list ends up here.
  return "Unknown";
}

// Every FileError gets the same code, "GenericFailure". Only the message, taken from the error's
// debug text, tells the kinds apart.
JsError map_error(ostrel_client::err::FileError error) {
  return JsError{"GenericFailure", sollan_common::debug::debug(error)};
}

Napi::Value make_error(Napi::Env env, const JsError& error) {
  napi_value code = Napi::String::New(env, error.code);
  napi_value message = Napi::String::New(env, error.message);
  napi_value result = nullptr;
  // If `napi_create_error` fails, the macro reports that failure through node-addon-api's error
  // path instead of returning the new error.
  NAPI_THROW_IF_FAILED(env, napi_create_error(env, code, message, &result), Napi::Value());
  return Napi::Value(env, result);
}

void throw_error(Napi::Env env, const JsError& error) {
  // An exception already pending takes precedence over `error`, which is then dropped. It is
  // cleared and rethrown as a Napi::Error, so the JavaScript caller sees the original exception.
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    throw Napi::Error(env, exception);
  }
  throw Napi::Error(env, make_error(env, error));
}

}  // namespace ostrel_node
