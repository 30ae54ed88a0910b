// The quick reader of stored candidate lists against the general JSON reading: on
// every text it accepts it gives exactly the candidates that the general reading
// gives, and it accepts every list that the program writes without a \u escape.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "import/ambiguities.h"
#include "import/candidate_list.h"
#include "import/store.h"

namespace praxalo::import {
namespace {

// The floor keeps scores at or above it, so negative infinity leaves out no finite score and the
// quick reader returns the whole list.
constexpr double kAll = -std::numeric_limits<double>::infinity();

// The general reading, written out again: a JSON array, each element that reads as
// a candidate kept in order.
std::optional<std::vector<MatchCandidate>> general(const std::string& text) {
  // Text that is not JSON, or JSON that is not an array, gives nullopt. Elements that do not read
  // as a candidate are skipped without failing the list.
  auto list = json::parse_request_json(text);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<MatchCandidate> out;
  for (const auto& element : *list) {
    if (auto c = read_match_candidate(element)) out.push_back(*c);
  }
  return out;
}

// Scores are compared bit for bit rather than with ==, so 0.0 and -0.0 count as different and both
// readers must agree on the exact double, sign included.
bool same(const std::vector<MatchCandidate>& a, const std::vector<MatchCandidate>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].patient_id != b[i].patient_id || a[i].canonical_name != b[i].canonical_name ||
        std::bit_cast<uint64_t>(a[i].score) != std::bit_cast<uint64_t>(b[i].score))
      return false;
  }
  return true;
}

// When the quick reader accepts a text, the general reading gives the same list.
void expect_agrees(const std::string& text, int& accepted, int& declined) {
  // A declined text is only counted: the quick reader may refuse any text, and the caller then
  // falls back to the general reading.
  auto quick = read_written_candidates(text, kAll);
  if (!quick) {
    ++declined;
    return;
  }
  ++accepted;
  auto slow = general(text);
  // Acceptance by the quick reader must imply the text is also a JSON array for the general
  // reading.
  ASSERT_TRUE(slow) << text;
  ASSERT_TRUE(same(*quick, *slow)) << text;
}

// Random candidate lists for the tests; below is public because the edit test draws its own edit
// count from it.
class Lists {
 public:
  explicit Lists(uint32_t seed) : rng_(seed) {}

  std::vector<MatchCandidate> list() {
    // below(6) gives zero to five candidates, so the empty list is produced too.
    std::vector<MatchCandidate> out(below(6));
    for (auto& c : out) {
      c.patient_id = id();
      c.canonical_name = name();
      c.score = score();
    }
    return out;
  }

  std::string name() {
    static const char* const kPieces[] = {"DUPONT", " ",  "Jean", "é",  "Ê", "€",    "😀", "\"", "\\",  "/",    "\b",
                                          "\f",     "\n", "\r",   "\t", "'", "\x7f", "ÿ", "ß",  "Ærø", "\x01", "\x1f"};
    std::string out;
    // Zero to four pieces, so empty names occur.
    for (size_t n = below(5); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  // Both int64 extremes and negative ids test the number reading at its edges.
  int64_t id() {
    switch (below(5)) {
      case 0:
        return std::numeric_limits<int64_t>::max();
      case 1:
        return std::numeric_limits<int64_t>::min();
      case 2:
        return -static_cast<int64_t>(below(100));
      default:
        return static_cast<int64_t>(below(100000));
    }
  }

  // Exact 0 and 1, tiny values and uniform values. below(1000) may also give 0, making another
  // exact zero.
  double score() {
    switch (below(6)) {
      case 0:
        return 0.0;
      case 1:
        return 1.0;
      case 2:
        return 1e-7 * static_cast<double>(below(1000));  // written with an exponent
      default:
        return std::uniform_real_distribution<double>(0, 1)(rng_);
    }
  }

  // One random edit: a byte deleted, replaced or inserted, or the text cut short.
  std::string mutate(std::string text) {
    static const char kBytes[] = " .eE+-0123456789\"\\,:[]{}uxn/\x01\xc3\xa9\x80\xff\xed\xa0";
    // at may equal text.size(): erase and replace then do nothing, insert appends, and resize
    // keeps the whole text.
    const size_t at = below(text.size() + 1);
    switch (below(4)) {
      case 0:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 1:
        // sizeof kBytes - 1 leaves out the array's terminating null byte.
        if (at < text.size()) text[at] = kBytes[below(sizeof kBytes - 1)];
        break;
      case 2:
        text.insert(at, 1, kBytes[below(sizeof kBytes - 1)]);
        break;
      default:
        text.resize(at);
    }
    return text;
  }

  // The range is 0 to n - 1; every call in this file passes n of at least 1.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(WrittenCandidateLists, EveryWrittenListReadsBackAsWritten) {
  Lists gen(7);
  int accepted = 0, declined = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::vector<MatchCandidate> list = gen.list();
    const std::string text = candidates_json_text(list);
    bool has_u_escape = false;
    for (const auto& c : list) {
      for (unsigned char ch : c.canonical_name) has_u_escape |= ch < 0x20 && !std::strchr("\b\f\n\r\t", ch);
    }
    auto quick = read_written_candidates(text, kAll);
    ASSERT_EQ(quick.has_value(), !has_u_escape) << text;
    expect_agrees(text, accepted, declined);
    if (quick) {
      // Reading back gives the list written, scores identical to the bit.
      ASSERT_TRUE(same(*quick, list)) << text;
    }
    // The floor leaves out exactly the lower scores.
    auto floored = read_written_candidates(text, 0.5);
    // With a floor of 0.5, the accepted lists must come back with exactly the candidates scoring
    // 0.5 or more, in their written order.
    if (quick) {
      std::vector<MatchCandidate> kept;
      for (const auto& c : list) {
        if (c.score >= 0.5) kept.push_back(c);
      }
      ASSERT_TRUE(floored);
      ASSERT_TRUE(same(*floored, kept)) << text;
    }
  }
  // Both counts must be reached so that acceptance and refusal are each exercised.
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(declined, 1000);
}

TEST(WrittenCandidateLists, EditedTextIsReadAsTheGeneralReaderReadsItOrDeclined) {
  Lists gen(11);
  int accepted = 0, declined = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string text = candidates_json_text(gen.list());
    // One or two random edits; most edits break the written form, hence the large expected count
    // of declined texts.
    for (size_t edits = 1 + gen.below(2); edits > 0; --edits) text = gen.mutate(text);
    expect_agrees(text, accepted, declined);
  }
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(declined, 20000);
}

TEST(WrittenCandidateLists, TextsOutsideTheWrittenFormAreLeftToTheGeneralReader) {
  const std::string one = R"({"canonical_name":"A","patient_id":1,"score":0.9})";
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"[]", true},
      {"[" + one + "]", true},
      {"[" + one + "," + one + "]", true},
      {R"([{"canonical_name":"A","patient_id":-0,"score":-0}])", true},
      {R"([{"canonical_name":"A","patient_id":9223372036854775807,"score":18446744073709551615}])", true},
      {R"([{"canonical_name":"A","patient_id":1,"score":1E-5}])", true},
      {R"([{"canonical_name":"A\/\"","patient_id":1,"score":5e-324}])", true},
      {"", false},
      {" []", false},
      {"[] ", false},
      {"\xEF\xBB\xBF[]", false},
      {"[" + one + ",]", false},
      {"[" + one + "] x", false},
      {R"([{"canonical_name":"A","patient_id":3.0,"score":0.9}])", false},
      {R"([{"canonical_name":"A","patient_id":1e2,"score":0.9}])", false},
      {R"([{"canonical_name":"A","patient_id":9223372036854775808,"score":0.9}])", false},
      {R"([{"canonical_name":"A","patient_id":01,"score":0.9}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":1e400}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":1e-400}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":18446744073709551616}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":.5}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":1.}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":null}])", false},
      {R"([{"canonical_name":"\u0041","patient_id":1,"score":0.9}])", false},
      {R"([{"canonical_name":"A\x","patient_id":1,"score":0.9}])", false},
      {R"([{"patient_id":1,"canonical_name":"A","score":0.9}])", false},
      {R"([{"canonical_name":"A","patient_id":1,"score":0.9,"extra":1}])", false},
      {R"([{"canonical_name":"A", "patient_id":1,"score":0.9}])", false},
      {"[{\"canonical_name\":\"\xC3\",\"patient_id\":1,\"score\":0.9}]", false},
      {"[{\"canonical_name\":\"\xED\xA0\x80\",\"patient_id\":1,\"score\":0.9}]", false},
      {"[{\"canonical_name\":\"\xC0\xAF\",\"patient_id\":1,\"score\":0.9}]", false},
      {"[{\"canonical_name\":\"\xF4\x90\x80\x80\",\"patient_id\":1,\"score\":0.9}]", false},
      {"[{\"canonical_name\":\"\t\",\"patient_id\":1,\"score\":0.9}]", false},
  };
  int accepted = 0, declined = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Beyond agreement, each text must be accepted or declined exactly as the table says.
    EXPECT_EQ(read_written_candidates(c.text, kAll).has_value(), c.accepted);
    expect_agrees(c.text, accepted, declined);
  }
}

// The listing reads written lists quickly and every other form as before, each
// distinct text once: a text met again gives the same candidates.
TEST(WrittenCandidateLists, StoredListsReadTheSameEitherWay) {
  // C scores 0.4 and is expected to be left out of the listing, while B at 0.95 and D at 0.8 stay.
  const std::string text =
      R"([{"canonical_name":"B","patient_id":2,"score":0.95},{"canonical_name":"C","patient_id":3,"score":0.4},)"
      R"({"canonical_name":"D","patient_id":4,"score":0.8}])";
  std::string spaced;
  // A space after each comma puts the text outside the written form, so it takes the general path
  // yet must list the same.
  for (char c : text) spaced += c == ',' ? std::string(", ") : std::string(1, c);
  const std::string other = R"([{"canonical_name":"E","patient_id":5,"score":0.7}])";
  StoredCandidateLists lists;
  // Texts repeat so that the second meeting of each is read again through lists and must still
  // match the first.
  for (const std::string& stored : {text, spaced, text, other, spaced, other}) {
    for (const auto& listed : {read_stored_candidates(stored), lists.read(stored)}) {
      if (stored == other) {
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].patient_id, 5);
        continue;
      }
      ASSERT_EQ(listed.size(), 2u) << stored;
      EXPECT_EQ(listed[0].patient_id, 2);
      EXPECT_EQ(listed[1].patient_id, 4);
      EXPECT_EQ(listed[1].score, 0.8);
    }
  }
  // A missing stored text lists no candidates.
  EXPECT_TRUE(lists.read(std::nullopt).empty());
}

}  // namespace
}  // namespace praxalo::import
