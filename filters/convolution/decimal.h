// The number in a kernel field, read as "%lf" reads it but without the C
// library's locale: a user whose locale writes decimal commas still gets the
// point. Leading white space is skipped, then the longest leading part that
// forms a number is taken (a sign, decimal digits with a point, an exponent;
// also "inf", "nan" and hexadecimal forms); a text without one gives 0. A
// number beyond the double range is infinite, one too small for it is zero,
// each with its sign, so "-0" and "-1e-999" give minus zero.
//
// The field's value is that double rounded to single precision, where a
// number beyond the single range becomes infinite.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace convolution {

namespace detail {

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The order of magnitude of a number that from_chars matched but could not
// represent: the power of its base (10, or 2 for a hexadecimal number) at
// which its first non-zero digit stands, exponent included. Positive means too
// large for a double, negative too small; only the sign is used.
inline int64_t magnitude(const char* first, const char* last, bool hex) {
  int64_t integer_digits = 0;     // significant digits before the point
  int64_t zeros_after_point = 0;  // zeros before the first non-zero digit after the point
  bool nonzero = false;
  bool point = false;
  const char* p = first;
  for (; p != last && (is_digit(*p, hex) || *p == '.'); ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    nonzero = nonzero || *p != '0';
    if (!point && nonzero) ++integer_digits;
    if (point && !nonzero) ++zeros_after_point;
  }
  int64_t exponent = 0;
  if (p != last) {  // the 'e' or 'p' of an exponent that from_chars took
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p != last; ++p) {
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  const int64_t digits = integer_digits > 0 ? integer_digits - 1 : -(zeros_after_point + 1);
  return digits * (hex ? 4 : 1) + exponent;
}

}  // namespace detail

inline double parse_decimal(const char* text) {
  if (text == nullptr) return 0.0;
  const char* p = text;
  while (detail::is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A second sign ("+-1") makes it no number.
  if (*p == '+' || *p == '-') return 0.0;
  const char* end = p;
  while (*end != '\0') ++end;
  bool hex = false;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (detail::is_digit(p[2], true) || (p[2] == '.' && detail::is_digit(p[3], true)))) {
    hex = true;
    p += 2;
  }
  double value = 0.0;
  const std::from_chars_result result =
      std::from_chars(p, end, value, hex ? std::chars_format::hex : std::chars_format::general);
  // No number at all leaves the initial 0, without the sign.
  if (result.ec == std::errc::invalid_argument) return 0.0;
  if (result.ec == std::errc::result_out_of_range) {
    value = detail::magnitude(p, result.ptr, hex) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

// Round to nearest single precision; at or beyond the midpoint between the
// largest float and 2^128 the result is infinite, as IEEE rounding gives.
inline float to_single(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(value) >= kOverflow) return value > 0 ? kInfinity : -kInfinity;
  return static_cast<float>(value);
}

inline float parse_field(const char* text) { return to_single(parse_decimal(text)); }

}  // namespace convolution
