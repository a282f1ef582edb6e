#pragma once
// The mechanics shared by every JavaScript record: reading an input record property by property (absent,
// required and nested properties, and the " on Record.property" suffix that tells where a conversion
// failed) and building an output object.

#include <napi.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// The properties that every object of one output record has, in their order; properties set only when
// present follow them.
using Shape = std::span<const char* const>;

// Builds one output object: the shape's properties first, in the shape's order, then any optional ones.
// The object is made in one step once its shape is complete, by a function compiled once per environment
// for the shape that returns an object literal: setting the properties one by one on an empty object
// costs the JavaScript thread several times more (each name is looked up as a string, each property
// moves the object to a new hidden class). What JavaScript sees is the same plain object. The first
// property that cannot be set fails it.
class Writer {
 public:
  Writer(Napi::Env env, Shape shape);
  // A property of the shape, in the shape's order, or an optional property after all of them.
  JsResult<void> set(const char* field, napi_value value);
  JsResult<Napi::Value> done();

 private:
  static constexpr std::size_t kLargestShape = 11;
  JsResult<void> make_object();

  Napi::Env env_;
  Shape shape_;
  std::array<napi_value, kLargestShape> values_{};
  std::size_t values_set_ = 0;
  napi_value object_ = nullptr;
};

}  // namespace ostrel_node::record
