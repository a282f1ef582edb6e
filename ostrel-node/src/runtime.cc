#include "ostrel_node/runtime.h"

#include <memory>
#include <mutex>

#include "sollan_common/panic.h"

namespace ostrel_node::runtime {
namespace {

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

void detach_environment(void*) {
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
    if (!registry().runtime) registry().runtime = std::make_shared<sollan_common::runtime::Runtime>();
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
