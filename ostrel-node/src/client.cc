#include "ostrel_node/client.h"

#include <mutex>
#include <string>

#include "ostrel_client/service/read_limit.h"
#include "sollan_common/log.h"

namespace ostrel_node::client {
namespace {

constexpr std::string_view kLogTarget = "ostrel_node::client";
constexpr std::string_view kDefaultLevel = "warn";

std::once_flag init_logging_once;

Napi::Value init_logging(const Napi::CallbackInfo& info) {
  std::optional<std::string> level;
  const Napi::Value argument = info[0];
  if (!argument.IsUndefined() && !argument.IsNull()) {
    if (!argument.IsString()) {
      Napi::Error error = Napi::Error::New(
          info.Env(), "Failed to convert JavaScript value `" + std::string(argument.ToString()) + "` into a string");
      error.Set("code", Napi::String::New(info.Env(), "StringExpected"));
      throw error;
    }
    level = argument.As<Napi::String>().Utf8Value();
  }
  setup_logging_once(level);
  return info.Env().Undefined();
}

}  // namespace

void setup_logging_once(std::optional<std::string_view> level) {
  std::call_once(init_logging_once, [level] {
    const std::string_view level_text = level.value_or(kDefaultLevel);
    sollan_common::log::install_stderr_logger(level_text);
    OSTREL_LOG_INFO(kLogTarget, "Logging initialized with level {}", level_text);
  });
}

void register_exports(Napi::Env env, Napi::Object exports) {
  Napi::Function function;
  try {
    function = Napi::Function::New(env, init_logging, "initLogging");
  } catch (const Napi::Error& error) {
    Napi::Error failure = Napi::Error::New(env, "Failed to register function `init_logging`");
    failure.Set("code", error.Value().Get("code").IsString() ? error.Value().Get("code")
                                                            : Napi::String::New(env, "Unknown"));
    throw failure;
  }
  exports.Set("initLogging", function);
  exports.Set("MAXIMUM_READ_SIZE", Napi::Number::New(env, ostrel_client::service::MAXIMUM_READ_SIZE));
}

}  // namespace ostrel_node::client
