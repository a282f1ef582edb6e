#pragma once
// The mechanics shared by every JavaScript record: reading an input record property by property (absent,
// required and nested properties, and the " on Record.property" suffix that tells where a conversion
// failed) and building an output object property by property.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <napi.h>

#include "ostrel_node/js_error.h"

namespace ostrel_node::record {

// Reads the properties of one record in the order its reader asks for them; the first failure ends the
// read.
class Reader {
 public:
  // `undefined` and `null` are no record at all: ObjectExpected. Any other value is read as JavaScript's
  // own property access would (a number has none of the properties).
  static JsResult<Reader> open(Napi::Env env, napi_value value, std::string_view record);

  // The property's value converted by `convert` (env, napi_value) -> JsResult<T>; none when undefined.
  template <class Convert>
  auto optional(const char* field, Convert convert)
      -> JsResult<std::optional<typename decltype(convert(std::declval<Napi::Env>(), napi_value{}))::value_type>> {
    using T = typename decltype(convert(env_, napi_value{}))::value_type;
    auto value = get(field);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::optional<T>();
    auto converted = convert(env_, **value);
    if (!converted) return std::unexpected(located(std::move(converted.error()), field));
    return std::optional<T>(std::move(*converted));
  }

  // As `optional`; an absent property is the error "Missing field `<field>`" (InvalidArg).
  template <class Convert>
  auto required(const char* field, Convert convert) -> decltype(convert(std::declval<Napi::Env>(), napi_value{})) {
    auto value = optional(field, convert);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(JsError{"InvalidArg", fmt_missing(field)});
    return std::move(**value);
  }

 private:
  Reader(Napi::Env env, napi_value object, std::string_view record) : env_(env), object_(object), record_(record) {}
  // The property's value, none when it is undefined.
  JsResult<std::optional<napi_value>> get(const char* field) const;
  JsError located(JsError error, const char* field) const;
  static std::string fmt_missing(const char* field);

  Napi::Env env_;
  napi_value object_;
  std::string_view record_;
};

// Builds one output object; the first property that cannot be set fails it.
class Writer {
 public:
  explicit Writer(Napi::Env env);
  JsResult<void> set(const char* field, napi_value value);
  Napi::Object done() const { return object_; }

 private:
  Napi::Env env_;
  Napi::Object object_;
};

}  // namespace ostrel_node::record
