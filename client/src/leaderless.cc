/*
 * Holds a watch channel carrying one flag that starts out false. enable_leaderless_if_disabled
 * sets the flag to true and reports true only when it actually changed.
 */
#include "ostrel_client/leaderless.h"

#include "sollan_common/log.h"

namespace ostrel_client::leaderless {

std::pair<Sender, Receiver> make_switch() {
  return sollan_common::async::watch::channel<bool>(false);
}

bool enable_leaderless_if_disabled(const Sender& sender) {
  // The closure returns the negated old value, so a change is reported only when the flag was
  // false.
  const bool changed = sender.send_if_modified([](bool& enabled) { return !std::exchange(enabled, true); });
  if (changed) OSTREL_LOG_DEBUG("ostrel_client::leaderless", "Leaderless enabled for first time");
  return changed;
}

}  // namespace ostrel_client::leaderless
