/*
 * Writes compact JSON and the quoted forms that error messages show. shortest_digits gives a
 * double's shortest round-trip digits, which format_double lays out positionally or with an
 * exponent, and format_double_plain always positionally. append_utf8_escaped walks UTF-8 text for
 * both string quoters. Writer builds a document through chained calls, keeping in first_ one flag
 * per open container to place commas, so begin and end calls must pair up.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/utf8.h"

namespace praxalo::json {
namespace {

// An int64 takes at most 20 characters, sign included.
void append_integer(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Shortest round-trip digits of a finite, non-zero |value| and the decimal exponent
// of the last digit: value = digits × 10^exp.
void shortest_digits(double value, std::string& digits, int& exp) {
  // Scientific to_chars with no precision gives the shortest digits that read back to the same
  // double: 1234.5 gives "1.2345e+03", hence digits "12345" and exp = 3 - 5 + 1 = -1.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int sci_exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exp);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp = sci_exp - static_cast<int>(digits.size()) + 1;
}

}  // namespace

// Non-finite values become null, -0.0 keeps its sign, and integral values end in ".0". kk is the
// count of digits before the point, and up to 16 of them are written out, so 1e15 gives
// "1000000000000000.0" but 1e16 gives "1e16".
std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0.0";
  std::string d;
  int k;
  shortest_digits(value, d, k);
  int length = static_cast<int>(d.size());
  int kk = length + k;  // position of the decimal point relative to the first digit
  if (k >= 0 && kk <= 16) {
    out += d;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d;
  } else {
    out += d[0];
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
  return out;
}

// Never uses an exponent, and spells NaN and infinities out, for the floating point values that
// found_part names.
std::string format_double_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0.0";
  std::string d;
  int k;
  shortest_digits(value, d, k);
  int length = static_cast<int>(d.size());
  int kk = length + k;
  if (k >= 0) {
    out += d;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.substr(static_cast<size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d;
  }
  return out;
}

namespace {

constexpr const char* kHex = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Walks text as UTF-8: an ill-formed subpart becomes U+FFFD, a C1 control (U+0080 to
// U+009F, written C2 80 to C2 9F) goes to `control` with its value, like the ASCII
// bytes, which go to `ascii`; other characters are copied as their bytes.
template <class Ascii, class Control>
void append_utf8_escaped(std::string& out, std::string_view text, Ascii ascii, Control control) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii(c);
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence(text, i);
    if (!seq.valid) {
      out += kReplacement;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      control(static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, seq.length));
    }
    // A whole maximal ill-formed subpart becomes one U+FFFD, and its length of at least 1 keeps
    // the walk moving.
    i += seq.length;
  }
}

}  // namespace

void append_debug_string(std::string& out, const std::string& s) {
  out.push_back('"');
  const auto escaped = [&](unsigned char c) {
    out += "\\u{";
    if (c >= 16) out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    out += "}";
  };
  append_utf8_escaped(
      out, s,
      [&](unsigned char c) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\0':
            out += "\\0";
            break;
          default:
            if (c < 0x20 || c == 0x7f) {
              escaped(c);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
      },
      escaped);
  out.push_back('"');
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto escaped = [&](unsigned char c) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  append_utf8_escaped(
      out, text,
      [&](unsigned char c) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            if (c < 0x20) {
              escaped(c);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
      },
      escaped);
  out.push_back('"');
}

// No comma right after a key, which placed its own, nor at top level where first_ is empty;
// otherwise one before every value except a container's first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Pops the innermost flag without checking its kind.
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

// Reads first_.back(), so an open container is required; after_key_ stops the next value from
// adding a second comma.
Writer& Writer::key(std::string_view name) {
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::value(int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::value(double v) {
  before_value();
  out_ += format_double(v);
  return *this;
}

Writer& Writer::value(std::string_view v) {
  before_value();
  append_string(out_, v);
  return *this;
}

Writer& Writer::value(const std::optional<std::string>& v) {
  if (!v) return null();
  return value(std::string_view(*v));
}

Writer& Writer::value(const std::optional<int64_t>& v) {
  if (!v) return null();
  return value(*v);
}

// json_text goes in as one value, neither checked nor escaped.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace praxalo::json
