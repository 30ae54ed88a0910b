// What the command bodies need of the platform: the system's default handler, the
// native file dialogs, the asynchronous runtime and the data directory. The desktop
// shell implements it over GTK/GIO; the headless server answers it from test queues.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace praxalo {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What a file dialog answered: a file-system path, or a location that is not one.
struct DialogLocation {
  std::optional<std::filesystem::path> path;  // absent: a URL that names no local file
  std::string uri;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Hands a URL or a path to the system's default handler without waiting for the
  // started application; a directory is shown in the file manager. The error is the
  // system's message followed by " (os error N)".
  virtual Status open(const std::string& target) = 0;

  // Blocking dialogs, called from a worker thread (never the main thread). An empty
  // answer is a cancel; an error is the runtime's description of a failed dialog task.
  virtual Result<std::optional<DialogLocation>> choose_save_path(const std::string& suggested_name,
                                                                 const std::vector<FileFilter>& filters) = 0;
  virtual Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>& filters) = 0;

  // Runs a task on the asynchronous runtime; it is neither awaited nor tracked.
  virtual void spawn(std::function<void()> task) = 0;

  // Resolves the data directory again (the receipts live under it).
  virtual Result<std::filesystem::path> data_dir() = 0;
};

}  // namespace praxalo
