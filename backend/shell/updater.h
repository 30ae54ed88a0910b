// The updater: an HTTPS manifest of our own (see README, "Update manifest"), a
// package signed with minisign and verified with libsodium against the configured
// public key, an atomic replacement of the installed program and a restart by
// re-executing it. Plain HTTP and relaxed certificate or host checks are refused.
//
// An install is a row of steps, each a function of its own: the signature and its
// trusted comment are read and bound to the offered release, the package is streamed
// into a temporary file beside the program, the file is verified, checked to be an
// x86-64 executable and renamed over the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace praxalo::updater {

using std::chrono::milliseconds;

// How long and how much a check or an install may take. A release host that
// trickles, stalls or never ends its body is given up on within these.
// The manifest is a few hundred bytes: the whole request, connect included.
constexpr milliseconds kManifestTimeout{30'000};
// The package is the program itself (tens of MiB at most); no larger body is kept.
constexpr size_t kPackageMaxBytes = size_t(256) << 20;
// The longest a package transfer may take, whatever its declared length.
constexpr milliseconds kPackageMaxTime{30 * 60'000};

struct Limits {
  // 20 s: a reachable host answers well within it; an unreachable one is not waited on longer.
  milliseconds connect_timeout{20'000};
  milliseconds manifest_timeout = kManifestTimeout;
  // 1 MiB: thousands of times a manifest's size, and still a bound on a body that never ends.
  size_t manifest_max_bytes = size_t(1) << 20;
  size_t package_max_bytes = kPackageMaxBytes;
  // A package transfer slower than this floor for a whole window has stalled:
  // 16 KiB/s is far below any working line, 30 s long enough to ride out a pause.
  long package_floor_bytes_per_second = 16 << 10;
  milliseconds package_floor_window{30'000};
  // The overall limit of a package transfer: a base, plus a time per MiB of the
  // declared length (of the size cap when none is declared), never above the maximum.
  // 60 s covers connecting and a slow start; 16 s per MiB allows a line of 64 KiB/s.
  milliseconds package_time_base{60'000};
  milliseconds package_time_per_mib{16'000};
  milliseconds package_max_time = kPackageMaxTime;

  // The overall limit of a package of this many bytes.
  milliseconds package_time_limit(size_t bytes) const;
  bool operator==(const Limits&) const = default;
};

struct Settings {
  std::string endpoint;         // https URL of the manifest
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // the running program's version
  std::string target;           // the installed program that an update replaces (absolute)
  std::string platform = "linux-x86_64";
  std::string ca_file;  // extra trust anchors (tests); empty: the system store only
  Limits limits;
  bool operator==(const Settings&) const = default;
};

// An update offered by the manifest.
struct Offer {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// Negative, zero or positive as a is older than, equal to or newer than b, by the
// precedence of semantic versions (build metadata ignored); a text that is not a
// semantic version is refused.
Result<int> compare_versions(std::string_view a, std::string_view b);

// A temporary file beside the program, opened close-on-exec and locked for as long as
// it is open; removed when dropped unless it has been renamed into place.
class TemporaryFile {
 public:
  static Result<TemporaryFile> beside(const std::filesystem::path& target);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  ~TemporaryFile();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the file, reporting a failed close; the path stays to be renamed or removed.
  Status close();
  void keep() { path_.clear(); }

 private:
  TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Renames the file over the program in one step, with the program's permission bits
// but never its set-user-id or set-group-id bit, then syncs the directory. Once the
// rename has succeeded so has the replacement: a failed sync is logged, not returned.
Status replace_program(TemporaryFile file, const std::filesystem::path& target);

// The installed program as an absolute path, or why it cannot be located.
Result<std::string> installed_program();

// Fetches the manifest and tells whether it offers a newer version. Removes what an
// interrupted install left behind first.
Result<std::optional<Offer>> check(const Settings& settings);

// Runs the install's steps (see the top of this file); nothing is replaced unless
// every one passes.
Status download_and_install(const Settings& settings, const Offer& offer);

// One check or install at a time: a request made while one with the same settings
// runs gets the running one's answer instead of starting another. Every request runs
// with the settings it was made with. The answers come on a worker thread.
class Session {
 public:
  using CheckDone = std::function<void(const Result<std::optional<Offer>>&)>;
  using InstallDone = std::function<void(const Status&)>;
  Session();
  // A check while an install runs answers at once with the offer being installed.
  // Once a version is installed, a check offers only what is newer than it: the
  // program on disk is that version, whatever the running one is.
  void check(const Settings& settings, CheckDone done);
  // Installs the offer of the last check (of this version, when given); after a
  // check that failed there is none.
  void install(const Settings& settings, std::optional<std::string> version, InstallDone done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Marks every descriptor from `lowest` up close-on-exec, with close_range where the
// kernel has it and by listing /proc/self/fd (or every possible number) where not.
void close_descriptors_on_exec(int lowest);
void close_descriptors_on_exec_without_close_range(int lowest);

// Re-executes the program with the given arguments; returns only on failure.
Status restart(const std::string& program, const std::vector<std::string>& args);

}  // namespace praxalo::updater
