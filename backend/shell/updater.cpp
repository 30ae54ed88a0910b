#include "updater.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/setup.h"

namespace praxalo::updater {

namespace fs = std::filesystem;

namespace {

// A semantic version: three numeric identifiers and the pre-release identifiers;
// build metadata is checked for form and then dropped.
struct Version {
  std::vector<std::string> core;
  std::vector<std::string> pre;  // empty for a release
};

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view id) { return id.size() > 1 && id[0] == '0'; }

std::optional<Version> parse_version(std::string_view text) {
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(id) || (is_numeric(id) && has_leading_zero(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  for (auto id : core) {
    if (!is_numeric(id) || has_leading_zero(id)) return std::nullopt;
    v.core.emplace_back(id);
  }
  return v;
}

int sign_of(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Numeric identifiers without leading zeros: the longer is the larger, whatever its size.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign_of(a.compare(b));
}

// Pre-release identifiers: numbers by value, below any alphanumeric identifier, which
// compare as ASCII text; a shorter list that is a prefix ranks lower.
int compare_pre_releases(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
    int c = na && nb ? compare_numbers(a[i], b[i]) : na ? -1 : nb ? 1 : sign_of(a[i].compare(b[i]));
    if (c) return c;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

std::string b64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

std::string size_text(size_t bytes) {
  if (bytes % (size_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string seconds_text(milliseconds ms) {
  std::string s = std::to_string(ms.count() / 1000);
  if (long rest = ms.count() % 1000) {
    std::string frac = std::to_string(1000 + rest).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + " s";
}

// One transfer's receiving end and limits. The callbacks run inside libcurl: they
// never throw, and when they stop the transfer they leave the real cause here.
struct Transfer {
  std::function<Status(const char*, size_t)> sink;
  size_t cap = 0;
  std::string cap_text;
  size_t received = 0;
  const Limits* package_limits = nullptr;  // the package's overall limit, checked as it runs
  std::chrono::steady_clock::time_point start;
  std::string failure;
  const char* fixed_failure = nullptr;  // when even the text could not be kept
};

size_t receive(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    if (len > t->cap - t->received) {
      t->failure = t->cap_text;
      return 0;
    }
    if (auto r = t->sink(data, len); !r) {
      t->failure = r.error();
      return 0;
    }
    t->received += len;
    return len;
  } catch (...) {
    t->fixed_failure = "out of memory while receiving the update";
    return 0;
  }
}

int watch_time(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t expected = total > 0 ? std::min(static_cast<size_t>(total), t->cap) : t->cap;
  milliseconds limit = t->package_limits->package_time_limit(expected);
  if (std::chrono::steady_clock::now() - t->start <= limit) return 0;
  try {
    t->failure = "the update package took longer than its limit of " + seconds_text(limit) + " to download";
  } catch (...) {
    t->fixed_failure = "the update package took longer than its time limit to download";
  }
  return 1;
}

Status run_transfer(const Settings& settings, const std::string& url, Transfer& t) {
  init_libraries();
  if (!is_https(url)) return fail("refused: the update address is not HTTPS: " + url);
  CURL* c = curl_easy_init();
  if (!c) return fail("cannot start an HTTPS transfer");
  const Limits& lim = settings.limits;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
  if (t.package_limits) {
    // The floor catches a stalled transfer; the progress callback holds the overall
    // limit that fits the declared length; the longest limit is curl's own backstop.
    long window_s = static_cast<long>((lim.package_floor_window.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, lim.package_floor_bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(window_s, 1L));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.package_max_time.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_time);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.manifest_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Praxalo/" + settings.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  t.start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) return {};
  if (t.fixed_failure) return fail(t.fixed_failure);
  if (!t.failure.empty()) return fail(t.failure);
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(t.cap_text);
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0]) text += ": " + std::string(errbuf);
  return fail(text);
}

// The name of a temporary file beside the program, up to its six random characters.
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + ".update-"; }

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

milliseconds Limits::package_time_limit(size_t bytes) const {
  // Whole MiB, rounded up: a package of a few bytes still has the base and one MiB.
  auto mib = static_cast<long>((bytes + (size_t(1) << 20) - 1) >> 20);
  return std::min(package_max_time, package_time_base + package_time_per_mib * mib);
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va) return fail("invalid version: \"" + std::string(a) + "\" is not a semantic version");
  if (!vb) return fail("invalid version: \"" + std::string(b) + "\" is not a semantic version");
  for (size_t i = 0; i < 3; ++i)
    if (int c = compare_numbers(va->core[i], vb->core[i])) return c;
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  return compare_pre_releases(va->pre, vb->pre);
}

namespace {

// The product name that a release's trusted comment starts with.
constexpr std::string_view kProduct = "praxalo";

// The trusted comment that binds a package to its release: "praxalo 0.2.0 linux-x86_64".
std::string release_comment(std::string_view version, std::string_view platform) {
  return std::string(kProduct) + " " + std::string(version) + " " + std::string(platform);
}

// Reads the manifest; the offer when its version is newer than the running one and it
// has a package for this platform.
Result<std::optional<Offer>> parse_manifest(std::string_view json_text, const Settings& settings) {
  try {
    auto j = nlohmann::json::parse(json_text);
    Offer o;
    o.version = j.at("version").get<std::string>();
    o.current_version = settings.current_version;
    o.date = j.value("date", std::string());
    o.notes = j.value("notes", std::string());
    int newer = PRX_TRY(compare_versions(o.version, settings.current_version));
    if (newer <= 0) return std::optional<Offer>{};
    const auto& platforms = j.at("platforms");
    if (!platforms.is_object()) return fail("invalid update manifest: \"platforms\" is not an object");
    // A newer release built for other platforms only: this one is up to date.
    if (!platforms.contains(settings.platform)) return std::optional<Offer>{};
    const auto& p = platforms.at(settings.platform);
    o.url = p.at("url").get<std::string>();
    o.signature = p.at("signature").get<std::string>();
    return std::optional<Offer>{std::move(o)};
  } catch (const std::exception& e) {
    return fail(std::string("invalid update manifest: ") + e.what());
  }
}

// GET over HTTPS only, peer and host verified, within the manifest's limits; the body,
// or the transfer's error.
Result<std::string> https_get(const Settings& settings, const std::string& url) {
  std::string body;
  Transfer t;
  t.cap = settings.limits.manifest_max_bytes;
  t.cap_text = "the update manifest is larger than its limit of " + size_text(t.cap);
  t.sink = [&body](const char* data, size_t len) -> Status {
    body.append(data, len);
    return {};
  };
  PRX_CHECK(run_transfer(settings, url, t));
  return body;
}

// A minisign signature whose key id and trusted comment have been verified against
// the public key; the file's own signature is checked by verify_package.
struct Signature {
  bool prehashed = false;
  std::string comment;  // the trusted comment
  std::string key;      // the 32-byte public key
  std::string bytes;    // the 64-byte signature of the file
};

Result<Signature> read_signature(std::string_view signature_b64, std::string_view pubkey_b64) {
  init_libraries();
  // Public key file: a comment line, then base64 of "Ed" + key id (8) + key (32).
  auto key_lines = lines(b64_decode(pubkey_b64));
  std::string key = key_lines.size() >= 2 ? b64_decode(key_lines[1]) : std::string();
  if (key.size() != 42 || key.compare(0, 2, "Ed") != 0) return fail("the update public key is not a minisign key");
  // Signature file: comment, base64 of algorithm (2) + key id (8) + signature (64),
  // "trusted comment: ...", base64 of the global signature over signature + comment.
  auto sig_lines = lines(b64_decode(signature_b64));
  if (sig_lines.size() < 4) return fail("the update signature is malformed");
  std::string sig = b64_decode(sig_lines[1]);
  std::string global = b64_decode(sig_lines[3]);
  const std::string prefix = "trusted comment: ";
  if (sig.size() != 74 || global.size() != crypto_sign_BYTES || sig_lines[2].rfind(prefix, 0) != 0)
    return fail("the update signature is malformed");
  Signature out;
  out.prehashed = sig.compare(0, 2, "ED") == 0;
  if (!out.prehashed && sig.compare(0, 2, "Ed") != 0) return fail("the update signature uses an unknown algorithm");
  if (sig.compare(2, 8, key, 2, 8) != 0) return fail("the update was signed with another key");
  out.key = key.substr(10);
  out.bytes = sig.substr(10);
  out.comment = sig_lines[2].substr(prefix.size());
  std::string signed_comment = out.bytes + out.comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  reinterpret_cast<const unsigned char*>(out.key.data())) != 0)
    return fail("the update signature's trusted comment does not verify");
  return out;
}

// The signature's trusted comment names this product, the offer's version and the platform.
Status check_release(const Signature& signature, const Offer& offer, std::string_view platform) {
  std::string expected = release_comment(offer.version, platform);
  if (signature.comment != expected)
    return fail("refused: the update package was signed for \"" + signature.comment + "\", not for \"" + expected +
                "\"");
  return {};
}

}  // namespace

Result<TemporaryFile> TemporaryFile::beside(const fs::path& target) {
  std::string tmpl = (target.parent_path() / (temporary_prefix(target) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(app::os_error_text(errno));
  TemporaryFile file(fd, tmpl);
  // Held until the file is closed: the clean-up of leftovers leaves it alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(app::os_error_text(errno));
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  return *this;
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TemporaryFile::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(app::os_error_text(errno));
  return {};
}

namespace {

// Removes the temporary files that an interrupted install left beside the program; a
// file still locked by a running install stays.
void remove_leftovers(const fs::path& target) {
  std::string prefix = temporary_prefix(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A file whose lock can be taken belongs to no running install.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

// Streams the package into the file, within the package's limits.
Status download_package(const Settings& settings, const std::string& url, const TemporaryFile& file) {
  Transfer t;
  t.cap = settings.limits.package_max_bytes;
  t.cap_text = "the update package is larger than its limit of " + size_text(t.cap);
  t.package_limits = &settings.limits;
  int fd = file.fd();
  t.sink = [fd](const char* data, size_t len) { return app::write_all(fd, data, len); };
  return run_transfer(settings, url, t);
}

// Verifies the file's bytes against the signature.
Status verify_package(const TemporaryFile& file, const Signature& signature) {
  init_libraries();
  const auto* pk = reinterpret_cast<const unsigned char*>(signature.key.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.bytes.data());
  int ok;
  if (signature.prehashed) {
    // The file is hashed as it is read back, a block at a time.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> block(size_t(1) << 16);
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file.fd(), block.data(), block.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(app::os_error_text(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, block.data(), static_cast<size_t>(n));
      at += n;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig, digest, sizeof digest, pk);
  } else {
    // A legacy signature covers the bytes themselves: the file is mapped, not copied.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail(app::os_error_text(errno));
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
      ok = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(""), 0, pk);
    } else {
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
      if (map == MAP_FAILED) return fail(app::os_error_text(errno));
      ok = crypto_sign_verify_detached(sig, static_cast<const unsigned char*>(map), size, pk);
      ::munmap(map, size);
    }
  }
  if (ok != 0) return fail("the update signature does not verify");
  return {};
}

// The file is an ELF executable for x86-64 (a program or a position-independent one).
Status check_executable(const TemporaryFile& file) {
  // The ELF header of a 64-bit little-endian program for x86-64 (EM_X86_64 = 62),
  // either fixed (ET_EXEC = 2) or position-independent (ET_DYN = 3).
  unsigned char h[64] = {0};
  ssize_t n;
  do n = ::pread(file.fd(), h, sizeof h, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(app::os_error_text(errno));
  bool elf = n == static_cast<ssize_t>(sizeof h) &&
             std::memcmp(h,
                         "\x7f"
                         "ELF",
                         4) == 0 &&
             h[4] == 2 && h[5] == 1 && h[6] == 1;
  unsigned type = h[16] | (h[17] << 8), machine = h[18] | (h[19] << 8);
  if (!elf || (type != 2 && type != 3) || machine != 62)
    return fail("refused: the update package is not an x86-64 executable");
  return {};
}

}  // namespace

Status replace_program(TemporaryFile file, const fs::path& target) {
  // Written beside the program and renamed over it: a reader sees the old file or the
  // new one, never a part of it. The permission bits carry over; set-user-id,
  // set-group-id and sticky bits do not.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(app::os_error_text(errno));
  if (::fchmod(file.fd(), st.st_mode & 0777) != 0 || ::fsync(file.fd()) != 0) return fail(app::os_error_text(errno));
  PRX_CHECK(file.close());
  if (::rename(file.path().c_str(), target.c_str()) != 0) return fail(app::os_error_text(errno));
  file.keep();
  // From here on the new program is in place: the install has succeeded, and a step
  // that fails now is only logged. Reported, it would keep the page from restarting
  // into the new program and have the next check offer the same version again.
  // The rename itself reaches the disk only with the directory.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int synced = dir < 0 ? -1 : ::fsync(dir), err = errno;
  if (dir >= 0) ::close(dir);
  if (synced != 0)
    std::cerr << "praxalo: the update is installed, but syncing its folder failed: " << app::os_error_text(err)
              << std::endl;
  return {};
}

Result<std::string> installed_program() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail("the installed program cannot be located: " + ec.message());
  return exe.string();
}

Result<std::optional<Offer>> check(const Settings& settings) {
  if (!settings.target.empty() && fs::path(settings.target).is_absolute()) remove_leftovers(settings.target);
  std::string manifest = PRX_TRY(https_get(settings, settings.endpoint));
  return parse_manifest(manifest, settings);
}

Status download_and_install(const Settings& settings, const Offer& offer) {
  if (settings.target.empty() || !fs::path(settings.target).is_absolute())
    return fail("refused: the installed program cannot be located");
  std::error_code ec;
  fs::path target = fs::canonical(settings.target, ec);
  if (ec) return fail("refused: the installed program cannot be located: " + ec.message());
  auto signature = PRX_TRY(read_signature(offer.signature, settings.pubkey));
  PRX_CHECK(check_release(signature, offer, settings.platform));
  remove_leftovers(target);
  auto file = PRX_TRY(TemporaryFile::beside(target));
  PRX_CHECK(download_package(settings, offer.url, file));
  PRX_CHECK(verify_package(file, signature));
  PRX_CHECK(check_executable(file));
  return replace_program(std::move(file), target);
}

namespace {

// A step run on a session's worker: what it throws (an allocation that fails, say)
// becomes its error instead of ending the program from a detached thread.
template <class Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string("the update failed: ") + e.what());
  }
}

}  // namespace

struct Session::State {
  struct CheckRequest {
    Settings settings;
    CheckDone done;
  };
  struct InstallRequest {
    Settings settings;
    std::optional<std::string> version;
    InstallDone done;
  };
  std::mutex mutex;
  bool running = false;
  // Waiting, in the order asked; the front one runs next (or is running).
  std::vector<CheckRequest> checkers;
  std::vector<InstallRequest> installers;
  // The install that runs, its settings and the requests that share its answer.
  bool installing = false;
  Settings installing_with;
  std::vector<InstallDone> sharing;
  std::optional<Offer> offer;  // of the last check (none when it failed); the one being installed
  // The version each program has been replaced with, by path: until the restart, the
  // program on disk is newer than the one running.
  std::map<std::string, std::string> installed;

  // The settings a check runs with: the installed version, once there is one, is the
  // one an offer must be newer than.
  Settings for_check(Settings settings) const {
    auto it = installed.find(settings.target);
    if (it != installed.end()) {
      auto newer = compare_versions(it->second, settings.current_version);
      if (newer && *newer > 0) settings.current_version = it->second;
    }
    return settings;
  }

  // The leading requests asked with these settings: they share one answer.
  template <class Request>
  static std::vector<Request> take_alike(std::vector<Request>& queue, const Settings& settings) {
    auto end = std::find_if(queue.begin(), queue.end(), [&](const Request& r) { return !(r.settings == settings); });
    std::vector<Request> taken(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
    queue.erase(queue.begin(), end);
    return taken;
  }

  // Runs what is asked, a check before an install, until nothing is left. Each runs
  // with the settings of the request at the front of its queue.
  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    while (!self->checkers.empty() || !self->installers.empty()) {
      if (!self->checkers.empty()) {
        Settings asked = self->checkers.front().settings;
        Settings settings = self->for_check(asked);
        lock.unlock();
        auto result = guarded([&] { return updater::check(settings); });
        lock.lock();
        // Only the last check's answer can be installed: a failed one leaves none.
        self->offer = result ? *result : std::nullopt;
        // Asked with the same settings before this answer: answered by it.
        auto waiters = take_alike(self->checkers, asked);
        lock.unlock();
        for (auto& w : waiters) w.done(result);
        lock.lock();
        continue;
      }
      Settings settings = self->installers.front().settings;
      auto waiters = take_alike(self->installers, settings);
      std::optional<Offer> offer = self->offer;
      std::vector<InstallDone> refused;
      for (auto& w : waiters)
        (offer && (!w.version || *w.version == offer->version) ? self->sharing : refused).push_back(std::move(w.done));
      self->installing = !self->sharing.empty();
      self->installing_with = settings;
      lock.unlock();
      for (auto& done : refused) done(fail("no update to install: check first"));
      lock.lock();
      if (self->installing) {
        lock.unlock();
        Status result = guarded([&] { return download_and_install(settings, *offer); });
        lock.lock();
        self->installing = false;
        if (result) self->installed[settings.target] = offer->version;
        auto sharing = std::move(self->sharing);
        self->sharing.clear();
        lock.unlock();
        for (auto& done : sharing) done(result);
        lock.lock();
      }
    }
    self->running = false;
  }

  // Called with the mutex held, after a request has been queued.
  static void start(const std::shared_ptr<State>& self) {
    if (self->running) return;
    try {
      std::thread([self] { work(self); }).detach();
      self->running = true;
    } catch (const std::exception& e) {
      // No thread: every queued request is answered now, on the caller's thread.
      std::string text = std::string("cannot start the update: ") + e.what();
      auto checkers = std::move(self->checkers);
      auto installers = std::move(self->installers);
      self->checkers.clear();
      self->installers.clear();
      for (auto& w : checkers) w.done(fail(text));
      for (auto& w : installers) w.done(fail(text));
    }
  }
};

Session::Session() : state_(std::make_shared<State>()) {}

void Session::check(const Settings& settings, CheckDone done) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->installing) {
    std::optional<Offer> offer = state_->offer;
    lock.unlock();
    return done(offer);
  }
  state_->checkers.push_back({settings, std::move(done)});
  State::start(state_);
}

void Session::install(const Settings& settings, std::optional<std::string> version, InstallDone done) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->installing) {
    if (version && *version != state_->offer->version) {
      lock.unlock();
      return done(fail("no update to install: check first"));
    }
    // The running install answers, when it is the one asked for.
    if (settings == state_->installing_with) {
      state_->sharing.push_back(std::move(done));
      return;
    }
  } else if (!state_->running && (!state_->offer || (version && *version != state_->offer->version))) {
    lock.unlock();
    return done(fail("no update to install: check first"));
  }
  state_->installers.push_back({settings, std::move(version), std::move(done)});
  State::start(state_);
}

void close_descriptors_on_exec_without_close_range(int lowest) {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd < lowest || fd == own) continue;
      set_close_on_exec(static_cast<int>(fd));
    }
    ::closedir(d);
    return;
  }
  // No /proc: every number the process may hold.
  rlimit rl{};
  long highest = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 65536;
  for (long fd = lowest; fd < highest; ++fd) set_close_on_exec(static_cast<int>(fd));
}

void close_descriptors_on_exec(int lowest) {
  // Marked rather than closed: when the exec fails, the program goes on as it was.
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  close_descriptors_on_exec_without_close_range(lowest);
}

Status restart(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || !fs::path(program).is_absolute())
    return fail("refused: the installed program cannot be located");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new image starts with only the standard streams: the window's sockets, the
  // web engine's pipes and the database stay behind.
  close_descriptors_on_exec(3);
  ::execv(program.c_str(), argv.data());
  return fail(app::os_error_text(errno));
}

}  // namespace praxalo::updater
