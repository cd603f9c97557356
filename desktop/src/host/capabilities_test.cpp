/*
 * Pins the three decisions about a page's requests with tables of accepted and refused inputs:
 * which operations are granted, which URLs may be opened, and which pages count as the
 * application's own. The refused rows are mostly near misses of accepted ones.
 */
#include "desktop/src/host/capabilities.h"

#include <gtest/gtest.h>

namespace ostrel::desktop::host {
namespace {

TEST(CapabilitiesTest, OnlyTheBridgeOperationsAreGranted) {
  struct Case {
    std::string name;
    bool granted;
  };
  const Case cases[] = {
      {"plugin:opener|open_url", true},
      {"plugin:opener|reveal_item_in_dir", true},
      {"plugin:dialog|open", true},
      {"plugin:app|version", true},
      {"plugin:window|start_dragging", true},
      // The page cannot emit, start programs, open the developer tools or
      // change the window's geometry.
      {"plugin:event|emit", false},
      {"plugin:event|emit_to", false},
      {"plugin:shell|spawn", false},
      {"plugin:shell|execute", false},
      {"plugin:webview|internal_toggle_devtools", false},
      {"plugin:window|set_size", false},
      {"plugin:dialog|save", false},
      {"plugin:opener|open_path", false},
      {"plugin:app|version ", false},
      {"PLUGIN:app|version", false},
  };
  // The last two rows differ from a granted name only by a trailing space or by case, so the match
  // must be exact.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin_command_granted(c.name), c.granted);
  }
  // Having the prefix is not the same as being granted: "plugin:x|y" is recognised here but is not
  // on the list.
  EXPECT_TRUE(is_plugin_command("plugin:x|y"));
  EXPECT_FALSE(is_plugin_command("show_main_window"));
}

TEST(CapabilitiesTest, OpenerScopeAdmitsMailTelephoneAndWebUrls) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/x", true}, {"http://example.com", true}, {"HTTPS://EXAMPLE.COM", true},
      {"mailto:a@b.example", true},    {"tel:+123", true},           {"file:///etc/passwd", false},
      {"ostrel://callback", false},    {"javascript:alert(1)", false}, {"ftp://host/file", false},
      {"https:example.com", false},    {"", false},                   {" https://x.example", false},
  };
  // Nothing is trimmed or repaired: a leading space or missing slashes after "https:" are enough
  // for refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed);
  }
}

TEST(CapabilitiesTest, AppPagesAreTheAppOriginAndInDevelopmentTheDevServer) {
  struct Case {
    std::string url;
    bool release, development;
  };
  const Case cases[] = {
      {"ostrel-ui://localhost/index.html", true, true},
      {"ostrel-ui://localhost/settings?x=1", true, true},
      {"OSTREL-UI://LOCALHOST/", true, true},
      {"ostrel-ui://localhost.example.com/", false, false},
      {"ostrel-ui://other/", false, false},
      {"http://localhost:35175/", false, true},
      {"http://localhost:35176/", false, false},
      {"https://example.com/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  // One refused host merely begins with the application's, and port 35176 is one off the
  // development server's, so the whole origin has to match, port included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_app_page(c.url, false), c.release);
    EXPECT_EQ(is_app_page(c.url, true), c.development);
  }
}

}  // namespace
}  // namespace ostrel::desktop::host
