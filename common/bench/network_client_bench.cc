// The multiplexing client against the test data server on loopback, beside a plain socket pair moving the
// same bytes in the same run: 1 MiB answers to 16 concurrent requesters over one connection, and small
// round trips at concurrency 1 and 64.

#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "../tests/concurrency/network_fixture.h"

namespace {

using namespace sollan_common::network;
using namespace sollan_common::network::testing;
using boost::asio::ip::tcp;
constexpr std::size_t kMiB = 1 << 20;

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

void raw_exchange(benchmark::State& state, std::size_t requests, std::size_t request_size, std::size_t answer_size) {
  RawServer server(request_size, answer_size);
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect(server.endpoint());
  socket.set_option(tcp::no_delay(true));
  const std::string request(request_size * requests, 'r');
  std::string answers(answer_size * requests, '\0');
  for (auto _ : state) {
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::asio::read(socket, boost::asio::buffer(answers));
  }
  state.SetBytesProcessed(state.iterations() * requests * answer_size);
  state.SetItemsProcessed(state.iterations() * requests);
}

void BM_RawStream1MiB(benchmark::State& state) { raw_exchange(state, 16, 32, kMiB); }
void BM_RawPingPong(benchmark::State& state) { raw_exchange(state, 1, 32, 32); }

void client_exchange(benchmark::State& state, std::size_t concurrency, std::uint64_t length) {
  ostrel_test_support::TestDataServer server;
  const auto reply = ostrel_test_support::default_reply(ostrel_test_support::DataRequest{
      0, ostrel_test_support::Frame{0, {ostrel_test_support::FrameMessage{read_batch(0, length)->front()->request.SerializeAsString(), {}}}}});
  server.set_handler([&](const auto&) { return reply; });
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  const auto batch = read_batch(1, length);
  fixture.send(0, batch);  // opens the connection
  for (auto _ : state) {
    std::vector<std::future<TestOutcome>> answers;
    for (std::size_t i = 0; i < concurrency; ++i) {
      answers.push_back(fixture.start(fixture.client.send_request(NetworkLocationId{0}, batch,
                                                                  sollan_common::context::Deadline::after(10s))));
    }
    for (auto& answer : answers) {
      if (!std::holds_alternative<Received<Decoded>>(*answer.get())) state.SkipWithError("unanswered");
    }
  }
  state.SetBytesProcessed(state.iterations() * concurrency * length);
  state.SetItemsProcessed(state.iterations() * concurrency);
}

void BM_ClientStream1MiB(benchmark::State& state) { client_exchange(state, 16, kMiB); }
void BM_ClientRoundTrip(benchmark::State& state) { client_exchange(state, state.range(0), 0); }

BENCHMARK(BM_RawStream1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStream1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
