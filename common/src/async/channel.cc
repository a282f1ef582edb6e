/*
 * Writes the debug text of channel failures: every send failure reads Closed, and a receive
 * failure reads Empty or Disconnected.
 */
#include "sollan_common/async/channel.h"

namespace sollan_common::async::mpsc {

void debug_fmt(std::string& out, SendError) { out.append("Closed"); }

void debug_fmt(std::string& out, TryRecvError error) {
  out.append(error == TryRecvError::Empty ? "Empty" : "Disconnected");
}

}  // namespace sollan_common::async::mpsc
