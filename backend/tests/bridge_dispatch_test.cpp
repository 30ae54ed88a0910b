// The command bridge: name matching, argument decoding with its rejection texts,
// the poisoned lock, and the reply convention.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/bridge_support.h"

using namespace praxalo;
using praxalo::testing::CommandHarness;
using praxalo::testing::reply_text;

TEST(Dispatch, NamesMatchAsWholeByteStrings) {
  CommandHarness f;
  for (const char* name :
       {"Get_billing_progress", "get_billing_progress ", "get_billing_progres", "", "GET_BILLING_PROGRESS"}) {
    // An unknown name gives an empty result rather than an error reply; differences in case, a
    // trailing space, a missing letter and the empty name all miss.
    EXPECT_FALSE(f.dispatch(name, json::Value::object()).has_value()) << name;
  }
  // The name is put into the text unchanged, so its trailing space shows as two spaces before
  // "not".
  EXPECT_EQ(bridge::not_found_text("get_billing_progress "), "Command get_billing_progress  not found");
}

TEST(Dispatch, RejectionTexts) {
  CommandHarness f;
  // Each rejection names the first bad key and the command; keys are case-sensitive, an array
  // counts as missing every key, null is a type error and not a missing key, a float is refused
  // for an integer even when whole (1250.0), 1 is not a boolean, 2^63 is out of int64 range, and
  // variant kinds match with case.
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"list_expenses", R"({"OwnerName":"A"})",
       "err:invalid args `ownerName` for command `list_expenses`: command list_expenses missing required key "
       "ownerName"},
      {"list_expenses", R"({"ownerName":null})",
       "err:invalid args `ownerName` for command `list_expenses`: invalid type: null, expected a string"},
      {"list_expenses", R"(["A"])",
       "err:invalid args `ownerName` for command `list_expenses`: command list_expenses missing required key "
       "ownerName"},
      {"compute_ca", R"({"ownerName":"A","basis":"vu","periodStart":2024})",
       "err:invalid args `periodStart` for command `compute_ca`: invalid type: integer `2024`, expected a string"},
      {"add_expense",
       R"({"ownerName":"A","label":"L","amountCents":12.5,"isFixed":true,"incurredOn":"d","category":"c"})",
       "err:invalid args `amountCents` for command `add_expense`: invalid type: floating point `12.5`, expected "
       "i64"},
      {"add_expense",
       R"({"ownerName":"A","label":"L","amountCents":1250.0,"isFixed":true,"incurredOn":"d","category":"c"})",
       "err:invalid args `amountCents` for command `add_expense`: invalid type: floating point `1250.0`, expected "
       "i64"},
      {"add_expense",
       R"({"ownerName":"A","label":"L","amountCents":"1250","isFixed":true,"incurredOn":"d","category":"c"})",
       "err:invalid args `amountCents` for command `add_expense`: invalid type: string \"1250\", expected i64"},
      {"add_expense", R"({"ownerName":"A","label":"L","amountCents":1250,"isFixed":1,"incurredOn":"d","category":"c"})",
       "err:invalid args `isFixed` for command `add_expense`: invalid type: integer `1`, expected a boolean"},
      // label is decoded before amountCents; a missing ownerName comes before everything.
      {"add_expense", R"({"ownerName":"A","label":5,"amountCents":"x"})",
       "err:invalid args `label` for command `add_expense`: invalid type: integer `5`, expected a string"},
      {"add_expense", R"({"label":5,"amountCents":"x"})",
       "err:invalid args `ownerName` for command `add_expense`: command add_expense missing required key "
       "ownerName"},
      {"delete_expense", R"({"expenseId":9223372036854775808})",
       "err:invalid args `expenseId` for command `delete_expense`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"open_external_url", R"({"url":5})",
       "err:invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string"},
      {"import_pdf_report", R"({"rows":{},"meta":{}})",
       "err:invalid args `rows` for command `import_pdf_report`: invalid type: map, expected a sequence"},
      {"import_pdf_report", R"({"rows":[],"meta":{"fileName":"a.pdf"}})",
       "err:invalid args `meta` for command `import_pdf_report`: missing field `fileHash`"},
      {"resolve_ambiguity", R"({"ambiguityId":1,"resolution":{"kind":"SkipRow"}})",
       "err:invalid args `resolution` for command `resolve_ambiguity`: unknown variant `SkipRow`, expected one of "
       "`useExistingPatient`, `createNewPatient`, `keepOldValue`, `useNewValue`, `skipRow`"},
      {"resolve_ambiguity", R"({"resolution":{"kind":"skipRow"}})",
       "err:invalid args `ambiguityId` for command `resolve_ambiguity`: command resolve_ambiguity missing "
       "required key ambiguityId"},
      {"update_patient_contact", R"({"patientId":1,"email":false})",
       "err:invalid args `email` for command `update_patient_contact`: invalid type: boolean `false`, expected a "
       "string"},
      {"save_text_file", R"({"contents":"x"})",
       "err:invalid args `suggestedName` for command `save_text_file`: command save_text_file missing required "
       "key suggestedName"},
      {"attach_expense_file", R"({"expenseId":[1]})",
       "err:invalid args `expenseId` for command `attach_expense_file`: invalid type: sequence, expected i64"},
  };
  // reply_text renders a reply as "ok:" or "err:" followed by its text, the form every expected
  // string here uses.
  for (const auto& c : cases)
    EXPECT_EQ(reply_text(f.call(c.name, json::Value::parse(c.args))), c.reply) << c.name << " " << c.args;
  // open_external_url with a numeric url failed while decoding, so nothing reached the system
  // opener.
  EXPECT_TRUE(f.handle().opened.empty());
}

TEST(Dispatch, BytesPayloadIsRejectedAtTheFirstKey) {
  CommandHarness f;
  // A raw bytes payload fails at the first key the command reads, here "query".
  EXPECT_EQ(reply_text(*f.dispatch("search_patients", bridge::RawBytes(std::vector<uint8_t>{1, 2, 3}))),
            "err:invalid args `query` for command `search_patients`: command search_patients expected a value for "
            "key query but the IPC call used a bytes payload");
}

TEST(Dispatch, PoisonedLockRejectsLockedCommandsOnly) {
  CommandHarness f;
  // A throw inside with_db comes back as an error result and leaves the state marked poisoned for
  // every later command that takes the lock.
  auto thrown = f.state().with_db([](db::Database&) -> Result<int64_t> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(f.state().poisoned());

  // Even commands that take no arguments get the poisoned text, since they still go through the
  // lock.
  for (const char* name : {"get_billing_progress", "get_pending_ambiguities", "get_import_history"}) {
    EXPECT_EQ(reply_text(f.call(name, json::Value::object())), "err:poisoned lock: another task failed inside") << name;
  }
  EXPECT_EQ(reply_text(f.call("list_expenses", json::Value::parse(R"({"ownerName":"A"})"))),
            "err:poisoned lock: another task failed inside");
  EXPECT_EQ(reply_text(f.call("open_expense_attachment", json::Value::parse(R"({"expenseId":1})"))),
            "err:poisoned lock: another task failed inside");
  // Commands that do not use AppState keep working; decoding comes before locking.
  EXPECT_EQ(reply_text(f.call("open_external_url",
                              json::Value::parse(R"({"url":"mailto:a@b.fr?subject=Rappel%20s%C3%A9ance"})"))),
            "ok:null");
  // The URL reaches the opener exactly as sent; its percent escapes are not decoded.
  EXPECT_EQ(f.handle().opened, std::vector<std::string>{"mailto:a@b.fr?subject=Rappel%20s%C3%A9ance"});
  // A missing key is still reported as such under the poisoned lock, because decoding fails before
  // the lock is reached.
  EXPECT_EQ(reply_text(f.call("list_expenses", json::Value::parse("{}"))),
            "err:invalid args `ownerName` for command `list_expenses`: command list_expenses missing required key "
            "ownerName");
}

TEST(Dispatch, SystemHandlerFailureIsRepliedUnchanged) {
  CommandHarness f;
  f.handle().open_error = "No such file or directory (os error 2)";
  // The handler's error text follows "err:" unchanged, and an empty url is still passed on to the
  // handler.
  EXPECT_EQ(reply_text(f.call("open_external_url", json::Value::parse(R"({"url":""})"))),
            "err:No such file or directory (os error 2)");
}

TEST(Dispatch, ValuesReachTheBodyAndRepliesFollowTheConvention) {
  CommandHarness f;
  // A command without keyed arguments runs whatever its arguments object holds.
  for (const char* args : {"{}", R"({"unrelated":[1,{"x":null}]})", "[1,2]", "null"}) {
    // On an empty database 0 of 0 actes is reported as 100 percent billed, written as the float
    // 100.0.
    EXPECT_EQ(reply_text(f.call("get_billing_progress", json::Value::parse(args))),
              R"(ok:{"totalActes":0,"billedActes":0,"unbilledActes":0,"percentBilled":100.0})")
        << args;
  }
  // Empty owner and label and a negative amount are all accepted; ids start at 1 in a fresh
  // harness and increase, and a missing recurrence key reads as null.
  EXPECT_EQ(
      reply_text(f.call("add_expense",
                        json::Value::parse(R"({"ownerName":"","label":"","amountCents":-5,"isFixed":false,)"
                                           R"("incurredOn":"2024-01-01","category":"autre","recurrence":null})"))),
      "ok:1");
  EXPECT_EQ(reply_text(f.call("add_expense",
                              json::Value::parse(R"({"ownerName":"A","label":"L","amountCents":1250,"isFixed":true,)"
                                                 R"("incurredOn":"2024-01-01","category":"loyer"})"))),
            "ok:2");
  // Deleting an id that does not exist, and removing an attachment that was never set, both
  // succeed with null.
  EXPECT_EQ(reply_text(f.call("delete_expense", json::Value::parse(R"({"expenseId":-5})"))), "ok:null");
  EXPECT_EQ(reply_text(f.call("remove_expense_attachment", json::Value::parse(R"({"expenseId":2})"))), "ok:null");
  // Only the "ok:{" prefix is checked: a null periodStart is accepted as an open bound.
  EXPECT_EQ(reply_text(f.call("compute_ca", json::Value::parse(R"({"ownerName":"A","basis":"vu","periodStart":null})")))
                .rfind("ok:{", 0),
            0u);
  auto listed = reply_text(f.call("list_expenses", json::Value::parse(R"({"ownerName":""})")));
  // The empty owner is a profile like any other, and its expense is listed with the values stored
  // above.
  EXPECT_NE(listed.find(R"("ownerName":"","label":"","amountCents":-5)"), std::string::npos) << listed;
}
