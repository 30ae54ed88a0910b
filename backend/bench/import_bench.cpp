// Import speed: a first import with many new names, the billed report of the same
// rows, and the same rows written with bare prepared statements (the floor). Then
// the held path: a report whose new names each lie one letter away from a known
// patient, so that all their rows wait for the user; its import against the bare
// writes of the same rows, the growth of the database file, and the review's
// listing of the held rows against a bare SELECT of them. The goals are checked
// at the end of the run, from that run's figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "db/open_database.h"
#include "goals.h"
#include "import/candidate_index.h"
#include "import/import.h"
#include "import/names.h"
#include "import/store.h"
#include "json/writer.h"

namespace praxalo::import {
namespace {

namespace fs = std::filesystem;

constexpr int kPatients = 3000;
constexpr int kActes = 50000;
constexpr int kRows = 5000;
constexpr int kNewNames = 600;
// The held report: 600 of its rows carry 120 new names, five rows each.
constexpr int kHeldNames = 120;
constexpr int kHeldRows = 600;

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
  fs::path held;    // the base after the import of the held report
  fs::path old;     // the same, with the complete lists that earlier versions stored
  std::vector<std::string> existing, fresh;
  std::vector<ParsedRow> rows, billed_rows;
  std::vector<int> row_patient;  // index into existing + fresh
  // The held report: rows on known patients (patient id given) and held rows.
  std::vector<std::string> near;  // each one letter away from a known name
  std::vector<ParsedRow> held_rows;
  std::vector<int64_t> held_row_patient;  // 0 for a held row
  // What the import stored for the held rows, for the bare writes.
  struct Stored {
    std::string payload, candidates, message;
  };
  std::vector<Stored> stored;
  uintmax_t base_size = 0;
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

std::string near_name(std::mt19937& rng, const std::string& name) {
  // One letter of the surname replaced by another capital.
  const size_t space = name.find(' ');
  std::string out = name;
  const size_t at = rng() % space;
  char c;
  do {
    c = static_cast<char>('A' + rng() % 26);
  } while (c == out[at]);
  out[at] = c;
  return out;
}

// The held report and the database after its import.
void build_held(Fixture& f, std::mt19937& rng, std::unordered_set<std::string>& keys) {
  std::vector<CandidateIndex::Name> known;
  for (const auto& n : f.existing) known.push_back(CandidateIndex::fold(n));
  for (const auto& n : f.fresh) known.push_back(CandidateIndex::fold(n));
  while (f.near.size() < kHeldNames) {
    const size_t from = rng() % f.existing.size();
    std::string n = near_name(rng, f.existing[from]);
    if (keys.count(normalize_name(n))) continue;
    if (CandidateIndex::score(CandidateIndex::fold(n), known[from]) < kFuzzyMatchThreshold) continue;
    keys.insert(normalize_name(n));
    f.near.push_back(n);
  }
  for (int i = 0; i < kRows; ++i) {
    if (i < kHeldRows) {
      f.held_rows.push_back(make_row(i, f.near[static_cast<size_t>(i) % kHeldNames]));
      f.held_row_patient.push_back(0);
    } else {
      const size_t who = rng() % f.existing.size();
      f.held_rows.push_back(make_row(i, f.existing[who]));
      f.held_row_patient.push_back(static_cast<int64_t>(who) + 1);  // patients were created in order
    }
  }
  std::vector<size_t> order(f.held_rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<ParsedRow> rows;
  std::vector<int64_t> patients;
  for (size_t i : order) {
    rows.push_back(f.held_rows[i]);
    patients.push_back(f.held_row_patient[i]);
  }
  f.held_rows = std::move(rows);
  f.held_row_patient = std::move(patients);

  fs::create_directories(f.dir / "held");
  copy_db(f.base, f.dir / "held" / db::kDatabaseFileName);
  {
    db::Database db = open_at(f.dir / "held");
    auto r = import_pdf_report(db, f.held_rows,
                               FileMeta{"held.pdf", "held", "effectuees", std::nullopt, "2024-05-01", "2024-05-31"});
    if (!r) throw std::runtime_error(r.error());
    if (r->rows_ambiguous != kHeldRows || r->rows_inserted != kRows - kHeldRows)
      throw std::runtime_error("the held report did not hold exactly its near names");
    auto stmt =
        db.prepare("SELECT raw_row_json, candidate_patient_ids, detail_message FROM pending_ambiguities ORDER BY id");
    if (!stmt) throw std::runtime_error(stmt.error());
    while (*stmt->step()) f.stored.push_back({stmt->text(0), stmt->text(1), stmt->text(2)});
  }
  f.held = f.dir / "held" / db::kDatabaseFileName;

  // The same held rows as an earlier version stored them: every patient scored.
  fs::create_directories(f.dir / "old");
  copy_db(f.held, f.dir / "old" / db::kDatabaseFileName);
  {
    db::Database db = open_at(f.dir / "old");
    check(db.exec("BEGIN"));
    std::map<std::string, std::string> full;
    auto rows = db.prepare("SELECT id, raw_row_json FROM pending_ambiguities");
    auto update = db.prepare("UPDATE pending_ambiguities SET candidate_patient_ids = ?1 WHERE id = ?2");
    if (!rows || !update) throw std::runtime_error("old lists");
    std::vector<std::pair<int64_t, std::string>> held;
    while (*rows->step()) {
      auto payload = read_ambiguity_payload(rows->text(1));
      if (!payload) throw std::runtime_error(payload.error());
      held.emplace_back(rows->int64(0), payload->row.patient_raw);
    }
    for (const auto& [id, name] : held) {
      auto [list, fresh] = full.try_emplace(name);
      if (fresh) list->second = candidates_json_text(*find_candidates(db, name));
      update->bind_all(list->second, id);
      check(update->run());
      update->reset();
    }
    check(db.exec("COMMIT"));
  }
  f.old = f.dir / "old" / db::kDatabaseFileName;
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

    f.base_size = fs::file_size(f.base);
    build_held(f, rng, keys);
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

// The size of the run's database file with its journal, once closed.
uintmax_t run_database_bytes() {
  uintmax_t size = 0;
  const fs::path run = fixture().dir / "run" / db::kDatabaseFileName;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(run.string() + suffix, ec);
    if (!ec) size += n;
  }
  return size;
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

// Bare prepared statements, the floor of an import: each row's acte for the patient
// that `patient_of` gives, or, for patient 0, the next of the `held` texts as a
// pending row.
template <class PatientOf>
void bare_writes(benchmark::State& state, const std::vector<ParsedRow>& rows, PatientOf patient_of,
                 const std::vector<Fixture::Stored>& held = {}) {
  Fixture& f = fixture();
  uintmax_t size = 0;
  for (auto _ : state) {
    db::Database db = fresh_copy(state, f.base);
    check(db.exec("BEGIN DEFERRED"));
    check(
        db.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
                "('2024-06-01T00:00:00+00:00', 'bare.pdf', 'bare', 'effectuees', 'completed')"));
    const int64_t batch = db.last_insert_rowid();
    {
      auto acte = db.prepare(
          "INSERT INTO actes (patient_id, acte_date, cotation, ordonnance_owner, invoice_number, honoraires_cents, "
          "retro_cents, trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES (?1, "
          "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?10)");
      if (!acte) throw std::runtime_error(acte.error());
      auto pending = db.prepare(
          "INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, candidate_patient_ids, "
          "detail_message, status) VALUES (?1, ?2, 'fuzzy_patient_match', ?3, ?4, 'pending')");
      if (!pending) throw std::runtime_error(pending.error());
      size_t next_held = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        const ParsedRow& r = rows[i];
        const int64_t patient = patient_of(i);
        if (patient == 0) {
          const Fixture::Stored& text = held.at(next_held++);
          pending->bind_all(batch, text.payload, text.candidates, text.message);
          check(pending->run());
          pending->reset();
        } else {
          acte->bind_all(patient, r.date, r.cotation, r.ordonnance_owner, r.invoice_number, int64_t{1613}, int64_t{323},
                         r.trt_number, batch, "2024-06-01T00:00:00+00:00");
          check(acte->run());
          acte->reset();
        }
      }
    }  // the statements end before the connection closes, which then folds its journal in
    check(db.exec("COMMIT"));
    state.PauseTiming();
    db.close();
    size = run_database_bytes();
    state.ResumeTiming();
  }
  state.counters["growth_bytes"] = static_cast<double>(size - f.base_size);
}

void BM_BarePreparedInserts(benchmark::State& state) {
  Fixture& f = fixture();
  bare_writes(state, f.rows, [&](size_t i) { return static_cast<int64_t>(f.row_patient[i] % kPatients + 1); });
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

// The held report into a fresh copy of the base; the growth of the database file
// (with its journal) once the connection is closed goes into the counters.
void BM_ImportOfAReportWithHeldNames(benchmark::State& state) {
  Fixture& f = fixture();
  ImportResult last;
  uintmax_t size = 0;
  for (auto _ : state) {
    db::Database db = fresh_copy(state, f.base);
    auto r = import_pdf_report(db, f.held_rows,
                               FileMeta{"held.pdf", "held", "effectuees", std::nullopt, "2024-05-01", "2024-05-31"});
    if (!r) throw std::runtime_error(r.error());
    last = *r;
    state.PauseTiming();
    db.close();
    size = run_database_bytes();
    state.ResumeTiming();
  }
  state.counters["inserted"] = static_cast<double>(last.rows_inserted);
  state.counters["ambiguous"] = static_cast<double>(last.rows_ambiguous);
  state.counters["growth_bytes"] = static_cast<double>(size - f.base_size);
}

// The floors of the held report: its actes and its held rows with the texts that
// the import stored; and every one of its rows as an acte.
void BM_BareWritesOfTheHeldReport(benchmark::State& state) {
  Fixture& f = fixture();
  bare_writes(
      state, f.held_rows, [&](size_t i) { return f.held_row_patient[i]; }, f.stored);
}

void BM_BarePreparedInsertsOfTheHeldReport(benchmark::State& state) {
  Fixture& f = fixture();
  bare_writes(state, f.held_rows, [&](size_t i) {
    const int64_t p = f.held_row_patient[i];
    return p != 0 ? p : static_cast<int64_t>(i % kPatients + 1);
  });
}

// The review's listing of the 600 held rows, alone or with the reply text that the
// page receives.
void list_held_rows(benchmark::State& state, bool with_reply, bool old = false) {
  Fixture& f = fixture();
  db::Database db = copy_and_open(old ? f.old : f.held);
  size_t listed = 0, candidates = 0, bytes = 0;
  for (auto _ : state) {
    auto list = get_pending_ambiguities(db);
    if (!list) throw std::runtime_error(list.error());
    if (with_reply) bytes = to_json_text(*list).size();
    listed = list->size();
    benchmark::DoNotOptimize(list->data());
  }
  auto last = get_pending_ambiguities(db);
  if (!last) throw std::runtime_error(last.error());
  for (const auto& a : *last) candidates += a.candidate_patients.size();
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["candidates"] = static_cast<double>(candidates);
  if (with_reply) state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ListingOfTheHeldRows(benchmark::State& state) { list_held_rows(state, false); }
void BM_ListingOfTheHeldRowsWithItsReply(benchmark::State& state) { list_held_rows(state, true); }

// For comparison only: the listing of held rows stored by an earlier version, whose
// lists scored every patient (about 200 KB a row), with its reply.
void BM_ListingOfOldCompleteLists(benchmark::State& state) { list_held_rows(state, true, true); }

// The floor of the listing: the same SELECT, every column read into a text.
void BM_BareSelectOfTheHeldRows(benchmark::State& state) {
  Fixture& f = fixture();
  db::Database db = copy_and_open(f.held);
  size_t rows = 0;
  for (auto _ : state) {
    auto stmt = db.prepare(
        "SELECT id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status FROM "
        "pending_ambiguities WHERE status = 'pending' ORDER BY id ASC");
    if (!stmt) throw std::runtime_error(stmt.error());
    std::vector<std::array<std::string, 5>> out;
    while (*stmt->step()) {
      benchmark::DoNotOptimize(stmt->int64(0) + stmt->int64(1));
      out.push_back({stmt->text(2), stmt->text(3), stmt->text(4), stmt->text(5), stmt->text(6)});
    }
    rows = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_FirstImportWithNewNames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BilledReportOfTheSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePreparedInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainRankingOfTheNewNames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// The figures behind the goals: five repetitions each, interleaved at random with
// one another (see main), judged by their medians, so that a burst of load on the
// machine weighs on both sides of a ratio alike.
BENCHMARK(BM_ImportOfAReportWithHeldNames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BareWritesOfTheHeldReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BarePreparedInsertsOfTheHeldReport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK(BM_ListingOfTheHeldRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ListingOfTheHeldRowsWithItsReply)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ListingOfOldCompleteLists)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_BareSelectOfTheHeldRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace
}  // namespace praxalo::import

int main(int argc, char** argv) {
  using praxalo::bench::goal;
  if (!praxalo::bench::initialize(argc, argv)) return 1;
  praxalo::bench::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.seconds;
  bool met = true;
  if (t.count("BM_ImportOfAReportWithHeldNames") && t.count("BM_BareWritesOfTheHeldReport") &&
      t.count("BM_BarePreparedInsertsOfTheHeldReport")) {
    const double floor = std::min(t["BM_BareWritesOfTheHeldReport"], t["BM_BarePreparedInsertsOfTheHeldReport"]);
    met &= goal("held report import / its bare writes", t["BM_ImportOfAReportWithHeldNames"] / floor, 3.0, "x");
    met &= goal("database growth of the held report",
                reporter.counters["BM_ImportOfAReportWithHeldNames.growth_bytes"] / (1024.0 * 1024.0), 2.0, "MiB");
  }
  if (t.count("BM_ListingOfTheHeldRows") && t.count("BM_BareSelectOfTheHeldRows")) {
    met &= goal("listing of the held rows / bare SELECT",
                t["BM_ListingOfTheHeldRows"] / t["BM_BareSelectOfTheHeldRows"], 2.0, "x");
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
