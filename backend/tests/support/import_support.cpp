#include "support/import_support.h"

#include <gtest/gtest.h>

#include "db/open_database.h"

namespace praxalo::test {

db::Database open_test_database(const std::filesystem::path& dir) {
  auto db = db::open_database(dir.string());
  if (!db) {
    ADD_FAILURE() << "open_database: " << db.error();
    return {};
  }
  return std::move(*db);
}

CommandHarness::CommandHarness() = default;

Result<std::string> CommandHarness::call(const std::string& name, const json::Value& args) {
  auto reply = fixture_.dispatch(name, args);
  if (!reply) return fail("command not found: " + name);
  return std::move(*reply);
}

json::Value CommandHarness::call_ok(const std::string& name, const json::Value& args) {
  auto reply = call(name, args);
  if (!reply) {
    ADD_FAILURE() << name << " failed: " << reply.error();
    return json::Value();
  }
  return json::Value::parse(*reply);
}

int64_t CommandHarness::count(const std::string& sql) {
  auto value = fixture_.state->with_db([&](db::Database& db) { return db::query_int64(db, sql); });
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error();
    return -1;
  }
  return *value;
}

}  // namespace praxalo::test
