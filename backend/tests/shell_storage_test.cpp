// Where the desktop program keeps the page's own storage, run as a user would: under
// Xvfb with a private home and XDG folders, under more than one program file name.
// Also the legacy takeover of the real program with a stale log and a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "db/open_database.h"
#include "support/desktop_session.h"
#include "support/marker_database.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace praxalo::testing;

namespace {

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// What the program keeps in a data home: its entries but the recent-files list that
// GTK's file chooser (the probe page opens one) shares among all applications.
std::set<std::string> own_entries(const fs::path& data_home) {
  auto out = entries(data_home);
  out.erase("recently-used.xbel");
  return out;
}

// The program under another file name: a copy, as a download or a versioned install
// would be.
fs::path program_named(const fs::path& dir, const std::string& binary, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(binary, dir / name, fs::copy_options::overwrite_existing);
  return dir / name;
}

// Starts the probe page under the program name and gives what it found in its
// storage (null on a first run), then closes it; by the time it returns, the web
// engine's processes, which write that storage, have ended too.
nlohmann::json probe_storage(const ProbeEnvironment& env, const fs::path& program, const std::string& tag) {
  fs::remove(env.opened());
  Child app({program.string()}, env.env(), env.root / (tag + ".out"), env.root / (tag + ".err"));
  auto first = env.report("first", 180s);
  EXPECT_TRUE(first) << read_file(env.root / (tag + ".err"));
  EXPECT_EQ(app.terminate_with_its_processes(), 0) << read_file(env.root / (tag + ".err"));
  return first ? (*first)["storage"] : nlohmann::json("no report");
}

}  // namespace

TEST(ShellStorage, ProfilesSurviveARenamedProgramAndOldStorageIsMovedIn) {
  TempDir tmp;
  ProbeEnvironment env(tmp.path());
  const fs::path bin = tmp.path() / "bin";
  const fs::path data_dir = env.data_home() / "fr.praxalo.desktop";

  // First run: nothing stored yet; the page keeps a profile.
  EXPECT_EQ(probe_storage(env, program_named(bin, PROBE_BIN, "praxalo"), "first"), nullptr);
  EXPECT_EQ(own_entries(env.data_home()), std::set<std::string>{"fr.praxalo.desktop"});
  EXPECT_TRUE(fs::is_directory(data_dir / "webview"));
  EXPECT_TRUE(fs::is_directory(env.cache_home() / "fr.praxalo.desktop"));
  EXPECT_FALSE(fs::exists(env.cache_home() / "praxalo"));

  // The same program under another name lists that profile.
  EXPECT_EQ(probe_storage(env, program_named(bin, PROBE_BIN, "praxalo-0.1.1"), "renamed"), R"([{"nom":"Dr Sonde"}])");
  EXPECT_EQ(own_entries(env.data_home()), std::set<std::string>{"fr.praxalo.desktop"});
  EXPECT_FALSE(fs::exists(env.cache_home() / "praxalo-0.1.1"));

  // Storage where earlier builds kept it (WebKit's default for a program called
  // praxalo: the same layout, beside the data directory) is moved in on the next start.
  fs::rename(data_dir / "webview", env.data_home() / "praxalo");
  EXPECT_EQ(probe_storage(env, bin / "praxalo-0.1.1", "moved"), R"([{"nom":"Dr Sonde"}])");
  EXPECT_EQ(own_entries(env.data_home()), std::set<std::string>{"fr.praxalo.desktop"});
  EXPECT_TRUE(fs::is_directory(data_dir / "webview"));
}

TEST(ShellStorage, RealProgramTakesOverSafelyAndKeepsEverythingInItsDataDirectory) {
  TempDir tmp;
  ProbeEnvironment env(tmp.path());
  const fs::path data_dir = env.data_home() / "fr.praxalo.desktop";
  const fs::path legacy = env.data_home() / "fr.praxalo.app";

  // A stale log of a deleted database, left in the data directory...
  make_marker_database(tmp.path() / "stale", "stale");
  {
    auto db = praxalo::db::open_database((tmp.path() / "stale").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(db->exec("UPDATE patients SET canonical_name = 'stale log'"));
    fs::create_directories(data_dir);
    fs::copy_file(tmp.path() / "stale" / "praxalo.sqlite-wal", data_dir / "praxalo.sqlite-wal");
  }
  // ...and a legacy installation whose attachments hold a FIFO.
  make_marker_database(legacy, "legacy");
  fs::create_directories(legacy / "attachments");
  std::ofstream(legacy / "attachments" / "receipt.pdf") << "%PDF";
  ASSERT_EQ(mkfifo((legacy / "attachments" / "pipe.pdf").c_str(), 0600), 0);

  const fs::path program = program_named(tmp.path() / "bin", PRAXALO_BIN, "praxalo-0.1.1");
  Child app({program.string()}, env.env(), tmp.path() / "out.log", tmp.path() / "err.log");
  ASSERT_TRUE(find_window("Praxalo", 180s)) << read_file(tmp.path() / "err.log");
  // The page reads its profiles at once: the web view's storage and cache appear.
  const fs::path cache_dir = env.cache_home() / "fr.praxalo.desktop";
  for (auto until = std::chrono::steady_clock::now() + 180s;
       !(fs::exists(data_dir / "webview") && fs::exists(cache_dir)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::is_directory(data_dir / "webview"));
  EXPECT_EQ(app.terminate(), 0) << read_file(tmp.path() / "err.log");

  EXPECT_EQ(marker_of(data_dir), "legacy");
  EXPECT_EQ(read_file(data_dir / "attachments" / "receipt.pdf"), "%PDF");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir / "attachments" / "pipe.pdf")));
  EXPECT_EQ(entries(env.data_home()), (std::set<std::string>{"fr.praxalo.app", "fr.praxalo.desktop"}));
  EXPECT_TRUE(fs::is_directory(cache_dir));
  EXPECT_FALSE(fs::exists(env.cache_home() / "praxalo-0.1.1"));
}
