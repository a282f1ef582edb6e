/*
 * Reads JavaScript objects field by field and builds output objects for the add-on's records. A
 * Reader checks once that the value is neither undefined nor null. Each later get turns an
 * undefined property into an empty optional and tags any failure with the record and field. A
 * Writer collects the values of a fixed shape in order, then makes the object in one call to a
 * factory function compiled from that shape. It sets any further properties on that object one by
 * one, and the factories live in the environment's instance data and are freed with it.
 */
#include "ostrel_node/record.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/panic.h"

namespace ostrel_node::record {

JsResult<Reader> Reader::open(Napi::Env env, napi_value value, std::string_view record) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok)
    return std::unexpected(status_error(status, fmt::format("Failed to read `{}`", record)));
  // Only undefined and null are refused here; any other type is accepted and left to the property
  // reads.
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
  // A property that is present but null is returned as a value; only undefined counts as absent.
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

JsError Reader::located(JsError error, const char* field) const {
  // Appends where the failure sits, so "Failed to get property with field `region`" read by a
  // SimpleConnectionConfig reader ends with " on SimpleConnectionConfig.region".
  error.message += fmt::format(" on {}.{}", record_, field);
  return error;
}

std::string Reader::fmt_missing(const char* field) { return fmt::format("Missing field `{}`", field); }

namespace {

// The record factories of one environment, each compiled on the first use of its shape.
class Factories {
 public:
  Factories() = default;
  Factories(const Factories&) = delete;
  Factories& operator=(const Factories&) = delete;
  ~Factories() {
    // Each reference was made with a count of one in factory; deleting it lets the engine collect
    // the compiled function.
    for (const auto& [shape, factory] : factories_) napi_delete_reference(env_, factory);
  }

  // The environment's factories, made on first use.
  static JsResult<Factories*> of(napi_env env) {
    void* data = nullptr;
    if (const napi_status status = napi_get_instance_data(env, &data); status != napi_ok)
      return std::unexpected(status_error(status, "Failed to get the record factories"));
    // A non-null pointer is taken as the Factories made by an earlier call in this environment.
    if (data != nullptr) return static_cast<Factories*>(data);
    auto made = std::make_unique<Factories>();
    made->env_ = env;
    // From here the environment owns the Factories: this finaliser deletes them when the
    // environment is torn down.
    const auto finalize = [](napi_env, void* factories, void*) { delete static_cast<Factories*>(factories); };
    // If the instance data cannot be set, `made` still owns the object and frees it on return.
    if (const napi_status status = napi_set_instance_data(env, made.get(), finalize, nullptr);
        status != napi_ok)
      return std::unexpected(status_error(status, "Failed to keep the record factories"));
    return made.release();
  }

  // The function that makes an object of `shape` from its values in order.
  JsResult<napi_value> factory(Shape shape) {
    napi_value function = nullptr;
    // Shapes are matched by the address of their name array, not by its contents, so two arrays
    // with the same names compile two factories; the search is linear over the shapes used so far.
    for (const auto& [known, factory] : factories_) {
      if (known != shape.data()) continue;
      if (const napi_status status = napi_get_reference_value(env_, factory, &function); status != napi_ok)
        return std::unexpected(status_error(status, "Failed to get a record factory"));
      return function;
    }
    napi_value source = nullptr;
    const std::string text = source_of(shape);
    napi_ref factory = nullptr;
    // Each step runs only if the one before succeeded, and `status` holds the first failure; the
    // script evaluates to the function itself because its source is a parenthesised function
    // expression.
    if (napi_status status = napi_create_string_utf8(env_, text.data(), text.size(), &source);
        status != napi_ok || (status = napi_run_script(env_, source, &function)) != napi_ok ||
        (status = napi_create_reference(env_, function, 1, &factory)) != napi_ok) {
      return std::unexpected(status_error(status, "Failed to compile a record factory"));
    }
    factories_.emplace_back(shape.data(), factory);
    return function;
  }

 private:
  // `(function (v0, v1) { return {"inodeId": v0, "inodeType": v1}; })`: the names are the add-on's own.
  static std::string source_of(Shape shape) {
    std::string parameters;
    std::string properties;
    // For the two names {"inodeId", "inodeType"} this yields the text shown above; an empty shape
    // yields `(function () { return {}; })`.
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const char* separator = i == 0 ? "" : ", ";
      parameters += fmt::format("{}v{}", separator, i);
      properties += fmt::format("{}\"{}\": v{}", separator, shape[i], i);
    }
    return fmt::format("(function ({}) {{ return {{{}}}; }})", parameters, properties);
  }

  napi_env env_ = nullptr;
  // Pairs of a shape's name-array address and a strong reference to its compiled factory.
  std::vector<std::pair<const char* const*, napi_ref>> factories_;
};

}  // namespace

Writer::Writer(Napi::Env env, Shape shape) : env_(env), shape_(shape) {
  // values_ has a fixed capacity, so a shape longer than it is a programming error and panics
  // rather than fails.
  if (shape_.size() > values_.size())
    sollan_common::panic(
        fmt::format("Output record of {} properties, more than a writer holds", shape_.size()));
}

JsResult<void> Writer::set(const char* field, napi_value value) {
  // The first shape_.size() calls must name the shape's fields in order and only collect their
  // values; any call after them sets an extra property on the object, making the object first if
  // needed.
  if (values_set_ < shape_.size()) {
    if (std::string_view(field) != shape_[values_set_])
      sollan_common::panic(fmt::format("Output record property `{}` set out of its record's order", field));
    values_[values_set_++] = value;
    return {};
  }
  if (object_ == nullptr) {
    // Extra properties, such as optional fields, are set on an object that already holds every
    // shape value.
    if (auto made = make_object(); !made) return made;
  }
  if (const napi_status status = napi_set_named_property(env_, object_, field, value); status != napi_ok)
    return std::unexpected(status_error(status, fmt::format("Failed to set property with field `{}`", field)));
  return {};
}

JsResult<Napi::Value> Writer::done() {
  // With no extra property set, the object is made here from the collected values.
  if (object_ == nullptr) {
    if (auto made = make_object(); !made) return std::unexpected(std::move(made.error()));
  }
  return Napi::Value(env_, object_);
}

JsResult<void> Writer::make_object() {
  // Making the object before every shape value was set is a programming error, so it panics.
  if (values_set_ != shape_.size())
    sollan_common::panic(
        fmt::format("Output record made with {} of its {} properties", values_set_, shape_.size()));
  auto failed = [this](napi_status status) {
    // The error names the shape's first field, or an empty name for an empty shape.
    return std::unexpected(status_error(
        status, fmt::format("Failed to set property with field `{}`", shape_.empty() ? "" : shape_[0])));
  };
  auto factories = Factories::of(env_);
  if (!factories) return std::unexpected(std::move(factories.error()));
  auto factory = (*factories)->factory(shape_);
  if (!factory) return std::unexpected(std::move(factory.error()));
  napi_value undefined = nullptr;
  if (const napi_status status = napi_get_undefined(env_, &undefined); status != napi_ok)
    return failed(status);
  // The factory is called with undefined as its receiver and the values as arguments in shape
  // order, so the object gets its properties in that order.
  if (const napi_status status =
          napi_call_function(env_, undefined, *factory, values_set_, values_.data(), &object_);
      status != napi_ok) {
    // Reset so that a failed call leaves the writer without an object rather than with whatever
    // the call produced.
    object_ = nullptr;
    return failed(status);
  }
  return {};
}

}  // namespace ostrel_node::record
