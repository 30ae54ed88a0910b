// Decimal euro text to cents: accepted forms, rounding, limits and error texts.
#include <gtest/gtest.h>

#include <limits>

#include "import/amounts.h"

namespace praxalo::import {
namespace {

// Each row pairs a text with the cents expected; the rows show a tie of exactly half a cent going
// to the even cent for both signs: 0,005 gives 0, 0,015 gives 2, 0,025 gives 2 and -0,015 gives
// -2, while 0,0250000000001 is past the half and gives 3.
TEST(ParseAmountCents, AcceptedForms) {
  const struct {
    const char* text;
    int64_t cents;
  } cases[] = {
      {"12.50", 1250},
      {" 12,50 ", 1250},
      {"\u00A012.50\u3000", 1250},
      {"1234,5", 123450},
      {"+7", 700},
      {".5", 50},
      {"5.", 500},
      {"1_000,00", 100000},
      {"1__0_", 1000},
      {"0", 0},
      {"-0", 0},
      {"12,345", 1234},
      {"12,355", 1236},
      {"0,005", 0},
      {"0,015", 2},
      {"0,025", 2},
      {"0,0250000000001", 3},
      {"-3,5", -350},
      {"-0,005", 0},
      {"-0,015", -2},
      {"1e2", 10000},
      {"2,5E-1", 25},
      {"1,5e2", 15000},
      {"1e-2", 1},
      {"5e-3", 0},
      {"15E-3", 2},
      {"1e-+2", 1},
      {"1E+2", 10000},
      {"92233720368547758.07", std::numeric_limits<int64_t>::max()},
      {"-92233720368547758.08", std::numeric_limits<int64_t>::min()},
      {"0.0000000000000000000000000001", 0},
      {"0.00000000000000000000000000000000000000000009", 0},
      {"0.4999999999999999999999999999999", 50},
      {"79228162514264337593543950335e-27", 7923},
  };
  // Accepted forms include a comma or a point, surrounding ordinary, non-breaking or ideographic
  // spaces, underscores after the first digit, and an exponent. For example,
  // 79228162514264337593543950335e-27 is about 79.228 euros, that is 7922.8 cents, which rounds to
  // 7923.
  for (const auto& c : cases) {
    auto r = parse_amount_cents(c.text);
    // ASSERT stops the row before *r is read on a failed parse, and the message shows the parser's
    // own error text.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.cents) << c.text;
  }
}

// Error texts quote the input as it came, leading space included. Malformed text, an exponent of
// 29 either way, or a value past the largest coefficient such as 8e28 gives 'invalide'. A
// well-formed value whose cents leave the int64 range gives 'hors limites'.
TEST(ParseAmountCents, ErrorTextsCarryTheInputAsReceived) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "montant invalide: ''"},
      {"   ", "montant invalide: '   '"},
      {"12,50 €", "montant invalide: '12,50 €'"},
      {"1.234,56", "montant invalide: '1.234,56'"},
      {"abc", "montant invalide: 'abc'"},
      {"1e", "montant invalide: '1e'"},
      {"e5", "montant invalide: 'e5'"},
      {"-", "montant invalide: '-'"},
      {"12 50", "montant invalide: '12 50'"},
      {"_1", "montant invalide: '_1'"},
      {".", "montant invalide: '.'"},
      {"+-1", "montant invalide: '+-1'"},
      {"1e+-2", "montant invalide: '1e+-2'"},
      {"1e29", "montant invalide: '1e29'"},
      {"1e-29", "montant invalide: '1e-29'"},
      {"1e2.5", "montant invalide: '1e2.5'"},
      {"１２", "montant invalide: '１２'"},
      {"79228162514264337593543950336", "montant invalide: '79228162514264337593543950336'"},
      {"8e28", "montant invalide: '8e28'"},
      {" 92233720368547758.08", "montant hors limites: ' 92233720368547758.08'"},
      {"92233720368547758.08", "montant hors limites: '92233720368547758.08'"},
      {"-92233720368547758.09", "montant hors limites: '-92233720368547758.09'"},
      {"1e20", "montant hors limites: '1e20'"},
      {"79228162514264337593543950335", "montant hors limites: '79228162514264337593543950335'"},
      {"92233720368547758.075", "montant hors limites: '92233720368547758.075'"},
  };
  for (const auto& c : cases) {
    auto r = parse_amount_cents(c.text);
    // gtest builds the message only when the assertion fails, that is when r holds a value, so *r
    // is read only then.
    ASSERT_FALSE(r) << c.text << " gave " << *r;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ParseAmountCents, LargestValuesThatFit) {
  // 2^96 - 1 itself fits as a coefficient; a twenty-ninth decimal is rounded away.
  auto r = parse_amount_cents("0.79228162514264337593543950335");
  ASSERT_TRUE(r);
  // 0.79228162514264337593543950335 euro is 79.228 cents, rounded down to 79.
  EXPECT_EQ(*r, 79);
  // Twenty-eight digits are held exactly, so a hair below the half does not round up...
  r = parse_amount_cents("92233720368547758.07499999999");
  ASSERT_TRUE(r);
  // 9223372036854775807.499 cents stays under the half and lands exactly on the int64 maximum.
  EXPECT_EQ(*r, std::numeric_limits<int64_t>::max());
  // ...while a twenty-ninth digit no longer fits the coefficient and is rounded first.
  EXPECT_EQ(parse_amount_cents("92233720368547758.074999999999").error(),
            "montant hors limites: '92233720368547758.074999999999'");
}

}  // namespace
}  // namespace praxalo::import
