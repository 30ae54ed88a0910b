// The "praxalo" URI scheme that serves the embedded page to WebKit: registered as
// secure and CORS-enabled, so the page is a secure context (crypto.subtle) and may
// start its PDF worker from the same scheme. Only the application's origin is served.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace praxalo::shell {

inline constexpr const char* kPageScheme = "praxalo";
inline constexpr const char* kPageOrigin = "praxalo://app";
inline constexpr const char* kStartUrl = "praxalo://app/index.html";

void register_page_scheme(WebKitWebContext* context);

// Installs the page-facing global (and the given page scripts after it) in the top
// frame's page world, and the relay that carries its requests to the script message
// handler "praxalo". The handler lives in a world of its own, reachable only by the
// relay of the top frame: a frame of another origin inside the page cannot post to it.
void install_page_bridge(WebKitUserContentManager* content, const std::vector<std::string>& page_scripts);

// Whether a URI belongs to the application's own page.
bool is_page_uri(const char* uri);

}  // namespace praxalo::shell
