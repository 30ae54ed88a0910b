// Undo speed. The undo of a 10,000-acte import into a database of 100,000 actes, once
// over 100,000 change-log rows and once over none: the change log must not weigh on
// it (goal: within 3x). Then the undo of a 120,000-row import at 200,000 actes, and the
// undo of an import after which 500 held rows of an older import were answered, so
// that the undo gives those 500 answers again. Each iteration undoes a fresh copy of
// the database; only the undo itself is timed. The goal is checked at the end of the
// run, from that run's figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/open_database.h"
#include "goals.h"
#include "import/import.h"

namespace praxalo::import {
namespace {

namespace fs = std::filesystem;

constexpr int kPatients = 5000;

void check(const Status& s) {
  if (!s) throw std::runtime_error(s.error());
}

std::string patient_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "PATIENT%05d Jean", i);
  return name;
}

// A database of `actes` actes of kPatients patients over ten imports; the first
// `changes` actes had their invoice number filled by a later import (one change-log
// row each). Written with plain SQL, then closed with its journal folded in.
void make_base(const fs::path& dir, int actes, int changes) {
  fs::create_directories(dir);
  auto db = db::open_database(dir.string());
  if (!db) throw std::runtime_error(db.error());
  const std::string n = std::to_string(actes), c = std::to_string(changes), p = std::to_string(kPatients);
  check(db->exec(
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10) "
      "INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, rows_parsed, status, "
      "prior_patient_id, prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, prior_answer_seq) "
      "SELECT '2024-01-01T00:00:00+00:00', 'base' || i || '.pdf', 'base' || i, 'effectuees', 0, 'completed', 0, 0, "
      "0, 0, 0, 0 FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      p +
      ") INSERT INTO patients (canonical_name, normalized_name, created_at) SELECT printf('PATIENT%05d Jean', i), "
      "printf('PATIENT%05d JEAN', i), 't' FROM k;"
      "INSERT INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
      "confirmed_by_user) SELECT id, canonical_name, normalized_name, 't', 1 + id % 10, 1 FROM patients;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      n +
      " - 1) INSERT INTO actes (patient_id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents, "
      "trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at) SELECT 1 + i % " +
      p + ", date('2020-01-01', '+' || (i / " + p + ") || ' days'), 'AMK 8', CASE WHEN i < " + c +
      " THEN 'F' || i END, 1720, 1204, '001', 1 + i % 5, CASE WHEN i < " + c +
      " THEN 6 + i % 5 ELSE 1 + i % 5 END, 't', 't' FROM k;"
      "INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) SELECT id, "
      "last_updated_import_id, 'invoice_number', NULL, invoice_number, 't' FROM actes WHERE invoice_number IS NOT "
      "NULL;"
      "COMMIT;"));
  check(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  db->close();
}

// `count` rows of known patients on dates after every stored one: new actes.
std::vector<ParsedRow> new_actes(int count, const char* from, const char* suffix = "") {
  std::vector<ParsedRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int patient = 1 + i % kPatients;
    char date[16];
    std::snprintf(date, sizeof date, "%s-%02d-%02d", from, 1 + (i / kPatients) / 28 % 12, 1 + (i / kPatients) % 28);
    rows.push_back(
        ParsedRow{date, patient_name(patient) + suffix, "002", "AMK 8", std::nullopt, "17.20", "12.04", std::nullopt});
  }
  return rows;
}

FileMeta meta(const std::string& name) {
  return FileMeta{name + ".pdf", "hash-" + name, "effectuees", std::nullopt, std::nullopt, std::nullopt};
}

struct Database {
  db::Database db;
  explicit Database(const fs::path& dir) {
    auto opened = db::open_database(dir.string());
    if (!opened) throw std::runtime_error(opened.error());
    db = std::move(*opened);
  }
  void close() {
    check(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    db.close();
  }
};

ImportResult import_file(db::Database& db, std::vector<ParsedRow> rows, const std::string& name) {
  auto result = import_pdf_report(db, std::move(rows), meta(name));
  if (!result) throw std::runtime_error(result.error());
  return *result;
}

// The prepared databases, each holding the import to undo as its newest.
struct Fixture {
  fs::path dir;
  std::map<std::string, fs::path> ready;
  Fixture() {
    char tmpl[] = "/tmp/praxalo-undo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A base of `actes` actes and `changes` change-log rows with an import of `rows`
  // new actes; with `late`, an older import holds that many rows first, and they are
  // answered after the newer import.
  const fs::path& get(const std::string& key, int actes, int changes, int rows, int late = 0) {
    if (auto it = ready.find(key); it != ready.end()) return it->second;
    const fs::path at = dir / key;
    make_base(at, actes, changes);
    Database d(at);
    if (late > 0) {
      // Names one letter off known ones: every row waits for the user.
      auto older = import_file(d.db, new_actes(late, "2031", "e"), "older");
      if (older.rows_ambiguous != late) throw std::runtime_error("the older rows were not all held");
    }
    import_file(d.db, new_actes(rows, "2030"), "newer");
    if (late > 0) {
      auto pending = get_pending_ambiguities(d.db);
      if (!pending) throw std::runtime_error(pending.error());
      int64_t patient = 0;
      for (const auto& held : *pending) {
        check(resolve_ambiguity(d.db, held.id, UseExistingPatient{++patient}));
      }
    }
    d.close();
    return ready[key] = at;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Undoes a fresh copy of the prepared database; only the undo is timed.
void undo_copy(benchmark::State& state, const fs::path& prepared) {
  const fs::path work = fixture().dir / "work";
  int64_t deleted = 0;
  for (auto _ : state) {
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(prepared / db::kDatabaseFileName, work / db::kDatabaseFileName);
    Database d(work);
    const auto start = std::chrono::steady_clock::now();
    auto undone = undo_last_import(d.db);
    const auto stop = std::chrono::steady_clock::now();
    if (!undone) throw std::runtime_error(undone.error());
    deleted = undone->rows_deleted;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    d.close();
  }
  state.counters["actes_deleted"] = static_cast<double>(deleted);
}

void BM_UndoOf10kActesOverNoChangeLog(benchmark::State& state) {
  undo_copy(state, fixture().get("empty-log", 100000, 0, 10000));
}
void BM_UndoOf10kActesOver100kChangeLogRows(benchmark::State& state) {
  undo_copy(state, fixture().get("full-log", 100000, 100000, 10000));
}
void BM_UndoOf10kActesAfter500LateAnswers(benchmark::State& state) {
  undo_copy(state, fixture().get("late-answers", 100000, 100000, 10000, 500));
}
void BM_UndoOf120kRowsAt200kActes(benchmark::State& state) {
  undo_copy(state, fixture().get("large", 200000, 200000, 120000));
}

BENCHMARK(BM_UndoOf10kActesOverNoChangeLog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_UndoOf10kActesOver100kChangeLogRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_UndoOf10kActesAfter500LateAnswers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_UndoOf120kRowsAt200kActes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
}  // namespace praxalo::import

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  praxalo::bench::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.seconds;
  bool met = true;
  const char* empty = "BM_UndoOf10kActesOverNoChangeLog";
  const char* full = "BM_UndoOf10kActesOver100kChangeLogRows";
  if (t.count(empty) && t.count(full)) {
    met = praxalo::bench::goal("undo over 100,000 change-log rows / over none", t[full] / t[empty], 3.0, "x");
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
