/*
 * Provides the test clocks and the AnalyticsDb helpers that fill and read the tables directly.
 * FixedClock and use_clock both install a lambda through set_clock: one returns a single instant,
 * the other returns readings driven by a shared counter. The AnalyticsDb methods run SQL on the
 * harness's own connection through state().with_db. Failures either throw, or surface through
 * .value() or gtest expectations. acte creates one import batch the first time it is called and
 * reuses it for every later acte of the same object.
 */
#include "support/analytics_support.h"

#include <chrono>
#include <memory>
#include <stdexcept>

namespace praxalo::testing {

FixedClock::FixedClock(const std::string& rfc3339) {
  TimePoint t;
  // Throwing here makes a mistyped test time fail at construction, rather than leaving the clock
  // at an unset TimePoint.
  if (!parse_rfc3339(rfc3339, t)) throw std::invalid_argument("bad test time " + rfc3339);
  set_clock([t] { return t; });
}

void use_clock(ClockKind kind) {
  TimePoint start;
  parse_rfc3339("2024-06-01T00:00:00+00:00", start);
  if (kind == ClockKind::frozen) {
    set_clock([start] { return start; });
    return;
  }
  // The counter sits behind a shared_ptr so that every copy of the lambda held by the clock
  // advances the same count.
  auto readings = std::make_shared<int64_t>(0);
  const bool set_back = kind == ClockKind::set_back;
  set_clock([start, readings, set_back] {
    const int64_t n = (*readings)++;
    // Reading n is start + n seconds, minus n/7 whole hours for set_back. Reading 6 is start+6s,
    // reading 7 is start+7s-1h, and reading 14 is start+14s-2h.
    return start + std::chrono::seconds(n) - (set_back ? std::chrono::hours(n / 7) : std::chrono::hours(0));
  });
}

const char* clock_name(ClockKind kind) {
  // Any kind other than ticking or frozen is shown as "SetBack".
  return kind == ClockKind::ticking ? "Ticking" : kind == ClockKind::frozen ? "Frozen" : "SetBack";
}

std::string AnalyticsDb::err(const std::string& name, const json::Value& args) {
  auto r = call(name, args);
  // The streamed reply is only evaluated when the expectation fails, which is exactly when r holds
  // a value.
  EXPECT_FALSE(r.has_value()) << name << " succeeded with " << *r;
  // On an unexpected success the failure is already recorded, and the test goes on with an empty
  // error text.
  return r ? std::string() : r.error();
}

void AnalyticsDb::exec(std::string_view sql) {
  auto st = state().with_db([&](db::Database& db) { return db.exec(sql); });
  // The SQL is included in the exception so a failing setup statement can be identified.
  if (!st) throw std::runtime_error("SQL failed: " + st.error() + " in " + std::string(sql));
}

std::optional<std::string> AnalyticsDb::query_text(std::string_view sql) {
  auto r = state().with_db([&](db::Database& db) -> Result<std::optional<std::string>> {
    auto s = PRX_TRY(db.prepare(sql));
    // A query returning no row is an error and throws below. A row whose first column is NULL
    // gives an empty optional instead.
    if (!PRX_TRY(s.step())) return fail(db::kNoRows);
    return s.opt_text(0);
  });
  if (!r) throw std::runtime_error("SQL failed: " + r.error());
  return *r;
}

int64_t AnalyticsDb::patient(const std::string& canonical, const std::string& normalized) {
  // created_at is a fixed literal, so inserted rows do not depend on whichever clock the test has
  // installed.
  return state()
      .with_db([&](db::Database& db) -> Result<int64_t> {
        auto s =
            PRX_TRY(db.prepare("INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES (?1, ?2, "
                               "'2024-01-01T00:00:00+00:00')"));
        s.bind_all(canonical, normalized);
        PRX_CHECK(s.run());
        return db.last_insert_rowid();
      })
      .value();
}

void AnalyticsDb::alias(int64_t patient_id, const std::string& normalized) {
  auto r = state().with_db([&](db::Database& db) -> Status {
    // ?2 is used twice, so alias_raw and alias_normalized both hold the normalized form.
    auto s = PRX_TRY(db.prepare(
        "INSERT INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at) VALUES (?1, ?2, ?2, "
        "'2024-01-01T00:00:00+00:00')"));
    s.bind_all(patient_id, normalized);
    return s.run();
  });
  if (!r) throw std::runtime_error("alias: " + r.error());
}

int64_t AnalyticsDb::batch_id() {
  // A batch_ of zero means no batch exists yet. After the first call, every acte of this object
  // shares the same import batch.
  if (batch_ == 0) {
    exec(
        "INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
        "('2024-01-01T00:00:00+00:00', 'test.pdf', 'hash', 'effectuees', 'completed')");
    // The new batch is read back as the highest id in import_batches.
    batch_ = query_int("SELECT MAX(id) FROM import_batches");
  }
  return batch_;
}

int64_t AnalyticsDb::acte(int64_t patient_id, const std::string& date, const std::optional<std::string>& invoice,
                          int64_t honoraires_cents, int64_t retro_cents, const std::string& cotation) {
  // The batch is obtained before with_db is entered for the acte insert.
  int64_t batch = batch_id();
  // A distinct cotation per acte unless one is given, so that same-day actes stay apart.
  std::string cot = cotation.empty() ? "AMK " + std::to_string(++cotations_) : cotation;
  return state()
      .with_db([&](db::Database& db) -> Result<int64_t> {
        auto s = PRX_TRY(
            db.prepare("INSERT INTO actes (patient_id, acte_date, cotation, invoice_number, honoraires_cents, "
                       "retro_cents, first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
        // ?7 fills both first_seen_import_id and last_updated_import_id. Without a given cotation,
        // successive actes get "AMK 1", "AMK 2", and so on.
        s.bind_all(patient_id, date, cot, invoice, honoraires_cents, retro_cents, batch);
        PRX_CHECK(s.run());
        return db.last_insert_rowid();
      })
      .value();
}

}  // namespace praxalo::testing
