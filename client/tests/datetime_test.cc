/*
 * Checks parse_rfc3339, which turns date-time text into a UTC time plus the offset in seconds that
 * the text carried, against accepted forms and against the error text for each kind of malformed
 * input, and checks that UTC times order by seconds then nanoseconds and add durations.
 */
#include "ostrel_client/datetime.h"

#include <gtest/gtest.h>

#include "sollan_common/debug.h"

namespace ostrel_client::datetime {
namespace {

using sollan_common::debug::debug;

// Lowercase t and z, a space separator and -00:00 all read as UTC; fractions past nine digits are
// cut, and the debug form shows 3, 6 or 9 digits as needed. The offset is subtracted: 12:00+01:30
// becomes 10:30Z with 5400 seconds, and a leap second 23:59:60 rolls into the next day.
TEST(Rfc3339, ParsesToUtcWithItsOffset) {
  const struct {
    const char* text;
    const char* utc;  // debug form
    int offset_seconds;
  } cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z", 0},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z", 0},
      {"2024-05-01 12:00:00+00:00", "2024-05-01T12:00:00Z", 0},
      {"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00Z", 0},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z", 0},
      {"2024-05-01T12:00:00.000250Z", "2024-05-01T12:00:00.000250Z", 0},
      {"2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:00.123456789Z", 0},
      {"2024-05-01T12:00:00.1234567899Z", "2024-05-01T12:00:00.123456789Z", 0},
      {"2024-05-01T12:00:00+01:30", "2024-05-01T10:30:00Z", 5400},
      {"2024-05-01T00:30:00-02:00", "2024-05-01T02:30:00Z", -7200},
      {"2024-02-29T23:59:60Z", "2024-03-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z", 0},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    EXPECT_TRUE(parsed) << parsed.error();
    if (!parsed) continue;
    EXPECT_EQ(debug(parsed->utc), c.utc);
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds);
  }
}

// Missing parts end the input early; wrong digit counts, separators or an offset without a colon
// are invalid characters. Fields are range-checked after the syntax: 2023 has no February 29, and
// second 61 is refused though 60 is accepted.
TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00Z", "input contains invalid characters"},
      {"24-05-01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0100", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-05-00T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00+01:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    EXPECT_FALSE(parsed);
    if (parsed) continue;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(UtcDateTime, OrdersBySecondsThenNanoseconds) {
  const auto a = parse_rfc3339("2024-05-01T12:00:00.1Z")->utc;
  const auto b = parse_rfc3339("2024-05-01T12:00:00.2Z")->utc;
  const auto c = parse_rfc3339("2024-05-01T12:00:01Z")->utc;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Adding one second keeps the fraction; a default UtcDateTime is the Unix epoch.
  EXPECT_EQ(a.plus(std::chrono::seconds(1)), parse_rfc3339("2024-05-01T12:00:01.1Z")->utc);
  EXPECT_EQ(debug(UtcDateTime{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ostrel_client::datetime
