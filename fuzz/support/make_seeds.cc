// Writes the fuzz targets' seed inputs, made with the project's own encoders (the client's frame encoder
// and request builders, libprotobuf's serialiser, the test mount server's answer line), into
// <directory>/<target>/seed-NN. Run once after a change of a format and commit the result:
//   ostrel_fuzz_seeds fuzz/corpus

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ostrel_client/service/client/requests.h"
#include "ostrel_test_support/mount_server.h"
#include "sollan_common/bytes/bytes.h"
#include "sollan_common/network/frame.h"
#include "sollan_common/proto/file_protocol.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace fp = ::file_protocol;
namespace net = sollan_common::network;
using sollan_common::types::InodeIdV1;

// An attachment of fixed bytes.
struct TextAttachment {
  std::string bytes;
  std::uint64_t length() const { return bytes.size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::copy(bytes.begin(), bytes.end(), destination.begin());
  }
};

using Answer = net::Message<TextAttachment, fp::ResponseOperation>;

std::string frame(std::uint64_t request_id, std::vector<Answer> answers) {
  net::Batch<TextAttachment, fp::ResponseOperation> batch;
  for (auto& answer : answers) batch.push_back(std::make_shared<const Answer>(std::move(answer)));
  const auto size = net::check_batch_limits(batch);
  if (!size) ostrel_fuzz::fail("a seed frame over the limits");
  auto out = sollan_common::bytes::BytesMut::with_capacity(*size);
  net::detail::encode_frame(net::NetworkRequestId{request_id}, batch, *size, out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.len());
}

fp::ResponseOperation ok(std::uint64_t operation_id) {
  fp::ResponseOperation response;
  response.set_operation_id(operation_id);
  response.set_status(fp::Ok);
  return response;
}

std::vector<fp::ResponseOperation> responses() {
  std::vector<fp::ResponseOperation> all;
  {
    auto mount = ok(0);
    mount.mutable_mountresponse()->set_max_concurrent_operations(64);
    mount.mutable_mountresponse()->set_client_directory_inode_id(9);
    mount.mutable_mountresponse()->add_immutable_subtrees()->set_inode_id(4);
    all.push_back(mount);
  }
  {
    auto attributes = ok(1);
    auto* body = attributes.mutable_getattributesresponse();
    body->mutable_attributes()->set_inode_id(5);
    body->mutable_attributes()->set_size(4096);
    body->mutable_journal_nonce()->set_epoch(1);
    body->mutable_journal_nonce()->set_nonce(2);
    all.push_back(attributes);
  }
  {
    auto lookup = ok(2);
    lookup.mutable_lookupresponse()->mutable_inode_location()->set_inode_id(6);
    lookup.mutable_lookupresponse()->mutable_attributes()->set_inode_type(fp::Directory);
    all.push_back(lookup);
  }
  {
    auto listing = ok(3);
    auto* entry = listing.mutable_readdirectoryresponse()->add_entries();
    entry->set_name("file.txt");
    entry->mutable_inode_location()->set_inode_id(7);
    listing.mutable_readdirectoryresponse()->set_next_offset(1);
    all.push_back(listing);
  }
  {
    auto hinted = ok(4);
    auto* data = hinted.add_hints();
    data->mutable_inode_location()->set_inode_id(8);
    data->set_offset(0);
    data->set_filedata("hinted bytes");
    auto* entry = hinted.add_hints();
    entry->mutable_inode_location()->set_inode_id(1);
    entry->mutable_directoryentries()->set_name("child");
    entry->mutable_directoryentries()->mutable_inode_location()->set_inode_id(8);
    hinted.add_delegations_issued()->set_inode_id(8);
    hinted.mutable_reserveinodeidsresponse()->set_start_inode_id(100);
    hinted.mutable_reserveinodeidsresponse()->set_inode_id_count(10);
    all.push_back(hinted);
  }
  {
    auto failed = ok(5);
    failed.set_status(fp::PermissionDenied);
    failed.set_error_message("denied");
    all.push_back(failed);
  }
  {
    auto timeout = ok(6);
    timeout.set_status(fp::Timeout);
    all.push_back(timeout);
  }
  {
    auto unknown = ok(7);
    unknown.set_status(static_cast<fp::ResponseStatus>(77));
    all.push_back(unknown);
  }
  return all;
}

// A stream for the frame target: no read sizes, or a few.
std::string stream(std::string_view sizes, std::string_view bytes) {
  std::string out(1, static_cast<char>(sizes.size()));
  out += sizes;
  out += bytes;
  return out;
}

class Seeds {
 public:
  explicit Seeds(std::filesystem::path root) : root_(std::move(root)) {}
  void add(const std::string& target, std::string_view bytes) {
    const auto directory = root_ / target;
    std::filesystem::create_directories(directory);
    char name[32];
    std::snprintf(name, sizeof name, "seed-%02d", counts_[target]++);
    std::ofstream(directory / name, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, int> counts_;
};

std::string indexed(const google::protobuf::Message& message) {
  const auto& types = ostrel_fuzz::message_types();
  const auto at = std::find(types.begin(), types.end(), message.GetDescriptor());
  return std::string(1, static_cast<char>(at - types.begin())) + message.SerializeAsString();
}

void frame_seeds(Seeds& seeds) {
  const auto all = responses();
  for (std::size_t i = 0; i < all.size(); ++i) {
    seeds.add("frame", stream(i % 2 == 0 ? ""sv : "\x00\x06\x20"sv, frame(i + 1, {Answer{all[i], {}}})));
  }
  // A read answer with its data, an empty attachment, and two frames in one stream.
  auto read = ok(9);
  read.mutable_getattributesresponse()->mutable_attributes()->set_size(11);
  seeds.add("frame", stream("\x03", frame(20, {Answer{read, {TextAttachment{"hello world"}}}})));
  seeds.add("frame", stream("", frame(21, {Answer{read, {TextAttachment{""}, TextAttachment{"abc"}}},
                                           Answer{all[1], {}}, Answer{all[2], {TextAttachment{"z"}}}})));
  seeds.add("frame", stream("\x10\x01"sv, frame(22, {Answer{all[0], {}}}) + frame(23, {Answer{all[4], {}}})));
}

void protobuf_seeds(Seeds& seeds) {
  for (const auto& response : responses()) seeds.add("protobuf", indexed(response));
  namespace client = ostrel_client::service::client;
  const sollan_common::types::DirectoryEntryName name("a name");
  seeds.add("protobuf", indexed(client::lookup_request(InodeIdV1{1}, name)));
  seeds.add("protobuf", indexed(client::read_directory_request(InodeIdV1{1}, 5, 6)));
  seeds.add("protobuf", indexed(client::read_request(InodeIdV1{2}, 4096, 8192, client::ReadRoute::Leaderless)));
  seeds.add("protobuf", indexed(client::checkout_request(InodeIdV1{3}, client::CheckoutForce::Normal)));
  seeds.add("protobuf", indexed(client::create_checkpoint_request("nightly", client::new_checkpoint_id())));
  seeds.add("protobuf", indexed(client::ping_request(123456789)));
  seeds.add("protobuf", indexed(responses()[4].hints(0)));
}

void mount_answer_seeds(Seeds& seeds) {
  using ostrel_test_support::MountAnswer;
  MountAnswer plain;
  plain.expiry = "2026-01-01T00:05:00Z";
  seeds.add("mount_answer", std::string(1, '\0') + plain.line());
  MountAnswer with_readers = plain;
  with_readers.read_endpoints = {{"10.0.0.2", "9000", "data-2"}, {"127.0.0.1", "9001", "data-1"}};
  with_readers.expiry = "2025-12-31T23:58:00.250+01:00";
  seeds.add("mount_answer", std::string(1, '\1') + with_readers.line());
  MountAnswer refused;
  refused.ok = false;
  refused.error = "no access";
  refused.error_code = 1000;
  seeds.add("mount_answer", std::string(1, '\1') + refused.line());
  MountAnswer ipv6 = plain;
  ipv6.endpoint = "::1";
  ipv6.expiry = "";
  seeds.add("mount_answer", std::string(1, '\0') + ipv6.line());
}

void text_seeds(Seeds& seeds) {
  for (const char* text :
       {"2024-05-01T12:00:00Z", "2024-05-01t12:00:00.123456789z", "2024-05-01 23:59:60+05:30",
        "9999-12-31T23:59:59.999999999-00:01", "2300-01-01T00:00:00Z", "0000-01-01T00:00:00+00:01"}) {
    seeds.add("datetime", text);
  }
  seeds.add("credential_answers",
            std::string("\0", 1) +
                R"({"Code":"Success","AccessKeyId":"AKIDEXAMPLE","SecretAccessKey":"secret-secret-secret",)"
                R"("Token":"token-token-token","Expiration":"2026-01-01T00:00:00Z"})");
  seeds.add("credential_answers", std::string("\0", 1) + R"({"AccessKeyId":"A","SecretAccessKey":"S"})");
  seeds.add("credential_answers",
            "\1<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIA</AccessKeyId>"
            "<SecretAccessKey>s&amp;e&lt;c&gt;</SecretAccessKey><SessionToken>tok&quot;&apos;</SessionToken>"
            "<Expiration>2026-01-01T00:00:00.5Z</Expiration></Credentials></AssumeRoleResult>"
            "</AssumeRoleResponse>");
  seeds.add(
      "credential_answers",
      "\1<GetCallerIdentityResponse><Arn>arn:aws:iam::1:role/r &amp;x</Arn></GetCallerIdentityResponse>");
  seeds.add("credential_answers", "\3secret&amp;&lt;"sv);
  seeds.add(
      "config_files",
      "[default]\nregion = us-east-1\n[profile dev]\nrole_arn=arn:aws:iam::1:role/r\nsource_profile = "
      "default\n"
      "\xff[default]\naws_access_key_id = AKID\naws_secret_access_key = secret\n# comment\n[dev]\nregion=eu-west-1\n"sv);
  seeds.add("config_files", "; only a comment\n\xff[ spaced ]\n  key = value with = sign  \n"sv);
  seeds.add("env_texts", "\0aws-us-east-1"sv);
  seeds.add("env_texts", "\0gcp-europe-west4"sv);
  seeds.add("env_texts", "\1prod.us-east-1.cell-1"sv);
  seeds.add("env_texts", "\1dev.gcp.us-central1.c0"sv);
  seeds.add("env_texts", "\2us-west-2"sv);
  seeds.add("env_texts",
            "\3warn,ostrel_client::transaction=debug,sollan_common\xffostrel_client::transaction::x"sv);
  seeds.add("env_texts",
            "\3\xff"
            "anything"sv);
}

// Scripts of the file-system target: each operation once against a sound server, the whole list in one
// run, and a run whose first answers are changed.
void file_system_seeds(Seeds& seeds) {
  // Operation codes and inode and name choices as the target reads them: inode 2 is /w (delegated), 1 /d,
  // 3 /w/f and 4 /d/g; name 2 is "f" and 7 "x".
  const std::vector<std::string> operations = {
      "\x00\x03\x00"s,                           // getattr /w/f
      "\x01\x02\x02\x00"s,                       // lookup /w "f"
      "\x02\x00\x00\x01\x01\x01"s,               // a listing of the root, page by page
      "\x03\x04\x00\x00\x00\x00\x10\x00"s,       // read 4096 bytes of /d/g
      "\x04\x03\x10\x00\x00new bytes\xff\x00"s,  // write into /w/f
      "\x05\x00"s,                               // sync
      "\x06\x02\x07\x00\xa4\x01\x00"s,           // create /w/x locally
      "\x06\x01\x07\x01\xed\x01\x00"s,           // create the directory /d/x on the server
      "\x07\x02\x02\x00"s,                       // unlink /w/f
      "\x08\x02\x02\x02\x07\x00"s,               // rename /w/f to /w/x
      "\x09\x03\x06\x00"s,                       // open /w/f for reading and writing
      "\x0a\x03\x01\x01\x00\x00"s,               // release it again
  };
  const auto script = [](const std::string& operations, std::string_view answers = {}) {
    std::string input(2, '\0');
    input[0] = static_cast<char>(operations.size() & 0xff);
    input[1] = static_cast<char>(operations.size() >> 8);
    return input + operations + std::string(answers);
  };
  std::string all;
  for (const std::string& operation : operations) {
    seeds.add("file_system", script(operation));
    all += operation;
  }
  seeds.add("file_system", script(all));
  // The handshake's answer as the model made it, then a status of 5 and another kind of answer.
  seeds.add("file_system", script(operations[0] + operations[6], "\x00\x80\x00\x05\x00\x80\x01\x03\xff"sv));
  // The unlink of /w/f, whose lookup answer names inode 0, or /w itself, in place of f: the handshake's and
  // the attributes' answers as the model made them, then in the lookup's answer the fourth field (the
  // child's inode id) changed to 0, or to the eight bytes of 21.
  seeds.add("file_system", script(operations[8], "\x00\x00\x80\x02\x03\x00"sv));
  seeds.add("file_system", script(operations[8], "\x00\x00\x80\x02\x03\x07\x00\x00\x00\x00\x00\x00\x00\x15"sv));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel_fuzz_seeds <corpus directory>\n");
    return 2;
  }
  Seeds seeds(argv[1]);
  frame_seeds(seeds);
  protobuf_seeds(seeds);
  mount_answer_seeds(seeds);
  text_seeds(seeds);
  file_system_seeds(seeds);
  return 0;
}
