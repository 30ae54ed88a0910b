// The headless server: loopback only, token and origin checked, the embedded page
// served with the bridge, and bad requests answered without harming the next one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/headless_process.h"
#include "support/temp_dir.h"

using praxalo::testing::HeadlessProcess;
using praxalo::testing::TempDir;

namespace {

class HeadlessServer : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<HeadlessProcess>(PRAXALO_HEADLESS_BIN, dir.str()); }

  httplib::Result ipc(const std::string& body, httplib::Headers extra = {}, bool with_token = true) {
    httplib::Client c("127.0.0.1", server->port);
    httplib::Headers h = extra;
    if (with_token) h.emplace("X-Praxalo-Token", server->token);
    return c.Post("/ipc", h, body, "application/json");
  }

  TempDir dir;
  std::unique_ptr<HeadlessProcess> server;
};

}  // namespace

TEST_F(HeadlessServer, PrintsReadyAndServesTheEmbeddedPage) {
  EXPECT_TRUE(std::regex_match(server->ready_line, std::regex("READY http://127\\.0\\.0\\.1:[0-9]+ [0-9a-f]{32}\n")));
  httplib::Client c("127.0.0.1", server->port);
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
      {"no token, to a path that does not exist", "POST /x", "", "HTTP/1.1 404 Not Found"},
      {"the token, to a path that does not exist", "POST /ipc/x", "X-Praxalo-Token: " + server->token + "\r\n",
       "HTTP/1.1 404 Not Found"},
      {"a body sent with the page", "GET /", "", "HTTP/1.1 400 Bad Request"},
      {"a body sent with a page that does not exist", "GET /x.js", "", "HTTP/1.1 404 Not Found"},
      {"another method", "PUT /ipc", "X-Praxalo-Token: " + server->token + "\r\n", "HTTP/1.1 404 Not Found"},
  };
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
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024) << "peak memory " << peak << " kB";
  auto version = ipc(R"({"cmd":"plugin:app|version"})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"ok":"0.1.1"})");
}

// Headers are capped as a whole, a request that declares its length twice is refused,
// and a client that waits for leave to send its body is told the verdict on its headers
// first: leave (100 Continue) only for a request that will be read.
TEST_F(HeadlessServer, HeadersAreJudgedBeforeTheBodyIsAskedFor) {
  const std::string port = std::to_string(server->port);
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
       "POST /x HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 28\r\n\r\n", "",
       "HTTP/1.1 404 Not Found", "not found"},
      {"leave asked, above the limit",
       "POST /ipc HTTP/1.1\r\n" + host + token + "Expect: 100-continue\r\nContent-Length: 999999999999\r\n\r\n", "",
       "HTTP/1.1 413 Payload Too Large", R"({"err":"invalid request: the body is larger than the limit of )"},
      {"leave asked and given",
       "POST /ipc HTTP/1.1\r\n" + host + token + "Expect: 100-continue\r\nContent-Length: 28\r\n\r\n", version,
       "HTTP/1.1 100 Continue", "HTTP/1.1 200 OK\r\n"},
  };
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
  EXPECT_LT(peak, 100 * 1024) << "peak memory " << peak << " kB";
}

namespace {

// The threads of a process (Threads in /proc/PID/status), or -1.
long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

int connect_to(int port, bool blocking = true) {
  int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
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
  const std::string request =
      "GET /nothing-here.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) + "\r\n\r\n";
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
