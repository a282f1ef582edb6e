#pragma once
// The add-on's one async runtime per process, shared by every Node.js environment (the main thread and
// worker threads) that loaded the add-on. The first environment creates it; the clean-up hook of the
// last one stops its workers and lets go of it.

#include <memory>

#include <napi.h>

#include "sollan_common/runtime.h"

namespace ostrel_node::runtime {

// Counts `env` as a user of the runtime (creating it when none exists) and registers the environment's
// clean-up hook that gives the use back.
void attach_environment(Napi::Env env);

// The runtime's executor. Only valid while an environment is attached.
sollan_common::runtime::Runtime::executor_type executor();

// A share that keeps the runtime alive after the last environment is gone, for an object whose tasks run
// on it and whose finaliser may run after the environment's clean-up hook. The last share joins the
// workers, so it must never go on one of them: they only run while an environment is attached (the last
// clean-up hook stops them before it lets go), so a share that a worker drops is never the last.
std::shared_ptr<sollan_common::runtime::Runtime> share();

// Number of environments that use the runtime (0 when none exists).
std::size_t attached_environments();

}  // namespace ostrel_node::runtime
