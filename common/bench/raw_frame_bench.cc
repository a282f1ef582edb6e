// Encoding and decoding one frame of 64 messages carrying 1 MiB of attachments, next to memcpy of the same
// number of bytes in the same run. Encoding reads the attachments from plain vectors, and from chains over
// page snapshots as a commit sends them; decoding runs the frame decoder alone with memory made once, and
// the whole decoder reading the frame from a stream with memory from a pool or from the client's arena.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sollan_common/bytes/cow.h"
#include "sollan_common/network/raw.h"

namespace {

namespace asio = boost::asio;
using namespace sollan_common::network;
namespace bytes = sollan_common::bytes;
namespace fp = sollan_common::proto::file_protocol;

struct VectorAttachment {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint64_t length() const { return data->size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::memcpy(destination.data(), data->data(), data->size());
  }
};

using Page = bytes::SnapshottedCowBuffer;
using ChainAttachment = Attachment<Page>;

// A view of memory made once, as the arena keeps what it lends.
struct MemoryBlock {
  std::span<std::uint8_t> memory;
  std::span<std::uint8_t> bytes() { return memory; }
};

// Memory for the attachments of one frame, made once.
class Pool {
 public:
  Pool() : memory_(MAX_BATCH_MESSAGE_SIZE) {}
  std::vector<MemoryBlock> lend(const std::vector<std::size_t>& sizes) {
    std::vector<MemoryBlock> blocks;
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
      blocks.push_back(MemoryBlock{std::span(memory_).subspan(at, size)});
      at += size;
    }
    return blocks;
  }

 private:
  std::vector<std::uint8_t> memory_;
};

constexpr int kMessages = 64;
constexpr std::size_t kAttachmentBytes = 1024 * 1024 / kMessages;

// 64 write commands of 16 KiB each, as a commit would send them; `attachment` makes the i-th data.
template <class A, class MakeAttachment>
Batch<A> make_batch(MakeAttachment attachment) {
  Batch<A> batch;
  for (int i = 0; i < kMessages; ++i) {
    auto message = std::make_shared<Message<A>>();
    message->request.set_operation_id(1000 + i);
    message->request.set_slot_id(i);
    auto& write = *message->request.add_commands()->mutable_writedata();
    write.mutable_inode_location()->set_inode_id(42);
    write.set_offset(static_cast<std::uint64_t>(i) * kAttachmentBytes);
    write.set_data_len(kAttachmentBytes);
    write.set_new_file_size(1 << 20);
    write.set_prepend_zeroes(0);
    write.set_crc64(0x1234567890ABCDEFull);
    message->attachments.push_back(attachment(i));
    batch.push_back(message);
  }
  return batch;
}

// Distinct source bytes per message, so the encoder reads as much memory as memcpy does.
Batch<VectorAttachment> vector_batch() {
  return make_batch<VectorAttachment>([](int i) {
    return VectorAttachment{
        std::make_shared<const std::vector<std::uint8_t>>(kAttachmentBytes, static_cast<std::uint8_t>(i))};
  });
}

// Each attachment a view of a snapshot of its own 16 KiB page.
Batch<ChainAttachment> snapshot_batch() {
  return make_batch<ChainAttachment>([](int i) {
    auto page = std::make_shared<bytes::CowBuffer>(bytes::OwnedSparseBuffer(kAttachmentBytes));
    page->write_over(0, std::vector<std::uint8_t>(kAttachmentBytes, static_cast<std::uint8_t>(i)));
    auto snapshot = std::make_shared<const Page>(page->snapshot());
    return ChainAttachment(
        bytes::ChainBuffer<Page>::with_buffer(bytes::BufferView<Page>(0, kAttachmentBytes, snapshot)));
  });
}

std::vector<std::uint8_t> encoded_frame() {
  RawEncoder encoder;
  const auto frame = *encoder.encode_into_buffer(NetworkRequestId{1}, vector_batch());
  return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

template <class A>
void encode(benchmark::State& state, const Batch<A>& batch) {
  RawEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encoder.encode_into_buffer(NetworkRequestId{1}, batch);
    benchmark::DoNotOptimize(frame->data());
    bytes = frame->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeFrame(benchmark::State& state) {
  encode(state, vector_batch());
}
BENCHMARK(BM_EncodeFrame);

void BM_EncodeFrameFromPageSnapshots(benchmark::State& state) {
  encode(state, snapshot_batch());
}
BENCHMARK(BM_EncodeFrameFromPageSnapshots);

void BM_DecodeFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = encoded_frame();
  Pool pool;
  for (auto _ : state) {
    FrameDecoder<fp::RequestOperation, MemoryBlock> decoder;
    std::size_t consumed = 0;
    while (*decoder.advance(frame, consumed) == DecodeResult::NeedsMemory) {
      decoder.provide_memory(pool.lend(decoder.memory_needed()));
    }
    auto decoded = decoder.take();
    benchmark::DoNotOptimize(decoded.messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrame);

// A stream that hands out the same frame again each time it is rewound.
class FrameReader {
 public:
  using executor_type = asio::io_context::executor_type;
  FrameReader(asio::io_context& io, const std::vector<std::uint8_t>& frame)
      : executor_(io.get_executor()), frame_(frame) {}
  executor_type get_executor() { return executor_; }
  void rewind() { position_ = 0; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const std::size_t count =
        asio::buffer_copy(buffers, asio::buffer(frame_.data() + position_, frame_.size() - position_));
    position_ += count;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, count](auto handler) {
          asio::post(executor_, [handler = std::move(handler), count]() mutable {
            std::move(handler)(boost::system::error_code(), count);
          });
        },
        token);
  }

 private:
  executor_type executor_;
  const std::vector<std::uint8_t>& frame_;
  std::size_t position_ = 0;
};

// Memory lent from a pool made once, without the arena's bookkeeping.
class PooledBlocks {
 public:
  using Block = MemoryBlock;
  asio::awaitable<std::expected<std::vector<Block>, NetworkError>> allocate(std::vector<std::size_t> sizes) {
    co_return pool_.lend(sizes);
  }

 private:
  Pool pool_;
};

template <class Source>
void decode_from_stream(benchmark::State& state, std::shared_ptr<Source> blocks) {
  const std::vector<std::uint8_t> frame = encoded_frame();
  asio::io_context io;
  FrameReader reader(io, frame);
  RawDecoder<fp::RequestOperation, Source> decoder(blocks);
  const asio::ip::tcp::endpoint peer;
  for (auto _ : state) {
    reader.rewind();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto decoded = co_await decoder.decode_from(peer, reader);
          benchmark::DoNotOptimize(decoded->messages.data());
        },
        asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_DecodeFrameFromStream(benchmark::State& state) {
  decode_from_stream(state, std::make_shared<PooledBlocks>());
}
BENCHMARK(BM_DecodeFrameFromStream);

void BM_DecodeFrameFromStreamWithArena(benchmark::State& state) {
  decode_from_stream(state, std::make_shared<ArenaBlockSource>(100));
}
BENCHMARK(BM_DecodeFrameFromStreamWithArena);

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::size_t size = encoded_frame().size();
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
