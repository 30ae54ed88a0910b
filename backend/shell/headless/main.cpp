// praxalo-headless --data-dir DIR [--port N] [--now RFC3339] [--test-controls]
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "server.h"
#include "util/clock.h"

namespace {

// A port: decimal digits only, 0 to 65535 (0 asks for any free port).
std::optional<int> parse_port(const std::string& text) {
  int port = -1;
  const char* end = text.data() + text.size();
  // Overflow past int is refused through ec (result_out_of_range); "70000" parses but fails the
  // 65535 bound below.
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // from_chars refuses an empty text and a '+'; it reads a '-' ("-0" as 0), refused here.
  if (ec != std::errc() || ptr != end || text[0] == '-' || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  praxalo::headless::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after a flag and advances i so the loop skips it; a flag given last exits
    // with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // A flag given twice keeps its last value, since each one overwrites the option.
    if (arg == "--data-dir") {
      options.data_dir = value();
    } else if (arg == "--port") {
      std::string text = value();
      auto port = parse_port(text);
      if (!port) {
        std::cerr << "--port: not a port number (0 to 65535): " << text << "\n";
        return 2;
      }
      options.port = *port;
    } else if (arg == "--test-controls") {
      options.test_controls = true;
    } else if (arg == "--now") {
      std::string text = value();
      praxalo::TimePoint fixed;
      if (!praxalo::parse_rfc3339(text, fixed)) {
        std::cerr << "--now: not an RFC 3339 time: " << text << "\n";
        return 2;
      }
      // The parsed time is captured by value, so the clock always answers that one instant.
      praxalo::set_clock([fixed] { return fixed; });
    } else {
      std::cerr << "usage: praxalo-headless --data-dir DIR [--port N] [--now RFC3339] [--test-controls]\n";
      return 2;
    }
  }
  // An empty value given with --data-dir is refused here too, like an absent flag.
  if (options.data_dir.empty()) {
    std::cerr << "usage: praxalo-headless --data-dir DIR [--port N] [--now RFC3339] [--test-controls]\n";
    return 2;
  }
  // run_server's result becomes the process's exit status.
  return praxalo::headless::run_server(options);
}
