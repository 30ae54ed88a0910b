// The dashboard commands on a practice-sized database (3,000 patients, 50,000
// actes, a third of them unbilled): each through dispatch_command with its JSON
// arguments and reply, against the same SQL statement stepped alone.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "analytics/statements.h"
#include "bridge/dispatch.h"
#include "support/import_support.h"
#include "util/clock.h"

namespace {

using namespace praxalo;

constexpr int kPatients = 3000;
constexpr int kActes = 50000;
constexpr const char* kSearchQuery = "ma";
// The bare search statement binds this text to ?1, while the command receives kSearchQuery.
constexpr const char* kSearchPattern = "%MA%";

// The import suites' harness: a temporary data directory, its migrated database
// behind AppState, and a handle without platform.
struct Fixture {
  testing::CommandHarness harness;
  // Declared after harness so that harness is constructed first and its directory exists when the
  // handle is built.
  testing::RecordingHandle handle{harness.dir()};

  Fixture() {
    // fill runs inside with_db. Any failed insert aborts, so no benchmark ever runs on a partly
    // filled database.
    if (!harness.state().with_db([](db::Database& db) -> Status {
          fill(db);
          return {};
        }))
      std::abort();
  }

  static void fill(db::Database& db) {
    static const char* kSyllables[] = {"MA", "RI",   "DU", "PON", "LE",  "ROY",  "BER", "NARD",  "PE", "TIT",
                                       "GI", "RAUD", "MO", "REL", "FOU", "CHER", "LA",  "CROIX", "BO", "NET"};
    static const char* kGiven[] = {"Jean", "Marie", "Lea", "Paul", "Anne", "Luc", "Hélène", "Eric", "Zoé", "Marc"};
    // A fixed seed builds the same database on every run, so figures from different runs describe
    // the same data.
    std::mt19937 rng(42);
    // Returns 0 to n-1. For example, pick(3) gives 0, 1 or 2.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The transaction stays open until the COMMIT at the end, so all 53,040 inserts commit
    // together. The aliases and actes below name import 1, which this batch row is meant to be on
    // the freshly migrated database.
    if (!db.exec("BEGIN; INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
                 "VALUES ('2024-01-01T00:00:00+00:00', 'bench.pdf', 'h', 'effectuees', 'completed')"))
      std::abort();
    auto patient = db.prepare(
                         "INSERT INTO patients (canonical_name, normalized_name, created_at, email, phone) "
                         "VALUES (?1, ?2, '2024-01-01T00:00:00+00:00', NULL, '0600000000')")
                       .value();
    auto alias = db.prepare(
                       "INSERT INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, "
                       "source_import_id) VALUES (?1, ?2, ?3, '2024-01-01T00:00:00+00:00', 1)")
                     .value();
    for (int i = 0; i < kPatients; ++i) {
      std::string surname;
      // Builds a surname of two or three syllables from the twenty, e.g. "PON" + "ROY" gives
      // "PONROY".
      for (int s = 0, n = 2 + pick(2); s < n; ++s) surname += kSyllables[pick(20)];
      std::string given = kGiven[pick(10)];
      std::string key_given = given;
      // toupper works byte by byte, so only ASCII letters change. "Zoé" becomes "ZOé".
      for (auto& c : key_given) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string canonical = surname + " " + given;
      // The index suffix keeps normalized_name unique even when the random draw repeats a name.
      // For example, patient 7 might get "PONROY LUC 7".
      std::string key = surname + " " + key_given + " " + std::to_string(i);  // keys stay distinct
      patient.reset();
      patient.bind_all(canonical, key);
      if (!patient.run()) std::abort();
      alias.reset();
      // last_insert_rowid is the patient inserted just above, so each patient gets exactly one
      // alias carrying its own names.
      alias.bind_all(db.last_insert_rowid(), canonical, key);
      if (!alias.run()) std::abort();
    }
    auto acte = db.prepare(
                      "INSERT INTO actes (patient_id, acte_date, cotation, invoice_number, honoraires_cents, "
                      "retro_cents, first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, ?6, 1, 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')")
                    .value();
    for (int i = 0; i < kActes; ++i) {
      char date[16];
      // Years are 2023 or 2024 and days run 1 to 28, so every month gives a valid date.
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2023 + pick(2), 1 + pick(12), 1 + pick(28));
      acte.reset();
      std::optional<std::string> invoice;
      // Only rows where pick(3) is 0, about one in three, keep no invoice number.
      if (pick(3) != 0) invoice = "F" + std::to_string(i);  // a third unbilled
      // Patient ids 1 to 3000 assume the patients received rowids 1 to kPatients in insertion
      // order. The "AMK i" cotation differs on every acte.
      acte.bind_all(int64_t{1 + pick(kPatients)}, std::string(date), "AMK " + std::to_string(i), invoice,
                    int64_t{1000 + pick(2000)}, int64_t{800 + pick(1600)});
      if (!acte.run()) std::abort();
    }
    auto expense = db.prepare(
                         "INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at, "
                         "category, recurrence) VALUES ('Marie', 'x', ?1, ?2, ?3, '2024-01-01T00:00:00+00:00', "
                         "'autre', ?4)")
                       .value();
    // Forty expenses, all for 'Marie', the owner that compute_ca asks for. is_fixed alternates
    // between 0 and 1, dates fall on the 15th of months 1 to 9, and every fourth one (i = 0, 4, 8
    // …) recurs monthly.
    for (int i = 0; i < 40; ++i) {
      expense.reset();
      expense.bind_all(int64_t{1000 + i}, int64_t{i % 2}, "2024-0" + std::to_string(1 + i % 9) + "-15",
                       i % 4 == 0 ? std::optional<std::string>("mensuelle") : std::nullopt);
      if (!expense.run()) std::abort();
    }
    // No ANALYZE: the application never runs it, and statistics make SQLite choose
    // other plans than the ones the application's file gets.
    if (!db.exec("COMMIT;")) std::abort();
  }
};

Fixture& fixture() {
  // Built on first use by whichever benchmark runs first, then shared by all of them.
  static Fixture f;
  return f;
}

void through_bridge(benchmark::State& st, const char* name, const json::Value& args) {
  auto& f = fixture();
  // Pins the clock to one instant, so commands that depend on today's date give the same reply on
  // every iteration and every run.
  set_clock([] {
    TimePoint t;
    parse_rfc3339("2024-11-15T10:00:00+00:00", t);
    return t;
  });
  bridge::CommandContext ctx{f.harness.state(), f.handle};
  size_t bytes = 0;
  for (auto _ : st) {
    std::string reply;
    bool ok = false;
    // ok stays false unless the callback delivers a value. A command that fails, or that has not
    // answered by the time dispatch returns, stops the benchmark with an error.
    bridge::dispatch_command(ctx, bridge::Request{name, bridge::ArgsPayload{args}, [&](Result<std::string> r) {
                                                    ok = r.has_value();
                                                    if (ok) reply = std::move(*r);
                                                  }});
    if (!ok) {
      st.SkipWithError("command failed");
      break;
    }
    // Only the last reply's size reaches the counter.
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

// SQLite's query plan of a statement, its steps joined by "; ", shown beside the
// figures so that they say which plan they measured.
std::string query_plan(db::Database& db, const char* sql) {
  // Column 3 of SQLite's EXPLAIN QUERY PLAN rows is the step's detail text.
  auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN ") + sql).value();
  std::string out;
  while (plan.step().value()) out += (out.empty() ? "" : "; ") + plan.text(3);
  return out;
}

// The statement alone: prepared once, bound, stepped to the end, every column touched.
void bare_statement(benchmark::State& st, const char* sql, const char* pattern = nullptr) {
  auto& f = fixture();
  // The lock is held for the whole benchmark, so the statement runs on the same connection the
  // commands use, without contention.
  auto guard = f.harness.state().lock().value();
  // Statistics would change the plans.
  if (db::query_int64(guard.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'").value() != 0)
    std::abort();
  st.SetLabel(query_plan(guard.db(), sql));
  auto stmt = guard.db().prepare(sql).value();
  int64_t rows = 0;
  for (auto _ : st) {
    // Reset before every pass so that each iteration steps the full result from the first row.
    stmt.reset();
    if (pattern) stmt.bind(1, pattern);
    rows = 0;
    while (stmt.step().value()) {
      // Reading every column as text makes each step materialise its values rather than only
      // advance the cursor.
      for (int c = 0, n = sqlite3_column_count(stmt.raw()); c < n; ++c)
        benchmark::DoNotOptimize(sqlite3_column_text(stmt.raw(), c));
      ++rows;
    }
  }
  // Counts the rows of the last iteration only.
  st.counters["rows"] = static_cast<double>(rows);
}

void BM_ProblematicPatients_Command(benchmark::State& st) {
  through_bridge(st, "get_problematic_patients", json::Value::object());
}
void BM_ProblematicPatients_Statement(benchmark::State& st) {
  bare_statement(st, analytics::sql::kProblematicPatients);
}
void BM_BillingProgress_Command(benchmark::State& st) {
  through_bridge(st, "get_billing_progress", json::Value::object());
}
void BM_BillingProgress_Statement(benchmark::State& st) { bare_statement(st, analytics::sql::kBillingProgress); }
void BM_SearchPatients_Command(benchmark::State& st) {
  through_bridge(st, "search_patients", {{"query", kSearchQuery}});
}
void BM_SearchPatients_Statement(benchmark::State& st) {
  bare_statement(st, analytics::sql::kSearchPatients, kSearchPattern);
}
void BM_ComputeCa_Command(benchmark::State& st) {
  through_bridge(st, "compute_ca",
                 {{"ownerName", "Marie"}, {"basis", "facture"}, {"periodStart", nullptr}, {"periodEnd", nullptr}});
}
// compute_ca runs two statements: the revenue aggregate and the profile's expenses.
void BM_ComputeCa_Statements(benchmark::State& st) {
  auto& f = fixture();
  auto guard = f.harness.state().lock().value();
  // The revenue statement yields a single aggregate row, so it is stepped once and column 1 is
  // read.
  auto revenue = guard.db().prepare(*analytics::sql::revenue_statement("facture", false)).value();
  auto expenses = guard.db().prepare(analytics::sql::kListExpenses).value();
  for (auto _ : st) {
    revenue.reset();
    benchmark::DoNotOptimize(revenue.step().value());
    benchmark::DoNotOptimize(revenue.int64(1));
    expenses.reset();
    // Binds the same owner the fixture gave to every expense, so all 40 rows are listed.
    expenses.bind(1, "Marie");
    while (expenses.step().value()) benchmark::DoNotOptimize(sqlite3_column_text(expenses.raw(), 2));
  }
}

// Each pair, command then bare statement, reports in microseconds so the two figures compare
// directly.
BENCHMARK(BM_ProblematicPatients_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProblematicPatients_Statement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BillingProgress_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BillingProgress_Statement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchPatients_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchPatients_Statement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeCa_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeCa_Statements)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
