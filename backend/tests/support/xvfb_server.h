// An Xvfb server for tests and benchmarks that start the desktop program: it picks a
// free display number itself and is stopped when the object ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace praxalo::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of this size ("WxHxDEPTH"); display() is empty when it
  // could not start.
  explicit XvfbServer(const std::string& screen = "1600x1000x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // No key repeat: on a loaded machine the test's key release can come late enough
      // for the server to repeat the key, and a typed "19,99" would arrive as "199,99".
      // No reset: by default the server resets each time its last client leaves (an
      // xwininfo or xdotool of the test), and a client that connects during that reset
      // is refused ("Cannot open display"), as seen under a loaded parallel suite.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-r",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace praxalo::testing
