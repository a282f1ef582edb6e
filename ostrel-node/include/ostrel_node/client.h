#pragma once
// The add-on's face towards Node.js: the module's exports and the once-only set-up of the process logger.

#include <optional>
#include <string_view>

#include <napi.h>

namespace ostrel_node::client {

// Sets up the process logger unless it was set up before: the level (or "warn") is the default filter;
// OSTREL_LOG and OSTREL_LOG_STYLE take precedence. Concurrent callers wait for the first set-up.
void setup_logging_once(std::optional<std::string_view> level);

// Defines `initLogging` and `MAXIMUM_READ_SIZE` on `exports`.
void register_exports(Napi::Env env, Napi::Object exports);

}  // namespace ostrel_node::client
