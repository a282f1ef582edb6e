// A module for the JavaScript tests of what the add-on does while an environment goes away: it holds a
// worker's JavaScript at a known point until the worker is being terminated, so that the calls made right
// after it reach the add-on when the environment no longer runs JavaScript. It declares the experimental
// Node-API version, to which Node.js refuses such calls with `napi_cannot_run_js` rather than with the
// `napi_pending_exception` that the add-on itself gets. Never shipped.

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <napi.h>

#include "ostrel_node/boundary.h"

namespace {

// Longer than any test waits for a worker's termination.
constexpr auto kLongestWait = std::chrono::seconds(10);

enum class Seen : std::int32_t { Closing = 1, TimedOut = 2 };

// waitUntilClosing(flags: Int32Array): returns once the add-on's `environment_closing` finds the
// environment closing, with flags[0] set to 1, or after kLongestWait with it set to 2. JavaScript is not
// run meanwhile, so the termination that closes the environment takes effect only at the next check of the
// code that follows.
Napi::Value wait_until_closing(const Napi::CallbackInfo& info) {
  std::atomic_ref<std::int32_t> seen(info[0].As<Napi::Int32Array>().Data()[0]);
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (!ostrel_node::boundary::environment_closing(info.Env())) {
    if (std::chrono::steady_clock::now() > deadline) {
      seen.store(static_cast<std::int32_t>(Seen::TimedOut));
      return info.Env().Undefined();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  seen.store(static_cast<std::int32_t>(Seen::Closing));
  return info.Env().Undefined();
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION_EXPERIMENTAL; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return ostrel_node::boundary::enter(env, [&]() -> napi_value {
    Napi::Object(env, exports).Set("waitUntilClosing", Napi::Function::New(Napi::Env(env), wait_until_closing));
    return exports;
  });
}

}  // extern "C"
