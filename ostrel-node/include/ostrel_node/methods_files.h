#pragma once
// The methods of `OstrelClient` on file data, file and directory handles, directory listings, symbolic
// links and extended attributes. Each reads its arguments on the JavaScript thread and starts its body on
// the runtime (method_call.h); `closeDirectory` alone completes at once. Listed in the class's property
// table (methods.cc).

#include <napi.h>

namespace ostrel_node::methods {

Napi::Value close_directory(const Napi::CallbackInfo& info);
Napi::Value get_extended_attribute(const Napi::CallbackInfo& info);
Napi::Value list_extended_attributes(const Napi::CallbackInfo& info);
Napi::Value open_directory(const Napi::CallbackInfo& info);
Napi::Value open_file(const Napi::CallbackInfo& info);
Napi::Value read_directory(const Napi::CallbackInfo& info);
Napi::Value read_inode(const Napi::CallbackInfo& info);
Napi::Value readlink(const Napi::CallbackInfo& info);
Napi::Value release_file(const Napi::CallbackInfo& info);
Napi::Value write_data(const Napi::CallbackInfo& info);

}  // namespace ostrel_node::methods
