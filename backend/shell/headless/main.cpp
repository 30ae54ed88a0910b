// praxalo-headless --data-dir DIR [--port N] [--now RFC3339]
#include <cstring>
#include <iostream>
#include <string>

#include "server.h"
#include "util/clock.h"

int main(int argc, char** argv) {
  praxalo::headless::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--data-dir") {
      options.data_dir = value();
    } else if (arg == "--port") {
      options.port = std::stoi(value());
    } else if (arg == "--now") {
      std::string text = value();
      praxalo::TimePoint fixed;
      if (!praxalo::parse_rfc3339(text, fixed)) {
        std::cerr << "--now: not an RFC 3339 time: " << text << "\n";
        return 2;
      }
      praxalo::set_clock([fixed] { return fixed; });
    } else {
      std::cerr << "usage: praxalo-headless --data-dir DIR [--port N] [--now RFC3339]\n";
      return 2;
    }
  }
  if (options.data_dir.empty()) {
    std::cerr << "usage: praxalo-headless --data-dir DIR [--port N] [--now RFC3339]\n";
    return 2;
  }
  return praxalo::headless::run_server(options);
}
