/*
 * Turns markdown floor tables into FloorTable values and judges quoted includes against them.
 * ParseFloorTables reads the tables once; CheckTreeFloors then compares them with the folders on
 * disk, gathers the source files and hands the text of each to CheckFileFloors. Tables and
 * includes meet in FolderUnder, which reduces a path to one folder name under a table's root, so
 * two floors can be compared by number. Broken rules come back as lines of text, while Fail is
 * kept for tables that cannot be used and for folders or files that cannot be read.
 */
#include "testing/floors/floors.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "lib/runtime/text.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

// The cells of a markdown table row, without the outer bars, trimmed.
std::vector<std::string_view> Cells(std::string_view row) {
  // Trimming comes first, so an indented row still shows its outer bars. Only one bar goes from
  // each end, so an empty cell inside the row keeps its place.
  row = TrimAsciiSpace(row);
  if (row.starts_with('|')) row.remove_prefix(1);
  if (row.ends_with('|')) row.remove_suffix(1);
  std::vector<std::string_view> cells;
  for (;;) {
    size_t bar = row.find('|');
    // Without a bar left, substr takes the whole rest, so the last cell is pushed before the
    // return. Even an empty row gives one empty cell, which is why callers may read cells[0]
    // unchecked.
    cells.push_back(TrimAsciiSpace(row.substr(0, bar)));
    if (bar == std::string_view::npos) return cells;
    row.remove_prefix(bar + 1);
  }
}

// The texts between pairs of backticks.
std::vector<std::string> Quoted(std::string_view cell) {
  std::vector<std::string> out;
  for (;;) {
    size_t open = cell.find('`');
    if (open == std::string_view::npos) return out;
    size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) return out;
    out.emplace_back(cell.substr(open + 1, close - open - 1));
    // Dropping the closing backtick too keeps the pairs in step: "`gateway`, `platform`" gives
    // gateway and platform, never the comma between them.
    cell.remove_prefix(close + 1);
  }
}

// The table's root from its second heading cell: the first backticked folder
// ending in '/', without the slash; "" when there is none.
std::string RootOf(std::string_view heading_cell) {
  for (const std::string& q : Quoted(heading_cell)) {
    // The size test keeps a lone "/" from turning into "", which would mark the table as the one
    // for the top folders.
    if (q.size() > 1 && q.ends_with('/')) return q.substr(0, q.size() - 1);
  }
  return "";
}

std::string Shown(const FloorTable& table, std::string_view folder) {
  return table.root.empty() ? std::string(folder) : table.root + "/" + std::string(folder);
}

// Where `path` lies under `root`: nullopt outside it, "" directly in it,
// else the name of the folder of `root` that holds it.
std::optional<std::string> FolderUnder(std::string_view root, std::string_view path) {
  if (!root.empty()) {
    // The slash test keeps "serverless/x.h" from counting as under "server"; the size test before
    // it keeps the index in range. With root "server", "server/db/store/store.cpp" gives "db" and
    // "server/main.cpp" gives "".
    if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') {
      return std::nullopt;
    }
    path.remove_prefix(root.size() + 1);
  }
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash));
}

// The quoted target of an include directive, or nullopt for any other line
// (angle-bracket includes included).
std::optional<std::string_view> IncludedPath(std::string_view line) {
  line = TrimAsciiSpace(line);
  if (!line.starts_with('#')) return std::nullopt;
  // Trimming again after the '#' accepts directives such as "  #  include". The returned view
  // points into the caller's line and lives no longer than that text.
  line = TrimAsciiSpace(line.substr(1));
  if (!line.starts_with("include")) return std::nullopt;
  line = TrimAsciiSpace(line.substr(7));
  if (!line.starts_with('"')) return std::nullopt;
  size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(1, close - 1);
}

bool IsTest(std::string_view path) {
  // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the
  // name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  return name.ends_with("_test.cpp") || name.ends_with("_test.h");
}

bool IsSource(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cc" || ext == ".cpp";
}

// Returns a pointer into the caller's vector, good only while that vector is unchanged. The first
// match is enough, since ParseFloorTables refuses a second table for the same root.
const FloorTable* TopTable(const std::vector<FloorTable>& tables) {
  for (const FloorTable& t : tables) {
    if (t.root.empty()) return &t;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<FloorTable>> ParseFloorTables(std::string_view markdown) {
  std::vector<FloorTable> tables;
  std::set<std::string> roots;
  // Null means outside a floor table. It points into `tables`, which may move its elements on
  // push_back, so it is set anew right after each push.
  FloorTable* current = nullptr;
  bool separator_next = false;
  std::istringstream in{std::string(markdown)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = "floors: line " + std::to_string(number);
    if (!TrimAsciiSpace(line).starts_with('|')) {
      current = nullptr;
      continue;
    }
    std::vector<std::string_view> cells = Cells(line);
    if (current == nullptr) {
      // Rows of other tables land here one by one and are passed over. A floor table needs a line
      // without a leading bar before it: straight after another floor table, its heading would be
      // read as a row and refused for the floor "Floor".
      if (cells.size() < 2 || cells[0] != "Floor") continue;
      std::string root = RootOf(cells[1]);
      if (!roots.insert(root).second) {
        return Fail(where + ": a second floor table for " + (root.empty() ? "the top folders" : root));
      }
      tables.push_back(FloorTable{.root = std::move(root), .floors = {}});
      current = &tables.back();
      separator_next = true;
      continue;
    }
    if (separator_next) {  // the |---|---| line under the heading
      separator_next = false;
      continue;
    }
    int floor = 0;
    std::string_view text = cells[0];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), floor);
    // from_chars stops at the first character that is no digit, so the end test is what refuses
    // "2b". An empty cell or a number too large for int sets ec, and 0 or a negative number fails
    // the last test.
    if (ec != std::errc() || end != text.data() + text.size() || floor < 1) {
      return Fail(where + ": the floor \"" + std::string(text) + "\" is not a positive number");
    }
    // Only the second cell names folders; backticks in later cells are plain description. The size
    // test covers a row such as "| 1 |".
    std::vector<std::string> folders = cells.size() > 1 ? Quoted(cells[1]) : std::vector<std::string>{};
    if (folders.empty()) return Fail(where + ": no folder on floor " + std::to_string(floor));
    for (std::string& folder : folders) {
      // emplace leaves an existing entry alone and reports it, so a folder listed twice is refused
      // even when both rows give the same number.
      if (!current->floors.emplace(folder, floor).second) {
        return Fail(where + ": " + Shown(*current, folder) + " is on two floors");
      }
    }
  }
  if (TopTable(tables) == nullptr) return Fail("floors: no floor table of the top folders");
  return tables;
}

std::vector<std::string> CheckFileFloors(std::string_view path, std::string_view text,
                                         const std::vector<FloorTable>& tables) {
  std::vector<std::string> breaches;
  const FloorTable* top = TopTable(tables);
  const bool test = IsTest(path);
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The npos case needs its own branch: npos + 1 wraps to 0, nothing would be removed, and a
    // last line without a newline would loop forever.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::optional<std::string_view> target = IncludedPath(line);
    if (!target) continue;
    const std::string where = std::string(path) + ":" + std::to_string(number) + ": includes \"" +
                              std::string(*target) + "\"";
    std::optional<std::string> first = FolderUnder("", *target);
    // "queue.h" gives "" and "../app/wiring.h" gives "..", neither a top folder. Such an include
    // is reported once here and skips the tables, which could not place it.
    if (top == nullptr || !first || first->empty() || !top->floors.contains(*first)) {
      breaches.push_back(where + ", which starts with no top folder; include by the path from the root");
      continue;
    }
    for (const FloorTable& table : tables) {
      std::optional<std::string> own = FolderUnder(table.root, path);
      // Outside this table's root, directly in it (above its floors), or in a
      // folder the tree walk reports as on no floor.
      if (!own || own->empty() || !table.floors.contains(*own)) continue;
      std::optional<std::string> to = FolderUnder(table.root, *target);
      // A target outside this root is left to the other tables. When server/db includes
      // server/app, the top table sees server on both sides and passes it on; the table of server
      // compares db with app. A header directly in the root gives "", which is on no floor, so it
      // is reported below.
      if (!to || *to == *own) continue;
      // The exemption holds for the top table alone, so a test in server/db still may not include
      // server/app.
      if (test && table.root.empty() && *to == "testing") continue;
      auto floor = table.floors.find(*to);
      if (floor == table.floors.end()) {
        breaches.push_back(where + ": " + Shown(table, *to) + " is on no floor");
        continue;
      }
      const int own_floor = table.floors.at(*own);
      // Equal floors fail too, so two folders on floor 2 cannot include each other.
      if (floor->second >= own_floor) {
        breaches.push_back(where + ": " + Shown(table, *to) + " (floor " + std::to_string(floor->second) +
                           ") is not below " + Shown(table, *own) + " (floor " + std::to_string(own_floor) + ")");
      }
    }
  }
  return breaches;
}

Result<std::vector<std::string>> CheckTreeFloors(const fs::path& source_root, const std::vector<FloorTable>& tables) {
  const FloorTable* top = TopTable(tables);
  if (top == nullptr) return Fail("floors: no floor table of the top folders");
  std::vector<std::string> breaches;
  std::error_code ec;
  for (const FloorTable& table : tables) {
    const fs::path dir = source_root / table.root;
    for (const auto& [folder, floor] : table.floors) {
      // The error_code overload answers false for a missing folder instead of throwing.
      if (!fs::is_directory(dir / folder, ec)) {
        breaches.push_back("the floor table lists " + Shown(table, folder) + ", which is not in the tree");
      }
    }
    if (table.root.empty()) continue;  // the top holds docs, scripts, builds: not all code
    std::vector<std::string> unlisted;
    // An error on opening or stepping ends the loop and becomes a Fail below it, so a table whose
    // root folder is missing fails the whole check.
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec) && !name.starts_with('.') && !table.floors.contains(name)) unlisted.push_back(name);
    }
    if (ec) return Fail("floors: read " + dir.string() + ": " + ec.message());
    // Directory order is unspecified; sorting here, and the files further down, gives the same
    // report on every run.
    std::sort(unlisted.begin(), unlisted.end());
    for (const std::string& name : unlisted) {
      breaches.push_back(Shown(table, name) + " is on no floor of the table of " + table.root + "/");
    }
  }
  std::vector<fs::path> files;
  for (const auto& [folder, floor] : top->floors) {
    const fs::path dir = source_root / folder;
    if (!fs::is_directory(dir, ec)) continue;  // reported above
    fs::recursive_directory_iterator it{dir, ec}, end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec)) {
        // This must run before the increment, which is the step that would descend into the
        // folder.
        if (name == "node_modules" || name.starts_with('.')) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && IsSource(it->path())) files.push_back(it->path());
    }
    if (ec) return Fail("floors: read " + dir.string() + ": " + ec.message());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in{file, std::ios::binary};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that did not open reads as empty text, so this test must come before the text is
    // judged, or the file would pass with no breaches.
    if (in.bad() || !in.is_open()) return Fail("floors: read " + file.string() + ": cannot read");
    std::vector<std::string> found =
        CheckFileFloors(file.lexically_relative(source_root).generic_string(), text, tables);
    breaches.insert(breaches.end(), found.begin(), found.end());
  }
  return breaches;
}

}  // namespace ostrel::testing
