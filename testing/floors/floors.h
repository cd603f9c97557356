#pragma once

// The floor check: which folder's headers a source file may include. The
// floors are written in `docs/architecture.md` as markdown tables whose first
// column is "Floor"; each row puts one or more folders (in backticks) on a
// numbered floor, 1 being the ground. A table's root is the folder named in
// backticks in its second heading cell ("Folders of `server/`"); a table
// without one covers the repository's top folders.
//
// A file may include its own folder's headers and those of folders on lower
// floors of every table whose root holds it. A test (`*_test.cpp`,
// `*_test.h`) may also include `testing/`. A quoted include must start with a
// folder of the top table. Files directly in a root stand above its floors.
//
// Pure functions over text, plus one reader of a source tree; safe from any
// thread.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::testing {

struct FloorTable {
  std::string root;                   // "" for the repository's top folders, else "server"
  std::map<std::string, int> floors;  // folder name -> floor, 1 the lowest
};

// Every floor table of `markdown`, in the order written. Errors: a floor that
// is not a positive number, a row without a folder, a folder listed twice in
// one table, two tables for one root, or no table for the top folders.
[[nodiscard]] Result<std::vector<FloorTable>> ParseFloorTables(std::string_view markdown);

// The includes of one file that break the floors, each as
// "<path>:<line>: <what>". `path` is the file's path from the repository
// root, with '/' separators.
std::vector<std::string> CheckFileFloors(std::string_view path, std::string_view text,
                                         const std::vector<FloorTable>& tables);

// CheckFileFloors over every C++ source of the top table's folders below
// `source_root` (node_modules and dot-folders skipped), plus one line for
// each folder a table lists that is not there and each folder of a table's
// root that no floor lists. Error: a folder that cannot be read.
[[nodiscard]] Result<std::vector<std::string>> CheckTreeFloors(const std::filesystem::path& source_root,
                                                               const std::vector<FloorTable>& tables);

}  // namespace ostrel::testing
