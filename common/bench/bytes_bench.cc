// The hot paths of the byte buffers next to plain memcpy of the same sizes: a 32 KiB page filled from a
// chain, a 1 MiB chain of 32 pieces read into one buffer (at once, and in the frame writer's 8 KiB
// steps), and a page snapshotted and read while another thread keeps writing it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sollan_common/bytes/chain.h"
#include "sollan_common/bytes/cow.h"
#include "sollan_common/bytes/iter.h"

namespace {

using namespace sollan_common::bytes;

constexpr std::uint64_t kPage = 32768;
constexpr std::uint64_t kMiB = 1 << 20;

std::shared_ptr<CowBuffer> full_page(std::uint8_t value) {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, std::vector<std::uint8_t>(kPage, value));
  return page;
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> source(size, 7);
  std::vector<std::uint8_t> destination(size);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), size);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(kPage)->Arg(kMiB);

// The read path's page: a cached page's view, with fetched data laid under its gap and zeros under the
// rest, read into the caller's 32 KiB buffer.
ChainBuffer<CowBuffer> page_chain() {
  auto page = std::make_shared<CowBuffer>(OwnedSparseBuffer(kPage));
  page->write_over(0, std::vector<std::uint8_t>(kPage / 2, 1));
  page->write_over(kPage / 2 + 4096, std::vector<std::uint8_t>(kPage / 2 - 8192, 2));
  ChainBuffer<CowBuffer> chain =
      ChainBuffer<CowBuffer>::with_buffer(BufferView<CowBuffer>(0, kPage / 2, page));
  chain.apply_over(kPage / 2 + 4096, ChainBuffer<CowBuffer>::Item::UserData{
                                         BufferView<CowBuffer>(kPage / 2 + 4096, kPage - 4096, page)});
  chain.apply_vec_under(kPage / 2, std::vector<std::uint8_t>(4096, 3));
  chain.apply_under(0, ChainBuffer<CowBuffer>::Item::StaticZeroData{kPage});
  return chain;
}

void BM_FillPageFromChain(benchmark::State& state) {
  const ChainBuffer<CowBuffer> chain = page_chain();
  std::vector<std::uint8_t> destination(kPage);
  for (auto _ : state) {
    ChainBufferIter<CowBuffer> iter(chain);
    benchmark::DoNotOptimize(iter.read(destination));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
}
BENCHMARK(BM_FillPageFromChain);

void BM_FlattenPageChain(benchmark::State& state) {
  const ChainBuffer<CowBuffer> chain = page_chain();
  for (auto _ : state) benchmark::DoNotOptimize(chain.flatten());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
}
BENCHMARK(BM_FlattenPageChain);

// 32 pages of 32 KiB, each a view in its own piece: 1 MiB read with one destination of `state.range(0)`
// bytes at a time.
void BM_ReadChain1MiB32Pieces(benchmark::State& state) {
  ChainBuffer<CowBuffer> chain;
  for (std::uint64_t i = 0; i < 32; ++i) {
    chain.apply_over(i * kPage, ChainBuffer<CowBuffer>::Item::UserData{BufferView<CowBuffer>(
                                    0, kPage, full_page(static_cast<std::uint8_t>(i)))});
  }
  const auto step = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> destination(kMiB);
  for (auto _ : state) {
    ChainBufferIter<CowBuffer> iter(chain);
    std::size_t offset = 0;
    while (
        const std::size_t count = iter.read(
            std::span<std::uint8_t>(destination).subspan(offset, std::min<std::size_t>(step, kMiB - offset))))
      offset += count;
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ReadChain1MiB32Pieces)->Arg(kMiB)->Arg(8192);

// A flush reads a snapshot of a page that another thread keeps writing 4 KiB at a time (argument 1; 0 for
// an idle page); the writer pays for the copy of the page at its first write after each snapshot.
void BM_SnapshotPageUnderConcurrentWrites(benchmark::State& state) {
  auto page = full_page(1);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread writer([&] {
    if (state.range(0) == 0) return;
    const std::vector<std::uint8_t> chunk(4096, 9);
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      page->write_over((i % 8) * 4096, chunk);
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::uint8_t> destination(kPage);
  for (auto _ : state) {
    const SnapshottedCowBuffer snapshot = page->snapshot();
    SliceWriter out(destination);
    benchmark::DoNotOptimize(snapshot.write_into(Range<>(0, kPage), out));
    benchmark::ClobberMemory();
  }
  stop = true;
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
  state.counters["concurrent_writes"] =
      benchmark::Counter(static_cast<double>(writes.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotPageUnderConcurrentWrites)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
