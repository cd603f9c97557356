/*
 * Pins down the state file's exact text, what saving and loading do with good, missing and
 * malformed files, and how directory sizes are counted. FullState supplies the sample shared by
 * the marshalling test and the round trip, so a change to it must be matched in the expected text.
 * Tests that touch files each get a temporary directory of their own, so none depends on another's
 * leftovers.
 */
#include "server/db/pgmanager/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::db::pgmanager {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::ostrel::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Time = PGState::Time;

// 2026-03-14T12:00:00Z.
constexpr Time kNoon = Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}} + 12h;

PGState FullState() {
  PGState s;
  s.mode = "managed";
  s.version = "17.6";
  s.port = 5435;
  s.socket_dir = "/tmp/io.ostrel.pg";
  s.data_dir = "/x/pg/data";
  s.initialized_at = kNoon;
  // The half second shows up in the text as ".5Z", while the whole second above has no fraction at
  // all.
  s.last_started_at = kNoon + 500ms;
  s.last_clean_shutdown = false;
  // 17 * 10000 + 6, in step with version 17.6.
  s.pg_version_num = 170006;
  s.has_data_checksums = true;
  s.port_change_acknowledged = false;
  return s;
}

TEST(StateFileTest, MarshalIsExact) {
  EXPECT_EQ(MarshalState(FullState()),
            "{\n"
            "  \"mode\": \"managed\",\n"
            "  \"version\": \"17.6\",\n"
            "  \"port\": 5435,\n"
            "  \"socket_dir\": \"/tmp/io.ostrel.pg\",\n"
            "  \"data_dir\": \"/x/pg/data\",\n"
            "  \"initialized_at\": \"2026-03-14T12:00:00Z\",\n"
            "  \"last_started_at\": \"2026-03-14T12:00:00.5Z\",\n"
            "  \"last_clean_shutdown\": false,\n"
            "  \"pg_version_num\": 170006,\n"
            "  \"has_data_checksums\": true\n"
            "}\n");

  // Empty strings, zero numbers, unset times and a false port_change_acknowledged leave no key in
  // the text, whereas the other two booleans are written even when false.
  PGState minimal;
  minimal.mode = "managed";
  minimal.data_dir = "/a<b>&c";
  minimal.port_change_acknowledged = true;
  EXPECT_EQ(MarshalState(minimal),
            "{\n"
            "  \"mode\": \"managed\",\n"
            "  \"data_dir\": \"/a\\u003cb\\u003e\\u0026c\",\n"
            "  \"last_clean_shutdown\": false,\n"
            "  \"has_data_checksums\": false,\n"
            "  \"port_change_acknowledged\": true\n"
            "}\n");
}

TEST(StateFileTest, SaveThenLoadRoundTrips) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  ASSERT_THAT(SaveState(dir, FullState()), IsOk());
  EXPECT_EQ(tmp.ReadFile("pg_state.json"), MarshalState(FullState()));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Path("pg_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "pg_state.json") << "no temporary file is left";
  }
  // Equality covers all fields, so this also shows that the key left out for a false
  // port_change_acknowledged reads back as false.
  EXPECT_THAT(LoadState(dir), IsOkAndHolds(std::optional<PGState>(FullState())));
}

TEST(StateFileTest, MissingOrEmptyFileIsNoState) {
  TempDir tmp;
  EXPECT_THAT(LoadState(tmp.path().string()), IsOkAndHolds(std::optional<PGState>()));
  tmp.WriteFile("pg_state.json", "");
  EXPECT_THAT(LoadState(tmp.path().string()), IsOkAndHolds(std::optional<PGState>()));
}

TEST(StateFileTest, ReadingIsLenientAboutKeysButNotSyntax) {
  TempDir tmp;
  // 13:00 at +01:00 is 12:00 UTC, so the time must equal kNoon. The mode is taken as it stands,
  // and the unknown array is skipped.
  tmp.WriteFile("pg_state.json", R"({"mode":"external","port":5440,"extra":[1,2],"last_started_at":"2026-03-14T13:00:00+01:00"})");
  Result<std::optional<PGState>> s = LoadState(tmp.path().string());
  ASSERT_THAT(s, IsOk());
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->mode, "external");
  EXPECT_EQ((*s)->port, 5440);
  EXPECT_EQ((*s)->last_started_at, kNoon);
  EXPECT_FALSE((*s)->initialized_at.has_value());
  EXPECT_TRUE((*s)->version.empty());

  // Broken syntax, a string where a number belongs, and an array in place of the object.
  for (const char* bad : {"{not json", R"({"port":"5440"})", "[1]"}) {
    SCOPED_TRACE(bad);
    tmp.WriteFile("pg_state.json", bad);
    Result<std::optional<PGState>> r = LoadState(tmp.path().string());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("parse pg_state.json: "));
  }
}

// The missing directory is not created on demand: the save stops at its temporary file.
TEST(StateFileTest, SaveFailsCleanlyInMissingDirectory) {
  TempDir tmp;
  Status st = SaveState(tmp.Path("gone").string(), FullState());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("create temp file for pg_state.json: "));
}

// The two files give 1000 + 24 = 1024. A symbolic link's own size is the length of its target
// path, added as link_size; the 100000 bytes behind it would count only if the link were followed.
TEST(DirSizeTest, CountsFilesWithoutFollowingLinks) {
  TempDir tmp;
  tmp.WriteFile("d/a", std::string(1000, 'a'));
  tmp.WriteFile("d/sub/b", std::string(24, 'b'));
  tmp.WriteFile("outside/big", std::string(100000, 'c'));
  fs::create_directory_symlink(tmp.Path("outside"), tmp.Path("d/link"));
  const uint64_t link_size = fs::read_symlink(tmp.Path("d/link")).string().size();
  EXPECT_EQ(DirSize(tmp.Path("d").string()), 1024 + link_size);
}

}  // namespace
}  // namespace ostrel::db::pgmanager
