#pragma once
// The methods of `OstrelClient` that change the namespace, attributes and delegations: create, unlink,
// rename, setattr, checkout and checkin, the immutable-subtree switches, and `checkinAll` and `close`,
// which commit everything pending before the server takes the client's delegations back. The class's
// property table (methods.cc) lists these wrappers.

#include <napi.h>

namespace ostrel_node::methods {

Napi::Value checkin(const Napi::CallbackInfo& info);
Napi::Value checkin_all(const Napi::CallbackInfo& info);
Napi::Value checkout(const Napi::CallbackInfo& info);
Napi::Value close(const Napi::CallbackInfo& info);
Napi::Value create(const Napi::CallbackInfo& info);
Napi::Value rename(const Napi::CallbackInfo& info);
Napi::Value set_immutable(const Napi::CallbackInfo& info);
Napi::Value set_mutable(const Napi::CallbackInfo& info);
Napi::Value setattr(const Napi::CallbackInfo& info);
Napi::Value unlink(const Napi::CallbackInfo& info);

}  // namespace ostrel_node::methods
