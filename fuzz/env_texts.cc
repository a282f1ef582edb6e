// The short texts a process is configured with: the region ("provider-region") and environment
// ("[stage].[provider.]region.cell") texts that name the installation, the metrics environment, the log
// filter, and the rule that admits a region into a host name.
//
// Input: the first byte picks the reader; the rest is the text (for the log filter: the filter, a 0xff
// byte, a target).
// Properties: a region or environment read from a text gives its parts back as the text spelt them; an
// admitted region is a DNS label; a filter never lets through more than its most verbose level.

#include <string>

#include "fuzz_support.h"
#include "ostrel_client/auth/aws/config.h"
#include "ostrel_client/region.h"
#include "sollan_common/environment.h"
#include "sollan_common/log.h"

namespace {

using ostrel_fuzz::check;

// Every name resolves, so that reading the text is all that can fail.
class AnyNameResolver final : public ostrel_client::resolver::HostResolver {
 public:
  std::expected<std::vector<ostrel_client::resolver::SocketAddress>, std::string> resolve(
      const ostrel_client::resolver::HostPort& target) override {
    return std::vector{
        ostrel_client::resolver::SocketAddress(boost::asio::ip::make_address("127.0.0.1"), target.port)};
  }
};

void region_text(std::string_view text) {
  AnyNameResolver resolver;
  auto region = ostrel_client::region::Region::try_from_region(text, resolver);
  if (!region) return;
  check(region->provider() + "-" + region->region() == text, "the region's parts are not its text");
  (void)region->get_control_server();
  (void)region->get_tls_hostname();
}

void environment_text(std::string_view text) {
  AnyNameResolver resolver;
  if (auto region = ostrel_client::region::Region::try_from_environment(text, resolver)) {
    const std::string three = region->stage() + "." + region->region() + "." + region->cell();
    const std::string four =
        region->stage() + "." + region->provider() + "." + region->region() + "." + region->cell();
    check(text == three || text == four, "the environment's parts are not its text");
  }
  if (auto environment = sollan_common::environment::Environment::parse(text)) {
    const auto& e = **environment;
    check(e.text() == text, "the environment keeps another text");
    const std::string three = e.stage() + "." + e.region() + "." + e.cell();
    const std::string four = e.stage() + "." + e.provider() + "." + e.region() + "." + e.cell();
    check(text == three || text == four, "the metrics environment's parts are not its text");
  }
}

void admitted_region(std::string_view text) {
  if (!ostrel_client::auth::aws::is_valid_region(text)) return;
  check(!text.empty() && text.size() <= 63 && !text.starts_with('-') && !text.ends_with('-'),
        "an admitted region is no DNS label");
  for (const char c : text) {
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "an admitted region holds {:#x}",
          static_cast<unsigned char>(c));
  }
}

void log_filter(ostrel_fuzz::Input& input) {
  const std::string_view filter_text = input.field();
  const std::string_view target = input.rest_text();
  const auto filter = sollan_common::log::Filter::parse(filter_text);
  check(filter.level_for(target) <= filter.max_level(), "a target passes above the filter's maximum");
  (void)sollan_common::log::parse_level(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  ostrel_fuzz::Input input(data, size);
  switch (input.byte() % 4) {
    case 0:
      region_text(input.rest_text());
      break;
    case 1:
      environment_text(input.rest_text());
      break;
    case 2:
      admitted_region(input.rest_text());
      break;
    default:
      log_filter(input);
      break;
  }
  return 0;
}
