/*
 * Converts system-clock instants into whole UTC seconds plus a nanosecond part, parses RFC 3339
 * timestamps into that form together with their offset, and writes such a value back as text
 * ending in Z. Parsing goes through an anonymous cursor that reads fixed-width fields and keeps
 * only its first error. parse_rfc3339 therefore reads every field in turn, checks the syntax once,
 * and only then checks the calendar and clock ranges.
 */
#include "ostrel_client/datetime.h"

#include <fmt/format.h>

namespace ostrel_client::datetime {

namespace chr = std::chrono;

UtcDateTime UtcDateTime::now() {
  return from(chr::system_clock::now());
}

UtcDateTime UtcDateTime::from(chr::system_clock::time_point time) {
  // Flooring rather than truncating keeps the nanosecond rest in [0, 1e9) before the epoch too: an
  // instant 0.5 s before it gives seconds -1 and rest 500000000.
  const auto seconds = chr::floor<chr::seconds>(time);
  const auto rest = chr::duration_cast<chr::nanoseconds>(time - seconds);
  return {seconds, static_cast<std::uint32_t>(rest.count())};
}

namespace {

// A cursor over the text that reads fixed-width fields. The first failure sticks: later reads do nothing
// and give 0, so a parse reads every field and checks `error()` once.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return position_ == text_.size(); }
  bool next_is(std::string_view accepted) const {
    // Returns false once an error is recorded, which is what turns every later read into a no-op.
    return error_.empty() && !at_end() && accepted.find(text_[position_]) != std::string_view::npos;
  }
  const std::string& error() const { return error_; }
  void fail(std::string_view text) {
    if (error_.empty()) error_ = text;
  }

  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!next_is("0123456789")) {
        fail(at_end() ? "premature end of input" : "input contains invalid characters");
        return 0;
      }
      // Digits accumulate most significant first: "0912" read with a count of 4 gives 912.
      value = value * 10 + (text_[position_++] - '0');
    }
    return value;
  }

  // Consumes one of `accepted` and returns it.
  char expect(std::string_view accepted) {
    if (!next_is(accepted)) {
      fail(at_end() ? "premature end of input" : "input contains invalid characters");
      return '\0';
    }
    return text_[position_++];
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::string error_;
};

}  // namespace

std::expected<ParsedDateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader in(text);
  const int year = in.digits(4);
  in.expect("-");
  const int month = in.digits(2);
  in.expect("-");
  const int day = in.digits(2);
  in.expect("Tt ");
  const int hour = in.digits(2);
  in.expect(":");
  const int minute = in.digits(2);
  in.expect(":");
  const int second = in.digits(2);

  std::uint32_t nanoseconds = 0;
  if (in.next_is(".")) {
    in.expect(".");
    int count = 0;
    do {
      const auto digit = static_cast<std::uint32_t>(in.digits(1));
      // Digits past the ninth are still consumed but dropped, so the fraction is truncated, not
      // rounded.
      if (count++ < 9) nanoseconds = nanoseconds * 10 + digit;
    } while (in.next_is("0123456789"));
    // Scales a short fraction to nanoseconds: ".5" leaves count 1 and value 5, then eight
    // multiplications by 10 give 500000000.
    for (int i = count; i < 9; ++i) nanoseconds *= 10;
  }

  std::int32_t offset_seconds = 0;
  const char designator = in.expect("Zz+-");
  if (designator == '+' || designator == '-') {
    const int offset_hours = in.digits(2);
    in.expect(":");
    const int offset_minutes = in.digits(2);
    if (offset_hours > 23 || offset_minutes > 59) in.fail("input is out of range");
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (designator == '-' ? -1 : 1);
  }
  if (!in.error().empty()) return std::unexpected(in.error());
  // Checked after the recorded error, so a syntax error is reported ahead of trailing text.
  if (!in.at_end()) return std::unexpected("trailing input");

  const chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  // A second of 60 passes, for a leap second, and rolls into the next minute below. date.ok()
  // rejects dates such as February 30, as well as a month or day of 0.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::unexpected("input is out of range");

  const auto local = chr::sys_days(date) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second);
  // Subtracting the offset gives UTC: 12:00 at +05:30 becomes 06:30. The offset itself is kept
  // beside the result.
  return ParsedDateTime{{local - chr::seconds(offset_seconds), nanoseconds}, offset_seconds};
}

void debug_fmt(std::string& out, const UtcDateTime& time) {
  const auto days = chr::floor<chr::days>(time.seconds);
  const chr::year_month_day date(days);
  const chr::hh_mm_ss clock(time.seconds - days);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = time.nanoseconds;
  // Prints the fewest of 0, 3, 6 or 9 fraction digits that show the value exactly: 500000000 gives
  // ".500", 2000 gives ".000002" and 1500 gives ".000001500".
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    fmt::format_to(it, ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(it, ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(it, ".{:09}", nanos);
  }
  out.push_back('Z');
}

}  // namespace ostrel_client::datetime
