/*
 * Looks up compiled-in Brotli entries in kAssets by exact key with a linear scan, and serves them.
 * load finds the entry first, then decompresses it whole into a string. keys lists every key in
 * table order, and mime_type picks a content type from the key's ending alone.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace praxalo::assets {

// Returns a pointer into the static table, so it stays valid for the program's life. With
// duplicate keys the first entry wins.
const Asset* find(std::string_view key) {
  for (size_t i = 0; i < kAssetCount; ++i)
    if (key == kAssets[i].key) return &kAssets[i];
  return nullptr;
}

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kAssetCount; ++i) out.emplace_back(kAssets[i].key);
  return out;
}

std::optional<std::string> load(std::string_view key) {
  const Asset* a = find(key);
  if (!a) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = a->size;
  const uint8_t* next_in = a->data;
  // Starting from NEEDS_MORE_OUTPUT makes the loop run at least once. Each pass fills up to 64 KiB
  // and appends only the bytes written. For example, 70,000 output bytes take two passes, of
  // 65,536 and 4,464.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is supplied at once, so a truncated stream stops with NEEDS_MORE_INPUT. Like ERROR,
  // that fails the check below and yields nullopt.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result check, so the decoder is released on both success and failure.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Tests run in order and are case-sensitive. "/app.min.js" matches ".js", while "/LOGO.PNG" falls
// through to application/octet-stream.
std::string mime_type(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace praxalo::assets
