// The transaction executor against the in-memory file server: what a batch commits and in how many
// requests and submissions the limits cut it, the data and sizes the server ends with, what is marked
// clean, and the FAILED path.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "transaction_fixture.h"

namespace ostrel_client::transaction {
namespace {

using namespace testing;
using sollan_common::log::LogCapture;

// Log target whose debug messages submissions() counts.
constexpr std::string_view kTarget = "ostrel_client::transaction";

// Counts one per submission sent: debug lines from spawn_request_submission() that announce a
// batch number and contain " sending ".
std::size_t submissions(const LogCapture& log) {
  const auto messages = log.messages(kTarget);
  return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("spawn_request_submission(): batch_num=") && message.find(" sending ") != std::string::npos;
  });
}

// Turns bytes into a string for comparison with the file data the server stores.
std::string as_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(TransactionExecutor, ThreeMebibytesOfDataTravelInBoundedSubmissions) {
  ExecutorWorld world;
  world.add_file(7);
  const Bytes data = pattern(1, 3 * MiB);
  PendingCommands work = world.write(7, 0, data, 3);
  LogCapture log("warn,ostrel_client::transaction=debug");

  // execute() returns false when the batch went through; the failure tests below see true.
  EXPECT_FALSE(world.execute([&] {
    std::vector<PendingCommands> batch;
    batch.push_back(std::move(work));
    return batch;
  }()));

  EXPECT_TRUE(world.files.file_data(7) == as_text(data));
  EXPECT_EQ(world.files.attributes(7)->size(), 3 * MiB);
  EXPECT_TRUE(world.data_clean(7));
  EXPECT_TRUE(world.inode_clean(7));
  const auto commits = world.files.log(TestFileServer::kCommit);
  EXPECT_EQ(submissions(log), commits.size()) << "each submission is one request here";
  EXPECT_EQ(commits.size(), 3u);
  std::uint64_t sent = 0;
  std::size_t pieces = 0;
  // A piece is one attachment; the loop sums the attachment sizes of each commit and counts the
  // pieces.
  for (const auto& commit : commits) {
    std::uint64_t bytes = 0;
    for (const std::size_t size : commit.attachment_sizes) bytes += size;
    EXPECT_LT(bytes, MiB + MiB / 2) << "about 1 MiB of pieces per submission";
    sent += bytes;
    pieces += commit.attachment_sizes.size();
  }
  EXPECT_EQ(sent, 3 * MiB);
  EXPECT_EQ(world.bytes_pushed->load(), 3 * MiB + 1024 * pieces);
  EXPECT_EQ(commits.front().operation.commands(0).set_attributes_size(), 1)
      << "the first submission opens with the attribute record";
}

// 2500 setxattr commands at batch number 4 become 2500 requests in two submissions, 2000 then 500.
// The file keeps the last value written, v2500.
TEST(TransactionExecutor, ASubmissionIsCutOnceMoreThan1999CommandsArePending) {
  ExecutorWorld world;
  world.add_file(7);
  std::vector<PendingCommands> batch;
  for (std::uint64_t n = 1; n <= 2500; ++n) batch.push_back(world.setxattr(7, n, "user.k", "v" + std::to_string(n)));
  LogCapture log("warn,ostrel_client::transaction=debug");

  EXPECT_FALSE(world.execute(std::move(batch), 4));

  EXPECT_EQ(world.files.log(TestFileServer::kCommit).size(), 2500u) << "one request per pending command";
  EXPECT_EQ(submissions(log), 2u);
  EXPECT_TRUE(log.contains("spawn_request_submission(): batch_num=4 sending 2000 transactions. first: "
                           "Transaction(SetExtendedAttribute(InodeId(0x7), name=[117, 115, 101, 114, 46, 107]), "
                           "set_attr=[])"));
  EXPECT_TRUE(log.contains("spawn_request_submission(): batch_num=4 sending 500 transactions. first: "
                           "Transaction(SetExtendedAttribute(InodeId(0x7), name=[117, 115, 101, 114, 46, 107]), "
                           "set_attr=[])"));
  EXPECT_EQ(world.files.snapshot().get_xattr(7, "user.k"), "v2500");
}

// 300 pieces of 100 bytes, two pages apart, are combined into one work. No commit may carry more
// than 254 attachments, so the 300 need two commits.
TEST(TransactionExecutor, ABatchCarriesAtMost254Attachments) {
  ExecutorWorld world;
  world.add_file(7);
  // 300 small ranges, one per page, written from the end down so that only the first makes a whiteout.
  constexpr std::uint64_t kRanges = 300;
  constexpr std::uint64_t kStride = 2 * cache::file::CACHE_PAGE_SIZE;
  std::string expected(kRanges * kStride, '\0');
  PendingCommands work = world.write(7, (kRanges - 1) * kStride, pattern(kRanges - 1, 100), 1);
  // Counts i from 298 down to 0, so ranges are combined from the end of the file toward its start.
  for (std::uint64_t i = kRanges - 1; i-- > 0;) {
    const Bytes bytes = pattern(i, 100);
    ASSERT_TRUE(work.try_combine(world.write(7, i * kStride, bytes, kRanges - i)));
  }
  for (std::uint64_t i = 0; i < kRanges; ++i) {
    const Bytes bytes = pattern(i, 100);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(i * kStride));
  }
  // The file ends with the last range at 299 strides plus its 100 bytes, with zeros between
  // ranges.
  expected.resize((kRanges - 1) * kStride + 100);

  std::vector<PendingCommands> batch;
  batch.push_back(std::move(work));
  EXPECT_FALSE(world.execute(std::move(batch)));

  EXPECT_TRUE(world.files.file_data(7) == expected);
  EXPECT_TRUE(world.data_clean(7));
  std::size_t attachments = 0;
  for (const auto& commit : world.files.log(TestFileServer::kCommit)) {
    EXPECT_LE(commit.attachment_sizes.size(), 254u);
    attachments += commit.attachment_sizes.size();
  }
  EXPECT_EQ(attachments, kRanges);
  EXPECT_EQ(world.files.log(TestFileServer::kCommit).size(), 2u);
}

// Two works of one file, the later changing a page that the earlier one changed last before the earlier
// one is flushed: each commit carries its work's bytes with its work's size, nothing of the later change.
TEST(TransactionExecutor, AFlushCarriesItsWorksPagesAsItLeftThem) {
  constexpr std::uint64_t kPage = cache::file::CACHE_PAGE_SIZE;
  struct Case {
    const char* name;
    std::uint64_t first_length;
    std::uint64_t second_offset;
    std::vector<std::size_t> first_attachments;
    std::vector<std::size_t> second_attachments;
  };
  // In the first case the second work rewrites 50 bytes at kPage + 10, and its piece runs from
  // kPage to the file's end at 40000. In the second case it appends 50 bytes at 100, and its piece
  // is the whole page, 150 bytes. Either way the first commit carries only the first work's bytes
  // and size.
  const std::vector<Case> cases = {
      {"a write elsewhere on the second page", 40000, kPage + 10, {40000}, {40000 - kPage}},
      {"an append on the only page", 100, 100, {100}, {150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorWorld world;
    world.add_file(7);
    const Bytes first_bytes = pattern(1, c.first_length);
    const Bytes second_bytes = pattern(2, 50);
    PendingCommands first = world.write(7, 0, first_bytes, 3);
    // Created before the first flush, so the first commit must leave out this change to the shared
    // page.
    PendingCommands second = world.write(7, c.second_offset, second_bytes, 4, std::nullopt, /*work_start=*/4);
    {
      std::vector<PendingCommands> batch;
      batch.push_back(std::move(first));
      EXPECT_FALSE(world.execute(std::move(batch)));
    }
    auto commits = world.files.log(TestFileServer::kCommit);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].attachment_sizes, c.first_attachments);
    EXPECT_EQ(world.files.attributes(7)->size(), c.first_length);
    EXPECT_TRUE(world.files.file_data(7) == as_text(first_bytes));
    EXPECT_FALSE(world.data_clean(7)) << "the page written again waits for its own work";

    std::vector<PendingCommands> batch;
    batch.push_back(std::move(second));
    EXPECT_FALSE(world.execute(std::move(batch)));
    commits = world.files.log(TestFileServer::kCommit);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[1].attachment_sizes, c.second_attachments);
    Bytes expected = first_bytes;
    // Zero-fills up to the second write's end when that lies past the first's, as in the append
    // case, where 100 grows to 150.
    expected.resize(std::max<std::uint64_t>(expected.size(), c.second_offset + second_bytes.size()), 0);
    std::copy(second_bytes.begin(), second_bytes.end(),
              expected.begin() + static_cast<std::ptrdiff_t>(c.second_offset));
    EXPECT_TRUE(world.files.file_data(7) == as_text(expected));
    EXPECT_TRUE(world.data_clean(7));
    EXPECT_TRUE(world.inode_clean(7));
  }
}

// A work whose record fills its submission to the limit goes in the next submission, record and bytes
// together: a commit never carries a file's new size without its bytes.
TEST(TransactionExecutor, AWorksRecordGoesInTheCommitOfItsFirstBytes) {
  ExecutorWorld world;
  world.add_file(7);
  world.add_file(8);
  // The first work's record and piece cost 128 + (length + 1024): 64 short of the submission's limit, so
  // the second work's record crosses it.
  constexpr std::uint64_t kFirstLength = MAX_SUBMISSION_COST - 64 - 128 - 1024;
  std::vector<PendingCommands> batch;
  batch.push_back(world.write(7, 0, pattern(1, kFirstLength), 3));
  batch.push_back(world.write(8, 0, pattern(2, 100), 4));
  EXPECT_FALSE(world.execute(std::move(batch)));

  const auto commits = world.files.log(TestFileServer::kCommit);
  ASSERT_EQ(commits.size(), 2u);
  for (const auto& commit : commits) {
    EXPECT_EQ(commit.operation.commands_size(), 2) << commit.text;
    EXPECT_EQ(commit.attachment_sizes.size(), 1u) << commit.text;
  }
  EXPECT_EQ(world.files.attributes(8)->size(), 100u);
  EXPECT_TRUE(world.data_clean(7) && world.data_clean(8));
}

// fail_next makes the next commit return PermissionDenied, and execute() reports true. The status
// then holds a failure whose message starts with "Transaction task failed: ", and neither data nor
// inode is marked clean.
TEST(TransactionExecutor, AFailedCommitMarksTheFileSystemFailedWithItsReason) {
  ExecutorWorld world;
  world.add_file(7);
  world.files.fail_next(TestFileServer::kCommit, file_protocol::PermissionDenied);
  std::vector<PendingCommands> batch;
  batch.push_back(world.write(7, 0, pattern(1, 100), 3));
  LogCapture log("error");

  EXPECT_TRUE(world.execute(std::move(batch)));

  ASSERT_TRUE(world.status.first.is_failed());
  const auto failure = world.status.first.last_failure();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->first.starts_with("Transaction task failed: ")) << failure->first;
  const auto error = world.status.first.failure();
  ASSERT_TRUE(error);
  EXPECT_FALSE(world.data_clean(7)) << "nothing of the failed submission is clean";
  EXPECT_FALSE(world.inode_clean(7));
  EXPECT_EQ(world.files.file_data(7), "");
}

// 4500 commands make three submissions of 2000, 2000 and 500 requests, and one commit among them
// fails.
TEST(TransactionExecutor, OneFailedSubmissionOfThreeFailsTheBatchOnceAfterAllEnded) {
  ExecutorWorld world;
  world.add_file(7);
  std::vector<PendingCommands> batch;
  for (std::uint64_t n = 1; n <= 4500; ++n) batch.push_back(world.setxattr(7, n, "user.k", "v"));
  world.files.fail_next(TestFileServer::kCommit, file_protocol::PermissionDenied);

  EXPECT_TRUE(world.execute(std::move(batch)));

  // The failed submission stops at its failed request; the other two (2000 and 500 requests) were all
  // sent and awaited before the batch failed.
  EXPECT_GT(world.files.log(TestFileServer::kCommit).size(), 2500u);
  EXPECT_TRUE(world.status.first.is_failed());
  // Read twice: one notification, then nothing, so the batch sends exactly one although it ran
  // three submissions.
  auto& notifications = world.status.second;
  EXPECT_TRUE(notifications.try_recv().has_value());
  EXPECT_FALSE(notifications.try_recv().has_value()) << "marked failed once";
}

}  // namespace
}  // namespace ostrel_client::transaction
