// Two programs on one data directory: while one imports in a loop, every write of the
// other waits for its turn (within the busy timeout) instead of failing at once with
// "database is locked", and so does every import of the first.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "db/open_database.h"
#include "support/bridge_support.h"
#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// A pause between two actions, as a user makes: the lock is free now and then. An
// import of kRows rows holds it for about as long, so a write that does not wait for
// the lock would meet it taken about half the time.
constexpr auto kPause = 5ms;
constexpr int kRows = 100;

// kRows new actes of one patient, under a file of its own.
Value import_args(const std::string& file, const std::string& patient, int n) {
  Value rows = Value::array();
  for (int i = 0; i < kRows; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28 % 12, 1 + i % 28);
    rows.push_back(parsed_row({date, patient, "AMK " + std::to_string(n), nullptr, "16.13", "3.23"}));
  }
  return praxalo::testing::import_args(
      rows, file_meta({file + ".pdf", "effectuees", nullptr, "2024-01-01", "2024-12-31", "hash-" + file}));
}

bool stop_asked(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The other program: imports until the stop pipe closes, then reports
// "IMPORTS FAILURES FIRST-ERROR" on its report pipe. A byte on the report pipe tells
// that its first import has run.
int import_in_a_loop(const std::filesystem::path& data_dir, int stop_fd, int report_fd) {
  int imports = 0, failures = 0;
  std::string first_error;
  {
    CommandHarness app(data_dir);
    for (int i = 0; !stop_asked(stop_fd); ++i) {
      auto r = app.call("import_pdf_report", import_args("theirs-" + std::to_string(i), "DUPONT Jean", i));
      if (r) {
        ++imports;
      } else if (failures++ == 0) {
        first_error = r.error();
      }
      if (i == 0 && ::write(report_fd, "s", 1) != 1) return 2;
      std::this_thread::sleep_for(kPause);
    }
  }
  std::string report = std::to_string(imports) + " " + std::to_string(failures) + " " + first_error;
  return ::write(report_fd, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3;
}

TEST(DbTwoPrograms, WritesWaitForEachOtherInsteadOfFailing) {
  TempDir dir;
  // Created and migrated before the second program starts, and closed: no connection
  // crosses the fork.
  { ASSERT_TRUE(db::open_database(dir.str())); }
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    ::_exit(import_in_a_loop(dir.path(), stop[0], report[1]));
  }
  ::close(stop[0]);
  ::close(report[1]);
  char started = 0;
  ASSERT_EQ(::read(report[0], &started, 1), 1) << "the other program never imported";

  int writes = 0, failed = 0;
  {
    CommandHarness app(dir.path());
    auto expect_written = [&](const std::string& name, const Value& args, int round) -> Result<std::string> {
      auto r = app.call(name, args);
      ++writes;
      if (!r) ++failed;
      EXPECT_TRUE(r) << name << ", round " << round << ": " << (r ? "" : r.error());
      std::this_thread::sleep_for(kPause);
      return r;
    };
    for (int round = 0; round < 20; ++round) {
      expect_written("import_pdf_report", import_args("ours-" + std::to_string(round), "LEROY Paul", round), round);
      auto expense = expect_written("add_expense",
                                    Value{{"ownerName", "Dr Leroy"},
                                          {"label", "Loyer"},
                                          {"amountCents", 50000},
                                          {"isFixed", true},
                                          {"incurredOn", "2024-03-01"},
                                          {"category", "loyer"},
                                          {"recurrence", nullptr}},
                                    round);
      expect_written("undo_last_import", Value::object(), round);
      if (expense) expect_written("delete_expense", Value{{"expenseId", Value::parse(*expense)}}, round);
    }
  }
  ::close(stop[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program ended with status " << status;
  std::istringstream in(text);
  int imports = -1, failures = -1;
  in >> imports >> failures;
  std::string first_error;
  std::getline(in >> std::ws, first_error);
  EXPECT_EQ(failed, 0) << failed << " of " << writes << " writes failed";
  EXPECT_GT(imports, 0) << text;
  EXPECT_EQ(failures, 0) << "the importing program: " << failures << " of " << imports + failures
                         << " imports failed, the first with: " << first_error;
}

}  // namespace
}  // namespace praxalo::testing
