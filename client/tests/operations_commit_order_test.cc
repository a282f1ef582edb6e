// What reaches the server of a file's changes, and when: a change is never committed before a change of
// the same file made earlier, whatever commands lie between them (renames within and across directories,
// size and mode changes, unlinks of open and closed files, checkouts, syncs); a size is never committed
// without the bytes of the change that made it; and once a sync resolves, every change made before it is
// committed, whatever changes race it. Sequences of one file whose bytes were lost or committed early or
// late, and seeded random sequences over a few files; each is checked after every commit, after every sync
// and against the model once everything is committed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commit_order_fixture.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;

// The file of the sequences: /w1/a, 20000 bytes, committed.
constexpr std::uint64_t kF = 40;

Place w1(std::string name) { return Place{kW1, std::move(name)}; }
Place w2(std::string name) { return Place{kW2, std::move(name)}; }
Place w3(std::string name) { return Place{kW3, std::move(name)}; }

struct Sequence {
  std::string name;
  std::vector<Op> ops;
};

// The sequence ends in a sync; what the server shows after each commit, after each sync and at the end is
// checked.
void check_sequence(const Sequence& sequence) {
  CommitOrderWorld world;
  ASSERT_EQ(world.inode_of("a"), kF);
  for (const Op& op : sequence.ops) ASSERT_EQ(world.apply(op), "ok") << op.describe();
  ASSERT_EQ(world.apply(Op::sync()), "ok");
  EXPECT_EQ(world.violations(), std::vector<std::string>{});
  EXPECT_EQ(world.final_differences(), std::vector<std::string>{});
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

TEST(CommitOrder, AFilesChangesReachTheServerInTheOrderTheyWereMade) {
  const Op small_write = Op::write(kF, 0, 10, 1);
  const Op large_write = Op::write(kF, 0, 5000, 5);
  const std::vector<Sequence> sequences{
      // A write still in the cache, then a later write's bytes taken by the first write's flush and cut by
      // the size change between them.
      {"shrink between two renames",
       {small_write, Op::rename(w1("a"), w1("b")), Op::resize(kF, 0), Op::rename(w1("b"), w1("c")),
        large_write}},
      {"growth between two renames",
       {small_write, Op::rename(w1("a"), w1("b")), Op::resize(kF, 2000), Op::rename(w1("b"), w1("c")),
        large_write}},
      {"two renames before the size change",
       {small_write, Op::rename(w1("a"), w1("b")), Op::rename(w1("b"), w1("c")), Op::resize(kF, 0),
        large_write}},
      {"two renames after the size change",
       {small_write, Op::resize(kF, 0), Op::rename(w1("a"), w1("b")), Op::rename(w1("b"), w1("c")),
        large_write}},
      {"renames across directories",
       {small_write, Op::rename(w1("a"), w2("a")), Op::resize(kF, 0), Op::rename(w2("a"), w1("b")),
        large_write}},
      {"a growth as the first change",
       {Op::resize(kF, 30000), Op::rename(w1("a"), w1("b")), Op::resize(kF, 0), Op::rename(w1("b"), w1("c")),
        large_write}},
      {"an unlink of the open file between",
       {Op::open(kF), small_write, Op::rename(w1("a"), w1("b")), Op::resize(kF, 0), Op::unlink(w1("b")),
        large_write}},
      {"a checkout between",
       {small_write, Op::rename(w1("a"), w1("b")), Op::checkout(kW3), Op::resize(kF, 0),
        Op::rename(w1("b"), w3("c")), large_write}},
      {"a later truncation",
       {small_write, Op::rename(w1("a"), w1("b")), Op::resize(kF, 0), Op::rename(w1("b"), w1("c")),
        large_write, Op::resize(kF, 3000)}},
      // Nothing is lost at the end, but later bytes went before earlier commands.
      {"two writes around a rename", {small_write, Op::rename(w1("a"), w1("b")), large_write}},
      {"a mode change between two renames",
       {small_write, Op::rename(w1("a"), w1("b")), Op::chmod(kF, 0600), Op::rename(w1("b"), w1("c")),
        large_write}},
      {"a write past the end after a rename",
       {small_write, Op::rename(w1("a"), w1("b")), Op::write(kF, 70000, 100, 7)}},
      {"a rename and an unlink of the last link",
       {small_write, Op::rename(w1("a"), w1("b")), large_write, Op::unlink(w1("b"))}},
      {"a checkin and a checkout between",
       {small_write, Op::rename(w1("a"), w1("b")), Op::checkin(kW1), Op::checkout(kW1), Op::resize(kF, 0),
        large_write}},
      {"a write racing the sync's first commit",
       {small_write, Op::rename(w1("a"), w1("b")), large_write.racing_a_sync()}},
      // Neighbours: no write before the renames, the size change first, a sync between.
      {"no write before the renames",
       {Op::rename(w1("a"), w1("b")), Op::resize(kF, 0), Op::rename(w1("b"), w1("c")), large_write}},
      {"the size change before the first rename",
       {small_write, Op::resize(kF, 0), Op::rename(w1("a"), w1("b")), large_write}},
      {"a sync before the last write",
       {small_write, Op::rename(w1("a"), w1("b")), Op::resize(kF, 0), Op::rename(w1("b"), w1("c")),
        Op::sync(), large_write}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    check_sequence(sequence);
  }
}

// A sync selects every pending change of the file, and commits them in their order: the first commit waits
// at the server while a change of the same page is made, before the sync has cut the work of the change it
// must still commit. After the sync, that change is on the server whole (or a later state of it), and no
// commit ever showed a state the client did not have.
TEST(CommitOrder, AChangeRacingASyncLeavesEverythingMadeBeforeTheSyncCommitted) {
  const std::vector<Op> earlier{Op::write(kF, 0, 10, 1), Op::rename(w1("a"), w1("b")),
                                Op::write(kF, 0, 100, 2), Op::rename(w1("b"), w1("c"))};
  const auto racing = [&](Op change) {
    std::vector<Op> ops = earlier;
    ops.push_back(change.racing_a_sync());
    return ops;
  };
  std::vector<Op> merged(earlier.begin(), earlier.end() - 1);
  merged.push_back(Op::write(kF, 200, 10, 3).racing_a_sync());
  const std::vector<Sequence> sequences{
      {"a write elsewhere on the page", racing(Op::write(kF, 200, 10, 3))},
      {"an append on the page", racing(Op::write(kF, 20000, 50, 3))},
      {"a growth", racing(Op::resize(kF, 30000))},
      {"a truncation", racing(Op::resize(kF, 50))},
      // Controls: a change that touches no page, and a write that joins the work the sync must commit.
      {"a mode change", racing(Op::chmod(kF, 0600))},
      {"a write merged into the earlier work", merged},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    check_sequence(sequence);
  }
}

// A sync ends while another task keeps rewriting the page it must commit, with a rename between every two
// writes so that each write is work of its own, and commits what was made before it.
TEST(CommitOrder, ASyncEndsWhileAnotherTaskKeepsRewritingItsPage) {
  CommitOrderWorld world;
  world.files.open(kCommit);
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> rewrites = 0;
  // Each rewrite puts its number in the page's first eight bytes.
  const auto rewriting = [&]() -> boost::asio::awaitable<std::string> {
    std::string at = "a";
    while (!stop) {
      const std::uint64_t number = rewrites;
      std::string bytes(sizeof number, '\0');
      std::memcpy(bytes.data(), &number, sizeof number);
      auto written = co_await world.fs.write(id(kF), 0, bytes_of(bytes), std::nullopt);
      if (!written) co_return outcome(written);
      const std::string next = at == "a" ? "b" : "a";
      auto renamed = co_await world.fs.rename(id(kW1), name(at), id(kW1), name(next), std::nullopt);
      if (!renamed) co_return outcome(renamed);
      at = next;
      ++rewrites;
    }
    co_return "ok";
  };
  std::future<std::string> loop = ostrel_test_support::spawn_on(world.runtime, rewriting());
  while (rewrites < 20) std::this_thread::yield();

  const std::uint64_t before = rewrites;
  // A named lambda: the coroutine refers to it after this statement.
  const auto syncing = [&]() -> boost::asio::awaitable<std::string> {
    co_return outcome(co_await world.fs.sync());
  };
  std::future<std::string> synced = ostrel_test_support::spawn_on(world.runtime, syncing());
  const bool ended = synced.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Rewrites after the sync ended only move the server's page further on; the loop stops before any check
  // can return, so that it never outlives what it uses.
  stop = true;
  EXPECT_EQ(loop.get(), "ok");
  ASSERT_TRUE(ended) << "the sync did not end while the page was being rewritten";
  EXPECT_EQ(synced.get(), "ok");
  std::uint64_t committed = 0;
  const std::string first = world.files.snapshot().find(kF)->data.read(0, sizeof committed);
  std::memcpy(&committed, first.data(), sizeof committed);
  EXPECT_GE(committed + 1, before)
      << "the last rewrite made before the sync, or a later one, is on the server";
  ASSERT_EQ(world.apply(Op::sync()), "ok");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

// A file rewritten between renames faster than its changes are committed keeps a version of its page for
// each work: past their bound, the next write first has everything committed, without waiting for the
// interval sync (an hour away here).
TEST(CommitOrder, PageVersionsKeptForEarlierWorksStayWithinTheirBound) {
  CommitOrderWorld world;
  world.files.open(kCommit);
  const cache::file::FileDataCache& files = world.fs.cache().file_data_cache();
  std::string at = "a";
  for (std::size_t i = 0; i < cache::file::MAX_KEPT_PAGE_VERSIONS + 100; ++i) {
    const std::string bytes = written_bytes(0, 100, static_cast<unsigned>(i % 200) + 2);
    ASSERT_TRUE(
        ostrel_test_support::run_on(world.runtime, world.fs.write(id(kF), 0, bytes_of(bytes), std::nullopt)));
    const std::string next = at == "a" ? "b" : "a";
    ASSERT_TRUE(ostrel_test_support::run_on(
        world.runtime, world.fs.rename(id(kW1), name(at), id(kW1), name(next), std::nullopt)));
    at = next;
    // Each write of one page keeps at most one version.
    ASSERT_LE(files.kept_versions(), cache::file::MAX_KEPT_PAGE_VERSIONS + 1)
        << "after " << i + 1 << " rewrites";
  }
  EXPECT_GT(world.files.log(kCommit).size(), cache::file::MAX_KEPT_PAGE_VERSIONS) << "committed on the way";
  ASSERT_EQ(world.apply(Op::sync()), "ok");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

// ---- Random sequences: writes and size changes race syncs too, and every sync is checked when it resolves

constexpr std::uint64_t kMaxFileEnd = 3 * kPageSize;
constexpr std::uint64_t kMaxWrite = 40000;
constexpr int kSteps = 200;
static_assert(kSteps + 2 < 255, "each write's fill must be its own");
constexpr std::size_t kMostFiles = 4;
// The seeds that CI runs; OSTREL_COMMIT_ORDER_SEED and OSTREL_COMMIT_ORDER_RUNS choose others for a longer
// search.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kSeeds = 4;
#else
constexpr std::uint32_t kSeeds = 16;
#endif

std::uint32_t from_environment(const char* variable, std::uint32_t otherwise) {
  const char* text = std::getenv(variable);
  return text == nullptr ? otherwise : static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// The next operation on the world's files, drawn from `random`.
class OpMaker {
 public:
  explicit OpMaker(std::uint32_t seed) : random_(seed) {}

  std::vector<Op> next(const CommitOrderWorld& world, int step) {
    const auto files = world.current_files();
    std::vector<std::uint64_t> ids;
    for (const auto& [file, version] : files) ids.push_back(file);
    const unsigned choice = uniform(0, 99);
    if (ids.empty() || (choice < 6 && files.size() < kMostFiles)) {
      if (const auto free = free_place(world)) return {Op::create(*free)};
    }
    const std::uint64_t file = ids[uniform(0, ids.size() - 1)];
    const FileVersion& version = *files.at(file);
    if (choice < 36) {
      const std::uint64_t offset = uniform(0, kMaxFileEnd - 1);
      const std::uint64_t length = uniform(1, std::min(kMaxWrite, kMaxFileEnd - offset));
      // The seeded files' fills are 0 and 1.
      return {maybe_racing(Op::write(file, offset, length, static_cast<unsigned>(step) + 2))};
    }
    if (choice < 48) return {maybe_racing(Op::resize(file, uniform(0, kMaxFileEnd)))};
    if (choice < 53) return {Op::chmod(file, uniform(0, 1) == 0 ? 0600 : 0644)};
    if (choice < 56) return {Op::touch(file, 1700000000 + uniform(0, 1000))};
    if (choice < 72 && version.place) {
      const Place to = any_place();
      // A file that is open is never the one a rename replaces.
      const auto replaced = world.file_at(to);
      if (!replaced || !world.is_open(*replaced)) return {Op::rename(*version.place, to)};
    }
    if (choice < 79 && version.place) return {Op::unlink(*version.place)};
    if (choice < 86) return {world.is_open(file) ? Op::release(file) : Op::open(file)};
    if (choice < 96) return {Op::sync()};
    const std::uint64_t directory = uniform(0, 1) == 0 ? kW1 : kW2;
    return {Op::checkin(directory), Op::checkout(directory)};
  }

 private:
  std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  // One change in five is made while a sync waits for its first commit.
  Op maybe_racing(Op change) { return uniform(0, 4) == 0 ? change.racing_a_sync() : change; }
  Place any_place() {
    static const std::vector<std::string> names{"a", "b", "c", "d"};
    return Place{uniform(0, 1) == 0 ? kW1 : kW2, names[uniform(0, names.size() - 1)]};
  }
  std::optional<Place> free_place(const CommitOrderWorld& world) {
    for (int tries = 0; tries < 8; ++tries) {
      const Place place = any_place();
      if (!world.file_at(place)) return place;
    }
    return std::nullopt;
  }

  std::mt19937 random_;
};

// Runs `steps` operations of the seed and the final sync; what went wrong, with the operations that led to
// it, or none.
std::optional<std::string> run_seed(std::uint32_t seed, int steps) {
  CommitOrderWorld world({{"a", SeededFile{20000, 0}}, {"b", SeededFile{50000, 1}}});
  OpMaker maker(seed);
  std::string trail;
  const auto failed = [&](const std::string& what) -> std::optional<std::string> {
    return "seed " + std::to_string(seed) + ", " + what + "\noperations:\n" + trail;
  };
  for (int step = 0; step < steps; ++step) {
    for (const Op& op : maker.next(world, step)) {
      trail += "  " + op.describe() + "\n";
      if (const std::string outcome = world.apply(op); outcome != "ok") return failed(op.describe() + ": " + outcome);
      if (!world.violations().empty()) return failed(world.violations().front());
    }
  }
  trail += "  sync\n";
  if (const std::string outcome = world.apply(Op::sync()); outcome != "ok") return failed("final sync: " + outcome);
  if (!world.violations().empty()) return failed(world.violations().front());
  if (const auto differences = world.final_differences(); !differences.empty()) return failed(differences.front());
  if (const auto broken = world.files.check_consistency(); !broken.empty()) return failed(broken.front());
  return std::nullopt;
}

TEST(CommitOrder, RandomSequencesOverAFewFilesAgreeWithTheModelAfterEveryCommit) {
  const std::uint32_t first = from_environment("OSTREL_COMMIT_ORDER_SEED", 1);
  const std::uint32_t runs = from_environment("OSTREL_COMMIT_ORDER_RUNS", kSeeds);
  for (std::uint32_t seed = first; seed < first + runs; ++seed) {
    const std::optional<std::string> failure = run_seed(seed, kSteps);
    if (!failure) continue;
    // The shortest prefix of the same operations that fails too.
    for (int steps = 1; steps <= kSteps; ++steps) {
      if (auto shortest = run_seed(seed, steps)) {
        ADD_FAILURE() << "the first " << steps << " steps fail: " << *shortest;
        return;
      }
    }
    ADD_FAILURE() << *failure;
    return;
  }
}

}  // namespace
}  // namespace ostrel_client::operations
