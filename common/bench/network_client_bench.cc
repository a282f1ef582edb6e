// The multiplexing client, with the add-on's attachment arena, beside a plain socket exchanging the same
// frames in the same run, both with one server on loopback that answers every request with one fixed
// frame and does the same work for either (so the ratio shows the client alone): small answers, 4 KiB and 1
// MiB read answers at 1 and 64 requests in flight, and 16 concurrent 1 MiB answers over one connection. Round
// trips are timed inside the runtime, as its callers see them, beside an asynchronous ping-pong (1 in
// flight) or pipeline (64) on the same kind of runtime. `per_request` is the time of one request.
//
// Each benchmark runs 5 times, interleaved at random, and the run ends with a table of every client case
// as a ratio to its raw baseline: the per-request time, or for the stream the throughput (min, median and
// max over the repetitions, each repetition of a case against the same repetition of its baseline).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/concurrency/network_fixture.h"
#include "ostrel_test_support/answer_server.h"

namespace {

using namespace sollan_common::network;
using namespace sollan_common::network::testing;
using boost::asio::ip::tcp;
constexpr std::size_t kKiB = 1 << 10;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kStreamRequests = 16;
// A small answer: the client asks for 0 bytes of file data.
constexpr std::size_t kSmall = 0;

// Requests each requester sends one after the other in an iteration: fewer for the large answers.
std::size_t rounds_for(std::size_t answer_size) {
  return answer_size >= kMiB ? 4 : 64;
}

// The request both sides send, as frame bytes: a read of `length` bytes.
std::string request_frame(std::uint64_t request_id, std::uint64_t length) {
  return ostrel_test_support::encode_frame(ostrel_test_support::Frame{
      request_id,
      {ostrel_test_support::FrameMessage{read_batch(1, length)->front()->request.SerializeAsString(), {}}}});
}

// The server both sides talk to: every read of `length` bytes answered as the test data server would, with
// that many bytes of attachment; a handshake answered when the client makes one.
ostrel_test_support::FixedAnswerServer answer_server(std::uint64_t length, bool handshake) {
  auto frame_of = [](ostrel_test_support::Reply reply) {
    return ostrel_test_support::Frame{0, std::move(reply.messages)};
  };
  const auto request = ostrel_test_support::parse_frame(request_frame(0, length));
  auto answer = frame_of(ostrel_test_support::default_reply(
      ostrel_test_support::DataRequest{0, std::get<ostrel_test_support::ParsedFrame>(request).frame}));
  std::optional<ostrel_test_support::Frame> handshake_answer;
  if (handshake) handshake_answer = frame_of(ostrel_test_support::default_handshake_reply({}));
  return ostrel_test_support::FixedAnswerServer(answer, std::move(handshake_answer));
}

// Every request of the run, estimation runs included: what system call and context switch counts of a
// whole run (perf stat, strace -c) are divided by, with the run filtered to one case.
std::atomic<std::uint64_t> requests_made{0};

void count_requests(benchmark::State& state, std::size_t per_iteration) {
  requests_made += state.iterations() * per_iteration;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A socket to the server the client talks to, used by one coroutine on a runtime like the client's:
// `in_flight` request frames written at once, then their answer frames read; `rounds` times an iteration.
void raw_exchange(benchmark::State& state, std::size_t in_flight, std::uint64_t length, std::size_t rounds) {
  auto server = answer_server(length, false);
  sollan_common::runtime::Runtime runtime(4);
  tcp::socket socket(runtime.get_executor());
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  socket.set_option(tcp::no_delay(true));
  auto exchange = [&]() -> asio::awaitable<void> {
    std::string requests;
    for (std::size_t i = 0; i < in_flight; ++i) requests += request_frame(i, length);
    std::vector<char> answers(server.answer_size() * in_flight);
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
  raw_exchange(state, kStreamRequests, kMiB, 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamRequests * kMiB));
  count_requests(state, kStreamRequests);
}

// Arguments: requests in flight, bytes of file data asked for. A ping-pong at 1 in flight, a pipeline beyond.
void BM_Raw(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const auto answer = static_cast<std::size_t>(state.range(1));
  raw_exchange(state, in_flight, answer, rounds_for(answer));
  count_requests(state, in_flight * rounds_for(answer));
}

// The contexts of a client that records its metrics without sending them, as the add-on's client does.
sollan_common::context::ContextFactory unsent_metrics() {
  auto tags = sollan_common::context::InstanceTags::create("bench", "localhost", "st.pr.re.ce");
  return *sollan_common::context::ContextFactory::create(std::nullopt, std::nullopt, *tags);
}

// A server that answers reads of `length` bytes, and a client with its connection open.
struct ClientBench {
  explicit ClientBench(std::uint64_t length)
      : batch(read_batch(1, length)), server(answer_server(length, true)) {
    fixture.set_address(0, Endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    fixture.send(0, batch);
  }

  asio::awaitable<bool> request() {
    auto outcome = co_await fixture.client.send_request(NetworkLocationId{0}, batch,
                                                        sollan_common::context::Deadline::after(10s));
    co_return outcome&& std::holds_alternative<Received<Decoded>>(*outcome);
  }

  std::shared_ptr<const TestBatch> batch;
  ostrel_test_support::FixedAnswerServer server;
  ClientFixture fixture{std::nullopt, nullptr, {}, 64, unsent_metrics()};
};

// 16 requesters, each waiting for a 1 MiB answer, started from outside the runtime.
void BM_ClientStream1MiB(benchmark::State& state) {
  ClientBench bench(kMiB);
  for (auto _ : state) {
    std::vector<std::future<bool>> answers;
    for (std::size_t i = 0; i < kStreamRequests; ++i) answers.push_back(bench.fixture.start(bench.request()));
    for (auto& answer : answers) {
      if (!answer.get()) state.SkipWithError("unanswered");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamRequests * kMiB));
  count_requests(state, kStreamRequests);
}

// Arguments as BM_Raw: that many requesters on the runtime, each sending its requests one after the other.
void BM_Client(benchmark::State& state) {
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  const auto answer = static_cast<std::size_t>(state.range(1));
  const std::size_t rounds = rounds_for(answer);
  ClientBench bench(answer);
  auto requester = [&bench, rounds]() -> asio::awaitable<bool> {
    bool answered = true;
    for (std::size_t i = 0; i < rounds; ++i) answered = co_await bench.request() && answered;
    co_return answered;
  };
  for (auto _ : state) {
    std::vector<std::future<bool>> requesters;
    for (std::size_t i = 0; i < concurrency; ++i) requesters.push_back(bench.fixture.start(requester()));
    for (auto& answered : requesters) {
      if (!answered.get()) state.SkipWithError("unanswered");
    }
  }
  count_requests(state, concurrency * rounds);
}

void cases(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"in_flight", "bytes"});
  for (std::int64_t answer : {std::int64_t{kSmall}, std::int64_t{4 * kKiB}, std::int64_t{kMiB}}) {
    for (std::int64_t in_flight : {1, 64}) benchmark->Args({in_flight, answer});
  }
}

BENCHMARK(BM_RawStream1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStream1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw)->Apply(cases)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Client)->Apply(cases)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the per-request time of every repetition while the console shows the runs as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Coloured only on a terminal, as the library's own console output.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto found = run.counters.find("per_request");
      if (found == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      times_[name].resize(std::max<std::size_t>(times_[name].size(), run.repetition_index + 1));
      times_[name][run.repetition_index] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per client case: min, median and max of its ratios to the baseline over the repetitions.
  void print_ratios() const {
    struct Pair {
      const char* label;
      std::string client;
      std::string raw;
      bool throughput;  // raw time over client time: higher is better
      const char* goal;
    };
    auto args = [](std::size_t in_flight, std::size_t bytes) {
      return "/in_flight:" + std::to_string(in_flight) + "/bytes:" + std::to_string(bytes);
    };
    const std::vector<Pair> pairs = {
        {"16 x 1 MiB stream (throughput)", "BM_ClientStream1MiB", "BM_RawStream1MiB", true, ">= 0.9"},
        {"small answers, 1 in flight", "BM_Client" + args(1, kSmall), "BM_Raw" + args(1, kSmall), false,
         "<= 1.5"},
        {"small answers, 64 in flight", "BM_Client" + args(64, kSmall), "BM_Raw" + args(64, kSmall), false,
         "<= 2"},
        {"4 KiB answers, 1 in flight", "BM_Client" + args(1, 4 * kKiB), "BM_Raw" + args(1, 4 * kKiB), false,
         ""},
        {"4 KiB answers, 64 in flight", "BM_Client" + args(64, 4 * kKiB), "BM_Raw" + args(64, 4 * kKiB),
         false, "<= 2"},
        {"1 MiB answers, 1 in flight", "BM_Client" + args(1, kMiB), "BM_Raw" + args(1, kMiB), false, ""},
        {"1 MiB answers, 64 in flight", "BM_Client" + args(64, kMiB), "BM_Raw" + args(64, kMiB), false, ""},
    };
    std::printf(
        "\nClient as a ratio to its raw baseline, per repetition (time per request; stream: throughput)\n");
    std::printf("%-34s %8s %8s %8s  %s\n", "case", "min", "median", "max", "goal");
    for (const Pair& pair : pairs) {
      auto client = times_.find(pair.client);
      auto raw = times_.find(pair.raw);
      if (client == times_.end() || raw == times_.end()) continue;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < std::min(client->second.size(), raw->second.size()); ++i) {
        if (client->second[i] <= 0 || raw->second[i] <= 0) continue;
        ratios.push_back(pair.throughput ? raw->second[i] / client->second[i]
                                         : client->second[i] / raw->second[i]);
      }
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      std::printf("%-34s %8.2f %8.2f %8.2f  %s\n", pair.label, ratios.front(), ratios[ratios.size() / 2],
                  ratios.back(), pair.goal);
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions, interleaved at random, unless the command line says otherwise.
  std::vector<char*> arguments(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, {repetitions.data(), interleave.data()});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::printf("\nRequests made in all: %llu\n", static_cast<unsigned long long>(requests_made.load()));
  benchmark::Shutdown();
  return 0;
}
