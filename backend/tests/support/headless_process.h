// Starts praxalo-headless as a child process on a temporary data directory and
// reads its READY line.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace praxalo::testing {

class HeadlessProcess {
 public:
  HeadlessProcess(const std::string& binary, const std::string& data_dir, std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<std::string> args = {binary, "--data-dir", data_dir};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512] = {};
    if (!fgets(line, sizeof line, out_)) throw std::runtime_error("praxalo-headless printed nothing");
    ready_line = line;
    char url[256] = {}, token[128] = {};
    if (std::sscanf(line, "READY %255s %127s", url, token) != 2) throw std::runtime_error("bad READY line");
    this->url = url;
    this->token = token;
    port = std::stoi(this->url.substr(this->url.rfind(':') + 1));
  }
  ~HeadlessProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string ready_line;
  std::string url;
  std::string token;
  int port = 0;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace praxalo::testing
