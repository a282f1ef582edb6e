#pragma once
// What the fuzz targets share: a failed property aborts with a message (so libFuzzer and the replay
// driver both stop on it), the input is consumed as a small script of choices followed by data, and every
// log line is formatted and dropped, so that formatting of hostile values runs too.

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_fuzz {

[[noreturn]] void fail(std::string_view what);

template <class... Args>
void check(bool holds, fmt::format_string<Args...> what, Args&&... args) {
  if (!holds) fail(fmt::format(what, std::forward<Args>(args)...));
}

// Installs, once per process, a logger at trace level whose sink drops every line.
void log_everything_nowhere();

// Every message type of the file protocol, nested ones included, in declaration order: the protobuf
// target's first byte indexes it.
const std::vector<const google::protobuf::Descriptor*>& message_types();

// The fuzzer's bytes as choices taken from the front; running out yields zeros and empty data.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t value = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return value;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  // At most `count` bytes.
  std::span<const std::uint8_t> take(std::size_t count) {
    const auto taken = bytes_.first(std::min(count, bytes_.size()));
    bytes_ = bytes_.subspan(taken.size());
    return taken;
  }
  // A piece ended by a 0xff byte (or the end), for texts that hold several fields.
  std::string_view field() {
    std::size_t end = 0;
    while (end < bytes_.size() && bytes_[end] != 0xff) ++end;
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data()), end);
    bytes_ = bytes_.subspan(std::min(end + 1, bytes_.size()));
    return text;
  }
  bool empty() const { return bytes_.empty(); }
  // The next `count` bytes (fewer at the end) as an input of their own.
  Input split(std::size_t count) {
    const auto taken = take(count);
    return Input(taken.data(), taken.size());
  }
  std::span<const std::uint8_t> rest() {
    const auto all = bytes_;
    bytes_ = {};
    return all;
  }
  std::string_view rest_text() {
    const auto all = rest();
    return {reinterpret_cast<const char*>(all.data()), all.size()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace ostrel_fuzz
