/*
 * Pins the table of start-up variables and what ostrel::env::Load makes of it. The fixture first
 * clears the table's names from the environment, so results depend on the defaults and on what a
 * test sets, not on the shell that runs it. One test compares the rows directly; the other two
 * pass the table through Load, once with a token that just meets the length check and once with
 * four bad values together.
 */
#include "server/shared/env/server_env.h"

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::shared::env {
namespace {

// Clears the table's variables for the test and restores them afterwards.
class ServerVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& var : ServerVars()) {
      const char* v = ::getenv(var.name.c_str());
      // An unset variable is kept as nullopt, apart from one set to the empty string, so TearDown
      // can bring back either state exactly.
      saved_[var.name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
      ::unsetenv(var.name.c_str());
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ServerVarsTest, RowsInOrderWithDefaults) {
  const auto& t = ServerVars();
  // Fatal on a mismatch, because the loop and the fixed indexes below would read past the end of a
  // shorter table.
  ASSERT_EQ(t.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"OSTREL_IO_AUTH_TOKEN", ""}, {"OSTREL_IO_DB_HOST", "localhost"},
      {"OSTREL_IO_DB_PORT", "5432"}, {"OSTREL_IO_DB_NAME", "ostrel"},
      {"OSTREL_IO_DB_USER", "ostrel"}, {"OSTREL_IO_DB_PASSWORD", ""},
      {"OSTREL_IO_PORT", "8080"}, {"LOG_LEVEL", "info"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(t[i].name, want[i].first);
    EXPECT_EQ(t[i].default_value, want[i].second);
    // The right side is true for row 0 alone, so this also checks that rows 1 to 7 are optional.
    EXPECT_EQ(t[i].requirement == ostrel::env::Requirement::kRequired, i == 0);
  }
  EXPECT_EQ(t[0].group, "security");
  EXPECT_EQ(t[0].description, "Bearer token for RPC authentication");
  EXPECT_EQ(t[7].description, "Logging level");
}

TEST_F(ServerVarsTest, TokenAloneSatisfiesTheTable) {
  ::setenv("OSTREL_IO_AUTH_TOKEN", std::string(32, 'a').c_str(), 1);
  Result<ostrel::env::Config> cfg = ostrel::env::Load(ServerVars());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Get("OSTREL_IO_PORT"), "8080");
  EXPECT_EQ(cfg->Get("OSTREL_IO_DB_PASSWORD"), "");
  // Rows that are unset and have no default still get an entry, so eight names are counted though
  // one variable is set.
  EXPECT_EQ(cfg->values().size(), 8u);
}

TEST_F(ServerVarsTest, ReportsEveryBadRowInTableOrder) {
  ::setenv("OSTREL_IO_AUTH_TOKEN", std::string(31, 'a').c_str(), 1);
  ::setenv("OSTREL_IO_DB_PORT", "five", 1);
  ::setenv("OSTREL_IO_PORT", "0", 1);
  ::setenv("LOG_LEVEL", "verbose", 1);
  Result<ostrel::env::Config> cfg = ostrel::env::Load(ServerVars());
  ASSERT_FALSE(cfg);
  // The token is one character short and port 0 lies just below the range; the unset rows in
  // between add no line.
  EXPECT_EQ(cfg.error().message(),
            "configuration validation failed:\n"
            "  - OSTREL_IO_AUTH_TOKEN: must be at least 32 characters, got 31\n"
            "  - OSTREL_IO_DB_PORT: must be a number, got 'five'\n"
            "  - OSTREL_IO_PORT: must be between 1-65535, got 0\n"
            "  - LOG_LEVEL: must be debug, info, warn, error, or fatal, got 'verbose'");
}

}  // namespace
}  // namespace ostrel::shared::env
