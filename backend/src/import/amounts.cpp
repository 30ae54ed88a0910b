/*
 * Turns an amount's text into whole cents without binary floating point. The text is trimmed of
 * Unicode white space and its commas become points. It is read as a sign, a coefficient below 2^96
 * and a scale from 0 to 28, and scientific notation is tried only when the plain form fails and an
 * e is present. The hundredfold is rounded half-to-even once and checked against the int64_t
 * range.
 */
#include "import/amounts.h"

#include <limits>
#include <optional>
#include <string>

#include "import/codepoints.h"

namespace praxalo::import {
namespace {

using u128 = unsigned __int128;

// Coefficients stay below 2^96; scales from 0 to 28.
constexpr u128 kCoefficientLimit = u128{1} << 96;
constexpr int kMaxScale = 28;
constexpr int kMaxExponent = 28;

// The value is the coefficient divided by 10^scale, negated when negative: "-12.50" is negative,
// 1250, scale 2.
struct Decimal {
  bool negative = false;
  u128 coefficient = 0;
  int scale = 0;
};

u128 pow10(int n) {
  u128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// value / 10^digits, the halves going to the even neighbour.
u128 divide_half_even(u128 value, int digits) {
  const u128 divisor = pow10(digits);
  u128 q = value / divisor;
  const u128 r = value % divisor;
  const u128 twice = r * 2;
  // For value 1250 and 2 digits: q = 12 and r = 50, so twice equals 100 and the even q stays 12;
  // 1350 gives the odd 13, which becomes 14.
  if (twice > divisor || (twice == divisor && (q & 1))) ++q;
  return q;
}

// Brings a coefficient that rounding pushed to the limit back under it by dropping
// decimal places; false when no place is left to drop.
bool fit(Decimal& d) {
  while (d.coefficient >= kCoefficientLimit) {
    if (d.scale == 0) return false;
    d.coefficient = divide_half_even(d.coefficient, 1);
    --d.scale;
  }
  return true;
}

// Sign, digits with at most one point, underscores after the first digit.
std::optional<Decimal> read_plain(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    d.negative = s[i] == '-';
    ++i;
  }
  // Once 28 places are held or the coefficient is full, further digits are not stored. The first
  // one dropped and whether any later one is non-zero (sticky) decide the rounding.
  bool any_digit = false, point = false, dropped = false, sticky = false;
  int first_dropped = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      const int digit = c - '0';
      any_digit = true;
      if (dropped) {
        if (digit != 0) sticky = true;
        continue;
      }
      const u128 next = d.coefficient * 10 + static_cast<unsigned>(digit);
      if (!point) {
        if (next >= kCoefficientLimit) return std::nullopt;  // more integer digits than can be held
        d.coefficient = next;
      } else if (d.scale < kMaxScale && next < kCoefficientLimit) {
        d.coefficient = next;
        ++d.scale;
      } else {
        dropped = true;
        first_dropped = digit;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == '_' && any_digit) {
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit) return std::nullopt;
  // The first dropped digit is 5 with nothing after it: the coefficient rounds up only when it is
  // odd, so the result ends even.
  if (dropped && (first_dropped > 5 || (first_dropped == 5 && (sticky || (d.coefficient & 1))))) {
    ++d.coefficient;
    if (!fit(d)) return std::nullopt;
  }
  return d;
}

// Mantissa in the plain form, then an exponent of at most 28 in magnitude.
std::optional<Decimal> read_scientific(std::string_view s) {
  const size_t e = s.find_first_of("eE");
  auto mantissa = read_plain(s.substr(0, e));
  if (!mantissa) return std::nullopt;
  std::string_view exp = s.substr(e + 1);
  bool negative = false;
  size_t i = 0;
  if (i < exp.size() && exp[i] == '+') {
    ++i;
  } else if (i < exp.size() && exp[i] == '-') {
    negative = true;
    ++i;
    // After '-', a '+' is skipped too.
    if (i < exp.size() && exp[i] == '+') ++i;
  }
  if (i == exp.size()) return std::nullopt;
  int magnitude = 0;
  for (; i < exp.size(); ++i) {
    if (exp[i] < '0' || exp[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + (exp[i] - '0');
    // Checked at each digit, so the int never overflows: "1e0028" is accepted, while "1e29" is
    // rejected.
    if (magnitude > kMaxExponent) return std::nullopt;
  }
  Decimal d = *mantissa;
  if (negative) {
    // A negative exponent adds places, and those beyond 28 are rounded away.
    d.scale += magnitude;
    if (d.scale > kMaxScale) {
      d.coefficient = divide_half_even(d.coefficient, d.scale - kMaxScale);
      d.scale = kMaxScale;
    }
    return d;
  }
  // A positive exponent first cancels fraction places, then multiplies: "1.25e3" drops both
  // places, and 125 becomes 1250.
  const int removed = std::min(magnitude, d.scale);
  d.scale -= removed;
  for (int k = removed; k < magnitude; ++k) {
    d.coefficient *= 10;
    if (d.coefficient >= kCoefficientLimit) return std::nullopt;
  }
  return d;
}

std::string_view trim_white_space(std::string_view text) {
  const std::u32string cps = to_code_points(text);
  // Leading and trailing white space are whole UTF-8 sequences; count their bytes.
  auto utf8_size = [](char32_t c) -> size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
  size_t lead = 0, lead_bytes = 0;
  while (lead < cps.size() && is_white_space(cps[lead])) lead_bytes += utf8_size(cps[lead++]);
  size_t trail = cps.size(), trail_bytes = 0;
  while (trail > lead && is_white_space(cps[trail - 1])) trail_bytes += utf8_size(cps[--trail]);
  return text.substr(lead_bytes, text.size() - lead_bytes - trail_bytes);
}

}  // namespace

Result<int64_t> parse_amount_cents(std::string_view text) {
  // "1,5" becomes "1.5"; "1,000.50" gets two points and is rejected.
  std::string s(trim_white_space(text));
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  auto value = read_plain(s);
  if (!value && s.find_first_of("eE") != std::string::npos) value = read_scientific(s);
  if (!value) return fail("montant invalide: '" + std::string(text) + "'");

  // The hundredfold, exact, rounded once to whole cents.
  const u128 hundredfold = value->coefficient * 100;
  // "12.345" has coefficient 12345 and scale 3: 1234500 / 1000 leaves 1234 remainder 500, an exact
  // half, so the even 1234 cents stays.
  const u128 cents = divide_half_even(hundredfold, value->scale);
  // A negative amount may reach 2^63 cents, one more than the positive limit, which is INT64_MIN.
  const u128 limit = value->negative ? u128{1} << 63 : static_cast<u128>(std::numeric_limits<int64_t>::max());
  if (cents > limit) return fail("montant hors limites: '" + std::string(text) + "'");
  if (!value->negative) return static_cast<int64_t>(cents);
  // 2^63 cannot be negated as an int64_t, so it is returned directly.
  if (cents == (u128{1} << 63)) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(cents);
}

}  // namespace praxalo::import
