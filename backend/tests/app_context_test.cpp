// The compiled-in application context: identity, the one window, the updater
// settings and the permission table.
#include <gtest/gtest.h>

#include "app/context.h"

using namespace praxalo;

// Pins the compiled-in values, so any change to the name, version or window must be made here too.
TEST(AppContext, IdentityAndWindow) {
  const AppContext& c = app_context();
  EXPECT_EQ(c.product_name, "Praxalo");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "fr.praxalo.desktop");
  EXPECT_EQ(c.description, "Praxalo — audit de facturation pour cabinets de kinésithérapie");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Praxalo");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_EQ(c.frontend_dist, "../src");
  EXPECT_TRUE(c.updater.active);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_NE(c.updater.endpoints[0].find("/latest/latest.json"), std::string::npos);
}

TEST(AppContext, PermissionTableAndOpenerScope) {
  const AppContext& c = app_context();
  // The exact count pins the size of the table, so an added or removed operation fails here even
  // if the samples below still pass.
  EXPECT_EQ(c.allowed_operations.size(), 103u);
  for (const char* op : {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
                         "plugin:app|version", "plugin:opener|open_url", "plugin:window|title"}) {
    EXPECT_TRUE(c.allows("main", op)) << op;
  }
  for (const char* op : {"plugin:app|app_hide", "plugin:window|set_title", "plugin:fs|read_file",
                         "plugin:shell|execute", "get_billing_progress"}) {
    EXPECT_FALSE(c.allows("main", op)) << op;
  }
  // Permissions are granted per window label: an operation allowed for "main" is refused for any
  // other label.
  EXPECT_FALSE(c.allows("other", "plugin:app|version"));
  for (const char* url : {"mailto:a@b.fr", "tel:+33612345678", "http://x.fr", "https://x.fr/a?b=c"}) {
    EXPECT_TRUE(c.opener_allows(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "sms:+3361", "javascript:alert(1)", "HTTPS://x.fr"}) {
    EXPECT_FALSE(c.opener_allows(url)) << url;
  }
}

TEST(AppContext, GlobPatterns) {
  EXPECT_TRUE(glob_match("a*b*c", "a-b-c"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("a*c", "abd"));
  EXPECT_TRUE(glob_match("https://*", "https://"));
}
