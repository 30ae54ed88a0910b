// Amounts of a report row: decimal euro text to integer cents, exactly.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace praxalo::import {

// Reads the text as an exact decimal (96-bit coefficient, up to 28 decimal places;
// a comma reads as the decimal point; scientific notation as a fallback), multiplies
// it by 100 and rounds halves to even. Fails with "montant invalide: '{text}'" or
// "montant hors limites: '{text}'", the text exactly as received.
Result<int64_t> parse_amount_cents(std::string_view text);

}  // namespace praxalo::import
