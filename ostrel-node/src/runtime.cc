#include "ostrel_node/runtime.h"

#include <memory>
#include <mutex>

#include "sollan_common/panic.h"

namespace ostrel_node::runtime {
namespace {

// The workers of the process-wide runtime. A post to the pool wakes an idle worker, so the wider the pool,
// the more of a request's steps pay for a thread wake-up instead of running on the worker that is already
// awake: with one worker per processor of an 8-processor machine, a getAttributes that missed the cache
// took more than twice as long as with two, and a streaming read ran at half the speed. Two keep the
// runtime multi-threaded, so that no one long step holds up every other call.
constexpr std::size_t kWorkerThreads = 2;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<sollan_common::runtime::Runtime> runtime;
  std::size_t environments = 0;
};

// Never destroyed: environments may be torn down during process exit.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

void detach_environment(void*) noexcept {
  std::shared_ptr<sollan_common::runtime::Runtime> dropped;
  {
    std::lock_guard lock(registry().mutex);
    if (--registry().environments == 0) dropped = std::move(registry().runtime);
  }
  // The workers stop here, outside the lock so that another environment may attach meanwhile, and before
  // `dropped` lets go. Clients whose calls still run hold shares of the runtime, and a call's body holds
  // its client: without the stop such a share could be the runtime's last and drop on one of its own
  // workers, which cannot join itself. Once stopped, no worker drops a share any more, and the last one
  // goes on a JavaScript thread (a finaliser after this hook) or never (a body that never ended).
  if (dropped) dropped->stop();
}

}  // namespace

void attach_environment(Napi::Env env) {
  {
    std::lock_guard lock(registry().mutex);
    if (!registry().runtime) {
      registry().runtime = std::make_shared<sollan_common::runtime::Runtime>(kWorkerThreads);
    }
    ++registry().environments;
  }
  const napi_status status = napi_add_env_cleanup_hook(env, detach_environment, nullptr);
  if (status != napi_ok) {
    detach_environment(nullptr);
    NAPI_THROW_VOID(Napi::Error::New(env, "Failed to register the environment clean-up hook"));
  }
}

sollan_common::runtime::Runtime::executor_type executor() {
  std::lock_guard lock(registry().mutex);
  if (!registry().runtime) sollan_common::panic("The async runtime is not running");
  return registry().runtime->get_executor();
}

std::shared_ptr<sollan_common::runtime::Runtime> share() {
  std::lock_guard lock(registry().mutex);
  if (!registry().runtime) sollan_common::panic("The async runtime is not running");
  return registry().runtime;
}

std::size_t attached_environments() {
  std::lock_guard lock(registry().mutex);
  return registry().environments;
}

}  // namespace ostrel_node::runtime
