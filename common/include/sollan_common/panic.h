#pragma once
// A broken internal invariant stops the current task: `panic` throws `Panic`, whose what() is the exact
// text the system reports. Every spawned task and every JavaScript method body catches it at its boundary.
// Code that must not throw (a destructor) calls `fatal` instead, which logs the text and aborts.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace sollan_common {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

template <class... Args>
[[noreturn]] void panic(fmt::format_string<Args...> format, Args&&... args) {
  panic(fmt::format(format, std::forward<Args>(args)...));
}

// Logs `message` at error level under `target` and aborts the process.
[[noreturn]] void fatal(std::string_view target, std::string_view message) noexcept;

}  // namespace sollan_common
