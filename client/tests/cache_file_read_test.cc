// Reads and inserts of the file data cache: pages with holes, whiteouts, sizes, clean data under local
// changes, expiry and the hit and miss counters, and the stops that guard its invariants.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cache_file_fixture.h"
#include "ostrel_client/statistics.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {
namespace {

using namespace testing;
using sollan_common::log::LogCapture;

// Runs the body and returns the text of the sollan_common::Panic it throws, or "<no panic>" if it
// returns normally; any other exception passes through to the test.
std::string panic_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const sollan_common::Panic& panic) {
    return panic.what();
  }
  return "<no panic>";
}

// Copies bytes [start, end) with no bounds check, so callers must keep start <= end <=
// bytes.size().
Bytes slice(const Bytes& bytes, std::uint64_t start, std::uint64_t end) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Clean data at [100, 200), [PAGE - 50, PAGE + 50) and [3 PAGE, 3 PAGE + 10), nothing else, no size known.
TEST(FileDataRead, ReadsAcrossPagesLeaveWhatTheCacheLacksAsGaps) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  Bytes server = pattern(9, 4 * PAGE);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cached = {
      {100, 200}, {PAGE - 50, PAGE + 50}, {3 * PAGE, 3 * PAGE + 10}};
  for (const auto& [start, end] : cached) world.insert_clean(file, start, slice(server, start, end));
  // The flat reference for a read: zeros of the read's length, with the server's bytes copied in
  // wherever a cached range overlaps [offset, offset + length), at positions relative to offset.
  const auto expected = [&](std::uint64_t offset, std::uint64_t length) {
    Bytes bytes = zeros(length);
    for (const auto& [start, end] : cached) {
      for (std::uint64_t i = std::max(start, offset); i < std::min(end, offset + length); ++i) {
        bytes[i - offset] = server[i];
      }
    }
    return bytes;
  };
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    // Positions are relative to the read's offset, not file offsets: for offset 150 and length
    // PAGE, [100, 200) clips to [0, 50) and [PAGE - 50, PAGE + 50) clips to [PAGE - 200, PAGE -
    // 100), because the read ends at PAGE + 150.
    std::vector<Range<>> held;  // chain positions
  };
  // The last case starts at 200, where the first range ends, and ends at PAGE - 50, where the
  // second begins, so it holds nothing and reads as zeros only.
  const std::vector<Case> cases = {
      {0, 4 * PAGE, {{100, 200}, {PAGE - 50, PAGE + 50}, {3 * PAGE, 3 * PAGE + 10}}},
      {150, PAGE, {{0, 50}, {PAGE - 200, PAGE - 100}}},
      {PAGE, 10, {{0, 10}}},
      {2 * PAGE, PAGE + 5, {{PAGE, PAGE + 5}}},
      {200, PAGE - 250, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair(c.offset, c.length)));
    const auto read = world.read(file, c.offset, c.length);
    EXPECT_EQ(read.held, c.held);
    EXPECT_EQ(read.bytes, expected(c.offset, c.length));
    // Only clean inserts were made, and none of them sets a size, so every read reports none.
    EXPECT_EQ(read.file_size, std::nullopt);
  }
}

// A 10-byte file grown to 2 PAGE: [10, 2 PAGE) is a whiteout that reads as zeros and that clean data
// does not enter; writes inside it cut it.
TEST(FileDataRead, WhiteoutsReadAsZerosAndKeepCleanDataOut) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  const Bytes head = pattern(1, 10);
  world.write(file, 0, head, 1);
  world.insert_clean(file, PAGE + 100, pattern(2, 100));  // cached before the growth: zeroed by it
  world.resize(file, 2 * PAGE, 2);
  world.insert_clean(file, 0, pattern(3, 2 * PAGE));  // after it: only [0, 10) is a gap, and it is dirty

  auto read = world.read(file, 0, 3 * PAGE);
  EXPECT_EQ(read.file_size, 2 * PAGE);
  EXPECT_EQ(read.bytes, concat({head, zeros(2 * PAGE - 10)}));
  EXPECT_EQ(read.held, (std::vector<Range<>>{{0, 2 * PAGE}})) << "whiteout zeros are pieces, not gaps";

  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    // Keyed by whiteout start, in the same form as the whiteout_cache map read below.
    std::map<std::uint64_t, Range<>> whiteouts_after;
  };
  // The cases run in order on one file, so each starts from the whiteouts the previous one left:
  // [100, 150) splits [10, 2 PAGE); [90, 110) then trims [10, 100) to [10, 90); [5, 105) covers
  // [10, 90) completely; [PAGE, 2 PAGE) cuts the tail to [150, PAGE).
  const std::vector<Case> cases = {
      {"inside: split in two", 100, 50, {{10, {10, 100}}, {150, {150, 2 * PAGE}}}},
      {"over the first piece's end", 90, 20, {{10, {10, 90}}, {150, {150, 2 * PAGE}}}},
      {"over the whole first piece", 5, 100, {{150, {150, 2 * PAGE}}}},
      {"to the end", PAGE, PAGE, {{150, {150, PAGE}}}},
  };
  // The flat model of the file after the growth; each case copies its write into it, and a full
  // read must match it.
  Bytes model = concat({head, zeros(2 * PAGE - 10)});
  // Nonces 1 and 2 went to the first write and the growth, so the case writes continue from 3.
  std::uint64_t n = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(n, c.length);
    world.write(file, c.offset, data, n++);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(c.offset));
    std::map<std::uint64_t, Range<>> whiteouts;
    for (const auto& [start, whiteout] : world.state(file).whiteout_cache.whiteouts) whiteouts.emplace(start, whiteout.range);
    EXPECT_EQ(whiteouts, c.whiteouts_after);
    EXPECT_EQ(world.read(file, 0, 2 * PAGE).bytes, model);
  }
}

TEST(FileDataRead, TheKnownSizeCutsReadsAndAnEmptyRemainderTouchesNoPage) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  const Bytes data = pattern(1, 40);
  world.write(file, 0, data, 1);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    Bytes bytes;
    std::vector<std::string> warnings;
    std::map<std::string, std::uint64_t> counters;
  };
  const std::string hit = "client.cache.hits{source=user_request,type=data_pages}";
  // Reads that reach into the 40 cached bytes count one user-request hit. A read at the end or of
  // length zero returns nothing, logs nothing and counts nothing, so no page is looked at. Only a
  // read that starts past the known size logs the warning.
  const std::vector<Case> cases = {
      {"across the end", 0, 100, data, {}, {{hit, 1}}},
      {"inside", 10, 5, slice(data, 10, 15), {}, {{hit, 1}}},
      {"at the end", 40, 10, {}, {}, {}},
      {"of length 0 inside the page", 5, 0, {}, {}, {}},
      {"of length 0 at the start", 0, 0, {}, {}, {}},
      {"past the end",
       50,
       10,
       {},
       {"Attempted to read from a file that is smaller than the offset: current_file_size=40, offset=50"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and metrics captures are made inside the loop, so each case sees only the warnings
    // and counters of its own read.
    LogCapture log("warn");
    statistics::MetricsCapture metrics;
    const auto read = world.read(file, c.offset, c.length);
    EXPECT_EQ(read.bytes, c.bytes);
    // The size set by the write is reported even when the read returns no bytes.
    EXPECT_EQ(read.file_size, 40u);
    EXPECT_EQ(log.messages("ostrel_client::cache::file"), c.warnings);
    EXPECT_EQ(metrics.counters(), c.counters) << "pages looked at";
  }
  // The pattern of reading until a short read ends with a read at the end; the file stays usable.
  EXPECT_EQ(world.read(file, 0, 40).bytes, data);
}

TEST(FileDataRead, CleanDataFillsOnlyTheGapsAroundDirtyBytes) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  const Bytes local = pattern(1, 100);
  // The 100 dirty bytes straddle the page boundary, so both page 0 and page PAGE hold local
  // changes when the clean data arrives.
  world.write(file, PAGE - 50, local, 4, 2 * PAGE);
  const Bytes server = pattern(2, 2 * PAGE);
  world.insert_clean(file, 0, server);
  // Server bytes everywhere except [PAGE - 50, PAGE + 50), where the dirty bytes must win over the
  // clean insert that covers them.
  const Bytes expected = concat({slice(server, 0, PAGE - 50), local, slice(server, PAGE + 50, 2 * PAGE)});
  EXPECT_EQ(world.read(file, 0, 2 * PAGE).bytes, expected);
  const BlockmapMetadata state = world.state(file);
  // Both pages stay listed as dirty under nonce 4, even though most of their bytes now come from
  // clean data.
  EXPECT_EQ(state.data_dirty, (DirtyPages{{0, nonce(4)}, {PAGE, nonce(4)}}));
  for (const std::uint64_t page_start : {std::uint64_t{0}, PAGE}) {
    SCOPED_TRACE("page at " + std::to_string(page_start));
    const auto page = world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(page_start)});
    EXPECT_TRUE(page);
    if (!page) continue;
    // Filling clean bytes into a page with dirty bytes leaves the page's validity Dirty under the
    // write's nonce.
    EXPECT_EQ(page->read()->page()->validity, CacheValidity(CacheValidity::Dirty{nonce(4)}));
  }
}

TEST(FileDataRead, ExpiredCleanPagesMissWhileDirtyAndFrozenPagesNeverExpire) {
  FileWorld world;
  const MetadataRef clean_file = world.meta(7);
  const MetadataRef dirty_file = world.meta(8);
  const MetadataRef frozen_file = world.meta(9);
  world.insert_clean(clean_file, 0, pattern(1, 10), PopulationSource::Hint);
  world.insert_clean(clean_file, PAGE, pattern(1, 10), PopulationSource::UserRequest);
  world.write(dirty_file, 0, pattern(2, 10), 1);
  world.write(frozen_file, 0, pattern(3, 10), 2);
  // Starting the flush freezes the third file's dirty page, which the later checks show never
  // expires.
  ASSERT_TRUE(world.start_flush(frozen_file));

  const std::string hint = "client.cache.hits{source=hint,type=data_pages}";
  const std::string user = "client.cache.hits{source=user_request,type=data_pages}";
  const std::string miss = "client.cache.misses{type=data_pages}";
  {
    statistics::MetricsCapture metrics;
    // Pages 0 and PAGE are hits, one counted under each population source; page 2 PAGE was never
    // cached, so it reads as zeros and counts a miss.
    EXPECT_EQ(world.read(clean_file, 0, PAGE + 10).bytes, concat({pattern(1, 10), zeros(PAGE - 10), pattern(1, 10)}));
    EXPECT_EQ(world.read(clean_file, 2 * PAGE, 10).bytes, zeros(10));
    EXPECT_EQ(metrics.counters(), (std::map<std::string, std::uint64_t>{{hint, 1}, {user, 1}, {miss, 1}}));
  }
  // After a full TTL the clean file's two pages are expired, while the dirty and frozen pages stay
  // readable.
  world.clock->advance(TTL);
  statistics::MetricsCapture metrics;
  const auto expired = world.read(clean_file, 0, PAGE + 10);
  EXPECT_TRUE(expired.held.empty()) << "an expired page still holds its bytes but gives none";
  EXPECT_EQ(world.read(dirty_file, 0, 10).bytes, pattern(2, 10));
  EXPECT_EQ(world.read(frozen_file, 0, 10).bytes, pattern(3, 10));
  // The two misses are the clean file's two expired pages; the two user-request hits are the dirty
  // and frozen reads.
  EXPECT_EQ(metrics.counters(), (std::map<std::string, std::uint64_t>{{user, 2}, {miss, 2}}));
  // A clean insert does not refresh an expired page.
  world.insert_clean(clean_file, 20, pattern(4, 10));
  // The insert at 20 lands on the expired page 0, which still gives nothing back.
  EXPECT_TRUE(world.read(clean_file, 0, 30).held.empty());
}

TEST(FileDataRead, ShrinkingCleansTheDirtyPagesThatKeepNoByteBelowTheNewSize) {
  struct Case {
    const char* name;
    std::vector<Range<>> written;
    std::uint64_t new_size;
    std::vector<std::uint64_t> dirty_after;
  };
  // A page stays dirty only if one of its dirty bytes lies below the new size: with dirty bytes
  // [PAGE + 100, PAGE + 200) and new size PAGE + 50 the page at PAGE is cleaned, but starting at
  // PAGE + 40 byte PAGE + 40 survives and the page stays dirty.
  const std::vector<Case> cases = {
      {"pages past the end", {{0, 3 * PAGE}}, PAGE + 10, {0, PAGE}},
      {"a page starting at the new end", {{0, 3 * PAGE}}, PAGE, {0}},
      {"a straddling page with bytes only past the new end", {{PAGE + 100, PAGE + 200}}, PAGE + 50, {}},
      {"a straddling page with a byte before the new end", {{PAGE + 40, PAGE + 200}}, PAGE + 50, {PAGE}},
      {"to zero", {{0, 2 * PAGE}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileWorld world;
    const MetadataRef file = world.meta(7);
    std::uint64_t n = 1;
    // Each range is written under its own nonce, counting from 1, and the resize takes the next
    // one.
    for (const Range<>& range : c.written) world.write(file, range.start(), pattern(n, range.len()), n), ++n;
    world.resize(file, c.new_size, n);
    std::vector<std::uint64_t> dirty;
    for (const auto& [page_start, written_nonce] : world.state(file).data_dirty) dirty.push_back(page_start);
    EXPECT_EQ(dirty, c.dirty_after);
    // Each page still cached among the first three must be dirty exactly when data_dirty lists it.
    for (std::uint64_t page_start = 0; page_start < 3 * PAGE; page_start += PAGE) {
      const auto page = world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(page_start)});
      if (!page) continue;
      const bool is_dirty = std::find(dirty.begin(), dirty.end(), page_start) != dirty.end();
      EXPECT_EQ(page->read()->page()->validity.is_dirty(), is_dirty) << page_start;
    }
    // The read asks for 4 PAGE but is cut at the new size.
    EXPECT_EQ(world.read(file, 0, 4 * PAGE).bytes.size(), c.new_size);
  }
}

TEST(FileDataRead, EmptyRangesTouchNoPage) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  // An empty clean insert makes no page entry.
  world.insert_clean(file, 5, {});
  EXPECT_FALSE(world.page_cached(7, 0));
  world.write(file, 0, pattern(1, 20), 1);
  world.write(file, 3 * PAGE, {}, 2);  // extends the file; the gap becomes a whiteout
  EXPECT_FALSE(world.page_cached(7, 3 * PAGE));
  const BlockmapMetadata state = world.state(file);
  EXPECT_EQ(state.current_file_size, 3 * PAGE);
  // The growth past the 20 written bytes is recorded as exactly one whiteout, which reads back as
  // zeros.
  EXPECT_EQ(state.whiteout_cache.whiteouts.size(), 1u);
  EXPECT_EQ(world.read(file, 0, 3 * PAGE).bytes, concat({pattern(1, 20), zeros(3 * PAGE - 20)}));
}

// Server answers and hints are placed with checked arithmetic: bytes that would end past the last page
// a file can have are dropped instead of stopping the task that received them.
TEST(FileDataRead, CleanDataBeyondTheLastPossiblePageIsDropped) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t last_page = max / PAGE * PAGE;  // its end does not fit in 64 bits
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    bool cached;
  };
  // "ending at the last page" ends exactly at last_page's start and stays cached; every case that
  // places a byte inside the last page, or wraps, is dropped.
  const std::vector<Case> cases = {
      {"the end wraps", max - 5, 10, false},
      {"inside the last page", last_page + 10, 10, false},
      {"ending at the last page", last_page - 10, 10, true},
      {"crossing into the last page", last_page - 10, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileWorld world;
    const MetadataRef file = world.meta(7);
    world.insert_clean(file, c.offset, pattern(1, c.length), PopulationSource::Hint);
    // The file's metadata entry counts as one entry, so a count above one means a page was cached.
    EXPECT_EQ(world.cache.shard_for(InodeIdV1{7}).entry_count() > 1, c.cached);
  }
}

TEST(FileDataRead, BrokenInvariantsStopTheTaskWithTheirTexts) {
  // A stop poisons the file's lock: every case has a cache of its own, and takes the poisoned entries out of
  // it before their last reference goes (giving back that reference reads the value).
  struct Subjects {
    // Runs before the members are destroyed, so both metadata entries leave the shard while file
    // and deleted still hold their references.
    ~Subjects() {
      for (const std::uint64_t inode : {7, 8}) {
        (void)world.cache.shard_for(InodeIdV1{inode}).remove({InodeIdV1{inode}, DataKey::metadata()});
      }
    }
    FileWorld world;
    MetadataRef file = world.meta(7);
    MetadataRef deleted = world.meta(8);
    Bytes data = pattern(1, 10);
    // One change that is also its own work start, used by the local-write cases.
    DirtyChange change{nonce(3), nonce(3)};
  };
  struct Case {
    const char* name;
    std::function<void(Subjects&)> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"read of a deleted file", [](Subjects& s) { s.world.cache.read(s.deleted, FileOffset{0}, 10); },
       "Attempted to read from deleted inode InodeId(0x8)"},
      {"insert into a deleted file",
       [](Subjects& s) { s.world.cache.insert(s.deleted, FileOffset{0}, s.data, PopulationSource::Hint); },
       "Attempted to insert data into deleted inode InodeId(0x8)"},
      {"local write into a deleted file",
       [](Subjects& s) { s.world.cache.change(s.deleted).write({}, FileOffset{0}, s.data, 10, s.change); },
       "Attempted to insert data into deleted inode InodeId(0x8)"},
      {"empty whiteout",
       [](Subjects& s) { s.world.cache.change(s.file).deallocate(FileOffset{0}, 0, 5, s.change); },
       "Whiteout length must be greater than 0 for inode InodeId(0x7), got len=0"},
      {"dirty write whose end wraps",
       [](Subjects& s) {
         // 2^64 - 5 plus 10 bytes wraps to 5, which the panic text shows as start
         // 18446744073709551611 > 5.
         s.world.cache.change(s.file).write({}, FileOffset{~0ull - 4}, s.data, 10, s.change);
       },
       "start must be less than end: 18446744073709551611 > 5"},
      {"a flush step of a file that is not flushing",
       [](Subjects& s) { s.world.cache.get_dirty_data(s.file, FileOffset{0}, 254); },
       "Attempted to get dirty data from inode InodeId(0x7) but state.actively_flushing=false. This "
       "indicates a "
       "race condition in the flush state management."},
      {"a clean mark of a file that is not flushing",
       [](Subjects& s) { s.world.cache.mark_data_clean(s.file, nonce(1), Range<>(0, PAGE)); },
       "Attempted to mark data clean from inode InodeId(0x7) which was not actively flushing"},
      {"a second flush of a file",
       [](Subjects& s) {
         // The second write comes after the first flush has taken a snapshot, so the second
         // start_flush finds the file still actively flushing.
         s.world.write(s.file, 0, s.data, 1);
         s.world.start_flush(s.file);
         s.world.write(s.file, 0, s.data, 2);
         s.world.start_flush(s.file);
       },
       "Inode InodeId(0x7) is already actively flushing, and we cannot re-snapshot it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subjects subjects;
    // Marked after the Subjects are built, so every case sees inode 8 as deleted while inode 7
    // stays live.
    subjects.deleted.write()->metadata()->is_deleted = true;
    EXPECT_EQ(panic_text([&] { c.body(subjects); }), c.text);
  }
}

TEST(FileDataRead, AMetadataReferenceThatHoldsAPageStopsTheTask) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  world.insert_clean(file, 0, pattern(1, 10));
  const auto page = world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(0)});
  ASSERT_TRUE(page);
  // Passing a page's reference where a metadata reference is expected is caught as a cache
  // consistency issue naming the page it got.
  const std::string text = panic_text([&] { world.cache.read(*page, FileOffset{0}, 10); });
  EXPECT_TRUE(text.starts_with("consistency issue in cache: inode InodeId(0x7) expected DataEntry::Metadata, got "
                               "Page(CachedDataPage { inode_id: InodeId(0x7), "))
      << text;
}

TEST(FileDataRead, MetadataEntriesAndRoom) {
  FileWorld world(16);  // one entry per shard
  const MetadataRef file = world.meta(7);
  // The shard's one slot now holds inode 7's metadata, and a second lookup finds that same entry.
  EXPECT_FALSE(world.cache.get_or_create_ref(InodeIdV1{7}, std::nullopt) == std::nullopt) << "Found";
  // Another file of the same shard finds it full of an entry it may not evict.
  std::uint64_t sibling = 8;
  while (shard_index(InodeIdV1{sibling}) != shard_index(InodeIdV1{7})) ++sibling;
  // The coroutine waits for a sync request; draining the context runs it until it parks on that
  // wait before the shard is filled.
  auto sync = ostrel_test_support::start(
      world.context, [](const FileDataCache& cache) -> boost::asio::awaitable<bool> {
        co_await cache.request_sync_notified();
        co_return true;
      }(world.cache));
  ostrel_test_support::drain(world.context);
  // The only slot holds inode 7's metadata entry, which may not be evicted, so the sibling gets no
  // reference.
  EXPECT_EQ(world.cache.get_or_create_ref(InodeIdV1{sibling}, std::nullopt), std::nullopt);
  // A clean page finds no room either and is simply not cached.
  world.insert_clean(file, 0, pattern(1, 10));
  EXPECT_FALSE(world.page_cached(7, 0));
  // Draining again runs the waiter that the full shard's sync request woke, so it can finish.
  ostrel_test_support::drain(world.context);
  EXPECT_TRUE(sync->done) << "a full shard asks for a flush";
}

}  // namespace
}  // namespace ostrel_client::cache::file
