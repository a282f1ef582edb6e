/*
 * Tests the commit path of the client service at three levels. `crc_chain_buffer` is checked
 * against a direct CRC of a chain's flattened bytes. `build_commit_request` is checked as it turns
 * one `UnconditionalTransactionBatch` into a `RequestOperation` with one command per transaction
 * plus data attachments. `commit_unconditional` is checked as it packs many batches into frames,
 * as many per frame as there are free slots. `FakeMetadata` converts to a link command or to a
 * given failure, `write()` builds a data transaction, and `commit_answers` answers each request
 * with a journal nonce built from its operation id. Each commit test runs the coroutine on a
 * `NetworkFixture` whose transport records the frames it sends and answers them with scripted or
 * fallback answers; the tests then check the nonces, frame sizes, freed slots and the per-batch
 * committed list carried by failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel_client/service/client/commit.h"
#include "service_fixture.h"
#include "sollan_common/crc.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::service::client {
namespace {

using namespace service::testing;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;
using sollan_common::types::FileOffset;
using ::testing::ElementsAre;
using Item = DataChain::Item;

// Copies each character as one byte; used both to fill chains and as the expected content of
// attachments.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Reference CRC: CRC-64 ECMA, reflected, with initial value 0, over the whole vector; every CRC in
// a command is compared against this.
std::uint64_t crc_of(const std::vector<std::uint8_t>& bytes) {
  return sollan_common::crc::crc64_ecma_refl_with_init(0, bytes);
}

// The bytes an attachment carries.
std::vector<std::uint8_t> carried(const RequestAttachment& attachment) {
  // The vector is sized to the attachment's length first, so `copy_to` fills a buffer of exactly
  // the carried length.
  std::vector<std::uint8_t> out(attachment.length());
  attachment.copy_to(out);
  return out;
}

TEST(CrcChainBuffer, IsTheCrcOfExactlyTheBytesTheAttachmentCarries) {
  DataChain abc;
  // A chain holding only "abc" at offset 0, so the attachment and the flat bytes are the same
  // three bytes.
  abc.apply_vec_under(0, bytes_of("abc"));
  EXPECT_EQ(crc_chain_buffer(abc), crc_of(bytes_of("abc")));
  EXPECT_EQ(crc_chain_buffer(page_chain("123456789")), 0x995dc9bbdf1939faull);  // the CRC-64/XZ check value
  // An empty chain carries no bytes and its CRC is 0.
  EXPECT_EQ(crc_chain_buffer(DataChain()), 0u);

  // A gap before and between the pieces and a zero piece longer than 1 MiB count as the zeros they travel as.
  DataChain sparse;
  // Head at 100..104, a zero piece from 200 to 200 + 1 MiB + 4096, and the tail at 1 MiB + 8192,
  // leaving gaps before and between them.
  sparse.apply_vec_under(100, bytes_of("head"));
  sparse.apply_over(200, Item::StaticZeroData{(1 << 20) + 4096});
  sparse.apply_vec_under((1 << 20) + 8192, bytes_of("tail"));
  const RequestAttachment attachment(sparse);
  // The length is where the tail ends, (1 << 20) + 8192 + 4 = 1056772, so the attachment starts at
  // offset 0 and counts the 100-byte gap before the head.
  ASSERT_EQ(attachment.length(), (1u << 20) + 8196);
  EXPECT_EQ(carried(attachment), sparse.flatten());
  EXPECT_EQ(crc_chain_buffer(sparse), crc_of(sparse.flatten()));
}

// Only supplies debug text, and that text is fixed, so every write shows `InodeId(0x5)` as its
// cache ref whatever inode it targets.
class FakeEntryRef final : public CacheEntryRef {
 public:
  void debug_fmt(std::string& out) const override { out.append("CacheRef(InodeId(0x5))"); }
};

// A metadata transaction whose wire form is a link command, or a failure.
class FakeMetadata final : public MetadataTransaction {
 public:
  // With `failure` set, `into_wire` returns that error instead of a command; this is how a
  // conversion failure is injected into a commit.
  explicit FakeMetadata(std::uint64_t target, std::optional<err::FileError> failure = std::nullopt)
      : target_(target), failure_(std::move(failure)) {}
  // A coroutine, so a failing conversion surfaces only when the commit path awaits it while
  // building a request.
  asio::awaitable<std::expected<file_protocol::UnconditionalCommand, err::FileError>> into_wire() override {
    if (failure_) co_return std::unexpected(*failure_);
    file_protocol::UnconditionalCommand command;
    command.mutable_linkinode()->set_target_inode_id(target_);
    co_return command;
  }
  void debug_fmt(std::string& out) const override {
    out.append("FileSystemTransaction { target: " + std::to_string(target_) + " }");
  }

 private:
  std::uint64_t target_;
  std::optional<err::FileError> failure_;
};

// Wraps a `FakeMetadata` whose target becomes the link command's `target_inode_id`.
UnconditionalTransaction metadata(std::uint64_t target) {
  return {UnconditionalTransaction::Metadata{std::make_shared<FakeMetadata>(target)}};
}

UnconditionalTransaction write(std::uint64_t inode, std::uint64_t offset, std::optional<DataChain> data) {
  // A write without data counts as length 0. `new_file_size` is offset + length, so write(5, 4096,
  // "abc") gives 4099, as the debug string below expects; prepend_zeroes is 0 and the nonce is
  // always 9.
  const std::uint64_t length = data ? data->len() : 0;
  return {UnconditionalTransaction::Data{
      std::make_shared<FakeEntryRef>(), vfs::RequestNonce{9}, std::nullopt,
      SerializableWriteFileData{InodeIdV1{inode}, FileOffset{offset}, offset + length, 0, length},
      std::move(data)}};
}

// Commits are answered in order, each with nonce (1, operation id).
NetworkOutcome commit_answers(const RequestBatch& batch) {
  // `answer_each` fills one response per request. The nonce is (epoch 1, operation id), so the
  // i-th request taken from FIRST_OPERATION_ID comes back as nonce (1, FIRST_OPERATION_ID + i).
  return answer_each(batch, [](const auto& request, Response& response) {
    auto& nonce = *response.mutable_commitresponse()->mutable_journal_nonce();
    nonce.set_epoch(1);
    nonce.set_nonce(request.operation_id());
  });
}

TEST(BuildCommitRequest, OneCommandPerTransactionAndTheDataAsAttachmentsInOrder) {
  // Captures the trace lines that the write conversion emits; they are checked at the end of the
  // first part of this test.
  LogCapture capture("ostrel_client::operations::write=trace");
  UnconditionalTransactionBatch batch{
      {metadata(3), write(5, 4096, page_chain("abc")), write(6, 0, std::nullopt)}};
  batch.transactions.push_back(write(7, 8192, page_chain("defg")));
  // Operation id 11, slot 4, with CRCs requested; `run` drives the coroutine to completion.
  auto built = run(build_commit_request(batch, 11, 4, WriteCrc::Send));
  ASSERT_TRUE(built);
  const auto& request = built->request;
  EXPECT_EQ(request.operation_id(), 11u);
  EXPECT_EQ(request.slot_id(), 4u);
  EXPECT_FALSE(request.has_requesting_user());
  // A commit request carries only commands, no request data of its own.
  EXPECT_EQ(request.request_data_case(), file_protocol::RequestOperation::REQUEST_DATA_NOT_SET);
  ASSERT_EQ(request.commands_size(), 4);
  EXPECT_EQ(request.commands(0).linkinode().target_inode_id(), 3u);
  EXPECT_EQ(
      debug(request.commands(1)),
      "UnconditionalCommand { command: Some(WriteData(WriteData { inode_location: Some(InodeLocation { "
      "inode_id: 5, "
      "inode_location: 0 }), offset: 4096, data_len: 3, new_file_size: Some(4099), prepend_zeroes: Some(0), "
      "crc64: Some(" +
          std::to_string(crc_of(bytes_of("abc"))) + ") })), set_attributes: [] }");
  // A write without data has no CRC and no attachment.
  EXPECT_FALSE(request.commands(2).writedata().has_crc64());
  // Even without data the command states the new file size (offset 0 + length 0).
  EXPECT_TRUE(request.commands(2).writedata().has_new_file_size());
  EXPECT_TRUE(request.commands(3).writedata().has_crc64());
  // Only the two writes with data give attachments, in transaction order, so attachment i does not
  // line up with command i.
  ASSERT_EQ(built->attachments.size(), 2u);
  EXPECT_EQ(carried(built->attachments[0]), bytes_of("abc"));
  EXPECT_EQ(carried(built->attachments[1]), bytes_of("defg"));
  // The data was taken out of the batch.
  EXPECT_FALSE(std::get<UnconditionalTransaction::Data>(batch.transactions[1].value).attachment);
  EXPECT_EQ(
      capture.messages(),
      (std::vector<std::string>{
          "Converting WriteFileData command for inode_id=InodeId(0x5), offset=FileOffset(0x1000), "
          "data_len=3, "
          "prepend_zeroes=0",
          "Converting WriteFileData command for inode_id=InodeId(0x6), offset=FileOffset(0x0), data_len=0, "
          "prepend_zeroes=0",
          "Converting WriteFileData command for inode_id=InodeId(0x7), offset=FileOffset(0x2000), "
          "data_len=4, "
          "prepend_zeroes=0"}));

  // With `WriteCrc::Skip` the command has no crc64, yet the data still travels as an attachment.
  UnconditionalTransactionBatch unchecked{{write(5, 0, page_chain("abc"))}};
  auto without_crc = run(build_commit_request(unchecked, 12, 0, WriteCrc::Skip));
  ASSERT_TRUE(without_crc);
  EXPECT_FALSE(without_crc->request.commands(0).writedata().has_crc64());
  EXPECT_EQ(without_crc->attachments.size(), 1u);
}

TEST(BuildCommitRequest, ShowsItsTransactionsInDebugForm) {
  DataChain data;
  data.apply_vec_under(0, bytes_of("ab"));
  // The metadata entry shows the fake's debug text, and the data entry shows the chain's layout.
  UnconditionalTransactionBatch batch{{metadata(3), write(5, 0, std::move(data))}};
  EXPECT_EQ(
      debug(batch),
      "UnconditionalTransactionBatch { transactions: [Metadata(FileSystemTransaction { target: 3 }), Data { "
      "inode_ref: CacheRef(InodeId(0x5)), nonce: RequestNonce(9), file_range_to_clean: None, command: "
      "SerializableWriteFileData { inode_id: InodeId(0x5), offset: FileOffset(0), new_file_size: 2, "
      "prepend_zeroes: 0, data_len: 2 }, attachment: Some(ChainBuffer {Vec(0, offset=0, Vec(len=2))}) }] }");
}

// Batch i holds one metadata transaction linking target i, so the link target in a sent request
// names the batch it came from.
std::vector<UnconditionalTransactionBatch> metadata_batches(std::size_t count) {
  std::vector<UnconditionalTransactionBatch> batches(count);
  for (std::size_t i = 0; i < count; ++i) batches[i].transactions.push_back(metadata(i));
  return batches;
}

TEST(CommitUnconditional, GroupsAsManyBatchesPerFrameAsThereAreFreeSlots) {
  NetworkFixture fixture;
  fixture.transport->set_fallback(commit_answers);
  auto batches = metadata_batches(300);
  // A batch number of 1, used only in tracing here.
  auto nonces = run(fixture.network.commit_unconditional(batches, 1));
  ASSERT_TRUE(nonces);
  ASSERT_EQ(nonces->size(), 300u);
  const auto sent = fixture.transport->sent();
  // With 256 free slots the 300 batches go as 256 in the first frame and 300 − 256 = 44 in the
  // second.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].batch->size(), 256u);
  ASSERT_EQ(sent[1].batch->size(), 44u);
  for (std::size_t i = 0; i < 300; ++i) {
    const auto& request = (i < 256 ? sent[0].batch->at(i) : sent[1].batch->at(i - 256))->request;
    EXPECT_EQ(request.operation_id(), network::FIRST_OPERATION_ID + i);  // taken in batch order
    // Slots are handed back after the first frame, so batch 256 takes slot 0 again.
    EXPECT_EQ(request.slot_id(), i < 256 ? i : i - 256);
    EXPECT_EQ(request.commands(0).linkinode().target_inode_id(), i);
    EXPECT_EQ((*nonces)[i], (vfs::JournalNonce{1, network::FIRST_OPERATION_ID + i}));
  }
  // Every slot is free again once the commit returns.
  EXPECT_EQ(fixture.network.slot_pool()->free_slots().size(), 256u);
}

TEST(CommitUnconditional, TracesTheBatchesItSends) {
  NetworkFixture fixture;
  fixture.transport->set_fallback(commit_answers);
  auto batches = metadata_batches(2);
  LogCapture capture("ostrel_client::service::client=trace");
  // The batch number 7 appears in the single trace line, together with the debug form of every
  // batch sent.
  ASSERT_TRUE(run(fixture.network.commit_unconditional(batches, 7)));
  EXPECT_EQ(
      capture.messages(),
      std::vector<std::string>{
          "commit_unconditional(): batch_num=7 sending 2 requests: [UnconditionalTransactionBatch { "
          "transactions: [Metadata(FileSystemTransaction { target: 0 })] }, UnconditionalTransactionBatch "
          "{ transactions: [Metadata(FileSystemTransaction { target: 1 })] }]"});
}

TEST(CommitUnconditional, AnEmptyCommitSendsNothingAndTakesNoSlot) {
  NetworkFixture fixture(0);  // a pool without slots would fail any acquisition
  std::vector<UnconditionalTransactionBatch> none;
  // With no batches the call returns an empty nonce list at once, without touching the empty slot
  // pool or the transport.
  auto nonces = run(fixture.network.commit_unconditional(none, 0));
  ASSERT_TRUE(nonces);
  EXPECT_TRUE(nonces->empty());
  EXPECT_TRUE(fixture.transport->sent().empty());
}

TEST(CommitUnconditional, SendsTheWrittenDataWithItsCrc) {
  NetworkFixture fixture;
  fixture.transport->set_fallback(commit_answers);
  // Two batches fit in one frame; the second holds a metadata transaction and then a write, so its
  // write is command 1 but attachment 0.
  std::vector<UnconditionalTransactionBatch> batches(2);
  batches[0].transactions.push_back(write(5, 0, page_chain("hello")));
  batches[1].transactions.push_back(metadata(1));
  batches[1].transactions.push_back(write(6, 100, page_chain("world")));
  ASSERT_TRUE(run(fixture.network.commit_unconditional(batches, 2)));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].batch->size(), 2u);
  const auto& second = *sent[0].batch->at(1);
  EXPECT_EQ(second.request.commands_size(), 2);
  EXPECT_EQ(second.request.commands(1).writedata().crc64(), crc_of(bytes_of("world")));
  ASSERT_EQ(second.attachments.size(), 1u);
  EXPECT_EQ(carried(second.attachments[0]), bytes_of("world"));

  // Built with 256 slots and CRCs turned off, so the same write goes out with no crc64 field.
  NetworkFixture unchecked(256, /*crc_disabled=*/true);
  unchecked.transport->set_fallback(commit_answers);
  std::vector<UnconditionalTransactionBatch> again(1);
  again[0].transactions.push_back(write(5, 0, page_chain("hello")));
  ASSERT_TRUE(run(unchecked.network.commit_unconditional(again, 3)));
  EXPECT_FALSE(unchecked.transport->sent()[0].batch->at(0)->request.commands(0).writedata().has_crc64());
}

// The nonce `commit_answers` gives the request of batch `index` of a fresh network.
std::optional<vfs::JournalNonce> nonce_of(std::size_t index) {
  // Valid only when the network's first operation id is FIRST_OPERATION_ID and batches take ids in
  // order.
  return vfs::JournalNonce{1, network::FIRST_OPERATION_ID + index};
}

TEST(CommitUnconditional, FailsOnAnyAnswerThatIsNotOneJournalNoncePerBatch) {
  const struct {
    std::string name;
    std::function<NetworkOutcome(const RequestBatch&)> answer;
    std::string expected;
    std::vector<std::optional<vfs::JournalNonce>> committed;
  } cases[] = {
      {"missing nonce",
       [](const RequestBatch& batch) {
         // Every request gets a commit response that lacks a journal nonce.
         return answer_each(batch, [](auto&, Response& r) { r.mutable_commitresponse(); });
       },
       "ServerError(\"missing journal nonce for unconditional transaction\")",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"wrong kind",
       [](const RequestBatch& batch) { return answer_each(batch, [](auto&, Response&) {}); },
       "ServerError(\"expected CommitResponse for unconditional transaction\")",
       {std::nullopt, std::nullopt, std::nullopt}},
      // The requests around the failed one were committed all the same.
      {"a failed request",
       [](const RequestBatch& batch) {
         // Marks the second of three responses as `InvalidRequest`; the first and third keep their
         // nonces and are reported as committed.
         auto outcome = commit_answers(batch);
         std::get<Received<ResponseBatch>>(*outcome).messages[1].protobuf_message.set_status(
             file_protocol::InvalidRequest);
         return outcome;
       },
       "InvalidArguments",
       {nonce_of(0), std::nullopt, nonce_of(2)}},
      {"an answer short of one response",
       [](const RequestBatch& batch) {
         auto outcome = commit_answers(batch);
         // Drops the last response, so 3 requests get 2 answers and no request counts as
         // committed.
         std::get<Received<ResponseBatch>>(*outcome).messages.pop_back();
         return outcome;
       },
       "ServerError(\"Received unexpected number of responses to commit_unconditional request: 2\")",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"the sender's failure",
       [](const RequestBatch&) { return failed(NetworkError::internal_error("gone")); },
       "ServerError(\"Failed to send commit_unconditional request: InternalError(gone)\")",
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    NetworkFixture fixture;
    // Each case gets a fresh fixture, and its answer is scripted for the one frame this commit
    // sends.
    fixture.transport->script(test.answer);
    auto batches = metadata_batches(3);
    auto result = run(fixture.network.commit_unconditional(batches, 0));
    // The slots are handed back even when the commit fails.
    EXPECT_EQ(fixture.network.slot_pool()->free_slots().size(), 256u);
    EXPECT_FALSE(result);
    // Stops here when the call unexpectedly succeeded, since reading `error()` would then be
    // invalid.
    if (result) continue;
    EXPECT_EQ(debug(result.error().error), test.expected);
    EXPECT_EQ(result.error().committed, test.committed);
  }
}

TEST(CommitUnconditional, AFailedLaterFrameReportsTheNoncesOfTheEarlierOnes) {
  // Only two slots: batches 0 and 1 go in the first frame and batch 2 in a second one, which
  // fails.
  NetworkFixture fixture(2);
  // Scripted answers are used in order, one per frame: the first frame succeeds and the second
  // fails.
  fixture.transport->script(commit_answers);
  fixture.transport->script([](const RequestBatch&) { return failed(NetworkError::internal_error("gone")); });
  auto batches = metadata_batches(3);
  auto result = run(fixture.network.commit_unconditional(batches, 0));
  ASSERT_FALSE(result);
  ASSERT_EQ(fixture.transport->sent().size(), 2u);
  EXPECT_EQ(debug(result.error()),
            "CommitFailure { error: ServerError(\"Failed to send commit_unconditional request: "
            "InternalError(gone)\"), committed: [Some(" +
                debug(*nonce_of(0)) + "), Some(" + debug(*nonce_of(1)) + "), None] }");
}

// Batch i holds one write (one attachment) per length in `lengths[i]`.
std::vector<UnconditionalTransactionBatch> write_batches(
    const std::vector<std::vector<std::size_t>>& lengths) {
  // All writes target inode 5 at offset 0, with data of 'x' repeated to the given length.
  std::vector<UnconditionalTransactionBatch> batches(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    for (std::size_t length : lengths[i]) {
      batches[i].transactions.push_back(write(5, 0, page_chain(std::string(length, 'x'))));
    }
  }
  return batches;
}

std::size_t frame_size(const RequestBatch& batch) {
  // `check_batch_limits` gives the encoded frame size or an error; on error the expectation fails
  // and 0 is returned so the caller can go on.
  auto size = sollan_common::network::check_batch_limits(batch);
  EXPECT_TRUE(size) << debug(size.error());
  return size ? *size : 0;
}

TEST(CommitUnconditional, ACallAtTheFrameBoundsIsSentAndOneBeyondThemPanics) {
  using sollan_common::network::MAX_BATCH_MESSAGE_SIZE;
  // A first batch of 254 writes, the most one request carries, and a second batch of one large write,
  // sized so that both requests together fill exactly one frame.
  auto lengths = [](std::size_t last) {
    // 253 one-byte writes plus one 1 MiB write make 254 writes, the per-request maximum.
    std::vector<std::size_t> first(253, 1);
    first.push_back(1 << 20);
    return std::vector<std::vector<std::size_t>>{first, {last}};
  };
  // The trial sends the call with a 1 MiB last write, measures the frame, and grows the last write
  // by the room left; for example, a frame 500 bytes short makes `last` 1 MiB + 500.
  std::size_t last = 1 << 20;
  {
    // CRCs are off here as in every later run, so the trial builds the same commands as the runs
    // it sizes.
    NetworkFixture trial(256, /*crc_disabled=*/true);
    trial.transport->set_fallback(commit_answers);
    auto batches = write_batches(lengths(last));
    ASSERT_TRUE(run(trial.network.commit_unconditional(batches, 0)));
    last += MAX_BATCH_MESSAGE_SIZE - frame_size(*trial.transport->sent().at(0).batch);
  }

  // Together when the slots allow, one by one when they do not.
  for (std::uint64_t slots : {256, 1}) {
    SCOPED_TRACE(slots);
    NetworkFixture fixture(slots, /*crc_disabled=*/true);
    fixture.transport->set_fallback(commit_answers);
    auto batches = write_batches(lengths(last));
    auto nonces = run(fixture.network.commit_unconditional(batches, 0));
    EXPECT_TRUE(nonces);
    if (nonces) {
      EXPECT_EQ(nonces->size(), 2u);
    }
    const auto sent = fixture.transport->sent();
    EXPECT_EQ(sent.size(), slots == 1 ? 2u : 1u);
    if (slots != 1 && !sent.empty()) {
      EXPECT_EQ(frame_size(*sent[0].batch), MAX_BATCH_MESSAGE_SIZE);
    }
    for (const auto& frame : sent) EXPECT_LE(frame_size(*frame.batch), MAX_BATCH_MESSAGE_SIZE);
  }

  // Beyond the bounds nothing is sent, however few slots would have split the call.
  std::vector<std::size_t> too_many(255, 1);
  struct {
    std::string name;
    std::vector<UnconditionalTransactionBatch> batches;
  } beyond[] = {
      {"one byte more", write_batches(lengths(last + 1))},
      {"255 writes in a batch", write_batches({too_many})},
      {"more batches than a frame holds", metadata_batches(65536)},
  };
  for (auto& c : beyond) {
    SCOPED_TRACE(c.name);
    NetworkFixture fixture(256, /*crc_disabled=*/true);
    fixture.transport->set_fallback(commit_answers);
    // The call panics before anything is sent and leaves all 256 slots free.
    EXPECT_THROW(run(fixture.network.commit_unconditional(c.batches, 0)), sollan_common::Panic);
    EXPECT_TRUE(fixture.transport->sent().empty());
    EXPECT_EQ(fixture.network.slot_pool()->free_count(), 256u);
  }
}

TEST(CommitUnconditional, AFailedConversionEndsTheCommitBeforeItsGroupIsSent) {
  // Two slots split the three batches into groups {0, 1} and {2}; batch 2 fails to convert, so
  // only the first group is sent and its nonces are reported.
  NetworkFixture fixture(2);
  fixture.transport->set_fallback(commit_answers);
  auto batches = metadata_batches(3);
  batches[2].transactions[0] = {UnconditionalTransaction::Metadata{
      std::make_shared<FakeMetadata>(2, err::FileError::server_error("cannot convert"))}};
  auto result = run(fixture.network.commit_unconditional(batches, 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(debug(result.error().error), "ServerError(\"cannot convert\")");
  EXPECT_EQ(result.error().committed,
            (std::vector<std::optional<vfs::JournalNonce>>{nonce_of(0), nonce_of(1), std::nullopt}));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 1u);  // the first group of two went out
  EXPECT_EQ(sent[0].batch->size(), 2u);
}

}  // namespace
}  // namespace ostrel_client::service::client
