// The date-time texts a client reads from servers: the mount server's RFC 3339 expiry (`parse_rfc3339`,
// `deserialize_maybe_datetime`) and the credential providers' time stamps (`parse_timestamp`).
//
// Properties: a parsed time has a fraction below one second and an offset within a day; its debug form
// reads back to the same instant; where both readers accept a text they agree on the instant, the time
// stamp clamped to what the system clock holds.

#include "ostrel_client/datetime.h"

#include <chrono>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "ostrel_client/auth/aws/credentials.h"
#include "ostrel_client/auth/mount/protocol.h"
#include "sollan_common/debug.h"

namespace {

using namespace std::chrono;
using ostrel_client::datetime::UtcDateTime;
using ostrel_fuzz::check;

// The instant on the system clock, clamped to its range.
system_clock::time_point on_system_clock(const UtcDateTime& time) {
  using Clock = system_clock;
  const auto latest = floor<seconds>(Clock::time_point::max());
  const auto earliest = ceil<seconds>(Clock::time_point::min());
  if (time.seconds.time_since_epoch() > latest.time_since_epoch()) return Clock::time_point::max();
  if (time.seconds.time_since_epoch() < earliest.time_since_epoch()) return Clock::time_point::min();
  const auto whole = Clock::time_point(duration_cast<Clock::duration>(time.seconds.time_since_epoch()));
  const auto fraction = duration_cast<Clock::duration>(nanoseconds(time.nanoseconds));
  if (whole > Clock::time_point::max() - fraction) return Clock::time_point::max();
  return whole + fraction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = ostrel_client::datetime::parse_rfc3339(text);
  const auto stamp = ostrel_client::auth::aws::parse_timestamp(text);
  (void)ostrel_client::auth::deserialize_maybe_datetime(text);
  if (!parsed) return 0;

  check(parsed->utc.nanoseconds < 1'000'000'000, "a fraction of {} ns", parsed->utc.nanoseconds);
  check(parsed->offset_seconds > -86400 && parsed->offset_seconds < 86400, "an offset of {} s",
        parsed->offset_seconds);

  const year_month_day day{floor<days>(parsed->utc.seconds)};
  if (day.year() >= year(0) && day.year() <= year(9999)) {
    const std::string form = sollan_common::debug::debug(parsed->utc);
    const auto reread = ostrel_client::datetime::parse_rfc3339(form);
    check(reread.has_value(), "the debug form {} does not read back", form);
    check(reread->utc == parsed->utc && reread->offset_seconds == 0, "{} reads back as another instant",
          form);
  }
  if (stamp) {
    check(*stamp == on_system_clock(parsed->utc), "the two readers disagree on {}",
          sollan_common::debug::debug(parsed->utc));
  }
  return 0;
}
