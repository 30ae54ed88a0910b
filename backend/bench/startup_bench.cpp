// Start-up time under Xvfb, from launch to the page's first command answered (the
// page then asks the program to exit): praxalo against a bare WebKitGTK window that
// loads the same page. Each run starts the program afresh; the database exists
// already (a first run made it), as it does on every start but the first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/xvfb_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Xvfb {
  Xvfb() {
    display = x.display();
    if (display.empty()) std::abort();
    std::string tmpl = (fs::temp_directory_path() / "startup-bench-XXXXXX").string();
    data = mkdtemp(tmpl.data());
  }
  ~Xvfb() {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  praxalo::testing::XvfbServer x;
  std::string display;
  fs::path data;
};

Xvfb& server() {
  static Xvfb x;
  return x;
}

// Runs the program to its end; false when it failed or took longer than a minute.
bool run_once(const char* program) {
  std::string display = "DISPLAY=" + server().display;
  std::string xdg = "XDG_DATA_HOME=" + server().data.string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.emplace_back(*e);
  env.push_back(display);
  env.push_back(xdg);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  bool started = posix_spawn(&pid, program, &fa, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!started) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(1000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void startup(benchmark::State& state, const char* program) {
  if (!run_once(program)) {  // the first start makes the database
    state.SkipWithError("the program did not answer its first command and exit");
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!run_once(program)) {
      state.SkipWithError("the program did not answer its first command and exit");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

BENCHMARK_CAPTURE(startup, bare_webkitgtk, STARTUP_BARE)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
BENCHMARK_CAPTURE(startup, praxalo, STARTUP_PRAXALO)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
