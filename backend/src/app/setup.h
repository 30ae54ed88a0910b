// The setup step that runs once the window exists: the per-user data directory, the
// one-time takeover of a legacy installation's data, the database and AppState. Also
// the file helpers shared with the file-dialog commands and the updater (copies,
// writes, operating-system error texts). Platform-neutral: tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "db/open_database.h"
#include "util/result.h"

namespace praxalo::app {

inline constexpr const char* kAppIdentifier = "fr.praxalo.desktop";
inline constexpr const char* kAttachmentsDir = db::kAttachmentsDirName;
inline constexpr const char* kUnknownPath = "unknown path";

// Earlier installations' identifiers, in the order they are looked at; their data
// directories are siblings of the current one.
const std::vector<std::string>& legacy_identifiers();

// Reads an environment variable; absent when unset.
using EnvFn = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, joined with the
// identifier. Fails with "unknown path" when neither gives an absolute folder.
// An XDG base directory: the variable's value when it is absolute, else HOME joined
// with `under_home` when HOME is absolute, else none.
std::optional<std::filesystem::path> xdg_base_dir(const EnvFn& env, const char* variable,
                                                  const std::filesystem::path& under_home);

Result<std::filesystem::path> resolve_data_dir(const EnvFn& env = process_env);

// Copies the database, its companions and the attachments of the first legacy
// directory that holds a database, when the data directory holds none. Every error
// is ignored: the takeover is best effort.
void legacy_takeover(const std::filesystem::path& data_dir);

// Resolves the data directory, takes over legacy data, opens the database and gives
// the process's AppState. Never returns a failure: a fatal one ends the process.
std::unique_ptr<AppState> setup_app(AppHandle& handle);

// Writes the message and a line break on standard error and ends the process with
// status 101.
[[noreturn]] void fatal(const std::string& message);

// "<strerror> (os error N)"
std::string os_error_text(int err);

// Writes every byte to the descriptor, resuming after interruptions; the error is the
// operating system's.
Status write_all(int fd, const char* data, size_t size);

// Copies a regular file, replacing the target; the error is the operating system's.
// The copy takes the source's permission bits, or exactly `mode` when one is given
// (whatever the umask). It is written to a new file of its own beside the target and
// then put in the target's place: an entry already at the target's name (a link
// included) is replaced, never written through, and a copy that fails (a full disk)
// is removed, leaving the target as it was.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::optional<std::filesystem::perms> mode = std::nullopt);
// Creates or truncates the file and writes the bytes as given.
Status write_file(const std::filesystem::path& to, std::string_view bytes);

}  // namespace praxalo::app
