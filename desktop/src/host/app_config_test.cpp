/*
 * Pins the configuration the host starts with: the assembled context, the accepted version
 * grammar, and the difference between the two policies. Window, version and directive expectations
 * are literals, so changing such a constant means changing it here too.
 */
#include "desktop/src/host/app_config.h"

#include <gtest/gtest.h>

namespace ostrel::desktop::host {
namespace {

TEST(AppConfigTest, ContextAssemblesWithTheDeclaredWindow) {
  Result<AppContext> ctx = assemble_context();
  // Fatal on failure, because the lines below dereference a result that would then hold no value.
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  EXPECT_EQ(ctx->version.major, 1u);
  EXPECT_EQ(ctx->version.minor, 1u);
  EXPECT_EQ(ctx->version.patch, 2u);
  EXPECT_EQ(ctx->dev_server_url, "http://localhost:35175/");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.title, "Ostrel I/O");
  EXPECT_EQ(ctx->window.width, 1080);
  EXPECT_EQ(ctx->window.height, 720);
  EXPECT_FALSE(ctx->window.visible);
  EXPECT_FALSE(ctx->window.resizable);
  EXPECT_TRUE(ctx->window.centered);
}

TEST(AppConfigTest, SemverParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"1.1.2", true},  {"0.0.0", true},   {"10.20.30-rc.1+build.5", true},
                        {"1.1", false},   {"1.1.2.3", false}, {"01.1.2", false},
                        {"1.a.2", false}, {"", false},        {"1.1.2-", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).has_value(), c.ok);
  }
  Result<SemVer> v = parse_semver("10.20.30-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
}

TEST(AppConfigTest, DevelopmentPolicyDiffersOnlyInScriptAndConnectSources) {
  const CspPolicy prod = production_csp();
  const CspPolicy dev = development_csp();
  using V = std::vector<std::string>;
  EXPECT_EQ(*prod.find("script-src"), V({"'self'"}));
  EXPECT_EQ(*dev.find("script-src"), V({"'self'", "'unsafe-inline'"}));
  const V prod_connect = *prod.find("connect-src");
  EXPECT_EQ(prod_connect, V({"'self'", "ipc:", "http://ipc.localhost", "http://localhost:*", "http://127.0.0.1:*",
                             std::string(kAccountServiceOrigin)}));
  // The live-reload socket right after the loopback source, the staging
  // wildcard last.
  const V dev_connect = *dev.find("connect-src");
  // Production has six sources and development eight. The check is fatal so that index 4 below is
  // known to exist.
  ASSERT_EQ(dev_connect.size(), prod_connect.size() + 2);
  EXPECT_EQ(dev_connect[4], "ws://localhost:*");
  EXPECT_EQ(dev_connect.back(), "https://*." + std::string(kRelayStagingDomain));
  // Equal lengths come first because the loop uses one index for both lists; comparing by index
  // also pins the order of the directives.
  ASSERT_EQ(prod.directives.size(), dev.directives.size());
  for (size_t i = 0; i < prod.directives.size(); ++i) {
    const auto& [name, sources] = prod.directives[i];
    if (name == "script-src" || name == "connect-src") continue;
    EXPECT_EQ(dev.directives[i], prod.directives[i]) << name;
  }
  EXPECT_EQ(*prod.find("frame-ancestors"), V({"'none'"}));
  EXPECT_EQ(*prod.find("object-src"), V({"'none'"}));
  // An absent directive gives null, not an empty list, so callers must test the pointer before
  // using it.
  EXPECT_EQ(prod.find("worker-src"), nullptr);
}

}  // namespace
}  // namespace ostrel::desktop::host
