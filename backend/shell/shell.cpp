#include "shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "app/context.h"
#include "app/page_storage.h"
#include "app/setup.h"
#include "assets.h"
#include "dialogs.h"
#include "json/writer.h"
#include "main_loop.h"
#include "opener.h"
#include "page_scheme.h"
#include "updater.h"

namespace praxalo::shell {

namespace {

// One pending answer to the page's postMessage promise. Delivered on the main thread,
// exactly once; the WebKit objects are released there too.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  PageReply(const PageReply&) = delete;

  void deliver(const Result<std::string>& result) {
    if (!reply_) return;
    if (result) {
      JSCValue* v = jsc_value_new_string(js_, result->c_str());
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
    reply_ = nullptr;
    js_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

bridge::ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto box = std::make_shared<PageReply>(reply, js);
  return [box](Result<std::string> result) {
    if (on_main_thread()) {
      box->deliver(result);
    } else {
      run_on_main([box, result = std::move(result)] { box->deliver(result); });
    }
  };
}

using DialogAnswer = Result<std::optional<DialogLocation>>;

// Ends the window, as its close button does when nothing is open over it. A close
// request would be dropped while the modal message box is shown: GTK gives a window
// behind a modal one no delete event, and the program would then not end.
gboolean end_window(gpointer w) {
  gtk_widget_destroy(GTK_WIDGET(w));
  return G_SOURCE_REMOVE;
}

// WebKitGTK hands the chooser of a page file input the MIME types of its accept list
// but never its extensions, so an input that accepts ".pdf" would list every file.
// This script, in a world of the shell's own that the page does not see, notes the
// accept list of the file input last clicked (a click on its label, or a key on it,
// comes as a click too) before the web engine asks for the chooser.
constexpr const char* kChooserWorld = "praxalo-chooser";
constexpr const char* kFileInputScript = R"((function () {
  'use strict';
  window.addEventListener('click', function (event) {
    var t = event.target;
    if (t instanceof HTMLInputElement && t.type === 'file') window.acceptOfFileInput = t.accept;
  }, true);
})();)";

// The platform behind the command bodies: GIO for the system handler, GTK file
// choosers on the main loop, one thread per asynchronous task.
class GtkHandle : public AppHandle {
 public:
  void set_parent(GtkWindow* w) { parent_ = w; }

  Status open(const std::string& target) override { return system_open(target); }

  DialogAnswer choose_save_path(const std::string& suggested_name, const std::vector<FileFilter>& filters) override {
    return choose_file(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, suggested_name, filters);
  }
  DialogAnswer choose_open_path(const std::vector<FileFilter>& filters) override {
    return choose_file(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "", filters);
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  Result<std::filesystem::path> data_dir() override { return app::resolve_data_dir(); }

 private:
  GtkWindow* parent_ = nullptr;
};

struct BuiltContext {
  AppContext context;
};

struct ContextJob {
  const assets::Asset* table = nullptr;
  size_t table_size = 0;
  std::unique_ptr<BuiltContext> result;
  std::string error;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  pthread_setname_np(pthread_self(), "create-context");
  try {
    // The compiled-in context, parsed here for the whole process.
    const Result<AppContext>& parsed = compiled_context();
    if (!parsed) throw std::runtime_error(parsed.error());
    auto built = std::make_unique<BuiltContext>();
    built->context = *parsed;
    // The installation's update settings, fixed at build time.
    built->context.updater.endpoints = {PRAXALO_UPDATE_ENDPOINT};
    built->context.updater.pubkey = PRAXALO_UPDATE_PUBKEY;
    bool has_index = false;
    for (size_t i = 0; i < job->table_size; ++i)
      if (std::strcmp(job->table[i].key, "/index.html") == 0) has_index = true;
    if (!has_index) throw std::runtime_error("the embedded page has no /index.html");
    job->result = std::move(built);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

class Shell {
 public:
  Shell(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
    // The installed program, resolved now: after an update replaced it, the running
    // image's link points at the removed file. Left empty when it cannot be resolved,
    // and an update is then refused.
    auto program = updater::installed_program();
    if (program) program_ = *program;
  }

  void add_plugin(Plugin p) { plugins_.push_back(std::move(p)); }
  Plugin opener_plugin();
  Plugin dialog_plugin();
  Plugin process_plugin();
  Plugin updater_plugin();

  int run();

 private:
  void create_context();
  void build();
  void create_window();
  // The web view's storage: in the data directory, under the identifier.
  WebKitWebsiteDataManager* page_storage();
  void call_plugin(const std::string& name, const json::Value& args, bridge::ReplyFn reply);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void choose_for_file_input(WebKitFileChooserRequest* request);
  updater::Settings updater_settings() const;

  std::vector<std::string> args_;
  std::string program_;
  std::vector<Plugin> plugins_;
  std::unique_ptr<BuiltContext> built_;
  GtkHandle handle_;
  std::unique_ptr<AppState> state_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = 0;
  updater::Session updates_;
};

Plugin Shell::opener_plugin() {
  Plugin p{"opener", std::string(assets::kLinkClickScript), nullptr};
  p.call = [this](const std::string& op, const json::Value& args, bridge::ReplyFn reply) {
    auto target = args.is_object() && args.contains("url")    ? json::read_string(args["url"])
                  : args.is_object() && args.contains("path") ? json::read_string(args["path"])
                                                              : Result<std::string>(fail("missing url"));
    if (!target) return reply(fail(target.error()));
    if (op == "open_url") {
      if (!built_->context.opener_allows(*target)) return reply(fail("Not allowed to open url " + *target));
      auto r = system_open(*target);
      return reply(r ? Result<std::string>("null") : fail(r.error()));
    }
    if (op == "reveal_item_in_dir") {
      auto dir = std::filesystem::path(*target).parent_path().string();
      auto r = system_open(dir.empty() ? "." : dir);
      return reply(r ? Result<std::string>("null") : fail(r.error()));
    }
    reply(fail("Operation plugin:opener|" + op + " is not available"));
  };
  return p;
}

Plugin Shell::dialog_plugin() {
  Plugin p{"dialog", std::string(assets::kConfirmScript), nullptr};
  p.call = [this](const std::string& op, const json::Value& args, bridge::ReplyFn reply) {
    if (op != "message") return reply(fail("Operation plugin:dialog|" + op + " is not available"));
    std::string text = args.is_object() && args.contains("message") && args["message"].is_string()
                           ? args["message"].get<std::string>()
                           : "";
    bool ok_cancel = args.is_object() && args.value("buttons", json::Value()) == "OkCancel";
    show_message_box(window_, text, ok_cancel, [reply, ok_cancel](bool ok) {
      reply(Result<std::string>(ok_cancel ? (ok ? "true" : "false") : "null"));
    });
  };
  return p;
}

Plugin Shell::process_plugin() {
  Plugin p{"process", "", nullptr};
  p.call = [this](const std::string& op, const json::Value& args, bridge::ReplyFn reply) {
    if (op == "exit") {
      exit_code_ =
          args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      reply(Result<std::string>("null"));
      end_window(window_);
      return;
    }
    if (op == "restart") {
      // No database work may be in flight when the image is replaced.
      auto guard = state_->lock();
      auto r = updater::restart(program_, args_);
      return reply(fail(r.error()));
    }
    reply(fail("Operation plugin:process|" + op + " is not available"));
  };
  return p;
}

updater::Settings Shell::updater_settings() const {
  updater::Settings s;
  const auto& up = built_->context.updater;
  s.endpoint = up.endpoints.empty() ? "" : up.endpoints.front();
  s.pubkey = up.pubkey;
  s.current_version = built_->context.version;
  s.target = program_;
  return s;
}

Plugin Shell::updater_plugin() {
  Plugin p{"updater", "", nullptr};
  p.call = [this](const std::string& op, const json::Value& args, bridge::ReplyFn reply) {
    if (!built_->context.updater.active) return reply(fail("the updater is not active"));
    auto settings = updater_settings();
    if (op == "check") {
      return updates_.check(settings, [reply](const Result<std::optional<updater::Offer>>& offer) {
        if (!offer) return reply(fail(offer.error()));
        if (!*offer) return reply(Result<std::string>("null"));
        json::Writer w;
        w.begin_object()
            .field("version", (*offer)->version)
            .field("currentVersion", (*offer)->current_version)
            .field("date", (*offer)->date)
            .field("body", (*offer)->notes)
            .end_object();
        reply(Result<std::string>(w.take()));
      });
    }
    if (op == "download_and_install") {
      std::optional<std::string> wanted;
      if (args.is_object() && args.contains("version") && args["version"].is_string())
        wanted = args["version"].get<std::string>();
      return updates_.install(settings, wanted,
                              [reply](const Status& r) { reply(r ? Result<std::string>("null") : fail(r.error())); });
    }
    reply(fail("Operation plugin:updater|" + op + " is not available"));
  };
  return p;
}

void Shell::call_plugin(const std::string& name, const json::Value& args, bridge::ReplyFn reply) {
  // "plugin:{module}|{operation}", allowed only when the permission table lists it.
  if (!built_->context.allows("main", name)) return reply(fail(bridge::not_allowed_text(name)));
  size_t bar = name.find('|');
  std::string module = name.substr(7, bar - 7), op = name.substr(bar + 1);
  if (module == "app") {
    if (auto answer = app_module_reply(built_->context, op)) return reply(std::move(*answer));
  }
  for (auto& p : plugins_)
    if (p.module == module && p.call) return p.call(op, args, std::move(reply));
  reply(fail("Operation " + name + " is not available"));
}

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = make_reply(raw_reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) return reply(fail("invalid request: expected JSON text"));
  char* text = jsc_value_to_string(value);
  auto body = json::parse_request_json(text);
  g_free(text);
  if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
    return reply(fail("invalid request: expected an object with a string \"cmd\""));
  std::string name = (*body)["cmd"].get<std::string>();

  // Only the application's own page may send anything.
  if (!is_page_uri(webkit_web_view_get_uri(view_))) return reply(fail(bridge::not_allowed_text(name)));

  bridge::ArgsPayload args = json::Value::object();
  if (auto it = body->find("bytes"); it != body->end() && it->is_string()) {
    gsize len = 0;
    guchar* raw = g_base64_decode(it->get<std::string>().c_str(), &len);
    args = bridge::RawBytes(raw, raw + len);
    g_free(raw);
  } else if (auto a = body->find("args"); a != body->end()) {
    args = std::move(*a);
  }

  if (name.rfind("plugin:", 0) == 0) {
    const json::Value* plain = std::get_if<json::Value>(&args);
    return call_plugin(name, plain ? *plain : json::Value::object(), std::move(reply));
  }
  bridge::CommandContext ctx{*state_, handle_};
  bridge::Request request{name, std::move(args), reply};
  if (!bridge::dispatch_command(ctx, std::move(request))) reply(fail(bridge::not_found_text(name)));
}

// The chooser of a page file input, offering what its accept list names: read from
// the page first (the click that asked for the chooser has been handled by then),
// else the MIME types the web engine passed on.
void Shell::choose_for_file_input(WebKitFileChooserRequest* request) {
  struct Pending {
    Shell* shell;
    WebKitFileChooserRequest* request;
  };
  auto* pending = new Pending{this, WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  webkit_web_view_evaluate_javascript(
      view_, "(function () { var a = window.acceptOfFileInput; window.acceptOfFileInput = ''; return a; })()", -1,
      kChooserWorld, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        std::string accept;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
          if (jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            accept = text;
            g_free(text);
          }
          g_object_unref(v);
        }
        WebKitFileChooserRequest* request = pending->request;
        if (accept.empty())
          if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request))
            for (; *types; ++types) accept += (accept.empty() ? "" : ",") + std::string(*types);
        choose_page_files(pending->shell->window_, accept, webkit_file_chooser_request_get_select_multiple(request),
                          [request](std::optional<std::vector<std::string>> paths) {
                            if (paths && !paths->empty()) {
                              std::vector<const gchar*> files;
                              for (const auto& f : *paths) files.push_back(f.c_str());
                              files.push_back(nullptr);
                              webkit_file_chooser_request_select_files(request, files.data());
                            } else {
                              webkit_file_chooser_request_cancel(request);
                            }
                            g_object_unref(request);
                          });
      },
      pending);
}

void Shell::create_context() {
  ContextJob job;
  job.table = assets::kAssets;
  job.table_size = assets::kAssetCount;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) app::fatal("unable to create thread with 8MiB stack: " + app::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result) app::fatal("failed to create the application context: " + job.error);
  built_ = std::move(job.result);
}

void Shell::build() {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string why = error ? error->message : "cannot open display";
    if (error) g_error_free(error);
    app::fatal("error while running praxalo application: " + why);
  }
  WebKitWebsiteDataManager* storage = page_storage();
  web_context_ = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  register_page_scheme(web_context_);

  content_ = webkit_user_content_manager_new();
  std::vector<std::string> scripts;
  for (const auto& p : plugins_) scripts.push_back(p.page_script);
  install_page_bridge(content_, scripts);
  WebKitUserScript* file_inputs =
      webkit_user_script_new_for_world(kFileInputScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChooserWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, file_inputs);
  webkit_user_script_unref(file_inputs);
  g_signal_connect(content_, "script-message-with-reply-received::praxalo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) {
                     static_cast<Shell*>(self)->on_message(v, r);
                     return TRUE;
                   }),
                   this);
}

WebKitWebsiteDataManager* Shell::page_storage() {
  auto dir = handle_.data_dir();
  // No data directory: the setup step stops the program right after; nothing is kept.
  if (!dir) return webkit_website_data_manager_new_ephemeral();
  if (auto moved = app::adopt_legacy_page_storage(*dir); !moved)
    std::cerr << "praxalo: the page storage of an earlier version stays where it is: " << moved.error() << std::endl;
  auto dirs = app::page_storage_dirs(*dir);
  return webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(), "base-cache-directory",
                                         dirs.cache.c_str(), nullptr);
}

void Shell::create_window() {
  const WindowConfig& w = built_->context.windows.front();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                                 kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_decorated(window_, w.decorations);
  gtk_window_set_deletable(window_, w.closable);
  gtk_window_set_keep_above(window_, w.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, w.skip_taskbar);
  if (w.maximized) gtk_window_maximize(window_);
  if (w.fullscreen) gtk_window_fullscreen(window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  handle_.set_parent(window_);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content_, nullptr));
  // alert becomes a native box that does not wait for the user.
  g_signal_connect(view_, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer self) -> gboolean {
                     if (webkit_script_dialog_get_dialog_type(d) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
                     // Shown from the loop, so that alert returns before the box is even built.
                     GtkWindow* parent = static_cast<Shell*>(self)->window_;
                     run_on_main([parent, text = std::string(webkit_script_dialog_get_message(d))] {
                       show_message_box(parent, text, false, nullptr);
                     });
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* r, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->choose_for_file_input(r);
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, kStartUrl);
  if (w.visible) gtk_widget_show_all(GTK_WIDGET(window_));
}

int Shell::run() {
  create_context();
  build();
  // The loop is ready: the window first, then the setup step. Page requests are served
  // by this same loop, so none is handled before the setup step has returned.
  create_window();
  state_ = app::setup_app(handle_);
  // A termination request ends the window like its close button: a clean end.
  for (int sig : {SIGTERM, SIGINT}) g_unix_signal_add(sig, end_window, window_);
  gtk_main();
  // Wait for a receipt being stored, then close the database so its log is folded in.
  { auto guard = state_->lock(); }
  state_.reset();
  return exit_code_;
}

}  // namespace

int run(int argc, char** argv) {
  mark_main_thread();
  Shell shell(argc, argv);
  // The framework parts, in this order: opener, dialogs, process control, updater.
  shell.add_plugin(shell.opener_plugin());
  shell.add_plugin(shell.dialog_plugin());
  shell.add_plugin(shell.process_plugin());
  shell.add_plugin(shell.updater_plugin());
  int code = shell.run();
  std::fflush(nullptr);
  // Worker threads may still wait on dialogs that will never answer.
  std::_Exit(code);
}

}  // namespace praxalo::shell
