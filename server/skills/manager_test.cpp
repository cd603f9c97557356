#include "server/skills/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::IsOkAndHolds;

// Records kept in memory, keyed by (scope, name); `fail` makes every call fail.
class MemoryStore final : public SkillStore {
 public:
  // The map is ordered by scope and then name, so the rows of one scope come out sorted by name as
  // SkillStore requires.
  Result<std::vector<SkillRecord>> List(const Context&, std::string_view dir) override {
    if (fail) return Fail("store down");
    std::vector<SkillRecord> out;
    for (const auto& [key, r] : rows)
      if (key.first == dir) out.push_back(r);
    return out;
  }
  Status MarkRemoved(const Context&, std::string_view dir,
                     const std::vector<std::string>& names) override {
    if (fail) return Fail("store down");
    for (const std::string& n : names) {
      auto it = rows.find({std::string(dir), n});
      if (it != rows.end()) it->second.status = "removed";
    }
    return OkStatus();
  }
  // The error for a missing row matters: it is what sends Enable and Disable on to the global
  // scope.
  Status SetStatus(const Context&, std::string_view dir, std::string_view name,
                   std::string_view status) override {
    if (fail) return Fail("store down");
    auto it = rows.find({std::string(dir), std::string(name)});
    if (it == rows.end()) return Fail("skillstore: skill \"" + std::string(name) + "\" not found");
    it->second.status = std::string(status);
    return OkStatus();
  }
  Status Upsert(const Context&, const SkillRecord& r) override {
    if (fail) return Fail("store down");
    // try_emplace leaves an existing row untouched, so its discovery time can still be read before
    // the row is replaced.
    auto [it, inserted] = rows.try_emplace({r.workspace_dir, r.name}, r);
    if (!inserted) {
      TimePoint discovered = it->second.discovered_at;
      it->second = r;
      it->second.discovered_at = discovered;
    }
    return OkStatus();
  }
  // An empty string means no record exists, which differs from a record marked "removed".
  std::string StatusOf(const std::string& dir, const std::string& name) {
    auto it = rows.find({dir, name});
    return it == rows.end() ? "" : it->second.status;
  }
  std::map<std::pair<std::string, std::string>, SkillRecord> rows;
  bool fail = false;
};

class MapConfig final : public ConfigProvider {
 public:
  // Answers for whatever key is asked. The initial zero makes the manager use its default
  // interval.
  std::chrono::nanoseconds GetDuration(std::string_view) override { return interval; }
  int64_t GetInt(std::string_view key) override {
    auto it = ints.find(std::string(key));
    return it == ints.end() ? 0 : it->second;
  }
  std::string GetString(std::string_view key) override {
    auto it = strings.find(std::string(key));
    return it == strings.end() ? "" : it->second;
  }
  std::map<std::string, std::string> strings;
  std::map<std::string, int64_t> ints;
  std::chrono::nanoseconds interval{};
};

class FakePlugins final : public PluginSkillProvider {
 public:
  std::vector<SkillDef> PluginSkills() override { return skills; }
  std::vector<SkillDef> skills;
};

// The fixed content hash makes repeated scans see the same content, whatever the name.
SkillDef PluginSkill(std::string name, bool always_active = false) {
  return SkillDef{.name = std::move(name),
                  .description = "from a plugin",
                  .instructions = "plugin body",
                  .always_active = always_active,
                  .content_hash = "h",
                  .file_size = 11,
                  .source = std::string(kSourcePlugin),
                  .plugin_name = "p"};
}

class SkillsManagerTest : public ::testing::Test {
 protected:
  // The manager keeps references to the fixture's store and its callback writes to changes_, so it
  // must be destroyed before the fixture; the tests hold it in a local variable.
  std::unique_ptr<Manager> NewManager(std::string mode = "controlled") {
    cfg_.strings["skills.mode"] = mode;
    auto m = std::make_unique<Manager>(store_, ws(), cfg_, log::Default());
    m->OnChange([this] { ++changes_; });
    return m;
  }
  std::string ws() const { return dir_.path().string(); }
  // A failed scan is recorded as a test failure and an empty result is returned, so the caller can
  // carry on.
  ScanResult MustScan(Manager& m) {
    Result<ScanResult> r = m.Scan(ctx_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(ScanResult{});
  }

  Context ctx_ = Context::Background();
  testing::TempDir dir_;
  MemoryStore store_;
  MapConfig cfg_;
  int changes_ = 0;
};

TEST_F(SkillsManagerTest, ControlledSkillWaitsForEnableAndEditTakesItOut) {
  dir_.WriteFile(".skills/research/deep.md", "---\ndescription: Deep | wide\n---\nDig deep.");
  auto m = NewManager();
  // Before the first scan there is no snapshot, which has an error of its own; after it, the same
  // call reports the skill as not found or not active.
  EXPECT_EQ(m->GetSkill("x").error().message(), "skills: no skills loaded");

  ScanResult first = MustScan(*m);
  EXPECT_THAT(first.added, ElementsAre("research/deep"));
  EXPECT_EQ(store_.StatusOf(ws(), "research/deep"), "pending");
  EXPECT_EQ(m->AvailableSkillsPrompt(), "");
  EXPECT_EQ(m->GetSkill("research/deep").error().message(),
            "skills: skill \"research/deep\" not found or not active");

  ASSERT_THAT(m->Enable(ctx_, "research/deep"), IsOk());
  EXPECT_EQ(m->AvailableSkillsPrompt(),
            "## Available Skills\n\n"
            "The following skills can be loaded on-demand using the `use_skill` tool.\n"
            "Call use_skill with the skill name to load its full instructions.\n\n"
            "| Skill | Description |\n"
            "|-------|-------------|\n"
            "| research/deep | Deep \\| wide |\n");
  llm::tools::ExecutorFunc tool = UseSkillExecutor(*m);
  EXPECT_THAT(tool(ctx_, {{"name", "research/deep"}}),
              IsOkAndHolds(std::string("# Skill: research/deep\n\nDig deep.")));

  // Taken after Enable, whose own scan has already run the callback, so the comparison covers only
  // the scan below.
  const int before = changes_;
  MustScan(*m);  // nothing changed: no callbacks
  EXPECT_EQ(changes_, before);

  // Only the body changes. The new hash moves the record from active back to pending, which
  // empties the table and runs the callbacks.
  dir_.WriteFile(".skills/research/deep.md", "---\ndescription: Deep | wide\n---\nDig deeper.");
  ScanResult edited = MustScan(*m);
  EXPECT_THAT(edited.changed, ElementsAre("research/deep"));
  EXPECT_EQ(store_.StatusOf(ws(), "research/deep"), "pending");
  EXPECT_EQ(m->AvailableSkillsPrompt(), "");
  EXPECT_GT(changes_, before);
}

TEST_F(SkillsManagerTest, AutoAcceptRemovalAndReturn) {
  dir_.WriteFile(".skills/a.md", "A body");
  auto m = NewManager("auto-accept");
  MustScan(*m);
  EXPECT_THAT(m->ActiveSkills(), ElementsAre(Field(&SkillDef::name, "a")));

  dir_.WriteFile(".skills/a.md", "A body, edited");
  EXPECT_THAT(MustScan(*m).changed, ElementsAre("a"));
  EXPECT_EQ(m->GetSkill("a")->instructions, "A body, edited");

  // Removing the file keeps the record, now with status "removed", so the skill can be recognised
  // when it returns.
  std::filesystem::remove(dir_.Path(".skills/a.md"));
  EXPECT_THAT(MustScan(*m).removed, ElementsAre("a"));
  EXPECT_EQ(store_.StatusOf(ws(), "a"), "removed");
  EXPECT_THAT(m->ActiveSkills(), IsEmpty());

  // The text equals the last one scanned, so the hash still matches the removed record and the
  // skill counts as added, not changed.
  dir_.WriteFile(".skills/a.md", "A body, edited");
  EXPECT_THAT(MustScan(*m).added, ElementsAre("a"));
  EXPECT_EQ(store_.StatusOf(ws(), "a"), "active");
}

TEST_F(SkillsManagerTest, DisabledSkillStaysDisabledWhenEdited) {
  dir_.WriteFile(".skills/a.md", "A");
  auto m = NewManager("auto-accept");
  MustScan(*m);
  ASSERT_THAT(m->Disable(ctx_, "a"), IsOk());
  const int before = changes_;
  dir_.WriteFile(".skills/a.md", "A2");
  EXPECT_THAT(MustScan(*m).changed, ElementsAre("a"));
  EXPECT_EQ(store_.StatusOf(ws(), "a"), "disabled");
  // The active list is empty before and after this scan, so it is the entry in `changed` alone
  // that triggers the callbacks.
  EXPECT_GT(changes_, before);  // a listed change runs the callbacks
  EXPECT_THAT(m->ActiveSkills(), IsEmpty());
}

TEST_F(SkillsManagerTest, AlwaysActiveBlockKeepsWholeSectionsWithinBudget) {
  // Sections are "\n### <name>\n\n<body>\n": 8 bytes plus name and body.
  dir_.WriteFile(".skills/a.md", "---\nalways_active: true\n---\n" + std::string(20000 - 9, 'a'));
  dir_.WriteFile(".skills/b.md", "---\nalways_active: true\n---\n" + std::string(15000 - 9, 'b'));
  dir_.WriteFile(".skills/c.md", "---\nalways_active: true\n---\n" + std::string(1000 - 9, 'c'));
  dir_.WriteFile(".skills/d.md", "---\nalways_active: true\n---\n   ");  // no instructions
  auto m = NewManager("auto-accept");
  MustScan(*m);
  // With the default budget, 32000 - 26 for the heading leaves 31974. Section a takes 8 + 1 +
  // 19991 = 20000, leaving 11974, and b needs 15000, which ends the block. The 1000 bytes of c
  // would fit but come after b, so they are not tried.
  std::string block = m->FormatForPrompt();
  EXPECT_EQ(block, "## Skills (Always Active)\n\n### a\n\n" + std::string(20000 - 9, 'a') + "\n");
  EXPECT_EQ(m->AvailableSkillsPrompt(), "");  // d is always-active: in neither block

  // The heading alone is 26 bytes, so a budget of 20 leaves no room for sections. No scan is
  // needed, because the budget is read when the block is built.
  cfg_.ints["skills.max_total_chars"] = 20;
  m->Reconfigure(cfg_);
  EXPECT_EQ(m->FormatForPrompt(), "## Skills (Always Active)\n");
}

TEST_F(SkillsManagerTest, PluginSkillsAreActiveNeverAlwaysActiveAndLoseNameConflicts) {
  dir_.WriteFile(".skills/p/dup.md", "workspace wins");
  FakePlugins plugins;
  // The first name collides with the workspace file above; the second asks to be always active,
  // which the scan overrides.
  plugins.skills = {PluginSkill("p/dup"), PluginSkill("p/tool", /*always_active=*/true)};
  auto m = NewManager("controlled");
  m->SetPluginProvider(&plugins);
  MustScan(*m);
  EXPECT_EQ(store_.StatusOf("", "p/tool"), "active");
  EXPECT_EQ(store_.StatusOf("", "p/dup"), "");
  // The workspace skill takes the name although it is still pending, so p/dup is active from
  // neither source.
  EXPECT_EQ(store_.StatusOf(ws(), "p/dup"), "pending");
  EXPECT_EQ(m->FormatForPrompt(), "");
  EXPECT_THAT(m->ActiveSkills(), ElementsAre(Field(&SkillDef::name, "p/tool")));
  // Records: workspace scope first, then the global scope.
  EXPECT_THAT(m->AllRecords(), ElementsAre(Field(&SkillRecord::name, "p/dup"),
                                           Field(&SkillRecord::name, "p/tool")));

  // Enable falls back to the global scope for a plugin skill.
  ASSERT_THAT(m->Disable(ctx_, "p/tool"), IsOk());
  // The workspace scope has no p/tool record, so the first attempt fails and the global one
  // succeeds.
  EXPECT_EQ(store_.StatusOf("", "p/tool"), "disabled");
  EXPECT_EQ(m->Enable(ctx_, "nothing").error().message(),
            "skillstore: skill \"nothing\" not found");
}

TEST_F(SkillsManagerTest, StoreFailureKeepsEarlierSnapshot) {
  dir_.WriteFile(".skills/a.md", "A");
  auto m = NewManager("auto-accept");
  MustScan(*m);
  store_.fail = true;
  Result<ScanResult> r = m->Scan(ctx_);
  ASSERT_FALSE(r.has_value());
  // The prefix shows where the scan stopped: reconciling the workspace scope lists its records
  // before anything is written.
  EXPECT_EQ(r.error().message(), "skills: reconcile workspace: store down");
  EXPECT_THAT(m->ActiveSkills(), ElementsAre(Field(&SkillDef::name, "a")));

  cfg_.strings["skills.dir"] = "/abs";
  m->Reconfigure(cfg_);
  // The store is still failing, yet the directory error is reported, because the files are scanned
  // before the store is used.
  EXPECT_EQ(m->Scan(ctx_).error().message(),
            "skills: scan: skills: skillsDir must be relative, got \"/abs\"");
}

TEST_F(SkillsManagerTest, SetWorkspaceDirMovesTheScope) {
  dir_.WriteFile(".skills/a.md", "A");
  testing::TempDir other;
  other.WriteFile(".skills/b.md", "B");
  auto m = NewManager("auto-accept");
  MustScan(*m);
  ASSERT_THAT(m->SetWorkspaceDir(ctx_, other.path().string()), IsOk());
  EXPECT_THAT(m->ActiveSkills(), ElementsAre(Field(&SkillDef::name, "b")));
  // Reconciling touches only the scopes it is given, so a record of the former directory is not
  // marked removed although its skill is no longer found.
  EXPECT_EQ(store_.StatusOf(ws(), "a"), "active");  // the former scope is left alone
}

TEST_F(SkillsManagerTest, PollLoopRescansUntilClosed) {
  auto m = NewManager("auto-accept");
  MustScan(*m);
  // The new interval has no effect until Reconfigure reads it. Doing that before Start lets the
  // loop begin at 5 ms and not at the default of 30 s.
  cfg_.interval = std::chrono::milliseconds(5);
  m->Reconfigure(cfg_);
  auto [ctx, cancel] = WithCancel(ctx_);
  m->Start(ctx);
  dir_.WriteFile(".skills/late.md", "found by the loop");
  // Polls while the loop thread scans, which works because GetSkill reads the published snapshot
  // without a lock.
  EXPECT_TRUE(testing::Eventually([&] { return m->GetSkill("late").has_value(); }));
  cancel();
  m->Close();  // joins the loop: no scan runs after this
}

TEST(UseSkillTest, ArgumentErrors) {
  MemoryStore store;
  MapConfig cfg;
  Manager m(store, "", cfg, log::Default());
  // The scan publishes an empty snapshot; without it the "unknown" case would get "no skills
  // loaded" and not the expected message.
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  llm::tools::ExecutorFunc tool = UseSkillExecutor(m);
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"missing", nlohmann::json::object(), "skill name is required"},
      {"empty", {{"name", ""}}, "skill name is required"},
      {"number", {{"name", 3}}, "skill name must be a string, got float64"},
      {"unknown", {{"name", "x"}}, "skills: skill \"x\" not found or not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = tool(Context::Background(), c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  llm::tools::PlatformToolDef def = UseSkillToolDef();
  EXPECT_THAT(def.Validate(), IsOk());
  // Guards the brace nesting in the definition: "required" has to come out as an array and not as
  // a plain string.
  EXPECT_EQ(def.params_schema["required"], nlohmann::json::array({"name"}));
}

}  // namespace
}  // namespace ostrel::skills
