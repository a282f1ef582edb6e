#pragma once
// The client-wide switch for leaderless reads: a watched boolean, off at first, that only ever turns on.
// The read path reads it; the authentication client's refresh task wakes when it changes.

#include <utility>

#include "sollan_common/async/watch.h"

namespace ostrel_client::leaderless {

using Sender = sollan_common::async::watch::Sender<bool>;
using Receiver = sollan_common::async::watch::Receiver<bool>;

// A new switch, off.
std::pair<Sender, Receiver> make_switch();

// Turns the switch on and wakes its watchers, unless it is on already (then nothing happens). True when
// this call turned it on.
bool enable_leaderless_if_disabled(const Sender& sender);

}  // namespace ostrel_client::leaderless
