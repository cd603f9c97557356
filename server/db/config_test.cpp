/*
 * Checks how settings are read, rendered, bounded and adjusted, and in which order password
 * sources are tried. The tests change process-wide state, namely environment variables and
 * standard input, so guard objects clear or redirect it on construction and put it back on
 * destruction. Tests that read the environment create their guard before setting variables or
 * calling the code. The password tests share a fixture that combines both guards with a temporary
 * directory and a filled record, while table-driven tests trace each case by name or value.
 */
#include "server/db/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::db {
namespace {

using ::ostrel::testing::IsOk;

// Sets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Clears every listed variable after saving it, so settings of the machine running the tests
  // cannot change a result.
  EnvGuard() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, apart from an empty one, so that the destructor can
      // unset the first and set the second back to empty.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  // Set does not save anything itself, so a variable used in a test must be listed here; otherwise
  // its value would stay behind for later tests.
  static constexpr const char* kNames[] = {
      "OSTREL_IO_DB_HOST",    "OSTREL_IO_DB_PORT",       "OSTREL_IO_DB_NAME",
      "OSTREL_IO_DB_USER",    "OSTREL_IO_DB_PASSWORD",   "OSTREL_IO_DB_SSLMODE",
      "OSTREL_IO_DB_SSLCERT", "OSTREL_IO_DB_SSLKEY",     "OSTREL_IO_DB_SSLROOTCERT",
      "OSTREL_IO_DB_MAX_CONNS", "OSTREL_IO_DB_PASSWORD_SECRET", "PGPASSFILE",
      "PGPASSWORD",           "HOME"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// Standard input from /dev/null, so that no test can reach the terminal prompt.
class NoTerminal {
 public:
  // dup keeps the original standard input open under another descriptor while /dev/null takes its
  // place. isatty then reports 0, which makes PromptPassword return before it reads.
  NoTerminal() : saved_(dup(STDIN_FILENO)) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
  }
  ~NoTerminal() {
    // Puts the original input back before its saved duplicate is closed.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(DBConfigTest, ConnectionStringRendersAndQuotes) {
  struct Case {
    std::string name;
    DBConfig config;
    std::string want;
  };
  DBConfig full;
  full.host = "db.example";
  full.port = 6543;
  full.database = "app";
  full.user = "me";
  full.password = "p w";
  full.ssl_mode = "verify-full";
  full.ssl_cert = "/c.pem";
  full.ssl_key = "/k.pem";
  full.ssl_root_cert = "/r.pem";
  DBConfig quoting;
  // The C++ literal stands for it's a\b, which must come out as 'it\'s a\\b': one backslash added
  // before the quote and one before the backslash.
  quoting.password = "it's a\\b";
  quoting.user = "tab\there";
  DBConfig plain;
  plain.password = "letters";
  plain.port = 0;
  DBConfig cr;
  // A carriage return is not among the characters that trigger quoting, so this value must be
  // rendered bare.
  cr.password = "a\rb";
  const Case cases[] = {
      {"empty record", DBConfig{}, ""},
      {"every field in order", full,
       "host=db.example port=6543 dbname=app user=me password='p w' sslmode=verify-full sslcert=/c.pem "
       "sslkey=/k.pem sslrootcert=/r.pem"},
      {"backslash doubled before quotes escaped", quoting, "user='tab\there' password='it\\'s a\\\\b'"},
      {"plain password unquoted and no port", plain, "password=letters"},
      {"carriage return does not quote", cr, "password=a\rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.ConnectionString(), c.want);
  }
}

// With all variables cleared there is no record, and a host set to the empty string must not
// create one either.
TEST(DBConfigTest, FromEnvNeedsHostUserOrName) {
  EnvGuard env;
  EXPECT_FALSE(NewDBConfigFromEnv().has_value());
  env.Set("OSTREL_IO_DB_HOST", "");  // empty counts as unset
  EXPECT_FALSE(NewDBConfigFromEnv().has_value());
}

// The name alone is enough to produce a record. "abc" fails at its first character and "7x" after
// the 7, so both integers must take their defaults, 5432 and 10.
TEST(DBConfigTest, FromEnvFillsDefaults) {
  EnvGuard env;
  env.Set("OSTREL_IO_DB_NAME", "app");
  env.Set("OSTREL_IO_DB_PORT", "abc");
  env.Set("OSTREL_IO_DB_MAX_CONNS", "7x");
  std::optional<DBConfig> c = NewDBConfigFromEnv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->host, "localhost");
  EXPECT_EQ(c->port, 5432);
  EXPECT_EQ(c->user, "ostrel");
  EXPECT_EQ(c->ssl_mode, "disable");
  EXPECT_EQ(c->max_conns, 10);
  EXPECT_EQ(c->ConnectionString(), "host=localhost port=5432 dbname=app user=ostrel sslmode=disable");
}

// Values inside 1..100 are kept, 0 and -4 rise to 1, and 500 drops to 100.
TEST(PoolSizeOptionTest, ConfiguredMaximumIsTheQueryConnections) {
  struct Case {
    int configured, want_max;
  };
  for (const Case c : {Case{10, 10}, Case{1, 1}, Case{0, 1}, Case{-4, 1}, Case{100, 100}, Case{500, 100}}) {
    SCOPED_TRACE(c.configured);
    PoolConfig pc;
    PoolSizeOption(c.configured)(pc);
    EXPECT_EQ(pc.max_conns, c.want_max);
    // Matters most for a maximum of 1, where a larger minimum has to be pulled down with it.
    EXPECT_LE(pc.min_conns, pc.max_conns);
  }
  EnvGuard env;
  env.Set("OSTREL_IO_DB_MAX_CONNS", "4");
  PoolConfig pc;
  PoolSizeOptionFromEnv()(pc);
  EXPECT_EQ(pc.max_conns, 4);
}

TEST(DBConfigTest, FromEnvReadsEveryVariable) {
  EnvGuard env;
  env.Set("OSTREL_IO_DB_HOST", "h");
  // A negative port parses, so it is kept as -3 rather than replaced by 5432, yet the connection
  // string below has no port.
  env.Set("OSTREL_IO_DB_PORT", "-3");
  env.Set("OSTREL_IO_DB_USER", "u");
  env.Set("OSTREL_IO_DB_PASSWORD", "pw");
  env.Set("OSTREL_IO_DB_SSLMODE", "require");
  env.Set("OSTREL_IO_DB_SSLCERT", "c");
  env.Set("OSTREL_IO_DB_SSLKEY", "k");
  env.Set("OSTREL_IO_DB_SSLROOTCERT", "r");
  env.Set("OSTREL_IO_DB_MAX_CONNS", "25");
  std::optional<DBConfig> c = NewDBConfigFromEnv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->port, -3);
  // The name was not set, so the default shows up among the values that were.
  EXPECT_EQ(c->database, "ostrel");
  EXPECT_EQ(c->max_conns, 25);
  EXPECT_EQ(c->ConnectionString(), "host=h dbname=ostrel user=u password=pw sslmode=require sslcert=c sslkey=k sslrootcert=r");
}

// The guards clear HOME and take away the terminal, so a password can come only from what a test
// supplies. The record's host, port, database and user are the four values that password file
// lines are matched against.
class ResolvePasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.host = "db";
    config_.port = 5432;
    config_.database = "app";
    config_.user = "me";
  }
  std::string WritePgpass(const std::string& content, mode_t mode) {
    const std::string path = dir_.WriteFile("pgpass", content);
    // chmod sets the exact mode whatever the umask is, which the permission tests depend on.
    chmod(path.c_str(), mode);
    env_.Set("PGPASSFILE", path);
    return path;
  }

  EnvGuard env_;
  NoTerminal no_terminal_;
  ostrel::testing::TempDir dir_;
  DBConfig config_;
};

// The file would match any record, so getting "own" shows that the record's password is taken
// before the file is considered.
TEST_F(ResolvePasswordTest, RecordPasswordWins) {
  config_.password = "own";
  WritePgpass("*:*:*:*:file\n", 0600);
  EXPECT_EQ(ResolvePassword(config_), "own");
}

// Each line before the match is passed over for its own reason: comment, blank, other host, other
// port, too few fields. The matching line loses its outer spaces but keeps the colons in its
// password, and the later wildcard line must not win.
TEST_F(ResolvePasswordTest, PgpassFirstMatchingLine) {
  WritePgpass(
      "# comment\n"
      "\n"
      "other:5432:app:me:wrong\n"
      "db:5433:app:me:wrong-port\n"
      "short:line\n"
      "  db:5432:app:me:right:with:colons  \n"
      "*:*:*:*:later\n",
      0600);
  EXPECT_EQ(ResolvePassword(config_), "right:with:colons");
}

TEST_F(ResolvePasswordTest, WildcardsMatchAnything) {
  WritePgpass("*:*:*:*:any:thing\n", 0600);
  EXPECT_EQ(ResolvePassword(config_), "any:thing");
}

// 0640 lets the group read the file, so its matching line must not be used and the search ends
// with an empty result.
TEST_F(ResolvePasswordTest, TooOpenFileIsIgnored) {
  WritePgpass("*:*:*:*:secret\n", 0640);
  EXPECT_EQ(ResolvePassword(config_), "");
}

// The first line has 71680 characters, above the limit of 65536. Reading stops there, so the
// wildcard line after it is never seen.
TEST_F(ResolvePasswordTest, OverlongLineEndsTheFile) {
  WritePgpass(std::string(70 * 1024, 'x') + "\n*:*:*:*:after\n", 0600);
  EXPECT_EQ(ResolvePassword(config_), "");
}

// PGPASSFILE stays unset here, which makes the lookup build its path from HOME.
TEST_F(ResolvePasswordTest, PgpassInHomeDirectory) {
  env_.Set("HOME", dir_.path().string());
  const std::string path = dir_.WriteFile(".pgpass", "db:5432:app:me:from-home\n");
  chmod(path.c_str(), 0600);
  EXPECT_EQ(ResolvePassword(config_), "from-home");
}

// A readable file without a matching line does not end the search; it goes on to PGPASSWORD, and
// gives "" while that is unset.
TEST_F(ResolvePasswordTest, FallsBackToPgpasswordThenNothing) {
  WritePgpass("nomatch:1:x:y:z\n", 0600);
  EXPECT_EQ(ResolvePassword(config_), "");
  env_.Set("PGPASSWORD", "legacy");
  EXPECT_EQ(ResolvePassword(config_), "legacy");
}

// Only four modes are treated specially in production, so "verify-ca" and even an unknown word
// pass through unchanged.
TEST(EnforceProductionSSLTest, UpgradesRefusesOrKeeps) {
  struct Case {
    std::string name;
    bool production;
    std::string mode;
    std::string want_mode;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"outside production nothing changes", false, "disable", "disable", ""},
      {"empty becomes require", true, "", "require", ""},
      {"prefer becomes require", true, "prefer", "require", ""},
      {"disable refused", true, "disable", "disable",
       "sslmode=disable is not allowed in production; use 'require' or 'verify-full'"},
      {"allow refused", true, "allow", "allow",
       "sslmode=allow is not allowed in production; use 'require' or 'verify-full'"},
      {"verify-ca passes", true, "verify-ca", "verify-ca", ""},
      {"unknown word passes", true, "bogus", "bogus", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBConfig config;
    config.ssl_mode = c.mode;
    Status st = EnforceProductionSSL(config, c.production);
    if (c.want_error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // Checked for refusals too, since a refused mode must stay in the record as it was.
    EXPECT_EQ(config.ssl_mode, c.want_mode);
  }
}

}  // namespace
}  // namespace ostrel::db
