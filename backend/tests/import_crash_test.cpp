// A process killed in the middle of an import leaves the database as it was before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "db/open_database.h"
#include "import/import.h"
#include "support/import_support.h"
#include "util/clock.h"

namespace praxalo::import {
namespace {

ParsedRow make_row(int i, const std::string& name) {
  return ParsedRow{"2024-03-" + std::to_string(10 + i % 20),
                   name,
                   std::nullopt,
                   "AMK " + std::to_string(i),
                   i % 2 ? std::optional<std::string>("F-" + std::to_string(i)) : std::nullopt,
                   "16,13",
                   "3,23",
                   std::nullopt};
}

// Forty surnames unlike each other, so that every row goes to a patient.
std::string surname(int i) {
  std::mt19937 rng(static_cast<uint32_t>(i));
  std::string s;
  for (int k = 0; k < 8; ++k) s += static_cast<char>('A' + rng() % 26);
  return s;
}

std::vector<ParsedRow> make_rows(int n, int first) {
  std::vector<ParsedRow> rows;
  for (int i = first; i < first + n; ++i) rows.push_back(make_row(i, surname(i % 40) + " Jean"));
  return rows;
}

FileMeta make_meta(const std::string& hash) {
  return FileMeta{hash + ".pdf", hash, "effectuees", std::nullopt, "2024-03-01", "2024-03-31"};
}

std::string snapshot(db::Database& db) {
  std::string s;
  for (const char* t :
       {"import_batches", "patients", "patient_aliases", "actes", "acte_changelog", "pending_ambiguities"}) {
    s += std::string(t) + "=" + std::to_string(*db::query_int64(db, std::string("SELECT COUNT(*) FROM ") + t)) + " ";
  }
  return s;
}

TEST(ImportCrash, KilledMidTransactionLeavesNoPartialBatch) {
  testing::TempDir dir;
  std::string before;
  {
    db::Database db = testing::open_test_database(dir.path());
    auto first = import_pdf_report(db, make_rows(30, 0), make_meta("earlier"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->rows_inserted, 30);
    before = snapshot(db);
  }

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto db = db::open_database(dir.path().string());
    if (!db) _exit(2);
    db::Database* conn = &*db;
    int readings = 0;
    // The clock is read by every write of the import; the hundredth reading comes
    // well inside the transaction. Report what the transaction holds, then die.
    set_clock([&]() -> TimePoint {
      if (++readings == 100) {
        auto actes = db::query_int64(*conn, "SELECT COUNT(*) FROM actes");
        auto batches = db::query_int64(*conn, "SELECT COUNT(*) FROM import_batches WHERE file_hash = 'crashing'");
        int64_t report[2] = {actes ? *actes : -1, batches ? *batches : -1};
        (void)!write(pipe_fds[1], report, sizeof report);
        raise(SIGKILL);
      }
      return TimePoint(std::chrono::seconds(1'700'000'000));
    });
    (void)import_pdf_report(*conn, make_rows(200, 10), make_meta("crashing"));
    _exit(3);  // not reached: the import reads the clock far more than 100 times
  }
  close(pipe_fds[1]);
  int64_t report[2] = {0, 0};
  const ssize_t got = read(pipe_fds[0], report, sizeof report);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report[1], 1);   // the batch row existed inside the transaction...
  EXPECT_GT(report[0], 30);  // ...and so did some of its actes

  db::Database db = testing::open_test_database(dir.path());
  EXPECT_EQ(snapshot(db), before);
  EXPECT_EQ(*db::query_int64(db, "SELECT COUNT(*) FROM import_batches WHERE status = 'in_progress'"), 0);
  // The file was never imported, so it imports afresh.
  auto again = import_pdf_report(db, make_rows(200, 10), make_meta("crashing"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->already_imported);
  EXPECT_EQ(again->rows_parsed, 200);
}

}  // namespace
}  // namespace praxalo::import
