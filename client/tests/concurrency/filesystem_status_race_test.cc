/*
 * Runs several threads that mark the filesystem failed at the same time and checks that one call
 * wins: exactly one notification is queued, one "Marking" error is logged, and each other caller
 * logs an "already FAILED" error instead.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel_client/filesystem_status.h"
#include "sollan_common/log.h"

namespace ostrel_client::filesystem_status {
namespace {

TEST(FileSystemStatusRace, ExactlyOneOfConcurrentCallersAnnounces) {
  sollan_common::log::LogCapture log("ostrel_client::filesystem_status=error");
  auto [status, notifications] = FileSystemStatus::create();
  constexpr int callers = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&status, i] { status.mark_failed("reason " + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(notifications.try_recv());
  EXPECT_FALSE(notifications.try_recv());
  int marking = 0;
  int again = 0;
  for (const auto& message : log.messages()) {
    marking += message.starts_with("Marking filesystem as FAILED: ");
    again += message.starts_with("Filesystem already FAILED, but attempted to fail again: ");
  }
  EXPECT_EQ(marking, 1);
  EXPECT_EQ(again, callers - 1);
  ASSERT_TRUE(status.last_failure());
  // Which caller wins depends on scheduling, so only the shared prefix of the reason is checked.
  EXPECT_TRUE(status.last_failure()->first.starts_with("reason "));
}

}  // namespace
}  // namespace ostrel_client::filesystem_status
