// The strand of a connection's tasks: what one of its handlers leaves queued on it (the writer that a
// requester resumed by the read task wakes) is handed on as a continuation, which Asio queues on the same
// worker without waking another one. Which worker runs it in the end is the pool's choice (an idle worker
// already awake may take it), so the test checks the property that decides the wake-up.

#include <gtest/gtest.h>

#include <boost/asio/query.hpp>

#include "sollan_common/network/connection.h"
#include "sollan_common/runtime.h"

namespace sollan_common::network {
namespace {

namespace asio = boost::asio;

TEST(ConnectionStrand, HandsQueuedWorkOnAsAContinuation) {
  runtime::Runtime runtime(4);
  auto strand = connection_strand(runtime.get_executor());
  // Asio keeps a continuation on the worker that queued it instead of waking another worker for it.
  EXPECT_EQ(asio::query(strand.get_inner_executor(), asio::execution::relationship),
            asio::execution::relationship.continuation);
}

}  // namespace
}  // namespace sollan_common::network
