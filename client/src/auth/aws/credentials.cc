/*
 * Formats Credentials for debug output, joins a CredentialsError's message with its causes, and
 * parses RFC 3339 style time stamps into system_clock time points. debug_fmt never prints the
 * secret key or the session token, only their lengths, and it writes the expiry from calendar
 * fields. parse_timestamp checks the fixed-width date and time, then an optional fraction, then a
 * Z or a numeric offset. It hands the whole seconds and the fraction to clock_time, which pins
 * values outside the clock's 64-bit nanosecond range to the clock's ends instead of letting them
 * overflow.
 */
#include "ostrel_client/auth/aws/credentials.h"

#include <fmt/format.h>

#include <chrono>

#include "sollan_common/debug.h"

namespace ostrel_client::auth::aws {

namespace {

// Only the length is shown: a 40-byte secret prints as "<redacted 40 bytes>".
std::string redacted(std::size_t length) {
  return fmt::format("<redacted {} bytes>", length);
}

}  // namespace

void debug_fmt(std::string& out, const Credentials& credentials) {
  namespace debug = sollan_common::debug;
  // A present token prints as Some(<redacted N bytes>) and an absent one as None, so the output
  // tells whether a token exists without exposing it.
  std::string token = credentials.session_token ? "Some(" + redacted(credentials.session_token->size()) + ")"
                                                : std::string("None");
  std::string expiry = "None";
  if (credentials.expiry) {
    // By calendar fields: {fmt}'s chrono form converts back to the clock's nanoseconds, which overflows
    // for the clock's earliest time, where a time stamp before 1677 is clamped.
    using namespace std::chrono;
    // Sub-second digits are dropped, and the time always prints in UTC with a trailing Z.
    const sys_seconds whole = floor<seconds>(*credentials.expiry);
    const sys_days day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss time{whole - day};
    expiry = fmt::format("Some({:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z)", static_cast<int>(date.year()),
                         static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                         time.hours().count(), time.minutes().count(), time.seconds().count());
  }
  debug::StructWriter(out, "Credentials")
      .field("access_key_id", credentials.access_key_id)
      .raw_field("secret_access_key", redacted(credentials.secret_access_key.size()))
      .raw_field("session_token", token)
      .raw_field("expiry", expiry)
      .finish();
}

// Joins the message and each cause in order with ": ". For example, message "A" with causes "B"
// and "C" gives "A: B: C"; with no causes the result is the message alone.
std::string CredentialsError::context() const {
  std::string text = message;
  for (const std::string& cause : causes) {
    text.append(": ");
    text.append(cause);
  }
  return text;
}

}  // namespace ostrel_client::auth::aws

namespace ostrel_client::auth::aws {

namespace {

// Reads exactly count ASCII digits starting at position into value, returning false when the span
// runs past the end or holds any non-digit; value may be partly written on failure. For example,
// "0123" at 0 with count 4 gives 123.
bool digits(std::string_view text, std::size_t position, std::size_t count, int& value) {
  if (position + count > text.size()) return false;
  value = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The clock counts nanoseconds in 64 bits (years 1677 to 2262), while the text reaches year 9999: a time
// beyond the clock reads as its latest time (an expiry never reached), one before it as its earliest. Whole
// seconds are compared first, so nothing overflows.
std::chrono::system_clock::time_point clock_time(std::chrono::sys_seconds whole,
                                                 std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  constexpr auto latest = system_clock::time_point::max();
  constexpr auto earliest = system_clock::time_point::min();
  const auto last_whole = floor<seconds>(latest);
  if (whole > last_whole) return latest;
  // The earliest time point is not a whole second, so the bound is the first whole second at or
  // after it.
  if (whole < ceil<seconds>(earliest)) return earliest;
  const system_clock::time_point at = time_point_cast<system_clock::duration>(whole);
  // Within the last whole second, adding the fraction could pass max(), so the fraction is capped
  // at the nanoseconds that are left.
  if (whole == last_whole) return at + std::min<system_clock::duration>(fraction, latest - at);
  return at + duration_cast<system_clock::duration>(fraction);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The year is read through digits, which checks bounds itself; after that, a size of at least 20
  // makes indexes 4 to 19 readable. The shortest accepted text has the form YYYY-MM-DDTHH:MM:SSZ.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t position = 19;
  nanoseconds fraction{0};
  if (text[position] == '.') {
    ++position;
    // The first fractional digit weighs 100000000 ns and each later digit a tenth as much. For
    // example, ".25" gives 250000000 ns; from the tenth digit on the scale is 0, so extra digits
    // are accepted but add nothing.
    long long scale = 100000000;
    const std::size_t start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      fraction += nanoseconds((text[position] - '0') * scale);
      scale /= 10;
      ++position;
    }
    // A dot with no digit after it is rejected.
    if (position == start) return std::nullopt;
  }
  minutes offset{0};
  if (position < text.size() && (text[position] == 'Z' || text[position] == 'z')) {
    ++position;
  } else if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    int offset_hours, offset_minutes;
    // The offset must be a sign, two digits, a colon and two digits, so "+0530" fails at the colon
    // check.
    if (!digits(text, position + 1, 2, offset_hours) || position + 3 >= text.size() ||
        text[position + 3] != ':' || !digits(text, position + 4, 2, offset_minutes)) {
      return std::nullopt;
    }
    offset = hours(offset_hours) + minutes(offset_minutes);
    // The offset is subtracted below, so +01:00 yields a UTC time one hour earlier than the
    // written clock time.
    if (text[position] == '-') offset = -offset;
    position += 6;
  } else {
    return std::nullopt;
  }
  if (position != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() rejects calendar days that do not exist, such as February 30. Second 60 is accepted
  // and simply rolls into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return clock_time(sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset, fraction);
}

}  // namespace ostrel_client::auth::aws
