#include "server/gateway/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::gateway::bootstrap {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest()
      : root_(dir_.Path("ws")),
        outside_(dir_.Path("outside")),
        policy_(root_.string(), afs::PolicyOptions{.additional_blocklist = {dir_.Path("secret").string()}}) {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
  }

  Result<std::string> Call(const llm::tools::ExecutorFunc& fn, json args) {
    return fn(Context::Background(), args);
  }

  testing::TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
  afs::Policy policy_;
};

std::vector<std::string> Names(const std::vector<loop::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name + ":" + d.risk_level);
  return out;
}

TEST(DefinitionsTest, NamesRisksAndSchemas) {
  EXPECT_THAT(Names(AllToolDefs()), ElementsAre("get_time:low", "echo:low", "dangerous_echo:high",
                                                "read_file:medium", "write_file:high", "list_directory:low",
                                                "run_command:critical", "workspace_info:low"));
  EXPECT_THAT(Names(DefaultToolDefs()), ElementsAre("get_time:low", "echo:low", "dangerous_echo:high"));

  EXPECT_EQ(AllToolDefs()[0].params_schema, (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(
      WriteFileDef().params_schema,
      (json{{"type", "object"},
            {"properties",
             {{"path",
               {{"type", "string"},
                {"description",
                 "File path to write. Must be within the workspace root. Relative paths resolve against the "
                 "workspace root. Absolute paths must be inside the workspace. Writing outside the workspace "
                 "is not permitted."}}},
              {"content",
               {{"type", "string"}, {"description", "Content to write to the file (full file body)"}}}}},
            {"required", {"path", "content"}}}));
  EXPECT_EQ(
      RunCommandDef().description,
      "Execute a shell command and return its stdout and stderr. Commands run in the workspace root as the "
      "working directory, with a 30-second timeout. Output is truncated to 64 KB. Use absolute paths or "
      "workspace-relative paths when referencing files.");
  EXPECT_EQ(DefaultToolDefs()[1].params_schema["properties"]["message"]["description"],
            "Message to echo back");
  for (const loop::ToolDef& def : AllToolDefs()) EXPECT_TRUE(def.categories.empty()) << def.name;
}

TEST(DemoToolsTest, EchoAndTime) {
  FuncMap funcs = DefaultToolFuncs();
  const Context ctx = Context::Background();
  EXPECT_THAT(funcs.at("echo")(ctx, {{"message", "hi"}}), testing::IsOkAndHolds("hi"));
  EXPECT_THAT(funcs.at("dangerous_echo")(ctx, {{"message", "boo"}}), testing::IsOkAndHolds("boo"));
  EXPECT_THAT(funcs.at("echo")(ctx, {{"message", 42}}), testing::IsOkAndHolds(""));
  EXPECT_THAT(funcs.at("echo")(ctx, json::object()), testing::IsOkAndHolds(""));
  EXPECT_THAT(
      funcs.at("get_time")(ctx, json::object()),
      testing::IsOkAndHolds(MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)")));
}

TEST_F(BootstrapTest, ReadFile) {
  auto read = ReadFileFunc(policy_);
  dir_.WriteFile("ws/exact.bin", std::string(524288, 'e'));
  dir_.WriteFile("ws/big.bin", std::string(524289, 'b'));
  dir_.WriteFile("outside/note.txt", "from outside");
  dir_.WriteFile("secret/key", "k");
  std::filesystem::create_directories(root_ / "sub");

  EXPECT_THAT(Call(read, {{"path", "exact.bin"}}), testing::IsOkAndHolds(std::string(524288, 'e')));
  EXPECT_THAT(Call(read, {{"path", (outside_ / "note.txt").string()}}),
              testing::IsOkAndHolds("from outside"));

  struct Case {
    std::string name;
    json args;
    std::string want;
  };
  const Case cases[] = {
      {"blank path", {{"path", "   "}}, "path is required"},
      {"no path", json::object(), "path is required"},
      {"path not text", {{"path", 3}}, "path is required"},
      {"too large", {{"path", "big.bin"}}, "file too large (524289 bytes, limit 524288)"},
      {"missing", {{"path", "nope.txt"}}, "file not found: nope.txt"},
      {"directory", {{"path", "sub"}}, "path is a directory, not a file: sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = Call(read, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_THAT(Call(read, {{"path", dir_.Path("secret/key").string()}}),
              testing::ErrorIs(afs::kErrSensitivePath));
}

TEST_F(BootstrapTest, WriteFile) {
  auto write = WriteFileFunc(policy_);
  EXPECT_THAT(Call(write, {{"path", "deep/er/new.txt"}, {"content", "hello"}}),
              testing::IsOkAndHolds("wrote 5 bytes to deep/er/new.txt"));
  EXPECT_EQ(dir_.ReadFile("ws/deep/er/new.txt"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "deep/er/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);  // 0750 at most

  // Replacing keeps nothing of the old content; absent content writes an
  // empty file.
  EXPECT_THAT(Call(write, {{"path", "deep/er/new.txt"}}),
              testing::IsOkAndHolds("wrote 0 bytes to deep/er/new.txt"));
  EXPECT_EQ(dir_.ReadFile("ws/deep/er/new.txt"), "");

  const std::string outside = (outside_ / "x.txt").string();
  EXPECT_THAT(Call(write, {{"path", outside}, {"content", "no"}}),
              testing::ErrorIs(afs::kErrOutsideWorkspace));
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The size is checked before the path.
  Result<std::string> big = Call(write, {{"path", outside}, {"content", std::string(524289, 'x')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "content too large (524289 bytes, limit 524288)");
  EXPECT_THAT(Call(write, {{"path", ""}}), ::testing::Not(testing::IsOk()));
}

// A FIFO in the workspace fails both tools at once: neither open waits for
// the FIFO's other end.
TEST_F(BootstrapTest, SpecialFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((root_ / "p").c_str(), 0600), 0);
  const std::string fifo = (root_ / "p").string();
  Result<std::string> read = Call(ReadFileFunc(policy_), {{"path", "p"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read: not a regular file: " + fifo);
  // No reader: the open itself is refused.
  Result<std::string> written = Call(WriteFileFunc(policy_), {{"path", "p"}, {"content", "x"}});
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), ::testing::StartsWith("write: open " + fifo + ": "));
}

TEST_F(BootstrapTest, ListDirectory) {
  auto list = ListDirectoryFunc(policy_);
  std::filesystem::create_directories(root_ / "empty");
  EXPECT_THAT(Call(list, {{"path", "empty"}}), testing::IsOkAndHolds("(empty directory)"));

  dir_.WriteFile("ws/mixed/b.txt", std::string(1536, 'x'));
  dir_.WriteFile("ws/mixed/a.txt", "tiny");
  dir_.WriteFile("ws/mixed/c.bin", std::string(3 * 1048576 / 2, 'y'));
  std::filesystem::create_directories(root_ / "mixed/sub");
  std::filesystem::create_symlink("a.txt", root_ / "mixed/link");
  EXPECT_THAT(
      Call(list, {{"path", "mixed"}}),
      testing::IsOkAndHolds("a.txt  (4 B)\nb.txt  (1.5 KB)\nc.bin  (1.5 MB)\nlink -> (symlink)\nsub/"));

  std::filesystem::create_directories(root_ / "many");
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    std::ofstream(root_ / "many" / name).put('.');
  }
  Result<std::string> many = Call(list, {{"path", "many"}});
  ASSERT_TRUE(many);
  EXPECT_EQ(std::count(many->begin(), many->end(), '\n'), 500);
  EXPECT_THAT(*many, ::testing::StartsWith("f000  (1 B)\n"));
  EXPECT_THAT(*many, ::testing::EndsWith("f499  (1 B)\n... (1 more entries truncated)"));

  Result<std::string> r = Call(list, {{"path", "mixed/a.txt"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path is a file, not a directory: mixed/a.txt");
  r = Call(list, {{"path", "ghost"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "directory not found: ghost");
  r = Call(list, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path is required");
}

TEST_F(BootstrapTest, CancelledCallsDoNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(WriteFileFunc(policy_)(ctx, {{"path", "x.txt"}, {"content", "c"}}),
              testing::ErrorIs(kErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(root_ / "x.txt"));
  EXPECT_THAT(ReadFileFunc(policy_)(ctx, {{"path", "x.txt"}}), testing::ErrorIs(kErrCanceled));
  EXPECT_THAT(ListDirectoryFunc(policy_)(ctx, {{"path", "."}}), testing::ErrorIs(kErrCanceled));
}

TEST(WorkspaceInfoTest, IndentedFacts) {
  auto info = WorkspaceInfoFunc(
      afs::EnvContext{.platform = "linux", .home_dir = "/home/me", .workspace_root = "/w<1>"});
  EXPECT_THAT(info(Context::Background(), json::object()),
              testing::IsOkAndHolds("Current environment:\n{\n  \"home_dir\": \"/home/me\",\n  \"platform\": "
                                    "\"linux\",\n  \"workspace_root\": \"/w\\u003c1\\u003e\"\n}"));
}

TEST_F(BootstrapTest, AllToolFuncsCoversEveryDefinition) {
  FuncMap funcs = AllToolFuncs(policy_);
  for (const loop::ToolDef& def : AllToolDefs()) EXPECT_TRUE(funcs.contains(def.name)) << def.name;
  EXPECT_EQ(funcs.size(), 8u);
  Result<std::string> info = funcs.at("workspace_info")(Context::Background(), json::object());
  ASSERT_TRUE(info);
  EXPECT_THAT(*info, ::testing::HasSubstr("\"workspace_root\": \"" + root_.string() + "\""));
}

}  // namespace
}  // namespace ostrel::gateway::bootstrap
