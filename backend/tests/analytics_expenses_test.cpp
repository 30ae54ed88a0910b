// Expense records and receipt paths, through the command bridge and the two path
// operations that the receipt commands use.
#include <gtest/gtest.h>

#include <fstream>

#include "analytics/analytics.h"
#include "support/analytics_support.h"

namespace praxalo::testing {
namespace {

// Builds add_expense arguments; category defaults to "loyer" and recurrence to null.
json::Value expense(const std::string& owner, const std::string& label, int64_t amount, bool fixed,
                    const std::string& date, const std::string& category = "loyer", json::Value recurrence = nullptr) {
  return {{"ownerName", owner}, {"label", label},       {"amountCents", amount},   {"isFixed", fixed},
          {"incurredOn", date}, {"category", category}, {"recurrence", recurrence}};
}

// Calls the analytics path functions directly inside the state's database access, outside the
// command bridge.
Result<std::optional<std::string>> stored_path(AnalyticsDb& db, int64_t id) {
  return db.state().with_db([&](db::Database& c) { return analytics::get_expense_attachment_path(c, id); });
}

Status store_path(AnalyticsDb& db, int64_t id, std::optional<std::string> path) {
  return db.state().with_db([&](db::Database& c) { return analytics::set_expense_attachment_path(c, id, path); });
}

TEST(Expenses, AddAndListInOrder) {
  // The milliseconds in the fixed time show up as the ".250" fraction in created_at.
  FixedClock clock("2024-03-15T09:30:00.250+00:00");
  AnalyticsDb db;
  json::Value first = db.ok("add_expense", expense("Marie", "Loyer", 80000, true, "2024-03-01", "loyer", "mensuelle"));
  json::Value second = db.ok("add_expense", expense("Marie", "Essence", 4500, false, "2024-03-10", "essence"));
  // An empty label, a negative amount and an empty category are all accepted as they are.
  json::Value third = db.ok("add_expense", expense("Marie", "", -20, false, "2024-03-01", "", nullptr));
  db.ok("add_expense", expense("Paul", "Logiciel", 1000, true, "2024-03-20"));
  ASSERT_TRUE(first.is_number_integer() && second.is_number_integer() && third.is_number_integer());
  // Ids increase in insertion order, which the list order below relies on for equal dates.
  EXPECT_LT(first.get<int64_t>(), second.get<int64_t>());
  EXPECT_LT(second.get<int64_t>(), third.get<int64_t>());

  // Latest date first; for equal dates the higher id first. Stored as sent.
  EXPECT_EQ(db.call("list_expenses", {{"ownerName", "Marie"}}).value(),
            "[{\"id\":" + second.dump() +
                ",\"ownerName\":\"Marie\",\"label\":\"Essence\",\"amountCents\":4500,\"isFixed\":false,"
                "\"incurredOn\":\"2024-03-10\",\"category\":\"essence\",\"recurrence\":null,\"attachmentPath\":null},"
                "{\"id\":" +
                third.dump() +
                ",\"ownerName\":\"Marie\",\"label\":\"\",\"amountCents\":-20,\"isFixed\":false,"
                "\"incurredOn\":\"2024-03-01\",\"category\":\"\",\"recurrence\":null,\"attachmentPath\":null},"
                "{\"id\":" +
                first.dump() +
                ",\"ownerName\":\"Marie\",\"label\":\"Loyer\",\"amountCents\":80000,\"isFixed\":true,"
                "\"incurredOn\":\"2024-03-01\",\"category\":\"loyer\",\"recurrence\":\"mensuelle\","
                "\"attachmentPath\":null}]");
  EXPECT_EQ(db.query_text("SELECT created_at FROM expenses WHERE id = " + first.dump()),
            "2024-03-15T09:30:00.250+00:00");
  // A true isFixed is stored as the integer 1.
  EXPECT_EQ(db.query_int("SELECT is_fixed FROM expenses WHERE id = " + first.dump()), 1);

  // The owner is matched exactly, case included.
  EXPECT_EQ(db.call("list_expenses", {{"ownerName", "marie"}}).value(), "[]");
  EXPECT_EQ(db.call("list_expenses", {{"ownerName", "Marie "}}).value(), "[]");
}

// Rows are inserted straight into the table, bypassing add_expense, to show that any non-zero
// is_fixed, 2 or -1, reads as true.
TEST(Expenses, AnyNonZeroFlagReadsFixed) {
  AnalyticsDb db;
  db.exec(
      "INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at) VALUES "
      "('Marie', 'a', 1, 2, '2024-01-03', 'x'), ('Marie', 'b', 1, 0, '2024-01-02', 'x'), "
      "('Marie', 'c', 1, -1, '2024-01-01', 'x')");
  json::Value list = db.ok("list_expenses", {{"ownerName", "Marie"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["isFixed"], true);
  EXPECT_EQ(list[1]["isFixed"], false);
  EXPECT_EQ(list[2]["isFixed"], true);
  EXPECT_EQ(list[0]["category"], "autre");  // the column's default
}

// Deleting an expense removes only its row; the receipt file stays on disk.
TEST(Expenses, DeleteKeepsTheReceiptFile) {
  AnalyticsDb db;
  int64_t id = db.ok("add_expense", expense("Marie", "Loyer", 100, true, "2024-03-01")).get<int64_t>();
  int64_t other = db.ok("add_expense", expense("Marie", "Autre", 100, true, "2024-03-02")).get<int64_t>();
  // The receipt lives under the test database's own directory.
  auto receipt = db.dir() / "attachments" / "1-recu.pdf";
  std::filesystem::create_directories(receipt.parent_path());
  std::ofstream(receipt) << "%PDF";
  ASSERT_TRUE(store_path(db, id, receipt.string()));

  // A successful delete replies with the JSON text null.
  EXPECT_EQ(db.call("delete_expense", {{"expenseId", id}}).value(), "null");
  EXPECT_TRUE(std::filesystem::exists(receipt));
  json::Value list = db.ok("list_expenses", {{"ownerName", "Marie"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], other);

  // Ids that match nothing succeed and change nothing.
  for (int64_t missing : {id, int64_t{999}, int64_t{-5}})
    EXPECT_EQ(db.call("delete_expense", {{"expenseId", missing}}).value(), "null");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM expenses"), 1);
}

TEST(Expenses, ReceiptPaths) {
  AnalyticsDb db;
  int64_t id = db.ok("add_expense", expense("Marie", "Loyer", 100, true, "2024-03-01")).get<int64_t>();
  EXPECT_EQ(stored_path(db, id).value(), std::nullopt);

  ASSERT_TRUE(store_path(db, id, "/data/attachments/1-recu.pdf"));
  EXPECT_EQ(stored_path(db, id).value(), "/data/attachments/1-recu.pdf");
  EXPECT_EQ(db.ok("list_expenses", {{"ownerName", "Marie"}})[0]["attachmentPath"], "/data/attachments/1-recu.pdf");
  ASSERT_TRUE(store_path(db, id, "/data/attachments/2-recu.pdf"));  // a new receipt replaces the path
  EXPECT_EQ(stored_path(db, id).value(), "/data/attachments/2-recu.pdf");

  EXPECT_EQ(db.call("remove_expense_attachment", {{"expenseId", id}}).value(), "null");
  EXPECT_EQ(stored_path(db, id).value(), std::nullopt);
  // Removing the receipt of an id that does not exist still succeeds.
  EXPECT_EQ(db.call("remove_expense_attachment", {{"expenseId", 4242}}).value(), "null");

  // A path set on a missing id stores nothing; reading a missing id has no row.
  ASSERT_TRUE(store_path(db, 4242, "/tmp/x.pdf"));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM expenses WHERE attachment_path IS NOT NULL"), 0);
  // Reading the path of a missing id fails with this text, and the same text appears once the row
  // is deleted.
  EXPECT_EQ(stored_path(db, 4242).error(), "Query returned no rows");
  db.ok("delete_expense", {{"expenseId", id}});
  EXPECT_EQ(stored_path(db, id).error(), "Query returned no rows");
}

}  // namespace
}  // namespace praxalo::testing
