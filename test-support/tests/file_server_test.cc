#include "ostrel_test_support/file_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "sollan_common/crc.h"

namespace ostrel_test_support {
namespace {

namespace fp = file_protocol;
using ::testing::ElementsAre;

// One frame of these operations, each with its attachments.
DataRequest frame_of(
    const std::vector<std::pair<fp::RequestOperation, std::vector<std::string>>>& operations) {
  DataRequest request;
  for (const auto& [operation, attachments] : operations) {
    request.frame.messages.push_back(FrameMessage{operation.SerializeAsString(), attachments});
  }
  return request;
}

std::vector<fp::ResponseOperation> responses(const Reply& reply) {
  std::vector<fp::ResponseOperation> out;
  for (const FrameMessage& message : reply.messages) {
    fp::ResponseOperation response;
    EXPECT_TRUE(response.ParseFromString(message.protobuf));
    out.push_back(response);
  }
  return out;
}

fp::ResponseOperation ask(TestFileServer& files, const fp::RequestOperation& operation,
                          std::vector<std::string> attachments = {}) {
  return responses(files.answer(frame_of({{operation, std::move(attachments)}}))).at(0);
}

fp::RequestOperation write(std::uint64_t inode, std::uint64_t offset, const std::string& data,
                           std::uint64_t new_size, bool with_crc) {
  fp::RequestOperation operation;
  operation.set_operation_id(7);
  auto& command = *operation.add_commands()->mutable_writedata();
  command.mutable_inode_location()->set_inode_id(inode);
  command.set_offset(offset);
  command.set_data_len(data.size());
  command.set_new_file_size(new_size);
  command.set_prepend_zeroes(0);
  if (with_crc) {
    command.set_crc64(sollan_common::crc::crc64_ecma_refl_with_init(
        0, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  }
  return operation;
}

TEST(TestFileServer, CommitsCheckEveryCrcAndAnswerIncreasingJournalNonces) {
  TestFileServer files;
  files.add_file(TestFileServer::kRoot, "f", 10, "0123456789");
  auto first = ask(files, write(10, 2, "ab", 10, true), {"ab"});
  ASSERT_EQ(first.status(), fp::Ok);
  auto second = ask(files, write(10, 10, "xyz", 13, false), {"xyz"});
  ASSERT_EQ(second.status(), fp::Ok);
  EXPECT_LT(first.commitresponse().journal_nonce().nonce(), second.commitresponse().journal_nonce().nonce());
  EXPECT_EQ(files.file_data(10), "01ab456789xyz");
  EXPECT_EQ(files.attributes(10)->size(), 13u);

  auto refused = ask(files, write(10, 0, "zz", 13, true), {"zy"});
  EXPECT_EQ(refused.status(), fp::CrcMismatch);
  EXPECT_EQ(files.crc_mismatches(), 1u);
  EXPECT_EQ(files.file_data(10), "01ab456789xyz");
  EXPECT_EQ(ask(files, write(10, 0, "zz", 13, true)).status(),
            fp::InvalidRequest);  // data without its attachment
}

TEST(TestFileServer, LooksUpListsAndReadsItsTree) {
  TestFileServer files;
  files.add_directory(TestFileServer::kRoot, "d", 2);
  for (int i = 0; i < 5; ++i) files.add_file(2, "f" + std::to_string(i), 10 + i, std::string(i, 'x'));
  files.set_page_size(2);
  files.set_xattr(10, "user.k", "v");

  fp::RequestOperation lookup;
  lookup.mutable_lookupinode()->mutable_parent_location()->set_inode_id(2);
  lookup.mutable_lookupinode()->set_name("f3");
  auto found = ask(files, lookup);
  EXPECT_EQ(found.lookupresponse().inode_location().inode_id(), 13u);
  EXPECT_EQ(found.lookupresponse().attributes().size(), 3u);
  lookup.mutable_lookupinode()->set_name("none");
  EXPECT_EQ(ask(files, lookup).status(), fp::NoEntry);

  std::vector<std::string> names;
  std::uint64_t offset = 0;
  for (;;) {
    fp::RequestOperation read;
    read.mutable_readdirectory()->mutable_inode_location()->set_inode_id(2);
    read.mutable_readdirectory()->set_offset(offset);
    auto page = ask(files, read).readdirectoryresponse();
    for (const auto& entry : page.entries()) names.push_back(entry.name());
    if (!page.is_truncated()) break;
    offset = page.next_offset();
  }
  EXPECT_THAT(names, ElementsAre("f0", "f1", "f2", "f3", "f4"));

  fp::RequestOperation read_file;
  read_file.mutable_readinode()->mutable_inode_location()->set_inode_id(14);
  read_file.mutable_readinode()->set_offset(1);
  read_file.mutable_readinode()->set_length(10);
  const Reply reply = files.answer(frame_of({{read_file, {}}}));
  EXPECT_THAT(reply.messages.at(0).attachments, ElementsAre("xxx"));
  read_file.mutable_readinode()->mutable_inode_location()->set_inode_id(2);
  EXPECT_EQ(ask(files, read_file).status(), fp::IsDirectory);

  fp::RequestOperation xattr;
  xattr.mutable_getextendedattribute()->mutable_inode_location()->set_inode_id(10);
  xattr.mutable_getextendedattribute()->set_name("user.k");
  EXPECT_EQ(ask(files, xattr).extendedattribute().value(), "v");
  xattr.mutable_getextendedattribute()->set_name("user.none");
  EXPECT_EQ(ask(files, xattr).status(), fp::NoSuchXattr);
}

TEST(TestFileServer, ReservesCreatesDelegatesAndInjectsFaults) {
  TestFileServer files;
  fp::RequestOperation reserve;
  reserve.mutable_reserveinodeids()->set_count(10);
  const auto first = ask(files, reserve).reserveinodeidsresponse();
  const auto second = ask(files, reserve).reserveinodeidsresponse();
  EXPECT_EQ(second.start_inode_id(), first.start_inode_id() + 10);

  fp::RequestOperation create;
  create.mutable_createinode()->set_inode_id(first.start_inode_id());
  create.mutable_createinode()->set_parent_id(TestFileServer::kRoot);
  create.mutable_createinode()->set_name("new");
  create.mutable_createinode()->set_inode_type(fp::Directory);
  create.mutable_createinode()->mutable_attributes()->set_inode_type(fp::Directory);
  EXPECT_EQ(ask(files, create).status(), fp::Ok);
  EXPECT_EQ(ask(files, create).status(), fp::FileExists);

  fp::RequestOperation checkout;
  checkout.mutable_checkoutinodesubtree()->set_inode_id(first.start_inode_id());
  EXPECT_EQ(ask(files, checkout).status(), fp::Ok);
  EXPECT_EQ(ask(files, checkout).status(), fp::InodeDelegationUnavailable);
  fp::RequestOperation checkin_all;
  checkin_all.mutable_checkinalldelegations();
  EXPECT_EQ(ask(files, checkin_all).checkinalldelegationsresponse().count(), 1u);
  EXPECT_TRUE(files.delegations().empty());

  fp::RequestOperation ping;
  ping.mutable_ping()->set_client_send_timestamp_ns(5);
  files.fail_next(fp::RequestOperation::kPing, fp::Timeout, 2);
  EXPECT_EQ(ask(files, ping).status(), fp::Timeout);
  EXPECT_EQ(ask(files, ping).status(), fp::Timeout);
  const auto answered = ask(files, ping);
  EXPECT_EQ(answered.status(), fp::Ok);
  EXPECT_EQ(answered.pingresponse().client_send_timestamp_ns(), 5u);
  EXPECT_GT(answered.pingresponse().server_receive_timestamp_ns(), 0u);
}

}  // namespace
}  // namespace ostrel_test_support
