/*
 * Wraps SQLite's connection and statement handles in move-only owners. A Statement finalizes its
 * handle on destruction when it owns it, keeps the first bind failure and reports it at the next
 * step. A Database owns the connection and a cache of persistent statements keyed by their SQL
 * text; close() empties that cache, finalizing them, before closing the connection. Callers
 * prepare or borrow a statement, bind, step or run it, then read columns, and a cached statement
 * comes wrapped in a StatementLease that resets it afterwards.
 */
#include "db/sqlite.h"

#include <utility>

namespace praxalo::db {

// The statement held so far is finalized before the other's is taken; the moved-from object is
// left with null handles, so its destructor finalizes nothing. A pending bind error moves along
// with the statement.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ && owned_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    owned_ = other.owned_;
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ && owned_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first failure is kept: binding index 5 on a two-parameter statement records
  // SQLITE_RANGE, and later binds, failing or not, leave that code in place.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) return bind(index, std::string_view(*value));
  return bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  if (value) return bind(index, *value);
  return bind(index, nullptr);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // A pending bind error is reported instead of stepping, and cleared so it is reported only once.
  if (bind_error_ != SQLITE_OK) {
    std::string msg = sqlite3_errstr(bind_error_);
    bind_error_ = SQLITE_OK;
    return fail(msg);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is read before sqlite3_reset, which can change the connection's error state; the
  // reset lets the statement be stepped again.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  return fail(msg);
}

Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

// The byte count is asked for after the text, so embedded NUL bytes are kept. A NULL column gives
// an empty string, the same as '', so opt_text is the one that tells them apart.
std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// The view points into SQLite's buffer and is valid only until the statement is stepped, reset or
// finalized.
std::string_view Statement::text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// db_ starts null, so the close() inside the assignment does nothing here.
Database::Database(Database&& other) noexcept { *this = std::move(other); }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // The cached statements are finalized first, so that sqlite3_close_v2 can close the connection
  // at once rather than keep it open until they are gone.
  cache_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that carries the message, and that handle must be
    // closed; without one, only the code's generic text is left.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return fail(msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return Database(raw);
}

Status Database::exec(std::string_view sql) {
  // Statement by statement, so the first failure stops the rest.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    // Each prepare takes one statement and sets next to the start of the rest of the text, so
    // "BEGIN; COMMIT" runs two statements. The rows they return are discarded.
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    tail = next;
    if (!stmt) continue;  // white space or a comment
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      return fail(msg);
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return Statement(db_, stmt, true);
}

Result<StatementLease> Database::cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    it = cache_.emplace(std::move(key), std::make_unique<Statement>(db_, stmt, true)).first;
  }
  return StatementLease(it->second.get());
}

Result<int64_t> query_int64(Database& db, std::string_view sql) {
  auto stmt = PRX_TRY(db.prepare(sql));
  bool row = PRX_TRY(stmt.step());
  // Only the first row is read; the statement is finalized when it leaves scope.
  if (!row) return fail(kNoRows);
  return stmt.int64(0);
}

}  // namespace praxalo::db
