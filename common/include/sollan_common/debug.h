#pragma once
// Debug text forms, the one way every type renders itself into log lines, error texts and panics:
// `None`/`Some(x)`, `[a, b]`, `(a, b)`, `Name { field: value }`, `Name(value)`, quoted and escaped strings.
//
// A type takes part by declaring, next to it (found by argument-dependent lookup),
//     void debug_fmt(std::string& out, const T& value);
// `debug(x)` renders any such value, built-in scalars, strings, optionals, sequences, sets, maps, pairs and
// durations;
// `dbg(x)` wraps a reference so that {fmt} renders the debug form lazily, only if the line is written.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace sollan_common::debug {

// Appends `text` (valid UTF-8) as a double-quoted string literal: backslash, double quote, tab, carriage
// return, line feed and NUL are escaped with a backslash, other non-printable characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);

// Decodes `bytes` as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Appends a duration in the compact form 1.5s, 200ms, 150µs, 7ns.
void append_duration(std::string& out, std::chrono::nanoseconds duration);

// Appends a double in its shortest round-trip form, with ".0" on integral values.
void append_float(std::string& out, double value);

template <class T>
void append(std::string& out, const T& value);

template <class T>
std::string debug(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

// `Name { a: 1, b: 2 }`, or `Name` when it has no fields.
class StructWriter {
 public:
  StructWriter(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  StructWriter& field(std::string_view name, const T& value) {
    out_.append(has_fields_ ? ", " : " { ");
    has_fields_ = true;
    out_.append(name);
    out_.append(": ");
    append(out_, value);
    return *this;
  }
  // A field whose value is already rendered text, written verbatim.
  StructWriter& raw_field(std::string_view name, std::string_view rendered) {
    out_.append(has_fields_ ? ", " : " { ");
    has_fields_ = true;
    out_.append(name);
    out_.append(": ");
    out_.append(rendered);
    return *this;
  }
  void finish() {
    if (has_fields_) out_.append(" }");
  }
  // `Name { a: 1, .. }`: the form leaves some fields out on purpose.
  void finish_non_exhaustive() { out_.append(has_fields_ ? ", .. }" : " { .. }"); }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// `Name(a, b)`, or `Name` when it has no fields.
class TupleWriter {
 public:
  TupleWriter(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  TupleWriter& field(const T& value) {
    out_.append(has_fields_ ? ", " : "(");
    has_fields_ = true;
    append(out_, value);
    return *this;
  }
  void finish() {
    if (has_fields_) out_.push_back(')');
  }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

template <class Range>
void append_list(std::string& out, const Range& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(", ");
    first = false;
    append(out, item);
  }
  out.push_back(']');
}

// `{a, b}`: the form of a set, in the set's iteration order.
template <class Set>
void append_set(std::string& out, const Set& items) {
  out.push_back('{');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(", ");
    first = false;
    append(out, item);
  }
  out.push_back('}');
}

template <class Map>
void append_map(std::string& out, const Map& entries) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.append(", ");
    first = false;
    append(out, key);
    out.append(": ");
    append(out, value);
  }
  out.push_back('}');
}

namespace detail {

template <class T>
concept HasDebugFmt = requires(std::string& out, const T& value) { debug_fmt(out, value); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;

template <class T>
concept SetLike = requires { typename T::key_type; } && !MapLike<T> && std::ranges::range<T>;

}  // namespace detail

template <class T>
void append(std::string& out, const T& value) {
  if constexpr (detail::HasDebugFmt<T>) {
    debug_fmt(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_float(out, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted(out, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      out.append("Some(");
      append(out, *value);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (detail::IsPair<T>::value) {
    out.push_back('(');
    append(out, value.first);
    out.append(", ");
    append(out, value.second);
    out.push_back(')');
  } else if constexpr (detail::IsDuration<T>::value) {
    append_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (detail::MapLike<T>) {
    append_map(out, value);
  } else if constexpr (detail::SetLike<T>) {
    append_set(out, value);
  } else if constexpr (std::ranges::range<T>) {
    append_list(out, value);
  } else {
    static_assert(sizeof(T) == 0, "no debug form: declare debug_fmt(std::string&, const T&)");
  }
}

// Lazily rendered debug form for {fmt}: fmt::format("{}", dbg(x)).
template <class T>
struct DebugRef {
  const T& value;
};

template <class T>
DebugRef<T> dbg(const T& value) {
  return DebugRef<T>{value};
}

}  // namespace sollan_common::debug

template <class T>
struct fmt::formatter<sollan_common::debug::DebugRef<T>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const sollan_common::debug::DebugRef<T>& ref, FormatContext& ctx) const {
    std::string text;
    sollan_common::debug::append(text, ref.value);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
