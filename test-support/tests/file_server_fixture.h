/*
 * Builds protobuf requests and unconditional commit commands from plain arguments, and packs them
 * with their data attachments into frames. It reads the server's answers back out of reply frames.
 * `Commit` gathers commands and attachments in matching order. `chain_of`, `CommandTransaction`,
 * `metadata` and `data` wrap the same commands in the shapes the client library's commit takes.
 * `FileServerTest` sends one request at a time through a `TestFileServer`, edits its disk model
 * directly, and requires `check_consistency()` to be empty when each test ends.
 */
#pragma once
// What the file server's tests share: requests and commit commands built from their fields, answers read
// back from frames, and a fixture whose server has its consistency checked after every test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/service/client/commit.h"
#include "ostrel_test_support/checksum.h"
#include "ostrel_test_support/file_server.h"
#include "sollan_common/bytes/cow.h"
#include "sollan_common/bytes/sparse.h"
#include "sollan_common/bytes/view.h"

namespace ostrel_test_support::testing {

namespace fp = file_protocol;
using Request = fp::RequestOperation;
using Response = fp::ResponseOperation;

// Every location the helpers build carries only the inode id.
inline void locate(fp::InodeLocation& location, InodeId inode) {
  location.set_inode_id(inode);
}

inline Request getattr(InodeId inode) {
  Request request;
  locate(*request.mutable_getattributes()->mutable_inode_location(), inode);
  return request;
}

inline Request lookup(InodeId parent, std::string name) {
  Request request;
  locate(*request.mutable_lookupinode()->mutable_parent_location(), parent);
  request.mutable_lookupinode()->set_name(std::move(name));
  return request;
}

// Offset and verifier are set only when given, so a call without them leaves both fields unset,
// which is not the same as sending zero.
inline Request readdir(InodeId directory, std::optional<std::uint64_t> offset = std::nullopt,
                       std::optional<std::uint64_t> verifier = std::nullopt) {
  Request request;
  auto& read = *request.mutable_readdirectory();
  locate(*read.mutable_inode_location(), directory);
  if (offset) read.set_offset(*offset);
  if (verifier) read.set_offset_verifier(*verifier);
  return request;
}

// The leaderless form is a different request field; it gets the same location, offset and length
// that the ordinary form would carry.
inline Request read(InodeId file, std::uint64_t offset, std::uint64_t length, bool leaderless = false) {
  Request request;
  fp::ReadInode plain;
  locate(*plain.mutable_inode_location(), file);
  plain.set_offset(offset);
  plain.set_length(length);
  if (leaderless) {
    auto& form = *request.mutable_leaderlessreadinode();
    *form.mutable_inode_location() = plain.inode_location();
    form.set_offset(offset);
    form.set_length(length);
  } else {
    *request.mutable_readinode() = plain;
  }
  return request;
}

inline Request getxattr(InodeId inode, std::string name) {
  Request request;
  locate(*request.mutable_getextendedattribute()->mutable_inode_location(), inode);
  request.mutable_getextendedattribute()->set_name(std::move(name));
  return request;
}

inline Request listxattr(InodeId inode) {
  Request request;
  locate(*request.mutable_listextendedattributes()->mutable_inode_location(), inode);
  return request;
}

inline Request reserve(std::uint64_t count) {
  Request request;
  request.mutable_reserveinodeids()->set_count(count);
  return request;
}

inline Request checkout(InodeId inode, bool force = false) {
  Request request;
  request.mutable_checkoutinodesubtree()->set_inode_id(inode);
  request.mutable_checkoutinodesubtree()->set_force(force);
  return request;
}

inline Request checkin(InodeId inode) {
  Request request;
  request.mutable_checkininodesubtree()->set_inode_id(inode);
  return request;
}

inline Request checkin_all() {
  Request request;
  request.mutable_checkinalldelegations();
  return request;
}

// Attributes as a client makes them for a new inode under (parent, name).
inline fp::InodeAttributes new_attributes(InodeId id, fp::InodeType type, InodeId parent,
                                          const std::string& name, std::uint32_t mode = 0644) {
  fp::InodeAttributes attributes;
  attributes.set_inode_id(id);
  attributes.set_inode_type(type);
  attributes.set_mode(mode);
  // A directory starts with two links and size 4096, a file with one link and size 0.
  attributes.set_nlink(type == fp::Directory ? 2 : 1);
  attributes.set_size(type == fp::Directory ? 4096 : 0);
  // Both times are fixed constants, so equal arguments always build equal attributes.
  attributes.set_ctime(1700000000);
  attributes.set_mtime(1700000000);
  auto& backpointer = *attributes.add_backpointers();
  backpointer.set_parent_id(parent);
  backpointer.set_name(name);
  return attributes;
}

inline Request create(InodeId parent, const std::string& name, InodeId id, fp::InodeType type = fp::File) {
  Request request;
  auto& create = *request.mutable_createinode();
  create.set_inode_id(id);
  create.set_parent_id(parent);
  create.set_name(name);
  create.set_inode_type(type);
  *create.mutable_attributes() = new_attributes(id, type, parent, name, type == fp::Directory ? 0755 : 0644);
  return request;
}

inline Request set_immutable(InodeId inode) {
  Request request;
  locate(*request.mutable_setimmutable()->mutable_inode_location(), inode);
  return request;
}

inline Request set_mutable(InodeId inode) {
  Request request;
  locate(*request.mutable_setmutable()->mutable_inode_location(), inode);
  return request;
}

inline Request list_immutable() {
  Request request;
  request.mutable_listimmutablesubtrees();
  return request;
}

inline Request mount(ClientId client) {
  Request request;
  request.mutable_mountrequest()->set_protocol_version(2);
  request.mutable_mountrequest()->set_client_id(client);
  return request;
}

inline Request as_user(Request request, std::uint64_t uid, std::uint64_t gid) {
  request.mutable_requesting_user()->set_uid(uid);
  request.mutable_requesting_user()->set_gid(gid);
  return request;
}

// ---- Commit commands ----

using Command = fp::UnconditionalCommand;

// `data` is used only for its length and CRC; the bytes themselves travel as an attachment (see
// `Commit::add`).
inline Command write_command(InodeId file, std::uint64_t offset, std::uint64_t prepend_zeroes,
                             const std::string& data, std::uint64_t new_size, bool with_crc = true) {
  Command command;
  auto& write = *command.mutable_writedata();
  locate(*write.mutable_inode_location(), file);
  write.set_offset(offset);
  write.set_data_len(data.size());
  write.set_new_file_size(new_size);
  write.set_prepend_zeroes(prepend_zeroes);
  // The CRC is left unset when asked or when there is no data, so a zero-length write never
  // carries one.
  if (with_crc && !data.empty()) write.set_crc64(crc64(data));
  return command;
}

inline Command link_command(InodeId parent, const std::string& name, InodeId target,
                            std::optional<fp::InodeType> create_type = std::nullopt) {
  Command command;
  auto& link = *command.mutable_linkinode();
  link.set_target_inode_id(target);
  locate(*link.mutable_parent_location(), parent);
  link.set_name(name);
  // With a type, the link is a create, and a `set_attributes` entry for the target goes in the
  // same command with the attributes `create` would give it.
  if (create_type) {
    link.set_is_create(true);
    link.set_inode_type(*create_type);
    auto& set = *command.add_set_attributes();
    locate(*set.mutable_inode_location(), target);
    *set.mutable_attributes() =
        new_attributes(target, *create_type, parent, name, *create_type == fp::Directory ? 0755 : 0644);
  }
  return command;
}

inline Command unlink_command(InodeId parent, const std::string& name, InodeId inode, fp::InodeType type,
                              bool is_last_link) {
  Command command;
  auto& unlink = *command.mutable_unlinkinode();
  locate(*unlink.mutable_inode_location(), inode);
  unlink.set_inode_type(type);
  locate(*unlink.mutable_parent_location(), parent);
  unlink.set_name(name);
  unlink.set_is_last_link(is_last_link);
  return command;
}

// The inode a rename replaces at its new name; `final_link` says whether that name was its last
// link.
struct Clobbered {
  InodeId inode = 0;
  fp::InodeType type = fp::File;
  bool final_link = true;
};

inline Command rename_command(InodeId old_parent, const std::string& old_name, InodeId new_parent,
                              const std::string& new_name, InodeId child, fp::InodeType type,
                              std::optional<Clobbered> clobbered = std::nullopt) {
  Command command;
  auto& rename = *command.mutable_renameinode();
  locate(*rename.mutable_child_location(), child);
  rename.set_child_inode_type(type);
  locate(*rename.mutable_old_parent_location(), old_parent);
  rename.set_old_name(old_name);
  locate(*rename.mutable_new_parent_location(), new_parent);
  rename.set_new_name(new_name);
  if (clobbered) {
    locate(*rename.mutable_clobbered_location(), clobbered->inode);
    rename.set_clobbered_inode_type(clobbered->type);
    rename.set_clobbered_is_final_link(clobbered->final_link);
  }
  // Set explicitly to 0 on every rename.
  rename.set_aux_kind(0);
  return command;
}

inline Command set_attributes_command(InodeId inode, const fp::InodeAttributes& attributes) {
  Command command;
  auto& set = *command.add_set_attributes();
  locate(*set.mutable_inode_location(), inode);
  *set.mutable_attributes() = attributes;
  return command;
}

inline Command set_xattr_command(InodeId inode, const std::string& name, const std::string& value) {
  Command command;
  auto& set = *command.mutable_setextendedattribute();
  locate(*set.mutable_inode_location(), inode);
  set.mutable_attribute()->set_name(name);
  set.mutable_attribute()->set_value(value);
  // Both extended-attribute commands always name the inode type as File, whatever the inode really
  // is.
  set.set_inode_type(fp::File);
  return command;
}

inline Command remove_xattr_command(InodeId inode, const std::string& name) {
  Command command;
  auto& remove = *command.mutable_removeextendedattribute();
  locate(*remove.mutable_inode_location(), inode);
  remove.set_name(name);
  remove.set_inode_type(fp::File);
  return command;
}

// One commit request: its commands and the attachments of the writes that carry data.
struct Commit {
  Request request;
  std::vector<std::string> attachments;

  // Only non-empty data becomes an attachment, so the attachments line up one for one with the
  // commands that carry bytes, in command order.
  Commit& add(Command command, std::optional<std::string> data = std::nullopt) {
    *request.add_commands() = std::move(command);
    if (data && !data->empty()) attachments.push_back(std::move(*data));
    return *this;
  }
  Commit& write(InodeId file, std::uint64_t offset, std::uint64_t prepend_zeroes, const std::string& data,
                std::uint64_t new_size) {
    // The same bytes give both the command's length and CRC and its attachment, so they agree
    // unless a test changes the command afterwards.
    return add(write_command(file, offset, prepend_zeroes, data, new_size), data);
  }
};

// ---- What the product's commit takes ----

namespace service = ostrel_client::service;

// The bytes of `text` as the file data cache hands them to a commit: a view over a page snapshot.
inline service::DataChain chain_of(std::string_view text) {
  // The buffer is at least one byte long, even for empty text; the view below still covers exactly
  // `text.size()` bytes.
  sollan_common::bytes::CowBuffer page(
      sollan_common::bytes::OwnedSparseBuffer(std::max<std::size_t>(text.size(), 1)));
  page.write_over(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The snapshot is shared by pointer, so the view keeps the page contents alive after `page` goes
  // out of scope.
  auto snapshot = std::make_shared<const service::PageSnapshot>(page.snapshot());
  return service::DataChain::with_buffer(
      sollan_common::bytes::BufferView<service::PageSnapshot>(0, text.size(), snapshot));
}

// A metadata transaction that converts to the command it was made with.
class CommandTransaction final : public service::MetadataTransaction {
 public:
  explicit CommandTransaction(fp::UnconditionalCommand command) : command_(std::move(command)) {}
  // Each call hands back a copy of the stored command and never fails.
  boost::asio::awaitable<std::expected<fp::UnconditionalCommand, ostrel_client::err::FileError>> into_wire()
      override {
    co_return command_;
  }
  void debug_fmt(std::string& out) const override { out += "CommandTransaction"; }

 private:
  fp::UnconditionalCommand command_;
};

inline service::client::UnconditionalTransaction metadata(fp::UnconditionalCommand command) {
  return {service::client::UnconditionalTransaction::Metadata{
      std::make_shared<CommandTransaction>(std::move(command))}};
}

inline service::client::UnconditionalTransaction data(InodeId file, std::uint64_t offset,
                                                      std::uint64_t prepend_zeroes, std::string_view bytes,
                                                      std::uint64_t new_size) {
  // Empty bytes give no data chain at all rather than an empty one.
  return {service::client::UnconditionalTransaction::Data{
      nullptr, ostrel_client::vfs::RequestNonce{1}, std::nullopt,
      service::client::SerializableWriteFileData{sollan_common::types::InodeIdV1{file},
                                                 sollan_common::types::FileOffset{offset}, new_size,
                                                 prepend_zeroes, bytes.size()},
      bytes.empty() ? std::nullopt : std::optional(chain_of(bytes))}};
}

// ---- Frames and answers ----

inline DataRequest frame_of(const std::vector<std::pair<Request, std::vector<std::string>>>& requests,
                            std::size_t connection = 0) {
  // Each request is serialized with its own attachments, in the order given, as one message of a
  // single frame on `connection`.
  DataRequest frame;
  frame.connection = connection;
  for (const auto& [request, attachments] : requests) {
    frame.frame.messages.push_back(FrameMessage{request.SerializeAsString(), attachments});
  }
  return frame;
}

inline std::vector<Response> responses_of(const Reply& reply) {
  std::vector<Response> out;
  for (const FrameMessage& message : reply.messages) {
    Response response;
    // A message that fails to parse is a test failure, but a default response is still appended,
    // so indexes keep matching the request order.
    EXPECT_TRUE(response.ParseFromString(message.protobuf));
    out.push_back(response);
  }
  return out;
}

// A server whose consistency is checked after every test.
class FileServerTest : public ::testing::Test {
 protected:
  // Runs after every fixture test: any inconsistency the server finds fails that test.
  void TearDown() override { EXPECT_THAT(files.check_consistency(), ::testing::IsEmpty()); }

  Response ask(const Request& request, std::vector<std::string> attachments = {},
               std::size_t connection = 0) {
    // Sends a frame holding one request; `.at(0)` throws if the reply has no message.
    return responses_of(files.answer(frame_of({{request, std::move(attachments)}}, connection))).at(0);
  }
  Response ask(const Commit& commit, std::size_t connection = 0) {
    return ask(commit.request, commit.attachments, connection);
  }
  // The attachment of a read's answer.
  std::string read_bytes(const Request& request) {
    const Reply reply = files.answer(frame_of({{request, {}}}));
    EXPECT_EQ(reply.messages.at(0).attachments.size(), 1u);
    // When the reply has no attachment, the expectation above fails and the result is an empty
    // string rather than an exception.
    return reply.messages.at(0).attachments.empty() ? std::string() : reply.messages.at(0).attachments[0];
  }
  // Makes `connection` the connection of client `client`.
  Response handshake(ClientId client, std::size_t connection) {
    // Goes through `answer_handshake`, not `answer`; the connection number is what later `ask`
    // calls use to act as that client.
    return responses_of(files.answer_handshake(frame_of({{mount(client), {}}}, connection))).at(0);
  }
  template <class Change>
  auto edit(Change change) {
    // `files.edit` returns nothing, so the change's result is caught in an optional. The change
    // must run during the call, because the value is read as soon as it returns.
    std::optional<decltype(change(std::declval<DiskModel&>()))> result;
    files.edit([&](DiskModel& model) { result.emplace(change(model)); });
    return *result;
  }
  InodeId reserved(std::uint64_t count = 1) {
    // Returns the first id of the reserved run; the run spans `count` ids from there.
    return ask(reserve(count)).reserveinodeidsresponse().start_inode_id();
  }
  std::string tree() const { return files.snapshot().tree(); }

  TestFileServer files;
};

}  // namespace ostrel_test_support::testing
