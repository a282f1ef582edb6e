#pragma once
// Where Node.js calls into the add-on (the module entry, method callbacks, the call-backs of thread-safe
// functions): no C++ exception may unwind out of it, whatever state the environment is in. While an
// environment goes away (its worker terminated, the process ending) Node-API refuses every call that could
// run JavaScript, throwing included, and node-addon-api then raises yet another C++ error from inside its
// own error handling; so a call that finds its environment going away does nothing more, and a failure
// is handed to JavaScript with plain Node-API calls whose refusal is ignored.

#include <exception>

#include <napi.h>

namespace ostrel_node::boundary {

// Whether `env` no longer runs JavaScript. Node-API gives no direct answer: a call that could run
// JavaScript is refused although no exception is pending, with `napi_pending_exception` to a module that
// declares Node-API version 9 or lower, as this add-on does, and with `napi_cannot_run_js` to one of a
// later version (on Node.js 20, the experimental one). Either refusal means the environment is closing.
bool environment_closing(napi_env env) noexcept;

// Throws `error` to JavaScript: a `Napi::Error` as its own value, anything else as an error with code
// "GenericFailure" and its text. Nothing is thrown while the environment goes away.
void throw_quietly(napi_env env, const std::exception& error) noexcept;

// Runs `body` (giving a `napi_value`) unless the environment is going away; what it throws is thrown to
// JavaScript instead. Null when nothing is returned.
template <class Body>
napi_value enter(napi_env env, Body&& body) noexcept {
  if (environment_closing(env)) return nullptr;
  try {
    return body();
  } catch (const std::exception& error) {
    throw_quietly(env, error);
    return nullptr;
  }
}

}  // namespace ostrel_node::boundary
