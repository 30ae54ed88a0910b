// The real praxalo program under Xvfb: the window and its page, the database made at
// start-up, a clean close, and the fatal start-up paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using praxalo::testing::TempDir;

// A child process with its own environment; stdout and stderr go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
        const fs::path& out, const fs::path& err, const std::vector<std::string>& env_removed = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& r : env_removed) env.erase(r);
    for (const auto& [k, v] : env_changes) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the child has ended, or nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// One Xvfb server for the suite.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<praxalo::testing::XvfbServer>();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    name = server_->display();
  }
  void TearDown() override { server_.reset(); }
  static inline std::string name;

 private:
  std::unique_ptr<praxalo::testing::XvfbServer> server_;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

struct WindowInfo {
  std::string id;
  int width = 0, height = 0;
};

std::optional<WindowInfo> find_window(const std::string& title, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::string info = run_capture("DISPLAY=" + Display::name + " xwininfo -name '" + title + "' 2>/dev/null");
    auto id = info.find("Window id: ");
    auto w = info.find("Width: "), h = info.find("Height: ");
    if (id != std::string::npos && w != std::string::npos && h != std::string::npos &&
        info.find("IsViewable") != std::string::npos) {
      WindowInfo wi;
      wi.id = info.substr(id + 11, info.find(' ', id + 11) - id - 11);
      wi.width = std::stoi(info.substr(w + 7));
      wi.height = std::stoi(info.substr(h + 8));
      return wi;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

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

void screenshot(const WindowInfo& window, const std::string& shot) {
  run_capture("DISPLAY=" + Display::name + " import -window " + window.id + " " + shot + " 2>/dev/null");
}

// The number of colours in the window once it shows more than a blank frame (or the
// last count after 30 s).
int wait_for_paint(const WindowInfo& window, const std::string& shot) {
  int colours = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    screenshot(window, shot);
    std::string n = run_capture("identify -format %k " + shot + " 2>/dev/null");
    colours = n.empty() ? 0 : std::stoi(n);
    if (colours > 8) break;
    std::this_thread::sleep_for(250ms);
  }
  return colours;
}

// The real program started on a fresh data directory.
struct DesktopRun {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path db = data / "fr.praxalo.desktop" / "praxalo.sqlite";
  Child app{{PRAXALO_BIN},
            {{"DISPLAY", Display::name}, {"XDG_DATA_HOME", data.string()}},
            tmp.path() / "out.log",
            tmp.path() / "err.log"};
  std::string errors() const { return read_file(tmp.path() / "err.log"); }
  // Asks the program to close and gives its wait status, or nothing when it stays.
  std::optional<int> close() {
    if (kill(app.pid(), SIGTERM) != 0) return std::nullopt;
    return app.wait(15s);
  }
};

}  // namespace

TEST(ShellWindow, ShowsThePageMakesTheDatabaseAndClosesCleanly) {
  DesktopRun run;
  ASSERT_GT(run.app.pid(), 0);
  const fs::path& data = run.data;

  auto window = find_window("Praxalo", 30s);
  ASSERT_TRUE(window) << run.errors();
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  // The compiled-in 32 × 32 icon is the window's icon.
  std::string icon = run_capture("DISPLAY=" + Display::name + " xprop -id " + window->id + " _NET_WM_ICON 2>/dev/null");
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 80);

  // The page is painted: the window holds more than one colour. The last shot is kept
  // beside the test for a look.
  const std::string shot = SHELL_SMOKE_SHOT;
  EXPECT_GT(wait_for_paint(*window, shot), 8) << "the window shows a blank frame; see " << shot;

  const fs::path& db = run.db;
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(user_version(db), 4);

  auto status = run.close();
  ASSERT_TRUE(status) << "praxalo did not close";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << run.errors();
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

namespace {

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The probe page reports through the system handler: a handler application of the
// test's own, registered in a private XDG environment, appends what it receives.
struct ProbeEnvironment {
  explicit ProbeEnvironment(const fs::path& root) : root(root) {
    fs::create_directories(root / "share" / "applications");
    fs::create_directories(root / "config");
    fs::path script = root / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(root / "share" / "applications" / "probe-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/x-praxalo-probe;x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-praxalo-probe=probe-handler.desktop\n"
           "x-scheme-handler/https=probe-handler.desktop\nx-scheme-handler/http=probe-handler.desktop\n";
  }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", Display::name},
            {"XDG_DATA_HOME", (root / "share").string()},
            {"XDG_DATA_DIRS", (root / "share").string() + ":/usr/share"},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CONFIG_DIRS", (root / "config").string()}};
  }
  fs::path opened() const { return root / "opened.txt"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(opened());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The JSON that the page reported under the tag.
  std::optional<nlohmann::json> report(const std::string& tag, std::chrono::seconds timeout) const {
    const std::string prefix = "x-praxalo-probe:" + tag + ":";
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) return nlohmann::json::parse(percent_decode(l.substr(prefix.size())));
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  fs::path root;
};

// The visible top-level windows other than the main one: dialogs and message boxes.
std::vector<std::string> secondary_windows(const std::string& main_id) {
  std::vector<std::string> out;
  std::string tree = run_capture("DISPLAY=" + Display::name + " xwininfo -root -children 2>/dev/null");
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);) {
    // Child lines read "     0x200001 \"name\": ..."; the header lines name the root and its parent.
    auto pos = line.find_first_not_of(' ');
    if (pos == std::string::npos || pos == 0 || line.compare(pos, 2, "0x") != 0) continue;
    std::string id = line.substr(pos, line.find(' ', pos) - pos);
    if (std::stoul(id, nullptr, 16) == std::stoul(main_id, nullptr, 16)) continue;
    std::string info = run_capture("DISPLAY=" + Display::name + " xwininfo -id " + id + " 2>/dev/null");
    if (info.find("IsViewable") != std::string::npos && info.find("Width: 1 ") == std::string::npos &&
        info.find("Width: 1\n") == std::string::npos)
      out.push_back(id);
  }
  return out;
}

}  // namespace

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
  bool box_open = false;
  for (const auto& id : secondary_windows(window->id)) {
    std::string info = run_capture("DISPLAY=" + Display::name + " xwininfo -id " + id);
    auto w = info.find("Width: ");
    if (w != std::string::npos && std::stoi(info.substr(w + 7)) < 500) box_open = true;
  }
  EXPECT_TRUE(box_open);

  // The link clicks: only the new-window https link and the Ctrl-clicked http link
  // reached the system; the sms link and the link whose click was handled did not.
  std::vector<std::string> links;
  for (const auto& l : probe.lines())
    if (l.rfind("x-praxalo-probe:", 0) != 0) links.push_back(l);
  EXPECT_EQ(links, (std::vector<std::string>{"https://example.org/blank?q=1+2", "http://example.org/ctrl"}));
  // The data: frame inside the page (another origin) reached nothing.
  for (const auto& l : probe.lines()) EXPECT_NE(l.rfind("x-praxalo-probe:iframe", 0), 0u) << l;

  // Answer the save dialog with a path typed into its name field.
  fs::path target = tmp.path() / "export.csv";
  std::string dialog;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       dialog.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& id : secondary_windows(window->id)) {
      std::string info = run_capture("DISPLAY=" + Display::name + " xwininfo -id " + id);
      auto w = info.find("Width: ");
      if (w != std::string::npos && std::stoi(info.substr(w + 7)) > 500) dialog = id;
    }
    if (dialog.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dialog.empty()) << "no save dialog";
  run_capture("DISPLAY=" + Display::name + " xdotool windowfocus " + dialog + " sleep 0.3 key ctrl+a type '" +
              target.string() + "'");
  run_capture("DISPLAY=" + Display::name + " xdotool key Return");
  auto saved = probe.report("save", 20s);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], true) << saved->dump();
  EXPECT_EQ(read_file(target), "nom;montant\n");

  // The update check reaches the updater: the release host cannot be reached here.
  auto update = probe.report("update", 60s);
  ASSERT_TRUE(update);
  ASSERT_TRUE((*update)["err"].is_string()) << update->dump();
  EXPECT_FALSE((*update)["err"].get<std::string>().empty());

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  auto status = app.wait(15s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

namespace {

// Keys and text sent to the display as a user's keyboard would, one key at a time.
void keys(const std::string& names) { run_capture("DISPLAY=" + Display::name + " xdotool key --delay 40 " + names); }
void type_text(const std::string& text) {
  run_capture("DISPLAY=" + Display::name + " xdotool type --delay 80 -- '" + text + "'");
}

// The colour of one pixel of the window, as ImageMagick names it.
std::string pixel(const WindowInfo& window, const std::string& shot, int x, int y) {
  screenshot(window, shot);
  return run_capture("convert " + shot + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                     "}]' info: 2>/dev/null");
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
  auto window = find_window("Praxalo", 30s);
  ASSERT_TRUE(window) << run.errors();
  // The last shot is kept beside the test for a look.
  const std::string shot = (fs::path(SHELL_SMOKE_SHOT).parent_path() / "shell_expense_form.png").string();
  ASSERT_GT(wait_for_paint(*window, shot), 8);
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
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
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
    ASSERT_EQ(wait_for_expenses(db, expected.size(), 20s), expected)
        << "typed " << amounts[i].first << "; see " << shot;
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
  for (auto until = std::chrono::steady_clock::now() + 10s; !box && std::chrono::steady_clock::now() < until;) {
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
