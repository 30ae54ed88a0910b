#include "server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "app/context.h"
#include "assets.h"
#include "db/open_database.h"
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
  w.begin_object().field("kind", "save").field("suggestedName", suggested_name).key("filters").raw(
      filters_json(filters));
  w.end_object();
  return next_answer(w.take());
}

Result<std::optional<DialogLocation>> HeadlessHandle::choose_open_path(const std::vector<FileFilter>& filters) {
  json::Writer w;
  w.begin_object().field("kind", "open").key("filters").raw(filters_json(filters));
  w.end_object();
  return next_answer(w.take());
}

void HeadlessHandle::spawn(std::function<void()> task) { std::thread(std::move(task)).detach(); }

namespace {

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(hex[rd() & 15]);
  return t;
}

// Each connection gets a thread of its own: a request may wait as long as a dialog
// stays unanswered, and a fixed pool of threads would then leave none for the
// requests that answer it.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  // Waits for the connections that are still being served.
  void shutdown() override {
    std::unique_lock<std::mutex> g(mutex_);
    idle_.wait(g, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

std::string reply_json(const Result<std::string>& r) {
  if (r) return "{\"ok\":" + *r + "}";
  std::string out = "{\"err\":";
  json::append_string(out, r.error());
  out += "}";
  return out;
}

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

  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  int port = 0;

  auto own_host = [&](const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  };
  auto own_origin = [&](const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1:" + std::to_string(port) || origin == "http://localhost:" + std::to_string(port);
  };
  auto authorised = [&](const httplib::Request& req) {
    return own_host(req) && own_origin(req) && req.get_header_value("X-Praxalo-Token") == token;
  };

  server.Post("/ipc", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name;
    bridge::ArgsPayload args = json::Value::object();
    bool bytes = req.get_header_value("Content-Type").rfind("application/octet-stream", 0) == 0;
    std::optional<std::string> parse_error;
    if (bytes) {
      name = req.get_header_value("X-Praxalo-Cmd");
      args = bridge::RawBytes(req.body.begin(), req.body.end());
    } else {
      auto body = json::parse_request_json(req.body);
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
    res.set_header("Cache-Control", "no-store");
    if (!authorised(req)) {
      res.status = 403;
      res.set_content(reply_json(fail(bridge::not_allowed_text(name))), "application/json");
      return;
    }
    if (parse_error) {
      res.status = 400;
      res.set_content(reply_json(fail(*parse_error)), "application/json");
      return;
    }
    if (name.rfind("plugin:", 0) == 0) {
      res.set_content(reply_json(plugin_operation(name)), "application/json");
      return;
    }
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    bridge::Request request{name, std::move(args), [promise](Result<std::string> r) {
                              promise->set_value(std::move(r));
                            }};
    bool handled;
    {
      std::lock_guard<std::mutex> g(main_thread);
      handled = bridge::dispatch_command(ctx, std::move(request));
    }
    if (!handled) {
      res.status = 404;
      res.set_content(reply_json(fail(bridge::not_found_text(name))), "application/json");
      return;
    }
    res.set_content(reply_json(future.get()), "application/json");
  });

  server.Post("/test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
      res.status = 403;
      return;
    }
    auto body = json::parse_request_json(req.body);
    if (!body || !body->is_object() || !body->contains("path") ||
        !((*body)["path"].is_string() || (*body)["path"].is_null())) {
      res.status = 400;
      res.set_content("{\"err\":\"expected {\\\"path\\\": text or null}\"}", "application/json");
      return;
    }
    auto p = (*body)["path"];
    handle.push_dialog_answer(p.is_null() ? std::nullopt : std::optional<std::string>(p.get<std::string>()));
    res.set_content("{\"ok\":null}", "application/json");
  });

  server.Get("/test/opened", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
      res.status = 403;
      return;
    }
    json::Writer w;
    w.begin_array();
    for (const auto& o : handle.opened()) w.value(o);
    w.end_array();
    res.set_content(w.take(), "application/json");
  });

  server.Get("/test/dialogs", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
      res.status = 403;
      return;
    }
    std::string out = "[";
    auto requests = handle.dialog_requests();
    for (size_t i = 0; i < requests.size(); ++i) out += (i ? "," : "") + requests[i];
    out += "]";
    res.set_content(out, "application/json");
  });

  // The page. index.html gets the token and the bridge global before its own scripts.
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!own_host(req)) {
      res.status = 403;
      return;
    }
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
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "READY http://127.0.0.1:" << port << " " << token << std::endl;
  server.listen_after_bind();
  return 0;
}

}  // namespace praxalo::headless
