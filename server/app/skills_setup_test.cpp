/*
 * Runs WorkspaceSkills against a real database and a temporary workspace and checks what reaches
 * the prompt as files and skills are found, approved, edited, refused or moved. Files written
 * before Make are found by its first scan; later edits are picked up by an explicit scan. Changes
 * go through the method families as the UI would send them, and results are read back from the
 * list methods or from Prompt. Rebuild callbacks just record their reason, so a test can tell
 * whether a call would have rebuilt the runners.
 */
#include "server/app/skills_setup.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/config/manager.h"
#include "server/config/pg_manager.h"
#include "server/db/pg_fixture_test.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/tcp_proxy.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Whole blocks are compared with this text, so it must match the formatter's heading to the
// character, blank lines included.
constexpr std::string_view kProjectHead =
    "## Project Context\n\nThe following files provide project-specific instructions and context:\n\n";

// Both managers over a migrated database and the configuration manager of
// the same database, on a temporary workspace, with the methods answering
// as JSON and every rebuild reason recorded.
class WorkspaceSkillsTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone; without this
    // check the code below would go on with a pool that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    config::PgManagerOptions options;
    // Hides the process environment, so variables set on the machine cannot change the modes and
    // limits the tests expect.
    options.manager.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    config_ = config::NewManager(*pool_, nullptr, log::Default(), options);
    ASSERT_THAT(config_->Load(ctx_), IsOk());
  }
  // ws_ refers to the configuration and the pool, so it goes before both. The null checks cover a
  // SetUp that ended early and a test that released ws_ itself.
  void TearDown() override {
    if (ws_) ws_->Close();
    ws_.reset();
    if (config_) config_->Close();
    MigratedPgTest::TearDown();
  }

  // The first scan runs inside InitWorkspaceAndSkills, before OnChange is set, so the files it
  // finds add no reason. Passing a pool lets a test put the stores on another connection while the
  // configuration stays on pool_.
  void Make(db::Pool* pool = nullptr, const fs::path& dir = {}) {
    ws_ = InitWorkspaceAndSkills(ctx_, pool != nullptr ? *pool : *pool_, *config_, log::Default(),
                                 (dir.empty() ? dir_.path() : dir).string());
    WorkspaceSkills::Subscribe(*config_, ws_);
    ws_->OnChange([this](const std::string& reason) {
      std::lock_guard lock{mu_};
      reasons_.push_back(reason);
    });
  }

  // The method's result, or {"code", "message"} of its refusal.
  json Call(std::string_view method, const json& params = nullptr) {
    // Null params are sent as an empty string, not as the text "null", which stands for a call
    // without params.
    const std::string raw = params.is_null() ? "" : params.dump();
    // The cast is needed because the two handler types are unrelated to each other, and the
    // conditional needs a common type for its branches.
    rpc::MethodFamily& family = method.starts_with("skills.") ? static_cast<rpc::MethodFamily&>(*ws_->skills_rpc())
                                                              : *ws_->workspace_rpc();
    const rpc::Reply r = family.Call(ctx_, method, raw);
    if (!r.ok()) return json{{"code", r.code}, {"message", r.message}};
    return json::parse(r.result->dump());
  }

  // The map is ordered by name, so comparisons do not depend on the order of the listing.
  std::map<std::string, std::string> Statuses(const json& records) {
    std::map<std::string, std::string> out;
    for (const json& r : records) out[r["name"]] = r["status"];
    return out;
  }

  // Returns a copy taken under the lock, as a manager may report a change from another thread
  // meanwhile.
  std::vector<std::string> Reasons() {
    std::lock_guard lock{mu_};
    return reasons_;
  }

  std::string Blocks() {
    std::string out;
    for (const std::string& b : ws_->Prompt().blocks) out += b + "|";
    return out;
  }

  ::ostrel::testing::TempDir dir_;
  std::unique_ptr<config::Manager> config_;
  std::shared_ptr<WorkspaceSkills> ws_;
  std::mutex mu_;
  std::vector<std::string> reasons_;  // guarded by mu_
};

// Follows two files from pending to approved, then edits one of them: the edit becomes a second
// version while the prompt stays on the first.
TEST_F(WorkspaceSkillsTest, ControlledFilesReachThePromptOnlyOnceApproved) {
  dir_.WriteFile("SOUL.md", "I am the owner's helper.\n");
  dir_.WriteFile("AGENTS.md", "Build with care.\n");
  Make();

  json listed = Call("workspace.list");
  EXPECT_EQ(listed["mode"], "controlled");
  EXPECT_FALSE(listed["scanned_at"].get<std::string>().empty());
  EXPECT_EQ(Statuses(listed["files"]),
            (std::map<std::string, std::string>{{"AGENTS.md", "pending"}, {"SOUL.md", "pending"}}));
  EXPECT_TRUE(listed["files"][0]["approved_version_id"].is_null());
  EXPECT_EQ(ws_->Prompt().identity, "");
  EXPECT_THAT(ws_->Prompt().blocks, IsEmpty());

  // Approval works here because workspace.list above has shown this content; approving text stored
  // after the last listing is refused.
  EXPECT_EQ(Call("workspace.approve", {{"name", "SOUL.md"}}), (json{{"ok", true}, {"name", "SOUL.md"}}));
  EXPECT_EQ(Call("workspace.approve", {{"name", "AGENTS.md"}}), (json{{"ok", true}, {"name", "AGENTS.md"}}));
  EXPECT_THAT(Reasons(), ::testing::Contains("workspace.changed"));
  const WorkspacePrompt approved = ws_->Prompt();
  EXPECT_EQ(approved.identity, "I am the owner's helper.\n");
  EXPECT_EQ(approved.total_files, 2u);
  // SOUL.md counts in total_files but has no block. The double newline at the end is the file's
  // own plus one from the formatter.
  EXPECT_THAT(approved.blocks,
              ElementsAre(std::string(kProjectHead) + "### From AGENTS.md\n\nBuild with care.\n\n"));

  // An edit on disk is kept as a new version and waits; the prompt keeps
  // the approved text.
  dir_.WriteFile("AGENTS.md", "Build fast.\n");
  // total counts both files known to the manager, not just the one that changed.
  EXPECT_EQ(Call("workspace.scan"),
            (json{{"added", json::array()}, {"changed", {"AGENTS.md"}}, {"removed", json::array()}, {"total", 2}}));
  const json history = Call("workspace.history", {{"name", "AGENTS.md"}});
  ASSERT_EQ(history["versions"].size(), 2u);
  // Versions come newest first, so index 0 is the waiting edit and index 1 the approved text.
  EXPECT_EQ(history["versions"][0]["content"], "Build fast.\n");
  EXPECT_FALSE(history["versions"][0]["approved"]);
  EXPECT_TRUE(history["versions"][1]["approved"]);
  EXPECT_EQ(Call("workspace.history", {{"name", "AGENTS.md"}, {"limit", 1}})["versions"].size(), 1u);
  EXPECT_EQ(Statuses(Call("workspace.list")["files"])["AGENTS.md"], "pending");
  EXPECT_THAT(Blocks(), HasSubstr("Build with care.")) << "the approved text stays";
  EXPECT_THAT(Blocks(), Not(HasSubstr("Build fast.")));
}

// Approval is tied to what the last listing showed. The scan stores a second version without a
// listing in between, so the approval is refused until workspace.list has shown the new text.
TEST_F(WorkspaceSkillsTest, ApprovalRefusesContentStoredAfterTheLastListing) {
  dir_.WriteFile("SOUL.md", "first soul\n");
  Make();
  ASSERT_EQ(Statuses(Call("workspace.list")["files"])["SOUL.md"], "pending");

  // A scan stores an edit the owner has not seen.
  dir_.WriteFile("SOUL.md", "a soul nobody reviewed\n");
  ASSERT_EQ(Call("workspace.scan")["changed"], json({"SOUL.md"}));
  // Counted after the scan, which may report a change of its own, so the comparison below covers
  // the refused approval alone.
  const size_t reasons_before = Reasons().size();
  EXPECT_EQ(Call("workspace.approve", {{"name", "SOUL.md"}}),
            (json{{"code", -32000},
                  {"message", "workspace: \"SOUL.md\" changed since it was last listed; review it and approve again"}}));
  const json history = Call("workspace.history", {{"name", "SOUL.md"}});
  ASSERT_EQ(history["versions"].size(), 2u);
  for (const json& v : history["versions"]) EXPECT_FALSE(v["approved"]);
  EXPECT_EQ(ws_->Prompt().identity, "");
  EXPECT_EQ(Reasons().size(), reasons_before) << "a refused change rebuilds nothing";

  // Once listed again, the content shown is approved.
  ASSERT_TRUE(Call("workspace.list").contains("files"));
  EXPECT_EQ(Call("workspace.approve", {{"name", "SOUL.md"}}), (json{{"ok", true}, {"name", "SOUL.md"}}));
  EXPECT_EQ(ws_->Prompt().identity, "a soul nobody reviewed\n");
}

// Covers two kinds of refusal. Malformed params give -32602, the JSON-RPC code for invalid params;
// well-formed requests that fail further down give -32000. The "wsfilestore:" and "skillstore:"
// messages show that store errors come through the adapters unchanged.
TEST_F(WorkspaceSkillsTest, MethodsRefuseBadInput) {
  dir_.WriteFile("SOUL.md", "soul\n");
  Make();
  struct Case {
    std::string name, method;
    json params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"approve without versions", "workspace.approve", {{"name", "OWNER.md"}}, -32000,
       "workspace: no versions found for \"OWNER.md\""},
      {"enable an unknown file", "workspace.enable", {{"name", "NOPE.md"}}, -32000,
       "wsfilestore: file \"NOPE.md\" not found"},
      {"disable an unknown skill", "skills.disable", {{"name", "nope"}}, -32000,
       "skillstore: skill \"nope\" not found"},
      {"empty name", "workspace.approve", {{"name", ""}}, -32602, "name is required"},
      {"empty skill name", "skills.enable", {{"name", ""}}, -32602, "name is required"},
      {"no params", "skills.enable", nullptr, -32602, "invalid params"},
      {"history without params", "workspace.history", nullptr, -32602, "invalid params"},
      {"name of the wrong type", "workspace.disable", {{"name", 7}}, -32602, "invalid params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.params), (json{{"code", c.code}, {"message", c.message}}));
  }
  // SOUL.md was found before the callback was set, so a reason here could not come from that first
  // scan.
  EXPECT_THAT(Reasons(), IsEmpty());
  // Disabling a known file works and is reported.
  EXPECT_EQ(Call("workspace.disable", {{"name", "SOUL.md"}}),
            (json{{"ok", true}, {"name", "SOUL.md"}, {"status", "disabled"}}));
  EXPECT_THAT(Reasons(), ::testing::Contains("workspace.changed"));
}

// A symlink that leads out of the workspace and a skill over the size limit are missing from the
// listings altogether, not shown as pending. The limit is inclusive: 65536 bytes is listed and
// 65537 is not.
TEST_F(WorkspaceSkillsTest, EscapingAndOversizedFilesAreLeftOut) {
  ::ostrel::testing::TempDir outside;
  const fs::path secret = outside.WriteFile("secret.md", "not for the prompt\n");
  fs::create_symlink(secret, dir_.Path("SOUL.md"));
  dir_.WriteFile("AGENTS.md", "kept\n");
  dir_.WriteFile(".skills/big.md", std::string(65537, 'x'));
  dir_.WriteFile(".skills/fits.md", std::string(65536, 'y'));
  Make();
  EXPECT_EQ(Statuses(Call("workspace.list")["files"]), (std::map<std::string, std::string>{{"AGENTS.md", "pending"}}));
  EXPECT_EQ(Statuses(Call("skills.list")["skills"]), (std::map<std::string, std::string>{{"fits", "pending"}}));
}

// Takes one ordinary and one always-active skill through listing, enabling, loading, editing and a
// budget change. An ordinary skill is offered as a table row and loaded with the tool; an
// always-active one has its text in the prompt.
TEST_F(WorkspaceSkillsTest, SkillsThroughTheMethodsAndTheTool) {
  dir_.WriteFile(".skills/research/deep.md", "---\ndescription: Deep research\n---\n\nDig deep.\n");
  dir_.WriteFile(".skills/style.md", "---\nalways_active: true\ndescription: House style\n---\nWrite plainly.\n");
  Make();
  json listed = Call("skills.list");
  EXPECT_EQ(listed["mode"], "controlled");
  EXPECT_EQ(Statuses(listed["skills"]),
            (std::map<std::string, std::string>{{"research/deep", "pending"}, {"style", "pending"}}));
  // The path keeps ".skills/" and the extension, while the name "research/deep" drops both.
  EXPECT_EQ(listed["skills"][0]["path"], ".skills/research/deep.md");
  EXPECT_EQ(listed["skills"][0]["source"], "workspace");
  EXPECT_EQ(Call("skills.list", {{"source", "plugin"}})["skills"], json::array());
  EXPECT_THAT(ws_->Prompt().blocks, IsEmpty());

  // The executor is made once and used before and after enabling, so it must look up the skill's
  // status at each call.
  const llm::tools::ExecutorFunc use_skill = skills::UseSkillExecutor(ws_->skills());
  Result<std::string> refused = use_skill(ctx_, json{{"name", "research/deep"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "skills: skill \"research/deep\" not found or not active");

  EXPECT_EQ(Call("skills.enable", {{"name", "research/deep"}}),
            (json{{"ok", true}, {"name", "research/deep"}, {"status", "active"}}));
  EXPECT_EQ(Call("skills.enable", {{"name", "style"}})["status"], "active");
  EXPECT_THAT(Reasons(), ::testing::Contains("skills.changed"));
  const std::vector<std::string> blocks = ws_->Prompt().blocks;
  // There are no context files, so the project block is absent and the two skills blocks move up
  // to index 0 and 1.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_THAT(blocks[0], ::testing::StartsWith("## Skills (Always Active)\n"));
  EXPECT_THAT(blocks[0], HasSubstr("Write plainly."));
  EXPECT_THAT(blocks[1], ::testing::StartsWith("## Available Skills\n"));
  EXPECT_THAT(blocks[1], HasSubstr("| research/deep | Deep research |\n"));
  // The blank line after the front matter and the final newline are trimmed from the instructions.
  EXPECT_THAT(use_skill(ctx_, json{{"name", "research/deep"}}),
              ::ostrel::testing::IsOkAndHolds(std::string("# Skill: research/deep\n\nDig deep.")));

  // An edited skill leaves the prompt until it is enabled again.
  dir_.WriteFile(".skills/research/deep.md", "---\ndescription: Deep research\n---\nDig deeper.\n");
  EXPECT_EQ(Call("skills.scan")["changed"], json({"research/deep"}));
  EXPECT_THAT(Blocks(), Not(HasSubstr("research/deep")));
  ASSERT_EQ(Call("skills.enable", {{"name", "research/deep"}})["status"], "active");
  EXPECT_THAT(Blocks(), HasSubstr("| research/deep | Deep research |"));

  // A smaller budget set in the configuration holds at the next prompt.
  dir_.WriteFile(".skills/style.md",
                 "---\nalways_active: true\n---\n" + std::string(5000, 's') + "\n");
  ASSERT_EQ(Call("skills.scan")["changed"], json({"style"}));
  ASSERT_EQ(Call("skills.enable", {{"name", "style"}})["status"], "active");
  EXPECT_GT(ws_->Prompt().blocks[0].size(), 5000u);
  // There is no scan after this: the subscription made in Make passes the new limit on to the
  // skills manager.
  ASSERT_THAT(config_->Set(ctx_, "skills.max_total_chars", "1000", "test", "test"), IsOk());
  // Allows 200 characters above the budget of 1000, still far below the 5000 and more that the
  // block held before.
  EXPECT_LE(ws_->Prompt().blocks[0].size(), 1000u + 200u) << ws_->Prompt().blocks[0].size();
}

// The managers' pool runs through the proxy while the configuration keeps its direct pool, so Cut
// takes away just the managers' stores. Neither of the texts written before the cut may reach the
// prompt.
TEST_F(WorkspaceSkillsTest, AStoreCutDuringAScanKeepsTheApprovedTextOnly) {
  ::ostrel::testing::TcpProxy proxy(params().host, params().port);
  ::ostrel::testing::PgParams via = params();
  via.port = proxy.port();
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx_, via.ConnInfo());
  ASSERT_THAT(pool, IsOk());
  dir_.WriteFile("SOUL.md", "approved soul\n");
  Make(pool->get());
  ASSERT_TRUE(Call("workspace.list").contains("files"));
  ASSERT_EQ(Call("workspace.approve", {{"name", "SOUL.md"}})["ok"], true);

  dir_.WriteFile("SOUL.md", "unreviewed soul\n");
  dir_.WriteFile("OWNER.md", "unreviewed owner\n");
  proxy.Cut();
  // The scan succeeds without the store. The approved text is still served, but the record list is
  // empty until the store can be read again.
  ASSERT_THAT(ws_->workspace().Scan(ctx_), IsOk());
  EXPECT_THAT(ws_->workspace().ContextFiles(),
              ElementsAre(workspace::ContextFile{.path = "SOUL.md", .content = "approved soul\n"}));
  EXPECT_THAT(ws_->workspace().AllRecords(), IsEmpty());

  proxy.Restore();
  // The first tries may fail while the pool reconnects, so the scan's own result is ignored and
  // the records are checked instead.
  ASSERT_TRUE(::ostrel::testing::Eventually([&] {
    (void)ws_->workspace().Scan(ctx_);
    return !ws_->workspace().AllRecords().empty();
  }));
  EXPECT_EQ(Statuses(Call("workspace.list")["files"]),
            (std::map<std::string, std::string>{{"OWNER.md", "pending"}, {"SOUL.md", "pending"}}));
  EXPECT_EQ(ws_->Prompt().identity, "approved soul\n");
  // The pool is local to this test, so ws_ must be gone before it closes; TearDown then finds ws_
  // null.
  ws_->Close();
  ws_.reset();
  (*pool)->Close();
}

// The test replaces the skills while the watching thread may be reading them, so both sides take
// the lock and the reader gets a copy.
class FixedPluginSkills final : public skills::PluginSkillProvider {
 public:
  std::vector<skills::SkillDef> PluginSkills() override {
    std::lock_guard lock{mu_};
    return skills_;
  }
  void Set(std::vector<skills::SkillDef> s) {
    std::lock_guard lock{mu_};
    skills_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::vector<skills::SkillDef> skills_;  // guarded by mu_
};

TEST_F(WorkspaceSkillsTest, PluginEventsBringThePluginsSkills) {
  Make();
  FixedPluginSkills plugins;
  events::Bus bus;
  ws_->ConnectPlugins(plugins, bus);
  // Set before the event is published, so the rescan it causes finds the skill. file_size 9 is the
  // length of "Be brief.".
  plugins.Set({skills::SkillDef{.name = "p/tips",
                                .description = "Tips",
                                .instructions = "Be brief.",
                                .content_hash = std::string(64, 'a'),
                                .file_size = 9,
                                .source = "plugin",
                                .plugin_name = "p"}});
  bus.Publish(ctx_, events::Event{.type = events::kPluginStarted});
  // The rescan runs on the plugin thread, so the result has to be waited for.
  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return !Call("skills.list", {{"source", "plugin"}})["skills"].empty(); }));
  const json skill = Call("skills.list", {{"source", "plugin"}})["skills"][0];
  EXPECT_EQ(skill["name"], "p/tips");
  EXPECT_EQ(skill["workspace_dir"], "") << "plugin skills are global";
  EXPECT_EQ(skill["plugin_name"], "p");

  plugins.Set({});
  bus.Publish(ctx_, events::Event{.type = events::kPluginRevoked});
  // A withdrawn plugin skill keeps its record, with the status "removed", so the test looks for
  // that status and not for an empty list.
  EXPECT_TRUE(::ostrel::testing::Eventually(
      [&] { return Statuses(Call("skills.list", {{"source", "plugin"}})["skills"])["p/tips"] == "removed"; }));
}

TEST_F(WorkspaceSkillsTest, ANewWorkspaceDirectoryMovesBothManagers) {
  dir_.WriteFile("SOUL.md", "old soul\n");
  ::ostrel::testing::TempDir other;
  other.WriteFile("SOUL.md", "new soul\n");
  other.WriteFile(".skills/tips.md", "Tip.\n");
  // Both modes are set before Make so that its first scan already accepts what it finds; in the
  // controlled mode the identity would be empty.
  ASSERT_THAT(config_->Set(ctx_, "workspace.mode", "auto-accept", "test", "test"), IsOk());
  ASSERT_THAT(config_->Set(ctx_, "skills.mode", "auto-accept", "test", "test"), IsOk());
  Make();
  ASSERT_EQ(ws_->Prompt().identity, "old soul\n");

  // The move and its rescan are finished when this returns, so the checks below need no waiting.
  ws_->SetWorkspaceDir(ctx_, other.path().string());
  EXPECT_EQ(ws_->Prompt().identity, "new soul\n");
  const json skills = Call("skills.list")["skills"];
  // The listing is scoped to the new directory, where tips.md is the single skill.
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["workspace_dir"], other.path().string());
  EXPECT_EQ(skills[0]["status"], "active");
  // tips.md has no front matter, so the table shows the placeholder description.
  EXPECT_THAT(Blocks(), HasSubstr("| tips | (no description) |"));
}

}  // namespace
}  // namespace ostrel::app
