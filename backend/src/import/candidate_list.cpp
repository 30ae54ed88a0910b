#include "import/candidate_list.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "import/ambiguities.h"
#include "json/utf8.h"

namespace praxalo::import {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Eight bytes, the first in the lowest bits.
uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;
}

// Byte masks over eight bytes read by load8: the high bit of a byte is set when
// the byte meets the condition. Some of them may also mark bytes above the first one
// that meets it, never below, so the lowest mark is always exact.
constexpr uint64_t below(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }  // n at most 0x80
constexpr uint64_t equal(uint64_t x, uint8_t n) {
  const uint64_t t = x ^ (kOnes * n);
  return (t - kOnes) & ~t & kHighs;
}
constexpr uint64_t not_zero(uint64_t t) { return (((t & ~kHighs) + ~kHighs) | t) & kHighs; }

// What ends a run of plain string bytes: a control character, a quote, a backslash
// or a byte of a multi-byte character.
constexpr uint64_t string_stops(uint64_t x) { return below(x, 0x20) | equal(x, '"') | equal(x, '\\') | (x & kHighs); }

// What ends a run of ASCII digits.
constexpr uint64_t digit_stops(uint64_t x) {
  constexpr uint64_t nibbles = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
  return not_zero(((x & nibbles) ^ threes) | (((x + 0x0606060606060606ull) & nibbles) ^ threes));
}

// A cursor over the text; every reader returns false, without further meaning, as
// soon as the text leaves the written form.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool take(std::string_view literal) {
    if (static_cast<size_t>(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0)
      return false;
    p_ += literal.size();
    return true;
  }

  // A string with no \u escape, its UTF-8 checked as a JSON reader checks it. Its
  // text is a view into the input when it holds no escape, else decoded into
  // `scratch`.
  bool string(std::string_view& out, std::string& scratch) {
    if (!take('"')) return false;
    const char* start = p_;
    bool escaped = false;
    scratch.clear();
    for (;;) {
      // Plain ASCII runs first, eight bytes at a time: most names hold nothing else.
      const char* run = p_;
      skip(string_stops, [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; });
      if (escaped) scratch.append(run, p_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = escaped ? std::string_view(scratch) : std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* seq = p_;
        if (!utf8_sequence()) return false;
        if (escaped) scratch.append(seq, p_);
        continue;
      }
      // A backslash.
      if (!escaped) {
        scratch.assign(start, p_);
        escaped = true;
      }
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
          scratch += '"';
          break;
        case '\\':
          scratch += '\\';
          break;
        case '/':
          scratch += '/';
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        default:
          return false;  // \u and anything invalid
      }
    }
  }

  // An integer written without fraction or exponent, within the signed 64-bit range.
  bool integer(int64_t& out) {
    const char* start = p_;
    if (!digits()) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  // Any number, as a double; an integer within the 64-bit ranges is converted as a
  // JSON reader that keeps integers converts it, anything else must read back finite.
  bool number(double& out) {
    const char* start = p_;
    if (!digits()) return false;
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (!plain_digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!plain_digits()) return false;
    }
    if (whole) {
      if (*start == '-') {
        int64_t v;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || ptr != p_) return false;
        out = static_cast<double>(v);
      } else {
        uint64_t v;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || ptr != p_) return false;
        out = static_cast<double>(v);
      }
      return true;
    }
    auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_ && std::isfinite(out);
  }

 private:
  // An optional minus, then 0 alone or a digit run that does not start with 0.
  bool digits() {
    take('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    return plain_digits();
  }

  bool plain_digits() {
    const char* start = p_;
    skip(digit_stops, [](unsigned char c) { return c >= '0' && c <= '9'; });
    return p_ != start;
  }

  // Moves past the bytes that `stops` does not mark (`keeps` for the last few).
  template <class Stops, class Keeps>
  void skip(Stops stops, Keeps keeps) {
    while (end_ - p_ >= 8) {
      if (const uint64_t marks = stops(load8(p_))) {
        p_ += std::countr_zero(marks) / 8;
        return;
      }
      p_ += 8;
    }
    while (p_ != end_ && keeps(static_cast<unsigned char>(*p_))) ++p_;
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool utf8_sequence() {
    const json::Utf8Sequence seq = json::utf8_sequence(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (!seq.valid || seq.length < 2) return false;
    p_ += seq.length;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::vector<MatchCandidate>> read_written_candidates(std::string_view text, double floor) {
  Cursor in(text);
  std::vector<MatchCandidate> candidates;
  // Room for the lists written today (ten candidates at most) in one allocation.
  candidates.reserve(std::min<size_t>(text.size() / 48 + 1, 16));
  std::string scratch;
  if (!in.take('[')) return std::nullopt;
  if (!in.take(']')) {
    do {
      std::string_view name;
      int64_t patient_id;
      double score;
      if (!in.take(R"({"canonical_name":)") || !in.string(name, scratch) || !in.take(R"(,"patient_id":)") ||
          !in.integer(patient_id) || !in.take(R"(,"score":)") || !in.number(score) || !in.take('}'))
        return std::nullopt;
      if (score >= floor) candidates.push_back(MatchCandidate{patient_id, std::string(name), score});
    } while (in.take(','));
    if (!in.take(']')) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return candidates;
}

std::vector<MatchCandidate> StoredCandidateLists::read(std::optional<std::string_view> text) {
  if (!text) return {};
  // Lists of different names differ near their start (the best candidate) or in
  // length, so the ends are enough of a key and cheaper to hash than the whole.
  constexpr size_t kEnd = 48;
  const size_t key = text->size() <= 2 * kEnd
                         ? std::hash<std::string_view>{}(*text)
                         : std::hash<std::string_view>{}(text->substr(0, kEnd)) * 31 +
                               std::hash<std::string_view>{}(text->substr(text->size() - kEnd)) + text->size();
  auto known = by_key_.find(key);
  if (known != by_key_.end() && known->second.text == *text) return known->second.candidates;
  std::vector<MatchCandidate> candidates = read_stored_candidates(text);
  if (known == by_key_.end()) by_key_.emplace(key, Read{std::string(*text), candidates});
  return candidates;
}

}  // namespace praxalo::import
