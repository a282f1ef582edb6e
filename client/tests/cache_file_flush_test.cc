// The flush of the file data cache: the pieces a flush hands out and how they are cut, writes during a
// flush, cleaning after the commits, and whiteouts of cached pages.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cache_file_fixture.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {
namespace {

using namespace testing;
using sollan_common::log::LogCapture;

// The four numbers of a flush piece's command, so expected pieces can be written as brace lists
// {offset, zeros, data, size} and compared in one step.
struct Shape {
  std::uint64_t offset;
  std::uint64_t prepend_zeroes;
  std::uint64_t data_len;
  std::uint64_t new_file_size;

  // Defaulted, so two shapes are equal only when all four fields match.
  friend bool operator==(const Shape&, const Shape&) = default;
  // gtest calls this to print a shape in a failure message instead of dumping its raw bytes.
  friend void PrintTo(const Shape& s, std::ostream* out) {
    *out << "{offset " << s.offset << ", zeros " << s.prepend_zeroes << ", data " << s.data_len << ", size "
         << s.new_file_size << "}";
  }
};

// Maps a portion's pieces to shapes in order and checks each piece on the way: every test here
// uses inode 7, a piece carries an attachment exactly when it has data bytes (a whiteout-only
// piece has none), and the attachment's length equals data_len.
std::vector<Shape> shapes(const Portion& portion) {
  std::vector<Shape> result;
  for (const FlushPiece& piece : portion.pieces) {
    const auto& command = piece.command;
    EXPECT_EQ(command.inode_id, InodeIdV1{7});
    EXPECT_EQ(piece.attachment.has_value(), command.data_len != 0);
    if (piece.attachment) {
      EXPECT_EQ(piece.attachment->len(), command.data_len);
    }
    result.push_back({command.offset.value, command.prepend_zeroes, command.data_len, command.new_file_size});
  }
  return result;
}

// The portions' ranges in order, to compare with a case's expected ranges.
std::vector<Range<>> ranges(const std::vector<Portion>& portions) {
  std::vector<Range<>> result;
  for (const Portion& portion : portions) result.push_back(portion.range);
  return result;
}

// A page counts as frozen while its entry holds a snapshot; a page that is not cached is not
// frozen.
bool frozen(const FileWorld& world, std::uint64_t page_start) {
  const auto page = world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(page_start)});
  return page && page->read()->page()->snapshot != nullptr;
}

// Writes and size changes of file 7 (as the write and set-attributes paths record them), then one flush:
// the pieces of each portion, the portions' ranges, and the server file after the pieces, which must be
// what a read of the file gives.
TEST(FileDataFlush, ThePiecesOfAFlush) {
  // Each case holds its changes, the attachment limit passed to take_portions, the expected shapes
  // per portion and the expected range of each portion.
  struct Case {
    const char* name;
    std::function<void(FileWorld&, const MetadataRef&)> changes;
    std::size_t max_attachments;
    std::vector<std::vector<Shape>> pieces;
    std::vector<Range<>> ranges;
  };
  const std::vector<Case> cases = {
      {"a growth of a file with nothing cached: one whiteout piece",
       [](FileWorld& w, const MetadataRef& f) { w.resize(f, 100, 1); },
       254,
       {{{0, 100, 0, 100}}},
       {{0, 0}}},
      {"dirty bytes under a frozen whiteout travel as its zeros, not as data",
       [](FileWorld& w, const MetadataRef& f) {
         // Size 100, then 50, then 200: bytes 50 to 99 stay in the dirty page but lie under the
         // whiteout [50, 200), so the whiteout piece zeros them and only [0, 50) goes as data.
         w.write(f, 0, pattern(1, 100), 1);
         w.resize(f, 50, 2);
         w.resize(f, 200, 3);
       },
       254,
       {{{50, 150, 0, 200}, {0, 0, 50, 200}}},
       {{0, PAGE}}},
      {"adjacent dirty bytes on neighbouring pages: one piece",
       [](FileWorld& w, const MetadataRef& f) { w.write(f, PAGE - 10, pattern(1, 20), 1, 2 * PAGE); },
       254,
       {{{PAGE - 10, 0, 20, 2 * PAGE}}},
       {{0, 2 * PAGE}}},
      {"a gap between dirty bytes starts a new piece",
       [](FileWorld& w, const MetadataRef& f) {
         // A known size of PAGE keeps both writes inside the file, so no whiteout precedes them;
         // the untouched bytes 110 to 199 split the data into two pieces.
         w.write(f, 100, pattern(1, 10), 1, PAGE);
         w.write(f, 200, pattern(2, 10), 2, PAGE);
       },
       254,
       {{{100, 0, 10, PAGE}, {200, 0, 10, PAGE}}},
       {{0, PAGE}}},
      {"one attachment per portion: the unfinished page is taken up again from its cursor",
       [](FileWorld& w, const MetadataRef& f) {
         // Three 10-byte writes on page 0 with nonces 1 to 3 and one attachment per portion: the
         // first two portions stop inside the page, so their range is [0, 0) and the next call
         // starts at 0 again; only the third covers the page.
         for (std::uint64_t i = 0; i < 3; ++i) w.write(f, 100 * i, pattern(i, 10), i + 1, PAGE);
       },
       1,
       {{{0, 0, 10, PAGE}}, {{100, 0, 10, PAGE}}, {{200, 0, 10, PAGE}}},
       {{0, 0}, {0, 0}, {0, PAGE}}},
      {"a whiteout and data with one attachment allowed: whiteouts take none",
       [](FileWorld& w, const MetadataRef& f) { w.write(f, 2 * PAGE, pattern(1, 10), 1, 10); },
       1,
       {{{10, 2 * PAGE - 10, 0, 2 * PAGE + 10}, {2 * PAGE, 0, 10, 2 * PAGE + 10}}},
       {{0, 3 * PAGE}}},
      {"a shrink leaves only the bytes below the size",
       [](FileWorld& w, const MetadataRef& f) {
         // Three pages, then a shrink to PAGE + 5: the single piece is cut at the new size, and
         // the portion's range stops at 2 * PAGE.
         w.write(f, 0, pattern(1, 3 * PAGE), 1);
         w.resize(f, PAGE + 5, 2);
       },
       254,
       {{{0, 0, PAGE + 5, PAGE + 5}}},
       {{0, 2 * PAGE}}},
  };
  // Each case gets its own world, so no state carries from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileWorld world;
    const MetadataRef file = world.meta(7);
    c.changes(world, file);
    // The read taken before the flush is the reference: the server after the pieces, and the cache
    // after the commits, must both equal it.
    const std::uint64_t size = world.size_of(file);
    const Bytes local = world.read(file, 0, size).bytes;
    const auto start = world.start_flush(file);
    // EXPECT rather than ASSERT so the other cases still run; the continue avoids dereferencing an
    // empty nonce.
    EXPECT_TRUE(start);
    if (!start) continue;
    const std::vector<Portion> portions = world.take_portions(file, c.max_attachments);
    std::vector<std::vector<Shape>> pieces;
    for (const Portion& portion : portions) pieces.push_back(shapes(portion));
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(ranges(portions), c.ranges);
    ServerFile server{zeros(size)};  // what the cache lacks reads as zeros here
    for (const Portion& portion : portions) server.apply(portion);
    EXPECT_EQ(server.bytes, local);
    // Commits use the flush's nonce, as the executor does once the server has taken every portion.
    for (const Portion& portion : portions) world.commit(file, portion, start->value);
    // With every portion committed the flush must be over, and cleaning must not change what a
    // read returns.
    EXPECT_FALSE(world.state(file).actively_flushing);
    EXPECT_EQ(world.read(file, 0, size).bytes, local);
  }
}

// Writes the given ranges, flushes, and checks every portion: no piece over MAX_WRITE_SIZE data
// bytes, at most MAX_WRITE_SIZE + PAGE bytes per portion, ranges that follow each other from 0,
// the piece count of each portion, and pieces that rebuild the local bytes.
TEST(FileDataFlush, PortionsStayWithinTheByteAndAttachmentLimits) {
  struct Case {
    const char* name;
    std::vector<Range<>> written;
    std::uint64_t size;
    std::size_t max_attachments;
    std::vector<std::size_t> pieces_per_portion;
  };
  // 300 writes of 10 bytes every 1000 bytes, each its own piece since gaps separate them: 254 fit
  // in the first portion and 46 follow; with 7 per portion, 300 = 42 * 7 + 6.
  std::vector<Range<>> scattered;
  for (std::uint64_t i = 0; i < 300; ++i) scattered.emplace_back(i * 1000, i * 1000 + 10);
  const std::vector<Case> cases = {
      {"3 MiB in 1 MiB pieces", {{0, 3 * MAX_WRITE_SIZE}}, 3 * MAX_WRITE_SIZE, 254, {1, 1, 1}},
      {"3 MiB from half a page on: a piece is cut at 1 MiB and its rest follows",
       {{PAGE / 2, PAGE / 2 + 3 * MAX_WRITE_SIZE}},
       PAGE / 2 + 3 * MAX_WRITE_SIZE,
       254,
       {2, 1, 1}},
      {"300 scattered writes, 254 attachments", scattered, 300000, 254, {254, 46}},
      {"300 scattered writes, 7 attachments", scattered, 300000, 7, std::vector<std::size_t>(42, 7)},
  };
  // Cases are taken by value so the 7-attachment case can have its last count appended below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // The case list holds 42 portions of 7; the 43rd portion holds the 6 pieces left over.
    if (c.pieces_per_portion.size() == 42) c.pieces_per_portion.push_back(6);
    FileWorld world;
    const MetadataRef file = world.meta(7);
    std::uint64_t n = 1;
    // Each range gets its own nonce, so n - 1 is the last one written; the known size c.size keeps
    // every write inside the file, so no whiteout is recorded.
    for (const Range<>& range : c.written) world.write(file, range.start(), pattern(n, range.len()), n, c.size), ++n;
    const Bytes local = world.read(file, 0, c.size).bytes;
    const auto start = world.start_flush(file);
    EXPECT_TRUE(start);
    if (!start) continue;
    // Here the flush nonce equals the last write's nonce.
    EXPECT_EQ(*start, nonce(n - 1));
    const std::vector<Portion> portions = world.take_portions(file, c.max_attachments);
    std::vector<std::size_t> counts;
    ServerFile server{zeros(c.size)};
    std::uint64_t previous_end = 0;
    for (const Portion& portion : portions) {
      counts.push_back(portion.pieces.size());
      std::uint64_t bytes = 0;
      for (const FlushPiece& piece : portion.pieces) {
        EXPECT_LE(piece.command.data_len, MAX_WRITE_SIZE);
        bytes += piece.command.data_len;
      }
      EXPECT_LE(bytes, MAX_WRITE_SIZE + PAGE) << "about 1 MiB per portion";
      // Portions must tile the file from 0 with no hole or overlap, as take_portions asks for each
      // one at the previous next_offset.
      EXPECT_EQ(portion.range.start(), previous_end) << "portions follow each other";
      previous_end = portion.range.end();
      server.apply(portion);
    }
    EXPECT_EQ(counts, c.pieces_per_portion);
    EXPECT_EQ(server.bytes, local);
    for (const Portion& portion : portions) world.commit(file, portion, start->value);
    EXPECT_FALSE(world.state(file).actively_flushing);
  }
}

// A write during a flush must reach reads and the next flush, while the running flush's pieces
// keep the bytes as they were when it started.
TEST(FileDataFlush, AWriteDuringAFlushLandsInTheCopyAndIsFlushedNext) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  const Bytes first = pattern(1, 100);
  const Bytes second = pattern(2, 100);
  world.write(file, 0, first, 1);
  ASSERT_EQ(world.start_flush(file), nonce(1));
  const std::vector<Portion> portions = world.take_portions(file);
  ASSERT_EQ(portions.size(), 1u);

  // Covers bytes 50 to 149, so the file grows to 150: the first 50 bytes of the first write, then
  // all of the second.
  world.write(file, 50, second, 2);
  const Bytes merged = concat({Bytes(first.begin(), first.begin() + 50), second});
  EXPECT_EQ(world.read(file, 0, 150).bytes, merged) << "reads see the write";
  ServerFile server;
  server.apply(portions.front());
  EXPECT_EQ(server.bytes, first) << "the pieces keep the frozen bytes";
  // Page 0 is dirty again, at nonce 2, the write made during the flush.
  EXPECT_EQ(world.state(file).data_dirty, (DirtyPages{{0, nonce(2)}}));

  // Synced nonce 1 ends the flush, yet page 0 stays dirty and unevictable because nonce 2 is
  // newer.
  world.commit(file, portions.front(), 1);
  EXPECT_FALSE(world.state(file).actively_flushing);
  EXPECT_FALSE(frozen(world, 0));
  EXPECT_EQ(world.read(file, 0, 150).bytes, merged);
  EXPECT_EQ(world.counts(7, DataKey::page(0))->evictable, false) << "dirty again";

  // The first flush's pieces are still held: the next flush must not read their frozen bytes.
  const auto next = world.flush(file);
  // The second flush sends all 150 bytes in one piece, and the server reaches the merged bytes.
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(shapes(next->front()), (std::vector<Shape>{{0, 0, 150, 150}}));
  server.apply(next->front());
  EXPECT_EQ(server.bytes, merged);
}

// The buffer that holds page 0 of inode 7 now.
std::shared_ptr<PageBuffer> page_buffer(const FileWorld& world) {
  // Assumes page 0 is cached; the returned data pointer is compared by identity in the test below.
  const auto page = world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(0)});
  return page->read()->page()->data;
}

// Two rounds of flush, commit and rewrite: each flush's pieces are dropped before the next write,
// so the write goes into the same buffer rather than a copy.
TEST(FileDataFlush, AFlushCopiesNoPageWhenTheLastFlushsPiecesAreGone) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  world.write(file, 0, pattern(1, 100), 1);
  const std::shared_ptr<PageBuffer> buffer = page_buffer(world);  // held: a copy cannot reuse its address
  // Inside the loop nonce is the round's integer, shadowing the helper: round 1 commits with 1 and
  // writes nonce 2, round 2 commits with 2 and writes nonce 3, hence pattern 3 in the final read.
  for (std::uint64_t nonce = 1; nonce <= 2; ++nonce) {
    ASSERT_TRUE(world.start_flush(file));
    // The portions vector lives only for this statement, so the pieces are destroyed before the
    // next write.
    for (const Portion& portion : world.take_portions(file)) world.commit(file, portion, nonce);
    world.write(file, 0, pattern(nonce + 1, 100), nonce + 1);
  }
  // The same shared pointer means the page was written in place every time.
  EXPECT_EQ(page_buffer(world), buffer);
  EXPECT_EQ(world.read(file, 0, 100).bytes, pattern(3, 100));
}

// Two full pages flushed: while frozen, page 0 and the file's metadata are unevictable; after the
// commits both pages are clean until now plus TTL, and nothing remains to flush.
TEST(FileDataFlush, CommittedPagesBecomeCleanAndEvictable) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  world.write(file, 0, pattern(1, 2 * PAGE), 1);
  const auto start = world.start_flush(file);
  const std::vector<Portion> portions = world.take_portions(file);
  const auto evictable = [&](DataKey key) { return world.counts(7, key)->evictable; };
  EXPECT_FALSE(evictable(DataKey::page(0))) << "frozen";
  EXPECT_FALSE(world.state(file).is_evictable()) << "flushing";
  for (const Portion& portion : portions) world.commit(file, portion, start->value);
  for (const std::uint64_t page_start : {std::uint64_t{0}, PAGE}) {
    SCOPED_TRACE("page at " + std::to_string(page_start));
    EXPECT_TRUE(evictable(DataKey::page(page_start)));
    const auto page = world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(page_start)});
    EXPECT_TRUE(page);
    if (!page) continue;
    // as_clean gives null when the page is not clean, checked before its expiration is read.
    const auto* clean = page->read()->page()->validity.as_clean();
    EXPECT_NE(clean, nullptr);
    if (clean == nullptr) continue;
    // The clock is never moved in this test, so the commit time is its current value.
    EXPECT_EQ(clean->expiration, world.clock->now() + TTL);
  }
  EXPECT_TRUE(world.state(file).is_evictable());
  EXPECT_EQ(world.start_flush(file), std::nullopt) << "nothing left to flush";
}

// The last frozen page carries no bytes: a growth's whiteout covers all it holds. The first portion ends
// before it (it is full), and the next call finds nothing to send: the flush must still end, whether the
// portion commits before or after that call.
TEST(FileDataFlush, AFlushWhoseLastFrozenPagesCarryNoBytesEnds) {
  // Both orders of the first portion's commit and the empty second call must end the flush.
  for (const bool commit_first : {false, true}) {
    SCOPED_TRACE(commit_first ? "committed before the last call" : "committed after the last call");
    FileWorld world;
    const MetadataRef file = world.meta(7);
    world.write(file, 0, pattern(1, MAX_WRITE_SIZE), 1);     // pages 0 to 31: exactly one full portion
    world.insert_clean(file, 33 * PAGE, pattern(2, 1000));   // a page past the end, from the server
    // The file grows from 32 * PAGE: the whiteout [32 * PAGE, 33 * PAGE + 200) covers the first
    // 200 bytes of the clean page at 33 * PAGE, making it dirty with no bytes outside the
    // whiteout.
    world.resize(file, 33 * PAGE + 200, 2);                  // zeros [1 MiB, 33 PAGE + 200): page 33 dirty
    EXPECT_EQ(world.state(file).data_dirty.count(33 * PAGE), 1u);
    const auto start = world.start_flush(file);
    auto first = world.cache.get_dirty_data(file, FileOffset{0}, 254);
    EXPECT_TRUE(start && first);
    if (!start || !first) continue;
    // The first portion stops at the page boundary after 32 pages.
    EXPECT_EQ(first->next_offset.value, 32 * PAGE);
    const Portion portion{std::move(first->pieces), Range<>(0, 32 * PAGE)};
    if (commit_first) world.commit(file, portion, start->value);
    EXPECT_TRUE(world.state(file).actively_flushing);
    // The second call gets the attachments left in the budget; page 33 has no bytes to send, so it
    // returns none.
    EXPECT_EQ(world.cache.get_dirty_data(file, FileOffset{32 * PAGE}, 254 - portion.pieces.size()), std::nullopt);
    if (!commit_first) world.commit(file, portion, start->value);
    // Either order leaves no snapshot and no whiteouts, and page 33 unfrozen and evictable.
    const BlockmapMetadata state = world.state(file);
    EXPECT_FALSE(state.actively_flushing);
    EXPECT_EQ(state.data_dirty_snapshot, std::nullopt);
    EXPECT_TRUE(state.whiteout_cache.whiteouts.empty());
    EXPECT_FALSE(frozen(world, 33 * PAGE));
    EXPECT_TRUE(world.counts(7, DataKey::page(33 * PAGE))->evictable);
    // The read is cut at the size 33 * PAGE + 200, so the clean page's bytes past 200 never
    // appear: MAX_WRITE_SIZE bytes of data, then PAGE + 200 zeros.
    EXPECT_EQ(world.read(file, 0, 34 * PAGE).bytes, concat({pattern(1, MAX_WRITE_SIZE), zeros(PAGE + 200)}));
  }
}

// Page 0 is split over portions 1 and 2; portion 2 commits first. Page 0 must stay frozen (unevictable,
// never read again from a server that lacks portion 1) until portion 1 commits; later portions wait too.
TEST(FileDataFlush, PortionsBecomeCleanInTheOrderTheyWereHandedOut) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  // Known size 2 * PAGE, writes at 0, 100 and PAGE with nonces 1 to 3; one attachment per portion
  // gives the ranges [0, 0), [0, PAGE) and [PAGE, 2 * PAGE).
  world.write(file, 0, pattern(1, 10), 1, 2 * PAGE);
  world.write(file, 100, pattern(2, 10), 2, 2 * PAGE);
  world.write(file, PAGE, pattern(3, 10), 3, 2 * PAGE);
  const auto start = world.start_flush(file);
  const std::vector<Portion> portions = world.take_portions(file, 1);
  ASSERT_EQ(ranges(portions), (std::vector<Range<>>{{0, 0}, {0, PAGE}, {PAGE, 2 * PAGE}}));

  // Portion 1 commits before portion 0, so page 0 must stay frozen: the server may still lack the
  // bytes at 0.
  world.commit(file, portions[1], start->value);
  EXPECT_TRUE(frozen(world, 0));
  EXPECT_FALSE(world.counts(7, DataKey::page(0))->evictable);
  // Portion 2 waits as well: page PAGE stays frozen and the flush stays active.
  world.commit(file, portions[2], start->value);
  EXPECT_TRUE(frozen(world, 0));
  EXPECT_TRUE(frozen(world, PAGE));
  EXPECT_TRUE(world.state(file).actively_flushing);
  // Committing portion 0 lets both pages go and ends the flush.
  world.commit(file, portions[0], start->value);
  EXPECT_FALSE(frozen(world, 0));
  EXPECT_FALSE(frozen(world, PAGE));
  EXPECT_FALSE(world.state(file).actively_flushing);
}

// File size 10 with a clean full page at PAGE, then a growth to zeroed.end(): how far the whiteout
// [10, end) reaches decides what happens to that page.
TEST(FileDataFlush, WhiteoutsOfCachedPages) {
  struct Case {
    const char* name;
    Range<> zeroed;           // [size, size + length) of a growth from 10
    bool page_cached_after;   // page 1, clean and full before
    bool page_dirty_after;
  };
  const std::vector<Case> cases = {
      {"covering a clean page removes it", {10, 3 * PAGE}, false, false},
      {"covering part of it zeros that part and makes it dirty", {10, PAGE + 100}, true, true},
      {"ending before it leaves it alone", {10, PAGE}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileWorld world;
    const MetadataRef file = world.meta(7);
    world.write(file, 0, pattern(1, 10), 1);
    world.insert_clean(file, PAGE, pattern(2, PAGE));
    world.resize(file, c.zeroed.end(), 2);
    EXPECT_EQ(world.page_cached(7, PAGE), c.page_cached_after);
    EXPECT_EQ(world.state(file).data_dirty.count(PAGE) == 1, c.page_dirty_after);
    const Bytes read = world.read(file, PAGE, PAGE).bytes;
    // Zeros expected at the page's start: an end of 3 * PAGE gives PAGE, PAGE + 100 gives 100,
    // PAGE gives 0.
    const std::uint64_t zeros_in_page = std::min(c.zeroed.end(), 2 * PAGE) - PAGE;
    EXPECT_EQ(Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(zeros_in_page)), zeros(zeros_in_page));
  }
}

TEST(FileDataFlush, AWhiteoutDuringAFlushZerosTheCopyNotTheFrozenBytes) {
  FileWorld world;
  const MetadataRef file = world.meta(7);
  const Bytes data = pattern(1, 1000);
  world.write(file, 0, data, 1);
  const auto start = world.start_flush(file);
  const std::vector<Portion> portions = world.take_portions(file);
  // Shrink to 100, then grow to 1000 while page 0 is frozen: the whiteout [100, 1000) zeros only
  // what reads see.
  world.resize(file, 100, 2);
  world.resize(file, 1000, 3);  // zeros [100, 1000) over the frozen page
  EXPECT_EQ(world.read(file, 0, 1000).bytes, concat({Bytes(data.begin(), data.begin() + 100), zeros(900)}));
  ServerFile server;
  for (const Portion& portion : portions) server.apply(portion);
  // The running flush still sends the 1000 bytes as first written.
  EXPECT_EQ(server.bytes, data);
  for (const Portion& portion : portions) world.commit(file, portion, start->value);
  EXPECT_EQ(world.state(file).whiteout_cache.whiteouts.size(), 1u) << "the newer whiteout waits for its flush";
  // The second flush carries the whiteout, after which the server matches reads and no whiteout is
  // left.
  const auto next = world.flush(file);
  ASSERT_TRUE(next);
  for (const Portion& portion : *next) server.apply(portion);
  EXPECT_EQ(server.bytes, world.read(file, 0, 1000).bytes);
  EXPECT_TRUE(world.state(file).whiteout_cache.whiteouts.empty());
}

// Two stops of the flush path: a frozen page that has lost its snapshot, and a commit whose synced
// nonce is below a written one.
TEST(FileDataFlush, TheFlushsTextsAndStops) {
  {
    FileWorld world;
    const MetadataRef file = world.meta(7);
    world.write(file, 0, pattern(1, 10), 1);
    world.start_flush(file);
    // A frozen page that lost its snapshot is skipped with a warning.
    world.cache.shard_for(InodeIdV1{7}).get({InodeIdV1{7}, DataKey::page(0)})->write()->page()->snapshot.reset();
    // Collects warn-level messages so the one logged under this module can be compared exactly.
    LogCapture log("warn");
    EXPECT_EQ(world.cache.get_dirty_data(file, FileOffset{0}, 254), std::nullopt);
    EXPECT_EQ(log.messages("ostrel_client::cache::file"),
              std::vector<std::string>{
                  "Attempted to get dirty data from a page which has no snapshot, inode_id=InodeId(0x7), page_offset=0"});
  }
  FileWorld world;
  const MetadataRef file = world.meta(7);
  // Written with nonce 5 so the commit with 4 below claims to sync less than was written.
  world.write(file, 0, pattern(1, 10), 5);
  world.start_flush(file);
  std::string text;
  // mark_data_clean raises sollan_common::Panic here; its text is caught and compared below.
  try {
    world.cache.mark_data_clean(file, nonce(4), Range<>(0, PAGE));
  } catch (const sollan_common::Panic& panic) {
    text = panic.what();
  }
  EXPECT_EQ(text, "Written nonce RequestNonce(5) should not exceed synced nonce RequestNonce(4) for inode InodeId(0x7) "
                  "at offset 0");
  // The stop poisoned the file's lock: its entry leaves the cache before its last reference does.
  (void)world.cache.shard_for(InodeIdV1{7}).remove({InodeIdV1{7}, DataKey::metadata()});
}

}  // namespace
}  // namespace ostrel_client::cache::file
