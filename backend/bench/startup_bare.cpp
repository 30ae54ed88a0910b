// The reference for the start-up benchmark: a bare WebKitGTK window that serves the
// same page from the same kind of table through the same scheme and bridge global,
// and answers every command with null. No database, no setup, no framework parts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "assets.h"
#include "json/values.h"
#include "page_scheme.h"

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  auto body = praxalo::json::parse_request_json(text);
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (body && body->is_object() && body->value("cmd", std::string()) == "plugin:process|exit") gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  praxalo::shell::register_page_scheme(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  praxalo::shell::install_page_bridge(content, {});
  g_signal_connect(content, "script-message-with-reply-received::praxalo", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Praxalo");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), praxalo::shell::kStartUrl);
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(0);
}
