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

// The script that defines the page-facing bridge global (assets/bridge.js).
extern const std::string_view kBridgeScript;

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
