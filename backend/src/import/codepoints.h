// Code-point views of names shared by the plain and the indexed matching: decoding,
// the Unicode properties the name rules use, and the similarity on code points.
#pragma once

#include <string>
#include <string_view>

namespace praxalo::import {

// Decodes UTF-8; a byte that starts no valid sequence becomes one character of its
// own, above the Unicode range, so that it equals only the same byte.
std::u32string to_code_points(std::string_view text);

bool is_white_space(char32_t c);

// name_similarity on decoded keys.
double similarity_of_code_points(std::u32string_view a, std::u32string_view b);

}  // namespace praxalo::import
