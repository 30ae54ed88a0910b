// The real praxalo program under Xvfb: the window and its page, the database made at
// start-up, a clean close, the fatal start-up paths, and the page driven by the
// keyboard as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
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
#include <tuple>

extern char** environ;

#include "support/headless_process.h"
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

}  // namespace

TEST(ShellWindow, ShowsThePageMakesTheDatabaseAndClosesCleanly) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  Child app({PRAXALO_BIN}, {{"DISPLAY", Display::name}, {"XDG_DATA_HOME", data.string()}}, tmp.path() / "out.log",
            tmp.path() / "err.log");
  ASSERT_GT(app.pid(), 0);

  auto window = find_window("Praxalo", 30s);
  ASSERT_TRUE(window) << read_file(tmp.path() / "err.log");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  // The compiled-in 32 × 32 icon is the window's icon.
  std::string icon = run_capture("DISPLAY=" + Display::name + " xprop -id " + window->id + " _NET_WM_ICON 2>/dev/null");
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 80);

  // The page is painted: the window holds more than one colour. The last shot is kept
  // beside the test for a look.
  const std::string shot = SHELL_SMOKE_SHOT;
  int colours = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    run_capture("DISPLAY=" + Display::name + " import -window " + window->id + " " + shot + " 2>/dev/null");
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

// Waits until a query on the database gives the expected number.
bool wait_for_scalar(const fs::path& db_path, const std::string& sql, int64_t expected, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (scalar(db_path, sql) == expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void keys(const std::string& what) { run_capture("DISPLAY=" + Display::name + " xdotool " + what); }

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

// The page painted: the window holds more than a few colours.
bool wait_for_paint(const std::string& window_id, const fs::path& shot, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    run_capture("DISPLAY=" + Display::name + " import -window " + window_id + " " + shot.string() + " 2>/dev/null");
    std::string n = run_capture("identify -format %k " + shot.string() + " 2>/dev/null");
    if (!n.empty() && std::stoi(n) > 8) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// The started program's window once its page is painted, with the keyboard
// given to the page (a click on the empty bottom-left corner of the login
// screen).
std::optional<WindowInfo> page_with_keyboard(const fs::path& shot) {
  auto window = find_window("Praxalo", 30s);
  if (!window || !wait_for_paint(window->id, shot, 30s)) return std::nullopt;
  keys("windowfocus --sync " + window->id + " mousemove --window " + window->id + " 20 780 click 1");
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
  const std::map<std::string, std::string> env = {{"DISPLAY", Display::name}, {"XDG_DATA_HOME", data.string()}};

  {
    Child app({PRAXALO_BIN}, env, tmp.path() / "out1.log", tmp.path() / "err1.log");
    auto window = page_with_keyboard(tmp.path() / "shot.png");
    ASSERT_TRUE(window) << read_file(tmp.path() / "err1.log");
    // "+ Créer un nouveau profil" is the fourth control of the login screen.
    keys("key Tab Tab Tab Tab Return sleep 0.5 key Tab type Florence");
    keys("key Tab type 1234");
    keys("key Tab type flo@example.fr");
    keys("key Tab type 0612345678");
    keys("key Tab Tab Return");
    ASSERT_TRUE(wait_for_overlay(window->id, 30s)) << "the review did not open";
    std::this_thread::sleep_for(500ms);

    // Four buttons: five Tabs from the review's box come back to the first one,
    // "Oui, c'est DUPONT Jean", whatever Escape was meant to do.
    keys("key Escape sleep 0.2 key Tab Tab Tab Tab Tab sleep 0.2 key Return");
    ASSERT_TRUE(wait_for_scalar(db, resolved, 1, 15s)) << "Enter after the Tabs answered nothing";
    EXPECT_EQ(scalar(db,
                     "SELECT COUNT(*) FROM pending_ambiguities WHERE "
                     "status = 'resolved' AND "
                     "ambiguity_type = 'fuzzy_patient_match'"),
              1);
    EXPECT_EQ(scalar(db,
                     "SELECT COUNT(*) FROM patient_aliases WHERE "
                     "alias_normalized = 'DUPOND JEAN'"),
              1);
    std::this_thread::sleep_for(1500ms);
    // The rebuilt review has the conflict's two buttons: three Tabs, the first
    // again.
    keys("key Tab Tab Tab sleep 0.2 key Return");
    ASSERT_TRUE(wait_for_scalar(db, resolved, 2, 15s)) << "the second answer did not land";
    EXPECT_EQ(scalar(db,
                     "SELECT honoraires_cents FROM actes WHERE acte_date = "
                     "'2024-03-01'"),
              1720);

    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait(15s));
  }

  // A new held row; after a restart the stored profile opens with Enter in its
  // PIN field.
  import_rows(dir, {report("c.pdf", 'c', {{"2024-03-05", "DUPONTT Jean", "17.20"}})});
  {
    Child app({PRAXALO_BIN}, env, tmp.path() / "out2.log", tmp.path() / "err2.log");
    auto window = page_with_keyboard(tmp.path() / "shot.png");
    ASSERT_TRUE(window) << read_file(tmp.path() / "err2.log");
    keys("key Tab Tab type 1234");
    keys("key Return");
    ASSERT_TRUE(wait_for_overlay(window->id, 30s)) << "the stored profile did not open";
    std::this_thread::sleep_for(500ms);
    keys("key Tab Return");
    ASSERT_TRUE(wait_for_scalar(db, resolved, 3, 15s)) << read_file(tmp.path() / "err2.log");
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait(15s));
  }
}
