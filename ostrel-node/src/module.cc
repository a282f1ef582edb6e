// Module entry: defines the exports and attaches the Node.js environment to the process-wide runtime.

#include <napi.h>

#include "ostrel_node/client.h"
#include "ostrel_node/runtime.h"

namespace {

Napi::Object init_module(Napi::Env env, Napi::Object exports) {
  ostrel_node::client::register_exports(env, exports);
  ostrel_node::runtime::attach_environment(env);
  return exports;
}

}  // namespace

NODE_API_MODULE(ostrel_node, init_module)
