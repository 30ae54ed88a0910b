// The headless server: loopback only, token and origin checked, the embedded page
// served with the bridge, and bad requests answered without harming the next one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/desktop_session.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

using praxalo::testing::HeadlessProcess;
using praxalo::testing::run_capture;
using praxalo::testing::TempDir;

namespace {

// Whether this build runs under the address sanitizer: its shadow memory takes more
// address space than any limit, and its checks copy a body at a few tens of MB/s.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The client library writes without MSG_NOSIGNAL: a write to a connection that the
// server has refused and reset would end this program with SIGPIPE, before any
// destructor stops its server, and the server left running would hold the test
// runner's output open until the runner's timeout. A reset connection fails the
// request instead.
[[maybe_unused]] const bool kBrokenPipesFailTheWrite = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

class HeadlessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server =
        std::make_unique<HeadlessProcess>(PRAXALO_HEADLESS_BIN, dir.str(), std::vector<std::string>{"--test-controls"});
  }

  // The cookie that a first visit from the printed address sets, as a Cookie header's
  // value ("NAME=VALUE").
  std::string page_cookie() {
    httplib::Client c("127.0.0.1", server->port);
    auto r = c.Get(server->address.substr(server->url.size()));
    if (!r || r->status != 303) {
      ADD_FAILURE() << "the first visit was not redirected: " << (r ? r->status : -1);
      return "";
    }
    const std::string set = r->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  httplib::Result ipc(const std::string& body, httplib::Headers extra = {}, bool with_token = true) {
    httplib::Client c("127.0.0.1", server->port);
    c.set_connection_timeout(20, 0);  // a listen queue left untaken fails the test, it does not hang it
    httplib::Headers h = extra;
    if (with_token) h.emplace("X-Praxalo-Token", server->token);
    return c.Post("/ipc", h, body, "application/json");
  }

  TempDir dir;
  std::unique_ptr<HeadlessProcess> server;
};

}  // namespace

TEST_F(HeadlessServer, PrintsReadyAndServesTheEmbeddedPage) {
  EXPECT_TRUE(std::regex_match(server->ready_line,
                               std::regex("READY http://127\\.0\\.0\\.1:[0-9]+/\\?token=([0-9a-f]{32}) \\1\n")))
      << server->ready_line;
  httplib::Client c("127.0.0.1", server->port);
  c.set_default_headers({{"Cookie", page_cookie()}});
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("window.__PRAXALO_TOKEN__=\"" + server->token + "\""), std::string::npos);
  EXPECT_NE(index->body.find("window.__PRAXALO__"), std::string::npos);
  EXPECT_NE(index->body.find("<title>Praxalo - Audit &amp; Gestion</title>"), std::string::npos);
  for (const char* path : {"/pdf.min.js", "/pdf.worker.min.js"}) {
    auto js = c.Get(path);
    ASSERT_TRUE(js) << path;
    EXPECT_EQ(js->status, 200) << path;
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_GT(js->body.size(), 100000u) << path;
  }
  EXPECT_EQ(c.Get("/nothing-here.js")->status, 404);
  // With Brotli accepted the stored stream is sent as it is, and reads back the same.
  auto plain = c.Get("/pdf.worker.min.js");
  auto br = c.Get("/pdf.worker.min.js", httplib::Headers{{"Accept-Encoding", "br"}});
  ASSERT_TRUE(plain && br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(br->body, plain->body);
  // A page reached under another host name (a rebound DNS name) gets nothing, token included.
  auto rebound = c.Get("/", httplib::Headers{{"Host", "evil.example:" + std::to_string(server->port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body.find(server->token), std::string::npos);
}

TEST_F(HeadlessServer, RefusesRequestsWithoutTheTokenOrFromAnotherOrigin) {
  const std::string port = std::to_string(server->port), other_port = std::to_string(server->port + 1);
  std::string wrong = server->token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const httplib::Headers::value_type token{"X-Praxalo-Token", server->token};
  struct Case {
    std::string what;
    httplib::Headers headers;
  } cases[] = {
      {"no token", {}},
      {"an empty token", {{"X-Praxalo-Token", ""}}},
      {"a wrong token", {{"X-Praxalo-Token", wrong}}},
      {"a truncated token", {{"X-Praxalo-Token", server->token.substr(0, server->token.size() - 1)}}},
      {"the token with more behind it", {{"X-Praxalo-Token", server->token + "0"}}},
      {"a foreign origin", {token, {"Origin", "http://evil.example"}}},
      {"an origin on another loopback port", {token, {"Origin", "http://127.0.0.1:" + other_port}}},
      {"localhost on another port", {token, {"Origin", "http://localhost:" + other_port}}},
      {"an https origin on the same port", {token, {"Origin", "https://127.0.0.1:" + port}}},
      {"a foreign host name", {token, {"Host", "evil.example:" + port}}},
  };
  httplib::Client c("127.0.0.1", server->port);
  for (const auto& k : cases) {
    // A refused command is named as its headers name it: its body is not read.
    httplib::Headers named = k.headers;
    named.emplace("X-Praxalo-Cmd", "open_external_url");
    auto r = c.Post("/ipc", named, R"({"cmd":"open_external_url","args":{"url":"mailto:x@y.fr"}})", "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 403) << k.what;
    EXPECT_EQ(r->body, R"({"err":"Command open_external_url not allowed by ACL"})") << k.what;
    auto unnamed = c.Post("/ipc", k.headers, R"({"cmd":"get_billing_progress","args":{}})", "application/json");
    ASSERT_TRUE(unnamed) << k.what;
    EXPECT_EQ(unnamed->status, 403) << k.what;
    EXPECT_EQ(unnamed->body, R"({"err":"Command  not allowed by ACL"})") << k.what;
    // The test controls are refused alike.
    EXPECT_EQ(c.Get("/test/opened", k.headers)->status, 403) << k.what;
    EXPECT_EQ(c.Get("/test/dialogs", k.headers)->status, 403) << k.what;
    EXPECT_EQ(c.Post("/test/dialog", k.headers, R"({"path":null})", "application/json")->status, 403) << k.what;
  }
  // Framework operations outside the permission table are refused too.
  EXPECT_EQ(ipc(R"({"cmd":"plugin:window|set_title","args":{"title":"x"}})")->body,
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  // The page's own origin, under either loopback name, is served; nothing refused ran.
  for (const auto& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    auto version = ipc(R"({"cmd":"plugin:app|version"})", {{"Origin", origin}});
    ASSERT_TRUE(version) << origin;
    EXPECT_EQ(version->body, R"({"ok":"0.1.1"})") << origin;
  }
  EXPECT_EQ(c.Get("/test/opened", httplib::Headers{token})->body, "[]");
}

namespace {

// A request sent over a connection of the test's own, as a page's POST would send it:
// the headers and the first part of the body, then, once the answer has been awaited
// for `answer_within`, the rest of the body.
struct RawReply {
  std::string status_line;
  std::string body;
  std::chrono::milliseconds answered_after{-1};  // from the end of the headers; -1: no answer in time
};

RawReply raw_post(int port, const std::string& head, const std::string& body, std::chrono::milliseconds answer_within) {
  RawReply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return reply;
  }
  // Sends what the server still takes; a server that has closed the connection ends it.
  auto send_all = [fd](const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  };
  std::string received;
  auto receive = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<size_t>(n));
    return true;
  };
  send_all(head.data(), head.size());
  const size_t first = std::min<size_t>(body.size(), 1 << 20);
  send_all(body.data(), first);
  auto sent = std::chrono::steady_clock::now();
  auto until = sent + answer_within;
  while (received.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receive(static_cast<int>(left.count()))) break;
  }
  if (received.find("\r\n") != std::string::npos)
    reply.answered_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  send_all(body.data() + first, body.size() - first);
  while (receive(30000)) {
  }
  close(fd);
  reply.status_line = received.substr(0, received.find("\r\n"));
  auto blank = received.find("\r\n\r\n");
  if (blank != std::string::npos) reply.body = received.substr(blank + 4);
  return reply;
}

// How much a server's peak resident memory may grow while it refuses bodies and
// headers far larger than this: measured from its own peak before them, since a
// sanitized build starts bigger.
constexpr long kPeakGrowthKb = 64 * 1024;

// The peak resident memory of a process, in kB (VmHWM), or -1.
long peak_memory_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// A page in any browser on the machine can send a large body with a simple no-cors
// POST, to any path. Judged on its request line and headers, such a body is never
// read: the answer comes at once, while the body is still being sent, and the
// server's memory does not grow with it.
TEST_F(HeadlessServer, AnUnauthorisedLargeBodyIsRefusedBeforeItIsRead) {
  const std::string port = std::to_string(server->port);
  const std::string cookie = "Cookie: " + page_cookie() + "\r\n";
  const std::string body(250'000'000, 'x');
  struct Case {
    std::string what;
    std::string request_line;
    std::string headers;
    std::string status_line;
  } cases[] = {
      {"no token", "POST /ipc", "", "HTTP/1.1 403 Forbidden"},
      {"a foreign origin", "POST /ipc", "Origin: http://evil.example\r\nX-Praxalo-Token: " + server->token + "\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"no token, to the dialog queue", "POST /test/dialog", "", "HTTP/1.1 403 Forbidden"},
      {"no cookie, to a path that does not exist", "POST /x", "", "HTTP/1.1 403 Forbidden"},
      {"the cookie, to a path that does not exist", "POST /x", cookie, "HTTP/1.1 404 Not Found"},
      {"the token, to a path that does not exist", "POST /ipc/x", "X-Praxalo-Token: " + server->token + "\r\n",
       "HTTP/1.1 404 Not Found"},
      {"a body sent with the page, no cookie", "GET /", "", "HTTP/1.1 403 Forbidden"},
      {"a body sent with the page", "GET /", cookie, "HTTP/1.1 400 Bad Request"},
      {"a body sent with a page that does not exist", "GET /x.js", cookie, "HTTP/1.1 404 Not Found"},
      {"another method", "PUT /ipc", "X-Praxalo-Token: " + server->token + "\r\n", "HTTP/1.1 404 Not Found"},
  };
  const long before = peak_memory_kb(server->pid());
  for (const auto& k : cases) {
    std::string head = k.request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       k.headers + "\r\n";
    auto reply = raw_post(server->port, head, body, std::chrono::seconds(1));
    EXPECT_GE(reply.answered_after.count(), 0) << k.what << ": no answer within 1 s";
    EXPECT_EQ(reply.status_line, k.status_line) << k.what;
    ASSERT_TRUE(server->alive());
  }
  long peak = peak_memory_kb(server->pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(peak - before, kPeakGrowthKb) << "peak memory " << peak << " kB, " << before << " kB before";
  auto version = ipc(R"({"cmd":"plugin:app|version"})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"ok":"0.1.1"})");
}

// Headers are capped as a whole, a request that declares its length twice is refused,
// and a client that waits for leave to send its body is told the verdict on its headers
// first: leave (100 Continue) only for a request that will be read.
TEST_F(HeadlessServer, HeadersAreJudgedBeforeTheBodyIsAskedFor) {
  const std::string port = std::to_string(server->port);
  const std::string cookie = "Cookie: " + page_cookie() + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "X-Praxalo-Token: " + server->token + "\r\n";
  const std::string version = R"({"cmd":"plugin:app|version"})";
  std::string padding;
  for (int i = 0; i < 50'000; ++i) padding += "X-Padding-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  struct Case {
    std::string what;
    std::string head;
    std::string body;
    std::string status_line;
    std::string body_prefix;
  } cases[] = {
      {"50 MB of headers", "GET / HTTP/1.1\r\n" + host + padding + "\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large",
       R"({"err":"invalid request: the headers are larger than the limit of 65536 bytes"})"},
      {"two lengths", "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 28\r\nContent-Length: 28\r\n\r\n",
       version, "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: more than one Content-Length"})"},
      {"leave asked, no token", "POST /ipc HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 28\r\n\r\n",
       "", "HTTP/1.1 403 Forbidden", R"({"err":"Command  not allowed by ACL"})"},
      {"leave asked, a path that does not exist",
       "POST /x HTTP/1.1\r\n" + host + cookie + "Expect: 100-continue\r\nContent-Length: 28\r\n\r\n", "",
       "HTTP/1.1 404 Not Found", "not found"},
      {"leave asked, above the limit",
       "POST /ipc HTTP/1.1\r\n" + host + token + "Expect: 100-continue\r\nContent-Length: 999999999999\r\n\r\n", "",
       "HTTP/1.1 413 Payload Too Large", R"({"err":"invalid request: the body is larger than the limit of )"},
      {"leave asked and given",
       "POST /ipc HTTP/1.1\r\n" + host + token + "Expect: 100-continue\r\nContent-Length: 28\r\n\r\n", version,
       "HTTP/1.1 100 Continue", "HTTP/1.1 200 OK\r\n"},
  };
  const long before = peak_memory_kb(server->pid());
  for (const auto& k : cases) {
    auto reply = raw_post(server->port, k.head, k.body, std::chrono::seconds(30));
    EXPECT_EQ(reply.status_line, k.status_line) << k.what;
    EXPECT_EQ(reply.body.rfind(k.body_prefix, 0), 0u) << k.what << ": " << reply.body.substr(0, 200);
    ASSERT_TRUE(server->alive());
  }
  auto given = raw_post(server->port, cases[5].head, cases[5].body, std::chrono::seconds(30));
  ASSERT_NE(given.body.rfind("\r\n\r\n"), std::string::npos) << given.body;
  EXPECT_EQ(given.body.substr(given.body.rfind("\r\n\r\n") + 4), R"({"ok":"0.1.1"})") << given.body;
  long peak = peak_memory_kb(server->pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(peak - before, kPeakGrowthKb) << "peak memory " << peak << " kB, " << before << " kB before";
}

namespace {

// The threads of a process (Threads in /proc/PID/status), or -1.
long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// How long a blocking connection may take to be established: a listen queue that the
// server has stopped taking from makes the system retry for minutes, and a test that
// met it would hang rather than fail.
constexpr int kConnectWithinMs = 20000;

// A connection to the server's port; one that is `blocking` is established (or -1,
// with errno saying why, ETIMEDOUT past kConnectWithinMs), one that is not may still
// be on its way.
int connect_to(int port, bool blocking = true) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (error == EINPROGRESS && blocking) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, kConnectWithinMs);
    } while (ready < 0 && errno == EINTR);
    socklen_t len = sizeof error;
    if (ready <= 0)
      error = ETIMEDOUT;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      error = errno;
  }
  if (error != 0 && !(error == EINPROGRESS && !blocking)) {
    close(fd);
    errno = error;
    return -1;
  }
  if (blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Connections that send their request a byte at a time, each byte well within the
// pause the server allows, are closed once the request overstays its deadline: the
// headers' (a few seconds) or the whole request's (a minute). Their threads end.
TEST_F(HeadlessServer, SlowRequestsAreDroppedAndTheirThreadsEnd) {
  const long threads_before = thread_count(server->pid());
  ASSERT_GT(threads_before, 0);
  const std::string port = std::to_string(server->port);
  const std::string slow_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Slow: ";
  const std::string slow_body_head = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                     "\r\nX-Praxalo-Token: " + server->token + "\r\nContent-Length: 100000\r\n\r\n";
  constexpr int kEach = 10;
  struct Slow {
    int fd;
    bool body;
    bool closed = false;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 2 * kEach; ++i) {
    int fd = connect_to(server->port);
    ASSERT_GE(fd, 0);
    const std::string& start = i < kEach ? slow_head : slow_body_head;
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    slow.push_back({fd, i >= kEach});
  }
  // A byte on every open connection each half second, until the server has closed them
  // all (the whole request's deadline is a minute; three are allowed on a loaded machine).
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  auto next_byte = std::chrono::steady_clock::now();
  size_t open = slow.size();
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> watched;
    for (const auto& s : slow)
      if (!s.closed) watched.push_back({s.fd, POLLIN, 0});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - std::chrono::steady_clock::now());
    poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(wait.count(), 0)));
    for (auto& s : slow) {
      if (s.closed) continue;
      char buf[4096];
      ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        s.closed = true;
        --open;
      }
    }
    if (std::chrono::steady_clock::now() >= next_byte) {
      for (auto& s : slow)
        if (!s.closed) send(s.fd, s.body ? " " : "s", 1, MSG_NOSIGNAL);
      next_byte += std::chrono::milliseconds(500);
    }
  }
  for (const auto& s : slow) close(s.fd);
  EXPECT_EQ(open, 0u) << "connections still held after 3 minutes";
  ASSERT_TRUE(server->alive());
  long threads = thread_count(server->pid());
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       threads > threads_before && std::chrono::steady_clock::now() < end; threads = thread_count(server->pid()))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(threads, threads_before);
  auto version = ipc(R"({"cmd":"plugin:app|version"})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"ok":"0.1.1"})");
}

// A page opens many connections at once. While the server is held still (stopped), the
// system completes them into its listen queue: the queue must take a browser's burst
// rather than the handful that leaves the rest to retry after a second or more.
TEST_F(HeadlessServer, TheListenQueueTakesABurstOfConnections) {
  constexpr int kBurst = 128;
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  // Whatever happens below, the server runs again (a stopped process ignores SIGTERM).
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server->pid()};
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = connect_to(server->port, false);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Each connection is established once the system has queued it.
  std::vector<bool> connected(kBurst, false);
  int established = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       established < kBurst && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> watched;
    std::vector<int> index;
    for (int i = 0; i < kBurst; ++i)
      if (!connected[i]) {
        watched.push_back({fds[i], POLLOUT, 0});
        index.push_back(i);
      }
    if (poll(watched.data(), watched.size(), 500) <= 0) continue;
    for (size_t k = 0; k < watched.size(); ++k) {
      int error = 0;
      socklen_t len = sizeof error;
      if ((watched[k].revents & POLLOUT) && getsockopt(watched[k].fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
          error == 0) {
        connected[index[k]] = true;
        ++established;
      }
    }
  }
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
  EXPECT_EQ(established, kBurst) << "connections queued while the server was held";
  // Each is then served.
  const std::string request = "GET /nothing-here.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) +
                              "\r\nX-Praxalo-Token: " + server->token + "\r\n\r\n";
  int served = 0;
  for (int fd : fds) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        recv(fd, buf, sizeof buf - 1, MSG_WAITALL) > 0 && std::string(buf).rfind("HTTP/1.1 404", 0) == 0)
      ++served;
    close(fd);
  }
  EXPECT_EQ(served, kBurst);
}

// The largest real import, a 120,000-row statement, is about 30 MB: a body well
// above it is served, one above the limit is refused on its declared length with a
// clear text, and the next request is served.
TEST_F(HeadlessServer, BodiesAboveTheLimitGet413WithAClearText) {
  const std::string padded =
      R"({"cmd":"plugin:app|version","args":{},"padding":")" + std::string(40 << 20, ' ') + "\"}";
  httplib::Client c("127.0.0.1", server->port);
  // Sending and reading 40 MB of JSON takes a while on a loaded machine.
  c.set_read_timeout(300, 0);
  c.set_write_timeout(300, 0);
  auto large = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server->token}}, padded, "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body, R"({"ok":"0.1.1"})");

  const std::string limit = std::to_string(size_t{256} << 20);
  const std::string too_large = std::to_string((size_t{256} << 20) + 1);
  std::string head = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) +
                     "\r\nContent-Type: application/json\r\nX-Praxalo-Token: " + server->token +
                     "\r\nContent-Length: " + too_large + "\r\n\r\n";
  auto reply = raw_post(server->port, head, std::string(1 << 20, ' '), std::chrono::seconds(5));
  EXPECT_GE(reply.answered_after.count(), 0) << "no answer before the body was sent";
  EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(reply.body, R"({"err":"invalid request: the body is larger than the limit of )" + limit + R"( bytes"})");
  ASSERT_TRUE(server->alive());
  auto next = ipc(R"({"cmd":"plugin:app|version"})");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"ok":"0.1.1"})");
}

TEST_F(HeadlessServer, BadRequestsGetAClearTextAndTheNextRequestIsServed) {
  struct Case {
    std::string body;
    std::string reply_prefix;
  } cases[] = {
      {"this is not json", R"({"err":"invalid request: [json.exception.parse_error.101])"},
      {R"({"args":{}})", R"({"err":"invalid request: expected an object with a string \"cmd\""})"},
      {std::string(200000, '['), R"({"err":"invalid request: recursion limit exceeded"})"},
      {"{\"cmd\":\"search_patients\",\"args\":{\"query\":\"\xff\xfe\"}}",
       R"({"err":"invalid request: [json.exception.parse_error.101])"},
      {R"({"cmd":"delete_expense","args":{"expenseId":123456789012345678901234567890}})",
       R"({"err":"invalid args `expenseId` for command `delete_expense`: invalid type: floating point `123456789012345680000000000000.0`, expected i64"})"},
      {R"({"cmd":"delete_expense","args":{"expenseId":1e999}})", R"({"err":"invalid request: )"},
      {R"({"cmd":"Open_external_url","args":{}})", R"({"err":"Command Open_external_url not found"})"},
  };
  for (const auto& c : cases) {
    auto r = ipc(c.body);
    ASSERT_TRUE(r) << c.body.substr(0, 80);
    EXPECT_EQ(r->body.rfind(c.reply_prefix, 0), 0u) << r->body << "\n  expected prefix: " << c.reply_prefix;
    ASSERT_TRUE(server->alive());
    auto next = ipc(R"({"cmd":"plugin:app|version"})");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"ok":"0.1.1"})");
  }
}

TEST_F(HeadlessServer, SystemHandlerRecordsWhatItWasAskedToOpen) {
  auto r = ipc(R"({"cmd":"open_external_url","args":{"url":"sms:+33612345678?body=Bonjour%20%C3%A0%20vous"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":null})");
  httplib::Client c("127.0.0.1", server->port);
  EXPECT_EQ(c.Get("/test/opened", httplib::Headers{{"X-Praxalo-Token", server->token}})->body,
            R"(["sms:+33612345678?body=Bonjour%20%C3%A0%20vous"])");
}

TEST_F(HeadlessServer, BytesPayloadIsRejectedWithItsText) {
  httplib::Client c("127.0.0.1", server->port);
  auto r = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server->token}, {"X-Praxalo-Cmd", "open_external_url"}},
                  std::string("\x01\x02", 2), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->body,
      R"({"err":"invalid args `url` for command `open_external_url`: command open_external_url expected a value for key url but the IPC call used a bytes payload"})");
}

namespace {

// Runs praxalo-headless to its end and gives its exit status and what it wrote. A run
// that has not ended after 20 s is stopped (status 124): a server that starts when it
// should have refused fails the test in seconds instead of hanging it.
std::pair<int, std::string> run_headless(const std::string& args) {
  std::string out;
  std::string command =
      "timeout -k 5 20 " + std::string(PRAXALO_HEADLESS_BIN) + " " + args + " 2>&1 </dev/null; echo \"rc=$?\"";
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  auto rc = out.rfind("rc=");
  if (rc == std::string::npos) return {-1, out};
  return {std::stoi(out.substr(rc + 3)), out.substr(0, rc)};
}

}  // namespace

TEST(HeadlessServerOptions, PortOutsideZeroTo65535OrNotANumberIsRefused) {
  TempDir dir;
  for (const std::string port : {"abc", "70000", "65536", "-1", "12abc", "' 80'", "''", "99999999999999999999"}) {
    auto [status, output] = run_headless("--data-dir " + dir.str() + " --port " + port);
    EXPECT_EQ(status, 2) << port << ": " << output;
    EXPECT_EQ(output.find("READY"), std::string::npos) << port;
    EXPECT_NE(output.find("--port: not a port number (0 to 65535): "), std::string::npos) << port << ": " << output;
  }
  // 0 asks for any free port, and the one printed is the one listened on.
  HeadlessProcess any(PRAXALO_HEADLESS_BIN, dir.str(), {"--port", "0"});
  httplib::Client c("127.0.0.1", any.port);
  auto version = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", any.token}}, R"({"cmd":"plugin:app|version"})",
                        "application/json");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"ok":"0.1.1"})");
}

TEST_F(HeadlessServer, PendingDialogsNeverStallTheServer) {
  constexpr int kDialogs = 20;
  std::vector<std::future<std::string>> saves;
  for (int i = 0; i < kDialogs; ++i) {
    saves.push_back(std::async(std::launch::async, [this, i] {
      httplib::Client c("127.0.0.1", server->port);
      c.set_read_timeout(120, 0);
      auto r = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server->token}},
                      R"({"cmd":"save_text_file","args":{"suggestedName":"export)" + std::to_string(i) +
                          R"(.csv","contents":"x"}})",
                      "application/json");
      return r ? r->body : std::string("no reply");
    }));
  }
  auto quick = [this] {
    httplib::Client c("127.0.0.1", server->port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    return c;
  };
  const httplib::Headers token{{"X-Praxalo-Token", server->token}};
  // Every dialog is open and waiting for its answer.
  size_t waiting = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       waiting < kDialogs && std::chrono::steady_clock::now() < until;) {
    auto listed = quick().Get("/test/dialogs", token);
    ASSERT_TRUE(listed) << "the dialog list is not served";
    waiting = nlohmann::json::parse(listed->body).size();
    if (waiting < kDialogs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(waiting, static_cast<size_t>(kDialogs));
  // Commands and the dialog queue are still served.
  auto version = quick().Post("/ipc", token, R"({"cmd":"plugin:app|version"})", "application/json");
  ASSERT_TRUE(version) << "/ipc stalled behind the dialogs";
  EXPECT_EQ(version->body, R"({"ok":"0.1.1"})");
  for (int i = 0; i < kDialogs; ++i) {
    auto answered = quick().Post("/test/dialog", token, R"({"path":null})", "application/json");
    ASSERT_TRUE(answered) << "/test/dialog stalled behind the dialogs";
    EXPECT_EQ(answered->body, R"({"ok":null})");
  }
  for (auto& s : saves) EXPECT_EQ(s.get(), R"({"ok":false})");
}

TEST_F(HeadlessServer, ErrorRepliesAreValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto strict = [](const std::string& body) -> nlohmann::json {
    try {
      return nlohmann::json::parse(body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " in " << body;
      return nullptr;
    }
  };
  // The JSON reader's message quotes what it read last, the ill-formed bytes included.
  auto bad_text = ipc("{\"cmd\":\"search_patients\",\"args\":{\"query\":\"\xff\xfe\"}}");
  ASSERT_TRUE(bad_text);
  EXPECT_EQ(bad_text->status, 400);
  auto message = strict(bad_text->body)["err"].get<std::string>();
  EXPECT_NE(message.find("last read: '\"" + fffd + "'"), std::string::npos) << message;

  // A command name sent in a header, outside the table.
  httplib::Client c("127.0.0.1", server->port);
  auto bytes =
      c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server->token}, {"X-Praxalo-Cmd", "get\xe9\xC2\x85"}},
             std::string("\x01", 1), "application/octet-stream");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 404);
  EXPECT_EQ(bytes->body, "{\"err\":\"Command get" + fffd + "\\u0085 not found\"}");
  EXPECT_EQ(strict(bytes->body)["err"], "Command get" + fffd + "\u0085 not found");
}

// On loopback a reply crosses no network: compressing it costs far more than sending
// it (a 2.5 MB reply at Brotli's default quality took seconds). A browser accepts
// every encoding, and every bridge reply is sent as it is.
TEST_F(HeadlessServer, BridgeRepliesAreSentUncompressedToABrowser) {
  for (const std::string& body :
       {std::string(R"({"cmd":"plugin:app|version"})"), std::string(R"({"cmd":"get_billing_progress","args":{}})"),
        std::string(R"({"cmd":"no_such_command"})"), std::string("not json")}) {
    auto r = ipc(body, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "") << body;
  }
}

namespace {

// A GET of the page or one of its files, and the status it must get.
struct PageRequest {
  std::string what;
  std::string path;
  httplib::Headers headers;
  int status;
};

}  // namespace

// The printed address carries the token: only the account that started the server
// reads it. A first visit with it sets a cookie that the page's scripts cannot read and
// that no other site's page sends, and only a request with that cookie gets the page
// with the token (or any file of the page).
TEST_F(HeadlessServer, ThePageGoesOnlyToTheFirstVisitAndItsCookie) {
  const std::string cookie = page_cookie();
  ASSERT_EQ(cookie, "praxalo_token_" + std::to_string(server->port) + "=" + server->token);
  httplib::Client c("127.0.0.1", server->port);
  auto first = c.Get(server->address.substr(server->url.size()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(first->body.find(server->token), std::string::npos);

  std::string wrong = server->token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string name = "praxalo_token_" + std::to_string(server->port);
  const PageRequest cases[] = {
      {"the page, nothing else", "/", {}, 403},
      {"the page by its file name", "/index.html", {}, 403},
      {"a file of the page", "/pdf.min.js", {}, 403},
      {"a wrong token in the address", "/?token=" + wrong, {}, 403},
      {"an empty token in the address", "/?token=", {}, 403},
      {"the token and another in the address", "/?token=" + server->token + "&token=" + wrong, {}, 403},
      {"a wrong cookie", "/", {{"Cookie", name + "=" + wrong}}, 403},
      {"the cookie of another port", "/", {{"Cookie", "praxalo_token_1=" + server->token}}, 403},
      {"the cookie under a foreign host",
       "/",
       {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(server->port)}},
       403},
      {"the cookie", "/", {{"Cookie", cookie}}, 200},
      {"the cookie among others", "/", {{"Cookie", "a=b; " + cookie + "; c=d"}}, 200},
      {"the cookie, a file of the page", "/pdf.min.js", {{"Cookie", cookie}}, 200},
      {"the token in a header", "/", {{"X-Praxalo-Token", server->token}}, 200},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path, k.headers);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    if (k.status != 200) {
      EXPECT_EQ(r->body.find(server->token), std::string::npos) << k.what;
    } else if (k.path == "/") {
      EXPECT_NE(r->body.find("window.__PRAXALO_TOKEN__=\"" + server->token + "\""), std::string::npos) << k.what;
    }
  }
}

// A page on another loopback port is the same site for the cookie: framed there, the
// page would run with the user's cookie under a page that is not its own. The page
// and its files tell every browser that they are never framed.
TEST_F(HeadlessServer, ThePageAndItsFilesAreNeverFramed) {
  const std::string cookie = page_cookie();
  httplib::Client c("127.0.0.1", server->port);
  const PageRequest cases[] = {
      {"the page", "/", {{"Cookie", cookie}}, 200},
      {"the page by its file name", "/index.html", {{"Cookie", cookie}}, 200},
      {"a file of the page", "/pdf.min.js", {{"Cookie", cookie}}, 200},
      {"a file of the page, sent compressed", "/pdf.min.js", {{"Cookie", cookie}, {"Accept-Encoding", "br"}}, 200},
      {"a script of the page", "/main.js", {{"Cookie", cookie}}, 200},
      {"the first visit", server->address.substr(server->url.size()), {}, 303},
      {"the page refused", "/", {}, 403},
      {"a file that does not exist", "/nothing-here.js", {{"Cookie", cookie}}, 404},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path, k.headers);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << k.what;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << k.what;
  }
}

namespace {

// Whether the tests run as root, and may therefore act as another account.
bool as_root() { return ::geteuid() == 0; }

// Runs `work` in a child of the test that has become the account `uid` (group `gid`,
// no other groups), and gives what it returned: the test itself makes the requests
// of another account, with no program that a system may lack.
std::string as_account(uid_t uid, gid_t gid, const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const bool became = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
    const std::string out = became && geteuid() == uid ? work() : "could not become account " + std::to_string(uid);
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = write(fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

// The account `nobody` and its group.
std::pair<uid_t, gid_t> nobody() {
  const passwd* user = getpwnam("nobody");
  return user ? std::pair{user->pw_uid, user->pw_gid} : std::pair{uid_t{65534}, gid_t{65534}};
}

// A copy of the server in a directory of its own that every account may enter: another
// account runs it wherever the checkout lies (a checkout in /root is closed to it).
class ReachableServer {
 public:
  ReachableServer() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(PRAXALO_HEADLESS_BIN, path());
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
  std::string path() const { return (dir_.path() / "praxalo-headless").string(); }

 private:
  TempDir dir_;
};

}  // namespace

// Another account on the machine reaches the loopback port as easily as the user's
// browser. It gets neither the page nor its token, and cannot answer a dialog, so it
// can neither read the patients nor have a file written as the user. A server started
// as `make run-headless` starts it has no test controls at all.
TEST(HeadlessServerAccounts, AnotherAccountGetsNeitherTheTokenNorTheTestControls) {
  if (!as_root()) GTEST_SKIP() << "acting as another account (nobody) needs root";
  const auto [uid, gid] = nobody();
  TempDir dir;
  for (bool test_controls : {false, true}) {
    SCOPED_TRACE(test_controls ? "with the test controls" : "as make run-headless starts it");
    std::vector<std::string> extra;
    if (test_controls) extra.push_back("--test-controls");
    HeadlessProcess server(PRAXALO_HEADLESS_BIN, dir.str(), extra);
    // What the account `nobody` gets: the status, a space, then the body.
    auto as_nobody = [&, uid = uid, gid = gid](const std::string& method, const std::string& path) {
      return as_account(uid, gid, [&] {
        httplib::Client c("127.0.0.1", server.port);
        c.set_read_timeout(30, 0);
        const std::string target = (dir.path() / "written-as-the-user").string();
        auto r = method == "POST" ? c.Post(path, R"({"path":")" + target + R"("})", "application/json") : c.Get(path);
        return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
      });
    };
    for (const std::string path : {"/", "/index.html", "/?token=", "/pdf.min.js"}) {
      std::string got = as_nobody("GET", path);
      EXPECT_EQ(got.substr(0, 4), "403 ") << path << ": " << got.substr(0, 200);
      EXPECT_EQ(got.find(server.token), std::string::npos) << path;
    }
    std::string answered = as_nobody("POST", "/test/dialog");
    EXPECT_EQ(answered.substr(0, 4), "403 ") << answered;
    std::string listed = as_nobody("GET", "/test/opened");
    EXPECT_EQ(listed.substr(0, 4), "403 ") << listed;
    // The token itself is in no file that account can read.
    for (const std::string file : {"cmdline", "environ"}) {
      std::string read = as_account(uid, gid, [&] {
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/" + file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      });
      EXPECT_EQ(read.find(server.token), std::string::npos) << file;
      if (file == "cmdline") {
        EXPECT_NE(read.find("--data-dir"), std::string::npos) << "the account read nothing: " << read;
      }
    }
    // The account that started it, with the token: the controls exist only when asked for.
    httplib::Client c("127.0.0.1", server.port);
    const httplib::Headers token{{"X-Praxalo-Token", server.token}};
    const int exists = test_controls ? 200 : 404;
    EXPECT_EQ(c.Get("/test/opened", token)->status, exists);
    EXPECT_EQ(c.Get("/test/dialogs", token)->status, exists);
    EXPECT_EQ(c.Post("/test/dialog", token, R"({"path":null})", "application/json")->status, exists);
    EXPECT_EQ(c.Post("/ipc", token, R"({"cmd":"plugin:app|version"})", "application/json")->body, R"({"ok":"0.1.1"})");
  }
}

namespace {

// A request sent as a client sends it: `head`, then `total` bytes of body made of
// `piece` repeated, then `tail`, with the answer read as it comes. Sending stops once
// an answer has come or the server has closed. `then`: after sending, whether to
// close the sending side (a body that ends) or to wait (a body that stalls).
struct Exchange {
  std::string status_line;
  std::string body;
  uint64_t sent = 0;  // of the body, before the answer
};
enum class Then { Close, Wait };

Exchange send_request(int port, const std::string& head, const std::string& piece = "", uint64_t total = 0,
                      const std::string& tail = "", Then then = Then::Wait) {
  Exchange out;
  int fd = connect_to(port);
  if (fd < 0) return out;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string received;
  auto answered = [&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    return true;  // an answer, or the end of the connection
  };
  auto send_all = [&](const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  bool open = send_all(head.data(), head.size());
  while (open && out.sent < total && !answered()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - out.sent));
    open = send_all(piece.data(), n);
    if (open) out.sent += n;
  }
  if (open && !answered()) open = send_all(tail.data(), tail.size());
  if (open && then == Then::Close) shutdown(fd, SHUT_WR);
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(n));
  close(fd);
  out.status_line = received.substr(0, received.find("\r\n"));
  auto blank = received.find("\r\n\r\n");
  if (blank != std::string::npos) out.body = received.substr(blank + 4);
  return out;
}

// `text` compressed by a command of the system (gzip).
std::string compressed(const std::string& command, const std::string& text) {
  TempDir dir;
  const std::string file = (dir.path() / "body").string();
  std::ofstream(file, std::ios::binary) << text;
  return run_capture(command + " < " + file);
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// `prefix`, then `spaces` spaces, then `suffix`, compressed as one gzip member (or as a
// zlib stream, the form of the deflate encoding) as it is made: a member that decodes
// to hundreds of megabytes costs about a megabyte in a second.
std::string gzip_member(const std::string& prefix, uint64_t spaces, const std::string& suffix, bool zlib = false) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, zlib ? 15 : 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out;
  auto feed = [&](const std::string& data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(prefix, Z_NO_FLUSH);
  const std::string block(1 << 20, ' ');
  for (uint64_t left = spaces; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, block.size());
    feed(n == block.size() ? block : block.substr(0, static_cast<size_t>(n)), Z_NO_FLUSH);
    left -= n;
  }
  feed(suffix, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A request whose body is `prefix`, `spaces` spaces and `suffix`, framed by its length
// or in chunks, as send_request's head, repeated piece, total and tail: the spaces
// are sent in pieces of a mebibyte, never held whole.
struct Framed {
  std::string head, piece;
  uint64_t total = 0;
  std::string tail;
};
Framed framed(bool chunked, const std::string& head, const std::string& prefix, uint64_t spaces,
              const std::string& suffix) {
  constexpr uint64_t kPiece = 1 << 20;
  const std::string block(kPiece, ' ');
  const uint64_t whole = spaces / kPiece;
  const std::string rest(static_cast<size_t>(spaces % kPiece), ' ');
  if (!chunked)
    return {head + "Content-Length: " + std::to_string(prefix.size() + spaces + suffix.size()) + "\r\n\r\n" + prefix,
            block, whole * kPiece, rest + suffix};
  auto chunk_of = [](const std::string& data) { return data.empty() ? std::string() : chunk(data); };
  const std::string piece = chunk(block);
  return {head + "Transfer-Encoding: chunked\r\n\r\n" + chunk_of(prefix), piece, whole * piece.size(),
          chunk_of(rest) + chunk_of(suffix) + "0\r\n\r\n"};
}

}  // namespace

// Every body, on every path that takes one, is held to the 256 MiB limit whatever its
// framing: a declared length, chunks, or a compressed body once decoded. Past it the
// answer is 413, and the server stops reading.
TEST_F(HeadlessServer, EveryBodyIsHeldToTheLimitWhateverItsFraming) {
  const uint64_t over = (uint64_t{256} << 20) + (uint64_t{32} << 20);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port) + "\r\n";
  const std::string token = "X-Praxalo-Token: " + server->token + "\r\n";
  const std::string piece = chunk(std::string(1 << 20, ' '));
  // 288 MiB of spaces inside a JSON text, gzipped to about 300 KB.
  const std::string gzipped =
      run_capture(R"((printf '{"cmd":"plugin:app|version","padding":"'; head -c )" + std::to_string(over) +
                  R"( /dev/zero | tr '\0' ' '; printf '"}') | gzip -1 -c)");
  ASSERT_GT(gzipped.size(), 1000u);
  ASSERT_LT(gzipped.size(), 4u << 20);
  for (const auto& [path, limit] :
       std::vector<std::pair<std::string, std::string>>{{"/ipc", "268435456"}, {"/test/dialog", "16384"}}) {
    const std::string limit_text =
        R"({"err":"invalid request: the body is larger than the limit of )" + limit + R"( bytes"})";
    const std::string post = "POST " + path + " HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n";
    struct Case {
      std::string what;
      std::string head;
      std::string piece;
      uint64_t total;
      std::string tail;
    } cases[] = {
        {"chunks past the limit", post + "Transfer-Encoding: chunked\r\n\r\n", piece, over / (1 << 20) * piece.size(),
         "0\r\n\r\n"},
        {"one chunk that declares more than the limit", post + "Transfer-Encoding: chunked\r\n\r\n", "", 0,
         "12000000\r\n"},
        {"a gzip body that decodes past the limit",
         post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) + "\r\n\r\n", "", 0,
         gzipped},
        {"a gzip body in chunks that decodes past the limit",
         post + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "", 0, chunk(gzipped) + "0\r\n\r\n"},
    };
    for (const auto& k : cases) {
      auto reply = send_request(server->port, k.head, k.piece, k.total, k.tail);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large") << path << ", " << k.what;
      EXPECT_EQ(reply.body, limit_text) << path << ", " << k.what;
      if (k.total) {
        EXPECT_LT(reply.sent, k.total) << path << ", " << k.what << ": read to its end";
      }
      ASSERT_TRUE(server->alive());
    }
    // A body with neither a length nor chunks is refused before it is read.
    auto unframed = send_request(server->port, post + "\r\n", std::string(1 << 20, ' '), uint64_t{8} << 20);
    EXPECT_EQ(unframed.status_line, "HTTP/1.1 411 Length Required") << path;
  }
  // Under the limit, each framing is served.
  const std::string version = R"({"cmd":"plugin:app|version"})";
  const std::string post = "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n";
  const std::string gz = compressed("gzip -c", version);
  const std::string first_member = compressed("gzip -c", version.substr(0, 10));
  const std::string two_members = first_member + compressed("gzip -c", version.substr(10));
  const std::string zlib = gzip_member(version, 0, "", true);
  for (const auto& [what, request] : std::vector<std::pair<std::string, std::string>>{
           {"chunks", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(version.substr(0, 10)) +
                          chunk(version.substr(10)) + "0\r\n\r\n"},
           {"chunks with an extension and a trailer",
            post + "Transfer-Encoding: Chunked\r\n\r\n1c;x=y\r\n" + version + "\r\n0\r\nX-Trailer: 1\r\n\r\n"},
           {"gzip", post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz},
           {"gzip of two members", post + "Content-Encoding: gzip\r\nContent-Length: " +
                                       std::to_string(two_members.size()) + "\r\n\r\n" + two_members},
           {"gzip of two members in chunks cut inside the second",
            post + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunk(two_members.substr(0, first_member.size() + 5)) +
                chunk(two_members.substr(first_member.size() + 5)) + "0\r\n\r\n"},
           {"deflate",
            post + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(zlib.size()) + "\r\n\r\n" + zlib},
           {"a chunk size with leading zeros past sixteen digits",
            post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(40, '0') + "1c\r\n" + version + "\r\n0\r\n\r\n"},
       }) {
    auto reply = send_request(server->port, request);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << what;
    EXPECT_EQ(reply.body, R"({"ok":"0.1.1"})") << what;
  }
}

// A body of exactly its path's limit is served, as it is, in chunks or compressed; one
// byte more, as it comes or once decoded, is refused. The bridge takes 256 MiB, the
// dialog queue (a path, or null) 16 KiB. The large bodies are spaces, sent in pieces
// or compressed, and the bridge takes them as bytes so that no JSON is read. The
// sanitized build reads 256 MiB in about ten seconds, near the request's deadline on
// a loaded machine: it runs the dialog queue's limit alone, which the same code holds.
TEST_F(HeadlessServer, ABodyOfExactlyItsPathsLimitIsServedAndOneByteMoreIsNot) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port) + "\r\n";
  const std::string token = "X-Praxalo-Token: " + server->token + "\r\n";
  struct Path {
    std::string head;
    uint64_t limit;
    std::string prefix, suffix, served;
  } paths[] = {
      {"POST /ipc HTTP/1.1\r\n" + host + token +
           "Content-Type: application/octet-stream\r\nX-Praxalo-Cmd: plugin:app|version\r\n",
       uint64_t{256} << 20, "", "", R"({"ok":"0.1.1"})"},
      {"POST /test/dialog HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n", 16 << 10,
       R"({"path":null)", "}", R"({"ok":null})"},
  };
  for (const auto& p : paths) {
    if (kSanitized && p.limit > (1u << 20)) continue;
    const std::string refused =
        R"({"err":"invalid request: the body is larger than the limit of )" + std::to_string(p.limit) + R"( bytes"})";
    const uint64_t spaces = p.limit - p.prefix.size() - p.suffix.size();
    // The spaces in one member, the suffix and the byte past the limit in a second.
    const std::string most = gzip_member(p.prefix, spaces, "");
    for (const uint64_t extra : {0, 1}) {
      const std::string size = extra ? "one byte past the limit of " + std::to_string(p.limit)
                                     : "exactly the limit of " + std::to_string(p.limit);
      const std::string gz = most + gzip_member("", extra, p.suffix);
      const Framed gzipped{
          p.head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz, "", 0,
          ""};
      for (const auto& [what, request] : std::vector<std::pair<std::string, Framed>>{
               {"as it is", framed(false, p.head, p.prefix, spaces + extra, p.suffix)},
               {"in chunks", framed(true, p.head, p.prefix, spaces + extra, p.suffix)},
               {"decoded from gzip", gzipped},
           }) {
        auto reply = send_request(server->port, request.head, request.piece, request.total, request.tail);
        EXPECT_EQ(reply.status_line, extra ? "HTTP/1.1 413 Payload Too Large" : "HTTP/1.1 200 OK")
            << what << ", " << size;
        EXPECT_EQ(reply.body, extra ? refused : p.served) << what << ", " << size;
        ASSERT_TRUE(server->alive());
      }
    }
  }
}

// A body that fails is answered with a text that names how it failed.
TEST_F(HeadlessServer, EachWayABodyFailsIsNamed) {
  const std::string post = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) +
                           "\r\nX-Praxalo-Token: " + server->token + "\r\nContent-Type: application/json\r\n";
  const std::string version = R"({"cmd":"plugin:app|version"})";
  const std::string gz = compressed("gzip -c", version);
  const std::string zlib = gzip_member(version, 0, "", true);
  struct Case {
    std::string what;
    std::string request;
    Then then;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"a body that stalls", post + "Content-Length: 100\r\n\r\n{\"cmd\"", Then::Wait, "HTTP/1.1 408 Request Timeout",
       R"({"err":"invalid request: the body stalled: nothing came for 5 s"})"},
      {"a body that ends early", post + "Content-Length: 100\r\n\r\n{\"cmd\"", Then::Close, "HTTP/1.1 400 Bad Request",
       R"({"err":"invalid request: the body ended before its declared length"})"},
      {"chunks that end early", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{\"cmd\""), Then::Close,
       "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: the body ended before its last chunk"})"},
      {"chunks that stall", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{\"cmd\""), Then::Wait,
       "HTTP/1.1 408 Request Timeout", R"({"err":"invalid request: the body stalled: nothing came for 5 s"})"},
      {"a chunk size that is not hexadecimal",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + version + "\r\n0\r\n\r\n", Then::Wait,
       "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: bad chunk size in the chunked body"})"},
      {"a negative chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-1c\r\n" + version + "\r\n0\r\n\r\n",
       Then::Wait, "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: bad chunk size in the chunked body"})"},
      {"a chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n" + version + "\r\n0\r\n\r\n",
       Then::Wait, "HTTP/1.1 400 Bad Request",
       R"({"err":"invalid request: a chunk of the chunked body is longer than its size"})"},
      {"a gzip body that is not gzip",
       post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(version.size()) + "\r\n\r\n" + version,
       Then::Wait, "HTTP/1.1 400 Bad Request",
       R"({"err":"invalid request: the body is not valid gzip data: incorrect header check"})"},
      {"a gzip body cut short",
       post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size() - 8) + "\r\n\r\n" +
           gz.substr(0, gz.size() - 8),
       Then::Wait, "HTTP/1.1 400 Bad Request",
       R"({"err":"invalid request: the body is not valid gzip data: it ends before its compressed stream does"})"},
      {"a Brotli body that is not Brotli",
       post + "Content-Encoding: br\r\nContent-Length: " + std::to_string(version.size()) + "\r\n\r\n" + version,
       Then::Wait, "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: the body is not valid Brotli data: )"},
      {"an encoding that is not known", post + "Content-Encoding: zstd\r\nContent-Length: 28\r\n\r\n" + version,
       Then::Wait, "HTTP/1.1 415 Unsupported Media Type",
       R"({"err":"invalid request: the body's Content-Encoding is not one of gzip, deflate and br"})"},
      {"a gzip body whose second member is cut short",
       post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(2 * gz.size() - 8) + "\r\n\r\n" + gz +
           gz.substr(0, gz.size() - 8),
       Then::Wait, "HTTP/1.1 400 Bad Request",
       R"({"err":"invalid request: the body is not valid gzip data: it ends before its compressed stream does"})"},
      {"a deflate body with data after its stream",
       post + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(2 * zlib.size()) + "\r\n\r\n" + zlib +
           zlib,
       Then::Wait, "HTTP/1.1 400 Bad Request",
       R"({"err":"invalid request: the body is not valid deflate data: data follows the end of the compressed stream"})"},
      // 2^64 + 0x1c, which a size of 64 bits would take for 0x1c.
      {"a chunk size past 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\n1000000000000001c\r\n" + version + "\r\n0\r\n\r\n", Then::Wait,
       "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: bad chunk size in the chunked body"})"},
      {"a chunk size past 64 bits behind leading zeros",
       post + "Transfer-Encoding: chunked\r\n\r\n0001000000000000001c\r\n" + version + "\r\n0\r\n\r\n", Then::Wait,
       "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: bad chunk size in the chunked body"})"},
      {"a trailer past its limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(version) + "0\r\nX-Trailer: " + std::string(70000, 't') +
           "\r\n\r\n",
       Then::Wait, "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: the chunked body's trailer is too large"})"},
      {"a trailer line ended by a bare LF",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(version) + "0\r\nX-Trailer: 1\n\r\n", Then::Wait,
       "HTTP/1.1 400 Bad Request", R"({"err":"invalid request: a line of the chunked body does not end with CRLF"})"},
  };
  for (const auto& k : cases) {
    auto reply = send_request(server->port, k.request, "", 0, "", k.then);
    EXPECT_EQ(reply.status_line, k.status_line) << k.what;
    EXPECT_EQ(reply.body.rfind(k.body, 0), 0u) << k.what << ": " << reply.body;
    ASSERT_TRUE(server->alive());
  }
}

// A request whose headers are ambiguous or carry bytes that no header holds is refused
// whole, never served with a part of them.
TEST_F(HeadlessServer, AmbiguousOrMalformedHeadersGet400) {
  const std::string port = std::to_string(server->port);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "X-Praxalo-Token: " + server->token + "\r\n";
  const std::string version = R"({"cmd":"plugin:app|version"})";
  const std::string length = "Content-Length: " + std::to_string(version.size()) + "\r\n";
  const std::string post = "POST /ipc HTTP/1.1\r\n";
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\nplugin:app|version\r\n--b--\r\n";
  // A header line ended by a bare LF instead of CRLF.
  auto lf = [](const std::string& line) { return line.substr(0, line.size() - 2) + "\n"; };
  struct Case {
    std::string what;
    std::string request;
    std::string body;
  } cases[] = {
      {"two Host headers", post + host + host + token + length + "\r\n" + version,
       R"({"err":"invalid request: more than one Host"})"},
      {"two Host headers, the second foreign",
       post + host + "Host: evil.example\r\n" + token + length + "\r\n" + version,
       R"({"err":"invalid request: more than one Host"})"},
      {"two tokens", post + host + token + "X-Praxalo-Token: x\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: more than one X-Praxalo-Token"})"},
      {"two origins",
       post + host + token + "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n" + length +
           "\r\n" + version,
       R"({"err":"invalid request: more than one Origin"})"},
      {"a NUL byte in the token",
       post + host + "X-Praxalo-Token: " + server->token + std::string(1, '\0') + "x\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: a header holds a NUL byte"})"},
      {"a NUL byte in the request line",
       "POST /ipc" + std::string(1, '\0') + "x HTTP/1.1\r\n" + host + token + length + "\r\n" + version,
       R"({"err":"invalid request: a header holds a NUL byte"})"},
      {"a control character in a value",
       post + host + token +
           "X-Other: a\x01"
           "b\r\n" +
           length + "\r\n" + version,
       R"({"err":"invalid request: a header holds a control character"})"},
      {"a bare CR in a value", post + host + token + "X-Other: a\rb\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: a line of the headers does not end with CRLF"})"},
      {"a bare LF ending a line", post + host + "X-Other: a\n" + token + length + "\r\n" + version,
       R"({"err":"invalid request: a line of the headers does not end with CRLF"})"},
      {"a multipart body",
       post + host + token + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
       R"({"err":"invalid request: a multipart/form-data body is not taken"})"},
      {"a Transfer-Encoding other than chunked",
       post + host + token + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(version) + "0\r\n\r\n",
       R"({"err":"invalid request: a Transfer-Encoding other than chunked"})"},
      {"both a length and chunks",
       post + host + token + length + "Transfer-Encoding: chunked\r\n\r\n" + chunk(version) + "0\r\n\r\n",
       R"({"err":"invalid request: both Content-Length and Transfer-Encoding"})"},
      {"every line ended by a bare LF", "POST /ipc HTTP/1.1\n" + lf(host) + lf(token) + lf(length) + "\n" + version,
       R"({"err":"invalid request: a line of the headers does not end with CRLF"})"},
      {"the request line ended by a bare LF", "POST /ipc HTTP/1.1\n" + host + token + length + "\r\n" + version,
       R"({"err":"invalid request: a line of the headers does not end with CRLF"})"},
      {"the blank line a bare LF", post + host + token + length + "\n" + version,
       R"({"err":"invalid request: a line of the headers does not end with CRLF"})"},
      {"a space before a header's colon",
       post + host + token + length + "Transfer-Encoding : chunked\r\n\r\n" + version,
       R"({"err":"invalid request: white space between a header's name and its colon"})"},
      {"a tab before a header's colon", post + host + token + "X-Other\t: a\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: white space between a header's name and its colon"})"},
      {"a folded header line", post + host + token + "X-Other: a\r\n b\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: a header line is folded onto the one before"})"},
      {"a folded header line with a colon",
       post + host + token + length + "X-Other: a\r\n\tTransfer-Encoding: chunked\r\n\r\n" + version,
       R"({"err":"invalid request: a header line is folded onto the one before"})"},
      {"a header line with no colon", post + host + token + "X-Other a\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: a header line has no colon"})"},
      {"a header with no name", post + host + token + ": a\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: a header's name is empty or holds a character that no name holds"})"},
      {"a header's name holding a character that no name holds",
       post + host + token + "X(Other): a\r\n" + length + "\r\n" + version,
       R"({"err":"invalid request: a header's name is empty or holds a character that no name holds"})"},
      {"chunks in an HTTP/1.0 request",
       "POST /ipc HTTP/1.0\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n" + chunk(version) + "0\r\n\r\n",
       R"({"err":"invalid request: Transfer-Encoding in an HTTP/1.0 request"})"},
  };
  for (const auto& k : cases) {
    auto reply = send_request(server->port, k.request);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << k.what;
    EXPECT_EQ(reply.body, k.body) << k.what;
    ASSERT_TRUE(server->alive());
  }
  // What stays allowed: a header's value with spaces, tabs and colons, and HTTP/1.0.
  for (const std::string& request : {post + host + token + "X-Other: \ta: b\t:c \r\n" + length + "\r\n" + version,
                                     "POST /ipc HTTP/1.0\r\n" + host + token + length + "\r\n" + version}) {
    auto served = send_request(server->port, request);
    EXPECT_EQ(served.body, R"({"ok":"0.1.1"})") << request.substr(0, request.find("\r\n\r\n"));
  }
}

// Who asks is judged before what is asked: a request with no token, or from a foreign
// host, is refused as such whatever the length it declares; then what is asked for
// (404), and only then its framing and its length.
TEST_F(HeadlessServer, TheHostAndTheTokenAreJudgedBeforeTheLength) {
  const std::string port = std::to_string(server->port);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "X-Praxalo-Token: " + server->token + "\r\n";
  const std::string huge = "Content-Length: 999999999999\r\n";
  struct Case {
    std::string what;
    std::string head;
    std::string status_line;
  } cases[] = {
      {"no token", "POST /ipc HTTP/1.1\r\n" + host + huge, "HTTP/1.1 403 Forbidden"},
      {"no token, to the dialog queue", "POST /test/dialog HTTP/1.1\r\n" + host + huge, "HTTP/1.1 403 Forbidden"},
      {"no cookie, to a path that does not exist", "POST /x HTTP/1.1\r\n" + host + huge, "HTTP/1.1 403 Forbidden"},
      {"a foreign host", "POST /ipc HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + token + huge,
       "HTTP/1.1 403 Forbidden"},
      {"a foreign origin", "POST /ipc HTTP/1.1\r\n" + host + token + "Origin: http://evil.example\r\n" + huge,
       "HTTP/1.1 403 Forbidden"},
      {"no token, two lengths", "POST /ipc HTTP/1.1\r\n" + host + huge + huge, "HTTP/1.1 403 Forbidden"},
      {"no token, chunks", "POST /ipc HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"the token, a path that does not exist", "POST /ipc/x HTTP/1.1\r\n" + host + token + huge,
       "HTTP/1.1 404 Not Found"},
      {"the token, two lengths", "POST /ipc HTTP/1.1\r\n" + host + token + huge + huge, "HTTP/1.1 400 Bad Request"},
      {"the token, an encoding that is not known",
       "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Encoding: zstd\r\n" + huge,
       "HTTP/1.1 415 Unsupported Media Type"},
      {"the token", "POST /ipc HTTP/1.1\r\n" + host + token + huge, "HTTP/1.1 413 Payload Too Large"},
      {"the token, past the dialog queue's limit",
       "POST /test/dialog HTTP/1.1\r\n" + host + token + "Content-Length: 16385\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& k : cases) {
    for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
      auto reply = send_request(server->port, k.head + expect + "\r\n", std::string(1 << 16, 'x'), 1 << 20);
      EXPECT_EQ(reply.status_line, k.status_line) << k.what << (expect.empty() ? "" : ", leave asked");
    }
  }
}

namespace {

// Sends `start` on a new connection, then a byte each half second until the server
// closes it. Gives the seconds it stayed open and what the server answered; -1 when it
// was still open after `give_up`.
std::pair<double, std::string> dribble(int port, const std::string& start, char byte, std::chrono::seconds give_up) {
  int fd = connect_to(port);
  if (fd < 0) return {-1, ""};
  const auto opened = std::chrono::steady_clock::now();
  send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  std::string received;
  auto next_byte = opened;
  while (std::chrono::steady_clock::now() - opened < give_up) {
    pollfd p{fd, POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - std::chrono::steady_clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0))) > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count(), received};
      }
      received.append(buf, static_cast<size_t>(n));
      continue;
    }
    send(fd, &byte, 1, MSG_NOSIGNAL);
    next_byte += std::chrono::milliseconds(500);
  }
  close(fd);
  return {-1, received};
}

}  // namespace

// The request line and headers have 10 s, the whole request a minute. A client that
// dribbles its headers is answered 408 and closed after the first deadline, long
// before the second; one that dribbles its body only after the second. The bounds
// leave a loaded machine twenty seconds of margin either way.
TEST_F(HeadlessServer, TheHeadersHaveTenSecondsAndTheWholeRequestAMinute) {
  const std::string port = std::to_string(server->port);
  auto head = std::async(std::launch::async, [&] {
    return dribble(server->port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Slow: ", 's',
                   std::chrono::seconds(150));
  });
  auto body = std::async(std::launch::async, [&] {
    return dribble(server->port,
                   "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Praxalo-Token: " + server->token +
                       "\r\nContent-Length: 100000\r\n\r\n",
                   ' ', std::chrono::seconds(150));
  });
  auto [head_open, head_answer] = head.get();
  EXPECT_GE(head_open, 9.5);
  EXPECT_LT(head_open, 30) << "the headers were given more than their 10 s";
  EXPECT_NE(head_answer.find(R"({"err":"invalid request: the headers did not arrive within 10 s"})"), std::string::npos)
      << head_answer;
  auto [body_open, body_answer] = body.get();
  EXPECT_GE(body_open, 40) << "the body was held to the headers' deadline";
  EXPECT_LT(body_open, 120);
  EXPECT_NE(body_answer.find(R"({"err":"invalid request: the request did not arrive whole within 60 s"})"),
            std::string::npos)
      << body_answer;
}

namespace {

// Opens `count` connections that each send the start of a request and nothing more,
// and gives their sockets (-1 for one that could not connect).
std::vector<int> idle_connections(int port, int count) {
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  return fds;
}

// An account in [first, first + 2000) that no process on the machine runs as, from one
// that follows the test's process id: the account's process limit counts the threads
// of every process it runs, so a server of a test before (or of another checkout's run)
// must not share it.
uid_t unused_account(uid_t first) {
  std::set<uid_t> in_use;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream ids(line.substr(4));
        for (uid_t id; ids >> id;) in_use.insert(id);
        break;
      }
  }
  for (uid_t i = 0; i < 2000; ++i) {
    const uid_t id = first + (static_cast<uid_t>(::getpid()) + i) % 2000;
    if (!in_use.count(id) && !getpwuid(id)) return id;
  }
  return first + static_cast<uid_t>(::getpid()) % 2000;
}

// A client whose every wait is bounded, so that a server that stops answering fails
// the test in seconds.
httplib::Client bounded_client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(20, 0);
  c.set_read_timeout(20, 0);
  c.set_write_timeout(20, 0);
  return c;
}

// What a request got, for a failure's message.
std::string outcome(const httplib::Result& r) {
  return r ? "status " + std::to_string(r->status) + ": " + r->body.substr(0, 200)
           : "no answer (" + httplib::to_string(r.error()) + ")";
}

}  // namespace

// A flood of idle connections holds a bounded number of threads: those past the cap
// are refused at once with 503, and once the flood is gone the server serves again.
TEST_F(HeadlessServer, IdleConnectionsPastTheCapAreRefusedAndHoldNoThread) {
  constexpr int kFlood = 400;
  std::vector<int> fds = idle_connections(server->port, kFlood);
  // Every connection is either held by a thread of its own or refused (within the
  // head deadline of the held ones).
  long most_threads = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    most_threads = std::max(most_threads, thread_count(server->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most_threads, 256 + 4) << "threads for " << kFlood << " idle connections";
  int refused = 0;
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    char buf[512] = {};
    if (poll(&p, 1, 0) > 0 && recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 0 &&
        std::string(buf).rfind("HTTP/1.1 503 Service Unavailable", 0) == 0)
      ++refused;
  }
  EXPECT_GE(refused, kFlood - 256 - 4);
  for (int fd : fds) close(fd);
  ASSERT_TRUE(server->alive());
  // The held connections end at their head deadline, or as they close; then all is served.
  std::optional<httplib::Result> version;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    version = ipc(R"({"cmd":"plugin:app|version"})");
    if (*version && (*version)->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(version && *version);
  EXPECT_EQ((*version)->body, R"({"ok":"0.1.1"})");
}

// Under the account's process limit a connection's thread may not start: that
// connection is refused and the server goes on. It runs as an account of its own,
// since the limit does not bind root.
TEST(HeadlessServerLimits, AConnectionWhoseThreadCannotStartIsRefusedAndTheServerGoesOn) {
  if (!as_root()) GTEST_SKIP() << "running the server as an account of its own (setpriv) needs root";
  TempDir dir;
  ReachableServer program;
  // An account of no one, whose processes are the server's alone.
  const uid_t id = unused_account(61000);
  const std::string uid = std::to_string(id);
  ASSERT_EQ(::chown(dir.path().c_str(), id, static_cast<gid_t>(id)), 0);
  HeadlessProcess server(program.path(), dir.str(), {}, std::chrono::seconds(60),
                         {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "/usr/bin/prlimit",
                          "--nproc=100:100", "--"});
  constexpr int kHeld = 200;
  std::vector<int> fds = idle_connections(server.port, kHeld);
  for (int i = 0; i < kHeld; ++i)
    ASSERT_GE(fds[i], 0) << "connection " << i << " of " << kHeld << " was not established within "
                         << kConnectWithinMs / 1000 << " s: " << std::strerror(errno);
  // A request accepted after every one of them, while they are held: it is answered,
  // whether served or refused. It is sent in one piece: a refusal closes the connection
  // unread, and a client still writing then meets a reset instead of the answer.
  const std::string request = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                              "\r\nX-Praxalo-Token: " + server.token + "\r\nContent-Length: 28\r\n\r\n" +
                              R"({"cmd":"plugin:app|version"})";
  const auto during = send_request(server.port, request);
  EXPECT_TRUE(during.status_line == "HTTP/1.1 200 OK" || during.status_line == "HTTP/1.1 503 Service Unavailable")
      << "while the connections were held, the request got \"" << during.status_line << "\" " << during.body;
  ASSERT_TRUE(server.alive()) << "the server ended when a thread could not start";
  for (int fd : fds) close(fd);
  auto c = bounded_client(server.port);
  std::optional<std::string> body;
  std::string last = "no request made";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    auto r = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server.token}}, R"({"cmd":"plugin:app|version"})",
                    "application/json");
    ASSERT_TRUE(server.alive()) << "the server ended when a thread could not start";
    last = outcome(r);
    if (r && r->status == 200) {
      body = r->body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body.value_or("no answer"), R"({"ok":"0.1.1"})")
      << "not served within 60 s of the held connections' closing; the last request got " << last;
}

// A connection refused because its thread cannot start gives its place back: after
// more such refusals than there are places, the server serves again as soon as threads
// can start.
TEST(HeadlessServerLimits, ConnectionsRefusedForWantOfAThreadGiveTheirPlaceBack) {
  if (!as_root()) GTEST_SKIP() << "running the server as an account of its own (setpriv) needs root";
  TempDir dir;
  ReachableServer program;
  // An account of no one (not the test's above), whose one process is the server.
  const uid_t id = unused_account(63000);
  const std::string uid = std::to_string(id);
  ASSERT_EQ(::chown(dir.path().c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)), 0);
  HeadlessProcess server(program.path(), dir.str(), {}, std::chrono::seconds(60),
                         {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
  // Sets the server's process limit as its own account does (root here may lack the
  // capability to set another account's limits).
  auto limit_processes = [&](rlim_t soft) {
    return as_account(static_cast<uid_t>(id), static_cast<gid_t>(id), [&] {
      rlimit now{};
      if (prlimit(server.pid(), RLIMIT_NPROC, nullptr, &now) != 0) return std::string(std::strerror(errno));
      now.rlim_cur = std::min(soft, now.rlim_max);
      return prlimit(server.pid(), RLIMIT_NPROC, &now, nullptr) == 0 ? std::string("set") : std::strerror(errno);
    });
  };
  // The account's one process is the server: no thread of it can start.
  ASSERT_EQ(limit_processes(1), "set");
  const std::string request = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                              "\r\nX-Praxalo-Token: " + server.token + "\r\nContent-Length: 28\r\n\r\n" +
                              R"({"cmd":"plugin:app|version"})";
  constexpr int kRefused = 300;  // more than the 256 connections served at once
  int unavailable = 0;
  for (int i = 0; i < kRefused; ++i)
    if (send_request(server.port, request).status_line == "HTTP/1.1 503 Service Unavailable") ++unavailable;
  EXPECT_EQ(unavailable, kRefused);
  ASSERT_TRUE(server.alive());
  ASSERT_EQ(limit_processes(4096), "set");
  auto served = send_request(server.port, request);
  EXPECT_EQ(served.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(served.body, R"({"ok":"0.1.1"})");
}

// What a body holds in memory follows what has arrived, not the largest body its path
// takes: under an address-space limit (a small machine, a container), twenty small
// bodies read at once are each served, in chunks or compressed.
TEST(HeadlessServerLimits, SmallBodiesReadAtOnceAreServedUnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "the address sanitizer's shadow memory is larger than any address-space limit";
  TempDir dir;
  HeadlessProcess server(PRAXALO_HEADLESS_BIN, dir.str());
  const rlimit three_gib{rlim_t{3} << 30, rlim_t{3} << 30};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &three_gib, nullptr), 0);
  const std::string json = R"({"cmd":"plugin:app|version","args":{},"padding":")" + std::string(100, ' ') + "\"}";
  const std::string gz = gzip_member(json, 0, "");
  const std::string post = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                           "\r\nX-Praxalo-Token: " + server.token + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string what;
    std::string first;  // the headers and the start of the body
    std::string rest;
  } cases[] = {
      {"chunks", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json.substr(0, 50)),
       chunk(json.substr(50)) + "0\r\n\r\n"},
      {"gzip",
       post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz.substr(0, 10),
       gz.substr(10)},
      {"gzip in chunks",
       post + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(gz.substr(0, 10)),
       chunk(gz.substr(10)) + "0\r\n\r\n"},
  };
  constexpr int kAtOnce = 20;
  for (const auto& k : cases) {
    std::vector<int> fds;
    for (int i = 0; i < kAtOnce; ++i) {
      int fd = connect_to(server.port);
      ASSERT_GE(fd, 0) << k.what;
      ASSERT_EQ(send(fd, k.first.data(), k.first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.first.size()));
      fds.push_back(fd);
    }
    // Every body is being read (a thread each) before any of them ends.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         thread_count(server.pid()) <= kAtOnce && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int served = 0;
    std::string other;
    for (int fd : fds) {
      send(fd, k.rest.data(), k.rest.size(), MSG_NOSIGNAL);
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string received;
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(n));
      close(fd);
      const size_t blank = received.find("\r\n\r\n");
      if (received.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && blank != std::string::npos &&
          received.substr(blank + 4) == R"({"ok":"0.1.1"})")
        ++served;
      else
        other = received.substr(0, received.find("\r\n")) + " " +
                (blank == std::string::npos ? "" : received.substr(blank + 4, 200));
    }
    EXPECT_EQ(served, kAtOnce) << k.what << "; one answer was: " << other;
    ASSERT_TRUE(server.alive());
  }
}
