// The strict protobuf reader, for every message type of the file protocol (the first byte picks one),
// checked against libprotobuf's own parser.
//
// Properties: what both the strict reader and libprotobuf accept, they read as the same message (unknown
// fields aside, which the reader drops); reading the same bytes again onto the result merges as
// libprotobuf merges; what the reader produced serialises and reads back to itself; the debug form of any
// message it produced can be written.

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "sollan_common/proto/file_protocol.h"

namespace {

namespace pb = google::protobuf;
using ostrel_fuzz::check;

std::unique_ptr<pb::Message> make(const pb::Descriptor& type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(&type)->New());
}

bool same(const pb::Message& a, const pb::Message& b) {
  return pb::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  ostrel_fuzz::Input input(data, size);
  const auto& types = ostrel_fuzz::message_types();
  const pb::Descriptor& type = *types[input.byte() % types.size()];
  const auto bytes = input.rest();

  auto ours = make(type);
  const auto read = sollan_common::proto::merge_from(*ours, bytes);
  if (!read) {
    (void)read.error().to_string();
    return 0;
  }
  // libprotobuf refuses some bytes that the reader takes by design (a key in more than five bytes, for
  // one); only what both accept is compared.
  auto theirs = make(type);
  if (!theirs->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return 0;
  theirs->DiscardUnknownFields();
  check(same(*ours, *theirs), "the two readers read a {} differently", type.full_name());

  // Read twice: repeated fields append, sub-messages merge, scalars are overwritten.
  check(sollan_common::proto::merge_from(*ours, bytes).has_value(),
        "a second reading of the same bytes failed");
  const std::string text_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  check(theirs->MergeFromString(text_bytes), "libprotobuf's merge failed");
  theirs->DiscardUnknownFields();
  check(same(*ours, *theirs), "the two readers merge a {} differently", type.full_name());

  const std::string encoded = ours->SerializeAsString();
  auto again = make(type);
  const auto reread = sollan_common::proto::merge_from(
      *again, std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  check(reread.has_value(), "the strict reader refuses its own {} re-encoded", type.full_name());
  check(same(*ours, *again), "a {} does not read back to itself", type.full_name());

  std::string form;
  sollan_common::proto::append_message(form, *ours);
  if (type.full_name() == "file_protocol.ResponseOperation") {
    (void)sollan_common::proto::response_status(static_cast<const file_protocol::ResponseOperation&>(*ours));
  }
  return 0;
}
