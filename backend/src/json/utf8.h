// UTF-8 well-formedness, as the JSON reader checks it and the writer repairs it.
#pragma once

#include <cstddef>
#include <string_view>

namespace praxalo::json {

struct Utf8Sequence {
  size_t length;  // at least 1
  bool valid;
};

// The sequence that starts at text[i] (i < text.size()): a whole well-formed
// character, or the maximal ill-formed subpart there, which a writer replaces by
// one U+FFFD (the Unicode standard's recommended practice).
inline Utf8Sequence utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  size_t trailing;
  unsigned char low = 0x80, high = 0xBF;  // range of the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k <= trailing; ++k) {
    if (i + k >= text.size() || byte(i + k) < low || byte(i + k) > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trailing + 1, true};
}

inline bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence(text, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

}  // namespace praxalo::json
