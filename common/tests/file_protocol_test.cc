/*
 * Tests the file_protocol messages against their wire form. Requests are serialised by the
 * protobuf library and compared with fixed byte strings. Responses are read by the decode<>
 * template, whose errors give the path of field names from innermost to outermost and then a fixed
 * reason. Further tests cover the debug forms of messages and one-of members, a random round trip
 * through encoder and decoder, and the routing of library log output into the log facade. The
 * helpers encode, location and decode_error are shared by the tests below.
 */
#include "sollan_common/proto/file_protocol.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sollan_common/log.h"

namespace sollan_common::proto {
namespace {

namespace fp = file_protocol;
namespace pb = google::protobuf;
using Bytes = std::vector<std::uint8_t>;

// Besides converting to bytes, this checks that the serialised length agrees with ByteSizeLong, so
// a size mismatch fails whichever test called it.
Bytes encode(const pb::Message& message) {
  const std::string text = message.SerializeAsString();
  EXPECT_EQ(text.size(), message.ByteSizeLong());
  return Bytes(text.begin(), text.end());
}

// Builds a location with only inode_id set, which keeps the case table short.
fp::InodeLocation location(std::uint64_t inode) {
  fp::InodeLocation result;
  result.set_inode_id(inode);
  return result;
}

// Returning "decoded" on success lets one EXPECT_EQ compare success and failure alike. On failure
// the text includes the "failed to decode Protobuf message: " prefix that the error test adds to
// its expectations.
std::string decode_error(const Bytes& bytes) {
  auto decoded = decode<fp::ResponseOperation>(bytes);
  if (decoded) return "decoded";
  return decoded.error().to_string();
}

TEST(RequestEncoding, ReproducesTheDocumentedBytes) {
  struct Case {
    std::string name;
    // A plain pointer lets one table hold messages of different types. It points at the locals
    // below, which outlive the loop.
    pb::Message* message;
    Bytes expected;
  };
  fp::RequestOperation get_attributes;
  get_attributes.set_operation_id(7);
  get_attributes.set_slot_id(3);
  *get_attributes.mutable_getattributes()->mutable_inode_location() = location(42);

  fp::RequestOperation checkout_empty;
  // Calling the mutable accessor alone selects the one-of member with no content, and the member
  // is still written.
  checkout_empty.mutable_checkoutinodesubtree();
  fp::RequestOperation checkout_forced;
  checkout_forced.mutable_checkoutinodesubtree()->set_inode_id(5);
  checkout_forced.mutable_checkoutinodesubtree()->set_force(true);

  fp::WriteData write;
  *write.mutable_inode_location() = location(1);
  // Setting these sizes explicitly to zero makes them present, so they are written although their
  // value is the default, as the case name says.
  write.set_new_file_size(0);
  write.set_prepend_zeroes(0);

  fp::UnconditionalCommand attributes_only;
  // Two empty records each produce their own entry on the wire.
  attributes_only.add_set_attributes();
  attributes_only.add_set_attributes();

  fp::RenameInode rename;
  *rename.mutable_child_location() = location(2);
  rename.set_child_inode_type(fp::File);
  *rename.mutable_old_parent_location() = location(1);
  rename.set_old_name("a");
  *rename.mutable_new_parent_location() = location(1);
  rename.set_new_name("b");
  rename.set_aux_kind(0);

  // Enumeration fields set to their zero values are not written. Only the inode id reaches the
  // wire.
  fp::InodeAttributes defaults;
  defaults.set_inode_id(1);
  defaults.set_inode_type(fp::File);
  defaults.set_semantics(fp::ExclusivelyOwned);
  defaults.set_owner_mode(fp::Normal);
  defaults.set_subdirectory_delegations(fp::Allowed);

  fp::InodeAttributes semantics;
  semantics.set_semantics(fp::WriteOnly);

  fp::InodeAttributes negative_type;
  // Protobuf sign-extends a negative enumeration value to 64 bits, so it takes a ten-byte varint.
  negative_type.set_inode_type(static_cast<fp::InodeType>(-1));

  fp::RequestOperation list_subtrees;
  list_subtrees.mutable_listimmutablesubtrees();
  fp::RequestOperation read;
  read.mutable_readinode();
  fp::RequestOperation create;
  create.mutable_createinode();
  fp::RequestOperation reserve;
  reserve.mutable_reserveinodeids();
  fp::RequestOperation checkpoint;
  checkpoint.mutable_createcheckpoint();

  fp::RequestOperation user;
  user.mutable_requesting_user()->set_uid(1000);
  user.mutable_requesting_user()->set_gid(100);

  const Case cases[] = {
      {"get attributes", &get_attributes, {0x08, 0x07, 0x20, 0x03, 0xC2, 0x06, 0x04, 0x0A, 0x02, 0x08, 0x2A}},
      {"checkout of inode 0", &checkout_empty, {0xEA, 0x12, 0x00}},
      {"forced checkout", &checkout_forced, {0xEA, 0x12, 0x04, 0x08, 0x05, 0x10, 0x01}},
      {"write with sizes present and no crc", &write, {0x0A, 0x02, 0x08, 0x01, 0x50, 0x00, 0x58, 0x00}},
      {"attribute records only", &attributes_only, {0xE2, 0x12, 0x00, 0xE2, 0x12, 0x00}},
      {"rename without a replaced inode", &rename, {0x0A, 0x02, 0x08, 0x02, 0x10, 0x00, 0x1A, 0x02,
                                                    0x08, 0x01, 0x22, 0x01, 'a',  0x2A, 0x02, 0x08,
                                                    0x01, 0x32, 0x01, 'b',  0x50, 0x00}},
      {"default enumerations are not written", &defaults, {0x08, 0x01}},
      {"semantics key", &semantics, {0xA0, 0x06, 0x01}},
      {"negative enumeration",
       &negative_type,
       {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"message without fields", &list_subtrees, {0xA2, 0x13, 0x00}},
      {"read key", &read, {0xA2, 0x06, 0x00}},
      {"create key", &create, {0xCA, 0x0C, 0x00}},
      {"reserve key", &reserve, {0xE2, 0x12, 0x00}},
      {"checkpoint key", &checkpoint, {0xB2, 0x13, 0x00}},
      {"requesting user", &user, {0x1A, 0x05, 0x08, 0xE8, 0x07, 0x10, 0x64}},
  };
  // The case name is streamed so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(encode(*c.message), c.expected) << c.name;
}

TEST(RequestEncoding, MountRequestCarriesNeitherOperationIdNorSlot) {
  fp::RequestOperation mount;
  auto& request = *mount.mutable_mountrequest();
  request.set_endpoint_response("{}");
  request.set_file_system_id(9);
  request.set_protocol_version(2);
  const Bytes inner = encode(request);
  // The expected bytes are the one-of key, a single length byte, then the inner encoding. This
  // only holds while inner is under 128 bytes, since a longer length needs a multi-byte varint. No
  // operation_id or slot_id is set, so neither appears.
  Bytes expected = {0xD2, 0x05, static_cast<std::uint8_t>(inner.size())};
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(encode(mount), expected);
}

TEST(ResponseDecoding, ReadsTheDocumentedExamples) {
  auto response = decode<fp::ResponseOperation>(Bytes{0x08, 0x07, 0x10, 0x06});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->operation_id(), 7u);
  // response_status maps the raw status onto the known table.
  EXPECT_EQ(response_status(*response), fp::NoEntry);
  EXPECT_FALSE(response->has_error_message());
  EXPECT_EQ(response->response_data_case(), fp::ResponseOperation::RESPONSE_DATA_NOT_SET);

  response = decode<fp::ResponseOperation>(Bytes{0x08, 0x07, 0x10, 0x06, 0x22, 0x03, 'a', 'b', 'c'});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->error_message(), "abc");

  // An empty input is a valid message with every field at its default. Its debug form lists every
  // field in declaration order, with absent optionals as None.
  response = decode<fp::ResponseOperation>(Bytes{});
  ASSERT_TRUE(response);
  EXPECT_EQ(
      debug::debug(*response),
      "ResponseOperation { operation_id: 0, status: Ok, error_message: None, delegations_issued: [], hints: "
      "[], response_data: None }");
}

// Rows 23 and -1 lie outside the status table, and 22 is a named value used as a contrast.
// response_status gives nullopt for unnamed values, so an unknown status can never be taken for
// Ok.
TEST(ResponseDecoding, StatusOutsideTheTableIsKeptRawAndNeverReadsAsOk) {
  const struct {
    Bytes bytes;
    int raw;
  } cases[] = {
      {{0x10, 23}, 23},
      {{0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1},
      {{0x10, 22}, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.raw));
    auto response = decode<fp::ResponseOperation>(c.bytes);
    EXPECT_TRUE(response);
    if (!response) continue;
    // status() keeps the raw integer even when the table has no name for it.
    EXPECT_EQ(static_cast<int>(response->status()), c.raw);
    EXPECT_EQ(response_status(*response),
              c.raw == 22 ? std::optional(fp::ImmutableSubtreeConflict) : std::nullopt);
    // The debug form prints an unnamed status as its number instead of a name.
    EXPECT_THAT(debug::debug(*response),
                testing::HasSubstr(c.raw == 22 ? std::string("status: ImmutableSubtreeConflict,")
                                               : fmt::format("status: {},", c.raw)));
  }
}

// Two encodings of the same singular message, concatenated, merge on decode. A scalar set in both
// takes the later value (size 20), a scalar set only in the first survives (uid 1), and repeated
// fields append (two backpointers).
TEST(ResponseDecoding, RepeatedOccurrencesReplaceOrMerge) {
  fp::ResponseOperation first;
  auto& attributes = *first.mutable_getattributesresponse()->mutable_attributes();
  attributes.set_size(10);
  attributes.set_uid(1);
  attributes.add_backpointers()->set_parent_id(1);
  fp::ResponseOperation second;
  auto& later = *second.mutable_getattributesresponse()->mutable_attributes();
  later.set_size(20);
  later.add_backpointers()->set_parent_id(2);
  later.add_inlined_xattrs()->set_name("x");
  fp::ResponseOperation ping;
  ping.mutable_pingresponse()->set_client_send_timestamp_ns(5);

  Bytes merged = encode(first);
  const Bytes tail = encode(second);
  merged.insert(merged.end(), tail.begin(), tail.end());
  auto response = decode<fp::ResponseOperation>(merged);
  ASSERT_TRUE(response);
  const auto& result = response->getattributesresponse().attributes();
  EXPECT_EQ(result.size(), 20u);
  EXPECT_EQ(result.uid(), 1u);
  ASSERT_EQ(result.backpointers_size(), 2);
  EXPECT_EQ(result.backpointers(1).parent_id(), 2u);
  EXPECT_EQ(result.inlined_xattrs_size(), 1);

  // A different member replaces the one-of: only the last member survives.
  const Bytes ping_bytes = encode(ping);
  merged.insert(merged.end(), ping_bytes.begin(), ping_bytes.end());
  response = decode<fp::ResponseOperation>(merged);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->response_data_case(), fp::ResponseOperation::kPingResponse);
  EXPECT_EQ(response->pingresponse().client_send_timestamp_ns(), 5u);
}

// Each unknown field sits between two known ones. A wrong skip length would therefore corrupt the
// status read after it.
TEST(ResponseDecoding, SkipsUnknownFieldsOfEveryWireType) {
  const Bytes unknown_fields[] = {
      {0x18, 0x05},                          // field 3, varint
      {0xB8, 0x3E, 0x01},                    // field 999, varint
      {0xB9, 0x3E, 1, 2, 3, 4, 5, 6, 7, 8},  // field 999, 64-bit
      {0xBA, 0x3E, 0x02, 0xFF, 0xFF},        // field 999, length-delimited
      {0xBB, 0x3E, 0x08, 0x01, 0xBC, 0x3E},  // field 999, group with a varint inside
      {0xBD, 0x3E, 1, 2, 3, 4},              // field 999, 32-bit
  };
  for (const Bytes& unknown : unknown_fields) {
    // The row number is the element's offset within the array.
    SCOPED_TRACE("row " + std::to_string(&unknown - std::data(unknown_fields)));
    Bytes bytes = {0x08, 0x07};
    bytes.insert(bytes.end(), unknown.begin(), unknown.end());
    bytes.insert(bytes.end(), {0x10, 0x06});
    auto response = decode<fp::ResponseOperation>(bytes);
    EXPECT_TRUE(response) << response.error().to_string();
    if (!response) continue;
    EXPECT_EQ(response->operation_id(), 7u);
    EXPECT_EQ(response_status(*response), fp::NoEntry);
    // Skipped fields are dropped rather than stored, so the reflection's unknown-field set stays
    // empty.
    EXPECT_TRUE(response->GetReflection()->GetUnknownFields(*response).empty());
  }

  // The same skipping applies to a message type other than ResponseOperation.
  auto checkout = decode<fp::CheckoutInodeSubtreeResponse>(Bytes{0x08, 0x01, 0x10, 0x02});
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->inode_id(), 2u);
}

TEST(ResponseDecoding, OptionalBytesKeepPresence) {
  // A present but empty bytes value still reports has_value, unlike an absent one.
  auto present = decode<fp::ExtendedAttribute>(Bytes{0x0A, 0x01, 'n', 0x12, 0x00});
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->has_value());
  EXPECT_EQ(present->value(), "");
  auto absent = decode<fp::ExtendedAttribute>(Bytes{0x0A, 0x01, 'n'});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // A file-data hint without offset is read; its consumer decides what to do with it.
  auto hint = decode<fp::ResponseHint>(Bytes{0x22, 0x02, 0xFF, 0x00});
  ASSERT_TRUE(hint);
  EXPECT_FALSE(hint->has_offset());
  // The bytes field keeps arbitrary content, including a zero byte, so the expected string is
  // built with an explicit length.
  EXPECT_EQ(hint->filedata(), std::string("\xFF\x00", 2));
}

// Each expected text is the field path from innermost to outermost, followed by the reason.
TEST(ResponseDecoding, MalformedInputGivesExactErrorTexts) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // A lookup answer whose attributes carry inode 3 and the link target FF FE.
  const Bytes link_bytes = {0xAA, 0x06, 0x08, 0x12, 0x06, 0x08, 0x03, 0x62, 0x02, 0xFF, 0xFE};

  // deep_groups opens 101 nested groups without closing them. deep_enough opens and closes 100
  // groups, so together the two inputs pin the recursion limit between 100 and 101 levels.
  Bytes deep_groups;
  for (int i = 0; i < 101; ++i) deep_groups.push_back(0x7B);
  Bytes deep_enough;
  for (int i = 0; i < 100; ++i) deep_enough.push_back(0x7B);
  for (int i = 0; i < 100; ++i) deep_enough.push_back(0x7C);

  const struct {
    std::string name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"varint cut short", {0x08, 0x80}, "ResponseOperation.operation_id: invalid varint"},
      {"varint beyond 64 bits",
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "ResponseOperation.operation_id: invalid varint"},
      {"varint of eleven bytes",
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},
       "ResponseOperation.operation_id: invalid varint"},
      {"string longer than the input",
       {0x22, 0x05, 'a', 'b'},
       "ResponseOperation.error_message: buffer underflow"},
      {"invalid UTF-8 deep inside", link_bytes,
       "InodeAttributes.link_target: LookupResponse.attributes: ResponseOperation.response_data: invalid "
       "string "
       "value: data is not UTF-8 encoded"},
      {"invalid UTF-8 at the top",
       {0x22, 0x02, 0xC0, 0x80},
       "ResponseOperation.error_message: invalid string value: data is not UTF-8 encoded"},
      {"key beyond 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967296"},
      {"wire type 6", {0x0E}, "invalid wire type value: 6"},
      {"wire type 7", {0x3F}, "invalid wire type value: 7"},
      {"field number 0", {0x02, 0x00}, "invalid tag value: 0"},
      {"wrong wire type",
       {0x0A, 0x00},
       "ResponseOperation.operation_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"message as varint",
       {0x28, 0x01},
       "ResponseOperation.delegations_issued: invalid wire type: Varint (expected LengthDelimited)"},
      {"one-of member with 32-bit wire type",
       {0xAD, 0x06, 1, 2, 3, 4},
       "ResponseOperation.response_data: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"nested field runs past its message",
       {0xFA, 0x0C, 0x01, 0x08, 0x05},
       "ResponseOperation.response_data: delimited length exceeded"},
      {"nested length beyond the input",
       {0xFA, 0x0C, 0x09, 0x08},
       "ResponseOperation.response_data: buffer underflow"},
      {"error inside a hint",
       {0x32, 0x04, 0x0A, 0x02, 0x08, 0x80},
       "InodeLocation.inode_id: ResponseHint.inode_location: ResponseOperation.hints: invalid varint"},
      {"groups nested too deep", deep_groups, "recursion limit reached"},
      {"stray end group", {0x7C}, "unexpected end group tag"},
      {"mismatched end group", {0x7B, 0x84, 0x01}, "unexpected end group tag"},
      {"unknown 64-bit field cut short", {0x79, 1, 2, 3}, "buffer underflow"},
      {"unknown 32-bit field cut short", {0x7D, 1, 2, 3}, "buffer underflow"},
      {"group never closed", {0x7B}, "invalid varint"},
  };
  // Every malformed row must fail with exactly the prefix plus its text.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), prefix + c.expected) << c.name;
  // The 100-deep input must decode, which proves the limit is not below 100.
  EXPECT_EQ(decode_error(deep_enough), "decoded");
}

TEST(ResponseDecoding, ErrorPathOfAHintNamesTheOneOf) {
  // One hint of the InodeAttributes kind whose attributes carry the link target FF FE.
  const Bytes bytes = {0x32, 0x08, 0x32, 0x06, 0x0A, 0x04, 0x62, 0x02, 0xFF, 0xFE};
  // The path names the one-of (ResponseHint.hint) between the attribute hint and the hints field.
  EXPECT_EQ(decode_error(bytes),
            "failed to decode Protobuf message: InodeAttributes.link_target: InodeAttributeHint.attributes: "
            "ResponseHint.hint: ResponseOperation.hints: invalid string value: data is not UTF-8 encoded");
}

// Debug forms follow declaration order. Optional fields show as Some or None, bytes fields as
// lists of numbers, a one-of as Some(Member(...)) or None, and enumeration values outside the
// table as their raw number.
TEST(DebugForms, FollowDeclarationOrderAndPresence) {
  fp::ResponseOperation response;
  response.set_operation_id(7);
  response.set_status(fp::NoEntry);
  response.set_error_message("a\"b");
  response.add_delegations_issued()->set_inode_id(5);
  auto& hint = *response.add_hints();
  *hint.mutable_inode_location() = location(9);
  hint.set_filedata(std::string("\x01\x02", 2));
  response.mutable_checkinalldelegationsresponse()->set_count(3);
  EXPECT_EQ(
      debug::debug(response),
      "ResponseOperation { operation_id: 7, status: NoEntry, error_message: Some(\"a\\\"b\"), "
      "delegations_issued: [Delegation { inode_id: 5 }], hints: [ResponseHint { inode_location: "
      "Some(InodeLocation { inode_id: 9, inode_location: 0 }), offset: None, hint: Some(FileData([1, 2])) "
      "}], "
      "response_data: Some(CheckinAllDelegationsResponse(CheckinAllDelegationsResponse { count: 3 })) }");
  // oneof(message, name) renders only that one-of, in the same form it takes inside the full
  // message.
  EXPECT_EQ(debug::debug(oneof(response, "response_data")),
            "Some(CheckinAllDelegationsResponse(CheckinAllDelegationsResponse { count: 3 }))");
  EXPECT_EQ(debug::debug(oneof(hint, "hint")), "Some(FileData([1, 2]))");
  EXPECT_EQ(debug::debug(oneof(fp::ResponseHint(), "hint")), "None");

  fp::InodeAttributes attributes;
  attributes.set_inode_id(2);
  attributes.set_inode_type(fp::Directory);
  attributes.set_ctime(-5);
  // An explicit zero makes rdev print as Some(0), while the unset link_target prints None.
  attributes.set_rdev(0);
  attributes.add_backpointers()->set_name("x");
  // Seven is outside the enumeration, so owner_mode prints as the bare number.
  attributes.set_owner_mode(static_cast<fp::OwnerMode>(7));
  EXPECT_EQ(debug::debug(attributes),
            "InodeAttributes { inode_id: 2, inode_type: Directory, size: 0, ctime: -5, mtime: 0, atime: 0, "
            "btime: 0, "
            "uid: 0, gid: 0, mode: 0, nlink: 0, link_target: None, rdev: Some(0), backpointers: "
            "[InodeBackpointer { "
            "name: [120], parent_id: 0 }], inlined_xattrs: [], semantics: ExclusivelyOwned, owner_mode: 7, "
            "subdirectory_delegations: Allowed }");

  fp::RequestOperation request;
  request.mutable_checkinalldelegations();
  // slot_id set to 0 still prints as Some(0), because presence is tracked separately from the
  // value.
  request.set_slot_id(0);
  fp::LinkInode link;
  link.set_inode_type(fp::Symlink);
  request.add_commands()->mutable_linkinode()->CopyFrom(link);
  EXPECT_EQ(
      debug::debug(request),
      "RequestOperation { operation_id: 0, aux_id: None, requesting_user: None, slot_id: Some(0), commands: "
      "[UnconditionalCommand { command: Some(LinkInode(LinkInode { target_inode_id: 0, parent_location: "
      "None, "
      "name: [], is_create: false, inode_type: Some(Symlink) })), set_attributes: [] }], request_data: "
      "Some(CheckinAllDelegations(CheckinAllDelegations)) }");

  EXPECT_EQ(debug::debug(fp::FilesystemUnowned), "FilesystemUnowned");
  // A bare enumeration value prints its name, or its number when it has no name.
  EXPECT_EQ(debug::debug(static_cast<fp::ResponseStatus>(40)), "40");
}

// Fills every field of `message` with random values, nesting up to `depth_left` more levels.
void fill_random(pb::Message& message, std::mt19937_64& rng, int depth_left) {
  // Each field is skipped with chance 1/3. A message field recurses only while depth_left is above
  // zero, and a repeated message field gets 0 to 2 entries.
  const pb::Descriptor& descriptor = *message.GetDescriptor();
  const pb::Reflection& reflection = *message.GetReflection();
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // Mixes zero, small values under 300, the three largest 64-bit values and full random values, so
  // varints of many lengths are produced.
  auto random_u64 = [&]() -> std::uint64_t {
    switch (pick(4)) {
      case 0:
        return 0;
      case 1:
        return pick(300);
      case 2:
        return ~std::uint64_t{0} - pick(3);
      default:
        return rng();
    }
  };
  // The pieces are valid UTF-8 sequences of one to four bytes, plus characters that need escaping
  // and an empty piece. String fields therefore stay valid UTF-8, which the strict reader
  // requires, while bytes fields get arbitrary bytes.
  static const std::string pieces[] = {"a",  "Z",  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
                                       "\n", "\"", ""};
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const pb::FieldDescriptor& field = *descriptor.field(i);
    if (pick(3) == 0) continue;
    if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (depth_left == 0) continue;
      if (field.is_repeated()) {
        for (std::uint64_t n = pick(3); n > 0; --n)
          fill_random(*reflection.AddMessage(&message, &field), rng, depth_left - 1);
      } else {
        fill_random(*reflection.MutableMessage(&message, &field), rng, depth_left - 1);
      }
      continue;
    }
    switch (field.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        // Each string field gets up to five pieces.
        for (std::uint64_t n = pick(6); n > 0; --n) {
          if (field.type() == pb::FieldDescriptor::TYPE_BYTES) {
            value.push_back(static_cast<char>(rng()));
          } else {
            value += pieces[pick(std::size(pieces))];
          }
        }
        reflection.SetString(&message, &field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        reflection.SetUInt64(&message, &field, random_u64());
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        reflection.SetInt64(&message, &field, static_cast<std::int64_t>(random_u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        reflection.SetUInt32(&message, &field, static_cast<std::uint32_t>(random_u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        reflection.SetInt32(&message, &field, static_cast<std::int32_t>(random_u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        // Values run from -3 to 26, which covers negative values and values outside the
        // enumeration tables.
        reflection.SetEnumValue(&message, &field, static_cast<int>(pick(30)) - 3);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        reflection.SetBool(&message, &field, pick(2) == 1);
        break;
      default:
        // FAIL records the failure and returns from fill_random.
        FAIL() << "unexpected field type in " << field.full_name();
    }
  }
}

// Runs 400 random messages per seed, nested up to 5 levels. Each message must serialise to its
// reported size and decode successfully, and the decoded message must equal the original both by
// MessageDifferencer and by debug form. Fixed seeds make any failure reproducible.
template <class M>
void round_trip_random_messages(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 400; ++i) {
    M original;
    fill_random(original, rng, 5);
    const std::string wire = original.SerializeAsString();
    ASSERT_EQ(wire.size(), original.ByteSizeLong());
    // decode takes a byte span, so the string's storage is viewed as unsigned bytes without
    // copying.
    auto decoded = decode<M>(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    ASSERT_TRUE(decoded) << decoded.error().to_string() << "\n" << debug::debug(original);
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(original, *decoded)) << debug::debug(original) << "\n"
                                                                          << debug::debug(*decoded);
    ASSERT_EQ(debug::debug(original), debug::debug(*decoded));
  }
}

TEST(RoundTrip, RandomRequestsAndResponsesSurviveEncoderAndStrictReader) {
  round_trip_random_messages<fp::RequestOperation>(1);
  round_trip_random_messages<fp::ResponseOperation>(2);
}

TEST(LibraryLogging, GoesThroughTheFacadeAndNeverToStandardError) {
  log::LogCapture capture;
  // Serialising a string field that holds invalid UTF-8 makes the protobuf library report an
  // error. The test expects exactly one Error line, with target "sollan_common::proto" and naming
  // the field, and nothing written to standard error.
  fp::ReportClientFailure report;
  report.set_reason("\xFF");
  testing::internal::CaptureStderr();
  const std::string wire = report.SerializeAsString();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Serialisation still produces bytes despite the reported error.
  EXPECT_FALSE(wire.empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "sollan_common::proto");
  EXPECT_THAT(lines[0].message, testing::HasSubstr("file_protocol.ReportClientFailure.reason"));
}

}  // namespace
}  // namespace sollan_common::proto
