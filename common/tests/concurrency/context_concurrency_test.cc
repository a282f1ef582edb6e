#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <latch>
#include <string>
#include <vector>

#include "sollan_common/context/context.h"
#include "sollan_common/runtime.h"
#include "ostrel_test_support/context.h"

namespace sollan_common::context {
namespace {

using ostrel_test_support::UdpReceiver;

// Tasks on several workers share one context, record on it and drop their references in whatever order
// the threads run: the metrics must hold every record and complete exactly once.
TEST(ContextConcurrency, SharedContextCompletesOnceWithEveryRecord) {
  constexpr int tasks = 8;
  constexpr int counts_per_task = 200;
  UdpReceiver receiver;
  auto tags = InstanceTags::create("svc", "hst", "st.pr.re.ce");
  ASSERT_TRUE(tags) << tags.error();
  auto factory = ContextFactory::create(std::nullopt, receiver.address(), *tags);
  ASSERT_TRUE(factory) << factory.error();

  runtime::Runtime runtime(4);
  std::latch finished(tasks);
  {
    auto context = factory->new_system_context("connection", "handle_responses");
    for (int task = 0; task < tasks; ++task) {
      boost::asio::post(runtime.get_executor(), [context, &finished] {
        for (int i = 0; i < counts_per_task; ++i) context->metrics().add_counter("work", 1);
        context->metrics().mark_timer("phase");
        LeafTimer leaf = context->metrics().new_leaf_timer("leaf");
        finished.count_down();
      });
    }
  }
  finished.wait();

  // Per task two leaf timings and one mark; then the counter, "remaining" and "request" once.
  const auto datagrams = receiver.receive(tasks * 3 + 3);
  ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(tasks * 3 + 3));
  const auto starting = [&](std::string_view prefix) {
    return std::count_if(datagrams.begin(), datagrams.end(),
                         [&](const std::string& datagram) { return datagram.starts_with(prefix); });
  };
  EXPECT_EQ(starting("ostrel.request.micros:"), 1);
  EXPECT_EQ(starting("ostrel.remaining.micros:"), 1);
  EXPECT_EQ(starting("ostrel.phase.micros:"), tasks);
  EXPECT_EQ(starting("ostrel.leaf.request:"), tasks);
  EXPECT_EQ(starting("ostrel.work.count:1600|c|#op:handle_responses,component:connection,status:success"), 1);
}

}  // namespace
}  // namespace sollan_common::context
