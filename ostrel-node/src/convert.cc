#include "ostrel_node/convert.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ostrel_node::convert {
namespace {

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

JsResult<napi_valuetype> type_of(Napi::Env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok)
    return std::unexpected(status_error(status, "Failed to read the type of a JavaScript value"));
  return type;
}

// The value as the string conversion's message shows it: objects as their JSON text, functions by name.
std::string shown(Napi::Env env, napi_value value, napi_valuetype type) {
  try {
    const Napi::Value js(env, value);
    if (type == napi_function) return "function " + js.As<Napi::Function>().Get("name").ToString().Utf8Value();
    if (type == napi_object) {
      const Napi::Value json =
          env.Global().Get("JSON").As<Napi::Object>().Get("stringify").As<Napi::Function>().Call({js});
      if (json.IsString()) return json.As<Napi::String>().Utf8Value();
    }
    if (type == napi_symbol) return "symbol";
    return js.ToString().Utf8Value();
  } catch (const Napi::Error&) {
    return std::string(type_name(type));
  }
}

// A number as the double it is; `wanted` names the native type in the refusal of anything else.
JsResult<double> to_double(Napi::Env env, napi_value value, std::string_view wanted) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(type.error());
  double result = 0;
  if (*type != napi_number || napi_get_value_double(env, value, &result) != napi_ok) {
    return std::unexpected(JsError{
        "NumberExpected",
        fmt::format("Failed to convert JavaScript value of type `{}` into {}", type_name(*type), wanted)});
  }
  return result;
}

// The number as JavaScript prints it (18446744073709552000 where fmt writes 1.8446744073709552e+19, NaN
// where it writes nan), so that a refusal shows what the caller would see; fmt's spelling should V8 not
// convert it.
std::string shown_number(Napi::Env env, napi_value value, double number) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) == napi_ok) return Napi::String(env, text).Utf8Value();
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", number);
}

// The integers that one kind of number takes, from `min` to `max`. `end`, one past `max`, is the bound that
// a double is compared with: it is exact where `max` may not be (2^63 - 1 has no double and would be
// rounded up to 2^63, letting 2^63 through).
template <class T>
struct Range {
  T min;
  T max;
  double end;
};

constexpr Range<std::int64_t> kInt64{std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), 0x1p63};
constexpr Range<std::uint32_t> kUint32{0, std::numeric_limits<std::uint32_t>::max(), 0x1p32};
constexpr Range<std::uint64_t> kExactId{0, MAX_EXACT_ID, 0x1p53};

// A number that is an integer within `range`, else InvalidArg naming it as `noun`; `wanted` names the native
// type for a value that is not a number at all, and `note` follows the range in a refusal. Node-API's own
// getters would read not-a-number and the infinities as 0, cut a fraction toward zero and take a uint32
// modulo 2^32: each a value other than the caller's, such as a size that empties a file or a uid of root.
template <class T>
JsResult<T> to_integer(Napi::Env env, napi_value value, std::string_view noun, std::string_view wanted,
                       const Range<T>& range, std::string_view note = {}) {
  auto read = to_double(env, value, wanted);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!std::isfinite(*read) || std::trunc(*read) != *read) {
    return std::unexpected(
        JsError{"InvalidArg", fmt::format("{} {} is not an integer", noun, shown_number(env, value, *read))});
  }
  if (*read < static_cast<double>(range.min) || *read >= range.end) {
    return std::unexpected(JsError{"InvalidArg", fmt::format("{} {} is outside {} to {}{}", noun,
                                                             shown_number(env, value, *read), range.min,
                                                             range.max, note)});
  }
  return static_cast<T>(*read);
}

// A number that names a 64-bit id exactly; `noun` names the id in the refusal.
JsResult<std::uint64_t> to_exact_id(Napi::Env env, napi_value value, std::string_view noun) {
  return to_integer(env, value, noun, "a signed 64-bit integer", kExactId,
                    ", the range in which a JavaScript number names one id exactly");
}

// What a value is, for a refusal that names the types it wanted.
std::string described(Napi::Env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return "a value of unknown type";
  switch (*type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_object: {
      bool array = false;
      bool array_buffer = false;
      if (napi_is_array(env, value, &array) == napi_ok && array) return "an array";
      if (napi_is_arraybuffer(env, value, &array_buffer) == napi_ok && array_buffer) return "an ArrayBuffer";
      return "an object";
    }
    case napi_external: return "an external";
    default: return fmt::format("a {}", type_name(*type));
  }
}

JsResult<Napi::Value> from_exact_id(Napi::Env env, std::uint64_t id, std::string_view noun) {
  if (id > MAX_EXACT_ID) {
    return std::unexpected(JsError{
        "GenericFailure", fmt::format("{} {} is above {} and has no exact JavaScript number", noun, id, MAX_EXACT_ID)});
  }
  return from_int64(env, static_cast<std::int64_t>(id));
}

}  // namespace

JsResult<std::int64_t> to_int64(Napi::Env env, napi_value value, std::string_view noun) {
  return to_integer(env, value, noun, "a signed 64-bit integer", kInt64);
}

JsResult<std::uint32_t> to_uint32(Napi::Env env, napi_value value, std::string_view noun) {
  return to_integer(env, value, noun, "an unsigned 32-bit integer", kUint32);
}

JsResult<std::string> to_string(Napi::Env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(type.error());
  if (*type != napi_string) {
    return std::unexpected(JsError{
        "StringExpected",
        fmt::format("Failed to convert JavaScript value `{}` into a string", shown(env, value, *type))});
  }
  return Napi::Value(env, value).As<Napi::String>().Utf8Value();
}

JsResult<bool> to_bool(Napi::Env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(type.error());
  bool result = false;
  if (*type != napi_boolean || napi_get_value_bool(env, value, &result) != napi_ok) {
    return std::unexpected(JsError{
        "BooleanExpected",
        fmt::format("Failed to convert JavaScript value of type `{}` into a boolean", type_name(*type))});
  }
  return result;
}

JsResult<std::uint64_t> to_offset(Napi::Env env, napi_value value) {
  auto offset = to_int64(env, value, "Offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  return static_cast<std::uint64_t>(*offset);
}

JsResult<sollan_common::types::InodeIdV1> to_inode_id(Napi::Env env, napi_value value) {
  auto id = to_exact_id(env, value, "Inode id");
  if (!id) return std::unexpected(std::move(id.error()));
  return sollan_common::types::InodeIdV1{*id};
}

JsResult<std::uint64_t> to_file_handle(Napi::Env env, napi_value value) {
  return to_exact_id(env, value, "File handle");
}

JsResult<std::vector<std::uint8_t>> to_bytes(Napi::Env env, napi_value value) {
  bool is_buffer = false;
  void* data = nullptr;
  std::size_t length = 0;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer) {
    return std::unexpected(status_error(
        napi_invalid_arg, fmt::format("Failed to get Buffer pointer and length: expected a Buffer, a typed array "
                                      "or a DataView, got {}",
                                      described(env, value))));
  }
  if (const napi_status status = napi_get_buffer_info(env, value, &data, &length); status != napi_ok)
    return std::unexpected(status_error(status, "Failed to get Buffer pointer and length"));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

JsResult<bool> is_absent_argument(Napi::Env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok)
    return std::unexpected(status_error(status, "Failed to convert the optional value"));
  return type == napi_undefined || type == napi_null;
}

JsResult<Napi::Value> from_inode_id(Napi::Env env, sollan_common::types::InodeIdV1 inode) {
  return from_exact_id(env, inode.value, "Inode id");
}

JsResult<Napi::Value> from_file_handle(Napi::Env env, std::uint64_t handle) {
  return from_exact_id(env, handle, "File handle");
}

}  // namespace ostrel_node::convert
