// Where the web view keeps what the page stores itself (local storage: profiles, PIN
// hashes, export fingerprints) and its cache. Both are keyed by the application's
// identifier, never by the program's file name, so a renamed or reinstalled program
// opens on the same profiles and a backup of the data directory carries them.
// Platform-neutral: the shell hands these folders to WebKit.
#pragma once

#include <filesystem>

#include "app/setup.h"
#include "util/result.h"

namespace praxalo::app {

// Inside the data directory: the web view's own data.
inline constexpr const char* kPageStorageDir = "webview";
// Beside the data directory: where earlier builds let WebKit keep it (the program's
// file name of those builds).
inline constexpr const char* kLegacyPageStorageName = "praxalo";

struct PageStorageDirs {
  std::filesystem::path data;   // <data dir>/webview
  std::filesystem::path cache;  // $XDG_CACHE_HOME (when absolute), else $HOME/.cache, joined with the identifier
};

// The web view's folders for a data directory. Without a cache folder to be found the
// cache stays inside the data directory ("cache").
PageStorageDirs page_storage_dirs(const std::filesystem::path& data_dir, const EnvFn& env = process_env);

// Moves the page storage that an earlier build left beside the data directory into
// it, once: only while the data directory holds none of its own. A rename, so nothing
// is copied half-way; the error is the operating system's.
Status adopt_legacy_page_storage(const std::filesystem::path& data_dir);

}  // namespace praxalo::app
