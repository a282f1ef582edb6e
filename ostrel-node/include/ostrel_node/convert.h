#pragma once
// Conversions of single JavaScript values to native ones (arguments and record properties) and back, on
// the JavaScript thread. A value of the wrong type fails with the Node-API status its type calls for
// ("NumberExpected", "StringExpected", "BooleanExpected", ...); a number that the native value cannot hold
// as it is fails with InvalidArg.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <napi.h>

#include "ostrel_node/js_error.h"
#include "sollan_common/types.h"

namespace ostrel_node::convert {

// The largest integer that every JavaScript number up to it names exactly.
inline constexpr std::uint64_t MAX_EXACT_ID = (std::uint64_t{1} << 53) - 1;

// Numbers that are integers within the native type's range: anything else (a fraction, not-a-number, an
// infinity, a number out of range) is InvalidArg, with a message that names the value as `noun` ("Length",
// "Size") and shows it as JavaScript writes it.
JsResult<std::int64_t> to_int64(Napi::Env env, napi_value value, std::string_view noun);
JsResult<std::uint32_t> to_uint32(Napi::Env env, napi_value value, std::string_view noun);
JsResult<std::string> to_string(Napi::Env env, napi_value value);
JsResult<bool> to_bool(Napi::Env env, napi_value value);
// An inode id: an integer from 0 to MAX_EXACT_ID, else InvalidArg. A larger number may already have been
// rounded to a neighbour, a negative one would stand for an id above it, and one that is not an integer
// (a fraction, not-a-number, an infinity) names no id.
JsResult<sollan_common::types::InodeIdV1> to_inode_id(Napi::Env env, napi_value value);
// A file or directory handle number, within the same range as an inode id.
JsResult<std::uint64_t> to_file_handle(Napi::Env env, napi_value value);
// A byte offset: an int64 (else InvalidArg, naming it "Offset"), taken as the unsigned 64 bits of it, so
// that a negative offset reaches the file system, which refuses it.
JsResult<std::uint64_t> to_offset(Napi::Env env, napi_value value);
// A Buffer's bytes (any typed array or DataView passes as one), copied here on the JavaScript thread, so
// that JavaScript may reuse the Buffer as soon as the call returns and no reference has to be released
// from a worker. Anything else is InvalidArg, with a message naming what was given.
JsResult<std::vector<std::uint8_t>> to_bytes(Napi::Env env, napi_value value);

// Whether the value stands for an absent optional argument (`undefined` or `null`).
JsResult<bool> is_absent_argument(Napi::Env env, napi_value value);

// Results.
// Ids and handles above MAX_EXACT_ID have no exact JavaScript number: GenericFailure.
JsResult<Napi::Value> from_inode_id(Napi::Env env, sollan_common::types::InodeIdV1 inode);
JsResult<Napi::Value> from_file_handle(Napi::Env env, std::uint64_t handle);
inline Napi::Value from_int64(Napi::Env env, std::int64_t value) {
  napi_value result = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_int64(env, value, &result), Napi::Value());
  return Napi::Value(env, result);
}
inline Napi::Value from_uint32(Napi::Env env, std::uint32_t value) {
  napi_value result = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_uint32(env, value, &result), Napi::Value());
  return Napi::Value(env, result);
}

}  // namespace ostrel_node::convert
