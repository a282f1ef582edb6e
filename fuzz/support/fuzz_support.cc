/*
 * Failing a property prints it and aborts. Log lines go to a sink that reads each message and
 * drops it, installed once at trace level. The list of message types is built once by walking the
 * descriptor of the file that declares ResponseOperation.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sollan_common/log.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_fuzz {

void fail(std::string_view what) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {
class DroppingSink final : public sollan_common::log::Sink {
 public:
  void write(const sollan_common::log::Record& record) override {
    // Touch the whole line, so that a dangling or unterminated message is read by the sanitizers.
    std::size_t sum = 0;
    for (const char c : record.message) sum += static_cast<unsigned char>(c);
    sink_ += sum;
  }

 private:
  std::size_t sink_ = 0;
};
}  // namespace

void log_everything_nowhere() {
  // A function-local static is initialised once per process, so calling this before every input
  // installs the sink only the first time.
  static const bool installed = [] {
    sollan_common::log::install(std::make_shared<DroppingSink>(), sollan_common::log::Filter::parse("trace"));
    return true;
  }();
  (void)installed;
}

namespace {
void collect(const google::protobuf::Descriptor& message,
             std::vector<const google::protobuf::Descriptor*>& out) {
  // A message goes in before its nested types, depth first: top-level A holding B, then C, gives
  // A, B, C.
  out.push_back(&message);
  for (int i = 0; i < message.nested_type_count(); ++i) collect(*message.nested_type(i), out);
}
}  // namespace

const std::vector<const google::protobuf::Descriptor*>& message_types() {
  static const std::vector<const google::protobuf::Descriptor*> types = [] {
    std::vector<const google::protobuf::Descriptor*> all;
    // Only types declared in this one file are listed, not those of files it imports.
    const auto& file = *file_protocol::ResponseOperation::descriptor()->file();
    for (int i = 0; i < file.message_type_count(); ++i) collect(*file.message_type(i), all);
    return all;
  }();
  return types;
}

}  // namespace ostrel_fuzz
