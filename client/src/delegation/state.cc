/*
 * Gives each DelegationState its text name for debug output. A value outside the four listed cases
 * is rendered as Unknown.
 */
#include "ostrel_client/delegation/state.h"

namespace ostrel_client::delegation {

std::string_view name_of(DelegationState state) {
  switch (state) {
    case DelegationState::Pending:
      return "Pending";
    case DelegationState::Active:
      return "Active";
    case DelegationState::Removing:
      return "Removing";
    case DelegationState::CheckinInProgress:
      return "CheckinInProgress";
  }
  return "Unknown";
}

void debug_fmt(std::string& out, DelegationState state) {
  out.append(name_of(state));
}

}  // namespace ostrel_client::delegation
