/*
 * Tests the floor check at three levels: parsing tables from text, judging the includes of one
 * file given as a string, and walking a folder tree. The first two need no files, and most cases
 * share the two tables of kDoc through Tables(). The walk runs first over a small tree in a
 * temporary folder, then over the repository itself with its real architecture page, so an include
 * that breaks a floor anywhere in the code fails here. Expected messages are written out in full,
 * so a change of wording in the checker must be made here too.
 */
#include "testing/floors/floors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Two tables as docs/architecture.md writes them, with prose and an unrelated
// table around them.
constexpr std::string_view kDoc = R"(# Layout

| Name | Meaning |
|---|---|
| 3 | not a floor table |

| Floor | Folder | What it holds |
|---|---|---|
| 3 | `testing` | test support |
| 2 | `server` | the server |
| 1 | `lib` | shared code, `Error` and `Result` |

Some prose.

| Floor | Folders of `server/` | What they hold |
|---|---|---|
| 3 | `app` | the root |
| 2 | `gateway`, `platform` | one floor |
| 1 | `db` | the database |
)";

// A parse failure is recorded without stopping the caller, which then goes on with an empty list;
// tests that index the result must check its size first.
std::vector<FloorTable> Tables() {
  Result<std::vector<FloorTable>> tables = ParseFloorTables(kDoc);
  if (!tables) ADD_FAILURE() << tables.error().message();
  return tables.value_or(std::vector<FloorTable>{});
}

TEST(FloorTablesTest, ReadsEveryFloorTableWithItsRoot) {
  std::vector<FloorTable> tables = Tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].root, "");
  // The floors are a std::map, so the pairs come in order of folder name, not of floor. `Error`
  // and `Result` from the third column must not appear.
  EXPECT_THAT(tables[0].floors, ElementsAre(Pair("lib", 1), Pair("server", 2), Pair("testing", 3)));
  EXPECT_EQ(tables[1].root, "server");
  EXPECT_THAT(tables[1].floors, ElementsAre(Pair("app", 3), Pair("db", 1), Pair("gateway", 2), Pair("platform", 2)));
}

TEST(FloorTablesTest, RefusesATableItCannotHold) {
  const std::string top = "| Floor | Folder |\n|---|---|\n| 1 | `lib` |\n";
  struct Case {
    std::string name, doc, want;
  };
  const Case cases[] = {
      {"no top table", "| Floor | Folders of `server/` |\n|---|---|\n| 1 | `db` |\n",
       "floors: no floor table of the top folders"},
      {"floor not a number", "| Floor | Folder |\n|---|---|\n| one | `lib` |\n",
       "floors: line 3: the floor \"one\" is not a positive number"},
      {"floor zero", "| Floor | Folder |\n|---|---|\n| 0 | `lib` |\n",
       "floors: line 3: the floor \"0\" is not a positive number"},
      {"row without a folder", "| Floor | Folder |\n|---|---|\n| 1 | lib |\n", "floors: line 3: no folder on floor 1"},
      {"folder on two floors", "| Floor | Folder |\n|---|---|\n| 2 | `lib` |\n| 1 | `lib` |\n",
       "floors: line 4: lib is on two floors"},
      {"two tables for one root", top + "\n" + top, "floors: line 5: a second floor table for the top folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<FloorTable>> tables = ParseFloorTables(c.doc);
    // Must stop the test here, since the next line reads an error that a successful result does
    // not hold.
    ASSERT_FALSE(tables.has_value());
    EXPECT_EQ(tables.error().message(), c.want);
  }
}

TEST(FloorCheckTest, OnlyIncludesOfLowerFloorsPass) {
  struct Case {
    std::string name, path, text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"own folder, lower floors, system headers", "server/app/wiring.cpp",
       "#include \"server/app/wiring.h\"\n#include <vector>\n#include \"server/gateway/queue.h\"\n"
       "#include \"server/db/pool.h\"\n#include \"lib/runtime/error.h\"\n",
       {}},
      {"a folder including one floor up", "server/db/pool.h", "#pragma once\n\n#include \"server/gateway/queue.h\"\n",
       {"server/db/pool.h:3: includes \"server/gateway/queue.h\": server/gateway (floor 2) is not below server/db "
        "(floor 1)"}},
      {"two folders of one floor", "server/platform/toolkit.h", "  #  include \"server/gateway/loop/tool.h\"\n",
       {"server/platform/toolkit.h:1: includes \"server/gateway/loop/tool.h\": server/gateway (floor 2) is not below "
        "server/platform (floor 2)"}},
      {"a top folder including a higher one", "lib/runtime/log.cpp", "#include \"server/shared/logging.h\"\n",
       {"lib/runtime/log.cpp:1: includes \"server/shared/logging.h\": server (floor 2) is not below lib (floor 1)"}},
      {"a test including the test support", "server/db/pool_test.cpp",
       "#include \"server/db/pool.h\"\n#include \"testing/matchers.h\"\n", {}},
      {"other code including the test support", "server/db/pool.cpp", "#include \"testing/matchers.h\"\n",
       {"server/db/pool.cpp:1: includes \"testing/matchers.h\": testing (floor 3) is not below server (floor 2)"}},
      {"a test including a higher floor all the same", "server/db/pool_test.cpp",
       "#include \"server/app/wiring.h\"\n",
       {"server/db/pool_test.cpp:1: includes \"server/app/wiring.h\": server/app (floor 3) is not below server/db "
        "(floor 1)"}},
      {"paths not from the root", "server/gateway/queue.cpp", "#include \"queue.h\"\n#include \"../app/wiring.h\"\n",
       {"server/gateway/queue.cpp:1: includes \"queue.h\", which starts with no top folder; include by the path "
        "from the root",
        "server/gateway/queue.cpp:2: includes \"../app/wiring.h\", which starts with no top folder; include by the "
        "path from the root"}},
      {"a folder on no floor", "server/app/wiring.cpp", "#include \"server/newthing/x.h\"\n",
       {"server/app/wiring.cpp:1: includes \"server/newthing/x.h\": server/newthing is on no floor"}},
      {"the program's main above every floor", "server/main.cpp", "#include \"server/app/app.h\"\n", {}},
  };
  const std::vector<FloorTable> tables = Tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list, so an extra breach or a changed order fails as much as a missing
    // one.
    EXPECT_EQ(CheckFileFloors(c.path, c.text, tables), c.want);
  }
}

TEST(FloorCheckTest, TheTreeWalkFindsClimbsAndFoldersOffTheTable) {
  TempDir dir;
  dir.WriteFile("lib/runtime/error.h", "#pragma once\n");
  // Lies directly in server/, above its floors, so it may include app although app is the highest
  // floor there.
  dir.WriteFile("server/main.cpp", "#include \"server/app/app.h\"\n");
  dir.WriteFile("server/app/app.h", "#include \"server/db/pool.h\"\n");
  dir.WriteFile("server/db/pool.h", "#include \"lib/runtime/error.h\"\n");
  dir.WriteFile("server/db/store/store.cpp", "// a store\n#include \"server/app/app.h\"\n");
  // Holds the same climbing include, but .md is not a source extension, so the file is never read.
  dir.WriteFile("server/db/notes.md", "#include \"server/app/app.h\"\n");
  dir.WriteFile("server/gateway/queue.h", "#pragma once\n");
  // Reported once, as a folder on no floor. Its include adds nothing: the server table skips files
  // of unlisted folders, and the top table sees server on both sides.
  dir.WriteFile("server/extra/extra.h", "#include \"server/app/app.h\"\n");
  // These two files also make testing/ exist; without it the walk would report a listed folder as
  // missing.
  dir.WriteFile("testing/node_modules/pkg/x.h", "#include \"server/app/app.h\"\n");
  // Were the dot-folder walked, "../x.h" would add a breach for starting with no top folder.
  dir.WriteFile("testing/.cache/x.h", "#include \"../x.h\"\n");
  // `platform` is listed but has no folder.

  Result<std::vector<std::string>> breaches = CheckTreeFloors(dir.path(), Tables());
  ASSERT_THAT(breaches, IsOk());
  // The order is fixed: folder findings come first, with a table's missing folders before its
  // unlisted ones, then the breaches of the files sorted by path.
  EXPECT_THAT(*breaches,
              ElementsAre("the floor table lists server/platform, which is not in the tree",
                          "server/extra is on no floor of the table of server/",
                          "server/db/store/store.cpp:2: includes \"server/app/app.h\": server/app (floor 3) is not "
                          "below server/db (floor 1)"));
}

// The tree itself, against the tables of docs/architecture.md.
TEST(FloorCheckTest, TheTreeKeepsTheFloorsOfItsArchitecturePage) {
  // The build must define this macro as the path of the repository's root, or the file does not
  // compile.
  const std::filesystem::path root = OSTREL_SOURCE_DIR;
  std::ifstream in{root / "docs/architecture.md"};
  ASSERT_TRUE(in.is_open()) << "no docs/architecture.md under " << root;
  std::stringstream doc;
  doc << in.rdbuf();
  Result<std::vector<FloorTable>> tables = ParseFloorTables(doc.str());
  ASSERT_THAT(tables, IsOk());
  // Both tables are there, so the check cannot pass by reading nothing.
  ASSERT_EQ(tables->size(), 2u);
  // The positions rest on the order of the page: top table first, server second. Parsing has
  // already required a top table, so with two tables and server at 1, the one at 0 covers the top
  // folders. A third table on the page means changing these checks.
  EXPECT_TRUE(tables->at(0).floors.contains("server"));
  EXPECT_EQ(tables->at(1).root, "server");

  Result<std::vector<std::string>> breaches = CheckTreeFloors(root, *tables);
  ASSERT_THAT(breaches, IsOk());
  // Joined one breach to a line, so a failure lists every include to mend at once.
  std::string shown;
  for (const std::string& b : *breaches) shown += "\n  " + b;
  EXPECT_THAT(*breaches, IsEmpty()) << "includes that break the floors of docs/architecture.md (move the code, "
                                       "or change the table there if the design changed):"
                                    << shown;
}

}  // namespace
}  // namespace ostrel::testing
