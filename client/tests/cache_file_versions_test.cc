// A file's pending works flushed one after another: each flush carries the file exactly as its own work
// left it, whatever a later work changed on the same pages or whiteouts before that flush was cut, and reads
// see the latest change throughout.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cache_file_fixture.h"

namespace ostrel_client::cache::file {
namespace {

using namespace testing;

constexpr std::uint64_t kInode = 7;

// The changes of file 7 in pending works, as the scheduler makes them, and the file as each work left it;
// the server file that the flushes of those works are applied to.
class Works {
 public:
  // The server holds `seeded` bytes of the file; nothing is cached yet.
  explicit Works(std::uint64_t seeded) : server_{pattern(99, seeded)}, local_(server_.bytes) {}

  // The next changes go to a work of their own, as after a rename of the file.
  void close() { open_ = false; }

  void write(std::uint64_t offset, std::uint64_t length, std::uint64_t seed) {
    const DirtyChange change = next_change();
    const Bytes data = pattern(seed, length);
    world_.write(file_, offset, data, change.nonce.value, local_.size(), change.work_start.value);
    local_.resize(std::max<std::uint64_t>(local_.size(), offset + length), 0);
    std::copy(data.begin(), data.end(), local_.begin() + static_cast<std::ptrdiff_t>(offset));
    changed();
  }
  void resize(std::uint64_t size) {
    const DirtyChange change = next_change();
    const std::uint64_t before = world_.state(file_).current_file_size.value_or(local_.size());
    FileDataCache::Change changing = world_.cache.change(file_);
    if (size > before) {
      changing.deallocate(FileOffset{before}, size - before, size, change);
    } else {
      changing.set_file_size(size, change);
    }
    local_.resize(size, 0);
    changed();
  }

  // Cuts the flush of the oldest work; nothing is sent yet.
  void start_flush() {
    ASSERT_FALSE(flush_);
    ASSERT_FALSE(works_.empty());
    Work work = std::move(works_.front());
    works_.pop_front();
    if (works_.empty()) open_ = false;
    const auto start =
        world_.cache.snapshot_for_flush(file_, FlushBound{nonce(work.last), work.expected.size()});
    flush_ = Flush{std::move(work), start, {}};
    if (start) flush_->portions = world_.take_portions(file_);
  }
  // Commits the flush that was cut: the server must then hold the file as its work left it.
  void commit_flush() {
    ASSERT_TRUE(flush_);
    for (const Portion& portion : flush_->portions) {
      server_.apply(portion);
      world_.commit(file_, portion, flush_->start->value);
    }
    server_.bytes.resize(flush_->work.expected.size());  // the size travels with the attributes
    EXPECT_EQ(server_.bytes, flush_->work.expected)
        << "the flush of the work of changes " << flush_->work.first << " to " << flush_->work.last;
    flush_.reset();
  }
  void flush_oldest() {
    start_flush();
    commit_flush();
  }
  void flush_all() {
    while (!works_.empty() && !::testing::Test::HasFailure()) flush_oldest();
  }

  // A read of the whole file, with what the cache lacks read from the server, must give the latest bytes.
  void expect_reads_latest() {
    CachedRead read = world_.cache.read(file_, FileOffset{0}, std::numeric_limits<std::uint64_t>::max() / 2);
    if (!server_.bytes.empty()) read.chain.apply_vec_under(0, server_.bytes);
    EXPECT_EQ(flatten_to(read.chain, local_.size()), local_);
  }

  std::size_t pages_keeping_versions() const { return world_.state(file_).versioned_pages.size(); }
  bool keeps_anything() const {
    const BlockmapMetadata state = world_.state(file_);
    return !state.versioned_pages.empty() || !state.whiteout_cache.versions.empty();
  }
  bool page_evictable(std::uint64_t page_start) const {
    const auto counts = world_.counts(kInode, DataKey::page(page_start));
    return counts && counts->evictable;
  }

 private:
  struct Work {
    std::uint64_t first;
    std::uint64_t last;
    Bytes expected;  // the file as the work left it
  };
  struct Flush {
    Work work;
    std::optional<vfs::RequestNonce> start;
    std::vector<Portion> portions;
  };

  DirtyChange next_change() {
    const std::uint64_t n = ++nonce_;
    if (!open_) works_.push_back(Work{n, n, {}});
    open_ = true;
    works_.back().last = n;
    return DirtyChange{nonce(n), nonce(works_.back().first)};
  }
  void changed() { works_.back().expected = local_; }

  FileWorld world_;
  MetadataRef file_ = world_.meta(kInode);
  ServerFile server_;
  Bytes local_;
  std::deque<Work> works_;
  bool open_ = false;
  std::uint64_t nonce_ = 0;
  std::optional<Flush> flush_;
};

// An earlier work, then a later one that changes what the earlier one changed last, before the earlier one
// is flushed; then both flushes in order. The four changes that meet an earlier work's page, and the
// changes that meet its whiteouts.
TEST(FileDataVersions, EachFlushCarriesTheFileAsItsWorkLeftIt) {
  struct Case {
    const char* name;
    std::uint64_t seeded;
    std::function<void(Works&)> earlier;
    std::function<void(Works&)> later;
    std::size_t versioned_pages;  // after the later work's changes
  };
  const std::vector<Case> cases = {
      {"a write elsewhere on the page", 50000, [](Works& w) { w.write(0, 100, 1); },
       [](Works& w) { w.write(200, 10, 2); }, 1},
      {"an append on the page", 100, [](Works& w) { w.write(0, 100, 1); },
       [](Works& w) { w.write(100, 50, 2); }, 1},
      {"a growth", 100, [](Works& w) { w.write(0, 100, 1); }, [](Works& w) { w.resize(50000); }, 1},
      {"a truncation", 0, [](Works& w) { w.write(0, 40000, 1); }, [](Works& w) { w.resize(10); }, 1},
      {"a truncation and a growth over the page", 0, [](Works& w) { w.write(0, 40000, 1); },
       [](Works& w) {
         w.resize(10);
         w.resize(60000);
       },
       2},
      {"a write past the end, whose gap zeros the page", 100, [](Works& w) { w.write(0, 100, 1); },
       [](Works& w) { w.write(70000, 10, 2); }, 1},
      {"a write into the earlier work's growth", 100, [](Works& w) { w.resize(70000); },
       [](Works& w) { w.write(40000, 10, 2); }, 0},
      {"a truncation into the earlier work's growth", 100, [](Works& w) { w.resize(70000); },
       [](Works& w) { w.resize(50000); }, 0},
      {"a growth at the start of the earlier work's growth", 100,
       [](Works& w) {
         w.resize(200);
         w.resize(100);
         w.resize(300);
       },
       [](Works& w) {
         w.resize(100);
         w.resize(400);
       },
       0},
      {"several pages, some changed again", 0, [](Works& w) { w.write(0, 3 * PAGE, 1); },
       [](Works& w) {
         w.write(PAGE + 5, 10, 2);
         w.write(3 * PAGE, 10, 3);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Works works(c.seeded);
    c.earlier(works);
    works.close();
    c.later(works);
    EXPECT_EQ(works.pages_keeping_versions(), c.versioned_pages);
    works.expect_reads_latest();
    works.flush_oldest();
    works.expect_reads_latest();
    works.flush_oldest();
    works.expect_reads_latest();
    EXPECT_FALSE(works.keeps_anything());
  }
}

// One page changed by three works in a row, the second while the first one's flush holds the page: each of
// the three flushes carries its own work's page.
TEST(FileDataVersions, APageChangedByThreeWorks) {
  Works works(0);
  works.write(0, 100, 1);
  works.start_flush();
  works.write(50, 100, 2);
  works.close();
  works.write(120, 100, 3);
  EXPECT_EQ(works.pages_keeping_versions(), 1u) << "the second work's page, kept while the first is flushing";
  works.expect_reads_latest();
  works.commit_flush();
  works.flush_all();
  works.expect_reads_latest();
  EXPECT_FALSE(works.keeps_anything());
  EXPECT_TRUE(works.page_evictable(0));
}

// Changes of one work keep nothing, however often they meet the same page; a later work's change of what
// the earlier work left alone keeps nothing either.
TEST(FileDataVersions, ChangesOfOneWorkOrOfUntouchedPagesKeepNothing) {
  Works works(0);
  for (std::uint64_t i = 0; i < 20; ++i) works.write(10 * i, 5, i);
  works.resize(30);
  works.resize(70000);
  EXPECT_FALSE(works.keeps_anything());
  works.close();
  works.write(3 * PAGE, 10, 50);
  EXPECT_FALSE(works.keeps_anything()) << "the first work changed nothing from 70000 on";
  works.flush_all();
  works.expect_reads_latest();
}

// A page whose own bytes are clean again (a later truncation) may not be evicted while it keeps a version.
TEST(FileDataVersions, AKeptVersionPinsItsPage) {
  Works works(0);
  works.write(0, 100, 1);
  works.close();
  works.resize(0);
  EXPECT_EQ(works.pages_keeping_versions(), 1u);
  EXPECT_FALSE(works.page_evictable(0));
  works.flush_all();
  EXPECT_FALSE(works.keeps_anything());
  EXPECT_TRUE(works.page_evictable(0));
}

}  // namespace
}  // namespace ostrel_client::cache::file
