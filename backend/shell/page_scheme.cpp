/*
 * Serves the embedded page's files to WebKit under the praxalo scheme and installs the scripts and
 * message handler that link the page to the shell. serve answers each scheme request from the
 * assets and gives not-found to any URI outside the application's origin. install_page_bridge adds
 * the relay in its own world before the page-world scripts, and registers the handler in that same
 * world.
 */
#include "page_scheme.h"

#include <cstring>
#include <string>

#include "assets.h"

namespace praxalo::shell {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::string> body;
  if (is_page_uri(webkit_uri_scheme_request_get_uri(request))) body = assets::load(path);
  if (!body) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  gsize size = body->size();
  // A copy owned by the bytes object, since the response stream may be read after body goes out of
  // scope.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, assets::mime_type(path).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

constexpr const char* kBridgeWorld = "praxalo";

// Tells the page-facing global to use the relay below rather than fetch.
constexpr const char* kDesktopFlag = "window.__PRAXALO_DESKTOP__ = true;";

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  // Empty sources are skipped, so a plugin with no page script adds nothing.
  if (source.empty()) return;
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* content, const std::vector<std::string>& page_scripts) {
  add_script(content, std::string(assets::kRelayScript), kBridgeWorld);
  add_script(content, kDesktopFlag, nullptr);
  add_script(content, std::string(assets::kBridgeScript), nullptr);
  for (const auto& s : page_scripts) add_script(content, s, nullptr);
  // Registered in kBridgeWorld, the relay's world, so the page world itself gets no handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "praxalo", kBridgeWorld);
}

bool is_page_uri(const char* uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void register_page_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace praxalo::shell
