// The real praxalo program under Xvfb: the window and its page, the database made at
// start-up, a clean close, the fatal start-up paths, and the page driven by the
// keyboard as a user would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <tuple>

#include "db/open_database.h"
#include "support/desktop_session.h"
#include "support/headless_process.h"
#include "support/report_rows.h"
#include "support/temp_dir.h"
#include "support/x_selection.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace praxalo::testing;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

int64_t scalar(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

int64_t user_version(const fs::path& db_path) { return scalar(db_path, "PRAGMA user_version"); }

void xdotool(const std::string& what) { run_capture("DISPLAY=" + Display::name + " xdotool " + what); }

void screenshot(const WindowInfo& window, const std::string& shot) {
  run_capture("DISPLAY=" + Display::name + " import -window " + window.id + " " + shot + " 2>/dev/null");
}

// A loaded machine can take minutes for what takes seconds otherwise: every wait on the
// program is for the condition the test needs, up to this deadline.
constexpr auto kSlow = 180s;

// The colour of one pixel of the window, as ImageMagick names it.
std::string pixel(const WindowInfo& window, const std::string& shot, int x, int y) {
  screenshot(window, shot);
  return run_capture("convert " + shot + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                     "}]' info: 2>/dev/null");
}

// The number of colours in the last shot of the window.
int colours(const std::string& shot) {
  std::string n = run_capture("identify -format %k " + shot + " 2>/dev/null");
  return n.empty() ? 0 : std::stoi(n);
}

// The page is ready once its login screen is drawn: its "Accéder aux données" button
// shows the page's blue. The last shot is left in `shot`.
bool wait_for_login_screen(const WindowInfo& window, const std::string& shot,
                           std::chrono::steady_clock::duration timeout = kSlow) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    int r = -1, g = -1, b = -1;
    if (std::sscanf(pixel(window, shot, 470, 356).c_str(), "srgb(%d,%d,%d)", &r, &g, &b) == 3 && r < 60 && b > 200)
      return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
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

  auto window = find_window("Praxalo", kSlow);
  ASSERT_TRUE(window) << read_file(tmp.path() / "err.log");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  // The compiled-in 32 × 32 icon is the window's icon.
  std::string icon = Display::run("xprop -id " + window->id + " _NET_WM_ICON 2>/dev/null");
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 80);

  // The page is painted: its login screen shows, and the window holds more than a blank
  // frame's colours. The last shot is kept beside the test for a look.
  const std::string shot = SHELL_SMOKE_SHOT;
  EXPECT_TRUE(wait_for_login_screen(*window, shot)) << "no login screen; see " << shot;
  EXPECT_GT(colours(shot), 8) << "the window shows a blank frame; see " << shot;

  fs::path db = data / "fr.praxalo.desktop" / "praxalo.sqlite";
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(user_version(db), praxalo::db::kSchemaVersion);

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  auto status = app.wait(kSlow);
  ASSERT_TRUE(status) << "praxalo did not close";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(tmp.path() / "err.log");
  // A clean close folds the write-ahead log back into the database.
  EXPECT_FALSE(fs::exists(data / "fr.praxalo.desktop" / "praxalo.sqlite-wal"));
  EXPECT_EQ(user_version(db), praxalo::db::kSchemaVersion);
}

TEST(ShellWindow, FatalStartUpPathsEndWith101) {
  TempDir tmp;
  {
    Child app({PRAXALO_BIN}, {{"DISPLAY", Display::name}}, tmp.path() / "out1", tmp.path() / "err1",
              {"HOME", "XDG_DATA_HOME"});
    auto status = app.wait(kSlow);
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
    auto status = app.wait(kSlow);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(read_file(tmp.path() / "err2").find("failed to open praxalo.sqlite: file is not a database\n"),
              std::string::npos)
        << read_file(tmp.path() / "err2");
  }
  {
    Child app({PRAXALO_BIN}, {{"DISPLAY", ":987654"}, {"XDG_DATA_HOME", tmp.path().string()}}, tmp.path() / "out3",
              tmp.path() / "err3");
    auto status = app.wait(kSlow);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(read_file(tmp.path() / "err3").find("error while running praxalo application: "), std::string::npos)
        << read_file(tmp.path() / "err3");
  }
}

TEST(ShellBridge, TransportAclDialogsAndLinkClicks) {
  TempDir tmp;
  ProbeEnvironment probe(tmp.path());
  // A French desktop: the system's texts come in French.
  auto env = probe.env();
  env["LC_ALL"] = "fr_FR.UTF-8";
  Child app({PROBE_BIN}, env, tmp.path() / "out.log", tmp.path() / "err.log");
  auto window = find_window("Praxalo", kSlow);
  ASSERT_TRUE(window) << read_file(tmp.path() / "err.log");

  auto first = probe.report("first", kSlow);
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
  // What the page shows behind its own words when no application takes SMS links.
  EXPECT_EQ(r["sms"]["err"],
            "Impossible de trouver l’application par défaut pour le protocole d’URI «\u00a0sms\u00a0» (os error 95)");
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
  // The report's own handler may finish before those of the links: they are waited for,
  // and looked at again at the end, when any late one has long arrived.
  const std::vector<std::string> opened_links = {"http://example.org/ctrl",         "https://example.org/area",
                                                 "https://example.org/blank?q=1+2", "https://example.org/svg",
                                                 "https://example.org/svg-xlink",   "https://example.org/upper"};
  auto links = [&] {
    std::vector<std::string> out;
    for (const auto& l : probe.lines())
      if (l.rfind("x-praxalo-probe:", 0) != 0) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       links().size() < opened_links.size() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(links(), opened_links);
  // The data: frame inside the page (another origin) reached nothing.
  for (const auto& l : probe.lines()) EXPECT_NE(l.rfind("x-praxalo-probe:iframe", 0), 0u) << l;

  // Closing the message box with its button prints nothing.
  const auto err_before = read_file(tmp.path() / "err.log").size();
  Display::run("xdotool mousemove " + std::to_string(box->x + box->width / 2) + " " +
               std::to_string(box->y + box->height - 20) + " click 1");
  bool box_closed = false;
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       !box_closed && std::chrono::steady_clock::now() < until;) {
    box_closed = !window_info("-id " + box->id);
    if (!box_closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(box_closed) << "the message box stayed open";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(tmp.path() / "err.log").substr(err_before), "");

  // Answer the save dialog with a path typed into its name field.
  fs::path target = tmp.path() / "export.csv";
  std::string dialog;
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       dialog.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& w : secondary_windows(window->id))
      if (w.width > 500) dialog = w.id;
    if (dialog.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dialog.empty()) << "no save dialog";
  const auto err_before_save = read_file(tmp.path() / "err.log").size();
  Display::run("xdotool windowfocus " + dialog + " sleep 0.3 key ctrl+a type '" + target.string() + "'");
  Display::run("xdotool key Return");
  auto saved = probe.report("save", kSlow);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], true) << saved->dump();
  EXPECT_EQ(read_file(target), "nom;montant\n");
  bool dialog_closed = false;
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       !dialog_closed && std::chrono::steady_clock::now() < until;) {
    dialog_closed = !window_info("-id " + dialog);
    if (!dialog_closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dialog_closed) << "the save dialog stayed open";

  // The update check reaches the updater, which goes through the environment's proxy, a
  // local port that refuses: the release host is never contacted from the tests.
  auto update = probe.report("update", kSlow);
  ASSERT_TRUE(update);
  ASSERT_TRUE((*update)["err"].is_string()) << update->dump();
  EXPECT_NE((*update)["err"].get<std::string>().find("127.0.0.1"), std::string::npos) << update->dump();

  // Closing the chooser with Return printed nothing, by the time the page has gone on
  // to the update check; and no link opened late.
  EXPECT_EQ(read_file(tmp.path() / "err.log").substr(err_before_save), "");
  EXPECT_EQ(links(), opened_links);
  EXPECT_EQ(app.terminate(), 0);
}

namespace {

// The real program started on a fresh data directory, or on one that `lay_out`
// has filled first.
struct DesktopRun {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path db = data / "fr.praxalo.desktop" / "praxalo.sqlite";
  std::optional<Child> app;
  explicit DesktopRun(const std::function<void(const fs::path& dir)>& lay_out = {},
                      const std::map<std::string, std::string>& more_env = {}) {
    if (lay_out) {
      fs::create_directories(db.parent_path());
      lay_out(db.parent_path());
    }
    std::map<std::string, std::string> env{{"DISPLAY", Display::name},
                                           {"HOME", tmp.str()},
                                           {"XDG_DATA_HOME", data.string()},
                                           {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}};
    env.insert(more_env.begin(), more_env.end());
    app.emplace(std::vector<std::string>{PRAXALO_BIN}, env, tmp.path() / "out.log", tmp.path() / "err.log");
  }
  std::string errors() const { return read_file(tmp.path() / "err.log"); }
  // Asks the program to close and gives its wait status, or nothing when it stays.
  std::optional<int> close() {
    if (kill(app->pid(), SIGTERM) != 0) return std::nullopt;
    return app->wait(kSlow);
  }
};

// Keys and text sent to the display as a user's keyboard would, one key at a time.
void keys(const std::string& names) { xdotool("key --delay 40 " + names); }
void type_text(const std::string& text) {
  run_capture("DISPLAY=" + Display::name + " xdotool type --delay 80 -- '" + text + "'");
}

// An expense of 3 March 2024 typed into the form with the focus on its label:
// the label, the amount, the date's segments (the same day and month, whatever
// their order), then past the category, the type and the recurrence to
// "Ajouter".
void enter_expense(const std::string& label, const std::string& amount) {
  type_text(label);
  keys("Tab");
  type_text(amount);
  keys("Tab");
  type_text("03");
  keys("Tab");
  type_text("03");
  keys("Tab");
  type_text("2024");
  keys("Tab Tab Tab Tab Return");
}

// The main screen shows once the PIN is derived: the sidebar's white replaces the
// login screen's grey backdrop.
bool wait_for_main_screen(const WindowInfo& window, const std::string& shot) {
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    std::string colour = pixel(window, shot, 125, 450);
    if (colour == "srgb(255,255,255)" || colour == "white") return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

struct StoredExpense {
  std::string label;
  int64_t amount_cents;
  std::string incurred_on;
  bool operator==(const StoredExpense&) const = default;
  friend void PrintTo(const StoredExpense& e, std::ostream* os) {
    *os << "{" << e.label << ", " << e.amount_cents << ", " << e.incurred_on << "}";
  }
};

std::vector<StoredExpense> stored_expenses(const fs::path& db_path) {
  std::vector<StoredExpense> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT label, amount_cents, incurred_on FROM expenses ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::vector<StoredExpense> wait_for_expenses(const fs::path& db_path, size_t count, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto rows = stored_expenses(db_path);
    if (rows.size() >= count || std::chrono::steady_clock::now() > until) return rows;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

// The expense form of the real window, driven from the keyboard alone: WebKitGTK's
// text field keeps every key of a French amount, and the amount stored is the one typed.
TEST(ShellWindow, ExpenseAmountsTypedInTheWindowAreStoredAsTyped) {
  DesktopRun run;
  auto window = find_window("Praxalo", kSlow);
  ASSERT_TRUE(window) << run.errors();
  // The last shot is kept beside the test for a look.
  const std::string shot = (fs::path(SHELL_SMOKE_SHOT).parent_path() / "shell_expense_form.png").string();
  ASSERT_TRUE(wait_for_login_screen(*window, shot)) << "no login screen; see " << shot;
  ASSERT_GT(colours(shot), 8);
  run_capture("DISPLAY=" + Display::name + " xdotool windowfocus --sync " + window->id);

  // The login screen opens on its profile select: past the PIN and "Accéder aux
  // données" to "+ Créer un nouveau profil", which puts the focus in the name field;
  // then the new profile's fields and "Créer la session".
  keys("Tab Tab Tab Return");
  type_text("Zoé");
  keys("Tab");
  type_text("1234");
  keys("Tab");
  type_text("zoe@example.fr");
  keys("Tab");
  type_text("0612345678");
  keys("Tab Tab Return");
  ASSERT_TRUE(wait_for_main_screen(*window, shot)) << "see " << shot;

  // The main screen opens on its first sidebar link; the third one opens "Export
  // Comptable"; from it, past the fourth link, the footer's three buttons and the
  // revenue basis, to the expense label.
  keys("Tab Tab Return");
  keys("Tab Tab Tab Tab Tab Tab");
  const std::vector<std::pair<std::string, int64_t>> amounts = {
      {"19,99", 1999}, {"19.99", 1999}, {"1 234,56", 123456}, {"1\u00a0234,56", 123456}, {"12,50 €", 1250},
  };
  const fs::path& db = run.db;
  std::vector<StoredExpense> expected;
  for (size_t i = 0; i < amounts.size(); ++i) {
    std::string label = "Charge " + std::to_string(i + 1);
    enter_expense(label, amounts[i].first);
    expected.push_back({label, amounts[i].second, "2024-03-03"});
    auto stored = wait_for_expenses(db, expected.size(), kSlow);
    if (stored != expected) screenshot(*window, shot);
    ASSERT_EQ(stored, expected) << "typed " << amounts[i].first << "; see " << shot;
    // The form empties itself once the expense is stored; then back from "Ajouter"
    // past the recurrence, the type, the category, the date's three segments and the
    // amount to the label.
    std::this_thread::sleep_for(500ms);
    keys("shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab");
  }

  // An amount with more decimals than cents is refused with the form's message box and
  // stores nothing.
  enter_expense("Charge refusée", "12,345");
  bool box = false;
  for (auto until = std::chrono::steady_clock::now() + kSlow; !box && std::chrono::steady_clock::now() < until;) {
    box = !secondary_windows(window->id).empty();
    if (!box) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(box) << "no message box for a refused amount";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stored_expenses(db), expected);

  auto status = run.close();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

namespace {

// Imports report rows into the database of a data directory through the
// headless server, before the program opens it: how a window test lays out held
// rows.
void import_rows(const fs::path& dir, const std::vector<nlohmann::json>& imports) {
  praxalo::testing::HeadlessProcess server(HEADLESS_BIN, dir.string());
  httplib::Client c("127.0.0.1", server.port);
  for (const auto& args : imports) {
    nlohmann::json body = {{"cmd", "import_pdf_report"}, {"args", args}};
    auto res = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server.token}}, body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
    ASSERT_NE(res->body.find("\"ok\""), std::string::npos) << res->body;
  }
}

nlohmann::json report(const std::string& file, char hash_digit,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [date, patient, honoraires] : rows)
    list.push_back(parsed_row({date, patient, "AMK 8", nullptr, honoraires, "3.44"}));
  return import_args(list, file_meta({file, "effectuees", nullptr, nullptr, nullptr, std::string(64, hash_digit)}));
}

// One known patient, then a near name and a conflicting amount: two rows held
// for the review.
void lay_out_two_held_rows(const fs::path& dir) {
  import_rows(dir,
              {report("a.pdf", 'a', {{"2024-03-01", "DUPONT Jean", "17.20"}}),
               report("b.pdf", 'b', {{"2024-03-02", "DUPOND Jean", "17.20"}, {"2024-03-01", "DUPONT Jean", "18.20"}})});
}

// Waits until a query on the database gives the expected number.
bool wait_for_scalar(const fs::path& db_path, const std::string& sql, int64_t expected, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (scalar(db_path, sql) == expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The page darkens behind an open overlay: the top of the content area, near
// white without one, turns grey.
bool overlay_shown(const std::string& window_id) {
  std::string px = run_capture("DISPLAY=" + Display::name + " import -window " + window_id +
                               " -crop 1x1+700+8 -depth 8 txt:- 2>/dev/null");
  auto open = px.find("(");
  return open != std::string::npos && std::stoi(px.substr(open + 1)) < 200;
}

bool wait_for_overlay(const std::string& window_id, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (overlay_shown(window_id)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The review, centred in the window, holds one row once it has been rebuilt after the
// first of two answers: its box is shorter, and its top edge of two rows is overlay grey.
bool wait_for_review_of_one_row(const std::string& window_id, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    std::string px = run_capture("DISPLAY=" + Display::name + " import -window " + window_id +
                                 " -crop 1x1+330+200 -depth 8 txt:- 2>/dev/null");
    auto open = px.find("(");
    if (open != std::string::npos && std::stoi(px.substr(open + 1)) < 200) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The started program's window once its page is painted, with the keyboard
// given to the page (a click on the empty bottom-left corner of the login
// screen).
std::optional<WindowInfo> page_with_keyboard(const fs::path& shot, std::chrono::seconds timeout = kSlow) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto window = find_window("Praxalo", timeout);
  if (!window || !wait_for_login_screen(*window, shot.string(), until - std::chrono::steady_clock::now()) ||
      colours(shot.string()) <= 8)
    return std::nullopt;
  xdotool("windowfocus --sync " + window->id + " mousemove --window " + window->id + " 20 780 click 1");
  return window;
}

// The keyboard path of the login screen to a new profile: "+ Créer un nouveau
// profil" is its fourth control and puts the focus in the name field, then the
// new profile's fields and "Créer la session".
void create_profile_by_keyboard() {
  xdotool("key Tab Tab Tab Tab Return sleep 0.5 type Florence");
  xdotool("key Tab type 1234");
  xdotool("key Tab type flo@example.fr");
  xdotool("key Tab type 0612345678");
  xdotool("key Tab Tab Return");
}

}  // namespace

// The review in WebKitGTK, driven by the keyboard only: focus moves into it
// when it opens, Escape leaves it open, Tab goes round its buttons and never
// behind it, and the profile kept in the page's storage opens again after a
// restart with Enter in the PIN field.
TEST(ShellPage, TheReviewHoldsTheKeyboardAndTheProfileSurvivesARestart) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path dir = data / "fr.praxalo.desktop";
  fs::path db = dir / "praxalo.sqlite";
  fs::create_directories(dir);
  lay_out_two_held_rows(dir);
  const std::string resolved = "SELECT COUNT(*) FROM pending_ambiguities WHERE status = 'resolved'";
  ASSERT_EQ(scalar(db, "SELECT COUNT(*) FROM pending_ambiguities WHERE status = 'pending'"), 2);
  const std::map<std::string, std::string> env = {{"DISPLAY", Display::name},
                                                  {"HOME", tmp.str()},
                                                  {"XDG_DATA_HOME", data.string()},
                                                  {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}};

  {
    Child app({PRAXALO_BIN}, env, tmp.path() / "out1.log", tmp.path() / "err1.log");
    auto window = page_with_keyboard(tmp.path() / "shot.png");
    ASSERT_TRUE(window) << read_file(tmp.path() / "err1.log");
    create_profile_by_keyboard();
    ASSERT_TRUE(wait_for_overlay(window->id, kSlow)) << "the review did not open";
    std::this_thread::sleep_for(500ms);

    // Four buttons: five Tabs from the review's box come back to the first one,
    // "Oui, c'est DUPONT Jean", whatever Escape was meant to do.
    xdotool("key Escape sleep 0.2 key Tab Tab Tab Tab Tab sleep 0.2 key Return");
    ASSERT_TRUE(wait_for_scalar(db, resolved, 1, kSlow)) << "Enter after the Tabs answered nothing";
    EXPECT_EQ(scalar(db,
                     "SELECT COUNT(*) FROM pending_ambiguities WHERE "
                     "status = 'resolved' AND "
                     "ambiguity_type = 'fuzzy_patient_match'"),
              1);
    EXPECT_EQ(scalar(db,
                     "SELECT COUNT(*) FROM patient_aliases WHERE "
                     "alias_normalized = 'DUPOND JEAN'"),
              1);
    // The rebuilt review has the conflict's two buttons: three Tabs, the first
    // again.
    ASSERT_TRUE(wait_for_review_of_one_row(window->id, kSlow)) << "the review was not rebuilt";
    xdotool("key Tab Tab Tab sleep 0.2 key Return");
    ASSERT_TRUE(wait_for_scalar(db, resolved, 2, kSlow)) << "the second answer did not land";
    EXPECT_EQ(scalar(db,
                     "SELECT honoraires_cents FROM actes WHERE acte_date = "
                     "'2024-03-01'"),
              1720);

    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait(kSlow));
  }

  // A new held row; after a restart the stored profile opens with Enter in its
  // PIN field.
  import_rows(dir, {report("c.pdf", 'c', {{"2024-03-05", "DUPONTT Jean", "17.20"}})});
  {
    Child app({PRAXALO_BIN}, env, tmp.path() / "out2.log", tmp.path() / "err2.log");
    auto window = page_with_keyboard(tmp.path() / "shot.png");
    ASSERT_TRUE(window) << read_file(tmp.path() / "err2.log");
    xdotool("key Tab Tab type 1234");
    xdotool("key Return");
    ASSERT_TRUE(wait_for_overlay(window->id, kSlow)) << "the stored profile did not open";
    std::this_thread::sleep_for(500ms);
    xdotool("key Tab Return");
    ASSERT_TRUE(wait_for_scalar(db, resolved, 3, kSlow)) << read_file(tmp.path() / "err2.log");
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait(kSlow));
  }
}

namespace {

// Where the page's focus ring lies in a shot of the window: the box around
// every pixel of the page's primary colour, which nothing else inside an
// overlay is drawn in (behind the overlay the page is darkened).
struct Ring {
  int left = 0, top = 0, right = -1, bottom = -1;
  int pixels = 0;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  // A whole ring around one button, not a speck nor two rings at once.
  bool around_a_button() const {
    return width() >= 40 && width() <= 600 && height() >= 20 && height() <= 120 && pixels >= width() + height();
  }
  // Wholly before the other in reading order: on a line above it, or on the same
  // line to its left.
  bool before(const Ring& o) const { return bottom < o.top || (right < o.left && top < o.bottom && o.top < bottom); }
  friend void PrintTo(const Ring& r, std::ostream* os) {
    *os << r.width() << "x" << r.height() << "+" << r.left << "+" << r.top << " (" << r.pixels << " px)";
  }
};

// The pixels of a PPM image of 8 bits per channel, as ImageMagick writes one; none
// (width 0) when the text is not one.
struct Pixels {
  int width = 0, height = 0;
  std::string ppm;
  size_t start = 0;
  explicit Pixels(std::string text) : ppm(std::move(text)) {
    std::istringstream head(ppm);
    std::string magic;
    int w = 0, h = 0, max = 0;
    head >> magic >> w >> h >> max;
    start = static_cast<size_t>(head.tellg()) + 1;
    if (magic == "P6" && max == 255 && w > 0 && h > 0 && ppm.size() >= start + static_cast<size_t>(w) * h * 3)
      width = w, height = h;
  }
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(ppm.data() + start + (static_cast<size_t>(y) * width + x) * 3);
  }
};

// A part of the window, in its pixels.
struct Region {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The window's pixels, or those of a part of it.
Pixels pixels_of(const std::string& window_id, std::optional<Region> crop = std::nullopt) {
  std::string part;
  if (crop)
    part = " -crop " + std::to_string(crop->right - crop->left + 1) + "x" +
           std::to_string(crop->bottom - crop->top + 1) + "+" + std::to_string(crop->left) + "+" +
           std::to_string(crop->top);
  return Pixels(Display::run("import -window " + window_id + part + " -depth 8 ppm:- 2>/dev/null"));
}

Ring focus_ring(const WindowInfo& window, const fs::path& keep_as) {
  screenshot(window, keep_as.string());
  Pixels shot(run_capture("convert " + keep_as.string() + " -depth 8 ppm:- 2>/dev/null"));
  Ring ring;
  if (!shot.width) return ring;
  ring.left = shot.width;
  ring.top = shot.height;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const auto* p = shot.at(x, y);
      // --color-primary, #007aff, with room for the edges' blending.
      if (p[0] > 60 || p[1] < 100 || p[1] > 145 || p[2] < 225) continue;
      ++ring.pixels;
      ring.left = std::min(ring.left, x);
      ring.top = std::min(ring.top, y);
      ring.right = std::max(ring.right, x);
      ring.bottom = std::max(ring.bottom, y);
    }
  return ring;
}

// Waits until the shot of the window satisfies `wanted` (or the timeout has
// passed) and gives the ring of the last shot.
Ring wait_for_ring(const WindowInfo& window, const fs::path& shot, const std::function<bool(const Ring&)>& wanted,
                   std::chrono::steady_clock::duration timeout = kSlow) {
  Ring ring = focus_ring(window, shot);
  for (auto until = std::chrono::steady_clock::now() + timeout;
       !wanted(ring) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    ring = focus_ring(window, shot);
  }
  return ring;
}

// One deadline for a whole test, below CTest's limit, shared by all its waits.
struct Deadline {
  std::chrono::steady_clock::time_point until;
  explicit Deadline(std::chrono::seconds total) : until(std::chrono::steady_clock::now() + total) {}
  std::chrono::seconds left() const {
    return std::max(0s, std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()));
  }
};

// The overlays, told apart by their white box, centred in the window: the review is
// wider than the two dialogs, and the reset dialog, with its field, taller than the
// undo one.
enum class Overlay { kNone, kReview, kUndo, kReset, kOther };

const char* name_of(Overlay o) {
  switch (o) {
    case Overlay::kNone:
      return "none";
    case Overlay::kReview:
      return "the review";
    case Overlay::kUndo:
      return "the undo dialog";
    case Overlay::kReset:
      return "the reset dialog";
    default:
      return "another overlay";
  }
}

// The box's size in a shot: the white run across its middle row, and down its left
// margin (inside the rounded corners); nothing when the page is not darkened.
struct Box {
  int width = 0, height = 0;
};
std::optional<Box> overlay_box(const std::string& window_id) {
  Pixels shot = pixels_of(window_id);
  if (shot.width < 701 || shot.height < 401) return std::nullopt;
  auto white = [&](int x, int y) {
    const auto* p = shot.at(x, y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  if (shot.at(700, 8)[0] >= 200) return std::nullopt;  // not darkened: no overlay
  int left = -1, right = -1;
  for (int x = 0; x < shot.width; ++x)
    if (white(x, 400)) {
      if (left < 0) left = x;
      right = x;
    }
  if (left < 0) return Box{};
  int top = -1, bottom = -1;
  for (int y = 0; y < shot.height; ++y)
    if (white(left + 10, y)) {
      if (top < 0) top = y;
      bottom = y;
    }
  return Box{right - left + 1, bottom - top + 1};
}

Overlay overlay_on_screen(const std::string& window_id) {
  auto box = overlay_box(window_id);
  if (!box) return Overlay::kNone;
  if (std::abs(box->width - 640) <= 8) return Overlay::kReview;
  if (std::abs(box->width - 440) <= 8) return box->height < 280 ? Overlay::kUndo : Overlay::kReset;
  return Overlay::kOther;
}

// Waits until this overlay, whole, is the one on screen (or none, for kNone).
bool wait_for_overlay_of(const std::string& window_id, Overlay wanted, const Deadline& deadline) {
  for (;;) {
    if (overlay_on_screen(window_id) == wanted) return true;
    if (deadline.left() == 0s) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// With the focus put on an overlay's box by a click into its margin (after
// which WebKit's own heuristics draw no ring for what the page's Tab handling
// focuses), `tabs` Tabs: after the last two the ring is drawn around one
// button, then around the next one, and no longer around the first. Gives the
// rings seen after each Tab.
std::vector<Ring> expect_ring_moves(const WindowInfo& window, const fs::path& dir, const std::string& overlay,
                                    int box_width, const Deadline& deadline, int tabs = 2) {
  SCOPED_TRACE(overlay);
  xdotool("mousemove --window " + window.id + " " + std::to_string(640 - box_width / 2 + 10) + " 400 click 1");
  EXPECT_EQ(wait_for_ring(
                window, dir / (overlay + "-box.png"), [](const Ring& r) { return r.pixels == 0; }, deadline.left())
                .pixels,
            0)
      << "a ring while the box itself is focused";
  // After each Tab the shot shows a ring past the one before (a field's focus
  // border counts as one), or the wait ends.
  std::vector<Ring> rings;
  for (int i = 1; i <= tabs; ++i) {
    keys("Tab");
    const Ring* before = rings.empty() ? nullptr : &rings.back();
    rings.push_back(wait_for_ring(
        window, dir / (overlay + "-tab" + std::to_string(i) + ".png"),
        [&](const Ring& r) { return r.around_a_button() && (!before || before->before(r)); }, deadline.left()));
  }
  const Ring& first = rings[tabs - 2];
  const Ring& next = rings[tabs - 1];
  EXPECT_TRUE(first.around_a_button()) << ::testing::PrintToString(first) << "; see " << dir;
  EXPECT_TRUE(next.around_a_button()) << ::testing::PrintToString(next) << "; see " << dir;
  EXPECT_TRUE(first.before(next)) << ::testing::PrintToString(first) << " then " << ::testing::PrintToString(next);
  return rings;
}

// Around the same button: the same box, give or take the edges' blending.
bool same_place(const Ring& a, const Ring& b) {
  return std::abs(a.left - b.left) <= 3 && std::abs(a.top - b.top) <= 3 && std::abs(a.right - b.right) <= 3 &&
         std::abs(a.bottom - b.bottom) <= 3;
}

}  // namespace

// The focus ring in WebKitGTK: in the review, the undo dialog and the reset
// dialog the focused button shows the page's ring whether the user or the
// page's Tab handling put the focus there, and it moves with each Tab.
TEST(ShellPage, TheFocusedButtonOfEveryOverlayShowsItsRing) {
  // Every wait below ends by this deadline, well within CTest's limit of 600 s.
  const Deadline deadline(480s);
  DesktopRun run(lay_out_two_held_rows);
  const fs::path& db = run.db;
  // The shots are kept beside the test for a look.
  const fs::path shots = fs::path(SHELL_SMOKE_SHOT).parent_path() / "shell_focus_ring";
  fs::create_directories(shots);
  auto window = page_with_keyboard(run.tmp.path() / "shot.png", deadline.left());
  ASSERT_TRUE(window) << run.errors();
  create_profile_by_keyboard();
  auto seen = [&] { return std::string("; on screen: ") + name_of(overlay_on_screen(window->id)); };
  ASSERT_TRUE(wait_for_overlay_of(window->id, Overlay::kReview, deadline)) << "the review did not open" << seen();

  // The review: from "Oui, c'est DUPONT Jean" to "Non, nouveau patient".
  auto rings = expect_ring_moves(*window, shots, "review", 640, deadline);
  // Answered from the keyboard: the first card's first button, once the ring is back
  // on it, then the conflict's "Garder l'ancienne valeur"; the review closes.
  const std::string resolved = "SELECT COUNT(*) FROM pending_ambiguities WHERE status = 'resolved'";
  keys("shift+Tab");
  Ring back = wait_for_ring(
      *window, shots / "review-back.png", [&](const Ring& r) { return same_place(r, rings[0]); }, deadline.left());
  ASSERT_TRUE(same_place(back, rings[0])) << ::testing::PrintToString(back) << " after shift+Tab";
  keys("Return");
  ASSERT_TRUE(wait_for_scalar(db, resolved, 1, deadline.left()));
  // The rebuilt review, of one row, puts the focus on its box: no ring until the next Tab.
  EXPECT_EQ(wait_for_ring(
                *window, shots / "review-rebuilt.png", [](const Ring& r) { return r.pixels == 0; }, deadline.left())
                .pixels,
            0);
  keys("Tab");
  Ring kept = wait_for_ring(
      *window, shots / "review-rebuilt-tab.png", [](const Ring& r) { return r.around_a_button(); }, deadline.left());
  ASSERT_TRUE(kept.around_a_button()) << ::testing::PrintToString(kept) << " after a Tab in the rebuilt review";
  keys("Return");
  ASSERT_TRUE(wait_for_scalar(db, resolved, 2, deadline.left()));
  ASSERT_TRUE(wait_for_overlay_of(window->id, Overlay::kNone, deadline)) << "the review stayed open" << seen();

  // The undo dialog: the focus came back to the first sidebar link, which had it
  // when the review opened; past the three other links and "Déconnexion": from
  // "Annuler" to "Oui, annuler cet import". Escape closes it and brings the focus
  // back to its opener.
  keys("Tab Tab Tab Tab Tab Return");
  ASSERT_TRUE(wait_for_overlay_of(window->id, Overlay::kUndo, deadline)) << "the undo dialog did not open" << seen();
  expect_ring_moves(*window, shots, "undo", 440, deadline);
  keys("Escape");
  ASSERT_TRUE(wait_for_overlay_of(window->id, Overlay::kNone, deadline)) << "the undo dialog stayed open" << seen();
  // The reset dialog, behind "Réinitialisation de la base": past its field,
  // from "Annuler" to "Réinitialiser".
  keys("Tab Return Tab Return");
  ASSERT_TRUE(wait_for_overlay_of(window->id, Overlay::kReset, deadline)) << "the reset dialog did not open" << seen();
  expect_ring_moves(*window, shots, "reset", 440, deadline, 3);
  keys("Escape");
  ASSERT_TRUE(wait_for_overlay_of(window->id, Overlay::kNone, deadline)) << "the reset dialog stayed open" << seen();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM import_batches"), 2);
  EXPECT_EQ(run.app->terminate(), 0);
}

namespace {

// A chooser is wider than this, a message box narrower, however many messages it holds.
constexpr int kChooserWidth = 800;

// The open dialogs of the window: the choosers, wider than a message box.
size_t choosers_open(const WindowInfo& window) {
  size_t n = 0;
  for (const auto& w : secondary_windows(window.id))
    if (w.width > kChooserWidth) ++n;
  return n;
}

// Waits until `count` choosers are open; gives the last chooser's id, or
// nothing after the timeout.
std::optional<std::string> wait_for_choosers(const WindowInfo& window, size_t count, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    std::vector<std::string> ids;
    for (const auto& w : secondary_windows(window.id))
      if (w.width > kChooserWidth) ids.push_back(w.id);
    if (ids.size() == count) return count == 0 ? std::string() : ids.back();
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Waits until at least `count` pixels of the region are of this colour (give or take
// the edges' blending).
bool wait_for_colour(const WindowInfo& window, const Region& r, std::array<int, 3> rgb, int count) {
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    Pixels part = pixels_of(window.id, r);
    int seen = 0;
    for (int y = 0; y < part.height; ++y)
      for (int x = 0; x < part.width; ++x) {
        const auto* p = part.at(x, y);
        seen += std::abs(p[0] - rgb[0]) <= 12 && std::abs(p[1] - rgb[1]) <= 12 && std::abs(p[2] - rgb[2]) <= 12;
      }
    if (seen >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Types a path into the chooser's location field, shown by Ctrl+L, and gives whether
// the field holds it. The field is typed into once it is drawn, and what it holds is
// read back through the selection: while the chooser loads its folder it can set the
// field again, and the keys typed before are lost; then the path is typed again.
bool type_into_location_field(const std::string& chooser, const std::string& path) {
  xdotool("windowfocus --sync " + chooser);
  const std::string before = pixels_of(chooser).ppm;
  keys("ctrl+l");
  const auto until = std::chrono::steady_clock::now() + kSlow;
  while (pixels_of(chooser).ppm == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  // Ctrl+L again would hide the field; a path typed where it is not opens it.
  while (std::chrono::steady_clock::now() < until) {
    keys("ctrl+a");
    type_text(path);
    keys("ctrl+a");
    if (primary_selection(Display::name, 10s) == path) {
      // Return on a selection in the field would only take it as a completion.
      keys("End");
      return true;
    }
  }
  return false;
}

}  // namespace

// The receipt chooser is not modal: with the keyboard back on the page, Return
// on "Joindre un justificatif" while the chooser waits opens no second one;
// once it is answered the button opens a chooser again, and a file picked there
// becomes the expense's receipt.
TEST(ShellPage, APressWhileTheReceiptChooserIsOpenOpensNoOther) {
  DesktopRun run;
  auto window = page_with_keyboard(run.tmp.path() / "shot.png");
  ASSERT_TRUE(window) << run.errors();
  create_profile_by_keyboard();
  ASSERT_TRUE(wait_for_main_screen(*window, (run.tmp.path() / "shot.png").string()));
  // "Export Comptable" from the first link, which has the focus; the expense label
  // past the fourth link, the footer's three buttons and the revenue basis; one
  // expense; then from "Ajouter" to its row's "Joindre un justificatif".
  keys("Tab Tab Return");
  keys("Tab Tab Tab Tab Tab Tab");
  enter_expense("Blouses", "42");
  ASSERT_EQ(wait_for_expenses(run.db, 1, kSlow).size(), 1u) << run.errors();
  // The table is drawn again once the expense is stored, with its row's red
  // "Supprimer"; then its "Joindre un justificatif" takes the web engine's own focus
  // ring (#5d9de9) with the next Tab.
  ASSERT_TRUE(wait_for_colour(*window, {1108, 568, 1207, 603}, {255, 59, 48}, 150))
      << "the expense's row was not drawn";
  keys("Tab");
  ASSERT_TRUE(wait_for_colour(*window, {900, 555, 1090, 615}, {93, 157, 233}, 200))
      << "the Tab did not reach the row's button";
  keys("Return");
  auto chooser = wait_for_choosers(*window, 1, kSlow);
  ASSERT_TRUE(chooser) << "no receipt chooser";

  // The keys of a user typing on: they reach the page, whose focused button
  // opens nothing more.
  xdotool("windowfocus --sync " + window->id);
  keys("Return space Return");
  size_t most = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    most = std::max(most, choosers_open(*window));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(most, 1u) << "more choosers opened";

  // Cancelled: nothing stored; the button opens a chooser again.
  xdotool("windowfocus --sync " + *chooser + " sleep 0.3 key Escape");
  ASSERT_TRUE(wait_for_choosers(*window, 0, kSlow)) << "the chooser stayed open";
  xdotool("windowfocus --sync " + window->id);
  keys("Return");
  chooser = wait_for_choosers(*window, 1, kSlow);
  ASSERT_TRUE(chooser) << "the button opened no chooser after the first one was answered";

  // The file typed into its location field becomes the receipt.
  fs::path receipt = run.tmp.path() / "blouses.pdf";
  std::ofstream(receipt) << "%PDF-1.4 blouses";
  ASSERT_TRUE(type_into_location_field(*chooser, receipt.string())) << "the location field never held the path";
  keys("Return");
  EXPECT_TRUE(wait_for_scalar(
      run.db, "SELECT COUNT(*) FROM expenses WHERE attachment_path LIKE '%/attachments/expense_%.pdf'", 1, kSlow))
      << run.errors();
  EXPECT_TRUE(wait_for_choosers(*window, 0, kSlow));

  auto status = run.close();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

namespace {

// A left click of the mouse at a point of the window's page.
void click_at(const WindowInfo& window, int x, int y) {
  xdotool("mousemove --window " + window.id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Where the controls of the main screen sit in the 1280 by 800 window.
constexpr int kNavX = 120, kNavAudit = 98, kNavPaiements = 142, kNavExport = 186;
constexpr int kPickerX = 765, kSeancesPickerY = 255, kRejetsPickerY = 196;
constexpr int kExportX = 446, kExportY = 774;

}  // namespace

// The import pickers are file inputs, whose chooser WebKitGTK opens itself: while
// the save dialog waits, a click on "Choisir des fichiers" or "Choisir un fichier"
// opens no chooser of its own; once the dialog is answered, the same click opens
// one.
TEST(ShellPage, AFilePickerClickedWhileTheSaveDialogIsOpenOpensNoOther) {
  // One unbilled session: the dashboard has a row to export.
  DesktopRun run([](const fs::path& dir) {
    import_rows(dir, {report("a.pdf", 'a', {{"2024-03-01", "DUPONT Jean", "17.20"}})});
  });
  auto window = page_with_keyboard(run.tmp.path() / "shot.png");
  ASSERT_TRUE(window) << run.errors();
  create_profile_by_keyboard();
  ASSERT_TRUE(wait_for_main_screen(*window, (run.tmp.path() / "shot.png").string()));
  click_at(*window, kNavX, kNavExport);
  click_at(*window, kExportX, kExportY);
  auto dialog = wait_for_choosers(*window, 1, kSlow);
  ASSERT_TRUE(dialog) << "no save dialog";

  // Back on the page, with the dialog moved off the window as a user would drag it
  // aside: the two boxes' pickers, each on its tab.
  xdotool("windowmove --sync " + *dialog + " 1300 0");
  xdotool("windowfocus --sync " + window->id);
  click_at(*window, kNavX, kNavAudit);
  click_at(*window, kPickerX, kSeancesPickerY);
  click_at(*window, kNavX, kNavPaiements);
  click_at(*window, kPickerX, kRejetsPickerY);

  // The save dialog cancelled, no chooser is left open: none came from the clicks.
  xdotool("windowfocus --sync " + *dialog + " sleep 0.3 key Escape");
  ASSERT_TRUE(wait_for_choosers(*window, 0, kSlow)) << "a picker opened a chooser while the save dialog waited";

  // With no dialog waiting, the same click opens the picker's chooser.
  xdotool("windowfocus --sync " + window->id);
  click_at(*window, kPickerX, kRejetsPickerY);
  auto chooser = wait_for_choosers(*window, 1, kSlow);
  ASSERT_TRUE(chooser) << "the picker opened no chooser once the dialog was answered";
  xdotool("windowfocus --sync " + *chooser + " sleep 0.3 key Escape");
  EXPECT_TRUE(wait_for_choosers(*window, 0, kSlow));
  EXPECT_EQ(run.app->terminate(), 0);
}

namespace {

// Where the PIN field of the login screen, and the "Retour" of the form that makes a
// profile, sit in the window.
constexpr int kPinX = 640, kPinY = 297;
constexpr int kRetourX = 640, kRetourY = 581;

// The window that has the keyboard (the X input focus), as a number.
unsigned long keyboard_window() {
  std::string id = Display::run("xdotool getwindowfocus 2>/dev/null");
  return id.empty() ? 0 : std::stoul(id);
}

// Waits until the window of this id has the keyboard.
bool wait_for_keyboard_in(const std::string& id, std::chrono::seconds timeout = kSlow) {
  const unsigned long wanted = std::stoul(id, nullptr, 16);
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (keyboard_window() == wanted) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The message boxes over the window: its other windows narrower than a chooser.
std::vector<WindowInfo> message_boxes(const WindowInfo& window) {
  std::vector<WindowInfo> out;
  for (const auto& w : secondary_windows(window.id))
    if (w.width < kChooserWidth) out.push_back(w);
  return out;
}

// Waits until a message box is open and has the keyboard; gives it, or nothing.
std::optional<WindowInfo> wait_for_box_with_keyboard(const WindowInfo& window) {
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    for (const auto& box : message_boxes(window))
      if (keyboard_window() == std::stoul(box.id, nullptr, 16)) return box;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Whether the message box that has the keyboard shows this text: Shift+Tab from its
// button puts the keyboard on its text, which GTK then selects whole. Gives the text
// last seen selected; the keyboard stays on the box.
// With `beginning`, a text that begins with `expected` will do.
std::string wait_for_text_of_box(const std::string& expected, bool beginning = false) {
  keys("shift+Tab");
  std::string seen;
  // The key reaches the box after a moment; until then the selection is another's.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    seen = primary_selection(Display::name, 10s).value_or("");
    if (beginning ? seen.rfind(expected, 0) == 0 : seen == expected) break;
    std::this_thread::sleep_for(200ms);
  }
  return seen;
}

// The started program's main screen, once a profile made from the keyboard has opened.
std::optional<WindowInfo> main_screen_of_a_new_profile(const std::string& shot) {
  auto window = page_with_keyboard(shot);
  if (!window) return std::nullopt;
  create_profile_by_keyboard();
  if (!wait_for_main_screen(*window, shot)) return std::nullopt;
  return window;
}

// A wrong PIN typed into the login screen's field after a click back on the window,
// as a user who does not read the box would, and sent with Return.
void try_pin(const WindowInfo& window, const std::string& pin) {
  xdotool("windowfocus --sync " + window.id);
  click_at(window, kPinX, kPinY);
  keys("ctrl+a");
  type_text(pin);
  keys("Return");
}

// Logs the open profile out: "Déconnexion", past the three other links of the
// sidebar, shows the form the profile was opened from; the making form's "Retour"
// leads to the login screen, with the profile chosen.
void log_out(const WindowInfo& window, const std::string& shot, bool from_the_making_form) {
  keys("Tab Tab Tab Tab Return");
  if (from_the_making_form) {
    ASSERT_TRUE(wait_for_colour(window, {600, 520, 680, 550}, {52, 199, 89}, 500)) << "Déconnexion did nothing";
    click_at(window, kRetourX, kRetourY);
  }
  ASSERT_TRUE(wait_for_login_screen(window, shot)) << "no login screen after Déconnexion";
}

// Waits until no message box is left over the window.
bool wait_for_no_box(const WindowInfo& window, std::chrono::seconds timeout = 30s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (message_boxes(window).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Where "+ Créer un nouveau profil" sits on the login screen.
constexpr int kCreateX = 640, kCreateY = 401;

}  // namespace

// The page's message box in the real window is modal to it: it stands over the window
// and takes the keyboard; while it is shown, a click or keys sent into the window change
// nothing on the page (the keys go to the box, whose Return closes it); Return or
// Escape closes it, and the keyboard goes back to the field it was taken from.
TEST(ShellWindow, TheMessageBoxIsModalAndGivesTheKeyboardBack) {
  DesktopRun run;
  const std::string shot = (run.tmp.path() / "shot.png").string();
  auto window = main_screen_of_a_new_profile(shot);
  ASSERT_TRUE(window) << run.errors();
  ASSERT_NO_FATAL_FAILURE(log_out(*window, shot, true));

  try_pin(*window, "0000");
  ASSERT_TRUE(wait_for_box_with_keyboard(*window)) << "no box took the keyboard after a wrong PIN";
  EXPECT_EQ(wait_for_text_of_box("Code PIN incorrect."), "Code PIN incorrect.");
  // A user who has not read it goes back to the window, clicks "+ Créer un nouveau
  // profil", and types the right PIN with Return.
  xdotool("windowfocus --sync " + window->id);
  click_at(*window, kCreateX, kCreateY);
  keys("ctrl+a");
  type_text("1234");
  keys("Return");
  // The Return went to the box and closed it; the keyboard is back on the page.
  EXPECT_TRUE(wait_for_no_box(*window)) << "the box stayed open over the page";
  ASSERT_TRUE(wait_for_keyboard_in(window->id)) << "the keyboard did not come back to the window";
  // Neither the click nor the PIN reached the page: the PIN field has the keyboard
  // and still holds the wrong PIN, which Return sends again.
  keys("Return");
  ASSERT_TRUE(wait_for_box_with_keyboard(*window)) << "Return in the PIN field showed no box";
  EXPECT_EQ(message_boxes(*window).size(), 1u) << "message boxes piled up";
  EXPECT_EQ(wait_for_text_of_box("Code PIN incorrect."), "Code PIN incorrect.");
  // Escape closes it; the right PIN typed into the field opens the profile.
  keys("Escape");
  EXPECT_TRUE(wait_for_no_box(*window)) << "Escape left the box open";
  ASSERT_TRUE(wait_for_keyboard_in(window->id)) << "the keyboard did not come back to the window";
  keys("ctrl+a");
  type_text("1234");
  keys("Return");
  ASSERT_TRUE(wait_for_main_screen(*window, shot)) << "the PIN typed after the box went elsewhere";
  EXPECT_TRUE(message_boxes(*window).empty());
  EXPECT_EQ(run.app->terminate(), 0);
}

// The statement chooser of the import screen: its input accepts ".pdf", and the chooser
// has that filter chosen. Its location field completes a folder's files as the filter
// lets them through: of a statement and a note of the same name, the statement alone,
// whatever the case of its extension.
TEST(ShellPage, TheStatementChooserOffersPdfFiles) {
  DesktopRun run;
  const std::string shot = (run.tmp.path() / "shot.png").string();
  auto window = main_screen_of_a_new_profile(shot);
  ASSERT_TRUE(window) << run.errors();
  fs::path folder = run.tmp.path() / "releves";
  fs::create_directories(folder);
  std::ofstream(folder / "releve-mars.PDF") << "%PDF-1.4 mars";
  std::ofstream(folder / "releve-mars.txt") << "notes";

  click_at(*window, kNavX, kNavAudit);
  click_at(*window, kPickerX, kSeancesPickerY);
  auto chooser = wait_for_choosers(*window, 1, kSlow);
  ASSERT_TRUE(chooser) << "no statement chooser";
  xdotool("windowfocus --sync " + *chooser);
  const std::string before = pixels_of(*chooser).ppm;
  keys("ctrl+l");
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       pixels_of(*chooser).ppm == before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  // The folder typed, the field adds what the filter lets through and selects it: the
  // whole name when one file is left, the part the two names share when both are.
  const std::string wanted = "releve-mars.PDF";
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       seen != wanted && std::chrono::steady_clock::now() < until;) {
    keys("ctrl+a");
    type_text(folder.string() + "/");
    for (auto typed = std::chrono::steady_clock::now() + 10s;
         seen != wanted && std::chrono::steady_clock::now() < typed;) {
      std::this_thread::sleep_for(200ms);
      seen = primary_selection(Display::name, 10s).value_or("");
    }
  }
  EXPECT_EQ(seen, wanted) << "the chooser did not offer the statement alone";
  // Cancelled: the first Escape may only end the field's completion.
  bool closed = false;
  for (int i = 0; i < 3 && !closed; ++i) {
    keys("Escape");
    closed = wait_for_choosers(*window, 0, 20s).has_value();
  }
  EXPECT_TRUE(closed) << "the chooser stayed open";
  EXPECT_EQ(run.app->terminate(), 0);
}

// Two messages that the page shows one after the other, with no key between them,
// are in the one box: at login, the weekly reminder's notice, then the error of its SMS
// hand-over (no application of the test's desktop takes SMS links).
TEST(ShellWindow, MessagesShownTogetherShareTheOneBox) {
  // One unbilled session: the reminder has a patient to list.
  DesktopRun run([](const fs::path& dir) {
    import_rows(dir, {report("a.pdf", 'a', {{"2024-03-01", "DUPONT Jean", "17.20"}})});
  });
  // The last shot is kept beside the test for a look.
  const std::string shot = (fs::path(SHELL_SMOKE_SHOT).parent_path() / "shell_two_messages.png").string();
  auto window = main_screen_of_a_new_profile(shot);
  ASSERT_TRUE(window) << run.errors();
  // "Réglages", the fourth link of the sidebar; past "Déconnexion", the footer's two
  // buttons, "Rechercher une mise à jour" and the reminder's box to its day, today's
  // (typed as its name); past the number to the phone.
  const char* const days[] = {"Dimanche", "Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  keys("Tab Tab Tab Return");
  keys("Tab Tab Tab Tab Tab Tab");
  type_text(days[local.tm_wday]);
  keys("Tab Tab");
  type_text("0612345678");
  // Back past the number and the day to the reminder's box, which turns it on and
  // keeps the settings; then back past the update button, the footer, "Déconnexion"
  // and three links to the first one.
  keys("shift+Tab shift+Tab shift+Tab space");
  keys("shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab");
  ASSERT_NO_FATAL_FAILURE(log_out(*window, shot, true));

  try_pin(*window, "1234");
  ASSERT_TRUE(wait_for_box_with_keyboard(*window)) << "no box at login; see " << (screenshot(*window, shot), shot);
  const std::string both =
      "Votre rappel hebdomadaire des dossiers prioritaires est prêt — vérifiez le SMS qui va s'ouvrir avant de "
      "l'envoyer.\n\nErreur lors de la préparation du rappel : ";
  EXPECT_EQ(wait_for_text_of_box(both, true).substr(0, both.size()), both);
  EXPECT_EQ(message_boxes(*window).size(), 1u) << "message boxes piled up";
  keys("Escape");
  EXPECT_TRUE(wait_for_no_box(*window)) << "Escape left the box open";
  EXPECT_TRUE(wait_for_keyboard_in(window->id)) << "the keyboard did not come back to the window";
  EXPECT_EQ(run.app->terminate(), 0);
}

namespace {

// A screen of its own for a test, of the window's own size (1280 by 800) and with no
// window manager, in place of the suite's larger one while the object lives.
class WindowSizedScreen {
 public:
  WindowSizedScreen() : saved_(Display::name) {
    if (started()) Display::name = server_.display();
  }
  ~WindowSizedScreen() { Display::name = saved_; }
  WindowSizedScreen(const WindowSizedScreen&) = delete;
  WindowSizedScreen& operator=(const WindowSizedScreen&) = delete;
  bool started() const { return !server_.display().empty(); }
  static constexpr int kWidth = 1280, kHeight = 800;

 private:
  XvfbServer server_{"1280x800x24"};
  std::string saved_;
};

// The n-th chooser (from 1) that the chooser probe saw shown, once it has been.
std::optional<nlohmann::json> chooser_report(const fs::path& file, size_t n) {
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(file);
    size_t seen = 0;
    for (std::string line; std::getline(in, line);)
      if (++seen == n) return nlohmann::json::parse(line);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// With one chooser open: it lies inside the screen and has the keyboard; Escape
// closes it, and the keyboard goes back to the window.
void expect_chooser_fits_and_takes_the_keyboard(const WindowInfo& window, const std::string& what) {
  SCOPED_TRACE(what);
  auto id = wait_for_choosers(window, 1, kSlow);
  ASSERT_TRUE(id) << "no chooser opened";
  const bool keyboard = wait_for_keyboard_in(*id, 30s);
  EXPECT_TRUE(keyboard) << "the chooser did not take the keyboard";
  auto at = window_info("-id " + *id);
  ASSERT_TRUE(at);
  EXPECT_GE(at->x, 0);
  EXPECT_GE(at->y, 0);
  EXPECT_LE(at->x + at->width, WindowSizedScreen::kWidth);
  EXPECT_LE(at->y + at->height, WindowSizedScreen::kHeight);
  // As the user would, with no keyboard in the chooser: a click on it first.
  if (!keyboard) xdotool("windowfocus --sync " + *id);
  keys("Escape");
  ASSERT_TRUE(wait_for_choosers(window, 0, kSlow)) << "Escape left the chooser open";
  EXPECT_TRUE(wait_for_keyboard_in(window.id, 30s)) << "the keyboard did not come back to the window";
  xdotool("windowfocus --sync " + window.id);
}

// What a filter of a chooser lets through, of the names that the probe tries.
nlohmann::json filter(const std::string& name, const std::vector<std::string>& passes) {
  return {{"name", name}, {"passes", passes}};
}

}  // namespace

// The choosers on a screen of the window's size with no window manager: each opens
// inside the screen and takes the keyboard, which comes back to the window when it
// closes. The receipt and statement choosers offer their own filter, chosen, then
// "Tous les fichiers"; the save dialog its one "CSV".
TEST(ShellPage, TheChoosersFitTheScreenTakeTheKeyboardAndOfferEveryFile) {
  WindowSizedScreen screen;
  ASSERT_TRUE(screen.started()) << "Xvfb did not start";
  TempDir probe;
  const fs::path seen_file = probe.path() / "choosers.jsonl";
  // One unbilled session: the dashboard has a row to export.
  DesktopRun run(
      [](const fs::path& dir) {
        import_rows(dir, {report("a.pdf", 'a', {{"2024-03-01", "DUPONT Jean", "17.20"}})});
      },
      {{"GTK_MODULES", CHOOSER_PROBE}, {"PRAXALO_CHOOSER_REPORT", seen_file.string()}});
  const std::string shot = (run.tmp.path() / "shot.png").string();
  auto window = main_screen_of_a_new_profile(shot);
  ASSERT_TRUE(window) << run.errors();
  const std::vector<std::string> every_name = {"releve.pdf", "releve.PDF", "notes.txt",  "photo.png",     "photo.JPG",
                                               "scan.jpeg",  "scan.HEIC",  "export.csv", "sans-extension"};

  // The save dialog of the export.
  click_at(*window, kNavX, kNavExport);
  click_at(*window, kExportX, kExportY);
  expect_chooser_fits_and_takes_the_keyboard(*window, "the save dialog");
  auto seen = chooser_report(seen_file, 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["filters"], nlohmann::json::array({filter("CSV", {"export.csv"})}));
  EXPECT_EQ((*seen)["chosen"], "CSV");

  // The receipt chooser: from the "Export Comptable" link to the expense label, past
  // the fourth link, the footer's three buttons and the revenue basis; one expense;
  // then its row's "Joindre un justificatif".
  click_at(*window, kNavX, kNavExport);
  keys("Tab Tab Tab Tab Tab Tab");
  enter_expense("Blouses", "42");
  ASSERT_EQ(wait_for_expenses(run.db, 1, kSlow).size(), 1u) << run.errors();
  ASSERT_TRUE(wait_for_colour(*window, {1108, 568, 1207, 603}, {255, 59, 48}, 150))
      << "the expense's row was not drawn";
  keys("Tab Return");
  expect_chooser_fits_and_takes_the_keyboard(*window, "the receipt chooser");
  seen = chooser_report(seen_file, 2);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["filters"], nlohmann::json::array({filter("Justificatif", {"releve.pdf", "releve.PDF", "photo.png",
                                                                               "photo.JPG", "scan.jpeg", "scan.HEIC"}),
                                                       filter("Tous les fichiers", every_name)}));
  EXPECT_EQ((*seen)["chosen"], "Justificatif");

  // The statement chooser of the import screen.
  click_at(*window, kNavX, kNavAudit);
  click_at(*window, kPickerX, kSeancesPickerY);
  expect_chooser_fits_and_takes_the_keyboard(*window, "the statement chooser");
  seen = chooser_report(seen_file, 3);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["filters"], nlohmann::json::array({filter("PDF", {"releve.pdf", "releve.PDF"}),
                                                       filter("Tous les fichiers", every_name)}));
  EXPECT_EQ((*seen)["chosen"], "PDF");
  EXPECT_EQ(run.app->terminate(), 0);
}
