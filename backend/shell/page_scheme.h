// The "praxalo" URI scheme that serves the embedded page to WebKit: registered as
// secure and CORS-enabled, so the page is a secure context (crypto.subtle) and may
// start its PDF worker from the same scheme. Only the application's origin is served.
#pragma once

#include <webkit2/webkit2.h>

namespace praxalo::shell {

inline constexpr const char* kPageScheme = "praxalo";
inline constexpr const char* kPageOrigin = "praxalo://app";
inline constexpr const char* kStartUrl = "praxalo://app/index.html";

void register_page_scheme(WebKitWebContext* context);

// Whether a URI belongs to the application's own page.
bool is_page_uri(const char* uri);

}  // namespace praxalo::shell
