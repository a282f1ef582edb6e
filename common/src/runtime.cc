/*
 * Wraps a thread pool that stop, also run on destruction, halts and joins.
 */
#include "sollan_common/runtime.h"

namespace sollan_common::runtime {

Runtime::Runtime(std::size_t threads) : pool_(threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

}  // namespace sollan_common::runtime
