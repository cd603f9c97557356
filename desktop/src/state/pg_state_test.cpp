/*
 * Exercises read_pg_state and write_pg_state against real files in a temporary directory. Reads
 * have two layers: the outer result says whether the file could be understood, the inner optional
 * whether it held a state. The cases run from no state, through refused input, to a
 * read-change-write pass compared byte for byte with the expected text.
 */
#include "desktop/src/state/pg_state.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ostrel::desktop::state {
namespace {

using ::testing::StartsWith;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces build the end-of-stream iterator. A file that cannot be opened gives an empty
  // string, so a missing file shows up as a failed comparison.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PgStateTest, MissingOrBlankFileIsNoState) {
  testing::TempDir dir;
  auto none = read_pg_state(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Whitespace alone must give the same answer as a missing file, not a parse error.
  dir.WriteFile("pg_state.json", " \n\t ");
  auto blank = read_pg_state(dir.path());
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());
}

TEST(PgStateTest, RefusesMalformedFiles) {
  struct Case {
    std::string name, content;
  };
  const Case cases[] = {
      {"capital mode", R"({"mode":"Managed"})"},
      {"no mode", R"({"port":5432})"},
      {"port out of range", R"({"mode":"managed","port":70000})"},
      {"repeated key", R"({"mode":"managed","mode":"external"})"},
      {"wrong type", R"({"mode":"managed","last_clean_shutdown":"yes"})"},
      {"trailing text", R"({"mode":"managed"} x)"},
      {"short array", R"(["managed"])"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("pg_state.json", c.content);
    auto r = read_pg_state(dir.path());
    ASSERT_FALSE(r.has_value());
    // Only the prefix is compared, because the rest depends on which case failed.
    EXPECT_THAT(r.error(), StartsWith("Failed to parse pg_state.json: "));
  }
}

TEST(PgStateTest, KeepsKnownKeysAndWritesThemPretty) {
  testing::TempDir dir;
  dir.WriteFile("pg_state.json",
                R"({"mode":"managed","version":"17.2","port":null,"socket_dir":"/tmp/s","data_dir":"/d",
                    "initialized_at":"t1","last_started_at":"t2","last_clean_shutdown":true,"pg_version_num":170002,
                    "has_data_checksums":false,"port_change_acknowledged":true,"extra":1})");
  auto read = read_pg_state(dir.path());
  ASSERT_TRUE(read.has_value() && read->has_value());
  PgState s = **read;
  // An explicit null reads as an unset field.
  EXPECT_FALSE(s.port);
  s.mode = PgMode::kExternal;
  ASSERT_TRUE(write_pg_state(dir.path(), s).has_value());
  // The exact text also pins what is left out: the unset port gets no line, not a null, and the
  // unknown key "extra" is gone after the rewrite.
  EXPECT_EQ(slurp(dir.Path("pg_state.json")),
            "{\n  \"mode\": \"external\",\n  \"version\": \"17.2\",\n  \"socket_dir\": \"/tmp/s\",\n"
            "  \"data_dir\": \"/d\",\n  \"initialized_at\": \"t1\",\n  \"last_started_at\": \"t2\",\n"
            "  \"last_clean_shutdown\": true,\n  \"pg_version_num\": 170002,\n  \"has_data_checksums\": false,\n"
            "  \"port_change_acknowledged\": true\n}");
  // The eleven keys by position read the same.
  dir.WriteFile("pg_state.json", R"(["external","17.2",null,null,null,null,null,null,null,null,null])");
  // Nulls hold the places of unset fields, so the array keeps all eleven entries; the one-entry
  // array in the malformed cases is refused.
  auto by_position = read_pg_state(dir.path());
  ASSERT_TRUE(by_position.has_value() && by_position->has_value());
  EXPECT_EQ((*by_position)->version, "17.2");
}

TEST(PgStateTest, FirstWriteCreatesTheDirectory) {
  testing::TempDir dir;
  // None of these three levels exists yet, so the write has to create the parents too.
  const std::filesystem::path nested = dir.Path("a/b/io.ostrel.desktop");
  ASSERT_TRUE(write_pg_state(nested, PgState{.mode = PgMode::kManaged}).has_value());
  EXPECT_EQ(slurp(nested / "pg_state.json"), "{\n  \"mode\": \"managed\"\n}");
  // No temporary file may stay behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(nested / ".pg_state.tmp"));
}

}  // namespace
}  // namespace ostrel::desktop::state
