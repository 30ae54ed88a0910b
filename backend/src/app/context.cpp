/*
 * Parses the compiled-in application context once and answers the questions the bridge asks of it:
 * which window may call which framework operation, which URLs the opener may open, and the app
 * module's package replies. compiled_context caches the parse result, success or failure, in a
 * function-local static; app_context builds on it and ends the process on failure. glob_match is
 * the single-wildcard matcher behind the opener scope.
 */
#include "app/context.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace praxalo {

// The JSON text that compiled_context parses.
extern const std::string_view kContextJson;

// Greedy match that backtracks only to the last '*': star holds its pattern position and mark the
// text position it has absorbed up to. Example "a*c" against "abc": 'a' matches, '*' sets star=1
// and mark=1, 'c' fails on 'b', so the star takes 'b' (ti=2) and 'c' matches.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars match the empty rest, and the whole pattern must be used.
  return pi == p.size();
}

// Both tests are exact: the window label must be listed and the operation must be in the set as
// written.
bool AppContext::allows(std::string_view window_label, std::string_view operation) const {
  bool window_ok = false;
  for (const auto& w : permitted_windows)
    if (w == window_label) window_ok = true;
  return window_ok && allowed_operations.count(std::string(operation)) > 0;
}

bool AppContext::opener_allows(std::string_view url) const {
  // An empty scope allows no URL.
  for (const auto& pattern : opener_scope)
    if (glob_match(pattern, url)) return true;
  return false;
}

std::optional<std::string> app_module_reply(const AppContext& ctx, std::string_view operation) {
  const std::string* value = operation == "version"      ? &ctx.version
                             : operation == "name"       ? &ctx.product_name
                             : operation == "identifier" ? &ctx.identifier
                                                         : nullptr;
  if (!value) return std::nullopt;
  std::string out;
  // The value is encoded as a JSON string literal, not returned raw.
  json::append_string(out, *value);
  return out;
}

Result<AppContext> parse_context(std::string_view text) {
  try {
    // at() throws on a missing key and get<> throws on a wrong type; both land in the catch below,
    // as do parse errors.
    auto j = nlohmann::json::parse(text);
    AppContext c;
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.identifier = j.at("identifier").get<std::string>();
    c.description = j.at("description").get<std::string>();
    for (const auto& w : j.at("app").at("windows")) {
      WindowConfig wc;
      wc.label = w.at("label").get<std::string>();
      wc.title = w.at("title").get<std::string>();
      wc.width = w.at("width").get<int>();
      wc.height = w.at("height").get<int>();
      wc.url = w.at("url").get<std::string>();
      // Absent window flags take the same defaults as WindowConfig.
      wc.resizable = w.value("resizable", true);
      wc.maximizable = w.value("maximizable", true);
      wc.minimizable = w.value("minimizable", true);
      wc.closable = w.value("closable", true);
      wc.decorations = w.value("decorations", true);
      wc.fullscreen = w.value("fullscreen", false);
      wc.maximized = w.value("maximized", false);
      wc.transparent = w.value("transparent", false);
      wc.always_on_top = w.value("alwaysOnTop", false);
      wc.skip_taskbar = w.value("skipTaskbar", false);
      wc.visible = w.value("visible", true);
      c.windows.push_back(wc);
    }
    c.frontend_dist = j.at("build").at("frontendDist").get<std::string>();
    c.icons = j.at("bundle").at("icon").get<std::vector<std::string>>();
    const auto& up = j.at("plugins").at("updater");
    c.updater.active = up.at("active").get<bool>();
    c.updater.endpoints = up.at("endpoints").get<std::vector<std::string>>();
    c.updater.pubkey = up.at("pubkey").get<std::string>();
    const auto& perms = j.at("permissions");
    c.permitted_windows = perms.at("windows").get<std::vector<std::string>>();
    for (const auto& op : perms.at("allow")) c.allowed_operations.insert(op.get<std::string>());
    // Only each entry's "url" member is kept, as a pattern for glob_match.
    for (const auto& entry : perms.at("openerScope").at("allow")) c.opener_scope.push_back(entry.at("url"));
    return c;
  } catch (const std::exception& e) {
    return fail(std::string("invalid application context: ") + e.what());
  }
}

const Result<AppContext>& compiled_context() {
  // A function-local static, initialised once even under concurrent first calls; a failed parse is
  // cached as well.
  static const Result<AppContext> ctx = parse_context(kContextJson);
  return ctx;
}

const AppContext& app_context() {
  const auto& ctx = compiled_context();
  if (!ctx) {
    // The parse error is printed before std::abort, since no caller can go on without the context.
    std::cerr << ctx.error() << "\n";
    std::abort();
  }
  return *ctx;
}

}  // namespace praxalo
