#pragma once
// The levelled logging facade. A line has a level, a target (the module path that wrote it) and a message
// formatted with {fmt} only when the line passes the filter: a disabled level costs one comparison.
// Until a logger is installed nothing is written. The process logger writes to standard error; its filter
// comes from OSTREL_LOG (e.g. "warn,ostrel_client::transaction=debug") and its colouring from
// OSTREL_LOG_STYLE ("auto", "always", "never"), both taking precedence over the level given in code.
// Tests install a `LogCapture` to assert exact lines.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sollan_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);
// Case-insensitive "off", "error", "warn", "info", "debug", "trace".
std::optional<Level> parse_level(std::string_view text);

// A filter text: comma-separated directives, each a bare level (the default), a target prefix (all
// levels) or "target=level". The longest matching target prefix decides; without a matching directive
// and without a default, a line is dropped. An empty filter text means "error".
class Filter {
 public:
  static Filter parse(std::string_view directives);
  Level level_for(std::string_view target) const;
  Level max_level() const;

 private:
  std::vector<std::pair<std::string, Level>> directives_;  // sorted by target length, "" is the default
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Makes `sink` the process logger with `filter`. Replaces any logger installed before.
void install(std::shared_ptr<Sink> sink, Filter filter);

enum class Style { Auto, Always, Never };

// What the process logger is built from: the environment's filter and style win over the code's level.
struct StderrConfig {
  Filter filter;
  bool colour;
};
StderrConfig resolve_stderr_config(std::string_view level_text, std::optional<std::string_view> env_filter,
                                   std::optional<std::string_view> env_style, bool stderr_is_terminal);

// Installs the standard-error logger, reading OSTREL_LOG and OSTREL_LOG_STYLE.
void install_stderr_logger(std::string_view level_text);

namespace detail {
extern std::atomic<std::uint8_t> max_level;
bool enabled_for_target(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_for_target(level, target);
}

// Installs itself as the process logger for its lifetime and keeps every line that passes `filter`;
// restores the previous logger when destroyed.
class LogCapture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Messages of lines whose target starts with `target_prefix`, in order.
  std::vector<std::string> messages(std::string_view target_prefix = {}) const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<Sink> previous_sink_;
  std::optional<Filter> previous_filter_;
};

}  // namespace sollan_common::log

#define OSTREL_LOG(level, target, ...)                                                  \
  do {                                                                                  \
    if (::sollan_common::log::enabled((level), (target))) {                             \
      ::sollan_common::log::detail::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                                   \
  } while (false)

#define OSTREL_LOG_ERROR(target, ...) OSTREL_LOG(::sollan_common::log::Level::Error, target, __VA_ARGS__)
#define OSTREL_LOG_WARN(target, ...) OSTREL_LOG(::sollan_common::log::Level::Warn, target, __VA_ARGS__)
#define OSTREL_LOG_INFO(target, ...) OSTREL_LOG(::sollan_common::log::Level::Info, target, __VA_ARGS__)
#define OSTREL_LOG_DEBUG(target, ...) OSTREL_LOG(::sollan_common::log::Level::Debug, target, __VA_ARGS__)
#define OSTREL_LOG_TRACE(target, ...) OSTREL_LOG(::sollan_common::log::Level::Trace, target, __VA_ARGS__)
