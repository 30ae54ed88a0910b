// A small RAII layer over SQLite: one connection, prepared statements, binding,
// stepping and column reads. Every error text is SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.h"

namespace praxalo::db {

// The text of a one-row read that found nothing.
inline constexpr const char* kNoRows = "Query returned no rows";

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  Statement(Statement&& other) noexcept { *this = std::move(other); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding, 1-based like SQLite. Bind errors only happen on programming faults and are
  // reported by the next step().
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<int64_t>& value);
  Statement& bind(int index, std::nullptr_t);

  // Binds every argument in order, from index 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances: true when a row is available, false when done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();
  // Resets so the statement can run again; bindings are cleared.
  void reset();

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const;
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
  int bind_error_ = SQLITE_OK;
};

// Resets a cached statement when it goes out of scope, so it never stays mid-step.
class StatementLease {
 public:
  explicit StatementLease(Statement* s) : s_(s) {}
  StatementLease(StatementLease&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  StatementLease(const StatementLease&) = delete;
  ~StatementLease() {
    if (s_) s_->reset();
  }
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens with the given sqlite3_open_v2 flags; extended result codes are switched on
  // and the busy timeout set to 5 seconds.
  static Result<Database> open(const std::string& path, int flags);

  // Runs a text of several statements in order; stops at the first failure.
  Status exec(std::string_view sql);
  // Prepares a one-off statement.
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and reused; reset when the lease ends.
  Result<StatementLease> cached(std::string_view sql);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string errmsg() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// Runs body inside "BEGIN IMMEDIATE" ... "COMMIT"; rolls back on any error, a failed
// commit included, and on an exception (which is then rethrown). The write lock is
// taken at the start, where the busy timeout applies: a transaction that read first
// and then found another process's write would fail at once, without waiting.
template <class F>
auto in_transaction(Database& db, F&& body) -> decltype(body()) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
  try {
    auto result = body();
    if (!result) {
      (void)db.exec("ROLLBACK");
      return result;
    }
    if (auto st = db.exec("COMMIT"); !st) {
      (void)db.exec("ROLLBACK");
      return fail(st.error());
    }
    return result;
  } catch (...) {
    (void)db.exec("ROLLBACK");
    throw;
  }
}

// Reads one integer from a statement expected to give exactly one row.
Result<int64_t> query_int64(Database& db, std::string_view sql);

}  // namespace praxalo::db
