#pragma once
// The outcome of a request that did not fail.

#include <string>
#include <variant>

#include "sollan_common/debug.h"
#include "sollan_common/network/ids.h"

namespace sollan_common::network {

// The outcome of a request that did not fail: the answering frame's messages, or no answer at all.
template <class Batch>
struct Received {
  Batch messages;
  NetworkRequestId request_id;
  friend void debug_fmt(std::string& out, const Received& value) {
    debug::TupleWriter(out, "Received").field(value.messages).field(value.request_id).finish();
  }
};

struct Unanswered {
  NetworkRequestId request_id;
  friend void debug_fmt(std::string& out, const Unanswered& value) {
    debug::TupleWriter(out, "Unanswered").field(value.request_id).finish();
  }
};

template <class Batch>
using Response = std::variant<Received<Batch>, Unanswered>;

template <class Batch>
NetworkRequestId request_id_of(const Response<Batch>& response) {
  return std::visit([](const auto& outcome) { return outcome.request_id; }, response);
}

}  // namespace sollan_common::network
