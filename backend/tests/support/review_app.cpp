/*
 * Wraps the command harness for review tests. call_text sends a command, and call parses its
 * reply. exec and rows run SQL on the harness's own connection through with_db, so fixtures and
 * reads share the commands' database. snapshot builds a text dump from rows, table by table and
 * column by column. restorable_snapshot is snapshot with fixed exclusions and one rewritten
 * column.
 */
#include "support/review_app.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace praxalo::testing {
namespace {

// Renders a column as an SQL literal: NULL, integers in decimal, floats through std::to_string
// (six decimals, so 1.5 gives 1.500000), and anything else quoted with its exact byte length, so
// embedded NULs survive.
std::string literal(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return std::to_string(sqlite3_column_double(s, col));
    default: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return "'" + std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, col))) + "'";
    }
  }
}

}  // namespace

Result<std::string> ReviewApp::call_text(const std::string& name, const json::Value& args) {
  return harness_.call(name, args);
}

Result<json::Value> ReviewApp::call(const std::string& name, const json::Value& args) {
  // PRX_TRY returns the command's error unchanged; only a successful reply reaches the parser.
  auto text = PRX_TRY(call_text(name, args));
  return json::Value::parse(text);
}

void ReviewApp::exec(const std::string& sql) {
  auto st = harness_.state().with_db([&](db::Database& db) { return db.exec(sql); });
  // ASSERT in a void function ends only this helper, not the calling test; the failed SQL is
  // printed under the error.
  ASSERT_TRUE(st.has_value()) << st.error() << "\n" << sql;
}

std::vector<std::string> ReviewApp::rows(const std::string& sql) {
  auto all = harness_.state().with_db([&](db::Database& db) -> Result<std::vector<std::string>> {
    auto stmt = PRX_TRY(db.prepare(sql));
    std::vector<std::string> out;
    // step yields true while a row is available; a step error leaves the lambda through PRX_TRY
    // and becomes the Result's error.
    while (PRX_TRY(stmt.step())) {
      std::string line;
      // Columns are joined with '|' and no separator before the first, for example
      // "1|'Dupont'|NULL".
      for (int c = 0, n = sqlite3_column_count(stmt.raw()); c < n; ++c) line += (c ? "|" : "") + literal(stmt.raw(), c);
      out.push_back(std::move(line));
    }
    return out;
  });
  // EXPECT keeps the test running; on error the caller gets an empty vector, which a snapshot
  // shows as a table with no rows.
  EXPECT_TRUE(all.has_value()) << sql << ": " << (all ? "" : all.error());
  return all.value_or(std::vector<std::string>{});
}

// Each table is written as a "== table" header followed by one line per row, ordered by id, so two
// snapshots compare as plain strings.
std::string ReviewApp::snapshot(const std::vector<std::string>& ignored, const Replacements& replaced) {
  static const char* kTables[] = {"patients",       "patient_aliases",     "actes",   "acte_changelog",
                                  "import_batches", "pending_ambiguities", "expenses"};
  std::string out;
  for (const char* table : kTables) {
    std::string select;
    // Column names come from the table's own schema in declaration order, so a column added by a
    // migration appears without editing this list.
    for (const auto& info : rows(std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid")) {
      // rows gives each name as a quoted literal, so "'id'" is trimmed to "id".
      std::string column = info.substr(1, info.size() - 2);
      const std::string qualified = std::string(table) + "." + column;
      if (std::find(ignored.begin(), ignored.end(), qualified) != ignored.end()) continue;
      auto replacement =
          std::find_if(replaced.begin(), replaced.end(), [&](const auto& r) { return r.first == qualified; });
      // A replacement puts an SQL expression in the column's place, and an ignored column drops
      // out entirely.
      select += (select.empty() ? "" : ", ") + (replacement == replaced.end() ? column : replacement->second);
    }
    out += std::string("== ") + table + "\n";
    for (const auto& r : rows("SELECT " + select + " FROM " + table + " ORDER BY id")) out += r + "\n";
  }
  return out;
}

std::string ReviewApp::restorable_snapshot() {
  // The import id of the acte's most recent change-log row, or NULL when it has none.
  const std::string newest_change =
      "(SELECT c.import_id FROM acte_changelog c WHERE c.acte_id = actes.id ORDER BY c.id DESC LIMIT 1)";
  // The stored last writer is kept when it is the first import or the newest change-log import.
  // Otherwise it is replaced by the newest change-log import, or by the first import when there is
  // none. Example: first seen in import 1, last changed in import 3, last sighted in import 4
  // gives 3.
  return snapshot(
      {"actes.updated_at"},
      {{"actes.last_updated_import_id",
        "CASE WHEN last_updated_import_id = first_seen_import_id OR last_updated_import_id = " + newest_change +
            " THEN last_updated_import_id ELSE COALESCE(" + newest_change + ", first_seen_import_id) END"}});
}

}  // namespace praxalo::testing
