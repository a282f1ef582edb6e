#pragma once
// The file protocol's messages (generated from file_protocol.proto into namespace ::file_protocol) and what
// the transport needs around them: a strict reader that refuses malformed bytes with exact error texts,
// debug text forms walked from the descriptors, and the `ResponseStatus` view of a response's raw status.
// Encoding is libprotobuf's own (`ByteSizeLong`, `SerializeWithCachedSizesToArray`).

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/proto/file_protocol.pb.h"

namespace sollan_common::proto {

namespace file_protocol = ::file_protocol;

// Why reading bytes failed: the innermost error text and the message fields it passed through, innermost
// first. Its text is "failed to decode Protobuf message: " + "Message.field: " per entry + the description.
class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records that the error passed through `field` of `message` on its way out.
  void push(std::string_view message, std::string_view field) { stack_.push_back({message, field}); }

  const std::string& description() const { return description_; }
  std::string to_string() const;

 private:
  struct Entry {
    std::string_view message;  // descriptor names live as long as the process
    std::string_view field;
  };
  std::string description_;
  std::vector<Entry> stack_;
};

// Reads `bytes` into `message` by the standard wire format, strictly: wrong wire types, over-long varints,
// bad lengths, invalid UTF-8 in string fields and nesting beyond 100 levels are errors; unknown fields are
// skipped and not kept. Fields already set are overwritten or merged as repeated occurrences would be.
std::expected<void, DecodeError> merge_from(google::protobuf::Message& message,
                                            std::span<const std::uint8_t> bytes);

template <std::derived_from<google::protobuf::Message> M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto merged = merge_from(message, bytes); !merged) return std::unexpected(std::move(merged.error()));
  return message;
}

// The status of a response as the enumeration; none for a raw number outside it, so that a status this
// client does not know never reads as success. The raw number stays readable through `status()`.
std::optional<file_protocol::ResponseStatus> response_status(
    const file_protocol::ResponseOperation& response);

// Appends the debug form of a message: `Name { field: value, ... }` in declaration order.
void append_message(std::string& out, const google::protobuf::Message& message);
// Appends an enumeration value by name, or its decimal number when it has none.
void append_enum(std::string& out, const google::protobuf::EnumDescriptor& descriptor, int value);

// The set member of a one-of, rendered as `Member(value)`.
class OneofRef {
 public:
  OneofRef(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor& member)
      : message_(message), member_(member) {}
  const google::protobuf::FieldDescriptor& member() const { return member_; }
  friend void debug_fmt(std::string& out, const OneofRef& value);

 private:
  const google::protobuf::Message& message_;
  const google::protobuf::FieldDescriptor& member_;
};

// The one-of named `oneof_name` of `message`, or none when no member is set. Its optional renders as
// `None` or `Some(Member(value))`.
std::optional<OneofRef> oneof(const google::protobuf::Message& message, std::string_view oneof_name);

}  // namespace sollan_common::proto

namespace file_protocol {

// Every generated message and enumeration takes part in sollan_common::debug by argument-dependent lookup.
template <std::derived_from<google::protobuf::Message> M>
void debug_fmt(std::string& out, const M& message) {
  sollan_common::proto::append_message(out, message);
}

template <class E>
requires google::protobuf::is_proto_enum<E>::value void debug_fmt(std::string& out, E value) {
  sollan_common::proto::append_enum(out, *google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace file_protocol
