#include "ostrel_node/boundary.h"

namespace ostrel_node::boundary {
namespace {

void throw_text(napi_env env, const char* message) noexcept {
  napi_value code = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, "GenericFailure", NAPI_AUTO_LENGTH, &code) == napi_ok &&
      napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
      napi_create_error(env, code, text, &error) == napi_ok) {
    napi_throw(env, error);
  }
}

}  // namespace

bool environment_closing(napi_env env) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) return true;
  // A pending exception alone makes the probe below fail.
  if (pending) return false;
  napi_value undefined = nullptr;
  bool same = false;
  if (napi_get_undefined(env, &undefined) != napi_ok) return true;
  const napi_status probe = napi_strict_equals(env, undefined, undefined, &same);
  return probe == napi_pending_exception || probe == napi_cannot_run_js;
}

void throw_quietly(napi_env env, const std::exception& error) noexcept {
  const auto* js_error = dynamic_cast<const Napi::Error*>(&error);
  if (js_error == nullptr) {
    throw_text(env, error.what());
    return;
  }
  try {
    // Reading the value back makes Node-API calls of its own, which throw once the environment goes.
    const napi_value value = js_error->Value();
    if (value != nullptr) napi_throw(env, value);
  } catch (const std::exception&) {
  }
}

}  // namespace ostrel_node::boundary
