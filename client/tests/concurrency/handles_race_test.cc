// The handle table on many threads at once: opens of one inode get distinct numbers, and the state ends
// with the last close of either kind whichever thread makes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "ostrel_client/handles/file_handles.h"

namespace ostrel_client::handles {
namespace {

constexpr InodeIdV1 kInode{5};

TEST(FileHandlesRace, ConcurrentOpensGetDistinctNumbersAndTheLastCloseEndsTheState) {
  FileHandles handles;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEach = 500;
  // Held open throughout, so that the numbers keep growing from one state.
  const FileHandle anchor = handles.open_directory(kInode);
  std::vector<std::vector<std::uint64_t>> given(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          const FileHandle file = handles.open_file(kInode, 4, CheckedOut::No);
          given[t].push_back(file.value);
          EXPECT_TRUE(handles.close_file(kInode, file).has_value());
          handles.remove_if_last_handle(kInode);
        } else {
          const FileHandle directory = handles.open_directory(kInode);
          given[t].push_back(directory.value);
          EXPECT_TRUE(handles.close_directory(kInode, directory).has_value());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> all;
  for (const auto& numbers : given) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), kThreads * kEach);
  EXPECT_FALSE(all.contains(anchor.value));
  EXPECT_FALSE(handles.remove_if_last_handle(kInode)) << "the anchor is still open";
  ASSERT_TRUE(handles.close_directory(kInode, anchor).has_value());
  EXPECT_EQ(handles.open_file(kInode, 4, CheckedOut::No), FileHandle{1}) << "the state ended with the anchor";
}

}  // namespace
}  // namespace ostrel_client::handles
