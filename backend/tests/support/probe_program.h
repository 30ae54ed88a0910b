// The real shell with a probe page, for window tests: its data laid out beforehand
// through the headless server's commands, started under the suite's Xvfb display with
// a private home and the test's own system handler, and its window found once the
// page has said it is ready.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace praxalo::testing {

// Runs the commands on a data directory through the headless server before the
// program opens it.
inline void lay_out(const char* headless_bin, const std::filesystem::path& dir,
                    const std::vector<nlohmann::json>& commands) {
  HeadlessProcess server(headless_bin, dir.string());
  httplib::Client c("127.0.0.1", server.port);
  c.set_read_timeout(120);
  for (const auto& command : commands) {
    auto res = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server.token}}, command.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
    ASSERT_NE(res->body.find("\"ok\""), std::string::npos) << res->body.substr(0, 300);
  }
}

struct ProbeProgram {
  TempDir tmp;
  ProbeEnvironment probe{tmp.path()};
  std::optional<Child> app;
  std::optional<WindowInfo> window;

  // `window` stays empty when the window or the page's "ready" report did not come
  // within `timeout`.
  ProbeProgram(const char* program, const char* headless_bin, const std::vector<nlohmann::json>& data,
               std::chrono::seconds timeout) {
    if (!data.empty()) {
      std::filesystem::path dir = probe.data_home() / "fr.praxalo.desktop";
      std::filesystem::create_directories(dir);
      lay_out(headless_bin, dir, data);
    }
    app.emplace(std::vector<std::string>{program}, probe.env(), tmp.path() / "out.log", tmp.path() / "err.log");
    window = find_window("Praxalo", timeout);
    if (!window || !probe.report("ready", timeout)) {
      window.reset();
      return;
    }
    Display::run("xdotool windowfocus --sync " + window->id);
  }
  std::string errors() const { return read_file(tmp.path() / "err.log"); }
  // A shot of the window, kept in `dir` for a look; gives its path.
  std::string shot_in(const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    std::string path = (std::filesystem::path(dir) / name).string();
    Display::run("import -window " + window->id + " " + path + " 2>/dev/null");
    return path;
  }
};

}  // namespace praxalo::testing
