#pragma once
// The add-on's face towards Node.js: the module's exports, the class `OstrelClient` and the native object
// behind each of its instances, the once-only set-up of the process logger and the default instance tags
// that tag a client's request contexts.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <napi.h>

#include "ostrel_client/delegation/manager.h"
#include "ostrel_client/err.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/transaction/scheduler.h"
#include "ostrel_node/js_error.h"
#include "sollan_common/context/context.h"
#include "sollan_common/runtime.h"

namespace ostrel_node::client {

// The native object of one JavaScript `OstrelClient`, made by `connect` or `connectDirect`. The instance
// holds one share of it and every running method body another, so it goes with the last of them: the
// finaliser on the JavaScript thread, or a body that outlived its environment on a runtime worker. Its
// fields are only read after construction. Members are destroyed in the reverse of their declaration, so
// the service client goes first and the scheduler's share last: when that is the scheduler's last share,
// its sync manager runs one final sync of what is pending, then ends, and the network's tasks end with the
// last copy of the service client.
struct OstrelClient {
  // Goes last, after every component whose tasks run on it.
  std::shared_ptr<sollan_common::runtime::Runtime> runtime;
  // Used by `sync`.
  std::shared_ptr<ostrel_client::transaction::TransactionScheduler> scheduler;
  // Used by `listDelegations`.
  std::shared_ptr<ostrel_client::delegation::DelegationManager> delegations;
  // Used by every file-system method.
  std::shared_ptr<ostrel_client::operations::OstrelFileSystem> fs;
  // This object's own service client, used by `checkinAll` and `listImmutableSubtrees`.
  ostrel_client::service::client::OwnedOstrelServiceClient service;
};

// Sets up the process logger unless it was set up before: the level (or "warn") is the default filter;
// OSTREL_LOG and OSTREL_LOG_STYLE take precedence. Concurrent callers wait for the first set-up.
void setup_logging_once(std::optional<std::string_view> level);

// Service "ostrel-node", the machine's host name ("unknown" when it cannot be read), environment
// "local.local.local.local".
std::expected<sollan_common::context::InstanceTags, ostrel_client::err::FileError> default_instance_tags();

// Defines `initLogging`, `MAXIMUM_READ_SIZE` and the class `OstrelClient` on `exports`.
void register_exports(Napi::Env env, Napi::Object exports);

// A new instance of the class (whose constructor refuses JavaScript's `new`) that holds a share of `native`.
// `method` names the factory in the failure texts.
JsResult<Napi::Value> new_instance(Napi::Env env, napi_value cls, std::unique_ptr<OstrelClient> native,
                                   std::string_view method);

}  // namespace ostrel_node::client
