#include "updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/setup.h"

namespace praxalo::updater {

namespace {

struct Version {
  long major = 0, minor = 0, patch = 0;
  std::string pre;  // empty for a release
};

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  size_t cut = text.find_first_of("-+");
  std::string_view core = text.substr(0, cut);
  Version v;
  if (cut != std::string_view::npos && text[cut] == '-') {
    std::string_view rest = text.substr(cut + 1);
    v.pre = std::string(rest.substr(0, rest.find('+')));
    if (v.pre.empty()) return std::nullopt;
  }
  long* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view num = core.substr(0, dot);
    if (num.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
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

size_t append_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<std::pair<std::string*, size_t>*>(user);
  if (sink->first->size() + size * n > sink->second) return 0;  // too large: abort the transfer
  sink->first->append(data, size * n);
  return size * n;
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va) return fail("invalid version: " + std::string(a));
  if (!vb) return fail("invalid version: " + std::string(b));
  auto cmp = [](long x, long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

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
    if (!platforms.contains(settings.platform))
      return fail("the update manifest offers no package for " + settings.platform);
    const auto& p = platforms.at(settings.platform);
    o.url = p.at("url").get<std::string>();
    o.signature = p.at("signature").get<std::string>();
    return std::optional<Offer>{std::move(o)};
  } catch (const std::exception& e) {
    return fail(std::string("invalid update manifest: ") + e.what());
  }
}

Result<std::string> https_get(const Settings& settings, const std::string& url, size_t max_bytes) {
  init_libraries();
  if (!is_https(url)) return fail("refused: the update address is not HTTPS: " + url);
  CURL* c = curl_easy_init();
  if (!c) return fail("cannot start an HTTPS transfer");
  std::string body;
  std::pair<std::string*, size_t> sink{&body, max_bytes};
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
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Praxalo/" + settings.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += ": " + std::string(errbuf);
    return fail(text);
  }
  return body;
}

Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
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
  bool prehashed = sig.compare(0, 2, "ED") == 0;
  if (!prehashed && sig.compare(0, 2, "Ed") != 0) return fail("the update signature uses an unknown algorithm");
  if (sig.compare(2, 8, key, 2, 8) != 0) return fail("the update was signed with another key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  int ok;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(s, digest, sizeof digest, pk);
  } else {
    ok = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (ok != 0) return fail("the update signature does not verify");
  std::string signed_comment = sig.substr(10, 64) + sig_lines[2].substr(prefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0)
    return fail("the update signature's trusted comment does not verify");
  return {};
}

Result<std::optional<Offer>> check(const Settings& settings) {
  std::string manifest = PRX_TRY(https_get(settings, settings.endpoint, 1 << 20));
  return parse_manifest(manifest, settings);
}

Status download_and_install(const Settings& settings, const Offer& offer) {
  std::string package = PRX_TRY(https_get(settings, offer.url, size_t(1) << 30));
  PRX_CHECK(verify_signature(package, offer.signature, settings.pubkey));

  // Written beside the program and renamed over it: a reader sees the old file or the
  // new one, never a part of it.
  namespace fs = std::filesystem;
  fs::path target = fs::weakly_canonical(settings.target);
  struct stat st {};
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(app::os_error_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(app::os_error_text(err));
  };
  for (size_t done = 0; done < package.size();) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(app::os_error_text(err));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(app::os_error_text(err));
  }
  return {};
}

Status restart(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new image starts with only the standard streams: the window's sockets, the
  // web engine's pipes and the database stay behind.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return fail(app::os_error_text(errno));
}

}  // namespace praxalo::updater
