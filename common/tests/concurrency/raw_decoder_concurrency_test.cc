/*
 * A stress test for RawDecoder memory reuse. Four connections each stream 20 encoded frames over a
 * local socket pair, and each is decoded by a coroutine on a shared Runtime whose decoders draw
 * attachment memory from one ArenaBlockSource. Every decoded attachment is checked and released on
 * a separate thread pool, so memory comes back from threads other than the decoders'. The test
 * finally allocates both arena blocks to show that nothing decoded kept memory after being
 * dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sollan_common/network/raw.h"
#include "sollan_common/runtime.h"

namespace sollan_common::network {
namespace {

namespace asio = boost::asio;
namespace fp = proto::file_protocol;
using namespace std::chrono_literals;

// An attachment type for the encoder: `length` reports the byte count, and `copy_to` copies that
// many bytes into a destination that must hold at least that much.
struct TextAttachment {
  std::string data;
  std::uint64_t length() const { return data.size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::memcpy(destination.data(), data.data(), data.size());
  }
};

// Each takes 1 MiB of the arena: four fit in its 4 MiB at once.
std::string payload(int connection, int frame) {
  // The prefix names the connection and the frame, and the fill letter depends on their sum modulo
  // 26, so any two frames of one connection differ. For example, connection 1, frame 2 fills with
  // 'd'.
  std::string text = "connection " + std::to_string(connection) + " frame " + std::to_string(frame) + ":";
  text.resize(600 * 1024, static_cast<char>('a' + (connection + frame) % 26));
  return text;
}

// Encodes `count` frames, each with request id and operation id equal to its index and carrying
// one attachment, concatenated into one byte stream in order.
std::vector<std::uint8_t> frames_for(int connection, int count) {
  std::vector<std::uint8_t> out;
  RawEncoder encoder;
  for (int frame = 0; frame < count; ++frame) {
    auto message = std::make_shared<Message<TextAttachment, fp::ResponseOperation>>();
    message->request.set_operation_id(static_cast<std::uint64_t>(frame));
    message->attachments.push_back({payload(connection, frame)});
    auto encoded = encoder.encode_into_buffer(NetworkRequestId{static_cast<std::uint64_t>(frame)},
                                              Batch<TextAttachment, fp::ResponseOperation>{message});
    out.insert(out.end(), encoded->begin(), encoded->end());
  }
  return out;
}

// Decoders on several workers share an arena of two blocks, and hand every decoded attachment to threads of
// their own that check it and drop it. Decoders that wait for memory are woken by those drops; every frame
// must arrive with its own bytes, and in the end the whole arena is free again.
TEST(RawDecoderConcurrency, AttachmentsDroppedOnOtherThreadsWakeWaitingDecoders) {
  constexpr int connections = 4;
  constexpr int frames = 20;
  runtime::Runtime runtime(4);
  asio::thread_pool droppers(2);
  const auto blocks = std::make_shared<ArenaBlockSource>(2);
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("10.0.0.1"), 7000);
  std::atomic<int> checked = 0;
  std::atomic<int> wrong = 0;

  std::vector<std::future<void>> readers;
  std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> writers;
  std::vector<std::thread> writing;
  for (int connection = 0; connection < connections; ++connection) {
    // The reader socket is a shared_ptr captured by value so it outlives the loop iteration that
    // created it.
    auto reader = std::make_shared<asio::local::stream_protocol::socket>(runtime.get_executor());
    writers.push_back(std::make_unique<asio::local::stream_protocol::socket>(runtime.get_executor()));
    asio::local::connect_pair(*reader, *writers.back());
    // The writers vector stores unique_ptrs, so the raw pointer handed to each thread stays valid
    // when the vector grows. The frame bytes are built here on the test thread, before the writing
    // thread starts.
    writing.emplace_back([writer = writers.back().get(), bytes = frames_for(connection, frames)] {
      asio::write(*writer, asio::buffer(bytes));
    });
    readers.push_back(asio::co_spawn(
        runtime.get_executor(),
        [&, reader, connection]() -> asio::awaitable<void> {
          RawDecoder<fp::ResponseOperation, ArenaBlockSource> decoder(blocks);
          for (int frame = 0; frame < frames; ++frame) {
            auto decoded = co_await decoder.decode_from(peer, *reader);
            // A missing frame, or one with an unexpected request id, means a frame was lost or
            // reordered, and this connection stops reading.
            if (!decoded || decoded->request_id.value != static_cast<std::uint64_t>(frame)) {
              ++wrong;
              co_return;
            }
            // The owned attachment keeps its arena memory alive until the dropper task holding it
            // is destroyed.
            ArcAttachment<ArenaBlock> attachment = decoded->messages.at(0).attachments->get_owned(0);
            asio::post(droppers,
                       [&, attachment = std::move(attachment), expected = payload(connection, frame)] {
                         const auto bytes = attachment.get();
                         if (std::string(bytes.begin(), bytes.end()) != expected) ++wrong;
                         ++checked;
                       });
          }
        },
        asio::use_future));
  }
  for (auto& reader : readers) {
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    // get rethrows any exception the reader coroutine ended with.
    reader.get();
  }
  for (auto& thread : writing) thread.join();
  // Joining the pool waits for every check to run and for every attachment to be released, so the
  // counters are final.
  droppers.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(checked.load(), connections * frames);

  // Both blocks can be allocated only if every attachment gave its memory back. If any block were
  // still held, this would wait and the 5 second bound would fail.
  auto both = asio::co_spawn(
      runtime.get_executor(),
      [&]() -> asio::awaitable<void> {
        ArenaBlock first = co_await blocks->allocate_one();
        ArenaBlock second = co_await blocks->allocate_one();
      },
      asio::use_future);
  EXPECT_EQ(both.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace sollan_common::network
