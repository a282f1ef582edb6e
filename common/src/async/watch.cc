/*
 * Debug formatter for the watch channel's receive error, which prints Closed.
 */
#include "sollan_common/async/watch.h"

namespace sollan_common::async::watch {

void debug_fmt(std::string& out, RecvError) { out.append("Closed"); }

}  // namespace sollan_common::async::watch
