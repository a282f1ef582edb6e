// A randomized test of one file in the file data cache against a flat byte model: random writes, shrinks,
// growths, clean data from reads and hints, flushes whose portions are taken and committed in any order
// while writes go on, expiry and evictions. The changes fall into pending works as the scheduler makes
// them: a change joins the newest work until a flush takes that work or a change of something else closes
// it, and works are flushed one at a time, oldest first, each bounded by its last change and its size.
// After every step a read (the cached bytes, gaps filled from the server as the read path does) must equal
// the model, and every flush must leave the server holding the file exactly as its work left it. Seeded and
// bounded in time; OSTREL_FILE_MODEL_SEED runs one seed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "cache_file_fixture.h"

namespace ostrel_client::cache::file {
namespace {

using namespace testing;

constexpr std::uint64_t kMaxSize = 16 * PAGE;
constexpr std::size_t kShardCapacity = 40;
constexpr std::uint64_t kInode = 7;

class FileModel {
 public:
  explicit FileModel(std::uint64_t seed) : rng_(seed) {
    while (shard_index(InodeIdV1{sibling_}) != shard_index(InodeIdV1{kInode})) ++sibling_;
    server_.bytes = pattern(seed, below(8 * PAGE + 1));
    local_ = server_.bytes;
    file_.emplace(world_.meta(kInode));
  }

  void step() {
    const std::uint64_t choice = below(100);
    if (choice < 25) {
      write();
    } else if (choice < 30) {
      shrink();
    } else if (choice < 35) {
      grow();
    } else if (choice < 45) {
      read_from_server();
    } else if (choice < 50) {
      hint();
    } else if (choice < 52) {
      note("close the open work");
      open_ = false;
    } else if (choice < 57) {
      start_flush();
    } else if (choice < 67) {
      take_portion();
    } else if (choice < 77) {
      commit_portion();
    } else if (choice < 82) {
      note("drop held pieces");
      lingering_.clear();
    } else if (choice < 85) {
      note("expire");
      world_.clock->advance(TTL);
    } else if (choice < 95) {
      evict();
    } else {
      release();
    }
    check();
  }

  // Ends the running flush and flushes every pending work: the server must then hold the model.
  void settle() {
    note("settle");
    while (flush_ || !works_.empty()) {
      if (!flush_) start_flush();
      while (flush_ && !flush_->exhausted) take_portion();
      while (flush_) commit_portion();
      check();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_FALSE(world_.start_flush(*file_)) << trail();
    server_.bytes.resize(local_.size());  // the size travels with the attributes
    EXPECT_EQ(server_.bytes, local_) << trail();
  }

  std::string trail() const {
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

 private:
  struct Flush {
    vfs::RequestNonce nonce;
    std::uint64_t file_size;
    Bytes expected;  // the file as the flush's work left it
    std::vector<Portion> pending;
    bool exhausted = false;
    std::uint64_t next_offset = 0;
  };

  std::uint64_t below(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_); }
  std::uint64_t length() {
    const std::uint64_t kind = below(10);
    if (kind == 0) return 0;
    if (kind < 6) return 1 + below(100);
    return 1 + below(2 * PAGE);
  }
  void note(std::string line) { log_.push_back(std::move(line)); }
  static std::string differs(const Bytes& got, const Bytes& expected) {
    if (got.size() != expected.size()) return fmt::format("{} bytes, not {}", got.size(), expected.size());
    const auto at = std::ranges::mismatch(got, expected).in1 - got.begin();
    return fmt::format("first at {}", at);
  }

  // The next change, in the open work or in a new one.
  DirtyChange next_change() {
    const std::uint64_t n = ++nonce_;
    if (!open_) {
      works_.push_back(Work{n, n, 0, {}});
      open_ = true;
    }
    works_.back().last = n;
    note(fmt::format("  (change {} of the work from {})", n, works_.back().first));
    return DirtyChange{nonce(n), nonce(works_.back().first)};
  }
  // What the open work leaves once its latest change is in.
  void changed() {
    works_.back().size = local_.size();
    works_.back().expected = local_;
  }

  void write() {
    const std::uint64_t offset = below(std::min(local_.size() + PAGE, kMaxSize));
    const std::uint64_t len = std::min(length(), kMaxSize - offset);
    const Bytes data = pattern(below(1000), len);
    note(fmt::format("write [{}, {})", offset, offset + len));
    const DirtyChange change = next_change();
    world_.write(*file_, offset, data, change.nonce.value, local_.size(), change.work_start.value);
    if (offset + len > local_.size()) local_.resize(offset + len, 0);
    std::copy(data.begin(), data.end(), local_.begin() + static_cast<std::ptrdiff_t>(offset));
    changed();
  }

  void shrink() {
    const std::uint64_t size = below(local_.size() + 1);
    note(fmt::format("shrink to {}", size));
    const DirtyChange change = next_change();
    world_.cache.change(*file_).set_file_size(size, change);
    local_.resize(size);
    changed();
  }

  void grow() {
    if (local_.size() >= kMaxSize) return;
    const std::uint64_t size = local_.size() + 1 + below(kMaxSize - local_.size());
    note(fmt::format("grow to {}", size));
    const DirtyChange change = next_change();
    world_.cache.change(*file_).deallocate(FileOffset{local_.size()}, size - local_.size(), size, change);
    local_.resize(size, 0);
    changed();
  }

  // The server's bytes of [offset, offset + len): what a read request answers.
  Bytes server_bytes(std::uint64_t offset, std::uint64_t len) const {
    if (offset >= server_.bytes.size()) return {};
    const std::uint64_t end = std::min<std::uint64_t>(offset + len, server_.bytes.size());
    return Bytes(server_.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 server_.bytes.begin() + static_cast<std::ptrdiff_t>(end));
  }

  void read_from_server() {
    const std::uint64_t offset = below(kMaxSize);
    std::uint64_t len = length();
    if (const auto size = world_.state(*file_).current_file_size) len = *size < offset ? 0 : std::min(len, *size - offset);
    note(fmt::format("read from the server [{}, {})", offset, offset + len));
    world_.insert_clean(*file_, offset, server_bytes(offset, len), PopulationSource::UserRequest);
  }

  void hint() {
    const std::uint64_t offset = below(kMaxSize);
    const std::uint64_t len = length();
    note(fmt::format("hint [{}, {})", offset, offset + len));
    world_.insert_clean(*file_, offset, server_bytes(offset, len), PopulationSource::Hint);
  }

  // Takes the oldest pending work, as a processor does: it takes no more changes.
  void start_flush() {
    if (flush_ || works_.empty()) return;
    const Work work = std::move(works_.front());
    works_.pop_front();
    if (works_.empty()) open_ = false;
    const auto start = world_.cache.snapshot_for_flush(*file_, FlushBound{nonce(work.last), work.size});
    note(fmt::format(
        "start a flush of the work of changes {} to {}: {}", work.first, work.last,
        start ? fmt::format("nonce {}, size {}", start->value, work.size) : std::string("nothing dirty")));
    if (!start) {
      server_.bytes.resize(work.size);  // only the attributes travel, with the size
      EXPECT_EQ(server_.bytes, work.expected) << "a work without data\n" << trail();
      return;
    }
    flush_ = Flush{*start, work.size, work.expected, {}, false, 0};
  }

  void take_portion() {
    if (!flush_ || flush_->exhausted) return;
    const std::size_t max_attachments = below(4) == 0 ? 1 + below(3) : 254;
    auto dirty = world_.cache.get_dirty_data(*file_, FileOffset{flush_->next_offset}, max_attachments);
    if (!dirty) {
      note(fmt::format("take from {}: nothing left", flush_->next_offset));
      flush_->exhausted = true;
      finish_flush_if_done();
      return;
    }
    note(fmt::format("take from {} ({} attachments): {} pieces, next {}", flush_->next_offset, max_attachments,
                     dirty->pieces.size(), dirty->next_offset.value));
    std::size_t with_data = 0;
    for (const FlushPiece& piece : dirty->pieces) {
      EXPECT_LE(piece.command.data_len, MAX_WRITE_SIZE);
      EXPECT_EQ(piece.command.new_file_size, flush_->file_size);
      with_data += piece.attachment ? 1 : 0;
    }
    EXPECT_LE(with_data, max_attachments) << trail();
    flush_->pending.push_back(Portion{std::move(dirty->pieces), Range<>(flush_->next_offset, dirty->next_offset.value)});
    flush_->next_offset = dirty->next_offset.value;
  }

  // Portions commit in any order; the server applies each one's pieces as it commits.
  void commit_portion() {
    if (!flush_ || flush_->pending.empty()) {
      if (flush_ && flush_->exhausted) finish_flush_if_done();
      return;
    }
    const std::size_t index = below(flush_->pending.size());
    Portion portion = std::move(flush_->pending[index]);
    flush_->pending.erase(flush_->pending.begin() + static_cast<std::ptrdiff_t>(index));
    note(fmt::format("commit portion [{}, {})", portion.range.start(), portion.range.end()));
    server_.apply(portion);
    world_.commit(*file_, portion, flush_->nonce.value);
    if (below(2) == 0) lingering_.push_back(std::move(portion));
    finish_flush_if_done();
  }

  void finish_flush_if_done() {
    if (!flush_ || !flush_->exhausted || !flush_->pending.empty()) return;
    note("flush done");
    EXPECT_FALSE(world_.state(*file_).actively_flushing) << trail();
    EXPECT_EQ(server_.bytes, flush_->expected)
        << "what the flush wrote, " << differs(server_.bytes, flush_->expected) << "\n"
        << trail();
    flush_.reset();
  }

  // Clean pages of a file in the same shard push the least recently used evictable entries out.
  void evict() {
    const std::uint64_t pages = 1 + below(kShardCapacity);
    note(fmt::format("evict with {} pages of a neighbour", pages));
    const MetadataRef neighbour = world_.meta(sibling_);
    for (std::uint64_t i = 0; i < pages; ++i) world_.insert_clean(neighbour, (below(64) + 100) * PAGE, pattern(i, 100));
  }

  // With nothing local left, the file's metadata entry may go too.
  void release() {
    const BlockmapMetadata state = world_.state(*file_);
    if (flush_ || !works_.empty() || !state.data_dirty.empty() || !state.whiteout_cache.whiteouts.empty() ||
        server_.bytes != local_) {
      return;
    }
    note("release the file's entry");
    file_.reset();
    evict();
    file_.emplace(world_.meta(kInode));
  }

  void check() {
    const std::optional<std::uint64_t> size = world_.state(*file_).current_file_size;
    if (size) {
      ASSERT_EQ(*size, local_.size()) << trail();
    } else {
      ASSERT_EQ(server_.bytes, local_) << "only an untouched file has no size in the cache\n" << trail();
    }
    const std::uint64_t offset = below(2) == 0 ? 0 : below(kMaxSize);
    const std::uint64_t len = offset == 0 ? kMaxSize + PAGE : length();
    const CachedRead read = world_.cache.read(*file_, FileOffset{offset}, len);
    std::uint64_t read_len = len;
    if (read.file_size) read_len = *read.file_size < offset ? 0 : std::min(len, *read.file_size - offset);
    // What the read path returns: the cached bytes, the server's bytes under them, zeros for the rest.
    ReadChain chain = read.chain;
    const Bytes answer = server_bytes(offset, read_len);
    if (!answer.empty()) chain.apply_vec_under(0, answer);
    const Bytes got = flatten_to(chain, read_len);
    Bytes expected(read_len, 0);
    for (std::uint64_t i = 0; i < read_len && offset + i < local_.size(); ++i) expected[i] = local_[offset + i];
    ASSERT_EQ(got, expected) << fmt::format("read [{}, {})\n", offset, offset + read_len) << trail();
  }

  std::mt19937_64 rng_;
  FileWorld world_{SHARD_COUNT * kShardCapacity};
  std::uint64_t sibling_ = kInode + 1;
  std::optional<MetadataRef> file_;
  Bytes local_;
  ServerFile server_;
  // A pending work of the file's changes: its first and last change, and the file as it left it.
  struct Work {
    std::uint64_t first;
    std::uint64_t last;
    std::uint64_t size;
    Bytes expected;
  };
  std::deque<Work> works_;  // oldest first
  bool open_ = false;       // the newest work takes the next change
  std::optional<Flush> flush_;
  std::vector<Portion> lingering_;  // committed pieces whose buffers something still holds
  std::uint64_t nonce_ = 0;
  std::vector<std::string> log_;
};

TEST(FileDataModel, RandomStepsMatchAFlatFile) {
  constexpr int kSteps = 300;
  const auto budget = std::chrono::seconds(2);
  std::vector<std::uint64_t> seeds;
  if (const char* fixed = std::getenv("OSTREL_FILE_MODEL_SEED")) seeds.push_back(std::strtoull(fixed, nullptr, 10));
  const auto begin = std::chrono::steady_clock::now();
  int runs = 0;
  for (std::uint64_t seed = 1;; ++seed) {
    if (!seeds.empty() && runs == 1) break;
    if (seeds.empty() && runs >= 3 && std::chrono::steady_clock::now() - begin > budget) break;
    const std::uint64_t run_seed = seeds.empty() ? seed : seeds.front();
    SCOPED_TRACE(fmt::format("seed {}", run_seed));
    FileModel model(run_seed);
    for (int step = 0; step < kSteps && !::testing::Test::HasFailure(); ++step) model.step();
    if (!::testing::Test::HasFailure()) model.settle();
    ++runs;
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("seeds", runs);
}

}  // namespace
}  // namespace ostrel_client::cache::file
