/*
 * Formats a NetworkError for debugging as its kind's name followed by its text in parentheses,
 * except that ConnectionClosed shows the name alone.
 */
#include "sollan_common/network/error.h"

namespace sollan_common::network {

void debug_fmt(std::string& out, const NetworkError& error) {
  // The names are indexed by the Kind value, so their order must follow the enumeration's order.
  static constexpr std::string_view names[] = {"ConnectionFailed",    "TransferFailed", "ConnectionClosed",
                                               "InitializationError", "InputError",     "InternalError",
                                               "NoSuchLocation"};
  out.append(names[static_cast<std::size_t>(error.kind_)]);
  if (error.kind_ == NetworkError::Kind::ConnectionClosed) return;
  out.push_back('(');
  out.append(error.text_);
  out.push_back(')');
}

}  // namespace sollan_common::network
