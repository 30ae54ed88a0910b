/*
 * Parses JSON text strictly by recursive descent into a PNode tree, in which every node records
 * the byte offset where its value ends and objects keep every member, duplicates included, in text
 * order. The parse_* methods share one cursor i: each starts at its value's first byte and
 * advances past it. On the first error a method returns false after failed has stored the message,
 * and every caller passes that false up unchanged. PositionedText turns a count of consumed bytes
 * into the " at line L column C" suffix of those messages.
 */
#include "json/positioned.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "json/utf8.h"
#include "json/writer.h"

namespace praxalo::json {
namespace {

// Open arrays and objects are counted together; the 129th nested one fails, which bounds the
// recursion.
constexpr int kMaxNesting = 128;

struct Parser {
  std::string_view s;
  const PositionedText& where;
  size_t i = 0;
  std::string error;  // set on failure
  int depth = 0;

  // `consumed` counts the bytes read through the offending one, so i + 1 points at the byte at i;
  // only the first message is kept.
  bool failed(std::string_view msg, size_t consumed) {
    if (error.empty()) error = where.error(msg, consumed);
    return false;
  }
  bool eof() const { return i >= s.size(); }
  void skip_ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }

  bool parse_value(PNode& out) {
    skip_ws();
    if (eof()) return failed("EOF while parsing a value", i);
    char c = s[i];
    switch (c) {
      case '{':
        return parse_object(out);
      case '[':
        return parse_array(out);
      case '"':
        out.kind = PNode::Kind::String;
        if (!parse_string(out.text)) return false;
        out.end = i;
        return true;
      case 't':
        return parse_literal("true", out, PNode::Kind::Bool, true);
      case 'f':
        return parse_literal("false", out, PNode::Kind::Bool, false);
      case 'n':
        return parse_literal("null", out, PNode::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return failed("expected value", i + 1);
    }
  }

  // Compares the word byte by byte: "nul" at the end of the text fails with EOF, while "nulx"
  // fails at the x, column 4.
  bool parse_literal(std::string_view word, PNode& out, PNode::Kind kind, bool value) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i + k >= s.size()) return failed("EOF while parsing a value", s.size());
      if (s[i + k] != word[k]) return failed("expected ident", i + k + 1);
    }
    i += word.size();
    out.kind = kind;
    out.boolean = value;
    out.end = i;
    return true;
  }

  // Checks the JSON number grammar (no leading zero before another digit, digits required after a
  // point and after an exponent marker), then converts: int64 values become Integer, larger
  // non-negative ones up to 2^64 - 1 become Unsigned, and the rest, integers beyond those ranges
  // included, become Float.
  bool parse_number(PNode& out) {
    size_t start = i;
    bool negative = false;
    if (s[i] == '-') {
      negative = true;
      ++i;
    }
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (!digit(i)) return failed(eof() ? "EOF while parsing a value" : "invalid number", i + 1);
    if (s[i] == '0') {
      ++i;
      if (digit(i)) return failed("invalid number", i + 1);
    } else {
      while (digit(i)) ++i;
    }
    bool is_integer = true;
    if (i < s.size() && s[i] == '.') {
      is_integer = false;
      ++i;
      if (!digit(i)) return failed(eof() ? "EOF while parsing a value" : "invalid number", i + 1);
      while (digit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      is_integer = false;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digit(i)) return failed(eof() ? "EOF while parsing a value" : "invalid number", i + 1);
      while (digit(i)) ++i;
    }
    const std::string_view literal = s.substr(start, i - start);
    out.end = i;
    // std::from_chars, unlike strtod, ignores the process locale (a French one has a
    // decimal comma and would read 7.5 as 7).
    if (is_integer) {
      // A negative integer below the int64 range, such as -9223372036854775809, falls through to
      // the double conversion.
      if (negative) {
        int64_t v;
        if (std::from_chars(literal.data(), literal.data() + literal.size(), v).ec == std::errc{}) {
          out.kind = PNode::Kind::Integer;
          out.integer = v;
          return true;
        }
      } else {
        uint64_t v;
        if (std::from_chars(literal.data(), literal.data() + literal.size(), v).ec == std::errc{}) {
          // From 2^63 upward the value keeps every digit as Unsigned.
          if (v <= static_cast<uint64_t>(INT64_MAX)) {
            out.kind = PNode::Kind::Integer;
            out.integer = static_cast<int64_t>(v);
          } else {
            out.kind = PNode::Kind::Unsigned;
            out.unsigned_integer = v;
          }
          return true;
        }
      }
    }
    double d = 0;
    if (std::from_chars(literal.data(), literal.data() + literal.size(), d).ec != std::errc{}) {
      // Out of range: a value too large is refused, one too small reads as zero.
      if (beyond_double_range(literal)) return failed("number out of range", i);
      // The zero keeps the literal's sign: "-1e-400" reads as -0.0.
      d = negative ? -0.0 : 0.0;
    }
    out.kind = PNode::Kind::Float;
    out.floating = d;
    return true;
  }

  // For a JSON number that std::from_chars found out of range: whether its magnitude
  // lies above the doubles (rather than below them).
  static bool beyond_double_range(std::string_view literal) {
    size_t k = literal.front() == '-' ? 1 : 0;
    int64_t magnitude = 0;  // decimal exponent of the first significant digit, roughly
    bool significant = false;
    for (; k < literal.size() && literal[k] >= '0' && literal[k] <= '9'; ++k) {
      if (literal[k] != '0') significant = true;
      if (significant) ++magnitude;
    }
    if (k < literal.size() && literal[k] == '.') {
      for (++k; k < literal.size() && literal[k] >= '0' && literal[k] <= '9'; ++k) {
        if (significant) continue;
        if (literal[k] != '0')
          significant = true;
        else
          --magnitude;
      }
    }
    int64_t exponent = 0;
    if (k < literal.size() && (literal[k] == 'e' || literal[k] == 'E')) {
      // parse_number already required a sign or digit after the marker, so this read stays inside
      // the literal.
      bool minus = literal[++k] == '-';
      if (literal[k] == '+' || literal[k] == '-') ++k;
      // Capped at one million so that a long exponent cannot overflow int64.
      for (; k < literal.size(); ++k) exponent = std::min<int64_t>(exponent * 10 + (literal[k] - '0'), 1'000'000);
      if (minus) exponent = -exponent;
    }
    // magnitude counts integer digits from the first non-zero one and, when there are none,
    // subtracts the leading zeros of the fraction: "1e400" gives 1 + 400 > 0, too large, while
    // "0.001e-400" gives -2 - 400, too small.
    return magnitude + exponent > 0;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A bad digit's column is that digit's own, as i has already passed it.
  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return failed("EOF while parsing a string", s.size());
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return failed("invalid escape", i);
    }
    return true;
  }

  // Called with i on the opening quote; leaves i just past the closing one. Raw bytes below 0x20
  // are refused, and non-ASCII bytes must form well-formed UTF-8, which is copied unchanged.
  bool parse_string(std::string& out) {
    ++i;  // opening quote
    while (true) {
      if (eof()) return failed("EOF while parsing a string", s.size());
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return failed("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
      if (c == '\\') {
        ++i;
        if (eof()) return failed("EOF while parsing a string", s.size());
        char e = s[i++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return false;
            // A low surrogate cannot come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone leading surrogate in hex escape", i);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u')
                return failed("unexpected end of hex escape", i);
              i += 2;
              uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return failed("lone leading surrogate in hex escape", i);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return failed("invalid escape", i);
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      // An ill-formed sequence fails at the column of its first byte.
      const Utf8Sequence seq = utf8_sequence(s, i);
      if (!seq.valid) return failed("invalid unicode code point", i + 1);
      out.append(s.substr(i, seq.length));
      i += seq.length;
    }
  }

  bool parse_array(PNode& out) {
    if (++depth > kMaxNesting) return failed("recursion limit exceeded", i + 1);
    out.kind = PNode::Kind::Array;
    ++i;
    skip_ws();
    if (eof()) return failed("EOF while parsing a list", s.size());
    if (s[i] == ']') {
      ++i;
      out.end = i;
      --depth;
      return true;
    }
    while (true) {
      PNode item;
      if (!parse_value(item)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (eof()) return failed("EOF while parsing a list", s.size());
      if (s[i] == ',') {
        ++i;
        skip_ws();
        if (eof()) return failed("EOF while parsing a value", s.size());
        if (s[i] == ']') return failed("trailing comma", i + 1);
        continue;
      }
      if (s[i] == ']') {
        ++i;
        out.end = i;
        --depth;
        return true;
      }
      return failed("expected `,` or `]`", i + 1);
    }
  }

  // As parse_array, with members made of a string key, a colon and a value; after_key is the
  // offset just past the key's closing quote, before any blanks.
  bool parse_object(PNode& out) {
    if (++depth > kMaxNesting) return failed("recursion limit exceeded", i + 1);
    out.kind = PNode::Kind::Object;
    ++i;
    skip_ws();
    if (eof()) return failed("EOF while parsing an object", s.size());
    if (s[i] == '}') {
      ++i;
      out.end = i;
      --depth;
      return true;
    }
    while (true) {
      // Checked alike for the first member and after each comma.
      if (s[i] != '"') return failed("key must be a string", i + 1);
      std::string key;
      if (!parse_string(key)) return false;
      size_t after_key = i;
      skip_ws();
      if (eof()) return failed("EOF while parsing an object", s.size());
      if (s[i] != ':') return failed("expected `:`", i + 1);
      ++i;
      PNode value;
      if (!parse_value(value)) return false;
      out.members.push_back({std::move(key), after_key, std::move(value)});
      skip_ws();
      if (eof()) return failed("EOF while parsing an object", s.size());
      if (s[i] == ',') {
        ++i;
        skip_ws();
        if (eof()) return failed("EOF while parsing an object", s.size());
        if (s[i] == '}') return failed("trailing comma", i + 1);
        continue;
      }
      if (s[i] == '}') {
        ++i;
        out.end = i;
        --depth;
        return true;
      }
      return failed("expected `,` or `}`", i + 1);
    }
  }
};

}  // namespace

// Names a parsed value's kind, and the content of scalars, in the same wording as found_part for
// nlohmann values; the final return covers a Kind outside the enumerators.
std::string found_part(const PNode& n) {
  switch (n.kind) {
    case PNode::Kind::Null:
      return "null";
    case PNode::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case PNode::Kind::Integer:
      return "integer `" + std::to_string(n.integer) + "`";
    case PNode::Kind::Unsigned:
      return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case PNode::Kind::Float:
      return "floating point `" + format_double_plain(n.floating) + "`";
    case PNode::Kind::String: {
      std::string out = "string ";
      append_debug_string(out, n.text);
      return out;
    }
    case PNode::Kind::Array:
      return "sequence";
    case PNode::Kind::Object:
      return "map";
  }
  return "unit";
}

std::string PositionedText::at(size_t consumed) const {
  if (consumed > text_.size()) consumed = text_.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < consumed; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::string PositionedText::error(std::string_view message, size_t consumed) const {
  return std::string(message) + at(consumed);
}

Result<PNode> PositionedText::parse() const {
  Parser p{text_, *this, 0, {}, 0};
  PNode root;
  if (!p.parse_value(root)) return fail(p.error);
  p.skip_ws();
  if (!p.eof()) return fail(error("trailing characters", p.i + 1));
  return root;
}

}  // namespace praxalo::json
