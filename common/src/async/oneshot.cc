#include "sollan_common/async/oneshot.h"

namespace sollan_common::async::oneshot {

// Debug formatters for the oneshot receive errors; TryRecvError prints Empty, and any other value
// prints Closed.
void debug_fmt(std::string& out, RecvError) { out.append("RecvError"); }

void debug_fmt(std::string& out, TryRecvError error) {
  out.append(error == TryRecvError::Empty ? "Empty" : "Closed");
}

}  // namespace sollan_common::async::oneshot
