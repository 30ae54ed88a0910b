// Starts praxalo-headless as a child process on a temporary data directory and
// reads its READY line ("READY http://127.0.0.1:PORT/?token=TOKEN TOKEN").
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace praxalo::testing {

class HeadlessProcess {
 public:
  // A server that prints no READY line within `ready_within` is stopped and the start
  // fails: a fault that keeps it from serving fails the test, it does not hang it.
  // `extra` are more arguments, such as "--test-controls"; `run_with` is a command
  // that runs the program in its place (another account, other limits) and execs it.
  HeadlessProcess(const std::string& binary, const std::string& data_dir, std::vector<std::string> extra = {},
                  std::chrono::seconds ready_within = std::chrono::seconds(60),
                  std::vector<std::string> run_with = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<std::string> args = run_with;
      for (const auto& a : {binary, std::string("--data-dir"), data_dir}) args.push_back(a);
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(args[0].c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    std::string line = read_line(fds[0], ready_within);
    if (line.empty()) {
      stop();
      throw std::runtime_error("praxalo-headless printed no READY line within " + std::to_string(ready_within.count()) +
                               " s");
    }
    ready_line = line;
    char address[512] = {}, token[128] = {};
    const std::string origin = "http://127.0.0.1:";
    if (std::sscanf(line.c_str(), "READY %511s %127s", address, token) != 2 ||
        std::string(address).rfind(origin, 0) != 0) {
      stop();
      throw std::runtime_error("bad READY line: " + line);
    }
    this->address = address;
    this->token = token;
    port = std::atoi(this->address.c_str() + origin.size());
    url = origin + std::to_string(port);
  }
  ~HeadlessProcess() {
    stop();
    if (out_) fclose(out_);
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

  std::string ready_line;
  std::string address;  // as printed: the page's address, with the token
  std::string url;      // http://127.0.0.1:PORT
  std::string token;
  int port = 0;

 private:
  // The first line on the pipe, read a byte at a time so that nothing after it is
  // taken from the stream; empty when none came before the deadline.
  static std::string read_line(int fd, std::chrono::seconds within) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char c;
      if (read(fd, &c, 1) != 1) return {};
      line += c;
      if (c == '\n') return line;
    }
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace praxalo::testing
