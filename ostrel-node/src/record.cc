#include "ostrel_node/record.h"

#include <fmt/format.h>

namespace ostrel_node::record {

JsResult<Reader> Reader::open(Napi::Env env, napi_value value, std::string_view record) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok)
    return std::unexpected(status_error(status, fmt::format("Failed to read `{}`", record)));
  if (type == napi_undefined || type == napi_null) {
    return std::unexpected(JsError{
        "ObjectExpected", fmt::format("Failed to read `{}` from {}", record,
                                      type == napi_undefined ? "undefined" : "null")});
  }
  return Reader(env, value, record);
}

JsResult<std::optional<napi_value>> Reader::get(const char* field) const {
  napi_value value = nullptr;
  if (const napi_status status = napi_get_named_property(env_, object_, field, &value); status != napi_ok)
    return std::unexpected(located(status_error(status, fmt::format("Failed to get property with field `{}`", field)), field));
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env_, value, &type); status != napi_ok)
    return std::unexpected(located(status_error(status, fmt::format("Failed to get property with field `{}`", field)), field));
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

JsError Reader::located(JsError error, const char* field) const {
  error.message += fmt::format(" on {}.{}", record_, field);
  return error;
}

std::string Reader::fmt_missing(const char* field) { return fmt::format("Missing field `{}`", field); }

Writer::Writer(Napi::Env env) : env_(env), object_(Napi::Object::New(env)) {}

JsResult<void> Writer::set(const char* field, napi_value value) {
  if (const napi_status status = napi_set_named_property(env_, object_, field, value); status != napi_ok)
    return std::unexpected(status_error(status, fmt::format("Failed to set property with field `{}`", field)));
  return {};
}

}  // namespace ostrel_node::record
