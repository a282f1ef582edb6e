/*
 * Renders values for debug output: quoted strings with escapes, byte spans read as UTF-8 with
 * invalid parts replaced, and durations and floats in short forms. decode_one is the shared UTF-8
 * decoder. append_quoted and utf8_lossy both walk their input with it and write one U+FFFD for
 * each invalid unit it reports.
 */
#include "sollan_common/debug.h"

#include <charconv>
#include <cmath>

namespace sollan_common::debug {
namespace {

// Decodes one UTF-8 sequence at `bytes[i]`; returns the code point and its length, or a length of 0 when
// the sequence is invalid. On an invalid sequence `invalid_length` is the number of bytes that form the
// maximal invalid prefix (the unit replaced by one U+FFFD).
struct Decoded {
  char32_t code_point;
  std::size_t length;
  std::size_t invalid_length;
};

Decoded decode_one(std::span<const std::uint8_t> bytes, std::size_t i) {
  const std::uint8_t lead = bytes[i];
  if (lead < 0x80) return {lead, 1, 0};
  std::size_t length;
  char32_t code_point;
  // The second-byte range is narrowed for E0, ED, F0 and F4, so that overlong forms, surrogates
  // and code points above U+10FFFF are rejected.
  std::uint8_t min_second = 0x80, max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) min_second = 0xA0;
    if (lead == 0xED) max_second = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each one is replaced on
    // its own.
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut short by the end of input, or by a byte out of range, makes the bytes read so
    // far one invalid unit. Example: E0 80 fails at the second byte with invalid length 1, then 80
    // fails as a lead byte, giving two replacements.
    if (i + k >= bytes.size()) return {0, 0, k};
    const std::uint8_t b = bytes[i + k];
    const std::uint8_t lo = k == 1 ? min_second : 0x80;
    const std::uint8_t hi = k == 1 ? max_second : 0xBF;
    if (b < lo || b > hi) return {0, 0, k};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, length, 0};
}

// Encodes a code point as UTF-8 in one to four bytes, chosen by range. Its only caller passes code
// points that decode_one produced.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Characters a debug string shows as \u{hex}: control and invisible formatting characters.
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  switch (c) {
    case 0x00AD:
    case 0x061C:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xFFF0 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

// Writes the integer, then the fraction digits from the most significant one, dropping trailing
// zeros. divisor is the place value of the first digit, so fraction 500000 with divisor 100000
// writes ".5", and fraction 50 with divisor 100 writes ".05".
void append_decimal(std::string& out, std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor) {
  fmt::format_to(std::back_inserter(out), "{}", integer);
  if (fraction == 0) return;
  out.push_back('.');
  while (fraction != 0 && divisor != 0) {
    out.push_back(static_cast<char>('0' + fraction / divisor));
    fraction %= divisor;
    divisor /= 10;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // The bytes are viewed as unsigned, so lead bytes above 0x7F compare correctly in decode_one.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  out.push_back('"');
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    if (d.length == 0) {  // Not UTF-8: callers pass valid text; render the byte as a replacement.
      out.append("\xEF\xBF\xBD");
      i += d.invalid_length;
      continue;
    }
    i += d.length;
    switch (d.code_point) {
      case U'\\': out.append("\\\\"); break;
      case U'"': out.append("\\\""); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (is_printable(d.code_point)) {
          append_utf8(out, d.code_point);
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
        }
    }
  }
  out.push_back('"');
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Valid sequences are copied byte for byte, so valid input comes back unchanged and the output
  // never holds invalid UTF-8.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    if (d.length == 0) {
      out.append("\xEF\xBF\xBD");
      i += d.invalid_length;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), d.length);
      i += d.length;
    }
  }
  return out;
}

void append_duration(std::string& out, std::chrono::nanoseconds duration) {
  // Negative durations are shown as 0ns.
  const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  const std::uint64_t seconds = total / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
  // The largest unit the value reaches is chosen and the rest becomes the fraction. For example,
  // 1,500,000,000 ns gives "1.5s", 2,500,000 ns gives "2.5ms" and 999 ns gives "999ns".
  if (seconds > 0) {
    append_decimal(out, seconds, nanos, 100'000'000);
    out.push_back('s');
  } else if (nanos >= 1'000'000) {
    append_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 100'000);
    out.append("ms");
  } else if (nanos >= 1'000) {
    append_decimal(out, nanos / 1'000, nanos % 1'000, 100);
    // The suffix is the micro sign encoded in UTF-8, followed by s.
    out.append("\xC2\xB5s");
  } else {
    append_decimal(out, nanos, 0, 1);
    out.append("ns");
  }
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
    return;
  }
  char buffer[64];
  // to_chars gives the shortest round-trip form. ".0" is added when there is neither a point nor
  // an exponent, so 3.0 reads "3.0" while 1e20 stays "1e+20".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out.append(text);
  if (text.find_first_of(".eE") == std::string_view::npos) out.append(".0");
}

}  // namespace sollan_common::debug
