// Import speed: a first import with many new names, the billed report of the same
// rows, and the same rows written with bare prepared statements (the floor).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "db/open_database.h"
#include "import/candidate_index.h"
#include "import/import.h"
#include "import/names.h"
#include "import/store.h"

namespace praxalo::import {
namespace {

namespace fs = std::filesystem;

constexpr int kPatients = 3000;
constexpr int kActes = 50000;
constexpr int kRows = 5000;
constexpr int kNewNames = 600;

const char* const kSyllables[] = {
    "BER",   "NAR",  "DU",   "PON",  "MAR",   "TIN",  "LE",  "ROY",  "PE",   "TIT", "DU",   "RAND", "MO",   "REAU",
    "LAU",   "RENT", "GAR",  "CIA",  "FOUR",  "NIER", "GI",  "RARD", "BON",  "NET", "CHE",  "VA",   "LIER", "FRAN",
    "COIS",  "MER",  "CIER", "BLAN", "CHARD", "GUE",  "RIN", "BOU",  "CHER", "FAU", "RE",   "ROUS", "SEAU", "LA",
    "COSTE", "VIN",  "CENT", "BRU",  "NO",    "SI",   "MON", "AU",   "BRY",  "CLE", "MENT", "JO",   "LY"};
const char* const kGiven[] = {"Jean",  "Marie", "Pierre", "Anne",  "Paul",   "Julie", "Luc",     "Claire",
                              "Louis", "Emma",  "Hugo",   "Léa",   "Jules",  "Chloé", "Arthur",  "Inès",
                              "Noël",  "Zoé",   "Tom",    "Sarah", "Élodie", "Yves",  "Camille", "Manon"};

void check(const Status& s) {
  if (!s) throw std::runtime_error(s.error());
}

struct Fixture {
  fs::path dir;
  fs::path base;    // 3,000 patients and 50,000 actes
  fs::path billed;  // the base after the first import of the report
  std::vector<std::string> existing, fresh;
  std::vector<ParsedRow> rows, billed_rows;
  std::vector<int> row_patient;  // index into existing + fresh
  Fixture() = default;
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::string random_name(std::mt19937& rng) {
  std::string surname;
  const int syllables = 2 + static_cast<int>(rng() % 2);
  for (int s = 0; s < syllables; ++s) surname += kSyllables[rng() % std::size(kSyllables)];
  return surname + " " + kGiven[rng() % std::size(kGiven)];
}

ParsedRow make_row(int i, const std::string& name) {
  return ParsedRow{"2024-05-" + std::to_string(10 + i % 19),
                   name,
                   "TRT" + std::to_string(i % 97),
                   "AMK " + std::to_string(i),
                   std::nullopt,
                   "16.13",
                   "3.23",
                   std::nullopt};
}

void copy_db(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

db::Database open_at(const fs::path& dir) {
  auto db = db::open_database(dir.string());
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

void build(Fixture& f) {
  {
    std::string pattern = (fs::temp_directory_path() / "praxalo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    f.dir = pattern;
    std::mt19937 rng(42);

    std::unordered_set<std::string> keys;
    while (f.existing.size() < kPatients) {
      std::string n = random_name(rng);
      if (keys.insert(normalize_name(n)).second) f.existing.push_back(n);
    }
    // New names that resemble no known one, so that every one of them becomes a
    // patient and the billed report finds them all.
    CandidateIndex::Name probe;
    std::vector<CandidateIndex::Name> known;
    for (const auto& n : f.existing) known.push_back(CandidateIndex::fold(n));
    while (f.fresh.size() < kNewNames) {
      std::string n = random_name(rng);
      if (!keys.insert(normalize_name(n)).second) continue;
      probe = CandidateIndex::fold(n);
      bool close = false;
      for (const auto& k : known) {
        if (CandidateIndex::score_bound(probe, k) >= 0.79 && CandidateIndex::score(probe, k) >= kFuzzyMatchThreshold) {
          close = true;
          break;
        }
      }
      if (close) continue;
      f.fresh.push_back(n);
      known.push_back(probe);
    }

    // The report: every new name at least once, the other rows on known patients.
    for (int i = 0; i < kRows; ++i) {
      const int who = i < kNewNames ? kPatients + i : static_cast<int>(rng() % (kPatients + kNewNames));
      f.row_patient.push_back(who);
      f.rows.push_back(make_row(i, who < kPatients ? f.existing[who] : f.fresh[who - kPatients]));
    }
    std::shuffle(f.rows.begin(), f.rows.end(), rng);
    for (size_t i = 0; i < f.rows.size(); ++i) {
      ParsedRow r = f.rows[i];
      r.invoice_number = "F" + std::to_string(100000 + i);
      f.billed_rows.push_back(std::move(r));
    }

    // The database before the report.
    fs::create_directories(f.dir / "base");
    {
      db::Database db = open_at(f.dir / "base");
      check(db.exec("BEGIN"));
      check(
          db.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
                  "('2023-12-31T00:00:00+00:00', 'old.pdf', 'old', 'effectuees', 'completed')"));
      const int64_t batch = db.last_insert_rowid();
      std::vector<int64_t> ids;
      for (const auto& n : f.existing) {
        auto id = create_patient_with_alias(db, n, normalize_name(n), batch);
        if (!id) throw std::runtime_error(id.error());
        ids.push_back(*id);
      }
      for (int i = 0; i < kActes; ++i) {
        ParsedRow r{"2023-" + std::to_string(10 + i % 3) + "-" + std::to_string(10 + i % 19),
                    "",
                    std::nullopt,
                    "AMK " + std::to_string(i),
                    "F" + std::to_string(i),
                    "16.13",
                    "3.23",
                    std::nullopt};
        check(insert_acte(db, ids[static_cast<size_t>(i) % ids.size()], r, 1613, 323, batch));
      }
      check(db.exec("COMMIT"));
    }
    f.base = f.dir / "base" / db::kDatabaseFileName;

    // The base after the first import, for the billed report.
    fs::create_directories(f.dir / "billed");
    copy_db(f.base, f.dir / "billed" / db::kDatabaseFileName);
    {
      db::Database db = open_at(f.dir / "billed");
      auto r = import_pdf_report(db, f.rows,
                                 FileMeta{"seen.pdf", "seen", "effectuees", std::nullopt, "2024-05-01", "2024-05-31"});
      if (!r || r->rows_inserted != kRows) throw std::runtime_error("first import did not insert every row");
    }
    f.billed = f.dir / "billed" / db::kDatabaseFileName;
    fs::create_directories(f.dir / "run");
  }
}

// Built once, on first use, and removed when the program ends.
Fixture& fixture() {
  static Fixture f;
  static bool built = false;
  if (!built) {
    build(f);
    built = true;
  }
  return f;
}

db::Database copy_and_open(const fs::path& from) {
  Fixture& f = fixture();
  copy_db(from, f.dir / "run" / db::kDatabaseFileName);
  return open_at(f.dir / "run");
}

// A fresh copy of a prepared database, opened outside the timing.
db::Database fresh_copy(benchmark::State& state, const fs::path& from) {
  state.PauseTiming();
  db::Database db = copy_and_open(from);
  state.ResumeTiming();
  return db;
}

// Imports the rows into a fresh copy of a database, once per iteration; the result
// of the last run goes into the counters.
void run_import(benchmark::State& state, const fs::path& from, const std::vector<ParsedRow>& rows,
                const FileMeta& meta) {
  ImportResult last;
  for (auto _ : state) {
    db::Database db = fresh_copy(state, from);
    auto r = import_pdf_report(db, rows, meta);
    if (!r) throw std::runtime_error(r.error());
    last = *r;
    state.PauseTiming();
    db.close();
    state.ResumeTiming();
  }
  state.counters["inserted"] = static_cast<double>(last.rows_inserted);
  state.counters["updated"] = static_cast<double>(last.rows_updated);
  state.counters["ambiguous"] = static_cast<double>(last.rows_ambiguous);
}

void BM_FirstImportWithNewNames(benchmark::State& state) {
  Fixture& f = fixture();
  run_import(state, f.base, f.rows,
             FileMeta{"seen.pdf", "seen", "effectuees", std::nullopt, "2024-05-01", "2024-05-31"});
}

void BM_BilledReportOfTheSameRows(benchmark::State& state) {
  Fixture& f = fixture();
  run_import(state, f.billed, f.billed_rows,
             FileMeta{"billed.pdf", "billed", "effectuees_et_facturees", std::nullopt, "2024-05-01", "2024-05-31"});
}

void BM_BarePreparedInserts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    db::Database db = fresh_copy(state, f.base);
    check(db.exec("BEGIN DEFERRED"));
    check(
        db.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
                "('2024-06-01T00:00:00+00:00', 'bare.pdf', 'bare', 'effectuees', 'completed')"));
    const int64_t batch = db.last_insert_rowid();
    auto stmt = db.prepare(
        "INSERT INTO actes (patient_id, acte_date, cotation, ordonnance_owner, invoice_number, honoraires_cents, "
        "retro_cents, trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?10)");
    if (!stmt) throw std::runtime_error(stmt.error());
    for (size_t i = 0; i < f.rows.size(); ++i) {
      const ParsedRow& r = f.rows[i];
      stmt->bind_all(static_cast<int64_t>(f.row_patient[i] % kPatients + 1), r.date, r.cotation, r.ordonnance_owner,
                     r.invoice_number, int64_t{1613}, int64_t{323}, r.trt_number, batch, "2024-06-01T00:00:00+00:00");
      check(stmt->run());
      stmt->reset();
    }
    check(db.exec("COMMIT"));
    state.PauseTiming();
    db.close();
    state.ResumeTiming();
  }
}

// For comparison only: the 600 new names ranked one by one with the plain ranking
// (every alias read and folded afresh for each name), outside any import.
void BM_PlainRankingOfTheNewNames(benchmark::State& state) {
  Fixture& f = fixture();
  db::Database db = copy_and_open(f.base);
  size_t listed = 0;
  for (auto _ : state) {
    for (const auto& name : f.fresh) {
      auto list = find_candidates(db, name);
      if (!list) throw std::runtime_error(list.error());
      listed += list->size();
    }
  }
  benchmark::DoNotOptimize(listed);
}

BENCHMARK(BM_FirstImportWithNewNames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BilledReportOfTheSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePreparedInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainRankingOfTheNewNames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace praxalo::import

BENCHMARK_MAIN();
