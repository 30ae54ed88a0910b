// The amount parser on any text. A refusal is one of its two messages with the text
// exactly as received; an amount it reads, written back as euros with two decimals
// (with a point, then with a comma), reads as the same cents.
#include <string>

#include "checks.h"
#include "import/amounts.h"

namespace {

std::string euros(int64_t cents, char point) {
  const bool negative = cents < 0;
  // The magnitude of INT64_MIN does not fit an int64_t.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  std::string fraction = std::to_string(magnitude % 100);
  if (fraction.size() < 2) fraction.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + point + fraction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace praxalo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto cents = import::parse_amount_cents(text);
  if (!cents) {
    fuzz::check(
        cents.error() == "montant invalide: '" + text + "'" || cents.error() == "montant hors limites: '" + text + "'",
        "one of the two messages with the text as received", cents.error());
    return 0;
  }
  for (char point : {'.', ','}) {
    const std::string written = euros(*cents, point);
    auto again = import::parse_amount_cents(written);
    fuzz::check(again.has_value() && *again == *cents, "written amount reads back the same", written);
  }
  return 0;
}
