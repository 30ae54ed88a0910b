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
constexpr milliseconds kConnectTimeout{20'000};
// The manifest is a few hundred bytes: the whole request, connect included.
constexpr milliseconds kManifestTimeout{30'000};
constexpr size_t kManifestMaxBytes = size_t(1) << 20;
// The package is the program itself (tens of MiB at most); no larger body is kept.
constexpr size_t kPackageMaxBytes = size_t(256) << 20;
// A package transfer slower than this floor for a whole window has stalled.
constexpr long kPackageFloorBytesPerSecond = 16 << 10;
constexpr milliseconds kPackageFloorWindow{30'000};
// The overall limit of a package transfer: a base, plus a time per MiB of the
// declared length (of the size cap when none is declared), never above the maximum.
constexpr milliseconds kPackageTimeBase{60'000};
constexpr milliseconds kPackageTimePerMiB{16'000};
constexpr milliseconds kPackageMaxTime{30 * 60'000};

struct Limits {
  milliseconds connect_timeout = kConnectTimeout;
  milliseconds manifest_timeout = kManifestTimeout;
  size_t manifest_max_bytes = kManifestMaxBytes;
  size_t package_max_bytes = kPackageMaxBytes;
  long package_floor_bytes_per_second = kPackageFloorBytesPerSecond;
  milliseconds package_floor_window = kPackageFloorWindow;
  milliseconds package_time_base = kPackageTimeBase;
  milliseconds package_time_per_mib = kPackageTimePerMiB;
  milliseconds package_max_time = kPackageMaxTime;

  // The overall limit of a package of this many bytes.
  milliseconds package_time_limit(size_t bytes) const;
};

struct Settings {
  std::string endpoint;         // https URL of the manifest
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // the running program's version
  std::string target;           // the installed program that an update replaces (absolute)
  std::string platform = "linux-x86_64";
  std::string ca_file;  // extra trust anchors (tests); empty: the system store only
  Limits limits;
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

// The product name that a release's trusted comment starts with.
constexpr std::string_view kProduct = "praxalo";

// The trusted comment that binds a package to its release: "praxalo 0.2.0 linux-x86_64".
std::string release_comment(std::string_view version, std::string_view platform);

// Negative, zero or positive as a is older than, equal to or newer than b, by the
// precedence of semantic versions (build metadata ignored); a text that is not a
// semantic version is refused.
Result<int> compare_versions(std::string_view a, std::string_view b);

// Reads the manifest; the offer when its version is newer than the running one and it
// has a package for this platform.
Result<std::optional<Offer>> parse_manifest(std::string_view json_text, const Settings& settings);

// GET over HTTPS only, peer and host verified, within the manifest's limits; the body,
// or the transfer's error.
Result<std::string> https_get(const Settings& settings, const std::string& url);

// A minisign signature whose key id and trusted comment have been verified against
// the public key; the file's own signature is checked by verify_package.
struct Signature {
  bool prehashed = false;
  std::string comment;  // the trusted comment
  std::string key;      // the 32-byte public key
  std::string bytes;    // the 64-byte signature of the file
};
Result<Signature> read_signature(std::string_view signature_b64, std::string_view pubkey_b64);

// The signature's trusted comment names this product, the offer's version and the platform.
Status check_release(const Signature& signature, const Offer& offer, std::string_view platform);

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

// Removes the temporary files that an interrupted install left beside the program; a
// file still locked by a running install stays.
void remove_leftovers(const std::filesystem::path& target);

// Streams the package into the file, within the package's limits.
Status download_package(const Settings& settings, const std::string& url, const TemporaryFile& file);

// Verifies the file's bytes against the signature.
Status verify_package(const TemporaryFile& file, const Signature& signature);

// The file is an ELF executable for x86-64 (a program or a position-independent one).
Status check_executable(const TemporaryFile& file);

// Renames the file over the program in one step, with the program's permission bits
// but never its set-user-id or set-group-id bit, then syncs the directory.
Status replace_program(TemporaryFile file, const std::filesystem::path& target);

// The installed program as an absolute path, or why it cannot be located.
Result<std::string> installed_program();

// Fetches the manifest and tells whether it offers a newer version. Removes what an
// interrupted install left behind first.
Result<std::optional<Offer>> check(const Settings& settings);

// Runs the steps above; nothing is replaced unless every one passes.
Status download_and_install(const Settings& settings, const Offer& offer);

// One check or install at a time: a request made while one runs gets the running
// one's answer instead of starting another. The answers come on a worker thread.
class Session {
 public:
  using CheckDone = std::function<void(const Result<std::optional<Offer>>&)>;
  using InstallDone = std::function<void(const Status&)>;
  Session();
  // A check while an install runs answers at once with the offer being installed.
  void check(const Settings& settings, CheckDone done);
  // Installs the offer of the last check (of this version, when given).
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
