#pragma once
// Where one delegation of an inode subtree stands between its checkout and its checkin. The names are the
// texts that log lines print and that `listDelegations` hands to JavaScript; the legal moves between the
// states are listed at the top of manager.h.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel_client::delegation {

enum class DelegationState : std::uint8_t {
  Pending,            // a checkout request is in flight
  Active,             // the client holds the delegation; guards are handed out on it
  Removing,           // a checkin has begun and waits until every guard is returned
  CheckinInProgress,  // the check-in request is in flight
};

// "Pending", "Active", "Removing" or "CheckinInProgress".
std::string_view name_of(DelegationState state);
void debug_fmt(std::string& out, DelegationState state);

}  // namespace ostrel_client::delegation
