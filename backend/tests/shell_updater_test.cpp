// The updater against a loopback HTTPS server with a certificate authority and
// minisign keys made by the test: no update, an update installed and the program
// re-executed, bad signatures and keys, refused transports, an unreachable endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "updater.h"

namespace fs = std::filesystem;
using namespace praxalo;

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

// A loopback HTTPS server answering from a table the test fills.
class Server {
 public:
  Server(const fs::path& cert, const fs::path& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> g(mutex_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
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
    ASSERT_EQ(pubkey_.size(), 152u);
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
  static std::string sign(const std::string& data, const std::string& key, const std::string& extra = "") {
    fs::path f = dir_ / "to-sign";
    write_file(f, data);
    sh("cd " + dir_.string() + " && minisign -S " + extra + " -s " + key +
       " -m to-sign -t 'praxalo test' </dev/null >/dev/null");
    return sh("base64 -w0 " + (dir_ / "to-sign.minisig").string());
  }

  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return R"({"version":")" + version + R"(","date":"2026-12-16T08:00:00Z","notes":"Corrections",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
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

  void expect_untouched() { EXPECT_EQ(read_file(target_), old_program_); }

  static inline fs::path dir_;
  static inline std::string pubkey_;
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
                                         {"v0.2.0", "0.2.0", 0},
                                         {"0.2.0-beta.1", "0.2.0", -1},
                                         {"0.2.0+build5", "0.2.0", 0}}) {
    auto r = updater::compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(updater::compare_versions("0.2", "0.1.1"));
  EXPECT_FALSE(updater::compare_versions("latest", "0.1.1"));
}

TEST_F(ShellUpdater, NoNewerVersionOffersNothing) {
  for (const char* version : {"0.1.1", "0.1.0"}) {
    auto s = publish(std::string("same-") + version, version, "unused", "unused");
    auto offer = updater::check(s);
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_FALSE(*offer) << version;
  }
  expect_untouched();
}

TEST_F(ShellUpdater, InstallsAtomicallyAndReExecutes) {
  fs::path marker = dir_ / "restarted.txt";
  const std::string package = "#!/bin/sh\necho \"0.2.0 $*\" > '" + marker.string() + "'\n";
  auto s = publish("good", "0.2.0", package, sign(package, "release.key"));
  auto offer = updater::check(s);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.2.0");
  EXPECT_EQ((*offer)->current_version, "0.1.1");
  EXPECT_EQ((*offer)->notes, "Corrections");
  auto mode_before = fs::status(target_).permissions();
  auto installed = updater::download_and_install(s, **offer);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target_), package);
  EXPECT_EQ(fs::status(target_).permissions(), mode_before);
  for (const auto& e : fs::directory_iterator(dir_))  // no temporary file left beside it
    EXPECT_EQ(e.path().filename().string().find(".update-"), std::string::npos) << e.path();

  pid_t child = fork();
  if (child == 0) {
    auto r = updater::restart(target_.string(), {target_.string(), "--after-update"});
    _exit(r ? 0 : 42);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(marker), "0.2.0 --after-update\n");
}

TEST_F(ShellUpdater, LegacySignaturesVerifyToo) {
  const std::string package = "legacy package";
  auto s = publish("legacy", "0.3.0", package, sign(package, "release.key", "-l"));
  auto offer = updater::check(s);
  ASSERT_TRUE(offer && *offer);
  ASSERT_TRUE(updater::download_and_install(s, **offer));
  EXPECT_EQ(read_file(target_), package);
}

TEST_F(ShellUpdater, BadSignaturesReplaceNothing) {
  const std::string package = "#!/bin/sh\necho new\n";
  std::string good = sign(package, "release.key");
  struct Case {
    std::string name, package, signature, error;
  };
  // A trusted comment changed after signing.
  std::string sig_text = sh("printf %s " + good + " | base64 -d");
  std::string forged = sig_text;
  forged.replace(forged.find("praxalo test"), 12, "praxalo TEST");
  write_file(dir_ / "forged", forged);
  std::vector<Case> cases = {
      {"tampered", package + "# injected\n", good, "the update signature does not verify"},
      {"stranger", package, sign(package, "stranger.key"), "the update was signed with another key"},
      {"forged-comment", package, sh("base64 -w0 " + (dir_ / "forged").string()),
       "the update signature's trusted comment does not verify"},
      {"garbage", package, "bm90IGEgc2lnbmF0dXJl", "the update signature is malformed"},
  };
  for (const auto& c : cases) {
    auto s = publish(c.name, "0.2.0", c.package, c.signature);
    auto offer = updater::check(s);
    ASSERT_TRUE(offer && *offer) << c.name;
    auto r = updater::download_and_install(s, **offer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    expect_untouched();
  }
}

TEST_F(ShellUpdater, RefusedTransportsAndUnreachableEndpoints) {
  const std::string package = "#!/bin/sh\necho new\n";
  auto good = publish("transport", "0.2.0", package, sign(package, "release.key"));

  // Plain HTTP, for the manifest and for a package that the manifest names.
  auto r = updater::check(settings("http://127.0.0.1:1/latest/latest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused: the update address is not HTTPS: http://127.0.0.1:1/latest/latest.json");
  server_->put("/plain/latest.json", manifest("0.2.0", "http://127.0.0.1:1/pkg", "x"));
  auto plain = updater::check(settings(server_->url("127.0.0.1", "/plain/latest.json")));
  ASSERT_TRUE(plain && *plain);
  auto installed = updater::download_and_install(good, **plain);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("not HTTPS"), std::string::npos);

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
