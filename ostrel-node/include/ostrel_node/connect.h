#pragma once
// The assembly of a whole client: `connect` reaches a disk through the mount server of a region,
// `connectDirect` talks to one data server. Each builds every component of one client, wires the shares
// between them and gives the native object of a new `OstrelClient`.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "ostrel_client/region.h"
#include "ostrel_node/client.h"
#include "ostrel_node/js_error.h"
#include "ostrel_node/types.h"

namespace ostrel_node::connect {

boost::asio::awaitable<JsResult<std::unique_ptr<client::OstrelClient>>> connect(types::SimpleConnectionConfig config);
boost::asio::awaitable<JsResult<std::unique_ptr<client::OstrelClient>>> connect_direct(
    types::DirectConnectionConfig config);

// A `connect` whose region (or mount-server address) names no region that the client can reach.
struct InvalidRegion {
  std::string region;  // the config's region text
  std::string reason;

  // "Invalid region 'region': reason"
  std::string message() const;
};

// The region of a `connect`: the given mount-server address, else the region text as "provider-region",
// else as an environment text. A text of the provider-region shape (a dash, no dot) that fails as a
// region reports that failure: it could never be an environment text.
std::expected<ostrel_client::region::Region, InvalidRegion> make_region(
    const types::SimpleConnectionConfig& config,
    ostrel_client::resolver::HostResolver& resolver = ostrel_client::resolver::system_resolver());

}  // namespace ostrel_node::connect
