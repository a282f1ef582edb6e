// The multiplexing client against the test data server on loopback, beside a plain socket pair moving the
// same bytes in the same run: 1 MiB answers to 16 concurrent requesters over one connection, and small
// round trips at concurrency 1 and 64. Round trips are timed inside the runtime, as its callers see them,
// beside an asynchronous ping-pong (1) or pipeline (64) on the same kind of runtime; `per_round_trip` is
// the time of one.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "../tests/concurrency/network_fixture.h"

namespace {

using namespace sollan_common::network;
using namespace sollan_common::network::testing;
using boost::asio::ip::tcp;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kRoundTripsPerRequester = 64;

// A server thread that answers every request of `request_size` bytes with `answer_size` bytes.
class RawServer {
 public:
  RawServer(std::size_t request_size, std::size_t answer_size)
      : acceptor_(context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, request_size, answer_size] {
          tcp::socket socket = acceptor_.accept();
          socket.set_option(tcp::no_delay(true));
          std::string request(request_size, '\0');
          const std::string answer(answer_size, 'x');
          boost::system::error_code error;
          while (boost::asio::read(socket, boost::asio::buffer(request), error), !error) {
            boost::asio::write(socket, boost::asio::buffer(answer), error);
          }
        }) {}
  ~RawServer() { thread_.join(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void count_round_trips(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
  state.counters["per_round_trip"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A socket to a raw server, used by one coroutine on a runtime like the client's: `in_flight` requests of
// 32 bytes written at once, then their answers of `answer_size` bytes read; `rounds` times an iteration.
void raw_exchange(benchmark::State& state, std::size_t in_flight, std::size_t answer_size,
                  std::size_t rounds) {
  RawServer server(32, answer_size);
  sollan_common::runtime::Runtime runtime(4);
  tcp::socket socket(runtime.get_executor());
  socket.connect(server.endpoint());
  socket.set_option(tcp::no_delay(true));
  auto exchange = [&]() -> asio::awaitable<void> {
    std::vector<char> requests(32 * in_flight);
    std::vector<char> answers(answer_size * in_flight);
    for (std::size_t i = 0; i < rounds; ++i) {
      co_await asio::async_write(socket, asio::buffer(requests), asio::use_awaitable);
      co_await asio::async_read(socket, asio::buffer(answers), asio::use_awaitable);
    }
  };
  for (auto _ : state) asio::co_spawn(runtime.get_executor(), exchange(), asio::use_future).get();
  socket.close();
}

// 16 requests written at once, then their 1 MiB answers read.
void BM_RawStream1MiB(benchmark::State& state) {
  constexpr std::size_t kRequests = 16;
  raw_exchange(state, kRequests, kMiB, 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequests * kMiB));
}

// Small requests and answers: a ping-pong at 1 in flight, a pipeline beyond.
void BM_RawPingPong(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  raw_exchange(state, in_flight, 32, kRoundTripsPerRequester);
  count_round_trips(state, in_flight * kRoundTripsPerRequester);
}

// The contexts of a client that records its metrics without sending them, as the add-on's client does.
sollan_common::context::ContextFactory unsent_metrics() {
  auto tags = sollan_common::context::InstanceTags::create("bench", "localhost", "st.pr.re.ce");
  return *sollan_common::context::ContextFactory::create(std::nullopt, std::nullopt, *tags);
}

// A server that answers reads of `length` bytes, and a client with its connection open. Answers come from
// the handler, or from replies queued beforehand, which the server sends without copying them again.
struct ClientBench {
  explicit ClientBench(std::uint64_t length)
      : batch(read_batch(1, length)),
        reply(ostrel_test_support::default_reply(ostrel_test_support::DataRequest{
            0,
            ostrel_test_support::Frame{
                0, {ostrel_test_support::FrameMessage{batch->front()->request.SerializeAsString(), {}}}}})) {
    server.set_handler([this](const auto&) { return reply; });
    fixture.set_address(0, endpoint_of(server));
    fixture.send(0, batch);
  }

  asio::awaitable<bool> request() {
    auto outcome = co_await fixture.client.send_request(NetworkLocationId{0}, batch,
                                                        sollan_common::context::Deadline::after(10s));
    co_return outcome&& std::holds_alternative<Received<Decoded>>(*outcome);
  }

  std::shared_ptr<const TestBatch> batch;
  ostrel_test_support::Reply reply;
  ostrel_test_support::TestDataServer server;
  ClientFixture fixture{std::nullopt, nullptr, {}, 64, unsent_metrics()};
};

// 16 requesters, each waiting for a 1 MiB answer, started from outside the runtime.
void BM_ClientStream1MiB(benchmark::State& state) {
  constexpr std::size_t kRequests = 16;
  ClientBench bench(kMiB);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kRequests; ++i) bench.server.enqueue(bench.reply);
    state.ResumeTiming();
    std::vector<std::future<bool>> answers;
    for (std::size_t i = 0; i < kRequests; ++i) answers.push_back(bench.fixture.start(bench.request()));
    for (auto& answer : answers) {
      if (!answer.get()) state.SkipWithError("unanswered");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequests * kMiB));
}

// `concurrency` requesters on the runtime, each sending small requests one after the other.
void BM_ClientRoundTrip(benchmark::State& state) {
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  ClientBench bench(0);
  auto requester = [&bench]() -> asio::awaitable<bool> {
    bool answered = true;
    for (std::size_t i = 0; i < kRoundTripsPerRequester; ++i) answered = co_await bench.request() && answered;
    co_return answered;
  };
  for (auto _ : state) {
    std::vector<std::future<bool>> requesters;
    for (std::size_t i = 0; i < concurrency; ++i) requesters.push_back(bench.fixture.start(requester()));
    for (auto& answered : requesters) {
      if (!answered.get()) state.SkipWithError("unanswered");
    }
  }
  count_round_trips(state, concurrency * kRoundTripsPerRequester);
}

BENCHMARK(BM_RawStream1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStream1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPingPong)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
