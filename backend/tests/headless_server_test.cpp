// The headless server: loopback only, token and origin checked, the embedded page
// served with the bridge, and bad requests answered without harming the next one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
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

TEST_F(HeadlessServer, RefusesRequestsWithoutTokenOrFromAnotherOrigin) {
  auto no_token = ipc(R"({"cmd":"get_billing_progress","args":{}})", {}, false);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  EXPECT_EQ(no_token->body, R"({"err":"Command get_billing_progress not allowed by ACL"})");
  auto foreign = ipc(R"({"cmd":"open_external_url","args":{"url":"mailto:x@y.fr"}})",
                     {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, R"({"err":"Command open_external_url not allowed by ACL"})");
  // Framework operations outside the permission table are refused too.
  EXPECT_EQ(ipc(R"({"cmd":"plugin:window|set_title","args":{"title":"x"}})")->body,
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  httplib::Client c("127.0.0.1", server->port);
  EXPECT_EQ(c.Get("/test/opened")->status, 403);
  EXPECT_EQ(c.Get("/test/opened", httplib::Headers{{"X-Praxalo-Token", server->token}})->body, "[]");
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
  auto r = c.Post("/ipc",
                  httplib::Headers{{"X-Praxalo-Token", server->token}, {"X-Praxalo-Cmd", "open_external_url"}},
                  std::string("\x01\x02", 2), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"err":"invalid args `url` for command `open_external_url`: command open_external_url expected a value for key url but the IPC call used a bytes payload"})");
}

namespace {

// Runs praxalo-headless to its end and gives its exit status and what it wrote.
std::pair<int, std::string> run_headless(const std::string& args) {
  std::string out;
  std::string command = std::string(PRAXALO_HEADLESS_BIN) + " " + args + " 2>&1 </dev/null; echo \"rc=$?\"";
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
  auto bytes = c.Post("/ipc", httplib::Headers{{"X-Praxalo-Token", server->token}, {"X-Praxalo-Cmd", "get\xe9\xC2\x85"}},
                      std::string("\x01", 1), "application/octet-stream");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 404);
  EXPECT_EQ(bytes->body, "{\"err\":\"Command get" + fffd + "\\u0085 not found\"}");
  EXPECT_EQ(strict(bytes->body)["err"], "Command get" + fffd + "\u0085 not found");
}
