/*
 * Routes log records to one process-wide sink chosen at run time. install stores a sink and its
 * Filter under a read-write lock, and publishes the filter's most verbose level in an atomic that
 * can be read without the lock. enabled_for_target and write then read the installed pair for each
 * record. Filter::parse turns a directive list into target prefixes with levels. The stderr sink
 * formats and writes lines, and LogCapture swaps in a collecting sink and puts back the previous
 * one when it is destroyed.
 */
#include "sollan_common/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "sollan_common/sync/blocking.h"

namespace sollan_common::log {
namespace {

struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter;
};

// Never destroyed: lines may be written while static objects are torn down. A lock, not an atomic shared
// pointer: libstdc++ 12 ends an atomic shared pointer's load with a relaxed release of its inner lock, so a
// load races with the next store on the pointer itself.
sync::RwLock<std::shared_ptr<const Installed>>& installed() {
  static auto* state = new sync::RwLock<std::shared_ptr<const Installed>>();
  return *state;
}

std::shared_ptr<const Installed> current() {
  // The shared pointer is copied under the read lock, so the sink stays alive while a record is
  // written, even if another thread installs a new one.
  return *installed().read();
}

// The previous state is dropped after the lock is released: its sink's destructor may do anything.
void replace_installed(std::shared_ptr<const Installed> next) {
  std::swap(*installed().write(), next);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // ranges::equal also compares lengths, so a mere prefix never matches.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// 2026-12-14T09:58:49.123Z
void append_utc_timestamp(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same clock reading as the seconds, so the two always agree.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The line opens with the bracket, and write closes it after the target.
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

class StderrSink final : public Sink {
 public:
  explicit StderrSink(bool colour) : colour_(colour) {}

  void write(const Record& record) override {
    std::string line;
    line.reserve(64 + record.target.size() + record.message.size());
    append_utc_timestamp(line);
    // Level names are padded to five characters so that the messages line up.
    const std::string level = fmt::format("{:<5}", level_name(record.level));
    if (colour_) {
      line.append(colour_code(record.level));
      line.append(level);
      line.append("\x1b[0m");
    } else {
      line.append(level);
    }
    line.push_back(' ');
    line.append(record.target);
    line.append("] ");
    line.append(record.message);
    line.push_back('\n');
    // One write per line keeps lines of concurrent threads whole.
    std::string_view rest = line;
    while (!rest.empty()) {
      // After a partial write, the loop writes the rest. An error or a zero-byte write drops what
      // is left of the line.
      const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  static std::string_view colour_code(Level level) {
    switch (level) {
      case Level::Error: return "\x1b[31m";
      case Level::Warn: return "\x1b[33m";
      case Level::Info: return "\x1b[32m";
      case Level::Debug: return "\x1b[34m";
      default: return "\x1b[36m";
    }
  }
  bool colour_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Values outside the enumerators fall back to "OFF".
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_case(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  // Setting a target again removes its earlier entry, so the last directive for a target wins.
  auto set = [&filter](std::string target, Level level) {
    std::erase_if(filter.directives_, [&](const auto& d) { return d.first == target; });
    filter.directives_.emplace_back(std::move(target), level);
  };
  bool any = false;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;
    const std::size_t equals = directive.find('=');
    // A bare word is the default level if it names a level; otherwise it is a target enabled at
    // Trace.
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level(directive)) {
        set("", *level);
      } else {
        set(std::string(directive), Level::Trace);
      }
      any = true;
      continue;
    }
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    if (!level) continue;  // An unreadable level ignores its directive.
    set(std::string(trim(directive.substr(0, equals))), *level);
    any = true;
  }
  // When no directive is usable, the default is Error for every target.
  if (!any) filter.directives_.emplace_back("", Level::Error);
  // The directives are sorted by target length, keeping their order for equal lengths, so
  // level_for's backward scan meets the longest matching prefix first. Example:
  // "warn,net=debug,net.tcp=trace" gives trace for "net.tcp.x", debug for "net.udp" and warn for
  // "disk".
  std::ranges::stable_sort(filter.directives_, {}, [](const auto& d) { return d.first.size(); });
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // Matching is a plain string prefix, so "net" also matches "network". A target that matches no
    // directive, when no default was given, is Off.
    if (target.starts_with(it->first)) return it->second;
  }
  return Level::Off;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.second);
  return max;
}

namespace detail {

// The level starts at Off, so nothing is enabled until a sink is installed.
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

bool enabled_for_target(Level level, std::string_view target) {
  const auto state = current();
  // A record is enabled when its level is at or below the target's level. With nothing installed,
  // no record is enabled.
  return state && level <= state->filter.level_for(target);
}

void write(Level level, std::string_view target, std::string message) {
  const auto state = current();
  if (!state) return;
  state->sink->write(Record{level, target, message});
}

}  // namespace detail

void install(std::shared_ptr<Sink> sink, Filter filter) {
  const Level max = filter.max_level();
  replace_installed(std::make_shared<const Installed>(Installed{std::move(sink), std::move(filter)}));
  // The level is stored after the new pair is in place.
  detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

StderrConfig resolve_stderr_config(std::string_view level_text, std::optional<std::string_view> env_filter,
                                   std::optional<std::string_view> env_style, bool stderr_is_terminal) {
  // OSTREL_LOG, when set, replaces the given level text entirely rather than adding to it.
  Filter filter = Filter::parse(env_filter ? *env_filter : level_text);
  Style style = Style::Auto;
  if (env_style) {
    // Style values other than always and never, compared ignoring case, leave Auto, which colours
    // output only on a terminal.
    if (equals_ignore_case(*env_style, "always")) style = Style::Always;
    if (equals_ignore_case(*env_style, "never")) style = Style::Never;
  }
  const bool colour = style == Style::Always || (style == Style::Auto && stderr_is_terminal);
  return StderrConfig{std::move(filter), colour};
}

void install_stderr_logger(std::string_view level_text) {
  StderrConfig config = resolve_stderr_config(level_text, environment("OSTREL_LOG"),
                                              environment("OSTREL_LOG_STYLE"), ::isatty(STDERR_FILENO) == 1);
  install(std::make_shared<StderrSink>(config.colour), std::move(config.filter));
}

class LogCapture::Collector final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    // Lines are stored as copies under the mutex, since records may arrive from any thread.
    lines_.push_back(Line{record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

LogCapture::LogCapture(std::string_view filter) : collector_(std::make_shared<Collector>()) {
  // The previous sink and filter are saved so the destructor can put them back. Captures nested on
  // one thread therefore restore in reverse order.
  if (const auto previous = current()) {
    previous_sink_ = previous->sink;
    previous_filter_ = previous->filter;
  }
  install(collector_, Filter::parse(filter));
}

LogCapture::~LogCapture() {
  if (previous_sink_) {
    install(previous_sink_, *previous_filter_);
  } else {
    replace_installed(nullptr);
    // With nothing to restore, the logger is cleared and the level is reset to Off.
    detail::max_level.store(static_cast<std::uint8_t>(Level::Off));
  }
}

std::vector<LogCapture::Line> LogCapture::lines() const { return collector_->lines(); }

std::vector<std::string> LogCapture::messages(std::string_view target_prefix) const {
  std::vector<std::string> out;
  for (auto& line : collector_->lines()) {
    // Messages are moved out of the copy that lines returned, which leaves the collector
    // untouched.
    if (std::string_view(line.target).starts_with(target_prefix)) out.push_back(std::move(line.message));
  }
  return out;
}

bool LogCapture::contains(std::string_view message) const {
  return std::ranges::any_of(collector_->lines(), [&](const Line& line) { return line.message == message; });
}

void LogCapture::clear() { collector_->clear(); }

}  // namespace sollan_common::log
