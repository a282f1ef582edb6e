/*
 * Turns a batch of unconditional transactions into one commit request and reads the commit's
 * answer. build_commit_request walks the batch in order. It emits a WriteData command for each
 * data write, with an optional CRC64 of its payload, and the wire form of each metadata
 * transaction. It also moves the write payloads out of the batch into the message's attachments.
 * CommitFrameBudget checks that the request groups of a commit fit in one network frame and panics
 * when they do not, while read_commit_result extracts the journal nonce from the reply; the
 * debug_fmt overloads render these types for logs.
 */
#include "ostrel_client/service/client/commit.h"

#include <fmt/format.h>

#include "sollan_common/bytes/sparse.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::service::client {

namespace debug = sollan_common::debug;

void debug_fmt(std::string& out, const SerializableWriteFileData& command) {
  debug::StructWriter(out, "SerializableWriteFileData")
      .field("inode_id", command.inode_id)
      .field("offset", command.offset)
      .field("new_file_size", command.new_file_size)
      .field("prepend_zeroes", command.prepend_zeroes)
      .field("data_len", command.data_len)
      .finish();
}

namespace {

// The entry reference as the cache prints it.
struct EntryRefForm {
  const std::shared_ptr<CacheEntryRef>& reference;
  // Prints the referenced entry through its own debug_fmt, or "None" when the pointer is null.
  friend void debug_fmt(std::string& out, const EntryRefForm& form) {
    if (form.reference) {
      form.reference->debug_fmt(out);
    } else {
      out.append("None");
    }
  }
};

}  // namespace

void debug_fmt(std::string& out, const UnconditionalTransaction& transaction) {
  if (const auto* data = std::get_if<UnconditionalTransaction::Data>(&transaction.value)) {
    debug::StructWriter(out, "Data")
        .field("inode_ref", EntryRefForm{data->inode_ref})
        .field("nonce", data->nonce)
        .field("file_range_to_clean", data->file_range_to_clean)
        .field("command", data->command)
        .field("attachment", data->attachment)
        .finish();
    return;
  }
  // Anything that is not Data is read as Metadata. A null transaction prints as Metadata().
  const auto& metadata = std::get<UnconditionalTransaction::Metadata>(transaction.value);
  out.append("Metadata(");
  if (metadata.transaction) metadata.transaction->debug_fmt(out);
  out.push_back(')');
}

void debug_fmt(std::string& out, const UnconditionalTransactionBatch& batch) {
  debug::StructWriter(out, "UnconditionalTransactionBatch")
      .field("transactions", batch.transactions)
      .finish();
}

// Computes CRC64 over the chain laid out from offset 0, with gaps filled by zeros. Entries at
// offset 0 of length 4 and at offset 10 of length 2 feed 4 data bytes, then 6 zeros, then 2 data
// bytes. Entries must come in increasing offset order without overlap, since offset - cursor is
// unsigned. Nothing is added after the last entry's end.
std::uint64_t crc_chain_buffer(const DataChain& chain) {
  sollan_common::bytes::Crc64Accumulator crc;
  std::uint64_t cursor = 0;
  for (const auto& entry : chain.items()) {
    sollan_common::bytes::write_zeros(entry.offset - cursor, crc);
    entry.item.write_into(sollan_common::bytes::Range<>(0, entry.item.len()), crc);
    cursor = entry.end();
  }
  return crc.value();
}

boost::asio::awaitable<std::expected<RequestMessage, err::FileError>> build_commit_request(
    UnconditionalTransactionBatch& batch, std::uint64_t operation_id, std::uint32_t slot, WriteCrc write_crc) {
  RequestMessage message;
  file_protocol::RequestOperation& request = message.request;
  request.set_operation_id(operation_id);
  request.set_slot_id(slot);
  request.mutable_commands()->Reserve(static_cast<int>(batch.transactions.size()));
  for (UnconditionalTransaction& transaction : batch.transactions) {
    // Each Data transaction becomes one WriteData command, and the attachment order in the message
    // follows the order of these commands.
    if (auto* data = std::get_if<UnconditionalTransaction::Data>(&transaction.value)) {
      const SerializableWriteFileData& command = data->command;
      std::optional<std::uint64_t> crc;
      // The CRC is taken before the attachment is moved out below. A write with no attachment
      // never gets a CRC.
      if (write_crc == WriteCrc::Send && data->attachment) crc = crc_chain_buffer(*data->attachment);
      OSTREL_LOG_TRACE("ostrel_client::operations::write",
                       "Converting WriteFileData command for inode_id={}, offset={}, data_len={}, prepend_zeroes={}",
                       debug::dbg(command.inode_id), command.offset, command.data_len, command.prepend_zeroes);
      file_protocol::WriteData& write = *request.add_commands()->mutable_writedata();
      write.mutable_inode_location()->set_inode_id(command.inode_id.value);
      write.set_offset(command.offset.value);
      write.set_data_len(command.data_len);
      write.set_new_file_size(command.new_file_size);
      write.set_prepend_zeroes(command.prepend_zeroes);
      if (crc) write.set_crc64(*crc);
      // Moving the payload out and resetting the optional leaves the batch without it. A second
      // call on the same batch therefore sends these writes with no attachment.
      if (data->attachment) {
        message.attachments.emplace_back(std::move(*data->attachment));
        data->attachment.reset();
      }
      continue;
    }
    auto& metadata = std::get<UnconditionalTransaction::Metadata>(transaction.value);
    // An error here ends the whole request, and the attachments of writes before it have already
    // left the batch.
    auto command = co_await metadata.transaction->into_wire();
    if (!command) co_return std::unexpected(std::move(command.error()));
    *request.add_commands() = std::move(*command);
  }
  co_return message;
}

void debug_fmt(std::string& out, const CommitFailure& failure) {
  debug::StructWriter(out, "CommitFailure")
      .field("error", failure.error)
      .field("committed", failure.committed)
      .finish();
}

// Starts the running size at one frame header. The batch count is checked up front against the
// per-frame message limit.
CommitFrameBudget::CommitFrameBudget(std::size_t batches)
    : batches_(batches), frame_size_(sollan_common::network::FRAME_HEADER_SIZE) {
  if (batches > sollan_common::network::MAX_MESSAGES_PER_FRAME) {
    sollan_common::panic("commit of {} batches breaks the frame limits: more than {} messages", batches,
                         sollan_common::network::MAX_MESSAGES_PER_FRAME);
  }
}

void CommitFrameBudget::count(const RequestBatch& group) {
  using namespace sollan_common::network;
  auto size = check_batch_limits(group);
  if (!size) sollan_common::panic("commit group breaks the frame limits: {}", size.error().text());
  // Each group's size is counted without its header, so the total carries a single header. Groups
  // of sizes a and b give FRAME_HEADER_SIZE + (a - FRAME_HEADER_SIZE) + (b - FRAME_HEADER_SIZE).
  frame_size_ += *size - FRAME_HEADER_SIZE;
  if (frame_size_ > MAX_BATCH_MESSAGE_SIZE) {
    sollan_common::panic("commit of {} batches breaks the frame limits: {} bytes as one frame, more than {}",
                         batches_, frame_size_, MAX_BATCH_MESSAGE_SIZE);
  }
}

// Transport errors pass through unchanged. A success must be a CommitResponse carrying a journal
// nonce, or it becomes a server error.
std::expected<vfs::JournalNonce, err::FileError> read_commit_result(OperationResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  const file_protocol::ResponseOperation& response = result->response;
  if (response.response_data_case() != file_protocol::ResponseOperation::kCommitResponse) {
    return std::unexpected(
        err::FileError::server_error("expected CommitResponse for unconditional transaction"));
  }
  if (!response.commitresponse().has_journal_nonce()) {
    return std::unexpected(
        err::FileError::server_error("missing journal nonce for unconditional transaction"));
  }
  const auto& nonce = response.commitresponse().journal_nonce();
  return vfs::JournalNonce{nonce.epoch(), nonce.nonce()};
}

}  // namespace ostrel_client::service::client
