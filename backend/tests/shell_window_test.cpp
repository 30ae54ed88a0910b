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
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "shell-window-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

// One Xvfb server for the suite, on a display number it picks itself.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    name = ":" + number;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static inline std::string name;

 private:
  pid_t pid_ = -1;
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
