/*
 * Writes the debug name of a FlushError; ShutDown is the only value handled.
 */
#include "sollan_common/tx/queue/manual.h"

namespace sollan_common::tx::queue {

void debug_fmt(std::string& out, FlushError error) {
  switch (error) {
    case FlushError::ShutDown:
      out.append("ShutDown");
      return;
  }
}

}  // namespace sollan_common::tx::queue
