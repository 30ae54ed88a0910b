// Real praxalo-headless programs on one data directory. A write of one program that
// waited for the other's must act on what the other left, not on what it read before
// the wait; programs started together all start; receipts are copied without leaving
// anything behind or writing through a link; the data directory is the user's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/open_database.h"
#include "support/headless_process.h"
#include "support/report_rows.h"
#include "support/temp_dir.h"

namespace praxalo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` until it holds or the deadline passes; a generous deadline, since CI
// machines are loaded.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds within = 30s) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Threads of a process asleep in a timed sleep: the database's busy handler sleeps
// between its tries for the write lock, so a program whose request waits for the lock
// has one more of them than before.
int sleeping_threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string wchan = read_text(task.path() / "wchan");
    const std::string call = read_text(task.path() / "syscall");
    const std::string number = call.substr(0, call.find(' '));
    if (wchan.find("nanosleep") != std::string::npos || number == "35" || number == "230") ++n;
  }
  return n;
}

// Whether every thread of the process is stopped.
bool stopped(pid_t pid) {
  std::error_code ec;
  int running = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = read_text(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') ++running;
  }
  return !ec && running == 0;
}

// Whether this machine shows a thread's timed sleep; the races below are made certain
// by seeing a program wait.
bool sleeps_are_visible() {
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  const bool seen = wait_until([] { return sleeping_threads(::getpid()) > 0; }, 5s);
  stop = true;
  sleeper.join();
  return seen;
}

// One program: its commands through the loopback bridge, as the page sends them.
struct Program {
  explicit Program(const fs::path& dir) : process(PRAXALO_HEADLESS_BIN, dir.string(), {"--test-controls"}) {}
  // The reply object: {"ok": value} or {"err": text}.
  json call(const std::string& cmd, const json& args = json::object()) {
    httplib::Client c("127.0.0.1", process.port);
    c.set_read_timeout(120, 0);
    auto r = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", process.token}},
                    json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!r) return json{{"err", "no reply"}};
    return json::parse(r->body);
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", json());
  }
  // Gives the next file dialog its answer: a path, or null for a cancel.
  void answer_dialog(const json& path) {
    httplib::Client c("127.0.0.1", process.port);
    auto r = c.Post("/test/dialog", httplib::Headers{{"X-Praxalo-Token", process.token}}, json{{"path", path}}.dump(),
                    "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  pid_t pid() const { return process.pid(); }
  HeadlessProcess process;
};

// The description of a month's report, by its file's name.
json month_file(const std::string& file) {
  return file_meta({file + ".pdf", "effectuees", nullptr, "2024-01-01", "2024-01-31", "hash-" + file});
}

// A plain connection to the data directory's database, as a third program.
db::Database connect(const fs::path& dir) {
  auto db = db::Database::open((dir / db::kDatabaseFileName).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

int64_t scalar(db::Database& db, const std::string& sql) {
  auto v = db::query_int64(db, sql);
  EXPECT_TRUE(v) << sql << ": " << v.error();
  return v.value_or(-1);
}

// Makes the stale read certain: `late` sends its request while a third connection
// holds the write lock, so that it reads what it needs and then waits for the lock;
// once it is seen waiting it is held still, the lock is let go, `first`'s request
// runs to its end, and `late` goes on. The replies of both.
struct Replies {
  json first, late;
};
Replies interleave(const fs::path& dir, Program& late, const std::string& late_cmd, const json& late_args,
                   Program& first, const std::string& first_cmd, const json& first_args) {
  Replies r;
  auto holder = connect(dir);
  EXPECT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  const int before = sleeping_threads(late.pid());
  auto reply = std::async(std::launch::async, [&] { return late.call(late_cmd, late_args); });
  const bool waiting = wait_until(
      [&] { return sleeping_threads(late.pid()) > before || reply.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(waiting && reply.wait_for(0s) != std::future_status::ready) << "the request did not wait for the lock";
  ::kill(late.pid(), SIGSTOP);
  EXPECT_TRUE(wait_until([&] { return stopped(late.pid()); })) << "the waiting program did not stop";
  EXPECT_TRUE(holder.exec("ROLLBACK"));
  r.first = first.call(first_cmd, first_args);
  ::kill(late.pid(), SIGCONT);
  r.late = reply.get();
  return r;
}

class SharedDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sleeps_are_visible()) GTEST_SKIP() << "this machine does not show a thread's sleep in /proc";
    a = std::make_unique<Program>(dir.path());
    b = std::make_unique<Program>(dir.path());
  }
  TempDir dir;
  std::unique_ptr<Program> a, b;
};

// MARTIN Paul and DUBOIS Claire are known; a later file holds "MARTEN Paul" for the
// user's decision. The held item's id.
int64_t held_row(Program& p) {
  p.ok(
      "import_pdf_report",
      import_args(json::array({parsed_row({"2024-01-02", "MARTIN Paul"}), parsed_row({"2024-01-03", "DUBOIS Claire"})}),
                  month_file("january")));
  json later = p.ok("import_pdf_report",
                    import_args(json::array({parsed_row({"2024-02-05", "MARTEN Paul"})}), month_file("february")));
  EXPECT_EQ(later.value("rowsAmbiguous", -1), 1) << later.dump();
  json pending = p.ok("get_pending_ambiguities");
  EXPECT_EQ(pending.size(), 1u) << pending.dump();
  return pending.empty() ? -1 : pending[0].value("id", int64_t{-1});
}

json use_patient(int64_t item, int64_t patient) {
  return json{{"ambiguityId", item}, {"resolution", {{"kind", "useExistingPatient"}, {"patientId", patient}}}};
}

TEST_F(SharedDataDir, AnAnswerAfterTheOtherProgramsChangeSeesTheItemAsItWasLeft) {
  struct Case {
    std::string what, first_cmd;
    json late_err;  // the late answer's error text; null: it succeeds
  };
  const Case cases[] = {
      {"the other program answered the same item", "resolve_ambiguity", nullptr},
      {"the other program undid the item's import", "undo_last_import", db::kNoRows},
      {"the other program reset the data", "reset_database", db::kNoRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a->ok("reset_database");
    const int64_t item = held_row(*a);
    auto db = connect(dir.path());
    const int64_t martin = scalar(db, "SELECT id FROM patients WHERE canonical_name = 'MARTIN Paul'");
    const int64_t dubois = scalar(db, "SELECT id FROM patients WHERE canonical_name = 'DUBOIS Claire'");
    const json first_args = c.first_cmd == "resolve_ambiguity" ? use_patient(item, martin) : json::object();
    auto r = interleave(dir.path(), *b, "resolve_ambiguity", use_patient(item, dubois), *a, c.first_cmd, first_args);
    EXPECT_TRUE(r.first.contains("ok")) << r.first.dump();
    if (c.late_err.is_null()) {
      EXPECT_EQ(r.late, json({{"ok", nullptr}}));
    } else {
      EXPECT_EQ(r.late, json({{"err", c.late_err}}));
    }
    // Nothing of the late answer was filed: the held session is stored at most once,
    // for the patient of the first answer, and its name points to that patient alone.
    const int64_t expected = c.first_cmd == "resolve_ambiguity" ? 1 : 0;
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM actes WHERE acte_date = '2024-02-05'"), expected);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM patient_aliases WHERE alias_normalized = 'MARTEN PAUL'"), expected);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM actes WHERE acte_date = '2024-02-05' AND patient_id != " +
                             std::to_string(martin)),
              0);
    EXPECT_EQ(scalar(db,
                     "SELECT count(*) FROM patient_aliases WHERE alias_normalized = 'MARTEN PAUL' AND "
                     "patient_id != " +
                         std::to_string(martin)),
              0);
    EXPECT_EQ(a->ok("get_billing_progress").value("totalActes", -1),
              c.first_cmd == "reset_database" ? 0 : 2 + expected);
  }
}

TEST_F(SharedDataDir, TheSameFileImportedByBothIsImportedOnce) {
  const json file =
      import_args(json::array({parsed_row({"2024-03-04", "LEROY Anne"}), parsed_row({"2024-03-05", "LEROY Anne"})}),
                  month_file("march"));
  auto r = interleave(dir.path(), *b, "import_pdf_report", file, *a, "import_pdf_report", file);
  ASSERT_TRUE(r.first.contains("ok")) << r.first.dump();
  ASSERT_TRUE(r.late.contains("ok")) << r.late.dump();
  EXPECT_FALSE(r.first["ok"].value("alreadyImported", true));
  // The answer the file gets from one program alone the second time.
  json again = a->ok("import_pdf_report", file);
  EXPECT_EQ(r.late["ok"], again);
  EXPECT_TRUE(again.value("alreadyImported", false));
  EXPECT_EQ(again.value("importId", -1), r.first["ok"].value("importId", -2));
  auto db = connect(dir.path());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM import_batches"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM actes"), 2);
}

// The answers that write nothing come at once while another program holds the write
// lock: the same file again, a second answer to a settled item, an answer to an item
// that does not exist and one to an item whose stored row is damaged. Had they waited
// for the lock, they would have failed after the busy timeout (5 s) with "database is
// locked".
TEST_F(SharedDataDir, AnswersThatWriteNothingDoNotWaitForTheWriteLock) {
  const int64_t settled = held_row(*a);
  auto db = connect(dir.path());
  const int64_t martin = scalar(db, "SELECT id FROM patients WHERE canonical_name = 'MARTIN Paul'");
  a->ok("resolve_ambiguity", use_patient(settled, martin));
  const json march = import_args(json::array({parsed_row({"2024-03-04", "DUBOIT Claire"})}), month_file("march"));
  const json imported = a->ok("import_pdf_report", march);
  ASSERT_EQ(imported.value("rowsAmbiguous", -1), 1) << imported.dump();
  const int64_t damaged = scalar(db, "SELECT id FROM pending_ambiguities WHERE status = 'pending'");
  ASSERT_TRUE(db.exec("UPDATE pending_ambiguities SET raw_row_json = '{\"row\": {\"date\": 7' WHERE id = " +
                      std::to_string(damaged)));
  json again = imported;
  again["alreadyImported"] = true;
  again["unexpectedNewRowsNotice"] = nullptr;

  struct Case {
    std::string what, cmd;
    json args, reply;
  };
  const Case cases[] = {
      {"the same file again", "import_pdf_report", march, {{"ok", again}}},
      {"a second answer to a settled item", "resolve_ambiguity", use_patient(settled, martin), {{"ok", nullptr}}},
      {"an answer to an item that does not exist",
       "resolve_ambiguity",
       use_patient(damaged + 100, martin),
       {{"err", db::kNoRows}}},
      {"an answer to an item whose row is damaged",
       "resolve_ambiguity",
       use_patient(damaged, martin),
       {{"err", "ambiguïté corrompue: EOF while parsing an object at line 1 column 18"}}},
  };
  auto holder = connect(dir.path());
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(b->call(c.cmd, c.args), c.reply);
    // A generous bound against the 5 s the lock would have cost.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  }
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  // Nothing was written: one batch per file, the damaged item still pending.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM import_batches"), 3);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pending_ambiguities WHERE status = 'pending'"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM actes"), 3);
}

// A program started without waiting for it: its standard output and error are kept
// for its READY line or its last words.
struct Starting {
  explicit Starting(const fs::path& dir) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      ::execl(PRAXALO_HEADLESS_BIN, PRAXALO_HEADLESS_BIN, "--data-dir", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd = out[0];
    err_fd = err[0];
  }
  ~Starting() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out_fd);
    ::close(err_fd);
  }
  // The first line on standard output ("READY ..." once it serves), or, when the
  // program ended without one, what it wrote on standard error.
  std::string outcome() {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(out_fd, &c, 1) == 1) line += c;
    if (line.rfind("READY ", 0) == 0) return "READY";
    std::string err;
    char buf[512];
    for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    return "no READY line; standard error: " + err;
  }
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
};

// A file left at version 4 by the statements of the batches up to it, in write-ahead
// logging as the earlier version leaves it.
void lay_out_version_four(const fs::path& dir) {
  auto db = connect(dir);
  ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL;"));
  for (const auto& batch : db::migration_batches()) {
    if (batch.target_version > 4) break;
    for (const auto& sql : batch.statements) ASSERT_TRUE(db.exec(sql)) << sql;
  }
}

TEST(ProgramsStartedTogether, AllStartAndTheFileIsMigratedOnce) {
  if (!sleeps_are_visible()) GTEST_SKIP() << "this machine does not show a thread's sleep in /proc";
  constexpr int kPrograms = 3;
  struct Case {
    std::string what;
    bool version_four;  // else a new, empty file
    bool held;          // a third connection holds the write lock until all are seen waiting
    // (on a new file the lock is taken before the file is switched to write-ahead
    // logging, as by a program that is creating it)
  };
  const Case cases[] = {
      {"a fresh data directory", false, false},
      {"a new, empty file", false, true},
      {"a version-4 file", true, true},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < (c.held ? 1 : 5); ++round) {
      SCOPED_TRACE(c.what + ", round " + std::to_string(round));
      TempDir dir;
      std::optional<db::Database> holder;
      if (c.version_four) lay_out_version_four(dir.path());
      if (c.held) {
        holder = connect(dir.path());
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
      }
      std::vector<std::unique_ptr<Starting>> programs;
      for (int i = 0; i < kPrograms; ++i) programs.push_back(std::make_unique<Starting>(dir.path()));
      if (holder) {
        // Each has read what it needs and waits for the lock.
        EXPECT_TRUE(wait_until([&] {
          for (auto& p : programs)
            if (sleeping_threads(p->pid) == 0) return false;
          return true;
        })) << "the programs did not all wait for the lock";
        ASSERT_TRUE(holder->exec("ROLLBACK"));
      }
      for (auto& p : programs) EXPECT_EQ(p->outcome(), "READY");
      auto db = connect(dir.path());
      EXPECT_EQ(*db::read_user_version(db), db::kSchemaVersion);
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('patients') WHERE name = 'email'"), 1);
    }
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_bytes(const fs::path& p, size_t size, char fill) {
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

json expense_args() {
  return json{{"ownerName", "Dr Leroy"},    {"label", "Loyer"},    {"amountCents", 50000}, {"isFixed", true},
              {"incurredOn", "2024-03-01"}, {"category", "loyer"}, {"recurrence", nullptr}};
}

// Attaches the picked file to the expense, as the accounting screen does.
json attach(Program& p, int64_t expense, const fs::path& picked) {
  p.answer_dialog(picked.string());
  return p.call("attach_expense_file", json{{"expenseId", expense}});
}

// A tmpfs of the given size mounted for the test's life; unmounted at the end.
struct SmallDisk {
  explicit SmallDisk(const std::string& size) {
    mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  TempDir dir;
  bool mounted = false;
};

// Starts a program under a limit on the size of the files it writes; a write past it
// fails with "File too large" (the signal it would raise is ignored).
std::unique_ptr<Program> start_with_file_size_limit(const fs::path& dir, rlim_t bytes) {
  struct rlimit before {};
  ::getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit limited = before;
  limited.rlim_cur = bytes;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &limited);
  auto p = std::make_unique<Program>(dir);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  return p;
}

TEST(ReceiptCopy, ACopyThatFailsLeavesNothingBehind) {
  TempDir outside;
  const fs::path receipt = outside.path() / "Facture.pdf";
  write_bytes(receipt, 4 << 20, 'r');
  struct Case {
    std::string what, error;
  };
  const Case cases[] = {
      {"a full disk", "No space left on device (os error 28)"},
      {"a limit on the file size", "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SmallDisk> disk;
    TempDir plain;
    fs::path dir = plain.path() / "data";
    std::unique_ptr<Program> p;
    if (c.what == "a full disk") {
      disk = std::make_unique<SmallDisk>("3m");
      if (!disk->mounted) {
        std::cout << "[ SKIPPED  ] " << c.what << ": a tmpfs cannot be mounted here\n";
        continue;
      }
      dir = disk->dir.path() / "data";
      p = std::make_unique<Program>(dir);
    } else {
      p = start_with_file_size_limit(dir, 1 << 20);
    }
    const int64_t expense = p->ok("add_expense", expense_args()).get<int64_t>();
    EXPECT_EQ(attach(*p, expense, receipt), json({{"err", c.error}}));
    // Nothing of the copy stays, under any name, and nothing was recorded.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "attachments")) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.size() << " entries, the first " << (left.empty() ? "" : left[0]);
    json listed = p->ok("list_expenses", json{{"ownerName", "Dr Leroy"}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["attachmentPath"].is_null()) << listed.dump();
    // The program goes on working on the same disk.
    EXPECT_TRUE(p->call("import_pdf_report",
                        import_args(json::array({parsed_row({"2024-04-02", "ROUX Luc"})}), month_file("april")))
                    .contains("ok"));
    EXPECT_TRUE(p->call("add_expense", expense_args()).contains("ok"));
    const fs::path small = outside.path() / "Ticket.png";
    write_bytes(small, 1000, 's');
    json attached = attach(*p, expense, small);
    ASSERT_TRUE(attached.contains("ok")) << attached.dump();
    EXPECT_EQ(read_text(attached["ok"].get<std::string>()), read_text(small));
  }
}

TEST(ReceiptCopy, ALinkAtTheReceiptsNameIsNeverWrittenThrough) {
  TempDir dir, outside;
  Program p(dir.path());
  const int64_t expense = p.ok("add_expense", expense_args()).get<int64_t>();
  const fs::path victim = outside.path() / "victim.txt";
  std::ofstream(victim) << "not to be overwritten";
  fs::permissions(victim, fs::perms(0644));
  // Links at every name the copy could take in the next minute.
  fs::create_directories(dir.path() / "attachments");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto s = now - 1; s < now + 60; ++s) {
    fs::create_symlink(
        victim, dir.path() / "attachments" / ("expense_" + std::to_string(expense) + "_" + std::to_string(s) + ".pdf"));
  }
  const fs::path receipt = outside.path() / "Facture.pdf";
  std::ofstream(receipt) << "%PDF receipt";
  json attached = attach(p, expense, receipt);
  ASSERT_TRUE(attached.contains("ok")) << attached.dump();
  const fs::path stored = attached["ok"].get<std::string>();
  EXPECT_EQ(read_text(victim), "not to be overwritten");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(stored));
  EXPECT_EQ(read_text(stored), "%PDF receipt");
  EXPECT_EQ(mode_of(stored), 0600u);
}

TEST(DataDirPrivacy, TheDirectoryAndTheDatabaseAreTheUsersAlone) {
  TempDir outside;
  const fs::path receipt = outside.path() / "Facture.pdf";
  std::ofstream(receipt) << "%PDF receipt";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing directory with open modes" : "a new directory");
    TempDir parent;
    const fs::path dir = parent.path() / "fr.praxalo.desktop";
    const fs::path db_file = dir / db::kDatabaseFileName;
    std::optional<db::Database> other;
    if (existing) {
      { ASSERT_TRUE(db::open_database(dir.string())); }
      fs::create_directories(dir / "attachments");
      // Another program's connection keeps the log and index files.
      other = connect(dir);
      ASSERT_TRUE(other->exec("PRAGMA journal_mode = WAL; SELECT count(*) FROM patients;"));
      for (const auto& d : {dir, dir / "attachments"}) fs::permissions(d, fs::perms(0755));
      for (const char* suffix : {"", "-wal", "-shm"}) fs::permissions(db_file.string() + suffix, fs::perms(0644));
    }
    const mode_t umask_before = ::umask(0);
    Program p(dir);
    ::umask(umask_before);
    const int64_t expense = p.ok("add_expense", expense_args()).get<int64_t>();
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db_file.string() + suffix), 0600u) << suffix;
    if (existing) {
      EXPECT_EQ(mode_of(dir / "attachments"), 0700u) << "before any receipt";
    }
    json attached = attach(p, expense, receipt);
    ASSERT_TRUE(attached.contains("ok")) << attached.dump();
    EXPECT_EQ(mode_of(dir / "attachments"), 0700u);
    EXPECT_EQ(mode_of(attached["ok"].get<std::string>()), 0600u);
  }
}

}  // namespace
}  // namespace praxalo::testing
