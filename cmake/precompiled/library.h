// The heavy third-party headers that nearly every source of the libraries includes, compiled once per
// build (see ostrel_precompile_headers in cmake/ProjectOptions.cmake). Only headers that no source
// configures with macros of its own belong here.
#include <boost/asio.hpp>
#include <fmt/format.h>
#include <sollan_common/proto/file_protocol.pb.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>
