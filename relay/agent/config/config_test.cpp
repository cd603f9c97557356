/*
 * Checks how command lines become a Config: the spellings a flag accepts, the defaults that stay
 * when a flag is absent, the port rule that --stdin lifts, and which failures carry kErrUsage or
 * kErrHelp. The tests hand ParseFlags a list of arguments without a program name and look only at
 * the returned Result, so they share no state and may run in any order.
 */
#include "relay/agent/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::relay::config {
namespace {

using ::ostrel::testing::ErrorIs;

TEST(ParseFlagsTest, DashesEqualsAndNextArgument) {
  // One line mixes one and two dashes, and values after "=" and in the next argument. The bare
  // --stdin stands right before another flag, so a parser that took the next argument as its value
  // would lose -sidecar-events.
  Result<Config> c = ParseFlags({"--relay-url", "wss://r.example.test/tunnel", "-port=8080",
                                 "--stdin", "-sidecar-events", "--log-level=debug",
                                 "-base-domain", "example.test", "--subdomain=abc"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->relay_url, "wss://r.example.test/tunnel");
  EXPECT_EQ(c->port, 8080);
  EXPECT_TRUE(c->stdin);
  EXPECT_TRUE(c->sidecar_events);
  EXPECT_EQ(c->log_level, "debug");
  EXPECT_EQ(c->base_domain, "example.test");
  EXPECT_EQ(c->subdomain, "abc");

  // Only the port is given, so the other fields checked here must hold the defaults of Config.
  Result<Config> d = ParseFlags({"--port", "19200"});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->relay_url, "ws://localhost:8080/tunnel");
  EXPECT_EQ(d->log_level, "info");
  EXPECT_FALSE(d->stdin);
  EXPECT_FALSE(d->sidecar_events);

  // A boolean never takes the next argument; "=false" turns it off; flags
  // end at the first argument that is not one.
  Result<Config> e = ParseFlags({"--stdin", "--sidecar-events=false", "--port", "1", "rest",
                                 "--bogus"});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->stdin);
  EXPECT_FALSE(e->sidecar_events);
  EXPECT_EQ(e->port, 1);
}

TEST(ParseFlagsTest, PortRulesOnlyWithoutStdin) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // "" for success
  };
  // Zero is also the default of Config::port, so an explicit "--port 0" gets the message of a
  // missing flag, while -1 and 70000 get the range message.
  const Case cases[] = {
      {"missing", {}, "--port is required"},
      {"zero", {"--port", "0"}, "--port is required"},
      {"negative", {"--port", "-1"}, "--port must be between 1 and 65535"},
      {"too large", {"--port", "70000"}, "--port must be between 1 and 65535"},
      {"edge", {"--port", "65535"}, ""},
      {"stdin mode accepts zero", {"--stdin"}, ""},
      {"stdin mode accepts any", {"--stdin", "--port=70000"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> r = ParseFlags(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(Is(r.error(), kErrUsage));  // exit 1, not a usage error
    }
  }
}

TEST(ParseFlagsTest, MalformedCommandLinesAreUsageErrors) {
  // The cases cover an unknown flag, values that are not integers ("x", "1.5"), a missing value,
  // three dashes, a boolean that is neither true nor false, and a flag with an empty name. That
  // last one follows a valid port: a good flag does not excuse a later bad one.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"},          {"--port", "x"},       {"--port"},        {"---port=1"},
      {"--stdin=maybe"},   {"--port=8080", "-="}, {"--port", "1.5"},
  };
  for (const auto& args : cases) {
    // front() names the case in a failure message, so no list above may be empty.
    SCOPED_TRACE(args.front());
    EXPECT_THAT(ParseFlags(args), ErrorIs(kErrUsage));
  }
  EXPECT_THAT(ParseFlags({"-h"}), ErrorIs(kErrHelp));
  EXPECT_THAT(Usage(), ::testing::HasSubstr("Relay server WebSocket URL"));
}

}  // namespace
}  // namespace ostrel::relay::config
