#pragma once
// The methods of the class `OstrelClient`: one wrapper per JavaScript method, each reading its arguments
// and starting its body (wrapper.h), listed in one property table in ascending byte order of their names.
// Adding a method is one row of that table plus its wrapper.

#include <span>

#include <napi.h>

namespace ostrel_node::methods {

// The class's properties for `napi_define_class`: the static factories and the instance methods.
std::span<const napi_property_descriptor> properties();

}  // namespace ostrel_node::methods
