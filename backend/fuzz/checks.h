// What every fuzzing target asserts besides the sanitizers: a failed check prints
// what was expected and aborts, which libFuzzer reports as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/utf8.h"

namespace praxalo::fuzz {

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

using json::valid_utf8;

// A C1 control written as its bytes (C2 80 to C2 9F) instead of an escape.
inline bool has_raw_c1_control(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  return false;
}

}  // namespace praxalo::fuzz
