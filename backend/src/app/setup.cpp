#include "app/setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "db/open_database.h"

namespace praxalo::app {

namespace fs = std::filesystem;

const std::vector<std::string>& legacy_identifiers() {
  static const std::vector<std::string> ids = {"fr.praxalo.app", "com.orlend.shell-app"};
  return ids;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> xdg_base_dir(const EnvFn& env, const char* variable, const fs::path& under_home) {
  // The XDG rule: a relative value is ignored.
  if (auto xdg = env(variable); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
    return fs::path(*home) / under_home;
  return std::nullopt;
}

Result<fs::path> resolve_data_dir(const EnvFn& env) {
  if (auto base = xdg_base_dir(env, "XDG_DATA_HOME", fs::path(".local") / "share")) return *base / kAppIdentifier;
  return fail(kUnknownPath);
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failed close (a full disk can surface here).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// "Exists" means the entry's metadata can be read; an unreadable entry is absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

void legacy_takeover(const fs::path& data_dir) {
  const std::string db_name = db::kDatabaseFileName;
  if (entry_exists(data_dir / db_name)) return;
  fs::path parent = data_dir.parent_path();
  if (parent.empty() || parent == data_dir) return;

  std::optional<fs::path> legacy;
  for (const auto& id : legacy_identifiers()) {
    if (entry_exists(parent / id / db_name)) {
      legacy = parent / id;
      break;
    }
  }
  if (!legacy) return;

  if (db::create_private_directory(data_dir)) return;
  // One program at a time: a second one started meanwhile (a double click after an
  // update) waits here, then finds the database taken over and copies nothing, instead
  // of putting a copy in place of the file the first one has opened.
  Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  if (entry_exists(data_dir / db_name)) return;
  // A log or index left in the data directory (its database gone) would be replayed
  // over the copy: SQLite cannot tell that it belongs to another file. Only the legacy
  // directory's own companions may stand beside the copied database.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(data_dir / (db_name + suffix), ec);
  // The copies are the user's alone, whatever modes the legacy files had.
  const auto private_file = static_cast<fs::perms>(db::kPrivateFileMode);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    (void)copy_regular_file(*legacy / (db_name + suffix), data_dir / (db_name + suffix), private_file);
  }

  // A flat copy: top-level plain files only; a sub-directory fails to copy and is skipped.
  fs::directory_iterator it(*legacy / kAttachmentsDir, ec);
  if (ec) return;
  if (db::create_private_directory(data_dir / kAttachmentsDir)) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    (void)copy_regular_file(it->path(), data_dir / kAttachmentsDir / it->path().filename(), private_file);
  }
}

void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::fflush(stderr);
  // No exit handlers: the web engine's threads may still be running.
  std::_Exit(101);
}

std::unique_ptr<AppState> setup_app(AppHandle& handle) {
  auto dir = handle.data_dir();
  if (!dir) fatal("could not resolve app data dir: " + dir.error());
  legacy_takeover(*dir);
  auto db = db::open_database(dir->string());
  if (!db) fatal("failed to open praxalo.sqlite: " + db.error());
  return std::make_unique<AppState>(std::move(*db));
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

Status regular_file_or_error(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
}

}  // namespace

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status copy_regular_file(const fs::path& from, const fs::path& to, std::optional<fs::perms> mode) {
  // Looked at before it is opened: opening a FIFO waits for a writer, and opening a
  // device may act on it. Opened without waiting, and checked again, in case the entry
  // was swapped in between.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(os_error_text(errno));
  PRX_CHECK(regular_file_or_error(st));
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(os_error_text(errno));
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  PRX_CHECK(regular_file_or_error(st));
  const mode_t bits = mode ? static_cast<mode_t>(*mode) : st.st_mode & 07777;
  // A new file under a name of its own (created, never opened if it exists, so never
  // through a link), renamed over the target once complete.
  std::string temp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return fail(os_error_text(errno));
  auto copied = [&]() -> Status {
    if (::fchmod(out.get(), bits) != 0) return fail(os_error_text(errno));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) break;
      PRX_CHECK(write_all(out.get(), buf, static_cast<size_t>(n)));
    }
    // A full disk can surface at the close.
    if (out.close() != 0) return fail(os_error_text(errno));
    if (::rename(temp.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    return {};
  }();
  if (!copied) ::unlink(temp.c_str());
  return copied;
}

Status write_file(const fs::path& to, std::string_view bytes) {
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(os_error_text(errno));
  PRX_CHECK(write_all(out.get(), bytes.data(), bytes.size()));
  if (out.close() != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace praxalo::app
