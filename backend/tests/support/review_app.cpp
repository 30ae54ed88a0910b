#include "support/review_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "db/open_database.h"

namespace praxalo::testing {

Status NullHandle::open(const std::string&) { return {}; }
Result<std::optional<DialogLocation>> NullHandle::choose_save_path(const std::string&, const std::vector<FileFilter>&) {
  return std::optional<DialogLocation>{};
}
Result<std::optional<DialogLocation>> NullHandle::choose_open_path(const std::vector<FileFilter>&) {
  return std::optional<DialogLocation>{};
}

namespace {

std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("praxalo-review-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string literal(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT: return std::to_string(sqlite3_column_double(s, col));
    default: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return "'" + std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, col))) + "'";
    }
  }
}

}  // namespace

ReviewApp::ReviewApp() : dir_(fresh_dir()) {
  auto db = db::open_database(dir_.string());
  if (!db) throw std::runtime_error("cannot open test database: " + db.error());
  state_ = std::make_unique<AppState>(std::move(*db));
  handle_ = std::make_unique<NullHandle>(dir_);
}

ReviewApp::~ReviewApp() {
  state_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::string> ReviewApp::call_text(const std::string& name, const json::Value& args) {
  bridge::CommandContext ctx{*state_, *handle_};
  std::optional<Result<std::string>> reply;
  bool handled = bridge::dispatch_command(
      ctx, bridge::Request{name, bridge::ArgsPayload{args}, [&](Result<std::string> r) { reply = std::move(r); }});
  if (!handled) return fail(bridge::not_found_text(name));
  if (!reply) return fail("no reply");
  return std::move(*reply);
}

Result<json::Value> ReviewApp::call(const std::string& name, const json::Value& args) {
  auto text = PRX_TRY(call_text(name, args));
  return json::Value::parse(text);
}

void ReviewApp::exec(const std::string& sql) {
  auto guard = state_->lock();
  ASSERT_TRUE(guard.has_value());
  auto st = guard->db().exec(sql);
  ASSERT_TRUE(st.has_value()) << st.error() << "\n" << sql;
}

std::vector<std::string> ReviewApp::rows(const std::string& sql) {
  auto guard = state_->lock();
  std::vector<std::string> out;
  auto stmt = guard->db().prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error());
  if (!stmt) return out;
  while (true) {
    auto more = stmt->step();
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error());
    if (!more || !*more) break;
    std::string line;
    int n = sqlite3_column_count(stmt->raw());
    for (int c = 0; c < n; ++c) line += (c ? "|" : "") + literal(stmt->raw(), c);
    out.push_back(line);
  }
  return out;
}

int64_t ReviewApp::scalar(const std::string& sql) {
  auto all = rows(sql);
  EXPECT_FALSE(all.empty()) << sql;
  return all.empty() ? -1 : std::stoll(all.front());
}

std::string ReviewApp::snapshot(const std::vector<std::string>& ignored) {
  static const char* kTables[] = {"patients",       "patient_aliases",     "actes",   "acte_changelog",
                                  "import_batches", "pending_ambiguities", "expenses"};
  std::string out;
  for (const char* table : kTables) {
    std::vector<std::string> columns;
    for (const auto& info : rows(std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid")) {
      std::string column = info.substr(1, info.size() - 2);
      if (std::find(ignored.begin(), ignored.end(), std::string(table) + "." + column) == ignored.end())
        columns.push_back(column);
    }
    std::string select;
    for (const auto& c : columns) select += (select.empty() ? "" : ", ") + c;
    out += std::string("== ") + table + "\n";
    for (const auto& r : rows("SELECT " + select + " FROM " + table + " ORDER BY id")) out += r + "\n";
  }
  return out;
}

json::Value parsed_row(const std::string& date, const std::string& patient, const std::string& cotation,
                       const json::Value& invoice, const std::string& honoraires, const std::string& retro) {
  return json::Value{{"date", date},       {"patientRaw", patient}, {"trtNumber", "001"},
                     {"cotation", cotation}, {"invoiceNumber", invoice}, {"honoraires", honoraires},
                     {"retro", retro},     {"ordonnanceOwner", nullptr}};
}

}  // namespace praxalo::testing
