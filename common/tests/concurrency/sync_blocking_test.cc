#include "sollan_common/sync/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::sync {
namespace {

using namespace std::chrono_literals;

std::string panic_text(const auto& action) {
  try {
    action();
  } catch (const Panic& panic) {
    return panic.what();
  }
  return "";
}

// Ends the process when its scope is not left in time: a lost wake-up leaves a thread asleep for ever,
// and the joins at the end of a test would then hang without saying why.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = 60s)
      : thread_([this, what, limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: still blocked after %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: started once the members it uses exist
};

// Who is inside one lock: a writer must be alone, readers only among readers.
struct Occupancy {
  std::atomic<int> readers = 0;
  std::atomic<int> writers = 0;
  std::atomic<bool> broken = false;

  void enter_read() {
    readers.fetch_add(1);
    if (writers.load() != 0) broken = true;
  }
  void leave_read() { readers.fetch_sub(1); }
  void enter_write() {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
  }
  void leave_write() { writers.fetch_sub(1); }
};

// Two fields that writers keep equal; a reader seeing them differ saw a torn write.
struct Pair {
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  friend void debug_fmt(std::string& out, const Pair& pair) {
    debug::StructWriter(out, "Pair").field("a", pair.a).field("b", pair.b).finish();
  }
};

TEST(MutexConcurrency, ExcludesOtherThreads) {
  Mutex<std::uint64_t> counter(0);
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) ++*counter.lock();
      });
    }
  }
  EXPECT_EQ(*counter.lock(), std::uint64_t{kThreads} * kIncrements);
}

TEST(MutexConcurrency, ContendedLockWaitsForTheHolder) {
  Mutex<int> mutex(0);
  std::latch held(1);
  std::jthread holder([&] {
    auto guard = mutex.lock();
    held.count_down();
    std::this_thread::sleep_for(50ms);
    *guard = 1;
  });
  held.wait();
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(MutexConcurrency, PoisonReachesOtherThreads) {
  Mutex<int> mutex(0);
  std::jthread([&] {
    try {
      auto guard = mutex.lock();
      panic("fault in a worker");
    } catch (const Panic&) {
    }
  }).join();
  for (int t = 0; t < 2; ++t) {
    std::string text;
    std::jthread([&] { text = panic_text([&] { (void)mutex.lock(); }); }).join();
    EXPECT_EQ(text, "Mutex is poisoned — a thread panicked while holding the lock");
  }
}

TEST(RwLockConcurrency, WritersExcludeReadersAndEachOther) {
  RwLock<Pair> lock;
  std::atomic<bool> torn = false;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          auto guard = lock.write();
          ++guard->a;
          ++guard->b;
        }
      });
    }
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          auto guard = lock.read();
          if (guard->a != guard->b) torn = true;
        }
      });
    }
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(lock.read()->a, 10000u);
}

// With a reader holding the lock and a writer waiting, a newly arriving reader queues behind the writer:
// it can only ever observe the writer's value.
TEST(RwLockConcurrency, AWaitingWriterGoesBeforeLaterReaders) {
  RwLock<std::string> lock("before");
  auto first_reader = lock.read();

  std::jthread writer([&] { *lock.write() = "written"; });
  // A shared hold cannot be had at once exactly when a writer waits (the only hold is a read hold).
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (debug::debug(lock) != "RwLock { data: <locked> }") {
    if (std::chrono::steady_clock::now() > give_up) {
      { auto released = std::move(first_reader); }
      FAIL() << "a waiting writer does not hold back new readers";
    }
    std::this_thread::yield();
  }

  std::string seen_by_later_reader;
  std::atomic<bool> later_reader_done = false;
  std::jthread later_reader([&] {
    seen_by_later_reader = *lock.read();
    later_reader_done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(later_reader_done);

  { auto released = std::move(first_reader); }
  writer.join();
  later_reader.join();
  EXPECT_EQ(seen_by_later_reader, "written");
}

// A steady stream of overlapping readers does not keep a writer out.
TEST(RwLockConcurrency, StreamOfReadersDoesNotStarveAWriter) {
  RwLock<int> lock(0);
  std::atomic<bool> stop = false;
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!stop) {
          auto guard = lock.read();
          std::this_thread::sleep_for(200us);
        }
      });
    }
    std::this_thread::sleep_for(10ms);
    std::atomic<bool> writer_done = false;
    std::jthread writer([&] {
      for (int i = 0; i < 20; ++i) ++*lock.write();
      writer_done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!writer_done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(writer_done) << "the writer was starved";
    stop = true;
  }
  EXPECT_EQ(*lock.read(), 20);
}

// Readers keep arriving and leaving, their holds overlapping, while writers queue: each writer must get in
// when the last reader ahead of it leaves, however that departure and the writer's arrival interleave.
TEST(RwLockConcurrency, WritersGetInWhileReadersComeAndGo) {
  Watchdog watchdog("a writer waiting among coming and going readers");
  RwLock<Pair> lock;
  Occupancy occupancy;
  std::atomic<bool> stop = false;
  constexpr int kWrites = 2000;
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!stop) {
          auto guard = lock.read();
          occupancy.enter_read();
          if (guard->a != guard->b) occupancy.broken = true;
          occupancy.leave_read();
        }
      });
    }
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&] {
          for (int i = 0; i < kWrites; ++i) {
            auto guard = lock.write();
            occupancy.enter_write();
            ++guard->a;
            ++guard->b;
            occupancy.leave_write();
          }
        });
      }
    }
    stop = true;
  }
  EXPECT_FALSE(occupancy.broken);
  EXPECT_EQ(lock.read()->a, 2u * kWrites);
}

// Rounds in which a writer holds the lock while readers and writers pile up behind it, some asleep and
// some still arriving when it lets go: every one of them must be woken, the writers before the readers
// that queued behind them.
TEST(RwLockConcurrency, ReleasesWakeEverySleeper) {
  Watchdog watchdog("a sleeper that no release woke");
  RwLock<int> lock(0);
  Occupancy occupancy;
  constexpr int kRounds = 200;
  constexpr int kReaders = 4;
  constexpr int kWriters = 2;
  for (int round = 0; round < kRounds; ++round) {
    auto holder = lock.write();
    std::latch started(kReaders + kWriters);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&] {
          started.count_down();
          auto guard = lock.write();
          occupancy.enter_write();
          ++*guard;
          occupancy.leave_write();
        });
      }
      for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&] {
          started.count_down();
          auto guard = lock.read();
          occupancy.enter_read();
          if (*guard < round * (kWriters + 1) + 1) occupancy.broken = true;  // got in before the holder left
          occupancy.leave_read();
        });
      }
      started.wait();
      if (round % 2 == 0) std::this_thread::sleep_for(100us);  // let some of them fall asleep
      ++*holder;
      { auto released = std::move(holder); }
    }
    EXPECT_EQ(*lock.read(), (round + 1) * (kWriters + 1));
  }
  EXPECT_FALSE(occupancy.broken);
}

// Threads pick reads, writes and debug forms (a try of a shared hold) at random: exclusion holds and every
// operation finishes, whichever of the lock's paths each transition takes.
TEST(RwLockConcurrency, RandomMixKeepsExclusionAndFinishes) {
  Watchdog watchdog("a random mix of reads and writes");
  RwLock<Pair> lock;
  Occupancy occupancy;
  constexpr int kThreads = 6;
  constexpr int kSteps = 3000;
  std::atomic<std::uint64_t> writes = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(t) + 1);
        for (int i = 0; i < kSteps; ++i) {
          switch (random() % 4) {
            case 0: {
              auto guard = lock.write();
              occupancy.enter_write();
              ++guard->a;
              ++guard->b;
              occupancy.leave_write();
              writes.fetch_add(1);
              break;
            }
            case 1:
              (void)debug::debug(lock);
              break;
            default: {
              auto guard = lock.read();
              occupancy.enter_read();
              if (guard->a != guard->b) occupancy.broken = true;
              occupancy.leave_read();
            }
          }
        }
      });
    }
  }
  EXPECT_FALSE(occupancy.broken);
  EXPECT_EQ(lock.read()->a, writes.load());
}

TEST(RwLockConcurrency, PoisonAndDebugFormAcrossThreads) {
  RwLock<int> lock(3);
  std::jthread([&] {
    try {
      auto guard = lock.read();
      panic("fault under a read hold");
    } catch (const Panic&) {
    }
  }).join();
  EXPECT_EQ(debug::debug(lock), "RwLock { data: 3 }");

  std::latch held(1);
  std::latch checked(1);
  std::jthread writer([&] {
    try {
      auto guard = lock.write();
      held.count_down();
      checked.wait();
      panic("fault under the write hold");
    } catch (const Panic&) {
    }
  });
  held.wait();
  EXPECT_EQ(debug::debug(lock), "RwLock { data: <locked> }");
  checked.count_down();
  writer.join();

  EXPECT_EQ(debug::debug(lock), "RwLock { data: <poisoned> }");
  const std::string expected = "RwLock is poisoned — a thread panicked while holding the write lock";
  std::string read_text, write_text;
  std::jthread([&] {
    read_text = panic_text([&] { (void)lock.read(); });
    write_text = panic_text([&] { (void)lock.write(); });
  }).join();
  EXPECT_EQ(read_text, expected);
  EXPECT_EQ(write_text, expected);
}

}  // namespace
}  // namespace sollan_common::sync
