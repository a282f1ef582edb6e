// The file data cache's two hot paths next to plain memcpy of the same bytes in the same run:
//   page-read-hit   read one fully cached 32 KiB page (the metadata and page locks, the shard lookup, the
//                   views, the hit counter) and copy the chain's bytes into the caller's buffer, as the read
//                   path's result is copied out;
//   dirty-write     one 1 MiB local write at the next MiB of a 16 MiB file, cycling (the reservation of its
//                   32 pages, the metadata and page locks, copying the bytes into the pages, the dirty-page
//                   and size bookkeeping); after the first cycle the pages exist, as in a steady stream of
//                   writes between flushes.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true: min, median and max are
// reported per benchmark, and the interleaved repetitions spread the load of a shared machine over all of
// them rather than over one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "ostrel_client/cache/file/file_data_cache.h"
#include "ostrel_client/filesystem_status.h"

namespace {

using namespace ostrel_client::cache::file;
using sollan_common::types::FileOffset;
using sollan_common::types::InodeIdV1;

constexpr std::uint64_t kPage = CACHE_PAGE_SIZE;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFileMiB = 16;

void with_spread(benchmark::internal::Benchmark* benchmark) {
  benchmark->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

FileDataCache make_cache() {
  auto [status, notifications] = ostrel_client::filesystem_status::FileSystemStatus::create();
  return FileDataCache(SHARD_COUNT * (kFileMiB * kMiB / kPage + 8), std::chrono::hours(1), status);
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
BENCHMARK(BM_Memcpy)->Arg(kPage)->Arg(kMiB)->Apply(with_spread);

void BM_PageReadHit(benchmark::State& state) {
  const FileDataCache cache = make_cache();
  const auto file = cache.get_or_create_ref(InodeIdV1{7}, std::nullopt);
  const std::vector<std::uint8_t> bytes(kPage, 7);
  cache.insert(*file, FileOffset{0}, bytes, PopulationSource::UserRequest);
  std::vector<std::uint8_t> destination(kPage);
  for (auto _ : state) {
    const CachedRead read = cache.read(*file, FileOffset{0}, kPage);
    for (const auto& entry : read.chain.items()) {
      sollan_common::bytes::SliceWriter writer(std::span<std::uint8_t>(destination).subspan(entry.offset, entry.item.len()));
      entry.item.write_into(sollan_common::bytes::Range<>(0, entry.item.len()), writer);
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  if (destination != bytes) throw std::runtime_error("the read did not hit");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
}
BENCHMARK(BM_PageReadHit)->Apply(with_spread);

void BM_DirtyWrite1MiB(benchmark::State& state) {
  const FileDataCache cache = make_cache();
  const InodeIdV1 inode{7};
  const auto file = cache.get_or_create_ref(inode, std::nullopt);
  const std::vector<std::uint8_t> bytes(kMiB, 9);
  boost::asio::io_context context;
  std::uint64_t nonce = 0;
  std::uint64_t size = 0;
  for (auto _ : state) {
    const std::uint64_t offset = nonce % kFileMiB * kMiB;
    ++nonce;
    std::optional<std::vector<FileDataCache::Reservation>> reservations;
    boost::asio::co_spawn(context, cache.reserve_dirty(inode, FileOffset{offset}, kMiB), [&](std::exception_ptr, auto result) {
      if (result) reservations = std::move(*result);
    });
    context.restart();
    context.run();
    if (!reservations) throw std::runtime_error("no room for the write");
    size = std::max(size, offset + kMiB);
    // Every write in one pending work, as a burst of writes between flushes is.
    cache.change(*file).write(
        std::move(*reservations), FileOffset{offset}, bytes, size,
        DirtyChange{ostrel_client::vfs::RequestNonce{nonce}, ostrel_client::vfs::RequestNonce{1}});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DirtyWrite1MiB)->Apply(with_spread);

}  // namespace

BENCHMARK_MAIN();
