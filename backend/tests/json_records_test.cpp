// The JSON forms of the import records: readers with their exact messages and
// orders, the stored payload reader with positions, and the compact writers.
#include <gtest/gtest.h>

#include <string>

#include "import/records.h"
#include "json/values.h"
#include "json/writer.h"

using namespace praxalo;

namespace {

// Value::parse is enough for these well-formed inputs; the request and payload readers are tested
// on their own below.
json::Value parse(const std::string& text) { return json::Value::parse(text); }

template <class R>
std::string error_of(const R& r) {
  // Returns "<no error>" on success, so an unexpected success fails the comparison instead of
  // reading an error that isn't there.
  return r.has_value() ? std::string("<no error>") : r.error();
}

// Every ParsedRow field is present with a string value.
const char* kFullRow = R"({"date":"2024-03-05","patientRaw":"DUPONT Jean","trtNumber":"001","cotation":"AMK 8",)"
                       R"("invoiceNumber":"F123","honoraires":"17.20","retro":"12.04","ordonnanceOwner":"Dr Martin"})";

}  // namespace

// The full signed range reads. 2^63 and 2^64-1 still parse as integers and fail as out-of-range
// values, while 2^64 only fits a double and fails as a floating point. Any number with a fraction
// or exponent is refused even when whole, and the message prints it in plain decimal, with ".0"
// when whole: 1e3 becomes 1000.0. String values are quoted back with their JSON escapes.
TEST(IntegerRule, FoundPartsAndRange) {
  struct Case {
    const char* json;
    const char* message;  // empty: reads as value
    int64_t value;
  } cases[] = {
      {"7", "", 7},
      {"-5", "", -5},
      {"-9223372036854775808", "", INT64_MIN},
      {"9223372036854775807", "", INT64_MAX},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", 0},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64", 0},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64", 0},
      {"7.0", "invalid type: floating point `7.0`, expected i64", 0},
      {"1250.0", "invalid type: floating point `1250.0`, expected i64", 0},
      {"12.5", "invalid type: floating point `12.5`, expected i64", 0},
      {"1e3", "invalid type: floating point `1000.0`, expected i64", 0},
      {"1e-7", "invalid type: floating point `0.0000001`, expected i64", 0},
      {"\"1250\"", "invalid type: string \"1250\", expected i64", 0},
      {"\"a\\\"b\\\\c\\n\"", "invalid type: string \"a\\\"b\\\\c\\n\", expected i64", 0},
      {"null", "invalid type: null, expected i64", 0},
      {"true", "invalid type: boolean `true`, expected i64", 0},
      {"[1]", "invalid type: sequence, expected i64", 0},
      {"{}", "invalid type: map, expected i64", 0},
  };
  for (const auto& c : cases) {
    auto r = json::read_i64(parse(c.json));
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(*r, c.value) << c.json;
    } else {
      EXPECT_EQ(error_of(r), c.message) << c.json;
    }
  }
}

TEST(ParsedRowReader, ReadsFieldsAndToleratesWhatLaterStepsJudge) {
  // Only types are checked here: an impossible date, an empty name and "abc" amounts all read
  // fine.
  auto full = read_parsed_row(parse(kFullRow));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->patient_raw, "DUPONT Jean");
  EXPECT_EQ(full->invoice_number, std::optional<std::string>("F123"));

  // A missing optional key and a null read the same; unknown keys are skipped.
  auto missing = read_parsed_row(parse(
      R"({"date":"31/02/2024","patientRaw":"","cotation":"AMK 8","honoraires":"abc","retro":"1","page":{"x":[1]}})"));
  auto nulls =
      read_parsed_row(parse(R"({"date":"31/02/2024","patientRaw":"","cotation":"AMK 8","honoraires":"abc","retro":"1",)"
                            R"("trtNumber":null,"invoiceNumber":null,"ordonnanceOwner":null})"));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(*missing, *nulls);
  EXPECT_EQ(missing->date, "31/02/2024");
  EXPECT_EQ(missing->patient_raw, "");
  EXPECT_FALSE(missing->trt_number.has_value());

  // An empty string is a present, empty value.
  auto empty_invoice = read_parsed_row(
      parse(R"({"date":"d","patientRaw":"p","cotation":"c","honoraires":"1","retro":"1","invoiceNumber":""})"));
  ASSERT_TRUE(empty_invoice.has_value());
  EXPECT_EQ(empty_invoice->invoice_number, std::optional<std::string>(""));
}

// Present keys are judged in byte order, but missing fields follow the record's field order. {}
// reports date although cotation sorts first, and with date and patientRaw present the first
// missing one is cotation.
TEST(ParsedRowReader, Messages) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"date":"d","patientRaw":"p","cotation":"c","honoraires":"1","retro":"1","trtNumber":4})",
       "invalid type: integer `4`, expected a string"},
      {R"({"date":"d","patientRaw":"p","cotation":"c","honoraires":17.2,"retro":"1"})",
       "invalid type: floating point `17.2`, expected a string"},
      {R"({"date":"d","patientRaw":"p","honoraires":"1"})", "missing field `cotation`"},
      {R"({})", "missing field `date`"},
      // Keys are judged in ascending byte order: "cotation" before "date".
      {R"({"date":1,"cotation":2,"patientRaw":"p","honoraires":"1","retro":"1"})",
       "invalid type: integer `2`, expected a string"},
      // Upper-case letters sort before lower-case ones; "Date" is no field and is skipped.
      {R"({"Date":1,"date":"d","patientRaw":"p","cotation":"c","honoraires":"1","retro":"1"})", ""},
      {R"([1,2])", "invalid type: sequence, expected struct ParsedRow"},
      {R"("row")", "invalid type: string \"row\", expected struct ParsedRow"},
  };
  for (const auto& c : cases) {
    auto r = read_parsed_row(parse(c.json));
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << c.json;
    } else {
      EXPECT_EQ(error_of(r), c.message) << c.json;
    }
  }
}

TEST(ParsedRowsAndFileMetaReaders, Messages) {
  // FileMeta's missing fields also follow field order: fileName comes before fileHash although
  // fileHash sorts first. reportVariant accepts any text, and a null practitioner reads as absent.
  EXPECT_EQ(error_of(read_parsed_rows(parse("{}"))), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(read_parsed_rows(parse("null"))), "invalid type: null, expected a sequence");
  auto empty = read_parsed_rows(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The first failing element ends the reading, without saying which element it was.
  EXPECT_EQ(error_of(read_parsed_rows(parse(std::string("[") + kFullRow + ",{}]"))), "missing field `date`");

  EXPECT_EQ(error_of(read_file_meta(parse("{}"))), "missing field `fileName`");
  EXPECT_EQ(error_of(read_file_meta(parse(R"({"fileName":"a.pdf"})"))), "missing field `fileHash`");
  EXPECT_EQ(error_of(read_file_meta(parse(R"({"fileName":"a","fileHash":"h","reportVariant":"v",)"
                                          R"("dateRangeStart":true})"))),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(error_of(read_file_meta(parse("7"))), "invalid type: integer `7`, expected struct FileMeta");
  auto meta =
      read_file_meta(parse(R"({"fileName":"a","fileHash":"h","reportVariant":"inconnue","practitioner":null})"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->report_variant, "inconnue");
  EXPECT_FALSE(meta->practitioner.has_value());
}

// Only useExistingPatient reads patientId; the other tags ignore extra keys, even an ill-typed
// patientId. Tags are case-sensitive, a missing kind is reported before any other key, a
// non-string kind fails as a variant identifier, and negative ids read.
TEST(ResolutionReader, TagsAndMessages) {
  struct Case {
    const char* json;
    const char* message;  // empty: reads
    const char* text;     // resolution_text when it reads
  } cases[] = {
      {R"({"kind":"useExistingPatient","patientId":7})", "", "UseExistingPatient { patient_id: 7 }"},
      {R"({"kind":"useExistingPatient","patientId":-1})", "", "UseExistingPatient { patient_id: -1 }"},
      {R"({"kind":"createNewPatient"})", "", "CreateNewPatient"},
      {R"({"kind":"keepOldValue","patientId":"x"})", "", "KeepOldValue"},
      {R"({"kind":"useNewValue"})", "", "UseNewValue"},
      {R"({"kind":"skipRow","patientId":3})", "", "SkipRow"},
      {R"({"kind":"useExistingPatient"})", "missing field `patientId`", ""},
      {R"({"kind":"useExistingPatient","patientId":"7"})", "invalid type: string \"7\", expected i64", ""},
      {R"({"kind":"useExistingPatient","patientId":7.0})", "invalid type: floating point `7.0`, expected i64", ""},
      {R"({"kind":"SkipRow"})",
       "unknown variant `SkipRow`, expected one of `useExistingPatient`, `createNewPatient`, `keepOldValue`, "
       "`useNewValue`, `skipRow`",
       ""},
      {R"({"kind":"whatever"})",
       "unknown variant `whatever`, expected one of `useExistingPatient`, `createNewPatient`, `keepOldValue`, "
       "`useNewValue`, `skipRow`",
       ""},
      {R"({})", "missing field `kind`", ""},
      {R"({"patientId":"bad"})", "missing field `kind`", ""},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier", ""},
      {R"([])", "invalid type: sequence, expected internally tagged enum AmbiguityResolution", ""},
  };
  for (const auto& c : cases) {
    auto r = read_ambiguity_resolution(parse(c.json));
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(resolution_text(*r), c.text);
    } else {
      EXPECT_EQ(error_of(r), c.message) << c.json;
    }
  }
}

TEST(AmbiguityPayload, WrittenFormReadsBackTheSameRecord) {
  AmbiguityPayload p;
  p.row.date = "2024-03-05";
  p.row.patient_raw = "DUPOND \"Jean\"\n\x01 é";
  p.row.cotation = "AMK 8";
  p.row.honoraires = "17.20";
  p.row.retro = "12.04";
  std::string text = write_ambiguity_payload(p);
  EXPECT_EQ(text, R"({"row":{"date":"2024-03-05","patientRaw":"DUPOND \"Jean\"\n\u0001 é","trtNumber":null,)"
                  R"("cotation":"AMK 8","invoiceNumber":null,"honoraires":"17.20","retro":"12.04",)"
                  R"("ordonnanceOwner":null},"patient_id":null})");
  auto back = read_ambiguity_payload(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);

  p.patient_id = 42;
  back = read_ambiguity_payload(write_ambiguity_payload(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->patient_id, std::optional<int64_t>(42));
}

// Surrounding whitespace is accepted. Positions point at the last character read: the x after the
// closing brace sits at column row.size()+9 (7 for the prefix, the row, 1 for the brace). A
// duplicate key is reported at its closing quote, column 25 in the second case. Numbers that
// overflow, underflow to -0.0 or exceed the integer range surface as range or floating point
// errors, and empty text gives column 0.
TEST(AmbiguityPayload, StoredTextMessagesCarryTheirPosition) {
  const std::string row = R"({"date":"d","patientRaw":"p","cotation":"c","honoraires":"1","retro":"1"})";
  auto ok = read_ambiguity_payload(" {\"row\":" + row + "}\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->patient_id.has_value());

  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"row\":" + row + "}x", "trailing characters at line 1 column " + std::to_string(row.size() + 9)},
      {R"({"row":{"date":"a","date":"b"}})", "duplicate field `date` at line 1 column 25"},
      {"{\"row\":" + row + ",\"row\":" + row + "}",
       "duplicate field `row` at line 1 column " + std::to_string(row.size() + 13)},
      {R"({"patient_id":1})", "missing field `row` at line 1 column 16"},
      {"{\n\"row\": 5}", "invalid type: integer `5`, expected struct ParsedRow at line 2 column 8"},
      {"[]", "invalid type: sequence, expected struct AmbiguityPayload at line 1 column 2"},
      {"{\"row\":" + row + ",\"patient_id\":7.0}",
       "invalid type: floating point `7.0`, expected i64 at line 1 column " + std::to_string(row.size() + 24)},
      {R"({"row":{"date":3}})", "invalid type: integer `3`, expected a string at line 1 column 16"},
      {R"({"row":{"date":1e400}})", "number out of range at line 1 column 20"},
      {R"({"row":{"date":-0.00001e-400}})",
       "invalid type: floating point `-0.0`, expected a string at line 1 column 28"},
      {R"({"row":{"date":12345678901234567890123}})",
       "invalid type: floating point `12345678901234568000000.0`, expected a string at line 1 column 38"},

      {R"({"row":{"date":"d"}})", "missing field `patientRaw` at line 1 column 19"},
      {R"({"row":)", "EOF while parsing a value at line 1 column 7"},
      {R"({"row":{})", "EOF while parsing an object at line 1 column 9"},
      {R"({"row" 1})", "expected `:` at line 1 column 8"},
      {R"({"row":{} "x":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({row:1})", "key must be a string at line 1 column 2"},
      {R"({"row":{},})", "trailing comma at line 1 column 11"},
      {R"({"row":?})", "expected value at line 1 column 8"},
      {R"({"row":"\q"})", "invalid escape at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_ambiguity_payload(c.text)), c.message) << c.text;
  }
}

TEST(AmbiguityPayload, DeepNestingAndBadTextAreRefused) {
  // A hundred thousand nested brackets are refused, and only the message prefix is checked, not
  // the column. A lone 0xff byte inside a string is refused as invalid unicode.
  std::string deep = "{\"row\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(error_of(read_ambiguity_payload(deep)).rfind("recursion limit exceeded at line 1 column", 0), 0u);
  std::string bad_utf8 = "{\"row\":\"\xff\"}";
  EXPECT_EQ(error_of(read_ambiguity_payload(bad_utf8)), "invalid unicode code point at line 1 column 9");
}

// The request reader takes 128 nested arrays or objects and refuses the 129th, with
// the same text whatever follows; a syntax error met before that point keeps the
// parser's own message, with its position.
TEST(RequestReader, NestingLimitAndMessages) {
  // Each object level opens with {"k": (five characters) and each array level with one bracket;
  // inner sits at the bottom.
  auto nest = [](int depth, char open, char close, const std::string& inner = "1") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : std::string(1, open);
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // At 128 levels the text reads, and walking down reaches the innermost 1.
    auto at_limit = json::parse_request_json(nest(128, open, close));
    ASSERT_TRUE(at_limit.has_value()) << open << ": " << at_limit.error();
    const json::Value* v = &*at_limit;
    for (int i = 0; i < 128; ++i) v = open == '[' ? &(*v)[0] : &(*v)["k"];
    EXPECT_EQ(*v, 1);
    EXPECT_EQ(error_of(json::parse_request_json(nest(129, open, close))), "recursion limit exceeded") << open;
    // At 129 levels the limit is reported even when the innermost value is invalid, so depth is
    // judged as each level opens.
    EXPECT_EQ(error_of(json::parse_request_json(nest(129, open, close, "?"))), "recursion limit exceeded") << open;
    // Cut short right after the 129th opening.
    const size_t openings = 129 * (open == '{' ? 5 : 1);
    EXPECT_EQ(error_of(json::parse_request_json(nest(129, open, close).substr(0, openings))),
              "recursion limit exceeded")
        << open;
  }
  // The "?" at column 4 is met before the 200 brackets, so the parser's syntax error is kept with
  // its position instead of the depth error.
  EXPECT_EQ(error_of(json::parse_request_json("[1,?" + std::string(200, '['))),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "invalid literal; last read: '1,?'");
  // Text after a complete value is also a syntax error, reported at the stray character.
  EXPECT_EQ(error_of(json::parse_request_json(R"({"a":1} x)")),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
            "invalid literal; last read: '1} x'; expected end of input");
  // Members keep the last of duplicate keys, as a plain parse does.
  auto dup = json::parse_request_json(R"({"a":[{},{"b":1}],"a":[{}, {}, {"c":[]}]})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->dump(), R"({"a":[{},{},{"c":[]}]})");
}

// Whole values keep ".0", and exponents carry no "+" and no padding. 1e16 switches to exponent
// form, while 100.0 and 0.0001 stay plain.
TEST(Writer, DoublesTakeTheirShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.8, "0.8"},
      {6.0 / 7.0, "0.8571428571428571"},
      {1.0 / 3.0 * 100.0, "33.33333333333333"},
      {100.0, "100.0"},
      {0.9333333333333333, "0.9333333333333333"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {1.5e300, "1.5e300"},
      {1e16, "1e16"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.value), c.text) << c.value;
}

TEST(Writer, ResultRecordsWriteEveryKeyInFieldOrder) {
  // Fields left at their defaults are still written: false, the zero counters and the null notice.
  ImportResult r;
  r.import_id = 3;
  r.rows_parsed = 10;
  r.status = "completed";
  EXPECT_EQ(to_json_text(r),
            R"({"importId":3,"alreadyImported":false,"rowsParsed":10,"rowsInserted":0,"rowsUpdated":0,)"
            R"("rowsUnchanged":0,"rowsAmbiguous":0,"status":"completed","unexpectedNewRowsNotice":null})");

  // Candidate keys are camelCase here, unlike the snake_case of the stored candidate text, and
  // rawRowJson stays an escaped string.
  PendingAmbiguity a;
  a.id = 1;
  a.import_id = 2;
  a.raw_row_json = "{\"row\":{}}";
  a.ambiguity_type = "fuzzy_patient_match";
  a.candidate_patients = {{5, "DUPONT Jean", 0.9333333333333333}, {6, "X", 1.0}};
  a.detail_message = "Nom proche";
  a.status = "pending";
  EXPECT_EQ(to_json_text(std::vector<PendingAmbiguity>{a}),
            R"([{"id":1,"importId":2,"rawRowJson":"{\"row\":{}}","ambiguityType":"fuzzy_patient_match",)"
            R"("candidatePatients":[{"patientId":5,"canonicalName":"DUPONT Jean","score":0.9333333333333333},)"
            R"({"patientId":6,"canonicalName":"X","score":1.0}],"detailMessage":"Nom proche","status":"pending"}])");

  UndoResult u{"f.pdf", 1, 2, 3};
  EXPECT_EQ(to_json_text(u), R"({"fileName":"f.pdf","rowsDeleted":1,"rowsReverted":2,"patientsRemoved":3})");
  std::string escaped;
  json::append_string(escaped, std::string("\b\t\n\f\r\x1f\x7f/\"\\", 10));
  EXPECT_EQ(escaped, R"("\b\t\n\f\r\u001f)"
                     "\x7f"
                     R"(/\"\\")");
}
