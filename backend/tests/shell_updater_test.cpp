// The updater against a loopback HTTPS server with a certificate authority and
// minisign keys made by the test: no update, an update installed and the program
// re-executed, bad signatures and keys, packages signed for another release or not
// executable, refused transports, an unreachable endpoint, hosts that trickle or never
// end, one check or install at a time, and the replacement step on its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "updater.h"

// While set, syncing a folder fails with this error: a disk that reports an error for
// it, which no mode of the folder can bring about for root. Every other sync is real.
static std::atomic<int> folder_sync_error{0};

extern "C" int fsync(int fd) {
  if (int err = folder_sync_error.load()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = err;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace fs = std::filesystem;
using namespace praxalo;
using namespace std::chrono_literals;

extern char** environ;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << command;
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A loopback HTTPS server answering from a table the test fills. Paths under
// /trickle/ send one byte every half second, under /endless/ a chunked body that never
// ends, under /steady/ a declared megabyte at 40 KiB/s; a path may be delayed or held
// until the test lets it go, and every request is counted.
class Server {
 public:
  Server(const fs::path& cert, const fs::path& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { answer(req.path, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> g(mutex_);
    files_[path] = std::move(body);
  }
  void delay(const std::string& path, std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> g(mutex_);
    delays_[path] = by;
  }
  // Requests to the path are answered only once it is let go.
  void hold(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    held_.insert(path);
  }
  void let_go(const std::string& path) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      held_.erase(path);
    }
    changed_.notify_all();
  }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    return hits_[path];
  }
  // Waits until the path has had this many requests; false after a minute without.
  bool await_hits(const std::string& path, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return hits_[path] >= count; });
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  void answer(const std::string& path, httplib::Response& res) {
    std::optional<std::string> body;
    std::chrono::milliseconds wait{0};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++hits_[path];
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || !held_.count(path); });
      if (auto it = files_.find(path); it != files_.end()) body = it->second;
      if (auto it = delays_.find(path); it != delays_.end()) wait = it->second;
    }
    std::this_thread::sleep_for(wait);
    if (path.rfind("/trickle/", 0) == 0) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return !stopping_ && sink.write("{", 1);
      });
    } else if (path.rfind("/endless/", 0) == 0) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        static const std::string block(64 << 10, 'x');
        return !stopping_ && sink.write(block.data(), block.size());
      });
    } else if (path.rfind("/steady/", 0) == 0) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(4 << 10, 'x');
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 return !stopping_ && sink.write(block.data(), std::min(length, block.size()));
                               });
    } else if (body) {
      res.set_content(*body, "application/octet-stream");
    } else {
      res.status = 404;
    }
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, int> hits_;
};

class ShellUpdater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "shell-updater-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::string d = dir_.string();
    // A test certificate authority and two server certificates signed by it: one for
    // the loopback names, one for another host.
    sh("cd " + d +
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Praxalo Test CA' "
       "2>/dev/null"
       " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=localhost' 2>/dev/null"
       " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext"
       " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext "
       "2>/dev/null"
       " && openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj '/CN=other.invalid' 2>/dev/null"
       " && printf 'subjectAltName=DNS:other.invalid\\n' > ext2"
       " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 "
       "-extfile ext2 2>/dev/null");
    // The release key, and a second key that is not the configured one.
    sh("cd " + d +
       " && minisign -G -W -p release.pub -s release.key >/dev/null && minisign -G -W -p stranger.pub -s "
       "stranger.key >/dev/null");
    pubkey_ = sh("base64 -w0 " + d + "/release.pub");
    // minisign writes the key id without leading zeros, so the file's length varies by a few characters.
    ASSERT_NE(sh("printf %s " + pubkey_ + " | base64 -d").find("minisign public key"), std::string::npos) << pubkey_;
    // The new program of the tests is a real x86-64 executable: the system's shell.
    program_ = read_file(fs::canonical("/bin/sh"));
    ASSERT_EQ(program_.compare(0, 4,
                               "\x7f"
                               "ELF"),
              0);
    server_ = new Server(dir_ / "srv.pem", dir_ / "srv.key");
    wrong_host_ = new Server(dir_ / "other.pem", dir_ / "other.key");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete wrong_host_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    target_ = dir_ / ("praxalo-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    write_file(target_, old_program_);
    fs::permissions(target_, fs::perms::owner_all);
  }

  // Signs with minisign; the signature file's text in base64, as the manifest carries it.
  static std::string sign(const std::string& data, const std::string& key,
                          const std::string& comment = "praxalo 0.2.0 linux-x86_64", const std::string& extra = "") {
    fs::path f = dir_ / "to-sign";
    write_file(f, data);
    sh("cd " + dir_.string() + " && minisign -S " + extra + " -s " + key + " -m to-sign -t '" + comment +
       "' </dev/null >/dev/null");
    return sh("base64 -w0 " + (dir_ / "to-sign.minisig").string());
  }

  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& platform = "linux-x86_64") {
    return R"({"version":")" + version + R"(","date":"2026-12-16T08:00:00Z","notes":"Corrections",)" +
           R"("platforms":{")" + platform + R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
  }

  updater::Settings settings(const std::string& endpoint) const {
    updater::Settings s;
    s.endpoint = endpoint;
    s.pubkey = pubkey_;
    s.current_version = "0.1.1";
    s.target = target_.string();
    s.ca_file = (dir_ / "ca.pem").string();
    return s;
  }

  // Publishes a release and gives the settings that point at its manifest.
  updater::Settings publish(const std::string& name, const std::string& version, const std::string& package,
                            const std::string& signature) {
    server_->put("/pkg/" + name, package);
    server_->put("/" + name + "/latest.json", manifest(version, server_->url("127.0.0.1", "/pkg/" + name), signature));
    return settings(server_->url("127.0.0.1", "/" + name + "/latest.json"));
  }

  // What the tests of one session's sharing ask with: a published release, a
  // manifest under `name`-none that offers nothing newer, and the release's settings
  // aimed at another program (a copy of the old one, named after `name`).
  struct OtherSettings {
    updater::Settings release, none, elsewhere;
    fs::path other;
  };
  OtherSettings other_settings(const std::string& name) {
    OtherSettings o;
    o.release = publish(name, "0.2.0", program_, sign(program_, "release.key"));
    server_->put("/" + name + "-none/latest.json", manifest("0.1.1", server_->url("127.0.0.1", "/pkg/" + name), "x"));
    o.none = settings(server_->url("127.0.0.1", "/" + name + "-none/latest.json"));
    o.other = dir_ / ("praxalo-" + name + "-other");
    write_file(o.other, old_program_);
    fs::permissions(o.other, fs::perms::owner_all);
    o.elsewhere = o.release;
    o.elsewhere.target = o.other.string();
    return o;
  }

  // Checks and installs what the manifest offers; the install's result.
  Status check_and_install(const updater::Settings& s) {
    auto offer = updater::check(s);
    if (!offer) return fail("check: " + offer.error());
    if (!*offer) return fail("check: nothing offered");
    return updater::download_and_install(s, **offer);
  }

  void expect_untouched() { EXPECT_EQ(read_file(target_), old_program_); }

  // The temporary files beside the program.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find(".update-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  static inline fs::path dir_;
  static inline std::string pubkey_;
  static inline std::string program_;
  static inline Server* server_ = nullptr;
  static inline Server* wrong_host_ = nullptr;
  fs::path target_;
  const std::string old_program_ = "#!/bin/sh\necho old\n";
};

}  // namespace

TEST(ShellUpdaterVersions, Compare) {
  struct Case {
    const char *a, *b;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{"0.1.1", "0.1.1", 0},
                                         {"0.1.2", "0.1.1", 1},
                                         {"0.2.0", "0.10.0", -1},
                                         {"1.0.0", "0.99.99", 1},
                                         {"0.2.0-beta.1", "0.2.0", -1},
                                         {"0.2.0+build5", "0.2.0", 0},
                                         {"1.0.0-rc.1+b.7", "1.0.0-rc.1", 0},
                                         {"1.0.0-rc.10", "1.0.0-rc.9", 1},
                                         {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                                         {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                                         {"1.0.0-alpha.beta", "1.0.0-beta", -1},
                                         {"1.0.0-beta.2", "1.0.0-beta.11", -1},
                                         {"1.0.0-rc.1", "1.0.0", -1},
                                         {"1.0.0-1", "1.0.0-a", -1},
                                         {"1.0.0-x-y", "1.0.0-x", 1},
                                         {"1.0.0-rc.100000000000000000000", "1.0.0-rc.99", 1},
                                         {"18446744073709551616.0.0", "18446744073709551615.0.0", 1}}) {
    auto r = updater::compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected) << c.a << " vs " << c.b;
    auto back = updater::compare_versions(c.b, c.a);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, -c.expected) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"0.2", "latest", "0.1.01", "v0.2.0", "0.1.1+", "0.1.2-a..b", "01.0.0", "1.0.0-01", "1.0.0-",
                          "1.0.0+a..b", "1.0.0 ", "", "1.0.0-é", "-1.0.0", "1.0.0.0", "1..0", "1.0.0-rc.1+"}) {
    auto r = updater::compare_versions(bad, "0.1.1");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid version: \"" + std::string(bad) + "\" is not a semantic version");
  }
}

TEST_F(ShellUpdater, NoNewerVersionOffersNothing) {
  struct Case {
    std::string name, current, offered, platform;
  };
  for (const auto& c : std::vector<Case>{{"same", "0.1.1", "0.1.1", "linux-x86_64"},
                                         {"older", "0.1.1", "0.1.0", "linux-x86_64"},
                                         {"pre-release", "1.0.0-rc.10", "1.0.0-rc.9", "linux-x86_64"},
                                         {"build", "0.1.1", "0.1.1+rebuilt", "linux-x86_64"},
                                         {"other-platform", "0.1.1", "0.2.0", "windows-x86_64"}}) {
    server_->put("/none-" + c.name + "/latest.json", manifest(c.offered, "https://127.0.0.1/x", "x", c.platform));
    auto s = settings(server_->url("127.0.0.1", "/none-" + c.name + "/latest.json"));
    s.current_version = c.current;
    auto offer = updater::check(s);
    ASSERT_TRUE(offer) << c.name << ": " << offer.error();
    EXPECT_FALSE(*offer) << c.name;
  }
  // A newer pre-release is offered; a malformed version is an error.
  server_->put("/rc/latest.json", manifest("1.0.0-rc.10", "https://127.0.0.1/x", "x"));
  auto s = settings(server_->url("127.0.0.1", "/rc/latest.json"));
  s.current_version = "1.0.0-rc.9";
  auto offer = updater::check(s);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "1.0.0-rc.10");
  server_->put("/malformed/latest.json", manifest("v0.2.0", "https://127.0.0.1/x", "x"));
  offer = updater::check(settings(server_->url("127.0.0.1", "/malformed/latest.json")));
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "invalid version: \"v0.2.0\" is not a semantic version");
  expect_untouched();
}

// The README's recipe, as it stands: the file named praxalo, the trusted comment
// naming product, version and platform, the signature file in base64.
TEST_F(ShellUpdater, ReadmeRecipeInstallsAtomicallyAndReExecutes) {
  fs::create_directories(dir_ / "release");
  write_file(dir_ / "release" / "praxalo", program_);
  std::string signature = sh("cd " + (dir_ / "release").string() +
                             " && minisign -S -s ../release.key -m praxalo -t \"praxalo 0.2.0 linux-x86_64\" "
                             "</dev/null >/dev/null && base64 -w0 praxalo.minisig");
  auto s = publish("good", "0.2.0", program_, signature);
  auto offer = updater::check(s);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.2.0");
  EXPECT_EQ((*offer)->current_version, "0.1.1");
  EXPECT_EQ((*offer)->notes, "Corrections");
  fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto installed = updater::download_and_install(s, **offer);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target_), program_);
  EXPECT_EQ(mode_of(target_), 0750u);
  EXPECT_TRUE(leftovers().empty());

  // The new program runs with the arguments, and without the descriptors of the old.
  fs::path marker = dir_ / "restarted.txt";
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || ::dup2(fd, 57) != 57) _exit(41);
    std::string script =
        "if [ -e /proc/self/fd/57 ]; then s=leaked; else s=closed; fi; echo \"$s $0\" > '" + marker.string() + "'";
    auto r = updater::restart(target_.string(), {target_.string(), "-c", script, "--after-update"});
    _exit(r ? 0 : 42);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(marker), "closed --after-update\n");
}

TEST_F(ShellUpdater, LegacySignaturesVerifyToo) {
  auto s = publish("legacy", "0.2.0", program_, sign(program_, "release.key", "praxalo 0.2.0 linux-x86_64", "-l"));
  auto r = check_and_install(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(target_), program_);
}

TEST_F(ShellUpdater, BadSignaturesReplaceNothing) {
  std::string good = sign(program_, "release.key");
  struct Case {
    std::string name, package, signature, error;
  };
  // A trusted comment changed after signing.
  std::string sig_text = sh("printf %s " + good + " | base64 -d");
  std::string forged = sig_text;
  forged.replace(forged.find("praxalo 0.2.0"), 13, "praxalo 0.3.0");
  write_file(dir_ / "forged", forged);
  std::vector<Case> cases = {
      {"tampered", program_ + "# injected\n", good, "the update signature does not verify"},
      {"stranger", program_, sign(program_, "stranger.key"), "the update was signed with another key"},
      {"forged-comment", program_, sh("base64 -w0 " + (dir_ / "forged").string()),
       "the update signature's trusted comment does not verify"},
      {"garbage", program_, "bm90IGEgc2lnbmF0dXJl", "the update signature is malformed"},
  };
  for (const auto& c : cases) {
    auto r = check_and_install(publish(c.name, "0.2.0", c.package, c.signature));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    expect_untouched();
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// A file signed with the release key is installed only as the release it was signed
// for: an old build under a higher number, another product, another platform.
TEST_F(ShellUpdater, PackageSignedForAnotherReleaseIsRefused) {
  struct Case {
    std::string name, offered, comment;
  };
  for (const auto& c : std::vector<Case>{{"downgrade", "9.9.9", "praxalo 0.1.0 linux-x86_64"},
                                         {"product", "0.2.0", "otherapp 0.2.0 linux-x86_64"},
                                         {"platform", "0.2.0", "praxalo 0.2.0 linux-aarch64"},
                                         {"no-platform", "0.2.0", "praxalo 0.2.0"},
                                         {"build", "0.2.0+b2", "praxalo 0.2.0 linux-x86_64"},
                                         {"padded", "0.2.0", "praxalo 0.2.0 linux-x86_64 "}}) {
    auto s = publish("release-" + c.name, c.offered, program_, sign(program_, "release.key", c.comment));
    auto r = check_and_install(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "refused: the update package was signed for \"" + c.comment + "\", not for \"praxalo " +
                             c.offered + " linux-x86_64\"")
        << c.name;
    EXPECT_EQ(server_->hits("/pkg/release-" + c.name), 0) << c.name << ": downloaded though refused";
    expect_untouched();
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ShellUpdater, SignedNonExecutableIsRefused) {
  auto patched = [](size_t at, std::string bytes) {
    std::string p = program_;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  struct Case {
    std::string name, package;
  };
  for (const auto& c : std::vector<Case>{{"notes", "Version 0.2.0 : corrections diverses.\n"},
                                         {"script", "#!/bin/sh\necho new\n"},
                                         {"empty", ""},
                                         {"header-only", program_.substr(0, 40)},
                                         {"32-bit", patched(4, "\x01")},
                                         {"big-endian", patched(5, "\x02")},
                                         {"aarch64", patched(18, std::string("\xb7\x00", 2))},
                                         {"object-file", patched(16, std::string("\x01\x00", 2))},
                                         {"core-dump", patched(16, std::string("\x04\x00", 2))}}) {
    auto s = publish("exec-" + c.name, "0.2.0", c.package, sign(c.package, "release.key"));
    auto r = check_and_install(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "refused: the update package is not an x86-64 executable") << c.name;
    expect_untouched();
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ShellUpdater, RefusedTransportsAndUnreachableEndpoints) {
  auto good = publish("transport", "0.2.0", program_, sign(program_, "release.key"));

  // Plain HTTP, for the manifest and for a package that the manifest names.
  auto r = updater::check(settings("http://127.0.0.1:1/latest/latest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused: the update address is not HTTPS: http://127.0.0.1:1/latest/latest.json");
  server_->put("/plain/latest.json", manifest("0.2.0", "http://127.0.0.1:1/pkg", sign(program_, "release.key")));
  auto plain = updater::check(settings(server_->url("127.0.0.1", "/plain/latest.json")));
  ASSERT_TRUE(plain && *plain);
  auto installed = updater::download_and_install(good, **plain);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("not HTTPS"), std::string::npos) << installed.error();

  // A certificate from an authority the system does not trust.
  auto untrusted = good;
  untrusted.ca_file.clear();
  r = updater::check(untrusted);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("SSL"), std::string::npos) << r.error();

  // A trusted certificate for another host.
  wrong_host_->put("/transport/latest.json", manifest("0.2.0", "https://127.0.0.1/x", "x"));
  r = updater::check(settings(wrong_host_->url("127.0.0.1", "/transport/latest.json")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("SSL"), std::string::npos) << r.error();

  // Nothing listening, and a server without a manifest.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    close(fd);  // a port that nobody listens on
  }
  r = updater::check(settings("https://127.0.0.1:" + std::to_string(port) + "/latest/latest.json"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("connect"), std::string::npos) << r.error();
  r = updater::check(settings(server_->url("127.0.0.1", "/missing/latest.json")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  server_->put("/broken/latest.json", "<html>not json</html>");
  r = updater::check(settings(server_->url("127.0.0.1", "/broken/latest.json")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("invalid update manifest: ", 0), 0u) << r.error();
  expect_untouched();
}

// A host that sends a byte every half second, or just enough to pass the floor, is
// given up on within the limit; the limits are the test's own, shorter than the
// installation's.
TEST_F(ShellUpdater, TricklingServerEndsWithinTheLimit) {
  const double kSlack = 3.0;  // seconds, for a loaded machine
  auto s = settings(server_->url("127.0.0.1", "/trickle/latest.json"));
  s.limits.manifest_timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = updater::check(s);
  double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 1.5 + kSlack) << "the manifest's limit did not hold";

  std::string signature = sign(program_, "release.key");
  // Below the floor for a whole window; above it, but slower than the overall limit.
  struct Case {
    std::string name, path, error;
    std::chrono::milliseconds window;
    double limit;
  };
  for (const auto& c : std::vector<Case>{
           {"stalled", "/trickle/pkg", "Operation too slow", 1000ms, 1.0},
           {"slow", "/steady/pkg", "the update package took longer than its limit of 2.5 s to download", 30s, 2.5}}) {
    server_->put("/" + c.name + "/latest.json", manifest("0.2.0", server_->url("127.0.0.1", c.path), signature));
    auto ps = settings(server_->url("127.0.0.1", "/" + c.name + "/latest.json"));
    ps.limits.package_floor_bytes_per_second = 1024;
    ps.limits.package_floor_window = c.window;
    ps.limits.package_time_base = 1500ms;
    ps.limits.package_time_per_mib = 1000ms;
    auto offer = updater::check(ps);
    ASSERT_TRUE(offer && *offer) << c.name;
    start = std::chrono::steady_clock::now();
    auto installed = updater::download_and_install(ps, **offer);
    took = seconds_since(start);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_LT(took, c.limit + kSlack) << c.name << ": the package's limit did not hold";
    expect_untouched();
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST(ShellUpdaterLimits, PackageTimeFitsItsSize) {
  updater::Limits shipped;
  EXPECT_EQ(shipped.package_time_limit(1), 76s);
  EXPECT_EQ(shipped.package_time_limit(20 << 20), 60s + 20 * 16s);
  EXPECT_EQ(shipped.package_time_limit(updater::kPackageMaxBytes), updater::kPackageMaxTime);
  EXPECT_LE(updater::kManifestTimeout, 30s);
}

// A body without an end is cut at the cap, streamed to disk on the way: the process
// that downloads it neither grows towards the cap nor aborts. Its growth is measured
// from a run cut at 1 MiB, since a sanitized build starts bigger; a sanitizer's
// quarantine, which keeps freed memory resident, is left out of the measured runs.
TEST_F(ShellUpdater, EndlessBodyStopsAtTheCapWithoutGrowing) {
  const size_t cap = size_t(96) << 20;
  std::string url = server_->url("127.0.0.1", "/endless/pkg");
  std::string signature = sign(program_, "release.key");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Runs the client with a cap: what it printed and its peak resident memory in bytes.
  auto run = [&](size_t limit) -> std::pair<std::string, size_t> {
    std::vector<std::string> args = {
        UPDATER_CLIENT, url, (dir_ / "ca.pem").string(), pubkey_, signature, target_.string(), std::to_string(limit)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, UPDATER_CLIENT, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the download ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return {printed, static_cast<size_t>(usage.ru_maxrss) << 10};  // kilobytes
  };
  const auto [small_printed, baseline] = run(size_t(1) << 20);
  EXPECT_EQ(small_printed, "the update package is larger than its limit of 1 MiB\n");
  const auto [printed, peak] = run(cap);
  EXPECT_EQ(printed, "the update package is larger than its limit of 96 MiB\n");
  EXPECT_GT(server_->hits("/endless/pkg"), 0);
  EXPECT_LT(peak, baseline + cap / 4) << "peak resident memory " << (peak >> 20) << " MiB, " << (baseline >> 20)
                                      << " MiB cut at 1 MiB";
  expect_untouched();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ShellUpdater, DeclaredLengthAboveTheCapIsRefusedBeforeTheBody) {
  std::string big(3 << 20, 'x');
  auto s = publish("big", "0.2.0", big, sign(big, "release.key"));
  s.limits.package_max_bytes = size_t(2) << 20;
  auto r = check_and_install(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update package is larger than its limit of 2 MiB");
  s.limits.manifest_max_bytes = 64;
  auto offer = updater::check(s);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "the update manifest is larger than its limit of 64 bytes");
  expect_untouched();
  EXPECT_TRUE(leftovers().empty());
}

// What an interrupted install left beside the program goes at the next check; a file
// that a running install holds, and files of other names, stay.
TEST_F(ShellUpdater, LeftoverTemporaryFileIsCleanedUp) {
  fs::path leftover = dir_ / ("." + target_.filename().string() + ".update-Ab12Cd");
  write_file(leftover, "half a program");
  fs::path other = dir_ / ("." + target_.filename().string() + ".update-notes.txt");
  write_file(other, "kept");
  fs::path held;
  {
    auto running = updater::TemporaryFile::beside(target_);
    ASSERT_TRUE(running) << running.error();
    held = running->path();
    server_->put("/leftover/latest.json", manifest("0.1.0", "https://127.0.0.1/x", "x"));
    auto r = updater::check(settings(server_->url("127.0.0.1", "/leftover/latest.json")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(held));
  }
  EXPECT_FALSE(fs::exists(held));  // the running install ended: its file went with it
  fs::remove(other);
  expect_untouched();
}

TEST_F(ShellUpdater, TemporaryFileIsCloseOnExecAndLocked) {
  auto file = updater::TemporaryFile::beside(target_);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path().parent_path(), target_.parent_path());
  EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(mode_of(file->path()), 0600u);
  int again = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

// The replacement step on its own: the permission bits carry over, never the
// set-user-id or set-group-id bit; a failed rename leaves the program and no file.
TEST_F(ShellUpdater, ReplacementDropsSetIdBits) {
  for (mode_t mode : {04755u, 02755u, 06711u, 01755u, 0700u, 0755u}) {
    write_file(target_, old_program_);
    ASSERT_EQ(::chmod(target_.c_str(), mode), 0);
    ASSERT_EQ(mode_of(target_), mode);
    auto file = updater::TemporaryFile::beside(target_);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(::write(file->fd(), program_.data(), program_.size()), static_cast<ssize_t>(program_.size()));
    fs::path temp = file->path();
    auto r = updater::replace_program(std::move(*file), target_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(target_), program_);
    EXPECT_EQ(mode_of(target_), mode & 0777) << std::oct << mode;
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(ShellUpdater, SetUserIdProgramIsUpdatedWithoutTheBit) {
  ASSERT_EQ(::chmod(target_.c_str(), 04755), 0);
  auto r = check_and_install(publish("setuid", "0.2.0", program_, sign(program_, "release.key")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(target_), program_);
  EXPECT_EQ(mode_of(target_), 0755u);
}

TEST_F(ShellUpdater, FailedReplacementLeavesProgramAndNoFile) {
  // A directory in the program's place: the rename fails.
  fs::path dir_target = dir_ / "praxalo-as-directory";
  fs::create_directories(dir_target / "inside");
  auto file = updater::TemporaryFile::beside(dir_target);
  ASSERT_TRUE(file);
  fs::path temp = file->path();
  auto r = updater::replace_program(std::move(*file), dir_target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_target / "inside"));
  EXPECT_FALSE(fs::exists(temp));

  // The program gone meanwhile: nothing is put in its place.
  fs::path gone = dir_ / "praxalo-gone";
  file = updater::TemporaryFile::beside(gone);
  ASSERT_TRUE(file);
  temp = file->path();
  r = updater::replace_program(std::move(*file), gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(temp));
}

// Once the new program has been renamed into place the install has succeeded: a later
// step that fails (syncing the folder) is logged, not reported, so the page restarts
// into the new program instead of saying "Erreur" and offering the same version again.
TEST_F(ShellUpdater, AFailureAfterTheRenameIsLoggedNotReported) {
  struct Case {
    std::string name;
    mode_t folder_mode;
    int sync_error;  // injected; 0: the folder's mode makes the step fail
    std::string error;
  };
  std::vector<Case> cases = {{"sync-fails", 0755, EIO, "Input/output error (os error 5)"}};
  // Root opens a folder whatever its mode: this case fails the step for other users only.
  if (::geteuid() != 0) cases.push_back({"unreadable-folder", 0333, 0, "Permission denied (os error 13)"});
  for (const auto& c : cases) {
    fs::path folder = dir_ / ("after-rename-" + c.name);
    fs::create_directories(folder);
    target_ = folder / "praxalo";
    write_file(target_, old_program_);
    fs::permissions(target_, fs::perms::owner_all);
    auto s = publish("after-rename-" + c.name, "0.2.0", program_, sign(program_, "release.key"));
    auto offer = updater::check(s);
    ASSERT_TRUE(offer && *offer) << c.name;
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    folder_sync_error = c.sync_error;
    ::testing::internal::CaptureStderr();
    auto r = updater::download_and_install(s, **offer);
    std::string logged = ::testing::internal::GetCapturedStderr();
    folder_sync_error = 0;
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    EXPECT_EQ(read_file(target_), program_) << c.name;
    EXPECT_EQ(logged, "praxalo: the update is installed, but syncing its folder failed: " + c.error + "\n") << c.name;
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(folder)) beside.push_back(e.path());
    EXPECT_EQ(beside, std::vector<fs::path>{target_}) << c.name;
  }
}

TEST_F(ShellUpdater, UnlocatedProgramIsNotReplaced) {
  auto s = publish("unlocated", "0.2.0", program_, sign(program_, "release.key"));
  auto offer = updater::check(s);
  ASSERT_TRUE(offer && *offer);
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  for (std::string target : {std::string(), std::string("praxalo-relative"), (dir_ / "praxalo-missing").string()}) {
    s.target = target;
    auto r = updater::download_and_install(s, **offer);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().rfind("refused: the installed program cannot be located", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(dir_ / "praxalo-relative"));
    EXPECT_FALSE(fs::exists(dir_ / "praxalo-missing"));
  }
  fs::current_path(cwd);
  EXPECT_EQ(server_->hits("/pkg/unlocated"), 0);
  auto restarted = updater::restart("", {"praxalo"});
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "refused: the installed program cannot be located");
  auto self = updater::installed_program();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(fs::path(*self).is_absolute());
  EXPECT_EQ(fs::path(*self), fs::canonical("/proc/self/exe"));
}

TEST(ShellUpdaterDescriptors, MarkedCloseOnExecWithAndWithoutCloseRange) {
  for (bool with_close_range : {true, false}) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ASSERT_FALSE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int stdin_flags = ::fcntl(0, F_GETFD);
    if (with_close_range)
      updater::close_descriptors_on_exec(3);
    else
      updater::close_descriptors_on_exec_without_close_range(3);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << with_close_range;
    EXPECT_EQ(::fcntl(0, F_GETFD), stdin_flags);
    ::close(fd);
  }
}

// One check or install at a time: a click while one runs gets the running one's answer.
TEST_F(ShellUpdater, SessionRunsOneCheckAndOneInstallAtATime) {
  auto s = publish("session", "0.2.0", program_, sign(program_, "release.key"));
  server_->delay("/session/latest.json", 400ms);
  server_->hold("/pkg/session");
  updater::Session session;

  // Installing before any check.
  std::promise<Status> early;
  session.install(s, "0.2.0", [&](const Status& r) { early.set_value(r); });
  auto e = early.get_future().get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no update to install: check first");

  std::promise<Result<std::optional<updater::Offer>>> first, second;
  session.check(s, [&](const auto& r) { first.set_value(r); });
  session.check(s, [&](const auto& r) { second.set_value(r); });
  auto a = first.get_future().get(), b = second.get_future().get();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->version, "0.2.0");
  EXPECT_EQ((*b)->version, "0.2.0");
  EXPECT_EQ(server_->hits("/session/latest.json"), 1);

  // The package is held back: until it is let go, the install runs.
  std::promise<Status> install1, install2;
  std::promise<Result<std::optional<updater::Offer>>> during;
  auto installed1 = install1.get_future();
  session.install(s, "0.2.0", [&](const Status& r) { install1.set_value(r); });
  ASSERT_TRUE(server_->await_hits("/pkg/session", 1)) << "the install never asked for the package";
  session.check(s, [&](const auto& r) { during.set_value(r); });
  auto answered = during.get_future();
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready) << "a check during the install waited for it";
  auto d = answered.get();
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->version, "0.2.0");
  session.install(s, "0.2.0", [&](const Status& r) { install2.set_value(r); });
  EXPECT_EQ(installed1.wait_for(0s), std::future_status::timeout);
  server_->let_go("/pkg/session");
  auto i1 = installed1.get(), i2 = install2.get_future().get();
  ASSERT_TRUE(i1) << i1.error();
  ASSERT_TRUE(i2) << i2.error();
  EXPECT_EQ(server_->hits("/pkg/session"), 1);
  EXPECT_EQ(server_->hits("/session/latest.json"), 1);
  EXPECT_EQ(read_file(target_), program_);

  // Another version than the one checked is not installed.
  std::promise<Status> other;
  session.install(s, "0.3.0", [&](const Status& r) { other.set_value(r); });
  auto o = other.get_future().get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "no update to install: check first");
}

// A stalled check is what the page waits on: the session answers it with an error.
TEST_F(ShellUpdater, SessionAnswersAStalledCheckWithAnError) {
  auto s = settings(server_->url("127.0.0.1", "/trickle/session.json"));
  s.limits.manifest_timeout = 1000ms;
  updater::Session session;
  std::promise<Result<std::optional<updater::Offer>>> first, second;
  session.check(s, [&](const auto& r) { first.set_value(r); });
  session.check(s, [&](const auto& r) { second.set_value(r); });
  auto f = first.get_future();
  // Well past its own limit, and well before the shipped one.
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready) << "the check never ended";
  auto a = f.get(), b = second.get_future().get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), b.error());
  EXPECT_EQ(server_->hits("/trickle/session.json"), 1);
}

// An install follows the check that found its offer: a check that fails since takes the
// offer back, whether the install is asked while that check runs or after it.
TEST_F(ShellUpdater, SessionForgetsTheOfferWhenACheckFails) {
  auto s = publish("forgotten", "0.2.0", program_, sign(program_, "release.key"));
  server_->put("/forgotten-broken/latest.json", "<html>not json</html>");
  updater::Session session;
  auto check = [&](const updater::Settings& with) {
    auto p = std::make_shared<std::promise<Result<std::optional<updater::Offer>>>>();
    session.check(with, [p](const auto& r) { p->set_value(r); });
    return p->get_future();
  };
  auto install = [&](std::optional<std::string> version) {
    auto p = std::make_shared<std::promise<Status>>();
    session.install(s, std::move(version), [p](const Status& r) { p->set_value(r); });
    return p->get_future();
  };
  struct Case {
    std::string name, endpoint;
  };
  for (const auto& c : std::vector<Case>{{"broken", server_->url("127.0.0.1", "/forgotten-broken/latest.json")},
                                         {"missing", server_->url("127.0.0.1", "/forgotten-missing/latest.json")}}) {
    auto found = check(s).get();
    ASSERT_TRUE(found && *found) << c.name;
    auto failing = s;
    failing.endpoint = c.endpoint;
    auto failed = check(failing);
    auto during = install("0.2.0");  // queued behind the failing check
    ASSERT_FALSE(failed.get()) << c.name;
    auto queued = during.get();
    ASSERT_FALSE(queued) << c.name << ": installed after a failed check";
    EXPECT_EQ(queued.error(), "no update to install: check first") << c.name;
    for (std::optional<std::string> version : {std::optional<std::string>("0.2.0"), std::optional<std::string>()}) {
      auto r = install(version).get();
      ASSERT_FALSE(r) << c.name << ": installed after a failed check";
      EXPECT_EQ(r.error(), "no update to install: check first") << c.name;
    }
    EXPECT_EQ(server_->hits("/pkg/forgotten"), 0) << c.name;
    expect_untouched();
  }
  // A check that finds the offer again makes it installable again.
  auto found = check(s).get();
  ASSERT_TRUE(found && *found);
  auto r = install("0.2.0").get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(target_), program_);
}

// A request asked while the worker is still busy with an earlier one's answer (here,
// a callback that stalls after answering) runs with its own settings, not the earlier
// one's: a check with its own endpoint, an install with its own program.
TEST_F(ShellUpdater, SessionRunsEachRequestWithItsOwnSettings) {
  const auto o = other_settings("own");
  const auto &s = o.release, &none = o.none, &elsewhere = o.elsewhere;
  const fs::path& other = o.other;
  updater::Session session;

  // Checks first, then installs; the second request is asked while the first's callback stalls.
  auto while_stalled = [&](const updater::Settings& first, const std::function<void()>& ask) {
    std::promise<void> answered, released;
    auto go = released.get_future().share();
    std::promise<Result<std::optional<updater::Offer>>> result;
    session.check(first, [&, go](const auto& r) {
      result.set_value(r);
      answered.set_value();
      go.wait();
    });
    answered.get_future().wait();
    ask();
    released.set_value();
    return result.get_future().get();
  };

  std::promise<Result<std::optional<updater::Offer>>> checked;
  auto found = while_stalled(s, [&] { session.check(none, [&](const auto& r) { checked.set_value(r); }); });
  ASSERT_TRUE(found && *found);
  auto c = checked.get_future().get();
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(*c) << "the check ran with the earlier check's endpoint";

  std::promise<Status> install;
  found =
      while_stalled(s, [&] { session.install(elsewhere, "0.2.0", [&](const Status& r) { install.set_value(r); }); });
  ASSERT_TRUE(found && *found);
  auto i = install.get_future().get();
  ASSERT_TRUE(i) << i.error();
  EXPECT_TRUE(read_file(other) == program_) << "the install replaced another program than its own";
  expect_untouched();
}

// A request asked while an earlier one is still on the wire (its answer held back by
// the host) shares that answer only when it was asked with the same settings: a check
// with another endpoint runs against its own, an install to another program replaces
// that one, each after the first has ended.
TEST_F(ShellUpdater, SessionSharesARunningRequestOnlyWithItsOwnSettings) {
  const auto o = other_settings("held");
  const auto &s = o.release, &none = o.none, &elsewhere = o.elsewhere;
  const fs::path& other = o.other;
  updater::Session session;
  auto check = [&](const updater::Settings& with) {
    auto p = std::make_shared<std::promise<Result<std::optional<updater::Offer>>>>();
    session.check(with, [p](const auto& r) { p->set_value(r); });
    return p->get_future();
  };
  auto install = [&](const updater::Settings& with) {
    auto p = std::make_shared<std::promise<Status>>();
    session.install(with, "0.2.0", [p](const Status& r) { p->set_value(r); });
    return p->get_future();
  };

  // The checks: while the first one's manifest is held, one with the same settings
  // and one with an endpoint that offers nothing.
  server_->hold("/held/latest.json");
  auto first = check(s);
  ASSERT_TRUE(server_->await_hits("/held/latest.json", 1)) << "the check never asked for its manifest";
  auto same = check(s);
  auto own = check(none);
  EXPECT_EQ(own.wait_for(200ms), std::future_status::timeout) << "answered before the running check ended";
  server_->let_go("/held/latest.json");
  auto a = first.get(), b = same.get(), c = own.get();
  ASSERT_TRUE(a && *a) << (a ? "nothing offered" : a.error());
  EXPECT_EQ((*a)->version, "0.2.0");
  ASSERT_TRUE(b && *b) << (b ? "nothing offered" : b.error());
  EXPECT_EQ((*b)->version, "0.2.0");
  EXPECT_EQ(server_->hits("/held/latest.json"), 1) << "the check with the same settings ran again";
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(*c) << "the check with its own endpoint got the running check's offer";
  EXPECT_EQ(server_->hits("/held-none/latest.json"), 1);

  // The install: the second, to another program, is asked while the first one's
  // package is held. The last check offered nothing: checked again first.
  auto again = check(s).get();
  ASSERT_TRUE(again && *again);
  server_->hold("/pkg/held");
  auto mine = install(s);
  ASSERT_TRUE(server_->await_hits("/pkg/held", 1)) << "the install never asked for the package";
  auto theirs = install(elsewhere);
  EXPECT_EQ(theirs.wait_for(200ms), std::future_status::timeout) << "answered before the running install ended";
  server_->let_go("/pkg/held");
  auto m = mine.get(), t = theirs.get();
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(read_file(target_), program_);
  EXPECT_TRUE(read_file(other) == program_) << "the install to another program replaced nothing";
  EXPECT_EQ(server_->hits("/pkg/held"), 2);
}

// Until the restart, the installed version is on disk: a check no longer offers it,
// and offers a newer one against it; another program is still offered it.
TEST_F(ShellUpdater, SessionOffersNoVersionItHasInstalled) {
  std::string signature = sign(program_, "release.key");
  auto s = publish("installed", "0.2.0", program_, signature);
  updater::Session session;
  auto check = [&](const updater::Settings& with) {
    std::promise<Result<std::optional<updater::Offer>>> p;
    session.check(with, [&](const auto& r) { p.set_value(r); });
    return p.get_future().get();
  };
  auto found = check(s);
  ASSERT_TRUE(found && *found);
  std::promise<Status> install;
  session.install(s, "0.2.0", [&](const Status& r) { install.set_value(r); });
  auto i = install.get_future().get();
  ASSERT_TRUE(i) << i.error();

  auto again = check(s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again) << "offered the version just installed, " << (*again)->version;
  std::promise<Status> reinstall;
  session.install(s, "0.2.0", [&](const Status& r) { reinstall.set_value(r); });
  auto r = reinstall.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no update to install: check first");

  server_->put("/installed-newer/latest.json",
               manifest("0.3.0", server_->url("127.0.0.1", "/pkg/installed"), signature));
  auto newer = s;
  newer.endpoint = server_->url("127.0.0.1", "/installed-newer/latest.json");
  auto offered = check(newer);
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.3.0");
  EXPECT_EQ((*offered)->current_version, "0.2.0");

  auto elsewhere = s;
  elsewhere.target = (dir_ / "praxalo-installed-other").string();
  auto other = check(elsewhere);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->version, "0.2.0");
  EXPECT_EQ(server_->hits("/pkg/installed"), 1);
}
