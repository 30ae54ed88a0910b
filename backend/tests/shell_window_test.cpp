// The real praxalo program under Xvfb: the window and its page, the database made at
// start-up, a clean close, and the fatal start-up paths.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace praxalo::testing;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

int64_t user_version(const fs::path& db_path) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

}  // namespace

TEST(ShellWindow, ShowsThePageMakesTheDatabaseAndClosesCleanly) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  Child app({PRAXALO_BIN},
            {{"DISPLAY", Display::name},
             {"HOME", tmp.str()},
             {"XDG_DATA_HOME", data.string()},
             {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}},
            tmp.path() / "out.log", tmp.path() / "err.log");
  ASSERT_GT(app.pid(), 0);

  auto window = find_window("Praxalo", 30s);
  ASSERT_TRUE(window) << read_file(tmp.path() / "err.log");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  // The compiled-in 32 × 32 icon is the window's icon.
  std::string icon = Display::run("xprop -id " + window->id + " _NET_WM_ICON 2>/dev/null");
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 80);

  // The page is painted: the window holds more than one colour. The last shot is kept
  // beside the test for a look.
  const std::string shot = SHELL_SMOKE_SHOT;
  int colours = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    Display::run("import -window " + window->id + " " + shot + " 2>/dev/null");
    std::string n = run_capture("identify -format %k " + shot + " 2>/dev/null");
    colours = n.empty() ? 0 : std::stoi(n);
    if (colours > 8) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(colours, 8) << "the window shows a blank frame; see " << shot;

  fs::path db = data / "fr.praxalo.desktop" / "praxalo.sqlite";
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(user_version(db), 4);

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  auto status = app.wait(15s);
  ASSERT_TRUE(status) << "praxalo did not close";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(tmp.path() / "err.log");
  // A clean close folds the write-ahead log back into the database.
  EXPECT_FALSE(fs::exists(data / "fr.praxalo.desktop" / "praxalo.sqlite-wal"));
  EXPECT_EQ(user_version(db), 4);
}

TEST(ShellWindow, FatalStartUpPathsEndWith101) {
  TempDir tmp;
  {
    Child app({PRAXALO_BIN}, {{"DISPLAY", Display::name}}, tmp.path() / "out1", tmp.path() / "err1",
              {"HOME", "XDG_DATA_HOME"});
    auto status = app.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(read_file(tmp.path() / "err1").find("could not resolve app data dir: unknown path\n"), std::string::npos)
        << read_file(tmp.path() / "err1");
  }
  {
    fs::path dir = tmp.path() / "data" / "fr.praxalo.desktop";
    fs::create_directories(dir);
    std::ofstream(dir / "praxalo.sqlite") << std::string(4096, 'x');
    Child app({PRAXALO_BIN}, {{"DISPLAY", Display::name}, {"XDG_DATA_HOME", (tmp.path() / "data").string()}},
              tmp.path() / "out2", tmp.path() / "err2");
    auto status = app.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(read_file(tmp.path() / "err2").find("failed to open praxalo.sqlite: file is not a database\n"),
              std::string::npos)
        << read_file(tmp.path() / "err2");
  }
  {
    Child app({PRAXALO_BIN}, {{"DISPLAY", ":987654"}, {"XDG_DATA_HOME", tmp.path().string()}}, tmp.path() / "out3",
              tmp.path() / "err3");
    auto status = app.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(read_file(tmp.path() / "err3").find("error while running praxalo application: "), std::string::npos)
        << read_file(tmp.path() / "err3");
  }
}

TEST(ShellBridge, TransportAclDialogsAndLinkClicks) {
  TempDir tmp;
  ProbeEnvironment probe(tmp.path());
  Child app({PROBE_BIN}, probe.env(), tmp.path() / "out.log", tmp.path() / "err.log");
  auto window = find_window("Praxalo", 30s);
  ASSERT_TRUE(window) << read_file(tmp.path() / "err.log");

  auto first = probe.report("first", 30s);
  ASSERT_TRUE(first) << read_file(tmp.path() / "err.log");
  const auto& r = *first;
  EXPECT_EQ(r["handlerHidden"], true);  // only the window's relay reaches the backend
  EXPECT_EQ(r["secure"], true);         // the page's scheme is a secure context: crypto.subtle exists
  EXPECT_EQ(r["version"]["ok"], "0.1.1");
  EXPECT_EQ(r["appVersion"], "0.1.1");
  EXPECT_EQ(r["notFound"]["err"], "Command open_external_ur not found");
  EXPECT_EQ(r["errorType"], "string");  // rejections carry the plain text
  EXPECT_EQ(r["badArg"]["err"],
            "invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(r["missingKey"]["err"],
            "invalid args `expenseId` for command `open_expense_attachment`: command open_expense_attachment missing "
            "required key expenseId");
  EXPECT_EQ(r["bytes"]["err"],
            "invalid args `url` for command `open_external_url`: command open_external_url expected a value for key "
            "url but the IPC call used a bytes payload");
  EXPECT_EQ(r["acl"]["err"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(r["scope"]["err"], "Not allowed to open url file:///etc/passwd");
  // The save dialog is open and the loop still serves commands.
  EXPECT_EQ(r["whileDialog"]["ok"], "Praxalo");
  // alert returned (the report came after it) while its box is still open: nobody
  // has closed it.
  std::optional<WindowInfo> box;
  for (const auto& w : secondary_windows(window->id))
    if (w.width < 500) box = w;
  ASSERT_TRUE(box) << "no message box";

  // The link clicks: the new-window links (target "_blank" in any ASCII case, an
  // area of an image map, SVG links) and the Ctrl-clicked http link reached the
  // system; the sms link, the links whose click the page handled (on the link or in a
  // document listener) and a target that is "_blank" only after Unicode case folding
  // did not. Each opening starts a handler process, so the order may vary.
  std::vector<std::string> links;
  for (const auto& l : probe.lines())
    if (l.rfind("x-praxalo-probe:", 0) != 0) links.push_back(l);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"http://example.org/ctrl", "https://example.org/area",
                                             "https://example.org/blank?q=1+2", "https://example.org/svg",
                                             "https://example.org/svg-xlink", "https://example.org/upper"}));
  // The data: frame inside the page (another origin) reached nothing.
  for (const auto& l : probe.lines()) EXPECT_NE(l.rfind("x-praxalo-probe:iframe", 0), 0u) << l;

  // Closing the message box with its button prints nothing.
  const auto err_before = read_file(tmp.path() / "err.log").size();
  Display::run("xdotool mousemove " + std::to_string(box->x + box->width / 2) + " " +
               std::to_string(box->y + box->height - 20) + " click 1");
  bool box_closed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !box_closed && std::chrono::steady_clock::now() < until;) {
    box_closed = !window_info("-id " + box->id);
    if (!box_closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(box_closed) << "the message box stayed open";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(tmp.path() / "err.log").substr(err_before), "");

  // Answer the save dialog with a path typed into its name field.
  fs::path target = tmp.path() / "export.csv";
  std::string dialog;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       dialog.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& w : secondary_windows(window->id))
      if (w.width > 500) dialog = w.id;
    if (dialog.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dialog.empty()) << "no save dialog";
  Display::run("xdotool windowfocus " + dialog + " sleep 0.3 key ctrl+a type '" + target.string() + "'");
  Display::run("xdotool key Return");
  auto saved = probe.report("save", 20s);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], true) << saved->dump();
  EXPECT_EQ(read_file(target), "nom;montant\n");

  // The update check reaches the updater: the release host cannot be reached here.
  auto update = probe.report("update", 60s);
  ASSERT_TRUE(update);
  ASSERT_TRUE((*update)["err"].is_string()) << update->dump();
  EXPECT_FALSE((*update)["err"].get<std::string>().empty());

  EXPECT_EQ(app.terminate(), 0);
}
