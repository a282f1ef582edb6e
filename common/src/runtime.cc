#include "sollan_common/runtime.h"

#include <algorithm>
#include <thread>

namespace sollan_common::runtime {
namespace {

std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t threads) : pool_(worker_count(threads)) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

}  // namespace sollan_common::runtime
