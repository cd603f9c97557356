/*
 * Exercises manifest checking, plugin discovery, environment resolution and code fingerprinting
 * against real temporary directories and this process's own environment variables. The checking
 * tests start from a manifest built in memory, while the fingerprint tests write a plugin to disk,
 * load it with LoadManifest and pass the result to CodeHash, RemoveCompiledModules or
 * CodeHashCache. Several tests run a table of cases in order; in the fingerprint tests each case
 * changes the same directory and is compared with the state the earlier ones left, so the order of
 * those rows matters. Exact error messages are compared in many places, which makes a change of
 * wording a test failure too.
 */
#include "server/plugin/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "lib/runtime/gotext.h"
#include "testing/deep_json.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::plugin {
namespace {

using ostrel::testing::ErrorIs;
using ostrel::testing::IsOk;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// A manifest that passes Validate, so that a case which edits it fails for the edit alone. It
// lives in memory: dir and text stay empty, and so does protocol_version, which Validate accepts
// as not declared.
Manifest ValidManifest() {
  Manifest m;
  m.name = "weather";
  m.version = "1.2.0";
  m.interpreter = "python3";
  m.main = "main.py";
  m.capabilities.tools.push_back(ToolSpec{.name = "forecast"});
  return m;
}

// Checks both which manifests are refused and which fault is reported first. Rows with two faults
// pin the order: with version and main both empty the version error must win, with main empty and
// interpreter "x" the main error, and with neither interpreter nor tools the interpreter error.
// Moving a check inside Validate breaks one of these rows.
TEST(ManifestValidateTest, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    const Sentinel* want;  // nullptr: valid
    std::string text;      // the whole message, when given
  };
  // Paths are judged by what they clean to: "./lib/../main.py" becomes "main.py" and passes, while
  // "lib/../../x.py" becomes "../x.py" and is refused. "..hidden.py" is refused as well, although
  // it is a plain file name. "data" counts as uncovered at the top of the plugin but not as
  // "lib/data", the same line CodeHash draws.
  const Case cases[] = {
      {"valid", [](Manifest&) {}, nullptr, ""},
      {"single dot in name", [](Manifest& m) { m.name = "my.plugin"; }, nullptr, ""},
      {"empty name beats everything", [](Manifest& m) { m = Manifest{}; }, &kErrNameRequired,
       "manifest: name is required"},
      {"two dots", [](Manifest& m) { m.name = "a..b"; }, &kErrInvalidName,
       R"(manifest: name contains invalid characters: "a..b")"},
      {"space", [](Manifest& m) { m.name = "a b"; }, &kErrInvalidName, ""},
      {"slash", [](Manifest& m) { m.name = "a/b"; }, &kErrInvalidName, ""},
      {"colon", [](Manifest& m) { m.name = "a:b"; }, &kErrInvalidName, ""},
      {"backslash", [](Manifest& m) { m.name = "a\\b"; }, &kErrInvalidName, ""},
      {"no version", [](Manifest& m) { m.version = ""; m.main = ""; }, &kErrVersionRequired, ""},
      {"no main", [](Manifest& m) { m.main = ""; m.interpreter = "x"; }, &kErrMainRequired, ""},
      {"main through a subdirectory and back", [](Manifest& m) { m.main = "./lib/../main.py"; },
       nullptr, ""},
      {"main above the dir", [](Manifest& m) { m.main = "../main.py"; }, &kErrPathTraversal,
       R"(manifest: main path contains directory traversal: "../main.py")"},
      {"absolute main", [](Manifest& m) { m.main = "/bin/sh"; }, &kErrPathTraversal, ""},
      {"up twice after one dir", [](Manifest& m) { m.main = "lib/../../x.py"; }, &kErrPathTraversal, ""},
      {"file named with two dots", [](Manifest& m) { m.main = "..hidden.py"; }, &kErrPathTraversal, ""},
      {"main in the data folder", [](Manifest& m) { m.main = "./data/main.py"; }, &kErrMainUncovered,
       R"(manifest: main is in files the approval does not cover: "./data/main.py")"},
      {"main in compiled modules", [](Manifest& m) { m.main = "lib/__pycache__/main.py"; }, &kErrMainUncovered, ""},
      {"main named like a log", [](Manifest& m) { m.main = "run.log"; }, &kErrMainUncovered, ""},
      {"main in a nested data folder", [](Manifest& m) { m.main = "lib/data/main.py"; }, nullptr, ""},
      {"capital interpreter", [](Manifest& m) { m.interpreter = "Python3"; }, &kErrUnsupportedInterpreter,
       R"(manifest: unsupported interpreter: "Python3" (allowed: [node python3 deno go bash sh executable]))"},
      {"unknown interpreter", [](Manifest& m) { m.interpreter = "ruby"; }, &kErrUnsupportedInterpreter, ""},
      {"no interpreter", [](Manifest& m) { m.interpreter = ""; m.capabilities.tools.clear(); },
       &kErrUnsupportedInterpreter, R"(manifest: unsupported interpreter: "" (allowed: [node python3 deno go bash sh executable]))"},
      {"no tools, no skills", [](Manifest& m) { m.capabilities.tools.clear(); }, &kErrNoCapabilities,
       "manifest: must declare at least one tool or set skills: true"},
      {"skills only", [](Manifest& m) { m.capabilities.tools.clear(); m.skills = true; }, nullptr, ""},
      {"tool name with slash", [](Manifest& m) { m.capabilities.tools[0].name = "a/b"; }, &kErrInvalidManifest,
       R"(invalid plugin manifest: tool name "a/b" contains '/')"},
      {"empty and duplicate tool names pass",
       [](Manifest& m) { m.capabilities.tools = {ToolSpec{}, ToolSpec{}}; }, nullptr, ""},
      {"protocol 1.0", [](Manifest& m) { m.protocol_version = "1.0"; }, nullptr, ""},
      {"protocol bare major", [](Manifest& m) { m.protocol_version = "1"; }, &kErrUnsupportedProtocol,
       R"(manifest: unsupported protocol version: "1" (supported: "1.0"))"},
      {"protocol higher", [](Manifest& m) { m.protocol_version = "2.0"; }, &kErrUnsupportedProtocol, ""},
      {"bad config schema", [](Manifest& m) { m.config = ConfigSchema{}; }, &kErrInvalidManifest,
       "invalid plugin manifest: config schema: config schema must have at least one property"},
  };
  // Each case gets a fresh manifest, so these rows, unlike the ones in the CodeHash tests, do not
  // depend on each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = ValidManifest();
    c.edit(m);
    Status st = m.Validate(DefaultInterpreters());
    if (c.want == nullptr) {
      EXPECT_THAT(st, IsOk());
      continue;
    }
    // Stops the test here if Validate succeeded, since the message below can only be read from a
    // failed status.
    ASSERT_THAT(st, ErrorIs(*c.want));
    // An empty text means the row pins the kind of error and leaves the wording open.
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().message(), c.text);
    }
  }
}

// The same empty interpreter is refused in the table above, where the list is DefaultInterpreters;
// here the list itself is empty, which switches that check off.
TEST(ManifestValidateTest, EmptyAllowedListAcceptsAnyInterpreter) {
  Manifest m = ValidManifest();
  m.interpreter = "";
  EXPECT_THAT(m.Validate({}), IsOk());
}

// Covers the path from JSON to fields, including a member the decoder does not know,
// "unknown_key", which must be ignored rather than refused.
TEST(LoadManifestTest, ReadsFieldsAndSetsDir) {
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({
    "name": "weather", "version": "1.0", "interpreter": "python3", "main": "main.py",
    "eager": true, "unknown_key": [1, 2],
    "capabilities": {"tools": [{"name": "forecast", "risk_level": "low",
                                "parameters": {"type": "object"}}]},
    "env": {"WEATHER_KEY": {"required": true, "description": "api key"}},
    "config": {"properties": [{"key": "units", "type": "select", "label": "Units",
                               "options": [{"value": "metric", "label": "Metric"}]}]}
  })");
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->name, "weather");
  EXPECT_TRUE(m->eager);
  // The directory comes from the argument, not from the JSON; MainAbsPath below builds on it, so a
  // manifest without it could not name its entry file.
  EXPECT_EQ(m->dir, tmp.Path("p").string());
  ASSERT_EQ(m->capabilities.tools.size(), 1u);
  EXPECT_EQ(m->capabilities.tools[0].risk_level, "low");
  // The doubled braces build an object: nlohmann::json turns a list whose items are all pairs led
  // by a string into an object, here {"type": "object"}.
  EXPECT_EQ(m->capabilities.tools[0].parameters, nlohmann::json({{"type", "object"}}));
  EXPECT_TRUE(m->env.at("WEATHER_KEY").required);
  ASSERT_TRUE(m->config.has_value());
  EXPECT_EQ(m->config->properties[0].options[0].value, "metric");
  EXPECT_EQ(m->MainAbsPath(), tmp.Path("p/main.py").string());
  // Loading does not validate, so the loaded manifest is checked here as a separate step.
  EXPECT_THAT(m->Validate(DefaultInterpreters()), IsOk());
}

// Tells apart the ways loading fails: no manifest in the directory, JSON that does not parse, a
// field of the wrong type, and text that is too deep or too long.
TEST(LoadManifestTest, Failures) {
  TempDir tmp;
  tmp.WriteFile("bad_type/plugin.json", R"({"name":"x","eager":"yes"})");
  tmp.WriteFile("bad_json/plugin.json", R"({"name":)");
  // The directory must exist, so that what is missing is the manifest and not its parent.
  std::filesystem::create_directories(tmp.Path("empty"));

  auto missing = LoadManifest(tmp.Path("empty").string());
  ASSERT_THAT(missing, ErrorIs(kErrManifestNotFound));
  EXPECT_EQ(missing.error().message(), "plugin.json not found: " + tmp.Path("empty/plugin.json").string());

  auto bad_type = LoadManifest(tmp.Path("bad_type").string());
  ASSERT_THAT(bad_type, ErrorIs(kErrInvalidManifest));
  EXPECT_THAT(bad_type.error().message(), ::testing::StartsWith("invalid plugin manifest: "));
  // The name of the offending field has to reach the plugin's author; the rest of the decoder's
  // wording is left open.
  EXPECT_THAT(bad_type.error().message(), ::testing::HasSubstr("eager"));

  EXPECT_THAT(LoadManifest(tmp.Path("bad_json").string()), ErrorIs(kErrInvalidManifest));

  // Nesting deeper than anything that handles the manifest may walk.
  tmp.WriteFile("deep/plugin.json", R"({"name":"x","version":"1","main":"m","extra":)" + std::string(100000, '[') +
                                        std::string(100000, ']') + "}");
  // The text is 45 bytes of head, 200,000 brackets and a closing brace: 200,046 bytes, well under
  // the size bound of 1,048,576, so it is the depth check that refuses it. The nesting sits under
  // "extra", a member the decoder ignores, which shows that depth is counted over the whole text
  // and not just over the fields that are read.
  auto deep = LoadManifest(tmp.Path("deep").string());
  ASSERT_THAT(deep, ErrorIs(kErrInvalidManifest));
  EXPECT_EQ(deep.error().message(), "invalid plugin manifest: nested deeper than 256 levels");
  const std::string head = R"({"name":"x","version":"1","main":"m","extra":)";
  struct Case {
    std::string name, text, message;
  };
  // The sizes in the messages follow from the 45-byte head and the closing brace. For "objects" 45
  // + 1,200,001 + 1 gives 1,200,047. For "one byte over" the string fills the bound up to exactly
  // 1,048,576 bytes and the brace makes it 1,048,577, the smallest size refused. Changing the head
  // by a byte changes the first figure but not the second, which subtracts head.size().
  const Case cases[] = {
      {"arrays", head + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}",
       "invalid plugin manifest: nested deeper than 256 levels"},
      // 200,000 levels of objects are over the size bound, which is checked first.
      {"objects", head + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}",
       "invalid plugin manifest: JSON text of 1200047 bytes is over the 1048576-byte bound"},
      {"one byte over", head + ::ostrel::testing::JsonStringOfSize(kMaxManifestBytes - head.size()) + "}",
       "invalid plugin manifest: JSON text of 1048577 bytes is over the 1048576-byte bound"},
  };
  // The rows share one file, overwritten each time, so a failure always belongs to the text just
  // written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.WriteFile("bounds/plugin.json", c.text);
    auto got = LoadManifest(tmp.Path("bounds").string());
    ASSERT_THAT(got, ErrorIs(kErrInvalidManifest));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Puts every reason for leaving a directory out into two plugin paths and checks what remains, its
// order and which of several equal names wins.
TEST(DiscoverTest, SortedFirstNameWinsNoSymlinks) {
  TempDir a, b;
  // Under one path, "a-dir" sorts before "b-dir": its (invalid) manifest wins the name.
  a.WriteFile("b-dir/plugin.json", R"({"name":"dup","version":"2","main":"m.sh","interpreter":"sh","skills":true})");
  // This manifest has a name but no version or main. It loads without passing Validate, and that
  // is enough for it to take the name from the complete one in "b-dir".
  a.WriteFile("a-dir/plugin.json", R"({"name":"dup"})");
  a.WriteFile("zeta/plugin.json", R"({"name":"alpha","version":"1"})");
  a.WriteFile("junk/plugin.json", "not json");
  a.WriteFile("loose-file", "x");
  std::filesystem::create_directories(a.Path("no-manifest"));
  // Later paths lose to earlier ones.
  b.WriteFile("x/plugin.json", R"({"name":"alpha","version":"from b"})");
  b.WriteFile("y/plugin.json", R"({"name":"beta","version":"1"})");
  // A link to a plugin directory is not taken.
  b.WriteFile("outside/linked/plugin.json", R"({"name":"linked","version":"1"})");
  // The target lies two levels below the second path, where Discover does not look either, so
  // "linked" could turn up only by following this link.
  std::filesystem::create_directory_symlink(b.Path("outside/linked"), a.Path("link"));

  // The path in the middle does not exist; the plugins of the path after it must still be found.
  auto found = Discover({a.path().string(), (a.path() / "does-not-exist").string(), b.path().string()});
  ASSERT_THAT(found, IsOk());
  std::vector<std::string> names;
  for (const Manifest& m : *found) names.push_back(m.name + "@" + m.version);
  // "alpha@1" comes from the first path and not "from b". "dup@" has nothing after the sign
  // because the winning manifest in "a-dir" declares no version. The order is by name: by
  // directory, "dup" in "a-dir" would come before "alpha" in "zeta".
  EXPECT_THAT(names, ::testing::ElementsAre("alpha@1", "beta@1", "dup@"));
  EXPECT_EQ((*found)[2].dir, a.Path("a-dir").string());
}

// A path that does not exist is an empty result, but one that exists and cannot be listed, here
// because it is a file, fails the whole call.
TEST(DiscoverTest, MissingPathIsEmptyFileIsAnError) {
  TempDir tmp;
  auto none = Discover({tmp.Path("nothing").string()});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  tmp.WriteFile("file", "x");
  auto file = Discover({tmp.Path("file").string()});
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().message(),
              ::testing::StartsWith("reading plugin directory \"" + tmp.Path("file").string() + "\": "));
}

// Sets the process environment for the length of the test, then resolves different declarations
// against it. A null value stands for a variable that must be unset, as opposed to one that is set
// to "".
TEST(ResolveEnvTest, PresentMissingAndRefused) {
  ScopedEnv empty("OSTREL_PLUGIN_TEST_EMPTY", "");
  ScopedEnv set("OSTREL_PLUGIN_TEST_SET", "v");
  ScopedEnv unset1("OSTREL_PLUGIN_TEST_MISSING1", nullptr);
  ScopedEnv unset2("OSTREL_PLUGIN_TEST_MISSING2", nullptr);
  ScopedEnv token("OSTREL_IO_AUTH_TOKEN", "secret-token");
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");

  Manifest m = ValidManifest();
  // The required variable is set but empty, which satisfies it. The missing one is optional, so it
  // is left out of the result without an error.
  m.env = {{"OSTREL_PLUGIN_TEST_EMPTY", {.required = true}},
           {"OSTREL_PLUGIN_TEST_SET", {}},
           {"OSTREL_PLUGIN_TEST_MISSING1", {}}};
  auto env = m.ResolveEnv();
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"OSTREL_PLUGIN_TEST_EMPTY", ""},
                                                      {"OSTREL_PLUGIN_TEST_SET", "v"}}));

  // Two required variables are missing, to show that one message lists both instead of stopping at
  // the first; either order is accepted.
  m.env = {{"OSTREL_PLUGIN_TEST_MISSING1", {.required = true}},
           {"OSTREL_PLUGIN_TEST_MISSING2", {.required = true}}};
  auto missing = m.ResolveEnv();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              ::testing::AnyOf("missing required environment variables: OSTREL_PLUGIN_TEST_MISSING1, OSTREL_PLUGIN_TEST_MISSING2",
                               "missing required environment variables: OSTREL_PLUGIN_TEST_MISSING2, OSTREL_PLUGIN_TEST_MISSING1"));

  // The server's own variables and its secrets are never handed out.
  m.env = {{"OSTREL_IO_AUTH_TOKEN", {}}, {"ANTHROPIC_API_KEY", {}}, {"OSTREL_PLUGIN_TEST_SET", {}}};
  // The two are refused for different reasons: "OSTREL_IO_AUTH_TOKEN" by its prefix, without being
  // listed, and "ANTHROPIC_API_KEY" because the caller lists it. Neither is required, so the call
  // succeeds without them.
  auto refused = m.ResolveEnv({"ANTHROPIC_API_KEY"});
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(*refused, (std::map<std::string, std::string>{{"OSTREL_PLUGIN_TEST_SET", "v"}}));

  // The variable is set in this process, yet it is reported as missing: refusal comes before the
  // check of what is required, so a plugin that insists on a server variable cannot start with it
  // or without it.
  m.env = {{"OSTREL_IO_AUTH_TOKEN", {.required = true}}};
  auto required_refused = m.ResolveEnv();
  ASSERT_FALSE(required_refused.has_value());
  EXPECT_EQ(required_refused.error().message(),
            "missing required environment variables: OSTREL_IO_AUTH_TOKEN");
}

// Neither secret was resolved, so they could only leak through the inherited part of the
// environment. PATH shows that this part is filtered and not simply dropped.
TEST(PluginEnvironmentTest, ScrubbedPlusResolved) {
  ScopedEnv token("OSTREL_IO_AUTH_TOKEN", "secret-token");
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  auto env = PluginEnvironment({{"WEATHER_KEY", "w"}}, "");
  EXPECT_THAT(env, ::testing::Contains("WEATHER_KEY=w"));
  EXPECT_THAT(env, ::testing::Contains(::testing::StartsWith("PATH=")));
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("OSTREL_IO_AUTH_TOKEN=")) << e;
    EXPECT_FALSE(e.starts_with("ANTHROPIC_API_KEY=")) << e;
  }
}

// Python's compiled modules are kept in the server's folder, or nowhere,
// whatever the manifest resolves.
TEST(PluginEnvironmentTest, KeepsBytecodeOutOfThePluginsFolder) {
  using ::testing::Contains;
  using ::testing::Not;
  // A manifest may declare this variable like any other, so a resolved value competes with the
  // server's own; the server's must win whether or not there is a folder.
  const std::map<std::string, std::string> resolved = {{"PYTHONPYCACHEPREFIX", "/plugin/own"}};
  auto kept = PluginEnvironment(resolved, "/srv/bytecode");
  EXPECT_THAT(kept, Contains("PYTHONPYCACHEPREFIX=/srv/bytecode"));
  EXPECT_THAT(kept, Not(Contains("PYTHONPYCACHEPREFIX=/plugin/own")));
  // With a folder of the server's, Python may write its compiled modules, so writing must not be
  // switched off.
  EXPECT_THAT(kept, Not(Contains(::testing::StartsWith("PYTHONDONTWRITEBYTECODE="))));
  // Without a folder both variables are needed. PYTHONDONTWRITEBYTECODE stops Python from writing
  // compiled modules but not from reading them; a prefix of /dev/null, which is not a directory,
  // means that no lookup below it finds one.
  auto none = PluginEnvironment(resolved, "");
  EXPECT_THAT(none, Contains("PYTHONPYCACHEPREFIX=/dev/null"));
  EXPECT_THAT(none, Contains("PYTHONDONTWRITEBYTECODE=1"));
}

// Changes one plugin directory step by step and expects a new hash after each step, then expects
// refusals for links that lead to unhashed files, for trees over the bounds and for a missing
// entry file.
TEST(CodeHashTest, CoversEveryFileOfThePlugin) {
  namespace fs = std::filesystem;
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"1","main":"main.sh"})");
  tmp.WriteFile("p/main.sh", ". ./lib/util.sh\n");
  tmp.WriteFile("p/lib/util.sh", "echo one\n");
  tmp.WriteFile("p/README", "docs");
  tmp.WriteFile("outside.sh", "echo outside\n");
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());
  auto first = CodeHash(*m);
  ASSERT_THAT(first, IsOk());
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(CodeHash(*m), ostrel::testing::IsOkAndHolds(*first)) << "stable while nothing changes";

  // Each change, made in turn, gives a hash unlike every one before it.
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // The rows build on each other: "a rename" needs the file that "a new file" made, and the row
  // after the folder link edits code which that link also reaches. The manifest in m is loaded
  // once and not again, so the row that rewrites "plugin.json" shows that the hash reads the file
  // on disk and not the text kept in m.
  const Change changes[] = {
      {"a module the entry loads", [&] { tmp.WriteFile("p/lib/util.sh", "echo two\n"); }},
      {"any other file", [&] { tmp.WriteFile("p/README", "other docs"); }},
      {"the manifest", [&] { tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"2","main":"main.sh"})"); }},
      {"a new file", [&] { tmp.WriteFile("p/lib/extra.sh", ""); }},
      {"an empty directory", [&] { fs::create_directories(tmp.Path("p/cache")); }},
      {"a rename", [&] { fs::rename(tmp.Path("p/lib/extra.sh"), tmp.Path("p/lib/extra2.sh")); }},
      // The boundary between two files' bytes counts.
      {"bytes moved between files",
       [&] {
         tmp.WriteFile("p/lib/a", "xy");
         tmp.WriteFile("p/lib/b", "z");
       }},
      {"", [&] {
         // Read one after the other, "a" and "b" give "xyz" before and after this step. The hash
         // still has to differ, which it does because each file adds its path and size along with
         // its bytes.
         tmp.WriteFile("p/lib/a", "x");
         tmp.WriteFile("p/lib/b", "yz");
       }},
      {"a link to a file of the plugin", [&] { fs::create_symlink("../README", tmp.Path("p/lib/readme")); }},
      {"a link to a folder of the plugin", [&] { fs::create_directory_symlink("lib", tmp.Path("p/alias")); }},
      {"code reached through that link", [&] { tmp.WriteFile("p/lib/util.sh", "echo three\n"); }},
      // Folders named like generated ones count below the top or without
      // their exact name.
      {"a nested data folder", [&] { tmp.WriteFile("p/lib/data/x.sh", "echo data\n"); }},
      {"a file named like a log folder", [&] { tmp.WriteFile("p/lib/log", "x"); }},
      // A link out to a file (a virtual environment's interpreter) runs that
      // file: its bytes count as the plugin's.
      {"a link to a file outside", [&] { fs::create_symlink(tmp.Path("outside.sh"), tmp.Path("p/lib/out.sh")); }},
      {"the bytes of that file", [&] { tmp.WriteFile("outside.sh", "echo elsewhere\n"); }},
  };
  // Keeping all hashes, and not just the last, also catches a change that leads back to an earlier
  // one.
  std::set<std::string> seen{*first};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    auto h = CodeHash(*m);
    ASSERT_THAT(h, IsOk());
    EXPECT_TRUE(seen.insert(*h).second) << "hash unchanged";
  }

  fs::remove(tmp.Path("p/lib/out.sh"));

  // A link out of the plugin to a folder, or to nothing yet, would reach
  // code no approval covers: refused, as a link into what is left out.
  fs::create_directories(tmp.Path("big"));
  struct Link {
    std::string name, target, rel, want;
  };
  // Targets are relative to the folder the link lies in: from "lib/big", "../../big" climbs out of
  // "lib" and then out of the plugin. The second row goes through "alias", the link to "lib" made
  // by the table above, so that link must still be there.
  const Link links[] = {
      {"a folder outside", "../../big", "lib/big", "leads out of the plugin directory"},
      {"outside through a link inside", "alias/../../big", "up", "leads out of the plugin directory"},
      {"a dangling link outside", "../gone", "gone", "leads out of the plugin directory"},
      {"a folder that is left out", "data", "lib2", "leads into files the approval does not cover"},
  };
  // Gives the last row a folder to point at. "code.sh" itself would be hashed by its suffix, but
  // other files in "data" would not, so a link that makes the folder reachable as "lib2" is
  // refused.
  tmp.WriteFile("p/data/code.sh", "echo hidden\n");
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    fs::create_symlink(l.target, tmp.Path("p/" + l.rel));
    auto refused = CodeHash(*m);
    ASSERT_THAT(refused, ErrorIs(kErrUncoveredLink));
    EXPECT_EQ(refused.error().message(), "hashing plugin \"p\": link " + Quote(l.rel) + " " + l.want);
    // One refused link is enough to fail the hash, so each must go before the next is tried.
    fs::remove(tmp.Path("p/" + l.rel));
  }
  fs::remove_all(tmp.Path("p/data"));

  // Bounded: a tree past the limits is refused rather than read.
  fs::resize_file(tmp.WriteFile("p/huge.bin", ""), kMaxHashedBytes + 1);  // sparse
  auto huge = CodeHash(*m);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "hashing plugin \"p\": more than 4294967296 bytes");
  fs::remove(tmp.Path("p/huge.bin"));
  fs::create_directories(tmp.Path("p/many"));
  // Each temporary stream creates an empty file and closes it at once. The 200 files alone would
  // just meet the limit of 200; the plugin's other files push the count over it.
  for (size_t i = 0; i < 200; ++i) std::ofstream(tmp.Path("p/many/" + std::to_string(i)));
  auto many = CodeHashWithEntryLimitForTest(*m, 200);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "hashing plugin \"p\": more than 200 files");
  fs::remove_all(tmp.Path("p/many"));

  // The tree can still be listed without its entry file, but a plugin that has nothing to run must
  // not get a hash that could be approved.
  fs::remove(tmp.Path("p/main.sh"));
  EXPECT_THAT(CodeHash(*m), ErrorIs(kErrNotExist));
}

// What a plugin writes as it runs, in the places the approval text names,
// leaves the hash alone; the same names elsewhere do not.
TEST(CodeHashTest, LeavesOutWhatThePluginWritesAsItRuns) {
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"1","main":"main.py"})");
  tmp.WriteFile("p/main.py", "import helper\n");
  tmp.WriteFile("p/helper.py", "X = 1\n");
  tmp.WriteFile("p/lib/util.py", "Y = 2\n");
  tmp.WriteFile("p/node_modules/pkg/index.js", "");
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());
  auto before = CodeHash(*m);
  ASSERT_THAT(before, IsOk());
  for (const char* written : {"__pycache__/helper.cpython-311.pyc", "lib/__pycache__/x.pyc", "data/state.json",
                              "data/cache/page.html", "node_modules/.cache/babel/x.json", "plugin.log",
                              "lib/requests.log"}) {
    SCOPED_TRACE(written);
    tmp.WriteFile(std::string("p/") + written, "written at run time");
    EXPECT_THAT(CodeHash(*m), ostrel::testing::IsOkAndHolds(*before));
  }
  // Only a "data" folder at the top of the plugin is left out; one inside "lib" is hashed like any
  // other folder.
  tmp.WriteFile("p/lib/data/x.py", "code");
  EXPECT_THAT(CodeHash(*m), ::testing::Not(ostrel::testing::IsOkAndHolds(*before)));
}

// Code is covered wherever it lies: among what the plugin writes, a file
// named as code, or one anyone may execute, changes the hash like any
// other; a link there may lead anywhere but to a folder out of the plugin.
TEST(CodeHashTest, CoversCodeAmongWhatThePluginWrites) {
  namespace fs = std::filesystem;
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"1","main":"main.py"})");
  tmp.WriteFile("p/main.py", "import data.extra\n");
  tmp.WriteFile("p/data/state.json", "{}");
  tmp.WriteFile("outside/mod.py", "X = 1\n");
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());
  auto before = CodeHash(*m);
  ASSERT_THAT(before, IsOk());

  struct Case {
    std::string name;
    std::function<void()> apply;
    bool covered;
  };
  // Rows rely on files made before them: "alias.py" names the module from the first row and
  // "current" the folder "old" from the second. A single execute bit is enough, the owner's in one
  // row and that of others in another. The suffix has to end a name that has something before it,
  // so "notes.py.txt" and a bare ".py" stay out.
  const Case cases[] = {
      {"a module in data", [&] { tmp.WriteFile("p/data/extra.py", "X = 1\n"); }, true},
      {"a compiled module without its source", [&] { tmp.WriteFile("p/data/old/mod.pyc", "bytes"); }, true},
      {"a path file", [&] { tmp.WriteFile("p/data/site/extra.pth", "/elsewhere\n"); }, true},
      {"an importable archive", [&] { tmp.WriteFile("p/data/deps.zip", "PK"); }, true},
      {"a downloaded package in a cache", [&] { tmp.WriteFile("p/.cache/npm/pkg/index.js", ""); }, true},
      {"a native library, versioned", [&] { tmp.WriteFile("p/lib/.cache/libx.so.1", "ELF"); }, true},
      {"a program",
       [&] {
         fs::permissions(tmp.WriteFile("p/data/helper", "#!/bin/sh\n"), fs::perms::owner_exec, fs::perm_options::add);
       },
       true},
      {"a link named as code", [&] { fs::create_symlink("extra.py", tmp.Path("p/data/alias.py")); }, true},
      {"a log that is a program",
       [&] { fs::permissions(tmp.WriteFile("p/run.log", ""), fs::perms::others_exec, fs::perm_options::add); }, true},
      // What is not code stays out.
      {"data with a code-like name inside", [&] { tmp.WriteFile("p/data/notes.py.txt", ""); }, false},
      {"a bare suffix", [&] { tmp.WriteFile("p/data/.py", ""); }, false},
      {"a link to a folder of the plugin", [&] { fs::create_directory_symlink("old", tmp.Path("p/data/current")); }, false},
      {"a link to a file out of the plugin", [&] { fs::create_symlink(tmp.Path("outside/mod.py"), tmp.Path("p/data/seen")); }, false},
      {"a dangling link", [&] { fs::create_symlink("../../gone", tmp.Path("p/data/gone")); }, false},
      {"compiled modules beside the sources", [&] { tmp.WriteFile("p/data/__pycache__/extra.cpython-313.pyc", ""); }, false},
  };
  std::string last = *before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply();
    auto h = CodeHash(*m);
    ASSERT_THAT(h, IsOk());
    if (c.covered) {
      EXPECT_NE(*h, last);
    } else {
      EXPECT_EQ(*h, last);
    }
    // Moves the baseline on, so that each row is judged by its own change and not by those before
    // it.
    last = *h;
  }

  // A folder out of the plugin reached through data ("import data.lib.mod").
  fs::create_directory_symlink(tmp.Path("outside"), tmp.Path("p/data/lib"));
  auto refused = CodeHash(*m);
  ASSERT_THAT(refused, ErrorIs(kErrUncoveredLink));
  EXPECT_EQ(refused.error().message(), "hashing plugin \"p\": link \"data/lib\" leads out of the plugin directory");
}

// Every "__pycache__" folder goes, wherever it lies; the sources beside it,
// and what a link of that name leads to, stay.
TEST(RemoveCompiledModulesTest, EmptiesEveryCompiledModulesFolder) {
  namespace fs = std::filesystem;
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"1","main":"main.py"})");
  tmp.WriteFile("p/main.py", "import helper\n");
  for (const char* rel : {"p/__pycache__/main.cpython-313.pyc", "p/lib/__pycache__/helper.cpython-313.pyc",
                          "p/lib/deep/__pycache__/x/y.pyc", "p/data/__pycache__/d.pyc"}) {
    tmp.WriteFile(rel, "compiled");
  }
  tmp.WriteFile("p/lib/helper.py", "X = 1\n");
  tmp.WriteFile("elsewhere/kept.pyc", "not the plugin's");
  fs::create_directories(tmp.Path("p/other"));
  // Following this link would delete files outside the plugin, so the link must be left and its
  // target untouched.
  fs::create_directory_symlink(tmp.Path("elsewhere"), tmp.Path("p/other/__pycache__"));
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());

  ASSERT_THAT(RemoveCompiledModules(*m), IsOk());
  for (const char* gone : {"p/__pycache__", "p/lib/__pycache__", "p/lib/deep/__pycache__", "p/data/__pycache__"}) {
    // symlink_status does not follow links, so the check also notices if something of that name,
    // even a dangling link, is left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.Path(gone)))) << gone;
  }
  EXPECT_EQ(tmp.ReadFile("p/lib/helper.py"), "X = 1\n");
  EXPECT_TRUE(fs::is_symlink(tmp.Path("p/other/__pycache__")));
  EXPECT_EQ(tmp.ReadFile("elsewhere/kept.pyc"), "not the plugin's");
  EXPECT_THAT(RemoveCompiledModules(*m), IsOk()) << "nothing left to remove";

  // Only the directory changes; the name stays "p", which is why the message below still says so.
  // A directory that cannot be listed must be an error, because a start would otherwise go on with
  // modules that were never removed.
  m->dir = tmp.Path("missing").string();
  auto failed = RemoveCompiledModules(*m);
  ASSERT_THAT(failed, ErrorIs(kErrNotExist));
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("removing compiled modules of plugin \"p\": "));
}

// Compiled modules kept in the bytecode folder lie outside the plugin, where
// its hash does not look: the plugin's part of that folder goes at each
// start, another plugin's stays.
TEST(RemoveCompiledModulesTest, EmptiesThePluginsPartOfTheBytecodeFolder) {
  namespace fs = std::filesystem;
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"1","main":"main.py"})");
  tmp.WriteFile("p/main.py", "import helper\n");
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());
  const fs::path bytecode = tmp.Path("bytecode");
  // Below the prefix Python repeats the absolute path of the source folder. relative_path() drops
  // the leading "/", without which joining would discard "bytecode" and give the plugin's own
  // path. canonical() resolves links in the temporary directory's path, so the test names the
  // folder by its real location.
  const fs::path mine = bytecode / fs::canonical(tmp.Path("p")).relative_path() / "helper.cpython-313.pyc";
  const fs::path other = bytecode / fs::canonical(tmp.path()).relative_path() / "q" / "helper.cpython-313.pyc";
  for (const fs::path& f : {mine, other}) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "compiled";
  }
  ASSERT_THAT(RemoveCompiledModules(*m, bytecode.string()), IsOk());
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
  // The plugin's part is now absent, as it is before a first start, and that must not be an error.
  EXPECT_THAT(RemoveCompiledModules(*m, bytecode.string()), IsOk()) << "nothing left to remove";
}

// The cache answers what CodeHash answers, through every kind of change,
// a rewrite of the same size in the same instant included.
TEST(CodeHashCacheTest, FollowsEveryChange) {
  namespace fs = std::filesystem;
  TempDir tmp;
  tmp.WriteFile("p/plugin.json", R"({"name":"p","version":"1","main":"main.sh"})");
  tmp.WriteFile("p/main.sh", "echo one\n");
  auto m = LoadManifest(tmp.Path("p").string());
  ASSERT_THAT(m, IsOk());
  CodeHashCache cache;
  std::set<std::string> seen;
  // The first row does nothing, so the initial state is checked as well. "echo one", "echo two"
  // and "echo six" have equal lengths, so the cache cannot rely on size and has to notice the
  // rewrite from the rest of the metadata.
  const std::function<void()> changes[] = {
      [] {},
      [&] { tmp.WriteFile("p/main.sh", "echo two\n"); },  // same size
      [&] { tmp.WriteFile("p/lib/a.sh", ""); },
      [&] { fs::rename(tmp.Path("p/lib/a.sh"), tmp.Path("p/lib/b.sh")); },
      [&] { fs::create_symlink("main.sh", tmp.Path("p/link")); },
      [&] { tmp.WriteFile("p/main.sh", "echo six\n"); },  // behind the link too
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    auto want = CodeHash(*m);
    ASSERT_THAT(want, IsOk());
    EXPECT_TRUE(seen.insert(*want).second);
    EXPECT_THAT(cache.Get(*m), ostrel::testing::IsOkAndHolds(*want));
    // With nothing changed in between, this call can be answered from what the previous one
    // remembered.
    EXPECT_THAT(cache.Get(*m), ostrel::testing::IsOkAndHolds(*want)) << "asked again";
  }
  // The cache still holds a good hash for this directory from the loop above. The new link leads
  // to a folder outside, so the error must come through in place of that remembered hash.
  fs::create_symlink("/etc", tmp.Path("p/etc"));
  EXPECT_FALSE(cache.Get(*m)) << "a refused tree is refused from the cache too";
}

// Covers the rules the check of main rests on. In "lib/../../x" the first ".." cancels "lib" and
// the second has nothing left to cancel, so it stays; in "/../x" it is dropped, since nothing lies
// above the root.
TEST(CleanPathTest, LexicalRules) {
  EXPECT_EQ(CleanPath("./lib/../main.py"), "main.py");
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(CleanPath("lib/../../x"), "../x");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace ostrel::plugin
