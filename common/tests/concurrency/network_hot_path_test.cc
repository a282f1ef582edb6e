// The request path of the multiplexing client under load, over real loopback sockets: requests queued
// together leave in one write, a small reply resumes its requester on the read task's thread before the
// read task reads on (a large one only after), and a client whose metrics go nowhere makes no metrics
// context at all.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <mutex>

#include "network_fixture.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"

namespace sollan_common::network::testing {
namespace {

using ostrel_test_support::Reply;
using ostrel_test_support::TestDataServer;
using Clock = std::chrono::steady_clock;
namespace fp = ::file_protocol;

// What the observed protocol saw of a client's connection.
struct Observations {
  std::mutex mutex;
  std::vector<std::size_t> frames_per_write;       // of the write task, not of the handshake
  std::size_t decodes_started = 0;                 // calls of `decode_from`
  std::map<std::uint64_t, std::size_t> decode_of;  // request id -> the call that decoded its answer
  bool hold_next_write = false;                    // the next write waits for `gate`
  async::Notify gate;
  std::size_t handler = 0;                  // the number of the handler the test's context runs
  std::vector<std::size_t> write_handlers;  // the handler of each write
};

// The client's encoder, counting the frames of each write and able to hold a write back.
class ObservedEncoder : public RawEncoder {
 public:
  explicit ObservedEncoder(std::shared_ptr<Observations> seen) : seen_(std::move(seen)) {}

  template <OutgoingAttachment A, class Proto>
  std::expected<Appended, NetworkError> append(NetworkRequestId id, const Batch<A, Proto>& batch) {
    auto appended = RawEncoder::append(id, batch);
    if (appended && *appended == Appended::Yes) ++frames_;
    return appended;
  }

  template <class Writer>
  asio::awaitable<std::expected<void, NetworkError>> write_buffered(const Endpoint& peer, Writer& writer) {
    bool hold = false;
    {
      std::lock_guard lock(seen_->mutex);
      seen_->frames_per_write.push_back(std::exchange(frames_, 0));
      seen_->write_handlers.push_back(seen_->handler);
      hold = std::exchange(seen_->hold_next_write, false);
    }
    if (hold) co_await async::wait(seen_->gate.notified());
    co_return co_await RawEncoder::write_buffered(peer, writer);
  }

 private:
  std::shared_ptr<Observations> seen_;
  std::size_t frames_ = 0;
};

// The client's decoder, recording which of its calls decoded the answer to each request.
class ObservedDecoder {
 public:
  using Frame = TestProtocol::Decoder::Frame;
  ObservedDecoder(TestProtocol::Decoder inner, std::shared_ptr<Observations> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}

  template <class Reader>
  asio::awaitable<std::expected<Frame, NetworkError>> decode_from(const Endpoint& peer, Reader& reader) {
    std::size_t call = 0;
    {
      std::lock_guard lock(seen_->mutex);
      call = ++seen_->decodes_started;
    }
    auto frame = co_await inner_.decode_from(peer, reader);
    if (frame) {
      std::lock_guard lock(seen_->mutex);
      seen_->decode_of[frame->request_id.value] = call;
    }
    co_return frame;
  }

 private:
  TestProtocol::Decoder inner_;
  std::shared_ptr<Observations> seen_;
};

class ObservedProtocol {
 public:
  using Encoder = ObservedEncoder;
  using Decoder = ObservedDecoder;
  explicit ObservedProtocol(std::shared_ptr<Observations> seen)
      : inner_(std::make_shared<ArenaBlockSource>(kArenaBlocks)), seen_(std::move(seen)) {}

  Encoder new_encoder() const { return Encoder(seen_); }
  Decoder new_decoder() const { return Decoder(inner_.new_decoder(), seen_); }
  const std::optional<context::ContextFactory>& contexts() const { return inner_.contexts(); }

 private:
  TestProtocol inner_;
  std::shared_ptr<Observations> seen_;
};

using ObservedClient = MultiplexingNetworkClient<ObservedProtocol, TestDelegate, TestBatch>;

// A client on a context that the test runs on its own thread, so it decides when anything progresses.
struct SingleThreadedClient {
  explicit SingleThreadedClient(const TestDataServer& server, std::uint64_t permits = 64)
      : delegate(std::make_shared<DelegateState>()),
        client(std::make_shared<ObservedProtocol>(seen), 1, permits, TestDelegate(delegate), std::nullopt) {
    delegate->addresses.insert_or_assign(0, endpoint_of(server));
  }

  // Starts a read of `length` bytes whose outcome lands in `outcomes[index]`; `after` runs as soon as it
  // resumes. The handler in which it was sent lands in `sent_in[index]`.
  void send(std::size_t index, std::function<void(const TestOutcome&)> after = {}, std::uint64_t length = 8,
            std::chrono::milliseconds time_limit = 5s) {
    outcomes.resize(std::max(outcomes.size(), index + 1));
    sent_in.resize(outcomes.size());
    asio::co_spawn(io, request(index, length, std::move(after), time_limit), asio::detached);
  }

  asio::awaitable<void> request(std::size_t index, std::uint64_t length,
                                std::function<void(const TestOutcome&)> after,
                                std::chrono::milliseconds time_limit) {
    sent_in[index] = seen->handler;
    auto outcome = co_await client.send_request(NetworkLocationId{0}, read_batch(index, length),
                                                context::Deadline::after(time_limit));
    if (after) after(outcome);
    outcomes[index] = std::move(outcome);
  }

  // Runs the context one handler at a time, each with its number in `seen->handler`, until `done` holds,
  // for at most five seconds.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = Clock::now() + 5s;
    while (!done()) {
      if (Clock::now() > give_up) return false;
      {
        std::lock_guard lock(seen->mutex);
        ++seen->handler;
      }
      io.restart();
      io.run_one_for(2ms);
    }
    return true;
  }

  bool all_answered() const {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& outcome) { return outcome.has_value(); });
  }

  asio::io_context io;
  std::shared_ptr<Observations> seen = std::make_shared<Observations>();
  std::shared_ptr<DelegateState> delegate;
  ObservedClient client;
  std::vector<std::optional<TestOutcome>> outcomes;
  std::vector<std::size_t> sent_in;
};

TEST(ConnectionUnderLoad, RequestsQueuedTogetherLeaveInOneWrite) {
  TestDataServer server;
  SingleThreadedClient fixture(server);
  fixture.seen->hold_next_write = true;
  fixture.send(0);
  ASSERT_TRUE(fixture.run_until([&] {
    std::lock_guard lock(fixture.seen->mutex);
    return fixture.seen->frames_per_write.size() == 1;
  }));

  // Queued while the first write is held back; nothing else runs meanwhile.
  constexpr std::size_t kQueued = 10;
  for (std::size_t i = 1; i <= kQueued; ++i) fixture.send(i);
  fixture.io.restart();
  fixture.io.poll();
  fixture.seen->gate.notify_one();
  ASSERT_TRUE(fixture.run_until([&] { return fixture.all_answered(); }));

  {
    std::lock_guard lock(fixture.seen->mutex);
    EXPECT_EQ(fixture.seen->frames_per_write, (std::vector<std::size_t>{1, kQueued}));
  }
  for (std::size_t i = 0; i <= kQueued; ++i) {
    EXPECT_EQ(received(*fixture.outcomes[i]).messages.at(0).protobuf_message.operation_id(), i);
  }
  EXPECT_EQ(server.requests().size(), kQueued + 1);
}

// A request alone in flight wakes the writer on its own thread: it is written in the handler that sent it,
// without waiting for another turn of the context. One sent while another is pending is left for the writer
// to take with whatever else is queued by then.
TEST(ConnectionUnderLoad, ARequestAloneInFlightIsWrittenInTheHandlerThatSentIt) {
  TestDataServer server;
  SingleThreadedClient fixture(server);
  fixture.send(0);  // opens the connection, so that the requests below share it
  ASSERT_TRUE(fixture.run_until([&] { return fixture.all_answered(); }));
  auto last_write = [&] {
    std::lock_guard lock(fixture.seen->mutex);
    return fixture.seen->write_handlers.back();
  };
  auto writes = [&] {
    std::lock_guard lock(fixture.seen->mutex);
    return fixture.seen->write_handlers.size();
  };

  fp::ResponseOperation held;
  held.set_operation_id(1);
  server.enqueue(Reply::answer(held).held());
  fixture.send(1);
  ASSERT_TRUE(fixture.run_until([&] { return writes() == 2; }));
  EXPECT_EQ(last_write(), fixture.sent_in[1]);

  fixture.send(2);  // request 1 is still pending
  ASSERT_TRUE(fixture.run_until([&] { return writes() == 3; }));
  EXPECT_GT(last_write(), fixture.sent_in[2]);

  ASSERT_TRUE(fixture.run_until([&] { return server.held() == 1; }));
  server.release_all();
  ASSERT_TRUE(fixture.run_until([&] { return fixture.all_answered(); }));
  for (std::size_t i = 0; i <= 2; ++i) {
    EXPECT_EQ(received(*fixture.outcomes[i]).messages.at(0).protobuf_message.operation_id(), i);
  }
}

// A request that finds the write queue full waits for room until its deadline and is then answered
// `Unanswered`, never written; those queued before it go out once the writer moves on.
TEST(ConnectionUnderLoad, ARequestThatFindsTheWriteQueueFullIsUnansweredAtItsDeadline) {
  TestDataServer server;
  SingleThreadedClient fixture(server, kWriteQueueCapacity + 2);
  fixture.seen->hold_next_write = true;
  fixture.send(0);
  ASSERT_TRUE(fixture.run_until([&] {
    std::lock_guard lock(fixture.seen->mutex);
    return fixture.seen->frames_per_write.size() == 1;
  }));

  // The writer is held: these fill the queue, and the last finds no room.
  for (std::size_t i = 1; i <= kWriteQueueCapacity; ++i) fixture.send(i);
  const std::size_t late = kWriteQueueCapacity + 1;
  fixture.send(late, {}, 8, 50ms);
  ASSERT_TRUE(fixture.run_until([&] { return fixture.outcomes[late].has_value(); }));
  const TestOutcome& outcome = *fixture.outcomes[late];
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<Unanswered>(*outcome));

  fixture.seen->gate.notify_one();
  ASSERT_TRUE(fixture.run_until([&] { return fixture.all_answered(); }));
  for (std::size_t i = 0; i < late; ++i) {
    EXPECT_EQ(received(*fixture.outcomes[i]).messages.at(0).protobuf_message.operation_id(), i);
  }
  EXPECT_EQ(server.requests().size(), late);
}

// An answer that arrives alone: the read task hands a small one to its requester itself, so the requester
// runs before the read task has started reading the next frame and queues its next request without waking
// another thread. A large answer's requester runs only once the read task has gone on to the next frame.
TEST(ConnectionUnderLoad, ASmallReplyResumesItsRequesterBeforeTheReadTaskReadsOnALargeOneAfter) {
  struct Case {
    std::uint64_t length;
    bool resumed_before_reading_on;
  };
  for (const Case& c : {Case{8, true}, Case{kLargeAnswerBytes - 1, true}, Case{kLargeAnswerBytes, false}}) {
    SCOPED_TRACE(c.length);
    TestDataServer server;
    SingleThreadedClient fixture(server);
    fixture.send(0);  // opens the connection, so that the requests below share it
    bool answered = fixture.run_until([&] { return fixture.all_answered(); });
    EXPECT_TRUE(answered) << "the first request";
    if (!answered) continue;
    constexpr std::size_t kRequests = 4;
    std::vector<std::pair<std::size_t, std::size_t>> resumed;  // decode calls started then, the answer's
    for (std::size_t i = 1; i <= kRequests && answered; ++i) {
      auto note = [&](const TestOutcome& outcome) {
        std::lock_guard lock(fixture.seen->mutex);
        resumed.emplace_back(fixture.seen->decodes_started,
                             fixture.seen->decode_of.at(received(outcome).request_id.value));
      };
      fixture.send(i, note, c.length);
      answered = fixture.run_until([&] { return fixture.all_answered(); });
      EXPECT_TRUE(answered) << "request " << i;
    }
    if (!answered) continue;
    EXPECT_EQ(resumed.size(), kRequests);
    for (const auto& [started, answered_by] : resumed) {
      EXPECT_EQ(started == answered_by, c.resumed_before_reading_on);
    }
  }
}

// Small answers read together: each resumes its requester on the read task's thread before the next frame
// is decoded, as an answer that arrives alone does: no thread hop for any of them.
TEST(ConnectionUnderLoad, SmallRepliesReadTogetherEachResumeTheirRequesterBeforeTheNextDecode) {
  std::vector<std::uint64_t> unanswered;  // the server's thread only; outlives the server
  TestDataServer server;
  SingleThreadedClient fixture(server);
  fixture.send(0);  // opens the connection, so that the requests below share it
  ASSERT_TRUE(fixture.run_until([&] { return fixture.all_answered(); }));

  // The server answers the last request with the frames of all of them, in one write.
  constexpr std::size_t kTogether = 3;
  server.set_handler([&](const ostrel_test_support::DataRequest& request) {
    unanswered.push_back(request.frame.request_id);
    if (unanswered.size() < kTogether) return Reply::silence();
    std::string frames;
    for (const std::uint64_t id : unanswered) {
      const ostrel_test_support::Frame frame{
          id, {ostrel_test_support::response_message(fp::ResponseOperation{})}};
      frames += ostrel_test_support::encode_frame(frame);
    }
    return Reply::bytes(std::move(frames));
  });
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> resumed;  // by index: as in the test above
  for (std::size_t i = 1; i <= kTogether; ++i) {
    auto note = [&, i](const TestOutcome& outcome) {
      std::lock_guard lock(fixture.seen->mutex);
      resumed[i] = {fixture.seen->decodes_started,
                    fixture.seen->decode_of.at(received(outcome).request_id.value)};
    };
    fixture.send(i, note);
  }
  ASSERT_TRUE(fixture.run_until([&] { return fixture.all_answered(); }));

  ASSERT_EQ(resumed.size(), kTogether);
  for (const auto& [index, decodes] : resumed) {
    SCOPED_TRACE(index);
    const auto& [started, answered_by] = decodes;
    EXPECT_EQ(started, answered_by);
  }
  // The answers came in one read and went out in request order.
  EXPECT_EQ(resumed.at(2).second, resumed.at(1).second + 1);
  EXPECT_EQ(resumed.at(3).second, resumed.at(2).second + 1);
}

// The time of a context: every metrics context made reads it once at least.
class CountingClock final : public context::Clock {
 public:
  Instant now() const override {
    reads.fetch_add(1);
    return std::chrono::steady_clock::now();
  }
  mutable std::atomic<std::size_t> reads = 0;
};

// Without a statsd client, requests, answers with attachments, the time-out sweep and late answers make
// no metrics context (no tags, no request id, no clock read).
TEST(ConnectionUnderLoad, MetricsSentNowhereMakeNoContext) {
  const auto clock = std::make_shared<CountingClock>();
  auto tags = context::InstanceTags::create("svc", "hst", "st.pr.re.ce");
  ASSERT_TRUE(tags);
  auto factory = context::ContextFactory::create(std::nullopt, std::nullopt, *tags, clock);
  ASSERT_TRUE(factory);
  TestDataServer server;
  ConnectionSettings settings;
  settings.idle_wake = 10ms;
  ClientFixture fixture(std::nullopt, nullptr, settings, 64, *factory);
  fixture.set_address(0, endpoint_of(server));
  for (std::uint64_t i = 0; i < 8; ++i) {
    const auto outcome = fixture.send(0, read_batch(i, 4096));
    EXPECT_EQ(received(outcome).messages.at(0).attachments->get_owned(0).get().size(), 4096u);
  }
  server.enqueue(Reply::answer(fp::ResponseOperation{}).held());
  const auto late = fixture.send(0, read_batch(9), 50ms);
  ASSERT_TRUE(late && std::holds_alternative<Unanswered>(*late));
  server.release_all();
  ASSERT_TRUE(fixture.delegate_state->wait_for_unknown(1));
  EXPECT_EQ(clock->reads.load(), 0u);
}

}  // namespace
}  // namespace sollan_common::network::testing
