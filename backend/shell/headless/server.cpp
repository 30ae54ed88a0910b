#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/context.h"
#include "assets.h"
#include "body_reader.h"
#include "db/open_database.h"
#include "httplib_version.h"
#include "json/values.h"
#include "json/writer.h"

namespace praxalo::headless {

Status HeadlessHandle::open(const std::string& target) {
  std::lock_guard<std::mutex> g(mutex_);
  opened_.push_back(target);
  return {};
}

void HeadlessHandle::push_dialog_answer(std::optional<std::string> path) {
  std::lock_guard<std::mutex> g(mutex_);
  answers_.push_back(std::move(path));
  answered_.notify_all();
}

std::vector<std::string> HeadlessHandle::opened() {
  std::lock_guard<std::mutex> g(mutex_);
  return opened_;
}

std::vector<std::string> HeadlessHandle::dialog_requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

Result<std::optional<DialogLocation>> HeadlessHandle::next_answer(std::string request_json) {
  std::unique_lock<std::mutex> g(mutex_);
  requests_.push_back(std::move(request_json));
  // A dialog waits for the test's answer; a test that never answers gets a cancel.
  if (!answered_.wait_for(g, std::chrono::seconds(60), [&] { return !answers_.empty(); }))
    return std::optional<DialogLocation>{};
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  if (!answer) return std::optional<DialogLocation>{};
  DialogLocation loc;
  loc.uri = *answer;
  if (answer->rfind("file://", 0) == 0) {
    loc.path = std::filesystem::path(answer->substr(7));
  } else if (answer->find("://") == std::string::npos) {
    loc.path = std::filesystem::path(*answer);
  }
  return std::optional<DialogLocation>{std::move(loc)};
}

static std::string filters_json(const std::vector<FileFilter>& filters) {
  json::Writer w;
  w.begin_array();
  for (const auto& f : filters) {
    w.begin_object().field("name", f.name).key("extensions").begin_array();
    for (const auto& e : f.extensions) w.value(e);
    w.end_array().end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::optional<DialogLocation>> HeadlessHandle::choose_save_path(const std::string& suggested_name,
                                                                       const std::vector<FileFilter>& filters) {
  json::Writer w;
  w.begin_object()
      .field("kind", "save")
      .field("suggestedName", suggested_name)
      .key("filters")
      .raw(filters_json(filters));
  w.end_object();
  return next_answer(w.take());
}

Result<std::optional<DialogLocation>> HeadlessHandle::choose_open_path(const std::vector<FileFilter>& filters) {
  json::Writer w;
  w.begin_object().field("kind", "open").key("filters").raw(filters_json(filters));
  w.end_object();
  return next_answer(w.take());
}

void HeadlessHandle::spawn(std::function<void()> task) {
  // A task whose thread cannot start (the account's process limit) runs here instead:
  // slower, but its request is answered.
  try {
    std::thread(task).detach();
  } catch (const std::system_error&) {
    task();
  }
}

namespace {

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(hex[rd() & 15]);
  return t;
}

// Whether a text given by a client is the token, in a time that does not tell how
// much of it matched.
bool is_token(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// At most this many connections are served at once, so that a flood of idle
// connections holds bounded threads and memory. A browser opens six per host; the
// tests hold a few dozen requests on unanswered dialogs.
constexpr size_t kMaxConnections = 256;

// Set on the accepting thread while it refuses a connection that gets no thread.
thread_local bool refusing_connection = false;

// Each connection gets a thread of its own: a request may wait as long as a dialog
// stays unanswered, and a fixed pool of threads would then leave none for the
// requests that answer it. A connection past the cap, or whose thread cannot start,
// is refused on the accepting thread (a short answer, nothing read), and the server
// goes on.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    bool admitted = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (running_ < kMaxConnections) {
        ++running_;
        admitted = true;
      }
    }
    if (admitted) {
      try {
        std::thread([this, fn] {
          fn();
          finished();
        }).detach();
        return;
      } catch (const std::system_error&) {
        finished();
      }
    }
    refusing_connection = true;
    fn();
    refusing_connection = false;
  }
  // Waits for the connections that are still being served.
  void shutdown() override {
    std::unique_lock<std::mutex> g(mutex_);
    idle_.wait(g, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard<std::mutex> g(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// The largest request body served: eight times a 120,000-row statement (about 30 MB),
// the largest import a practice makes, and small enough that a runaway body cannot
// take the machine's memory. It holds for what arrives and for what that decodes to.
constexpr size_t kMaxBodyBytes = size_t{256} << 20;
// The largest body of a test control: a path (the system's longest is 4 KiB), written
// in JSON, or null.
constexpr size_t kMaxControlBodyBytes = size_t{16} << 10;

// A request's arrival. A browser sends its request line and headers in one packet:
// they must come within 10 s and 64 KiB. The whole request, a body of the largest
// size included (a fraction of a second on loopback), must come within 60 s. No
// read or write waits more than 5 s for the other side. A connection that overstays
// is closed, and its thread ends.
constexpr size_t kMaxHeadBytes = size_t{64} << 10;
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr auto kRequestDeadline = std::chrono::seconds(60);
constexpr int kIdleMilliseconds = 5000;

// The type of every JSON reply. The server library compresses a reply of the bare
// type "application/json" whenever the client accepts it, at Brotli's default quality:
// on loopback that costs far more than it saves (seconds for a reply of a few
// megabytes). It leaves a type with its charset alone.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Every answer tells the browser never to show it inside another page: a page on
// another loopback port counts as the same site for the cookie, and could frame ours.
constexpr std::pair<const char*, const char*> kNeverFramed[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
};

std::string reply_json(const Result<std::string>& r) {
  if (r) return "{\"ok\":" + *r + "}";
  std::string out = "{\"err\":";
  json::append_string(out, r.error());
  out += "}";
  return out;
}

// Whether a character may be part of a header's name.
bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What is wrong with a request line and its headers, if anything. The server library
// would take a value cut at a NUL byte, skip a line with no colon or a folded one, and
// take a name followed by a space for another header (`Transfer-Encoding : chunked`
// for no framing at all), so each of these is refused: every control character but a
// tab, a line not ended by CRLF, and a header line that is not a name, a colon, then
// its value.
std::optional<std::string> head_fault(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == 0) return "invalid request: a header holds a NUL byte";
    if (c == '\r' || c == '\n') {
      if (c == '\n' || i + 1 == head.size() || head[i + 1] != '\n')
        return "invalid request: a line of the headers does not end with CRLF";
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return "invalid request: a header holds a control character";
    }
  }
  // The header lines, after the request line, up to the blank line.
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return "invalid request: a header line is folded onto the one before";
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "invalid request: a header line has no colon";
    const std::string_view name = line.substr(0, colon);
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      return "invalid request: white space between a header's name and its colon";
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_character))
      return "invalid request: a header's name is empty or holds a character that no name holds";
    at = end + 2;
  }
  return std::nullopt;
}

// One connection as the server library reads and writes it. Its request line and
// headers are read first, against their limits, before the library parses them; every
// later read keeps to the whole request's deadline.
class ConnectionStream : public httplib::Stream, public ByteSource {
 public:
  enum class Head { Complete, TooLarge, TimedOut, Closed, Malformed };

  explicit ConnectionStream(int sock) : sock_(sock), accepted_(std::chrono::steady_clock::now()) {}

  // Reads until the blank line that ends the headers, or the first line end that is
  // not CRLF (refused as it comes, never waited on for a blank line that is not sent).
  Head read_head() {
    size_t scanned = 0;  // the bytes before it hold no line end but CRLF
    while (true) {
      for (; scanned < buffer_.size(); ++scanned) {
        if (scanned >= kMaxHeadBytes) return Head::TooLarge;
        if (buffer_[scanned] != '\n') continue;
        const bool crlf = scanned > 0 && buffer_[scanned - 1] == '\r';
        if (crlf && !(scanned >= 3 && buffer_.compare(scanned - 3, 4, "\r\n\r\n") == 0)) continue;
        piece_ = 64 << 10;
        head_fault_ = head_fault(std::string_view(buffer_).substr(0, scanned + 1));
        return head_fault_ ? Head::Malformed : Head::Complete;
      }
      ssize_t n = fill(accepted_ + kHeadDeadline);
      if (n == 0) return Head::Closed;
      if (n < 0) return failure_ == Failure::Deadline ? Head::TimedOut : Head::Closed;
    }
  }
  const std::string& head_fault_text() const { return *head_fault_; }

  Failure failure() const override { return failure_; }
  ssize_t read_bytes(char* out, size_t size) override { return read(out, size); }

  bool is_readable() const override { return start_ < buffer_.size() || wait(POLLIN, kIdleMilliseconds); }
  bool is_writable() const override { return wait(POLLOUT, kIdleMilliseconds); }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
      ssize_t n = fill(accepted_ + kRequestDeadline);
      if (n <= 0) return n;
    }
    size_t n = std::min(size, buffer_.size() - start_);
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  using httplib::Stream::write;
  // Writes all of it, or fails.
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) return -1;
      ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // Whether the socket is ready for `events` within `timeout_ms`.
  bool wait(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  // Appends what the socket holds: the bytes read, 0 at its end, -1 on a failure or
  // when the deadline or the idle limit passes first. A failure is noted.
  ssize_t fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure_ = Failure::Deadline;
      return -1;
    }
    const bool until_deadline = left.count() <= kIdleMilliseconds;
    if (!wait(POLLIN, until_deadline ? static_cast<int>(left.count()) : kIdleMilliseconds)) {
      failure_ = until_deadline ? Failure::Deadline : Failure::Stalled;
      return -1;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + piece_);
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_.data() + old, piece_, 0);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) failure_ = Failure::Closed;
    return n;
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  int sock_;
  std::chrono::steady_clock::time_point accepted_;
  std::string buffer_;
  size_t start_ = 0;  // the bytes of buffer_ before it have been read
  // The head is read in small pieces, so that a connection that sends only part of it
  // holds little memory; a body in large ones.
  size_t piece_ = 4096;
  Failure failure_ = Failure::None;
  std::optional<std::string> head_fault_;
};

// The connection served on this thread (each connection has a thread of its own).
thread_local ConnectionStream* current_connection = nullptr;

// An answer written by the server itself, when the library has not parsed a request.
std::string plain_answer(int status, const char* reason, const std::string& error) {
  const std::string body = reply_json(fail(error));
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + kJsonType +
                     "\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : kNeverFramed) head += std::string(name) + ": " + value + "\r\n";
  return head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The server library, with each connection read through a ConnectionStream and a
// listen backlog that takes a browser's burst of connections.
class JudgingServer : public httplib::Server {
 public:
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    if (refusing_connection) {
      // On the accepting thread: a fresh socket takes this short answer at once.
      const std::string answer = plain_answer(
          503, "Service Unavailable",
          "the server is serving as many connections as it can (" + std::to_string(kMaxConnections) + "); try again");
      ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      ConnectionStream stream(sock);
      current_connection = &stream;
      switch (stream.read_head()) {
        case ConnectionStream::Head::Complete: {
          bool closed = false;
          served = process_request(stream, true, closed, nullptr);
          break;
        }
        case ConnectionStream::Head::TooLarge:
          stream.write(plain_answer(
              431, "Request Header Fields Too Large",
              "invalid request: the headers are larger than the limit of " + std::to_string(kMaxHeadBytes) + " bytes"));
          break;
        case ConnectionStream::Head::TimedOut:
          stream.write(plain_answer(
              408, "Request Timeout",
              "invalid request: the headers did not arrive within " + std::to_string(kHeadDeadline.count()) + " s"));
          break;
        case ConnectionStream::Head::Malformed:
          stream.write(plain_answer(400, "Bad Request", stream.head_fault_text()));
          break;
        case ConnectionStream::Head::Closed:
          break;
      }
      current_connection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }
};

// The declared length of a body; none when the header is absent, and a failure when
// it is not a decimal number or is given twice.
Result<std::optional<uint64_t>> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::optional<uint64_t>{};
  if (req.get_header_value_count("Content-Length") > 1) return fail("invalid request: more than one Content-Length");
  std::string text = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return std::optional<uint64_t>{UINT64_MAX};
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail("invalid request: Content-Length is not a number");
  return std::optional<uint64_t>{n};
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// How a request's headers frame its body, or the refusal of a framing that is not
// taken: the status and its text.
struct Framing {
  BodyFraming body;
  bool has_body = false;
  int status = 0;
  std::string error;
};

Framing framing_of(const httplib::Request& req) {
  Framing f;
  auto refuse = [&](int status, std::string error) {
    f.status = status;
    f.error = std::move(error);
    return f;
  };
  for (const char* name : {"Transfer-Encoding", "Content-Encoding", "Content-Type"})
    if (req.get_header_value_count(name) > 1) return refuse(400, std::string("invalid request: more than one ") + name);
  auto length = declared_length(req);
  if (!length) return refuse(400, length.error());
  // HTTP/1.0 has no chunks: a Transfer-Encoding there is framing that cannot be trusted.
  if (req.has_header("Transfer-Encoding") && req.version == "HTTP/1.0")
    return refuse(400, "invalid request: Transfer-Encoding in an HTTP/1.0 request");
  if (req.has_header("Transfer-Encoding")) {
    if (lower(req.get_header_value("Transfer-Encoding")) != "chunked")
      return refuse(400, "invalid request: a Transfer-Encoding other than chunked");
    if (*length) return refuse(400, "invalid request: both Content-Length and Transfer-Encoding");
    f.body.kind = BodyFraming::Kind::Chunked;
    f.has_body = true;
  } else if (*length) {
    f.body.kind = BodyFraming::Kind::Length;
    f.body.length = **length;
    f.has_body = **length > 0;
  }
  std::string encoding = lower(req.get_header_value("Content-Encoding"));
  if (encoding == "identity") encoding.clear();
  if (!known_encoding(encoding))
    return refuse(415, "invalid request: the body's Content-Encoding is not one of gzip, deflate and br");
  f.body.encoding = encoding;
  return f;
}

Body read_request_body(const BodyFraming& framing, size_t max_bytes) {
  if (!current_connection) return {{}, 500, "invalid request: no connection"};
  return read_body(*current_connection, framing,
                   {max_bytes, kIdleMilliseconds / 1000, static_cast<int>(kRequestDeadline.count())});
}

// The largest body a path takes.
size_t body_limit(const std::string& path) { return path == "/ipc" ? kMaxBodyBytes : kMaxControlBodyBytes; }

// The framework operations the headless page may call: those of the permission
// table that make sense without a window.
Result<std::string> plugin_operation(const std::string& name) {
  const AppContext& ctx = app_context();
  if (!ctx.allows("main", name)) return fail(bridge::not_allowed_text(name));
  const std::string prefix = "plugin:app|";
  if (name.rfind(prefix, 0) == 0) {
    if (auto reply = app_module_reply(ctx, std::string_view(name).substr(prefix.size()))) return *reply;
  }
  return fail("Operation " + name + " is not available in the headless server");
}

// The value of a cookie in the request's Cookie headers, if it is there.
std::optional<std::string> cookie_value(const httplib::Request& req, const std::string& name) {
  const size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    size_t at = 0;
    while (at < header.size()) {
      size_t end = header.find(';', at);
      if (end == std::string::npos) end = header.size();
      size_t begin = header.find_first_not_of(' ', at);
      if (begin < end) {
        std::string_view pair(header.data() + begin, end - begin);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
      }
      at = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

int run_server(const ServerOptions& options) {
  auto db = db::open_database(options.data_dir);
  if (!db) {
    std::cerr << "failed to open praxalo.sqlite: " << db.error() << "\n";
    return 101;
  }
  AppState state(std::move(*db));
  HeadlessHandle handle(options.data_dir);
  bridge::CommandContext ctx{state, handle};
  std::mutex main_thread;  // synchronous commands run one at a time, as on the window's main thread
  const std::string token = random_token();

  JudgingServer server;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  int port = 0;
  // The cookie that a first visit with the token sets; named for the port, since a
  // browser sends a loopback cookie to every port of the host.
  std::string cookie_name;

  auto own_host = [&](const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  };
  auto own_origin = [&](const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1:" + std::to_string(port) || origin == "http://localhost:" + std::to_string(port);
  };
  auto has_token = [&](const httplib::Request& req) {
    return req.has_header("X-Praxalo-Token") && is_token(req.get_header_value("X-Praxalo-Token"), token);
  };
  // The page with the token in its address: the first visit from the printed address.
  auto first_visit = [&](const httplib::Request& req) {
    return (req.method == "GET" || req.method == "HEAD") && req.path == "/" && req.has_param("token");
  };
  // The bridge and the test controls take the token in a header, which no other site
  // can make a browser send; the page and its files also take the cookie.
  auto authorised = [&](const httplib::Request& req) {
    const bool controlled = req.path == "/ipc" || req.path.rfind("/test/", 0) == 0;
    if (controlled) return own_origin(req) && has_token(req);
    if (first_visit(req))
      return req.get_param_value_count("token") == 1 && is_token(req.get_param_value("token"), token);
    if (has_token(req)) return true;
    auto cookie = cookie_value(req, cookie_name);
    return cookie && is_token(*cookie, token);
  };

  // What a request asks for, from its method and path: whether anything here serves
  // it, and whether it may carry a body. The test controls exist only when asked for.
  struct Route {
    bool exists = false;
    bool takes_body = false;
  };
  auto route_of = [&](const httplib::Request& req) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool test = req.path.rfind("/test/", 0) == 0;
    if (test && !options.test_controls) return Route{};
    if (req.method == "POST") return Route{req.path == "/ipc" || req.path == "/test/dialog", true};
    if (!get) return Route{};
    if (req.path == "/test/opened" || req.path == "/test/dialogs") return Route{true, false};
    if (test) return Route{};
    return Route{assets::find(req.path == "/" ? "/index.html" : req.path) != nullptr, false};
  };

  // Every request is judged on its request line and headers alone, before any of its
  // body is read: a header that names who asks given twice, then the host, then the
  // token (the cookie for the page), then whether anything serves it, then its framing
  // and its declared length. A refused body is never read, and the connection is
  // closed after every answer (below) so that an unread body is never taken for the
  // next request. Gives the answer's status when the judging answers, or 0.
  auto judge = [&](const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, std::optional<std::string> error) {
      res.status = status;
      res.set_header("Cache-Control", "no-store");
      if (error) res.set_content(reply_json(fail(*error)), kJsonType);
      return status;
    };
    for (const char* name : {"Host", "Origin", "X-Praxalo-Token", "X-Praxalo-Cmd"})
      if (req.get_header_value_count(name) > 1)
        return refuse(400, std::string("invalid request: more than one ") + name);
    if (!own_host(req) || !authorised(req)) {
      // A refused command is named as its headers name it: its body is not read.
      if (req.path != "/ipc") return refuse(403, std::nullopt);
      return refuse(403, bridge::not_allowed_text(req.get_header_value("X-Praxalo-Cmd")));
    }
    const Route route = route_of(req);
    if (!route.exists) {
      refuse(404, std::nullopt);
      res.set_content("not found", "text/plain");
      return 404;
    }
    const Framing framing = framing_of(req);
    if (framing.status) return refuse(framing.status, framing.error);
    if (framing.has_body && !route.takes_body) return refuse(400, "invalid request: " + req.method + " takes no body");
    if (route.takes_body) {
      if (framing.body.kind == BodyFraming::Kind::None)
        return refuse(411, "invalid request: a body needs a Content-Length or a chunked Transfer-Encoding");
      if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0)
        return refuse(400, "invalid request: a multipart/form-data body is not taken");
    }
    if (framing.body.kind == BodyFraming::Kind::Length && framing.body.length > body_limit(req.path))
      return refuse(413, body_too_large_text(body_limit(req.path)));
    if (first_visit(req)) {
      // The token leaves the address bar and the history: the page is asked again
      // with the cookie, which the page's scripts cannot read.
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Cache-Control", "no-store");
      res.set_header("Set-Cookie", cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return 303;
    }
    return 0;
  };
  server.set_default_headers(httplib::Headers(std::begin(kNeverFramed), std::end(kNeverFramed)));
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    return judge(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for leave to send its body gets it only from a request that
  // the headers have let through; any other gets its refusal instead.
  server.set_expect_100_continue_handler([&](const httplib::Request& req, httplib::Response& res) {
    int refused = judge(req, res);
    return refused ? refused : 100;
  });

  // Every body is read here, never by the server library: within the limit whatever
  // its framing and encoding, and each way it can fail named. A handler with a
  // content reader is one whose body the library leaves unread.
  auto body_of = [&](const httplib::Request& req, httplib::Response& res) -> std::optional<std::string> {
    Body body = read_request_body(framing_of(req).body, body_limit(req.path));
    if (body.status == 200) return std::move(body.text);
    res.status = body.status;
    res.set_content(reply_json(fail(body.error)), kJsonType);
    return std::nullopt;
  };

  server.Post("/ipc", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
    res.set_header("Cache-Control", "no-store");
    auto text = body_of(req, res);
    if (!text) return;
    std::string name;
    bridge::ArgsPayload args = json::Value::object();
    bool bytes = req.get_header_value("Content-Type").rfind("application/octet-stream", 0) == 0;
    std::optional<std::string> parse_error;
    if (bytes) {
      name = req.get_header_value("X-Praxalo-Cmd");
      args = bridge::RawBytes(text->begin(), text->end());
    } else {
      auto body = json::parse_request_json(*text);
      if (!body) {
        parse_error = "invalid request: " + body.error();
      } else if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string()) {
        parse_error = "invalid request: expected an object with a string \"cmd\"";
      } else {
        name = (*body)["cmd"].get<std::string>();
        auto it = body->find("args");
        args = it == body->end() ? json::Value::object() : std::move(*it);
      }
    }
    text.reset();  // the arguments hold all that is needed of it
    if (parse_error) {
      res.status = 400;
      res.set_content(reply_json(fail(*parse_error)), kJsonType);
      return;
    }
    if (name.rfind("plugin:", 0) == 0) {
      res.set_content(reply_json(plugin_operation(name)), kJsonType);
      return;
    }
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    bridge::Request request{name, std::move(args),
                            [promise](Result<std::string> r) { promise->set_value(std::move(r)); }};
    bool handled;
    {
      std::lock_guard<std::mutex> g(main_thread);
      handled = bridge::dispatch_command(ctx, std::move(request));
    }
    if (!handled) {
      res.status = 404;
      res.set_content(reply_json(fail(bridge::not_found_text(name))), kJsonType);
      return;
    }
    res.set_content(reply_json(future.get()), kJsonType);
  });

  server.Post("/test/dialog", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
    auto text = body_of(req, res);
    if (!text) return;
    auto body = json::parse_request_json(*text);
    if (!body || !body->is_object() || !body->contains("path") ||
        !((*body)["path"].is_string() || (*body)["path"].is_null())) {
      res.status = 400;
      res.set_content("{\"err\":\"expected {\\\"path\\\": text or null}\"}", kJsonType);
      return;
    }
    auto p = (*body)["path"];
    handle.push_dialog_answer(p.is_null() ? std::nullopt : std::optional<std::string>(p.get<std::string>()));
    res.set_content("{\"ok\":null}", kJsonType);
  });

  server.Get("/test/opened", [&](const httplib::Request&, httplib::Response& res) {
    json::Writer w;
    w.begin_array();
    for (const auto& o : handle.opened()) w.value(o);
    w.end_array();
    res.set_content(w.take(), kJsonType);
  });

  server.Get("/test/dialogs", [&](const httplib::Request&, httplib::Response& res) {
    std::string out = "[";
    auto requests = handle.dialog_requests();
    for (size_t i = 0; i < requests.size(); ++i) out += (i ? "," : "") + requests[i];
    out += "]";
    res.set_content(out, kJsonType);
  });

  // The page. index.html gets the token and the bridge global before its own scripts.
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    const assets::Asset* asset = assets::find(path);
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    if (path != "/index.html" && req.get_header_value("Accept-Encoding").find("br") != std::string::npos) {
      // The stored Brotli stream goes out as it is. The server library would compress a
      // JavaScript body once more on every request (slow for the PDF worker), so the
      // scripts carry a JavaScript type it leaves alone.
      std::string type = assets::mime_type(path);
      if (type.rfind("text/javascript", 0) == 0) type = "application/x-javascript; charset=utf-8";
      res.set_header("Content-Encoding", "br");
      res.set_content(std::string(reinterpret_cast<const char*>(asset->data), asset->size), type);
      return;
    }
    auto body = assets::load(path);
    if (!body) {
      res.status = 500;
      res.set_content("corrupt asset", "text/plain");
      return;
    }
    if (path == "/index.html") {
      std::string inject = "<script>window.__PRAXALO_TOKEN__=\"" + token + "\";</script><script>" +
                           std::string(assets::kBridgeScript) + "</script>";
      size_t head = body->find("<head>");
      if (head != std::string::npos) {
        body->insert(head + 6, inject);
      } else {
        body->insert(0, inject);
      }
    }
    res.set_content(*body, assets::mime_type(path));
  });

  if (options.port != 0) {
    port = server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
  }
  if (port <= 0 || !server.widen_backlog()) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  cookie_name = "praxalo_token_" + std::to_string(port);
  // The address carries the token: only the account that started the server reads it.
  std::cout << "READY http://127.0.0.1:" << port << "/?token=" << token << " " << token << std::endl;
  server.listen_after_bind();
  return 0;
}

}  // namespace praxalo::headless
