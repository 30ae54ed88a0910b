// The setup step: data directory resolution, the legacy takeover, and the fatal
// start-up paths with their messages and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/file_dialog_commands.h"
#include "app/page_storage.h"
#include "app/setup.h"
#include "db/open_database.h"
#include "support/bridge_support.h"
#include "support/marker_database.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace praxalo;
using namespace praxalo::app;

namespace {

using praxalo::testing::make_marker_database;
using praxalo::testing::marker_of;
using praxalo::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  // Parent folders are created first, so tests can write deep paths such as
  // attachments/sub/deep.pdf in one call; binary mode keeps the bytes unchanged, so a 32768-byte
  // run of '\0' stays 32768 bytes.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes. A missing or unreadable file gives an empty stream, so the
  // result is "" rather than an error; the takeover tests compare whole database files this way.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ShellDataDir, FollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: unresolvable
  };
  // An XDG_DATA_HOME that is empty or relative is ignored in favour of HOME/.local/share, and a
  // HOME that is empty, relative or unset makes the lookup fail with "unknown path".
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/fr.praxalo.desktop"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/fr.praxalo.desktop"},
      {{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}}, "/home/u/.local/share/fr.praxalo.desktop"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/fr.praxalo.desktop"},
      {{{"HOME", ""}}, ""},
      {{{"HOME", "relative"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The lambda stands in for the process environment: nullopt means the variable is unset, while
    // "" means it is set but empty. The first two cases depend on that difference.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto dir = resolve_data_dir(env);
    if (c.expected.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), "unknown path");
    } else {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

// All paths share one temporary root. data() is where the takeover copies to; first() and second()
// are the two legacy folders, in the order the tests expect them to be tried.
class ShellTakeover : public ::testing::Test {
 protected:
  fs::path data() const { return tmp.path() / "fr.praxalo.desktop"; }
  fs::path first() const { return tmp.path() / "fr.praxalo.app"; }
  fs::path second() const { return tmp.path() / "com.orlend.shell-app"; }
  TempDir tmp;
};

TEST_F(ShellTakeover, NoLegacyCopiesNothingAndSetupCreatesTheCurrentVersion) {
  praxalo::testing::RecordingHandle handle(data());
  auto state = setup_app(handle);
  ASSERT_TRUE(state);
  // With no legacy data, setup creates no attachments folder, but it still creates a database at
  // the current schema version.
  EXPECT_FALSE(fs::exists(data() / "attachments"));
  auto db = db::open_database(data().string());
  ASSERT_TRUE(db);
  EXPECT_EQ(*db::read_user_version(*db), db::kSchemaVersion);
  EXPECT_EQ(marker_of(data()), "");
}

TEST_F(ShellTakeover, ExistingDatabaseKeepsLegacyAway) {
  make_marker_database(data(), "current");
  make_marker_database(first(), "legacy");
  // A database already present in the data directory means the takeover copies nothing, even
  // though a legacy database exists.
  legacy_takeover(data());
  EXPECT_EQ(marker_of(data()), "current");
}

TEST_F(ShellTakeover, BothLegaciesOnlyTheFirstIsCopied) {
  make_marker_database(first(), "first");
  make_marker_database(second(), "second");
  write(first() / "attachments" / "a.pdf", "A");
  write(second() / "attachments" / "b.pdf", "B");
  // Only one legacy folder is taken over: its database and attachments come across, and nothing
  // from the second folder is mixed in.
  legacy_takeover(data());
  EXPECT_EQ(marker_of(data()), "first");
  EXPECT_TRUE(fs::exists(data() / "attachments" / "a.pdf"));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "b.pdf"));
}

TEST_F(ShellTakeover, FirstWithoutDatabaseFallsBackToSecond) {
  // A legacy folder that has attachments but no praxalo.sqlite does not count. Its stray file must
  // not follow the second folder's database.
  write(first() / "attachments" / "stray.pdf", "x");
  make_marker_database(second(), "second");
  legacy_takeover(data());
  EXPECT_EQ(marker_of(data()), "second");
  EXPECT_FALSE(fs::exists(data() / "attachments" / "stray.pdf"));
}

TEST_F(ShellTakeover, DatabaseWithoutCompanionsIsCopiedAloneAndOpens) {
  make_marker_database(first(), "alone");
  // Both companions are removed, so the takeover must cope with a lone main file. setup_app must
  // then open the copy and find its marker.
  fs::remove(first() / "praxalo.sqlite-wal");
  fs::remove(first() / "praxalo.sqlite-shm");
  ASSERT_FALSE(fs::exists(first() / "praxalo.sqlite-wal"));
  legacy_takeover(data());
  EXPECT_TRUE(fs::exists(data() / "praxalo.sqlite"));
  EXPECT_FALSE(fs::exists(data() / "attachments"));  // no legacy attachments: nothing listed, nothing created
  praxalo::testing::RecordingHandle handle(data());
  ASSERT_TRUE(setup_app(handle));
  EXPECT_EQ(marker_of(data()), "alone");
}

TEST_F(ShellTakeover, CompanionsAreCopiedByteForByte) {
  make_marker_database(first(), "with-wal");
  write(first() / "praxalo.sqlite-wal", "");  // an empty log is a valid companion
  // A 32768-byte shared-memory file of zeros; the size check below shows it was copied at full
  // length.
  write(first() / "praxalo.sqlite-shm", std::string(32768, '\0'));
  legacy_takeover(data());
  EXPECT_EQ(read(data() / "praxalo.sqlite"), read(first() / "praxalo.sqlite"));
  EXPECT_TRUE(fs::exists(data() / "praxalo.sqlite-wal"));
  EXPECT_EQ(fs::file_size(data() / "praxalo.sqlite-shm"), 32768u);
}

TEST_F(ShellTakeover, AttachmentsAreFlatAndOverwriteAndLegacyStaysUnchanged) {
  // The copy is flat: top-level files replace same-named files already in the data directory,
  // subfolders are skipped at every level, and the legacy files are read, never moved or changed.
  make_marker_database(first(), "legacy");
  write(first() / "attachments" / "top.pdf", "legacy top");
  write(first() / "attachments" / "sub" / "deep.pdf", "deep");
  write(data() / "attachments" / "top.pdf", "stale");
  auto legacy_db_before = read(first() / "praxalo.sqlite");
  legacy_takeover(data());
  EXPECT_EQ(read(data() / "attachments" / "top.pdf"), "legacy top");
  EXPECT_FALSE(fs::exists(data() / "attachments" / "sub"));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "deep.pdf"));
  EXPECT_EQ(read(first() / "attachments" / "top.pdf"), "legacy top");
  EXPECT_TRUE(fs::exists(first() / "attachments" / "sub" / "deep.pdf"));
  EXPECT_EQ(read(first() / "praxalo.sqlite"), legacy_db_before);
}

TEST_F(ShellTakeover, UncreatableDataDirCopiesNothingAndSetupIsFatal) {
  make_marker_database(first(), "legacy");
  // A regular file sits where a parent folder is needed, so the data directory can never be
  // created.
  write(tmp.path() / "blocker", "a file where a folder should be");
  fs::path dir = tmp.path() / "blocker" / "fr.praxalo.desktop";
  legacy_takeover(dir);  // its parent is a file: nothing to copy from, nothing happens
  praxalo::testing::RecordingHandle handle(dir);
  // EXPECT_EXIT runs setup_app in a child process, checks for exit status 101, and matches stderr
  // against the regex. The ^ anchors the prefix at the start of the output.
  EXPECT_EXIT(setup_app(handle), ::testing::ExitedWithCode(101), "^failed to open praxalo.sqlite: ");
}

namespace {

// A write-ahead log holding one committed row that the database file does not have:
// what is left behind when a crash kept the log and the database was deleted later.
std::string stale_log_with(const fs::path& scratch, const std::string& marker) {
  make_marker_database(scratch, "base");
  sqlite3* db = nullptr;
  // The database is built with the marker "base", and the update below is the row the main file
  // will lack.
  EXPECT_EQ(sqlite3_open((scratch / "praxalo.sqlite").c_str(), &db), SQLITE_OK);
  // Turning off automatic checkpoints keeps the committed update in the -wal file instead of
  // letting it be folded into praxalo.sqlite.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string sql = "UPDATE patients SET canonical_name = '" + marker + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  std::string log = read(scratch / "praxalo.sqlite-wal");  // read while open: a close folds it in
  sqlite3_close(db);
  // A WAL file starts with a 32-byte header, so a longer log holds at least one frame, which is
  // the committed update.
  EXPECT_GT(log.size(), 32u);
  return log;
}

}  // namespace

TEST_F(ShellTakeover, StaleCompanionsTheLegacyLacksAreRemovedBeforeOpening) {
  const std::string stale_wal = stale_log_with(tmp.path() / "scratch", "stale");
  struct Case {
    bool legacy_has_wal, legacy_has_shm;
  };
  // The three cases are: the legacy folder has no companions, only a log, or only a shared-memory
  // file. In each case the data directory starts with both stale companions.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "legacy wal " << c.legacy_has_wal << ", shm " << c.legacy_has_shm);
    fs::remove_all(data());
    fs::remove_all(first());
    make_marker_database(first(), "legacy");
    fs::remove(first() / "praxalo.sqlite-wal");
    fs::remove(first() / "praxalo.sqlite-shm");
    if (c.legacy_has_wal) write(first() / "praxalo.sqlite-wal", "");  // an empty log: nothing to replay
    if (c.legacy_has_shm) write(first() / "praxalo.sqlite-shm", std::string(32768, '\0'));
    // The planted log holds the "stale" update from a different database; if SQLite replayed it on
    // open, the marker would stop reading "legacy".
    write(data() / "praxalo.sqlite-wal", stale_wal);
    write(data() / "praxalo.sqlite-shm", std::string(32768, '\0'));
    legacy_takeover(data());
    // After the takeover, a companion exists in the data directory exactly when the legacy folder
    // had one. Stale companions are removed, and the legacy folder's own companions are copied
    // over.
    EXPECT_EQ(fs::exists(data() / "praxalo.sqlite-wal"), c.legacy_has_wal);
    EXPECT_EQ(fs::exists(data() / "praxalo.sqlite-shm"), c.legacy_has_shm);
    praxalo::testing::RecordingHandle handle(data());
    ASSERT_TRUE(setup_app(handle));
    EXPECT_EQ(marker_of(data()), "legacy");
  }
}

// Without any legacy copy, a log whose database is gone brings nothing of the deleted
// database into the new one.
TEST_F(ShellTakeover, StaleCompanionsWithoutADatabaseAreRemovedWithoutLegacy) {
  // The stale log and shm are left with no praxalo.sqlite beside them, so setup must create a
  // fresh database without replaying the stale row; the empty marker checked below shows nothing
  // carried over.
  write(data() / "praxalo.sqlite-wal", stale_log_with(tmp.path() / "scratch", "stale"));
  write(data() / "praxalo.sqlite-shm", std::string(32768, '\0'));
  praxalo::testing::RecordingHandle handle(data());
  ASSERT_TRUE(setup_app(handle));
  auto db = db::open_database(data().string());
  ASSERT_TRUE(db);
  EXPECT_EQ(*db::read_user_version(*db), db::kSchemaVersion);
  EXPECT_EQ(marker_of(data()), "");
}

// The copies are the user's alone, whatever the legacy files' modes and the umask.
TEST_F(ShellTakeover, CopiesAreReadableByTheUserAlone) {
  make_marker_database(first(), "legacy");
  write(first() / "praxalo.sqlite-wal", "");
  write(first() / "praxalo.sqlite-shm", std::string(32768, '\0'));
  write(first() / "attachments" / "a.pdf", "A");
  for (const char* name : {"praxalo.sqlite", "praxalo.sqlite-wal", "praxalo.sqlite-shm", "attachments/a.pdf"})
    fs::permissions(first() / name, fs::perms(0644));
  fs::permissions(first() / "attachments", fs::perms(0755));
  // With umask cleared, the 0644 and 0755 legacy modes would carry through unchanged, so the 0700
  // and 0600 results can only come from the setup code. The old umask is restored right after
  // setup_app.
  const mode_t umask_before = ::umask(0);
  praxalo::testing::RecordingHandle handle(data());
  auto state = setup_app(handle);
  ::umask(umask_before);
  ASSERT_TRUE(state);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // lstat does not follow symlinks. The mask 07777 drops the file-type bits and keeps the
    // permission and special bits, so a stray setgid bit would also fail the check.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(data() / "attachments"), 0700u);
  EXPECT_EQ(mode(data() / "attachments" / "a.pdf"), 0600u);
  for (const char* name : {"praxalo.sqlite", "praxalo.sqlite-wal", "praxalo.sqlite-shm"})
    EXPECT_EQ(mode(data() / name), 0600u) << name;
  EXPECT_EQ(marker_of(data()), "legacy");
}

namespace {

// Reads /proc/<pid>/<entry>; an entry that cannot be read gives "", so the checks below then
// report false.
std::string proc_text(pid_t pid, const char* entry) { return read(fs::path("/proc") / std::to_string(pid) / entry); }

// Whether a process waits for a file lock (flock).
bool waits_for_file_lock(pid_t pid) {
  const std::string call = proc_text(pid, "syscall");
  // The syscall entry begins with the number of the call the task is blocked in. rfind at position
  // 0 is a prefix test, and the trailing space stops longer numbers that start with the same
  // digits from matching. The wchan name is a second way to detect the wait.
  return call.rfind("73 ", 0) == 0 || proc_text(pid, "wchan").find("lock") != std::string::npos;
}

bool stopped(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  // In /proc/<pid>/stat the command name is in parentheses and may itself contain ')'. So the last
  // ')' is found, and the state letter is two characters after it: 'T' is stopped and 't' is a
  // tracing stop.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

template <class F>
bool wait_until(F done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the 30 s deadline, so a condition that turned true during the final sleep
  // still counts.
  return done();
}

}  // namespace

// Two programs started together on the first start after an update (a double click):
// the legacy data are taken over once, and the second program's copy never replaces
// the file the first has opened, so what the first one writes stays.
TEST_F(ShellTakeover, ProgramsStartedTogetherTakeOverOnceAndKeepEveryWrite) {
  // Some kernels do not provide /proc/<pid>/syscall; without it the lock wait cannot be observed,
  // so the test is skipped.
  if (proc_text(::getpid(), "syscall").empty()) GTEST_SKIP() << "this machine does not show a process's system call";
  make_marker_database(first(), "legacy");
  {
    // A large file, so that the first program's copy takes a while.
    auto db = db::open_database(first().string());
    ASSERT_TRUE(db);
    // The TRUNCATE checkpoint moves the 32 MiB blob into praxalo.sqlite and empties the log, so
    // the main file itself is large and copying it takes time.
    ASSERT_TRUE(
        db->exec("CREATE TABLE ballast(b BLOB); INSERT INTO ballast VALUES (zeroblob(32 * 1024 * 1024)); "
                 "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  std::vector<pid_t> programs;
  // Each child blocks on read() from its pipe; the parent's close of the write end gives it EOF.
  // That is why every extra copy of the write end must also be closed.
  std::vector<int> go;  // each program starts when its pipe is closed
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[1]);
      // Child 1 inherits the write end of child 0's pipe through fork. If it kept that end open,
      // the parent's close(go[0]) would never deliver EOF to program 0.
      for (int earlier : go) ::close(earlier);  // the other's start is the test's alone
      char c;
      (void)::read(fds[0], &c, 1);
      praxalo::testing::RecordingHandle handle(data());
      auto state = setup_app(handle);
      // The exit status reports whether the insert succeeded. Each program writes its own
      // owner_name, so the final count can show whether both writes survived.
      auto written = state->with_db([&](db::Database& db) {
        return db.exec(
            "INSERT INTO expenses (owner_name, label, amount_cents, incurred_on, created_at) VALUES "
            "('program " +
            std::to_string(i) + "', 'Loyer', 100, '2024-01-01', 'now')");
      });
      state.reset();  // the program ends: its connection closes and folds its log in
      ::_exit(written ? 0 : 1);
    }
    ::close(fds[0]);
    programs.push_back(pid);
    go.push_back(fds[1]);
  }
  // Counts files in the data directory whose name contains praxalo.sqlite and whose size is at
  // least at_least. A missing directory or a file that vanishes yields no count instead of an
  // error.
  auto copies = [&](uintmax_t at_least) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data(), ec)) {
      std::error_code size_ec;
      if (e.path().filename().string().find("praxalo.sqlite") != std::string::npos &&
          fs::file_size(e.path(), size_ec) >= at_least && !size_ec)
        ++n;
    }
    return n;
  };
  // The first program starts; the second once the first's copy is half done. The second
  // is held still once it waits for the first or copies too, until the first has
  // written and ended.
  const auto legacy_size = fs::file_size(first() / "praxalo.sqlite");
  ::close(go[0]);
  // Half the legacy size, for example about 16 MiB of the 32 MiB ballast, shows the first program
  // is partway through its copy when the second starts.
  EXPECT_TRUE(wait_until([&] { return copies(legacy_size / 2) > 0; })) << "the first program copied nothing";
  ::close(go[1]);
  EXPECT_TRUE(wait_until([&] { return waits_for_file_lock(programs[1]) || copies(1) > 1; }))
      << "the second program neither waited nor copied";
  ::kill(programs[1], SIGSTOP);
  // The second program must actually be stopped before the first is reaped; otherwise it could
  // finish its own copy while the first is still writing.
  EXPECT_TRUE(wait_until([&] { return stopped(programs[1]); }));
  int status = 0;
  // Waiting for the first program means its insert is committed and its log folded in before the
  // second program resumes.
  ASSERT_EQ(::waitpid(programs[0], &status, 0), programs[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::kill(programs[1], SIGCONT);
  ASSERT_EQ(::waitpid(programs[1], &status, 0), programs[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto db = db::open_database(data().string());
  ASSERT_TRUE(db);
  // Two distinct owners show the second program's takeover did not overwrite the file holding the
  // first program's row, and the marker shows the legacy data arrived.
  EXPECT_EQ(*db::query_int64(*db, "SELECT count(DISTINCT owner_name) FROM expenses"), 2);
  EXPECT_EQ(marker_of(data()), "legacy");
}

TEST_F(ShellTakeover, NonRegularAttachmentsAreSkippedWithoutOpening) {
  make_marker_database(first(), "legacy");
  write(first() / "attachments" / "a.pdf", "A");
  ASSERT_EQ(mkfifo((first() / "attachments" / "pipe.pdf").c_str(), 0600), 0);
  write(first() / "attachments" / "z.pdf", "Z");
  // Opening a FIFO for reading blocks until a writer appears, so the takeover runs on another
  // thread and the test can give up after 10 s instead of hanging.
  auto done = std::async(std::launch::async, [&] { legacy_takeover(data()); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the reader that waits for a writer, then report the hang.
    int fd = ::open((first() / "attachments" / "pipe.pdf").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    FAIL() << "the takeover waited on the FIFO";
  }
  // Files named before and after the FIFO are both present, which shows the walk continued past
  // it.
  EXPECT_EQ(read(data() / "attachments" / "a.pdf"), "A");
  EXPECT_EQ(read(data() / "attachments" / "z.pdf"), "Z");
  // symlink_status detects any entry of that name, including another FIFO or a dangling link,
  // which exists() on a followed path could miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "attachments" / "pipe.pdf")));
  EXPECT_EQ(marker_of(data()), "legacy");
}

// The data folder is always <data dir>/webview. The cache uses XDG_CACHE_HOME only when it is
// absolute, then HOME/.cache, and the identifier is appended in both cases.
TEST(ShellPageStorage, LivesInTheDataDirectoryAndCachesUnderTheIdentifier) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}}, "/x/cache/fr.praxalo.desktop"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache/fr.praxalo.desktop"},
      {{{"XDG_CACHE_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.cache/fr.praxalo.desktop"},
      {{{"HOME", "/home/u"}}, "/home/u/.cache/fr.praxalo.desktop"},
      // No cache folder to be found: the cache stays inside the data directory.
      {{}, "/d/fr.praxalo.desktop/cache"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto dirs = page_storage_dirs("/d/fr.praxalo.desktop", env);
    EXPECT_EQ(dirs.data.string(), "/d/fr.praxalo.desktop/webview");
    EXPECT_EQ(dirs.cache.string(), c.cache);
  }
}

TEST(ShellPageStorage, StorageAtTheOldPlaceIsMovedInOnce) {
  TempDir tmp;
  fs::path data = tmp.path() / "fr.praxalo.desktop";
  // The old storage lives in a sibling folder named praxalo, next to the data directory rather
  // than inside it.
  fs::path old = tmp.path() / "praxalo";
  write(old / "storage" / "salt", "salt");
  write(old / "localstorage" / "praxalo_app_0.localstorage", "profiles");
  ASSERT_TRUE(adopt_legacy_page_storage(data));
  // The old folder is moved rather than copied, so afterwards it is gone.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(read(data / "webview" / "storage" / "salt"), "salt");
  EXPECT_EQ(read(data / "webview" / "localstorage" / "praxalo_app_0.localstorage"), "profiles");

  // Once moved, storage that shows up again at the old place is left alone.
  write(old / "storage" / "salt", "other");
  // The second call finds webview already present and leaves both places unchanged.
  ASSERT_TRUE(adopt_legacy_page_storage(data));
  EXPECT_EQ(read(old / "storage" / "salt"), "other");
  EXPECT_EQ(read(data / "webview" / "storage" / "salt"), "salt");

  // Nothing at the old place: nothing is created.
  TempDir fresh;
  ASSERT_TRUE(adopt_legacy_page_storage(fresh.path() / "fr.praxalo.desktop"));
  // With no old folder, not even the data directory is created.
  EXPECT_TRUE(fs::is_empty(fresh.path()));
  // A plain file of that name is not page storage.
  write(fresh.path() / "praxalo", "a file");
  ASSERT_TRUE(adopt_legacy_page_storage(fresh.path() / "fr.praxalo.desktop"));
  EXPECT_FALSE(fs::exists(fresh.path() / "fr.praxalo.desktop"));
}

TEST(ShellFatal, UnresolvableDataDirEndsWith101) {
  // Given the unknown-path failure instead of a directory, setup exits with status 101 and prints
  // the reason after its prefix.
  praxalo::testing::RecordingHandle handle(fail("unknown path"));
  EXPECT_EXIT(setup_app(handle), ::testing::ExitedWithCode(101), "^could not resolve app data dir: unknown path\n");
}

TEST(ShellFatal, DatabaseThatCannotBeOpenedEndsWith101) {
  TempDir tmp;
  fs::path dir = tmp.path() / "fr.praxalo.desktop";
  // 4096 bytes of 'x' lack the SQLite file header, so opening reports "file is not a database"
  // rather than creating a fresh database.
  write(dir / "praxalo.sqlite", std::string(4096, 'x'));  // not a database
  praxalo::testing::RecordingHandle handle(dir);
  EXPECT_EXIT(setup_app(handle), ::testing::ExitedWithCode(101),
              "^failed to open praxalo.sqlite: file is not a database\n");
}

TEST(ShellFiles, ReceiptNameKeepsExtensionCaseOrFallsBackToBin) {
  struct Case {
    std::string picked, expected;
  };
  // The name is expense_<id>_<time>.<extension>. Only the part after the last dot is kept, for
  // example scan.tar.gz gives gz, and its case is kept as picked. No extension, a name that is
  // only a leading dot, or invalid UTF-8 gives bin, while valid multibyte text such as JéPG is
  // kept.
  const std::vector<Case> cases = {
      {"/tmp/Facture.PDF", "expense_12_1700000000.PDF"},
      {"/tmp/scan.tar.gz", "expense_12_1700000000.gz"},
      {"/tmp/noext", "expense_12_1700000000.bin"},
      {"/tmp/.hidden", "expense_12_1700000000.bin"},
      {"/tmp/..two", "expense_12_1700000000.two"},
      {"/tmp/bad.\xff\xfe", "expense_12_1700000000.bin"},
      {"/tmp/r\xc3\xa9\x63u.J\xc3\xa9PG", "expense_12_1700000000.J\xc3\xa9PG"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_file_name(12, 1700000000, c.picked), c.expected) << c.picked;
  // A negative id and a zero time are written as they are, with no clamping.
  EXPECT_EQ(receipt_file_name(-3, 0, "a.png"), "expense_-3_0.png");
}

TEST(ShellFiles, LossyPathTextReplacesInvalidBytes) {
  EXPECT_EQ(lossy_path_text("/a/\xc3\xa9t\xc3\xa9"), "/a/\xc3\xa9t\xc3\xa9");
  // Each invalid byte becomes U+FFFD (EF BF BD); valid UTF-8 such as the é sequences passes
  // through unchanged.
  EXPECT_EQ(lossy_path_text("/a/b\xff.pdf"), "/a/b\xef\xbf\xbd.pdf");
  // The three bytes of the surrogate become a single U+FFFD, not three.
  EXPECT_EQ(lossy_path_text("/a/\xed\xa0\x80x"), "/a/\xef\xbf\xbdx");  // an encoded surrogate
}

TEST(ShellFiles, CopyAndWriteReportOsErrors) {
  TempDir tmp;
  // Errors read as the system's message followed by "(os error N)"; a directory as the source
  // gives error 21.
  auto r = copy_regular_file(tmp.path() / "missing", tmp.path() / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  fs::create_directory(tmp.path() / "dir");
  r = copy_regular_file(tmp.path() / "dir", tmp.path() / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // write_file does not create missing parent folders, so a file under a missing folder fails with
  // error 2.
  r = write_file(tmp.path() / "nowhere" / "x.csv", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}
