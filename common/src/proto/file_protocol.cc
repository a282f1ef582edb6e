/*
 * Decodes protobuf wire bytes into a message through reflection with a hand-written reader, and
 * renders messages as debug text. merge_from walks the top-level keys with a cursor. merge_field
 * either skips an unknown field or merges a known one, recursing through merge_nested with a depth
 * budget of kRecursionLimit. A DecodeError returns outward and gains the message and field names
 * at each level. Only varint and length-delimited field types are accepted. The debug half walks
 * fields in declaration order and shows each one-of once, by its set member. libprotobuf's own log
 * lines are routed into the program's log.
 */
#include "sollan_common/proto/file_protocol.h"

#include <google/protobuf/stubs/logging.h>

#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace sollan_common::proto {
namespace {

namespace pb = google::protobuf;
using FieldDescriptor = pb::FieldDescriptor;

constexpr std::string_view kLogTarget = "sollan_common::proto";

// libprotobuf writes its own diagnostics (for instance invalid UTF-8 met while serialising) to standard
// error unless a handler is installed; they belong in our log like every other line.
void route_library_log(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  using log::Level;
  // Anything other than info or warning, fatal included, becomes an error line.
  const Level ours = level == pb::LOGLEVEL_INFO      ? Level::Info
                     : level == pb::LOGLEVEL_WARNING ? Level::Warn
                                                     : Level::Error;
  OSTREL_LOG(ours, kLogTarget, "libprotobuf: {} ({}:{})", message, filename, line);
}

// The handler is installed while this file's statics are initialised; the bool exists only to run
// the lambda.
const bool library_log_routed = [] {
  pb::SetLogHandler(&route_library_log);
  return true;
}();

// Nesting allowed for messages and skipped groups, counted down as the reader descends.
constexpr int kRecursionLimit = 100;

// Wire type codes, carried in the low three bits of each key.
enum WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(std::uint8_t wire_type) {
  // Callers pass only values already checked to be at most 5, the table's last index.
  static constexpr std::string_view names[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return names[wire_type];
}

template <class T = void>
using Result = std::expected<T, DecodeError>;

// Builds an error with an empty field path; merge_field adds path entries as the error travels
// outward.
std::unexpected<DecodeError> failure(std::string text) {
  return std::unexpected(DecodeError(std::move(text)));
}

// A position in the bytes being read. Nested messages read from the same cursor and check their own end
// afterwards, so a field that runs past its message's length is noticed as such rather than cut short.
struct Cursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  // Bytes left before end. pos never passes end, because every advance is checked first.
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// Decodes a base-128 varint of up to 10 bytes, low seven bits first. Example: bytes 0xAC 0x02 give
// 0x2C | (0x02 << 7) = 300. Running out of bytes, or a tenth byte above 1, fails.
Result<std::uint64_t> read_varint(Cursor& cursor) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (cursor.pos == cursor.end) return failure("invalid varint");
    const std::uint8_t byte = *cursor.pos++;
    // The tenth byte holds only the 64th bit.
    if (i == 9 && byte > 1) return failure("invalid varint");
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    // A byte below 0x80 has no continuation bit, so it ends the number.
    if (byte < 0x80) return value;
  }
  return failure("invalid varint");
}

// A decoded key: the field number and the wire type, both range-checked by read_key.
struct Key {
  std::uint32_t number;
  std::uint8_t wire_type;
};

// A key is the field number shifted left by three, with the wire type in the low bits; for
// example, 0x12 gives field 2 with wire type 2. Keys wider than 32 bits, wire types 6 and 7, and
// field 0 are rejected.
Result<Key> read_key(Cursor& cursor) {
  auto key = read_varint(cursor);
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key > 0xFFFF'FFFFu) return failure(fmt::format("invalid key value: {}", *key));
  const auto wire_type = static_cast<std::uint8_t>(*key & 7);
  if (wire_type > kThirtyTwoBit) return failure(fmt::format("invalid wire type value: {}", wire_type));
  const auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return failure("invalid tag value: 0");
  return Key{number, wire_type};
}

// The length of a length-delimited value, checked against what remains.
Result<std::size_t> read_length(Cursor& cursor) {
  auto length = read_varint(cursor);
  if (!length) return std::unexpected(std::move(length.error()));
  // The check keeps pos + length from passing end, and since the length fits in what remains, the
  // cast below cannot truncate.
  if (*length > cursor.remaining()) return failure("buffer underflow");
  return static_cast<std::size_t>(*length);
}

// Skips an unknown field's value without interpreting it. A group is skipped by reading keys until
// the end-group key with the same field number, with each inner field skipped one level deeper. An
// end-group key outside a group, or one with another number, fails.
Result<> skip_field(std::uint8_t wire_type, std::uint32_t number, Cursor& cursor, int depth) {
  // depth falls by one for each nested group, so a long chain of start-group keys fails here
  // instead of exhausting the stack.
  if (depth == 0) return failure("recursion limit reached");
  std::size_t length = 0;
  switch (wire_type) {
    case kVarint:
      if (auto value = read_varint(cursor); !value) return std::unexpected(std::move(value.error()));
      return {};
    case kSixtyFourBit:
      length = 8;
      break;
    case kThirtyTwoBit:
      length = 4;
      break;
    case kLengthDelimited: {
      auto value = read_length(cursor);
      if (!value) return std::unexpected(std::move(value.error()));
      length = *value;
      break;
    }
    case kStartGroup:
      for (;;) {
        auto key = read_key(cursor);
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->wire_type == kEndGroup) {
          if (key->number != number) return failure("unexpected end group tag");
          return {};
        }
        if (auto skipped = skip_field(key->wire_type, key->number, cursor, depth - 1); !skipped)
          return skipped;
      }
    default:
      return failure("unexpected end group tag");
  }
  if (length > cursor.remaining()) return failure("buffer underflow");
  cursor.pos += length;
  return {};
}

// Declared ahead because merge_nested and merge_field call each other.
Result<> merge_field(pb::Message& message, Key key, Cursor& cursor, int depth);

// Reads one length-delimited nested message into `message`.
Result<> merge_nested(pb::Message& message, Cursor& cursor, int depth) {
  auto length = read_length(cursor);
  if (!length) return std::unexpected(std::move(length.error()));
  // limit marks this message's end while fields keep reading from the shared cursor. read_length
  // already checked the length, so limit never passes end.
  const std::uint8_t* const limit = cursor.pos + *length;
  while (cursor.pos < limit) {
    auto key = read_key(cursor);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto merged = merge_field(message, *key, cursor, depth); !merged) return merged;
  }
  // Example: a nested message of length 3 whose only field needs 5 bytes leaves pos two past limit
  // and fails here.
  if (cursor.pos != limit) return failure("delimited length exceeded");
  return {};
}

// The one wire type accepted for each supported field type. Any other declared type is a schema
// the reader refuses, treated as a broken invariant.
std::uint8_t wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return kVarint;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    default:
      panic("file protocol field {} has a type the reader does not support", field.full_name());
  }
}

// Checks the wire type, then merges by C++ type. Messages recurse one level deeper, appending to
// repeated fields; strings and bytes are copied; varints are stored after narrowing. A later value
// for a singular scalar replaces the earlier one, while nested messages merge into what is already
// there.
Result<> merge_known_field(pb::Message& message, const FieldDescriptor& field, std::uint8_t wire_type,
                           Cursor& cursor, int depth) {
  const std::uint8_t expected = wire_type_of(field);
  if (wire_type != expected) {
    return failure(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                               wire_type_name(expected)));
  }
  const pb::Reflection& reflection = *message.GetReflection();
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // Depth is checked here too, so a chain of nested messages stops after kRecursionLimit levels.
    if (depth == 0) return failure("recursion limit reached");
    pb::Message& nested = field.is_repeated() ? *reflection.AddMessage(&message, &field)
                                              : *reflection.MutableMessage(&message, &field);
    return merge_nested(nested, cursor, depth - 1);
  }
  // Repeated scalars are not supported, and a schema that declares one is treated as a broken
  // invariant.
  if (field.is_repeated()) panic("file protocol field {} is a repeated scalar", field.full_name());
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    auto length = read_length(cursor);
    if (!length) return std::unexpected(std::move(length.error()));
    // read_length guaranteed that length bytes remain, so the copy and the advance stay inside the
    // buffer.
    std::string value(reinterpret_cast<const char*>(cursor.pos), *length);
    cursor.pos += *length;
    // A string counts as valid UTF-8 when debug::utf8_lossy leaves it unchanged; bytes fields skip
    // the check.
    if (field.type() == FieldDescriptor::TYPE_STRING && debug::utf8_lossy(value) != value) {
      return failure("invalid string value: data is not UTF-8 encoded");
    }
    reflection.SetString(&message, &field, std::move(value));
    return {};
  }
  auto value = read_varint(cursor);
  if (!value) return std::unexpected(std::move(value.error()));
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT64:
      reflection.SetUInt64(&message, &field, *value);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      // Negative int64 values arrive as ten-byte varints and map back through two's complement.
      reflection.SetInt64(&message, &field, static_cast<std::int64_t>(*value));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      // Bits above the low 32 are dropped without an error.
      reflection.SetUInt32(&message, &field, static_cast<std::uint32_t>(*value));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      // Only the low 32 bits are kept: -1 arrives as the 64-bit varint 0xFFFFFFFFFFFFFFFF,
      // truncates to 0xFFFFFFFF, and reads back as -1.
      reflection.SetInt32(&message, &field, static_cast<std::int32_t>(static_cast<std::uint32_t>(*value)));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Open enumerations: any number is kept as received.
      reflection.SetEnumValue(&message, &field, static_cast<int>(static_cast<std::uint32_t>(*value)));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      // Any nonzero varint counts as true.
      reflection.SetBool(&message, &field, *value != 0);
      break;
    default:
      panic("file protocol field {} has a type the reader does not support", field.full_name());
  }
  return {};
}

// Unknown field numbers are skipped at the current depth. On failure, the message name and the
// field's name, or its one-of's name for one-of members, are pushed onto the error's path as it
// returns.
Result<> merge_field(pb::Message& message, Key key, Cursor& cursor, int depth) {
  const pb::Descriptor& descriptor = *message.GetDescriptor();
  const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(key.number));
  if (field == nullptr) return skip_field(key.wire_type, key.number, cursor, depth);
  auto merged = merge_known_field(message, *field, key.wire_type, cursor, depth);
  if (!merged) {
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    merged.error().push(descriptor.name(), oneof != nullptr ? oneof->name() : field->name());
  }
  return merged;
}

// ---- Debug forms ------------------------------------------------------------------------------------

// One value of a field: element `index` of a repeated field, or the singular value when index is -1.
void append_value(std::string& out, const pb::Message& message, const FieldDescriptor& field, int index) {
  const pb::Reflection& reflection = *message.GetReflection();
  // An index of -1 selects the singular accessors; any index of 0 or more selects the repeated
  // ones.
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      append_message(out, repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                   : reflection.GetMessage(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // scratch is storage the reflection can use when it cannot return a reference to its own
      // string; value is read only while scratch is alive.
      std::string scratch;
      const std::string& value = repeated
                                     ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                                     : reflection.GetStringReference(message, &field, &scratch);
      // Bytes show as a list of numbers, and strings as quoted text.
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        debug::append_list(out, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
      } else {
        debug::append_quoted(out, value);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      append_enum(out, *field.enum_type(),
                  repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                           : reflection.GetEnumValue(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      debug::append(out, repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                  : reflection.GetUInt64(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      debug::append(out, repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                  : reflection.GetInt64(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      debug::append(out, repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                  : reflection.GetUInt32(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_INT32:
      debug::append(out, repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                  : reflection.GetInt32(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      debug::append(out, repeated ? reflection.GetRepeatedBool(message, &field, index)
                                  : reflection.GetBool(message, &field));
      return;
    default:
      panic("file protocol field {} has a type the debug form does not support", field.full_name());
  }
}

// A whole field as its message's debug form shows it.
struct FieldRef {
  const pb::Message& message;
  const FieldDescriptor& field;
};

// Repeated fields show as [a, b]. Fields with presence show as Some(value) or None. Fields without
// presence always show their value, defaults included.
void debug_fmt(std::string& out, const FieldRef& ref) {
  const pb::Reflection& reflection = *ref.message.GetReflection();
  if (ref.field.is_repeated()) {
    out.push_back('[');
    const int size = reflection.FieldSize(ref.message, &ref.field);
    for (int i = 0; i < size; ++i) {
      if (i > 0) out.append(", ");
      append_value(out, ref.message, ref.field, i);
    }
    out.push_back(']');
  } else if (ref.field.has_presence()) {
    if (reflection.HasField(ref.message, &ref.field)) {
      out.append("Some(");
      append_value(out, ref.message, ref.field, -1);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else {
    append_value(out, ref.message, ref.field, -1);
  }
}

// nullopt when no member of the one-of is set.
std::optional<OneofRef> set_member(const pb::Message& message, const pb::OneofDescriptor& descriptor) {
  const FieldDescriptor* member = message.GetReflection()->GetOneofFieldDescriptor(message, &descriptor);
  if (member == nullptr) return std::nullopt;
  return OneofRef(message, *member);
}

}  // namespace

// Joins the path entries as "message.field: " ahead of the description. Example: one entry
// (Request, name) with description "buffer underflow" gives "failed to decode Protobuf message:
// Request.name: buffer underflow".
std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const Entry& entry : stack_)
    fmt::format_to(std::back_inserter(text), "{}.{}: ", entry.message, entry.field);
  text.append(description_);
  return text;
}

// Merges the top-level fields of bytes into message with kRecursionLimit levels of nesting
// allowed; an empty span leaves message untouched. Fields merged before a failure stay in message.
std::expected<void, DecodeError> merge_from(google::protobuf::Message& message,
                                            std::span<const std::uint8_t> bytes) {
  Cursor cursor{bytes.data(), bytes.data() + bytes.size()};
  // The top level has no length prefix, so it ends exactly at the end of the bytes.
  while (cursor.pos != cursor.end) {
    auto key = read_key(cursor);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto merged = merge_field(message, *key, cursor, kRecursionLimit); !merged) return merged;
  }
  return {};
}

// Returns the enumeration only when the raw number names a declared value. Open enums keep any
// received number, so any other value gives nullopt.
std::optional<file_protocol::ResponseStatus> response_status(
    const file_protocol::ResponseOperation& response) {
  const int raw = static_cast<int>(response.status());
  if (!file_protocol::ResponseStatus_IsValid(raw)) return std::nullopt;
  return static_cast<file_protocol::ResponseStatus>(raw);
}

// Writes every field in declaration order through StructWriter, under the message's name.
void append_message(std::string& out, const google::protobuf::Message& message) {
  const pb::Descriptor& descriptor = *message.GetDescriptor();
  debug::StructWriter writer(out, descriptor.name());
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    if (const pb::OneofDescriptor* one = field.real_containing_oneof(); one != nullptr) {
      // A one-of shows once, where its first member is declared.
      if (one->field(0) == &field) writer.field(one->name(), set_member(message, *one));
      continue;
    }
    writer.field(field.name(), FieldRef{message, field});
  }
  writer.finish();
}

// A named value shows its name; a number that no value declares, which open enums keep, shows as a
// plain integer such as 7.
void append_enum(std::string& out, const google::protobuf::EnumDescriptor& descriptor, int value) {
  if (const pb::EnumValueDescriptor* named = descriptor.FindValueByNumber(value); named != nullptr) {
    out.append(named->name());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// Shows the set member as name(value).
void debug_fmt(std::string& out, const OneofRef& value) {
  out.append(value.member_.name());
  out.push_back('(');
  append_value(out, value.message_, value.member_, -1);
  out.push_back(')');
}

// A one-of name the message lacks is a programming error and panics; an unset one-of gives
// nullopt.
std::optional<OneofRef> oneof(const google::protobuf::Message& message, std::string_view oneof_name) {
  // FindOneofByName takes a std::string, so the view is copied.
  const pb::OneofDescriptor* descriptor = message.GetDescriptor()->FindOneofByName(std::string(oneof_name));
  if (descriptor == nullptr)
    panic("message {} has no one-of {}", message.GetDescriptor()->name(), oneof_name);
  return set_member(message, *descriptor);
}

}  // namespace sollan_common::proto
