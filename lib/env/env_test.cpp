/*
 * Pins down how settings get from dotenv-style files into the process environment and from there
 * into a checked Config. ParseLine is tested on bare strings, while the file and table tests share
 * a fixture, because LoadFile, LoadForService and Load work on the real process environment and
 * real files. A typical test sets variables, writes files into its own temp dir, calls a loader,
 * then looks at the environment, the Config or the exact error text. The environment is shared by
 * the whole process, so the fixture has to undo what each test and loader changed before the next
 * test runs.
 */
#include "lib/env/env.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace ostrel::env {
namespace {

namespace fs = std::filesystem;

// Gives each test a temp dir and puts the process environment back as it was
// when the test began.
class EnvTest : public ::testing::Test {
 protected:
  // The snapshot comes first, so the removal of OSTREL_IO_ENV_FILE is undone later too. That
  // variable must go because a value inherited from the developer's shell would steer
  // LoadForService away from the files in dir_.
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      // Splits at the first '=', so "A=b=c" is saved as A with "b=c". Entries without a name are
      // skipped, since setenv could not put them back.
      if (eq != std::string::npos && eq > 0) saved_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards tmpl holds
    // the real path.
    std::string tmpl = (fs::temp_directory_path() / "env_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::unsetenv("OSTREL_IO_ENV_FILE");
  }

  // Restores in two steps: variables that SetUp did not see are removed, then each saved one is
  // written back, which covers both changed and deleted ones.
  void TearDown() override {
    // Names are collected before the first unsetenv, because removing a variable alters the
    // environ array and could make a walk in progress skip entries.
    std::vector<std::string> now;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos && eq > 0) now.push_back(entry.substr(0, eq));
    }
    for (const std::string& name : now) {
      if (!saved_.contains(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Binary mode keeps "\r\n" and other bytes as given. The temporary stream closes at the end of
  // the statement, so the file is complete before a loader opens it.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Keeps unset (nullopt) apart from set but empty (""), a difference the precedence tests depend
  // on.
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  }

  fs::path dir_;

 private:
  // Name to value, as found before the test's first change.
  std::map<std::string, std::string> saved_;
};

TEST(ParseLineTest, FollowsTheQuotingAndCommentRules) {
  struct Case {
    std::string name, line;
    std::optional<Pair> want;
  };
  // Quotes come off only as a matching pair, and inside them only the escape of that same quote is
  // undone: 'a\"b' gives a\"b, while 'it\'s' gives it's. A nullopt row means the line is ignored.
  const Case cases[] = {
      {"plain", "FOO=bar", Pair{"FOO", "bar"}},
      {"blanks around everything", "  FOO \t=  bar  ", Pair{"FOO", "bar"}},
      {"export prefix", "export FOO=bar", Pair{"FOO", "bar"}},
      {"export prefix with extra blanks", "export    FOO=bar", Pair{"FOO", "bar"}},
      {"only export", "export", std::nullopt},
      {"export and blanks", "export   ", std::nullopt},
      {"export without blank is a name", "export=1", Pair{"export", "1"}},
      {"begins with equals", "=bar", std::nullopt},
      {"blank name", "  =bar", std::nullopt},
      {"no equals", "FOO", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"comment", "# FOO=bar", std::nullopt},
      {"indented comment", "   #FOO=bar", std::nullopt},
      {"hash after value is kept", "FOO=bar # not a comment", Pair{"FOO", "bar # not a comment"}},
      {"only first equals splits", "FOO=a=b", Pair{"FOO", "a=b"}},
      {"empty value", "FOO=", Pair{"FOO", ""}},
      {"double quotes", R"(FOO="a b")", Pair{"FOO", "a b"}},
      {"escaped double quote", R"(FOO="say \"hi\"")", Pair{"FOO", R"(say "hi")"}},
      {"single quotes", "FOO='a b'", Pair{"FOO", "a b"}},
      {"escaped single quote", R"(FOO='it\'s')", Pair{"FOO", "it's"}},
      {"single quotes keep escaped double", R"(FOO='a\"b')", Pair{"FOO", R"(a\"b)"}},
      {"blanks inside quotes kept", R"(FOO="  x  ")", Pair{"FOO", "  x  "}},
      {"unclosed quote kept", R"(FOO="abc)", Pair{"FOO", R"("abc)"}},
      {"lone quote kept", R"(FOO=")", Pair{"FOO", R"(")"}},
      {"empty quotes", R"(FOO="")", Pair{"FOO", ""}},
      {"mixed quotes kept", R"(FOO="abc')", Pair{"FOO", R"("abc')"}},
      {"no other escapes", R"(FOO="a\nb")", Pair{"FOO", R"(a\nb)"}},
      {"no expansion", "FOO=${HOME}", Pair{"FOO", "${HOME}"}},
      {"carriage return trimmed", "FOO=bar\r", Pair{"FOO", "bar"}},
      {"unicode blank trimmed", "FOO=bar\xC2\xA0", Pair{"FOO", "bar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLine(c.line), c.want);
  }
}

// A variable set to "" still counts as set, so the file must not fill it. ENVTEST_NEW proves that
// the file was read at all; without it the other two checks could pass on a loader that does
// nothing.
TEST_F(EnvTest, RealEnvironmentWinsEvenWhenEmpty) {
  ::setenv("ENVTEST_REAL", "from-env", 1);
  ::setenv("ENVTEST_EMPTY", "", 1);
  Write(".env", "ENVTEST_REAL=from-file\nENVTEST_EMPTY=from-file\nENVTEST_NEW=from-file\n");
  ASSERT_TRUE(LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE"));
  EXPECT_EQ(Get("ENVTEST_REAL"), "from-env");
  EXPECT_EQ(Get("ENVTEST_EMPTY"), "");
  EXPECT_EQ(Get("ENVTEST_NEW"), "from-file");
}

// Unlike the file loader, EnvOr treats an empty variable as if it were unset.
TEST_F(EnvTest, EnvOrFallsBackWhenUnsetOrEmpty) {
  ::setenv("ENVTEST_SET", "value", 1);
  ::setenv("ENVTEST_EMPTY", "", 1);
  ::unsetenv("ENVTEST_UNSET");
  EXPECT_EQ(EnvOr("ENVTEST_SET", "fallback"), "value");
  EXPECT_EQ(EnvOr("ENVTEST_EMPTY", "fallback"), "fallback");
  EXPECT_EQ(EnvOr("ENVTEST_UNSET", "fallback"), "fallback");
}

// Precedence is real environment, then .env.local, then .env. ENVTEST_A goes from 1 in .env to 2
// and then 3 in .env.local, so 3 remains; ENVTEST_B, named only in .env, survives.
TEST_F(EnvTest, LocalFileOverridesAndLaterLinesWin) {
  ::setenv("ENVTEST_REAL", "from-env", 1);
  Write(".env", "ENVTEST_A=1\nENVTEST_B=env\n");
  Write(".env.local", "ENVTEST_A=2\nENVTEST_REAL=local\nENVTEST_A=3\n");
  ASSERT_TRUE(LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE"));
  EXPECT_EQ(Get("ENVTEST_A"), "3");
  EXPECT_EQ(Get("ENVTEST_B"), "env");
  EXPECT_EQ(Get("ENVTEST_REAL"), "from-env");
}

TEST_F(EnvTest, NamedFileReplacesBothDefaultFiles) {
  Write(".env", "ENVTEST_A=env\n");
  Write(".env.local", "ENVTEST_B=local\n");
  Write("custom.env", "ENVTEST_C=custom\n");
  // Blanks around the file name are trimmed.
  ::setenv("OSTREL_IO_ENV_FILE", ("  " + (dir_ / "custom.env").string() + "\t").c_str(), 1);
  ASSERT_TRUE(LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE"));
  EXPECT_EQ(Get("ENVTEST_A"), std::nullopt);
  EXPECT_EQ(Get("ENVTEST_B"), std::nullopt);
  EXPECT_EQ(Get("ENVTEST_C"), "custom");
}

// A named file that does not exist is no error, and it does not bring the default files back
// either.
TEST_F(EnvTest, MissingNamedFileLoadsNothing) {
  Write(".env", "ENVTEST_A=env\n");
  ::setenv("OSTREL_IO_ENV_FILE", (dir_ / "absent.env").c_str(), 1);
  ASSERT_TRUE(LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE"));
  EXPECT_EQ(Get("ENVTEST_A"), std::nullopt);
}

// The name is trimmed before the test for empty, so a value of blanks counts as no name.
TEST_F(EnvTest, BlankNamedFileFallsBackToDefaultFiles) {
  Write(".env", "ENVTEST_A=1\n");
  Write(".env.local", "ENVTEST_A=2\n");
  ::setenv("OSTREL_IO_ENV_FILE", "  \t ", 1);
  ASSERT_TRUE(LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE"));
  EXPECT_EQ(Get("ENVTEST_A"), "2");
}

TEST_F(EnvTest, MissingFilesAreSilent) {
  EXPECT_TRUE(LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE"));
  EXPECT_TRUE(LoadFile((dir_ / "nope").string()));
}

// ENVTEST_B staying unset shows that .env is read first and that its failure ends the load.
TEST_F(EnvTest, FailingDotEnvStopsBeforeLocal) {
  fs::create_directory(dir_ / ".env");  // opens, but reading fails
  Write(".env.local", "ENVTEST_B=local\n");
  Status st = LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + (dir_ / ".env").string() + ": is a directory");
  EXPECT_EQ(Get("ENVTEST_B"), std::nullopt);
}

TEST_F(EnvTest, OpenFailureOtherThanMissingIsReturned) {
  Write("plain", "x");
  // Opening a path below a regular file fails with "not a directory" instead of "not found", and
  // only the latter is passed over silently.
  const std::string path = (dir_ / "plain" / ".env").string();  // a file as directory
  Status st = LoadFile(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + path + ": not a directory");
}

TEST_F(EnvTest, OverlongLineStopsReadingAndKeepsEarlierLines) {
  // Sized so that name, '=' and value take kMaxLineBytes - 1 bytes, and the line feed fills the
  // limit exactly. ENVTEST_LONG has a name of equal length, so its extra 'y' puts that line one
  // byte over.
  const std::string value(kMaxLineBytes - std::string("ENVTEST_FITS=").size() - 1, 'x');
  Write(".env", "ENVTEST_A=1\nENVTEST_FITS=" + value + "\nENVTEST_LONG=" + value + "y\nENVTEST_B=2\n");
  Status st = LoadForService(dir_.string(), "OSTREL_IO_ENV_FILE");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrTokenTooLong));
  // Lines take effect as they are read, and a later failure does not roll them back.
  EXPECT_EQ(Get("ENVTEST_A"), "1");
  EXPECT_EQ(Get("ENVTEST_FITS"), value);  // 65535 bytes and its line feed fit
  EXPECT_EQ(Get("ENVTEST_LONG"), std::nullopt);
  EXPECT_EQ(Get("ENVTEST_B"), std::nullopt);
}

// The carriage return must not end up in the value: ENVTEST_A is "1", not "1\r".
TEST_F(EnvTest, LastLineWithoutLineFeedIsApplied) {
  Write(".env", "ENVTEST_A=1\r\nENVTEST_B=2");
  ASSERT_TRUE(LoadFile((dir_ / ".env").string()));
  EXPECT_EQ(Get("ENVTEST_A"), "1");
  EXPECT_EQ(Get("ENVTEST_B"), "2");
}

// Covers the kinds of row Load tells apart: required, with a default, and optional with neither
// (ENVTEST_PASSWORD). Row order matters, since one test expects errors in this order.
std::vector<EnvVar> TestTable() {
  return {
      {.name = "ENVTEST_TOKEN", .group = "security", .requirement = Requirement::kRequired,
       .validate = ValidateMinLength(32)},
      {.name = "ENVTEST_HOST", .group = "database", .default_value = "localhost"},
      {.name = "ENVTEST_PASSWORD", .group = "database"},
      {.name = "ENVTEST_PORT", .group = "server", .default_value = "8080", .validate = ValidatePort},
      {.name = "ENVTEST_LEVEL", .group = "server", .default_value = "info", .validate = ValidateLogLevel},
  };
}

// The 35-byte token comes back as its 32 inner characters, and a host of blanks falls back to the
// default. "WARN" passes the level check whatever its case and is returned as written, not
// lowered.
TEST_F(EnvTest, LoadResolvesDefaultsAndTrims) {
  ::setenv("ENVTEST_TOKEN", ("  " + std::string(32, 't') + " ").c_str(), 1);
  ::setenv("ENVTEST_HOST", "   ", 1);
  ::setenv("ENVTEST_LEVEL", "WARN", 1);
  Result<Config> cfg = Load(TestTable());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Get("ENVTEST_TOKEN"), std::string(32, 't'));
  EXPECT_EQ(cfg->Get("ENVTEST_HOST"), "localhost");
  EXPECT_EQ(cfg->Get("ENVTEST_PORT"), "8080");
  EXPECT_EQ(cfg->Get("ENVTEST_LEVEL"), "WARN");
  // An optional row without a value is present with an empty string, not left out.
  ASSERT_TRUE(cfg->values().contains("ENVTEST_PASSWORD"));
  EXPECT_EQ(cfg->Get("ENVTEST_PASSWORD"), "");
  EXPECT_EQ(cfg->spec().size(), 5u);
}

TEST_F(EnvTest, LoadReportsEachFailingRow) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;  // the one row's text
  };
  // Exactly the minimum length, so the token row passes and leaves the row under test as the only
  // failure.
  const std::string token(32, 't');
  // 65536 parses and then fails the range check, whereas a number too big for 64 bits does not
  // parse and is reported as no number. A blank token is reported as not set, not as too short.
  const Case cases[] = {
      {"level word", {{"ENVTEST_TOKEN", token}, {"ENVTEST_LEVEL", "verbose"}},
       "ENVTEST_LEVEL: must be debug, info, warn, error, or fatal, got 'verbose'"},
      {"level keeps case", {{"ENVTEST_TOKEN", token}, {"ENVTEST_LEVEL", "Verbose"}},
       "ENVTEST_LEVEL: must be debug, info, warn, error, or fatal, got 'Verbose'"},
      {"trace is no level here", {{"ENVTEST_TOKEN", token}, {"ENVTEST_LEVEL", "trace"}},
       "ENVTEST_LEVEL: must be debug, info, warn, error, or fatal, got 'trace'"},
      {"port zero", {{"ENVTEST_TOKEN", token}, {"ENVTEST_PORT", "0"}},
       "ENVTEST_PORT: must be between 1-65535, got 0"},
      {"port too big", {{"ENVTEST_TOKEN", token}, {"ENVTEST_PORT", "65536"}},
       "ENVTEST_PORT: must be between 1-65535, got 65536"},
      {"port negative", {{"ENVTEST_TOKEN", token}, {"ENVTEST_PORT", "-1"}},
       "ENVTEST_PORT: must be between 1-65535, got -1"},
      {"port word", {{"ENVTEST_TOKEN", token}, {"ENVTEST_PORT", "http"}},
       "ENVTEST_PORT: must be a number, got 'http'"},
      {"port with fraction", {{"ENVTEST_TOKEN", token}, {"ENVTEST_PORT", "80.5"}},
       "ENVTEST_PORT: must be a number, got '80.5'"},
      {"port beyond 64 bits", {{"ENVTEST_TOKEN", token}, {"ENVTEST_PORT", "99999999999999999999"}},
       "ENVTEST_PORT: must be a number, got '99999999999999999999'"},
      {"short token", {{"ENVTEST_TOKEN", std::string(31, 't')}},
       "ENVTEST_TOKEN: must be at least 32 characters, got 31"},
      {"unset token", {}, "ENVTEST_TOKEN: required but not set"},
      {"blank token", {{"ENVTEST_TOKEN", "   "}}, "ENVTEST_TOKEN: required but not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run inside one test, so values set by the previous case have to be cleared here;
    // TearDown comes too late for that.
    for (const EnvVar& v : TestTable()) ::unsetenv(v.name.c_str());
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    Result<Config> cfg = Load(TestTable());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "configuration validation failed:\n  - " + c.want);
    // The same failure is also reachable as typed rows, whose Text() is the variable name, ": "
    // and the message.
    const ConfigErrors* rows = cfg.error().As<ConfigErrors>();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->errors().size(), 1u);
    EXPECT_EQ(rows->errors()[0].Text(), c.want);
  }
}

// The level is set before the port, yet the port is reported first, because the table decides the
// order. Load does not stop at the first bad row.
TEST_F(EnvTest, LoadReportsAllRowsInTableOrder) {
  ::setenv("ENVTEST_LEVEL", "verbose", 1);
  ::setenv("ENVTEST_PORT", "0", 1);
  Result<Config> cfg = Load(TestTable());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "configuration validation failed:\n"
            "  - ENVTEST_TOKEN: required but not set\n"
            "  - ENVTEST_PORT: must be between 1-65535, got 0\n"
            "  - ENVTEST_LEVEL: must be debug, info, warn, error, or fatal, got 'verbose'");
  const ConfigErrors* rows = cfg.error().As<ConfigErrors>();
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(rows->HasErrors());
  ASSERT_EQ(rows->errors().size(), 3u);
  EXPECT_EQ(rows->errors()[0].var_name, "ENVTEST_TOKEN");
  EXPECT_EQ(rows->errors()[1].var_name, "ENVTEST_PORT");
  EXPECT_EQ(rows->errors()[2].message, "must be debug, info, warn, error, or fatal, got 'verbose'");
}

// Without rows even the heading line is left out.
TEST(ConfigErrorsTest, EmptyListHasEmptyText) {
  ConfigErrors none({});
  EXPECT_FALSE(none.HasErrors());
  EXPECT_EQ(none.Text(), "");
}

TEST_F(EnvTest, LoadOptionsRelaxTheCheck) {
  ::setenv("ENVTEST_PORT", "0", 1);
  Result<Config> cfg = Load(TestTable(), {.skip_validation = true, .allow_missing = true});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Get("ENVTEST_TOKEN"), "");
  EXPECT_EQ(cfg->Get("ENVTEST_PORT"), "0");

  // Missing allowed, validators still on.
  cfg = Load(TestTable(), {.allow_missing = true});
  // Only the port is reported: a missing value that is allowed does not reach its validator, or
  // the empty token would fail the 32 character minimum.
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "configuration validation failed:\n  - ENVTEST_PORT: must be between 1-65535, got 0");
}

// The required token exists only in the file, so Load succeeds only if the file is merged before
// the table is resolved.
TEST_F(EnvTest, LoadMergesTheNamedFileFirst) {
  Write("extra.env", "ENVTEST_TOKEN=" + std::string(40, 'k') + "\n");
  Result<Config> cfg = Load(TestTable(), {.env_file = (dir_ / "extra.env").string()});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Get("ENVTEST_TOKEN"), std::string(40, 'k'));
}

TEST_F(EnvTest, LoadWrapsEnvFileFailure) {
  fs::create_directory(dir_ / "dir.env");
  // With no line feed inside the limit, a line of kMaxLineBytes bytes is already too long.
  Write("long.env", std::string(kMaxLineBytes, 'x'));
  Result<Config> cfg = Load(TestTable(), {.env_file = (dir_ / "dir.env").string()});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "failed to load env file: read " + (dir_ / "dir.env").string() + ": is a directory");
  // A file failure carries no rows, although the required token is unset here too, so callers can
  // tell it from a failed check.
  EXPECT_EQ(cfg.error().As<ConfigErrors>(), nullptr);

  cfg = Load(TestTable(), {.env_file = (dir_ / "long.env").string()});
  ASSERT_FALSE(cfg);
  // The added prefix keeps the original sentinel matchable with Is().
  EXPECT_TRUE(Is(cfg.error(), kErrTokenTooLong));
  EXPECT_EQ(cfg.error().message(), "failed to load env file: token too long");
}

}  // namespace
}  // namespace ostrel::env
