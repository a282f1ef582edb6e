/*
 * Sets up the module's exports: the initLogging function, the MAXIMUM_READ_SIZE constant and the
 * OstrelClient class, whose methods come from methods::properties(). Instances are made only
 * through new_instance. It sets a thread-local flag around napi_new_instance so that the
 * constructor callback accepts the call, then wraps the instance with a heap-held shared_ptr to
 * the native client, which finalize deletes. Logging is installed once per process, by whichever
 * of initLogging or a factory's call to setup_logging_once runs first.
 */
#include "ostrel_node/client.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <mutex>
#include <string>

#include "ostrel_client/service/read_limit.h"
#include "ostrel_node/convert.h"
#include "ostrel_node/methods.h"
#include "ostrel_node/wrapper.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_node::client {
namespace {

constexpr std::string_view kLogTarget = "ostrel_node::client";
constexpr std::string_view kDefaultLevel = "warn";

// Shared by every caller of setup_logging_once, so only the first level takes effect:
// initLogging("debug") after a connect with log level "info" leaves "info".
std::once_flag init_logging_once;

// Set only while a factory makes an instance, so that JavaScript's `new` never makes one without a native
// object.
thread_local bool factory_active = false;

// An undefined or null argument leaves the level empty, which gives kDefaultLevel "warn". A
// non-string is refused through throw_error before logging is touched.
Napi::Value init_logging(const Napi::CallbackInfo& info) {
  std::optional<std::string> level;
  const Napi::Value argument = info[0];
  if (!argument.IsUndefined() && !argument.IsNull()) {
    auto text = convert::to_string(info.Env(), argument);
    if (!text) throw_error(info.Env(), text.error());
    level = std::move(*text);
  }
  setup_logging_once(level);
  return info.Env().Undefined();
}

// Unless new_instance has set factory_active on this thread, `new OstrelClient()` is refused.
// Otherwise `this` is returned unchanged, and napi_wrap attaches the native object afterwards.
napi_value construct(napi_env env, napi_callback_info info) {
  if (!factory_active) {
    napi_throw_error(env, nullptr,
                     "Class contains no `constructor`, can not new it! Make a client with "
                     "`OstrelClient.connect` or `OstrelClient.connectDirect`.");
    return nullptr;
  }
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  return self;
}

// Lets go of the instance's share; calls still running keep the native object until their bodies end.
void finalize(napi_env, void* share, void*) noexcept { delete static_cast<std::shared_ptr<OstrelClient>*>(share); }

// Falls back to "unknown" when uname fails.
std::string host_name() {
  utsname names{};
  if (uname(&names) != 0) return "unknown";
  return sollan_common::debug::utf8_lossy(std::string_view(names.nodename));
}

}  // namespace

void setup_logging_once(std::optional<std::string_view> level) {
  std::call_once(init_logging_once, [level] {
    const std::string_view level_text = level.value_or(kDefaultLevel);
    sollan_common::log::install_stderr_logger(level_text);
    OSTREL_LOG_INFO(kLogTarget, "Logging initialized with level {}", level_text);
  });
}

std::expected<sollan_common::context::InstanceTags, ostrel_client::err::FileError> default_instance_tags() {
  auto tags = sollan_common::context::InstanceTags::create("ostrel-node", host_name(), "local.local.local.local");
  if (!tags) {
    return std::unexpected(
        ostrel_client::err::FileError::generic_failure(fmt::format("Failed to create instance tags: {}", tags.error())));
  }
  return std::move(*tags);
}

void register_exports(Napi::Env env, Napi::Object exports) {
  napi_value function = nullptr;
  if (const napi_status status =
          napi_create_function(env, "initLogging", NAPI_AUTO_LENGTH, wrapper::callback<init_logging>, nullptr, &function);
      status != napi_ok) {
    throw Napi::Error(env, make_error(env, status_error(status, "Failed to register function `init_logging`")));
  }
  exports.Set("initLogging", function);
  exports.Set("MAXIMUM_READ_SIZE", convert::from_uint32(env, ostrel_client::service::MAXIMUM_READ_SIZE));

  const std::span<const napi_property_descriptor> properties = methods::properties();
  napi_value cls = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, "OstrelClient", NAPI_AUTO_LENGTH, construct, nullptr,
                                                   properties.size(), properties.data(), &cls));
  exports.Set("OstrelClient", Napi::Value(env, cls));
}

JsResult<Napi::Value> new_instance(Napi::Env env, napi_value cls, std::unique_ptr<OstrelClient> native,
                                   std::string_view method) {
  napi_value instance = nullptr;
  factory_active = true;
  const napi_status created = napi_new_instance(env, cls, 0, nullptr, &instance);
  // Cleared whatever napi_new_instance returned, so that a later `new` from JavaScript is refused
  // again.
  factory_active = false;
  if (created != napi_ok)
    return std::unexpected(status_error(created, fmt::format("Failed to create instance of class `{}`", method)));
  // Held as a heap-allocated shared_ptr so that calls still running can take their own share while
  // finalize drops only the instance's share.
  auto share = std::make_unique<std::shared_ptr<OstrelClient>>(std::move(native));
  if (const napi_status status = napi_wrap(env, instance, share.get(), finalize, nullptr, nullptr);
      status != napi_ok) {
    return std::unexpected(status_error(status, fmt::format("Failed to initialize class `{}`", method)));
  }
  // Ownership passes to finalize only once napi_wrap has succeeded. On any earlier return, the
  // unique_ptr deletes the share.
  share.release();
  return Napi::Value(env, instance);
}

}  // namespace ostrel_node::client
