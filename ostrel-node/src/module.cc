// Module entry: defines the exports and attaches the Node.js environment to the process-wide runtime.

#include <node_api.h>

#include <napi.h>

#include "ostrel_node/boundary.h"
#include "ostrel_node/client.h"
#include "ostrel_node/runtime.h"

// Not node-addon-api's registration: its error handling itself throws when the environment of a worker
// is terminated while the worker loads the add-on.
NAPI_MODULE_INIT() {
  return ostrel_node::boundary::enter(env, [&]() -> napi_value {
    ostrel_node::client::register_exports(Napi::Env(env), Napi::Object(env, exports));
    ostrel_node::runtime::attach_environment(Napi::Env(env));
    return exports;
  });
}
