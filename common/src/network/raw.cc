/*
 * Records decode metrics for the raw decoder only when a context factory exists and sends metrics;
 * otherwise every call does nothing.
 */
#include "sollan_common/network/raw.h"

namespace sollan_common::network::detail {

DecodeMetrics::DecodeMetrics(const std::optional<context::ContextFactory>& contexts) {
  if (!contexts || !contexts->sends_metrics()) return;
  context_ = contexts->new_system_context("raw_decoder", "decode_from");
  timer_.emplace(context_->metrics().new_leaf_timer("network.raw_decoder.decode_from"));
}

// Marks the read_buffer point on the leaf timer and records the byte count as a histogram sample.
// timer_ is set whenever context_ is, so the early return also guards timer_.
void DecodeMetrics::record_read(std::size_t bytes) {
  if (!context_) return;
  timer_->mark_timer("read_buffer");
  context_->metrics().add_histogram("network.raw_decoder.bytes_read", static_cast<double>(bytes));
}

}  // namespace sollan_common::network::detail
