/*
 * Writes the debug text of a broadcast receive failure: Closed, Empty, or Lagged with the skipped
 * count, so 3 skipped messages read Lagged(3).
 */
#include "sollan_common/async/broadcast.h"

#include <fmt/format.h>

namespace sollan_common::async::broadcast {

void debug_fmt(std::string& out, const RecvError& error) {
  switch (error.kind) {
    case RecvError::Kind::Closed:
      out.append("Closed");
      return;
    case RecvError::Kind::Lagged:
      fmt::format_to(std::back_inserter(out), "Lagged({})", error.skipped);
      return;
    case RecvError::Kind::Empty:
      out.append("Empty");
      return;
  }
}

}  // namespace sollan_common::async::broadcast
