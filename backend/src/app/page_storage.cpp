/*
 * Computes the web view's data and cache folders, and moves page storage left beside the data
 * directory into it.
 */
#include "app/page_storage.h"

namespace praxalo::app {

namespace fs = std::filesystem;

PageStorageDirs page_storage_dirs(const fs::path& data_dir, const EnvFn& env) {
  PageStorageDirs dirs;
  dirs.data = data_dir / kPageStorageDir;
  auto base = xdg_base_dir(env, "XDG_CACHE_HOME", ".cache");
  // Without an XDG or home cache base, the cache stays inside the data directory.
  dirs.cache = base ? *base / kAppIdentifier : data_dir / "cache";
  return dirs;
}

Status adopt_legacy_page_storage(const fs::path& data_dir) {
  fs::path target = data_dir / kPageStorageDir;
  fs::path legacy = data_dir.parent_path() / kLegacyPageStorageName;
  std::error_code ec;
  // symlink_status counts even a dangling link as present, so an existing target is never
  // replaced.
  if (fs::exists(fs::symlink_status(target, ec))) return {};
  // Skips when the data directory is itself the legacy folder, which would otherwise be renamed
  // into itself.
  if (legacy == data_dir || !fs::is_directory(legacy, ec)) return {};
  fs::create_directories(data_dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  fs::rename(legacy, target, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace praxalo::app
