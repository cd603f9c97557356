// The user's reference pages against the server itself: docs/api.md must
// have one heading per JSON-RPC method of the method table and a row per
// event type of the two streams, and docs/plugins.md must name every member
// the manifest decoder reads and every interpreter it allows. A method, event
// or manifest member added without its documentation fails here.

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/events/catalogue.h"
#include "server/plugin/manifest.h"
#include "server/rpc/handler.h"

#ifndef OSTREL_SOURCE_DIR
#error "OSTREL_SOURCE_DIR must name the source tree"
#endif

namespace ostrel::rpc {
namespace {

std::string ReadDoc(const std::string& name) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/" + name);
  EXPECT_TRUE(in) << "cannot read " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names of the "### `name`" headings.
std::set<std::string> MethodHeadings(const std::string& doc) {
  std::set<std::string> out;
  const std::regex heading(R"(^### `([^`]+)`\s*$)");
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) out.insert(m[1]);
  }
  return out;
}

// The elements of `a` that `b` lacks.
std::set<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const std::string& x : a) {
    if (!b.contains(x)) out.insert(x);
  }
  return out;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST(ReferenceDocsTest, EveryMethodHasItsHeading) {
  std::set<std::string> table;
  for (std::string_view m : MethodNames()) table.emplace(m);
  const std::set<std::string> documented = MethodHeadings(ReadDoc("docs/api.md"));
  EXPECT_EQ(Minus(table, documented), std::set<std::string>{})
      << "methods without a \"### `name`\" heading in docs/api.md: " << Join(Minus(table, documented));
  EXPECT_EQ(Minus(documented, table), std::set<std::string>{})
      << "headings of docs/api.md that name no method: " << Join(Minus(documented, table));
}

// One row per type of the all-events stream, "yes" in the second column
// exactly for the types of the per-session stream.
TEST(ReferenceDocsTest, EveryStreamedEventHasItsRow) {
  const std::string doc = ReadDoc("docs/api.md");
  std::set<std::string> session;
  for (events::EventType t : events::SessionStreamTypes()) session.emplace(t.value());
  for (events::EventType t : events::AllEventsStreamTypes()) {
    const std::string type(t.value());
    SCOPED_TRACE(type);
    // "| `run.started` | yes | ..." (the type's dots taken literally).
    const std::regex row_of(R"(\n\| `)" + std::regex_replace(type, std::regex(R"(\.)"), R"(\.)") +
                            R"(` \|\s*([a-z]*)\s*\|)");
    std::smatch row;
    ASSERT_TRUE(std::regex_search(doc, row, row_of)) << "no row for " << type << " in docs/api.md";
    EXPECT_EQ(row[1] == "yes", session.contains(type)) << "the session-stream column of " << type;
    session.erase(type);
  }
  EXPECT_EQ(session, std::set<std::string>{}) << "session-stream types missing from the all-events stream";
}

TEST(ReferenceDocsTest, ThePluginGuideNamesEveryManifestMember) {
  const std::string doc = ReadDoc("docs/plugins.md");
  for (const std::string& key : plugin::ManifestKeys()) {
    EXPECT_NE(doc.find("`" + key + "`"), std::string::npos) << "docs/plugins.md does not name `" << key << "`";
  }
  for (const std::string& interpreter : plugin::DefaultInterpreters()) {
    EXPECT_NE(doc.find("`" + interpreter + "`"), std::string::npos)
        << "docs/plugins.md does not name the interpreter `" << interpreter << "`";
  }
}

TEST(ReferenceDocsTest, TheReadmeLinksBothPages) {
  const std::string readme = ReadDoc("README.md");
  EXPECT_NE(readme.find("docs/api.md"), std::string::npos);
  EXPECT_NE(readme.find("docs/plugins.md"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::rpc
