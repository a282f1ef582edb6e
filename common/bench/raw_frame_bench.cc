// Encoding and decoding one frame of 64 messages carrying 1 MiB of attachments, next to memcpy of the same
// number of bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sollan_common/network/raw.h"

namespace {

using namespace sollan_common::network;
namespace fp = sollan_common::proto::file_protocol;

struct Attachment {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint64_t length() const { return data->size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::memcpy(destination.data(), data->data(), data->size());
  }
};

struct Block {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(MAX_ITEM_SIZE);
  std::span<std::uint8_t> bytes() { return memory; }
};

constexpr int kMessages = 64;
constexpr std::size_t kAttachmentBytes = 1024 * 1024 / kMessages;

// 64 write commands of 16 KiB each, as a commit would send them.
Batch<Attachment> make_batch() {
  Batch<Attachment> batch;
  for (int i = 0; i < kMessages; ++i) {
    // Distinct source bytes per message, so the encoder reads as much memory as memcpy does.
    auto data =
        std::make_shared<const std::vector<std::uint8_t>>(kAttachmentBytes, static_cast<std::uint8_t>(i));
    auto message = std::make_shared<Message<Attachment>>();
    message->request.set_operation_id(1000 + i);
    message->request.set_slot_id(i);
    auto& write = *message->request.add_commands()->mutable_writedata();
    write.mutable_inode_location()->set_inode_id(42);
    write.set_offset(static_cast<std::uint64_t>(i) * kAttachmentBytes);
    write.set_data_len(kAttachmentBytes);
    write.set_new_file_size(1 << 20);
    write.set_prepend_zeroes(0);
    write.set_crc64(0x1234567890ABCDEFull);
    message->attachments.push_back({data});
    batch.push_back(message);
  }
  return batch;
}

void BM_EncodeFrame(benchmark::State& state) {
  const Batch<Attachment> batch = make_batch();
  RawEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encoder.encode_into_buffer(NetworkRequestId{1}, batch);
    benchmark::DoNotOptimize(frame->data());
    bytes = frame->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeFrame(benchmark::State& state) {
  const Batch<Attachment> batch = make_batch();
  RawEncoder encoder;
  const auto encoded = *encoder.encode_into_buffer(NetworkRequestId{1}, batch);
  const std::vector<std::uint8_t> frame(encoded.begin(), encoded.end());
  // Blocks are made once, as the arena makes them; each iteration takes them back from the decoded frame.
  std::vector<std::shared_ptr<Block>> blocks;
  for (int i = 0; i < kMessages; ++i) blocks.push_back(std::make_shared<Block>());
  for (auto _ : state) {
    FrameDecoder<fp::RequestOperation, Block> decoder;
    std::size_t consumed = 0;
    std::size_t next_block = 0;
    while (*decoder.advance(frame, consumed) == DecodeResult::NeedsBlock) {
      decoder.provide_block(blocks[next_block++]);
    }
    auto decoded = decoder.take();
    benchmark::DoNotOptimize(decoded.messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrame);

void BM_MemcpySameBytes(benchmark::State& state) {
  const Batch<Attachment> batch = make_batch();
  RawEncoder encoder;
  const std::size_t size = encoder.encode_into_buffer(NetworkRequestId{1}, batch)->size();
  std::vector<std::uint8_t> source(size, 1), destination(size);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), size);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
