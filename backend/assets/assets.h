// The page's files, compiled in Brotli-compressed, keyed by their path with a
// leading "/" ("/index.html"). Both the desktop window and the headless server
// serve the page from this table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxalo::assets {

// The scripts injected into the page, each from the file of its name.
extern const std::string_view kBridgeScript;     // bridge.js: the page-facing global
extern const std::string_view kRelayScript;      // relay.js: the desktop window's relay to the backend
extern const std::string_view kLinkClickScript;  // link_click.js: the opener's link clicks
extern const std::string_view kConfirmScript;    // confirm.js: confirm as a native box

struct Asset {
  const char* key;
  const unsigned char* data;  // Brotli stream
  size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

const Asset* find(std::string_view key);
std::vector<std::string> keys();
// The decompressed bytes of an asset; empty when absent or corrupt.
std::optional<std::string> load(std::string_view key);
// A MIME type from the file name's extension.
std::string mime_type(std::string_view key);

}  // namespace praxalo::assets
