/*
 * Runs the manager against real files in a temporary directory and a store kept in memory. The
 * tests write files, scan, and then check the store's records on one side and the published prompt
 * files on the other. They cover approval, edits, store failures, mode switches, removal, the
 * budget and the poll loop. A scan is what carries a change on disk into the store, so a test must
 * scan, or let the loop do it, before checking.
 */
#include "server/workspace/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using testing::ErrorIs;
using testing::IsOk;

// Records and versions in memory; `fail` makes every call fail, as a lost
// database connection does.
class MemoryStore final : public FileStore {
 public:
  Status ApproveAndActivate(const Context& ctx, std::string_view name, int64_t id) override {
    // This fails for a missing record, so the lookup by [] on the next line cannot create an empty
    // one.
    if (auto st = SetApprovedVersion(ctx, name, id); !st) return st;
    records[std::string(name)].status = "active";
    return OkStatus();
  }
  Status ApproveVersion(const Context&, int64_t id) override {
    if (fail) return Fail("store down");
    versions.at(id).approved = true;
    return OkStatus();
  }
  Result<std::optional<FileVersion>> GetApprovedVersion(const Context&,
                                                        std::string_view name) override {
    if (fail) return Fail("store down");
    auto it = records.find(std::string(name));
    // A missing record and a missing link both give an empty optional, not an error, as the
    // interface asks.
    if (it == records.end() || !it->second.approved_version_id) return std::optional<FileVersion>();
    return std::optional<FileVersion>(versions.at(*it->second.approved_version_id));
  }
  Result<int64_t> InsertVersion(const Context&, const FileVersion& v) override {
    if (fail) return Fail("store down");
    FileVersion copy = v;
    // Ids start at 1 and rise, so the order of the versions map is also the order of age.
    copy.id = ++last_id;
    versions[copy.id] = copy;
    return copy.id;
  }
  Result<std::vector<FileRecord>> List(const Context&) override {
    if (fail) return Fail("store down");
    std::vector<FileRecord> out;
    // The map is sorted by key, which gives the listing by name that the interface promises.
    for (const auto& [name, r] : records) out.push_back(r);
    return out;
  }
  Result<std::vector<FileVersion>> ListVersions(const Context&, std::string_view name,
                                                int limit) override {
    if (fail) return Fail("store down");
    std::vector<FileVersion> out;
    // Walking the ids backwards gives the newest first; Approve relies on that when it asks for a
    // single version.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      if (it->second.file_name == name && static_cast<int>(out.size()) < (limit <= 0 ? 20 : limit))
        out.push_back(it->second);
    }
    return out;
  }
  Status SetApprovedVersion(const Context&, std::string_view name, int64_t id) override {
    if (fail) return Fail("store down");
    auto it = records.find(std::string(name));
    if (it == records.end()) return Fail("wsfilestore: file not found");
    versions.at(id).approved = true;
    it->second.approved_version_id = id;
    return OkStatus();
  }
  Status SetStatus(const Context&, std::string_view name, std::string_view status) override {
    if (fail) return Fail("store down");
    auto it = records.find(std::string(name));
    if (it == records.end()) return Fail("wsfilestore: file \"" + std::string(name) + "\" not found");
    it->second.status = std::string(status);
    return OkStatus();
  }
  Status Upsert(const Context&, const FileRecord& r) override {
    if (fail) return Fail("store down");
    // On an existing record try_emplace changes nothing, so the old time of discovery can be saved
    // before the record is replaced.
    auto [it, inserted] = records.try_emplace(r.name, r);
    if (!inserted) {
      TimePoint discovered = it->second.discovered_at;
      it->second = r;
      it->second.discovered_at = discovered;
    }
    return OkStatus();
  }
  // Counts versions, not files: two approved texts of one file count as two.
  int ApprovedCount() const {
    int n = 0;
    for (const auto& [id, v] : versions) n += v.approved ? 1 : 0;
    return n;
  }

  std::map<std::string, FileRecord> records;
  std::map<int64_t, FileVersion> versions;
  int64_t last_id = 0;
  bool fail = false;
};

class MapConfig final : public ConfigProvider {
 public:
  // The key is ignored, since the manager reads one setting of each type. Fields left at zero make
  // it use its defaults.
  std::chrono::nanoseconds GetDuration(std::string_view) override { return interval; }
  int64_t GetInt(std::string_view) override { return max_chars; }
  std::string GetString(std::string_view) override { return mode; }
  std::string mode;
  int64_t max_chars = 0;
  std::chrono::nanoseconds interval{};
};

class WorkspaceManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> NewManager(std::string mode) {
    cfg_.mode = std::move(mode);
    auto m = std::make_unique<Manager>(store_, dir_.path().string(), cfg_, log::Default());
    // Counts how often the change callbacks ran, so a test can tell a quiet scan from one that
    // reported something.
    m->OnChange([this] { ++changes_; });
    return m;
  }
  ScanResult MustScan(Manager& m) {
    Result<ScanResult> r = m.Scan(ctx_);
    EXPECT_TRUE(r.has_value());
    return r.value_or(ScanResult{});
  }
  // What the owner sees before approving: the listing marks the hashes shown.
  void List(Manager& m) { m.NoteShown(m.AllRecords()); }

  Context ctx_ = Context::Background();
  testing::TempDir dir_;
  // The manager keeps a reference to this store. Each test holds its manager as a local, which is
  // destroyed before the fixture.
  MemoryStore store_;
  MapConfig cfg_;
  // A plain int is enough: the tests that read it start no poll loop, so the callbacks run on the
  // test's own thread.
  int changes_ = 0;
};

TEST_F(WorkspaceManagerTest, ControlledFilesWaitForApprovalAndEditsKeepApprovedText) {
  dir_.WriteFile("SOUL.md", "I am the soul.");
  dir_.WriteFile("AGENTS.md", "Agents v1");
  auto m = NewManager("controlled");
  ScanResult first = MustScan(*m);
  EXPECT_THAT(first.added, ElementsAre("SOUL.md", "AGENTS.md"));
  EXPECT_EQ(store_.records["SOUL.md"].status, "pending");
  EXPECT_EQ(store_.ApprovedCount(), 0);
  // Both files are pending without an approved link, so neither may reach the prompts.
  EXPECT_THAT(m->ContextFiles(), IsEmpty());

  // One listing covers both approvals, because the scan after the first leaves the hash of
  // AGENTS.md as it was.
  List(*m);
  ASSERT_THAT(m->Approve(ctx_, "SOUL.md"), IsOk());
  ASSERT_THAT(m->Approve(ctx_, "AGENTS.md"), IsOk());
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"SOUL.md", "I am the soul."},
                                             ContextFile{"AGENTS.md", "Agents v1"}));

  dir_.WriteFile("AGENTS.md", "Agents v2");
  EXPECT_THAT(MustScan(*m).changed, ElementsAre("AGENTS.md"));
  EXPECT_EQ(store_.records["AGENTS.md"].status, "pending");
  // A limit of 0 means 20 here, so both the approved text and the edit come back.
  EXPECT_EQ(m->ListVersions(ctx_, "AGENTS.md", 0)->size(), 2u);
  // The record now has the hash of v2, but its approved link still points at v1.
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"SOUL.md", "I am the soul."},
                                             ContextFile{"AGENTS.md", "Agents v1"}));
}

TEST_F(WorkspaceManagerTest, ApproveRefusesContentStoredAfterTheLastListing) {
  dir_.WriteFile("OWNER.md", "seen by the owner");
  auto m = NewManager("controlled");
  MustScan(*m);
  List(*m);
  dir_.WriteFile("OWNER.md", "stored by a later scan");
  // This scan makes the second text the newest version while the hash noted by List is still that
  // of the first.
  MustScan(*m);

  Status refused = m->Approve(ctx_, "OWNER.md");
  EXPECT_THAT(refused, ErrorIs(kErrChangedSinceListed));
  EXPECT_EQ(refused.error().message(),
            "workspace: \"OWNER.md\" changed since it was last listed; review it and approve again");
  EXPECT_EQ(store_.ApprovedCount(), 0);
  EXPECT_EQ(store_.records["OWNER.md"].status, "pending");

  // Listing again replaces the noted hash, and the same approval now goes through.
  List(*m);
  ASSERT_THAT(m->Approve(ctx_, "OWNER.md"), IsOk());
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"OWNER.md", "stored by a later scan"}));
}

TEST_F(WorkspaceManagerTest, ApproveWithNothingListedUsesTheSnapshotAndReportsMissingVersions) {
  dir_.WriteFile("OWNER.md", "owner");
  auto m = NewManager("controlled");
  MustScan(*m);
  ASSERT_THAT(m->Approve(ctx_, "OWNER.md"), IsOk());  // the snapshot shows that very hash
  EXPECT_EQ(store_.records["OWNER.md"].status, "active");
  // The check for versions comes before the hash comparison, so a file never seen gets this error
  // and not the changed-since-listed one.
  EXPECT_EQ(m->Approve(ctx_, "SOUL.md").error().message(),
            "workspace: no versions found for \"SOUL.md\"");
  // Enable hands on the store's message as it is, whereas Approve puts its own text in front, as
  // the last check shows.
  EXPECT_EQ(m->Enable(ctx_, "SOUL.md").error().message(), "wsfilestore: file \"SOUL.md\" not found");
  store_.fail = true;
  EXPECT_EQ(m->Approve(ctx_, "OWNER.md").error().message(),
            "workspace: list versions for \"OWNER.md\": store down");
}

TEST_F(WorkspaceManagerTest, ControlledStoreFailureKeepsApprovedFilesOnly) {
  dir_.WriteFile("SOUL.md", "approved soul");
  auto m = NewManager("controlled");
  MustScan(*m);
  ASSERT_THAT(m->Approve(ctx_, "SOUL.md"), IsOk());
  dir_.WriteFile("SOUL.md", "pending soul");
  dir_.WriteFile("AGENTS.md", "never approved");
  // Leaves SOUL.md pending with a link to its approved text, and AGENTS.md pending with none.
  MustScan(*m);

  store_.fail = true;
  const int before = changes_;
  ScanResult r = MustScan(*m);
  // The total comes from the disk, so it is right even though the store could not be read.
  EXPECT_EQ(r.total, 2);
  EXPECT_GT(changes_, before);
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"SOUL.md", "approved soul"}));
  EXPECT_THAT(m->AllRecords(), IsEmpty());

  store_.fail = false;
  MustScan(*m);
  // Records come back in name order, not in prompt order, once the store answers again.
  EXPECT_THAT(m->AllRecords(), ElementsAre(Field(&FileRecord::name, "AGENTS.md"),
                                           Field(&FileRecord::name, "SOUL.md")));
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"SOUL.md", "approved soul"}));
}

TEST_F(WorkspaceManagerTest, StoreFailureBeforeAnySnapshotPublishesNoFilesOutsideAutoAccept) {
  dir_.WriteFile("SOUL.md", "soul on disk");
  store_.fail = true;
  // With no earlier snapshot there are no approved files to keep, so the controlled manager
  // publishes an empty list.
  auto controlled = NewManager("controlled");
  MustScan(*controlled);
  EXPECT_THAT(controlled->ContextFiles(), IsEmpty());

  // Auto-accept trusts the disk: every readable file, without the budget.
  cfg_.max_chars = 5;
  auto auto_accept = NewManager("auto-accept");
  MustScan(*auto_accept);
  // The text has 12 bytes against a limit of 5 and still comes through whole.
  EXPECT_THAT(auto_accept->ContextFiles(), ElementsAre(ContextFile{"SOUL.md", "soul on disk"}));
}

TEST_F(WorkspaceManagerTest, AutoAcceptActivatesAndModeSwitchApprovesPending) {
  dir_.WriteFile("OWNER.md", "owner");
  auto m = NewManager("controlled");
  MustScan(*m);
  EXPECT_EQ(store_.records["OWNER.md"].status, "pending");

  cfg_.mode = "auto-accept";
  m->Reconfigure(cfg_);
  // The text is unchanged and Reconfigure does not scan, so it is this scan that finds a pending
  // file in auto-accept mode, approves its stored version and reports it as added.
  EXPECT_THAT(MustScan(*m).added, ElementsAre("OWNER.md"));
  EXPECT_EQ(store_.records["OWNER.md"].status, "active");
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"OWNER.md", "owner"}));

  dir_.WriteFile("SOUL.md", "new soul");
  MustScan(*m);
  EXPECT_EQ(store_.records["SOUL.md"].status, "active");
  EXPECT_TRUE(store_.records["SOUL.md"].approved_version_id.has_value());
  // SOUL.md comes first although it was found after OWNER.md: prompt order wins over order of
  // discovery.
  EXPECT_EQ(m->ContextFiles().front(), (ContextFile{"SOUL.md", "new soul"}));
}

TEST_F(WorkspaceManagerTest, RemovalReturnDisableAndQuietScans) {
  dir_.WriteFile("AGENTS.md", "agents");
  auto m = NewManager("auto-accept");
  MustScan(*m);
  const int after_first = changes_;
  MustScan(*m);
  EXPECT_EQ(changes_, after_first);  // nothing changed: no callbacks

  std::filesystem::remove(dir_.Path("AGENTS.md"));
  EXPECT_THAT(MustScan(*m).removed, ElementsAre("AGENTS.md"));
  EXPECT_EQ(store_.records["AGENTS.md"].status, "removed");
  dir_.WriteFile("AGENTS.md", "agents");
  // The hash matches the removed record, so the return is reported as added and not as changed.
  EXPECT_THAT(MustScan(*m).added, ElementsAre("AGENTS.md"));
  EXPECT_EQ(store_.records["AGENTS.md"].status, "active");

  ASSERT_THAT(m->Disable(ctx_, "AGENTS.md"), IsOk());
  dir_.WriteFile("AGENTS.md", "agents edited");
  // An edit of a disabled file is still stored and reported, but its status and the prompts stay
  // as they were.
  EXPECT_THAT(MustScan(*m).changed, ElementsAre("AGENTS.md"));
  EXPECT_EQ(store_.records["AGENTS.md"].status, "disabled");
  EXPECT_THAT(m->ContextFiles(), IsEmpty());
}

TEST_F(WorkspaceManagerTest, BudgetCutsInPromptOrderAndSkipsUnknownRecords) {
  dir_.WriteFile("AGENTS.md", std::string(5000, 'c'));
  dir_.WriteFile("OWNER.md", std::string(10000, 'b'));
  dir_.WriteFile("SOUL.md", std::string(20000, 'a'));
  // On record but not on disk, so the scan marks it removed and it stays out of the active files.
  store_.records["NOTES.md"] = FileRecord{.name = "NOTES.md", .path = "NOTES.md", .status = "active"};
  cfg_.max_chars = 24000;
  auto m = NewManager("auto-accept");
  MustScan(*m);
  std::vector<FileDef> files = m->ActiveFiles();
  ASSERT_THAT(files, ElementsAre(Field(&FileDef::name, "SOUL.md"), Field(&FileDef::name, "OWNER.md")));
  EXPECT_EQ(files[0].content.size(), 20000u);
  // SOUL.md uses 20000 of the 24000, which leaves 4000 for OWNER.md and nothing for AGENTS.md.
  EXPECT_EQ(files[1].content, truncateWithHeadTail(std::string(10000, 'b'), 4000));
  // Cutting the text does not touch file_size, which keeps the full length.
  EXPECT_EQ(files[1].file_size, 10000);
}

TEST_F(WorkspaceManagerTest, SetWorkspaceDirRescansAndPollLoopRuns) {
  auto m = NewManager("auto-accept");
  MustScan(*m);
  testing::TempDir other;
  other.WriteFile("SOUL.md", "other soul");
  ASSERT_THAT(m->SetWorkspaceDir(ctx_, other.path().string()), IsOk());
  EXPECT_THAT(m->ContextFiles(), ElementsAre(ContextFile{"SOUL.md", "other soul"}));

  // Without this the loop would run at the default of 30 seconds.
  cfg_.interval = std::chrono::milliseconds(5);
  m->Reconfigure(cfg_);
  m->Start(ctx_);
  // Nothing after this line scans directly, so the file can reach the snapshot through the loop
  // alone.
  other.WriteFile("AGENTS.md", "found by the loop");
  EXPECT_TRUE(testing::Eventually([&] { return m->ContextFiles().size() == 2; }));
  // The directory is declared after the manager and so is deleted first; the loop has to stop
  // before that.
  m->Close();
}

}  // namespace
}  // namespace ostrel::workspace
