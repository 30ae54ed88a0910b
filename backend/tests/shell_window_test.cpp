// The real praxalo program under Xvfb: the window and its page, the database made at
// start-up, a clean close, the fatal start-up paths, and the page driven by the
// keyboard as a user would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <tuple>

#include "support/desktop_session.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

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
bool wait_for_login_screen(const WindowInfo& window, const std::string& shot) {
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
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
  EXPECT_EQ(user_version(db), 4);

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  auto status = app.wait(kSlow);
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
  Child app({PROBE_BIN}, probe.env(), tmp.path() / "out.log", tmp.path() / "err.log");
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
  // to the update check.
  EXPECT_EQ(read_file(tmp.path() / "err.log").substr(err_before_save), "");
  EXPECT_EQ(app.terminate(), 0);
}

namespace {

// The real program started on a fresh data directory.
struct DesktopRun {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path db = data / "fr.praxalo.desktop" / "praxalo.sqlite";
  Child app{{PRAXALO_BIN},
            {{"DISPLAY", Display::name},
             {"HOME", tmp.str()},
             {"XDG_DATA_HOME", data.string()},
             {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}},
            tmp.path() / "out.log",
            tmp.path() / "err.log"};
  std::string errors() const { return read_file(tmp.path() / "err.log"); }
  // Asks the program to close and gives its wait status, or nothing when it stays.
  std::optional<int> close() {
    if (kill(app.pid(), SIGTERM) != 0) return std::nullopt;
    return app.wait(kSlow);
  }
};

// Keys and text sent to the display as a user's keyboard would, one key at a time.
void keys(const std::string& names) { xdotool("key --delay 40 " + names); }
void type_text(const std::string& text) {
  run_capture("DISPLAY=" + Display::name + " xdotool type --delay 80 -- '" + text + "'");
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

  // The login screen: past the profile select, the PIN and "Accéder aux données" to
  // "+ Créer un nouveau profil", then the new profile's fields and "Créer la session".
  keys("Tab Tab Tab Tab Return");
  keys("Tab");
  type_text("Zoé");
  keys("Tab");
  type_text("1234");
  keys("Tab");
  type_text("zoe@example.fr");
  keys("Tab");
  type_text("0612345678");
  keys("Tab Tab Return");
  // The main screen shows once the PIN is derived: the sidebar's white replaces the
  // login screen's grey backdrop.
  std::string colour;
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    colour = pixel(*window, shot, 125, 450);
    if (colour == "srgb(255,255,255)" || colour == "white") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(colour == "srgb(255,255,255)" || colour == "white") << colour << "; see " << shot;

  // The third sidebar link opens "Export Comptable"; from it, past the fourth link, the
  // footer's three buttons and the revenue basis, to the expense label.
  keys("Tab Tab Tab Return");
  keys("Tab Tab Tab Tab Tab Tab");
  const std::vector<std::pair<std::string, int64_t>> amounts = {
      {"19,99", 1999}, {"19.99", 1999}, {"1 234,56", 123456}, {"1\u00a0234,56", 123456}, {"12,50 €", 1250},
  };
  // From the label: the label, the amount, the date's segments (the same day and month,
  // whatever their order), then past the category, the type and the recurrence to
  // "Ajouter".
  auto enter_expense = [](const std::string& label, const std::string& amount) {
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
    list.push_back({{"date", date},
                    {"patientRaw", patient},
                    {"trtNumber", "001"},
                    {"cotation", "AMK 8"},
                    {"invoiceNumber", nullptr},
                    {"honoraires", honoraires},
                    {"retro", "3.44"},
                    {"ordonnanceOwner", nullptr}});
  return {{"rows", list},
          {"meta",
           {{"fileName", file},
            {"fileHash", std::string(64, hash_digit)},
            {"reportVariant", "effectuees"},
            {"practitioner", nullptr},
            {"dateRangeStart", nullptr},
            {"dateRangeEnd", nullptr}}}};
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
std::optional<WindowInfo> page_with_keyboard(const fs::path& shot) {
  auto window = find_window("Praxalo", kSlow);
  if (!window || !wait_for_login_screen(*window, shot.string()) || colours(shot.string()) <= 8) return std::nullopt;
  xdotool("windowfocus --sync " + window->id + " mousemove --window " + window->id + " 20 780 click 1");
  return window;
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
  // One known patient, then a near name and a conflicting amount: two held
  // rows.
  import_rows(dir,
              {report("a.pdf", 'a', {{"2024-03-01", "DUPONT Jean", "17.20"}}),
               report("b.pdf", 'b', {{"2024-03-02", "DUPOND Jean", "17.20"}, {"2024-03-01", "DUPONT Jean", "18.20"}})});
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
    // "+ Créer un nouveau profil" is the fourth control of the login screen.
    xdotool("key Tab Tab Tab Tab Return sleep 0.5 key Tab type Florence");
    xdotool("key Tab type 1234");
    xdotool("key Tab type flo@example.fr");
    xdotool("key Tab type 0612345678");
    xdotool("key Tab Tab Return");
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
