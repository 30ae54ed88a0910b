// The headless server: the page and the command bridge over loopback HTTP, for
// tests and for trying the page in an ordinary browser. Native dialogs are answered
// from a queue the test fills; the system handler records what it was asked to open.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "bridge/dispatch.h"

namespace praxalo::headless {

class HeadlessHandle : public AppHandle {
 public:
  explicit HeadlessHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Status open(const std::string& target) override;
  Result<std::optional<DialogLocation>> choose_save_path(const std::string& suggested_name,
                                                         const std::vector<FileFilter>& filters) override;
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>& filters) override;
  void spawn(std::function<void()> task) override;
  Result<std::filesystem::path> data_dir() override { return data_dir_; }

  // Test controls.
  void push_dialog_answer(std::optional<std::string> path);
  std::vector<std::string> opened();
  // What the dialogs were asked (suggested names, filters) as JSON text.
  std::vector<std::string> dialog_requests();

 private:
  Result<std::optional<DialogLocation>> next_answer(std::string request_json);

  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<std::string> opened_;
  std::vector<std::string> requests_;
};

struct ServerOptions {
  std::string data_dir;
  int port = 0;
  bool test_controls = false;  // serve /test/*: the tests' dialog answers and records
};

// Opens the database as start-up does and serves until the process ends. Prints
// "READY http://127.0.0.1:PORT/?token=TOKEN TOKEN" once it accepts connections: the
// address to open, which sets the page's cookie, and the token for other clients.
int run_server(const ServerOptions& options);

}  // namespace praxalo::headless
