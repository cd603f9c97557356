/*
 * Checks how a map of file paths to SQL text becomes an ordered list of migrations. One test runs
 * discovery over the embedded set and pins its size and both ends, so adding a migration means
 * updating those expectations; the other uses a small handmade map.
 */
#include "server/db/migrate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/matchers.h"

namespace ostrel::db {
namespace {

using ::ostrel::testing::IsOk;

TEST(EmbeddedMigrationsTest, CarryThirtyFiveMigrationsWithBothDirections) {
  const MigrationFiles& files = EmbeddedMigrations();
  auto migrations = DiscoverMigrations(files);
  ASSERT_THAT(migrations, IsOk());
  ASSERT_EQ(migrations->size(), 43u);
  EXPECT_EQ(migrations->front().Key(), "001_initial");
  EXPECT_EQ(migrations->back().Key(), "043_telegram_base_optional");
  for (size_t i = 0; i < migrations->size(); ++i) {
    const Migration& m = (*migrations)[i];
    SCOPED_TRACE(m.Key());
    char want[4];
    // Versions must run without gaps or duplicates: index 0 wants "001", index 42 wants "043".
    std::snprintf(want, sizeof want, "%03zu", i + 1);
    EXPECT_EQ(m.version, want);
    EXPECT_TRUE(files.contains(m.Key() + "/up.sql"));
    // The down script only has to exist; the up script must also have text.
    EXPECT_TRUE(files.contains(m.Key() + "/down.sql"));
    EXPECT_FALSE(files.at(m.Key() + "/up.sql").empty());
  }
}

TEST(DiscoverMigrationsTest, SortsDirectoriesAndSkipsOthers) {
  // Six entries give three migrations: the two 002_two files count once, and 010_ten counts
  // without a down.sql.
  const MigrationFiles files = {
      {"010_ten/up.sql", "x"},     {"002_two/up.sql", "x"}, {"002_two/down.sql", "x"},
      {"nounderscore/up.sql", "x"}, {"README_file", "x"},    {"001_one_with_more/up.sql", "x"},
  };
  auto got = DiscoverMigrations(files);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].version, "001");
  // Only the first underscore separates version from name; later ones stay in the name.
  EXPECT_EQ((*got)[0].name, "one_with_more");
  EXPECT_EQ((*got)[1].Key(), "002_two");
  EXPECT_EQ((*got)[2].Key(), "010_ten");
}

}  // namespace
}  // namespace ostrel::db
