// The application context compiled into the program: identity, the one window,
// the updater settings and the framework operations the page may call.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace praxalo {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  std::string url;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
};

struct UpdaterConfig {
  bool active = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  std::vector<std::string> icons;
  UpdaterConfig updater;
  std::vector<std::string> permitted_windows;
  std::set<std::string> allowed_operations;  // "plugin:module|operation"
  std::vector<std::string> opener_scope;     // URL patterns, "*" for any run of characters

  // Whether the page in window `label` may call the framework operation.
  bool allows(std::string_view window_label, std::string_view operation) const;
  // Whether a URL matches the opener's scope.
  bool opener_allows(std::string_view url) const;
};

Result<AppContext> parse_context(std::string_view json_text);

// The JSON reply of the app module's operations that read the package information
// ("version", "name", "identifier"); none for any other operation.
std::optional<std::string> app_module_reply(const AppContext& ctx, std::string_view operation);

// The default window icon: 32 × 32 pixels, RGBA, rows top to bottom (4,096 bytes).
inline constexpr int kWindowIconSize = 32;
extern const unsigned char kWindowIconRgba[];
extern const std::size_t kWindowIconRgba_size;

// The compiled-in context, parsed once for the process (on first use), or why it
// could not be.
const Result<AppContext>& compiled_context();
// The compiled-in context; a context that cannot be parsed ends the process.
const AppContext& app_context();

// "*" matches any run of characters; every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace praxalo
