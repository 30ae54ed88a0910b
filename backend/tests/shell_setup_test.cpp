// The setup step: data directory resolution, the legacy takeover, and the fatal
// start-up paths with their messages and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/setup.h"
#include "db/open_database.h"
#include "support/bridge_support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace praxalo;
using namespace praxalo::app;

namespace {

using praxalo::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real database file at version 4 holding one marker row.
void make_database(const fs::path& dir, const std::string& marker) {
  auto db = db::open_database(dir.string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO patients(canonical_name, normalized_name, created_at) VALUES ('" + marker + "', '" +
                       marker + "', 'now')"));
  // Fold the write-ahead log into the file so the file alone carries the row.
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

std::string marker_of(const fs::path& dir) {
  auto db = db::open_database(dir.string());
  if (!db) return "open failed: " + db.error();
  auto st = db->prepare("SELECT canonical_name FROM patients ORDER BY id LIMIT 1");
  if (!st) return "prepare failed";
  auto row = st->step();
  if (!row || !*row) return "";
  return st->text(0);
}

}  // namespace

TEST(ShellDataDir, FollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: unresolvable
  };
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

class ShellTakeover : public ::testing::Test {
 protected:
  fs::path data() const { return tmp.path() / "fr.praxalo.desktop"; }
  fs::path first() const { return tmp.path() / "fr.praxalo.app"; }
  fs::path second() const { return tmp.path() / "com.orlend.shell-app"; }
  TempDir tmp;
};

TEST_F(ShellTakeover, NoLegacyCopiesNothingAndSetupCreatesVersion4) {
  praxalo::testing::RecordingHandle handle(data());
  auto state = setup_app(handle);
  ASSERT_TRUE(state);
  EXPECT_FALSE(fs::exists(data() / "attachments"));
  auto db = db::open_database(data().string());
  ASSERT_TRUE(db);
  EXPECT_EQ(*db::read_user_version(*db), 4);
  EXPECT_EQ(marker_of(data()), "");
}

TEST_F(ShellTakeover, ExistingDatabaseKeepsLegacyAway) {
  make_database(data(), "current");
  make_database(first(), "legacy");
  legacy_takeover(data());
  EXPECT_EQ(marker_of(data()), "current");
}

TEST_F(ShellTakeover, BothLegaciesOnlyTheFirstIsCopied) {
  make_database(first(), "first");
  make_database(second(), "second");
  write(first() / "attachments" / "a.pdf", "A");
  write(second() / "attachments" / "b.pdf", "B");
  legacy_takeover(data());
  EXPECT_EQ(marker_of(data()), "first");
  EXPECT_TRUE(fs::exists(data() / "attachments" / "a.pdf"));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "b.pdf"));
}

TEST_F(ShellTakeover, FirstWithoutDatabaseFallsBackToSecond) {
  write(first() / "attachments" / "stray.pdf", "x");
  make_database(second(), "second");
  legacy_takeover(data());
  EXPECT_EQ(marker_of(data()), "second");
  EXPECT_FALSE(fs::exists(data() / "attachments" / "stray.pdf"));
}

TEST_F(ShellTakeover, DatabaseWithoutCompanionsIsCopiedAloneAndOpens) {
  make_database(first(), "alone");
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
  make_database(first(), "with-wal");
  write(first() / "praxalo.sqlite-wal", "");  // an empty log is a valid companion
  write(first() / "praxalo.sqlite-shm", std::string(32768, '\0'));
  legacy_takeover(data());
  EXPECT_EQ(read(data() / "praxalo.sqlite"), read(first() / "praxalo.sqlite"));
  EXPECT_TRUE(fs::exists(data() / "praxalo.sqlite-wal"));
  EXPECT_EQ(fs::file_size(data() / "praxalo.sqlite-shm"), 32768u);
}

TEST_F(ShellTakeover, AttachmentsAreFlatAndOverwriteAndLegacyStaysUnchanged) {
  make_database(first(), "legacy");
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
  make_database(first(), "legacy");
  write(tmp.path() / "blocker", "a file where a folder should be");
  fs::path dir = tmp.path() / "blocker" / "fr.praxalo.desktop";
  legacy_takeover(dir);  // its parent is a file: nothing to copy from, nothing happens
  praxalo::testing::RecordingHandle handle(dir);
  EXPECT_EXIT(setup_app(handle), ::testing::ExitedWithCode(101), "^failed to open praxalo.sqlite: ");
}

TEST(ShellFatal, UnresolvableDataDirEndsWith101) {
  praxalo::testing::RecordingHandle handle(fail("unknown path"));
  EXPECT_EXIT(setup_app(handle), ::testing::ExitedWithCode(101), "^could not resolve app data dir: unknown path\n");
}

TEST(ShellFatal, DatabaseThatCannotBeOpenedEndsWith101) {
  TempDir tmp;
  fs::path dir = tmp.path() / "fr.praxalo.desktop";
  write(dir / "praxalo.sqlite", std::string(4096, 'x'));  // not a database
  praxalo::testing::RecordingHandle handle(dir);
  EXPECT_EXIT(setup_app(handle), ::testing::ExitedWithCode(101),
              "^failed to open praxalo.sqlite: file is not a database\n");
}

TEST(ShellFiles, ReceiptNameKeepsExtensionCaseOrFallsBackToBin) {
  struct Case {
    std::string picked, expected;
  };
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
  EXPECT_EQ(receipt_file_name(-3, 0, "a.png"), "expense_-3_0.png");
}

TEST(ShellFiles, LossyPathTextReplacesInvalidBytes) {
  EXPECT_EQ(lossy_path_text("/a/\xc3\xa9t\xc3\xa9"), "/a/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(lossy_path_text("/a/b\xff.pdf"), "/a/b\xef\xbf\xbd.pdf");
  EXPECT_EQ(lossy_path_text("/a/\xed\xa0\x80x"), "/a/\xef\xbf\xbdx");  // an encoded surrogate
}

TEST(ShellFiles, CopyAndWriteReportOsErrors) {
  TempDir tmp;
  auto r = copy_regular_file(tmp.path() / "missing", tmp.path() / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  fs::create_directory(tmp.path() / "dir");
  r = copy_regular_file(tmp.path() / "dir", tmp.path() / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  r = write_file(tmp.path() / "nowhere" / "x.csv", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}
