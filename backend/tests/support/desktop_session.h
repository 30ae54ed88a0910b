// Helpers for tests that start the desktop program under Xvfb: a child process with
// an environment of its own, one Xvfb display for a suite, top-level windows found by
// name, and a system handler of the test's own that records what it is asked to open.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb_server.h"

extern char** environ;

namespace praxalo::testing {

// A process as it was when seen: its number and start time, so that a number the
// system has given to another process since is not mistaken for it.
struct ProcessSeen {
  pid_t pid = 0;
  unsigned long long started = 0;
};

// The fields of /proc/<pid>/stat after the command's name: state, parent, ...; empty
// when there is no such process.
inline std::vector<std::string> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Whether the process still runs (an ended one waiting to be reaped does not).
inline bool still_running(const ProcessSeen& p) {
  auto f = proc_stat(p.pid);
  // state is the 1st field after the name, the start time the 20th.
  return f.size() > 19 && f[0] != "Z" && f[0] != "X" && std::stoull(f[19]) == p.started;
}

// Every process descended from `root`, now: its children, theirs, and so on.
inline std::vector<ProcessSeen> descendants_of(pid_t root) {
  std::map<pid_t, std::vector<ProcessSeen>> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    auto f = proc_stat(pid);
    if (f.size() > 19 && f[0] != "Z")
      children[static_cast<pid_t>(std::stol(f[1]))].push_back({pid, std::stoull(f[19])});
  }
  std::vector<ProcessSeen> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (const auto& c : children[parent]) {
      out.push_back(c);
      todo.push_back(c.pid);
    }
  }
  return out;
}

// Waits until none of the processes runs any more; false when one still does at the timeout.
inline bool wait_until_ended(const std::vector<ProcessSeen>& processes, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    bool any = false;
    for (const auto& p : processes) any = any || still_running(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A child process with its own environment; stdout and stderr go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
        const std::filesystem::path& out, const std::filesystem::path& err,
        const std::vector<std::string>& env_removed = {}) {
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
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
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // Asks for a clean close (as the window's close button does) and gives the exit
  // status, or -1 when the program did not end normally within the timeout.
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) return -1;
    auto st = wait(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  // As terminate, then waits until the processes the program had started (the web
  // engine's, say, which outlive it for a moment) have ended too; -1 when one still runs.
  int terminate_with_its_processes(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto started = pid_ > 0 ? descendants_of(pid_) : std::vector<ProcessSeen>{};
    int status = terminate(timeout);
    return wait_until_ended(started, timeout) ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// One Xvfb server for a suite: register it with ::testing::AddGlobalTestEnvironment.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<XvfbServer>();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    name = server_->display();
  }
  void TearDown() override { server_.reset(); }
  static inline std::string name;

  // A command run against the suite's display.
  static std::string run(const std::string& command) { return run_capture("DISPLAY=" + name + " " + command); }

 private:
  std::unique_ptr<XvfbServer> server_;
};

struct WindowInfo {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

inline std::optional<WindowInfo> window_info(const std::string& xwininfo_args) {
  std::string info = Display::run("xwininfo " + xwininfo_args + " 2>/dev/null");
  auto id = info.find("Window id: ");
  auto x = info.find("Absolute upper-left X: "), y = info.find("Absolute upper-left Y: ");
  auto w = info.find("Width: "), h = info.find("Height: ");
  if (id == std::string::npos || x == std::string::npos || y == std::string::npos || w == std::string::npos ||
      h == std::string::npos || info.find("IsViewable") == std::string::npos)
    return std::nullopt;
  WindowInfo wi;
  wi.id = info.substr(id + 11, info.find(' ', id + 11) - id - 11);
  wi.x = std::stoi(info.substr(x + 23));
  wi.y = std::stoi(info.substr(y + 23));
  wi.width = std::stoi(info.substr(w + 7));
  wi.height = std::stoi(info.substr(h + 8));
  return wi;
}

inline std::optional<WindowInfo> find_window(const std::string& title, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto wi = window_info("-name '" + title + "'")) return wi;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// The visible top-level windows other than the main one: dialogs and message boxes.
inline std::vector<WindowInfo> secondary_windows(const std::string& main_id) {
  std::vector<WindowInfo> out;
  std::istringstream in(Display::run("xwininfo -root -children 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    // Child lines read "     0x200001 \"name\": ..."; the header lines name the root and its parent.
    auto pos = line.find_first_not_of(' ');
    if (pos == std::string::npos || pos == 0 || line.compare(pos, 2, "0x") != 0) continue;
    std::string id = line.substr(pos, line.find(' ', pos) - pos);
    if (std::stoul(id, nullptr, 16) == std::stoul(main_id, nullptr, 16)) continue;
    if (auto wi = window_info("-id " + id); wi && wi->width > 1) out.push_back(*wi);
  }
  return out;
}

inline std::string percent_decode(const std::string& s) {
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

// A private home and XDG folders for the program, and a system handler of the test's
// own: the application it registers for the probe's scheme (and for web links)
// appends what it receives to a file. The handler is registered outside
// XDG_DATA_HOME, which holds nothing but what the program itself creates.
struct ProbeEnvironment {
  explicit ProbeEnvironment(const std::filesystem::path& root) : root(root) {
    namespace fs = std::filesystem;
    for (const char* d : {"home", "data", "cache", "config", "handler/applications"}) fs::create_directories(root / d);
    fs::path script = root / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(root / "handler" / "applications" / "probe-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/x-praxalo-probe;x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-praxalo-probe=probe-handler.desktop\n"
           "x-scheme-handler/https=probe-handler.desktop\nx-scheme-handler/http=probe-handler.desktop\n";
  }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", Display::name},
            {"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_CACHE_HOME", cache_home().string()},
            {"XDG_DATA_DIRS", (root / "handler").string() + ":/usr/share"},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CONFIG_DIRS", (root / "config").string()},
            // The update check goes to a local port that refuses, never to the release host.
            {"https_proxy", "http://127.0.0.1:9"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"no_proxy", ""},
            {"NO_PROXY", ""}};
  }
  std::filesystem::path data_home() const { return root / "data"; }
  std::filesystem::path cache_home() const { return root / "cache"; }
  std::filesystem::path opened() const { return root / "opened.txt"; }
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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  std::filesystem::path root;
};

}  // namespace praxalo::testing
