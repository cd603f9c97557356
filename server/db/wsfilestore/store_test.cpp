/*
 * Runs the store against a migrated PostgreSQL database, so that the foreign keys, the status
 * check and the database's own update time take part in the results. Small builders make records
 * with fixed times, and the fixture's helpers store them and read them back. The approval tests
 * look at the returned error as well as the rows left behind, since a failed approval must leave
 * both tables as they were. The JSON test at the end needs no database and stands outside the
 * fixture.
 */
#include "server/db/wsfilestore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/errors.h"
#include "server/db/migrate.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db::wsfilestore {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The fraction has six digits because times travel to the database as microseconds: it shows that
// none of them is lost, and anything finer would not come back equal.
const TimePoint kOld = TimePoint(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}) + 123456us;

// Has no approved version, and both times are kOld. A row inserted from it and not updated since
// reads back equal to it, which lets tests compare whole records.
Record File(std::string name, std::string status = "active") {
  Record r;
  r.name = name;
  r.path = "/ws/" + name;
  r.content_hash = "hash-" + name;
  r.file_size = 10;
  r.status = std::move(status);
  r.discovered_at = kOld;
  r.updated_at = kOld;
  return r;
}

// The id stays 0 and the flag false; a test that compares a stored version must first fill in the
// id it was given. The size follows from the content, so "be kind" gives 7.
VersionRecord Version(std::string file, std::string content) {
  VersionRecord v;
  v.file_name = std::move(file);
  v.content_hash = "hash-" + content;
  v.content = content;
  v.file_size = static_cast<int64_t>(content.size());
  v.created_at = kOld;
  return v;
}

class WsFileStoreTest : public MigratedStoreTest<Store> {
 protected:
  // The ASSERT ends only this helper, not the test that called it; the test is marked failed but
  // runs on.
  void Put(const Record& r) { ASSERT_THAT(store_->Upsert(ctx_, r), IsOk()); }
  int64_t AddVersion(const std::string& file, const std::string& content) {
    auto id = store_->InsertVersion(ctx_, Version(file, content));
    EXPECT_THAT(id, IsOk());
    // Yields 0 after a failed insert, so that the caller can go on without reading an absent
    // value.
    return id.value_or(0);
  }
  Record MustGet(std::string_view name) {
    auto r = store_->Get(ctx_, name);
    EXPECT_THAT(r, IsOkAndHolds(Optional(::testing::_)));
    // Two levels can be empty, the result and the optional in it; either one gives a default
    // record instead of an invalid dereference.
    return r && *r ? **r : Record{};
  }
  // Reads the flag by plain SQL, because the store has no read by version id and a version that is
  // not linked is out of reach of GetApprovedVersion. PostgreSQL writes true as "t"; a failed
  // query or a missing row counts as not approved.
  bool Approved(int64_t version_id) {
    auto v = db().QueryValue("SELECT approved FROM workspace_file_versions WHERE id = " +
                             std::to_string(version_id));
    return v && *v && **v == "t";
  }
};

TEST_F(WsFileStoreTest, FilesRoundTripAndListByName) {
  // Stored in the reverse of name order, so the list at the end cannot pass by returning rows as
  // inserted.
  Put(File("SOUL.md"));
  Put(File("AGENTS.md", "pending"));
  EXPECT_THAT(store_->Get(ctx_, "AGENTS.md"), IsOkAndHolds(Optional(File("AGENTS.md", "pending"))));
  EXPECT_THAT(store_->Get(ctx_, "OWNER.md"), IsOkAndHolds(std::optional<Record>()));
  auto all = store_->List(ctx_);
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(*all,
              ElementsAre(Field(&Record::name, "AGENTS.md"), Field(&Record::name, "SOUL.md")));
}

TEST_F(WsFileStoreTest, UpsertReplacesFieldsKeepsDiscoveredAtAndOverwritesTheLink) {
  Put(File("SOUL.md"));
  const int64_t v = AddVersion("SOUL.md", "be kind");
  Record linked = File("SOUL.md", "pending");
  linked.approved_version_id = v;
  linked.content_hash = "new";
  linked.file_size = 99;
  // Two days later than the stored time; the check for kOld below proves that the conflict branch
  // ignores it.
  linked.discovered_at = kOld + 48h;
  Put(linked);
  Record got = MustGet("SOUL.md");
  EXPECT_EQ(got.approved_version_id, v);
  EXPECT_EQ(got.content_hash, "new");
  EXPECT_EQ(got.file_size, 99);
  EXPECT_EQ(got.status, "pending");
  EXPECT_EQ(got.discovered_at, kOld);
  // The upserted record carried kOld, so a time more than a day later can only have been set by
  // the database.
  EXPECT_GT(got.updated_at, kOld + 24h);

  Put(File("SOUL.md"));  // no link: clears the one stored
  EXPECT_EQ(MustGet("SOUL.md").approved_version_id, std::nullopt);
  EXPECT_THAT(store_->GetApprovedVersion(ctx_, "SOUL.md"),
              IsOkAndHolds(std::optional<VersionRecord>()));
}

TEST_F(WsFileStoreTest, VersionsGrowAndListNewestFirst) {
  Put(File("SOUL.md"));
  const int64_t first = AddVersion("SOUL.md", "one");
  const int64_t second = AddVersion("SOUL.md", "two");
  EXPECT_GT(second, first);
  VersionRecord want = Version("SOUL.md", "two");
  want.id = second;
  // Compares the whole version, so the content, size, flag and creation time must survive the
  // round trip as well as the id.
  EXPECT_THAT(store_->GetLatestVersion(ctx_, "SOUL.md"), IsOkAndHolds(Optional(want)));
  EXPECT_THAT(store_->GetLatestVersion(ctx_, "OWNER.md"),
              IsOkAndHolds(std::optional<VersionRecord>()));

  // Adds 23 versions to the two above, 25 in all. Limit 0 becomes the default of 20, so the page
  // runs from v25 down to v6 and the five oldest are left out.
  for (int i = 3; i <= 25; ++i) AddVersion("SOUL.md", "v" + std::to_string(i));
  auto page = store_->ListVersions(ctx_, "SOUL.md", 0);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->size(), 20u);
  EXPECT_EQ(page->front().content, "v25");
  EXPECT_EQ(page->back().content, "v6");
  auto three = store_->ListVersions(ctx_, "SOUL.md", 3);
  ASSERT_THAT(three, IsOk());
  EXPECT_THAT(*three, ElementsAre(Field(&VersionRecord::content, "v25"),
                                  Field(&VersionRecord::content, "v24"),
                                  Field(&VersionRecord::content, "v23")));
  EXPECT_THAT(store_->ListVersions(ctx_, "OWNER.md", 5), IsOkAndHolds(IsEmpty()));
}

TEST_F(WsFileStoreTest, VersionOfUnknownFileFailsOnTheForeignKey) {
  auto id = store_->InsertVersion(ctx_, Version("NOPE.md", "x"));
  ASSERT_FALSE(id.has_value());
  // The SQLSTATE must still be readable from the error after InsertVersion has put its prefix on
  // the message.
  EXPECT_EQ(SqlState(id.error()), kSqlStateForeignKeyViolation);
  EXPECT_THAT(id.error().message(), StartsWith("wsfilestore: insert version for \"NOPE.md\": "));
}

TEST_F(WsFileStoreTest, ApproveAndActivateApprovesLinksAndActivates) {
  Put(File("SOUL.md", "pending"));
  const int64_t v = AddVersion("SOUL.md", "be kind");
  ASSERT_THAT(store_->ApproveAndActivate(ctx_, "SOUL.md", v), IsOk());
  Record got = MustGet("SOUL.md");
  EXPECT_EQ(got.status, "active");
  EXPECT_EQ(got.approved_version_id, v);
  EXPECT_THAT(store_->GetApprovedVersion(ctx_, "SOUL.md"),
              IsOkAndHolds(Optional(Field(&VersionRecord::approved, true))));
}

TEST_F(WsFileStoreTest, TheLinkNotTheNewestApprovalIsInForce) {
  Put(File("SOUL.md", "pending"));
  const int64_t older = AddVersion("SOUL.md", "old");
  const int64_t newer = AddVersion("SOUL.md", "new");
  ASSERT_THAT(store_->SetApprovedVersion(ctx_, "SOUL.md", older), IsOk());
  // The newer version now has the higher id and the later approval, yet the link still names the
  // older one, and that is what GetApprovedVersion must return.
  ASSERT_THAT(store_->ApproveVersion(ctx_, newer), IsOk());  // approved, but not linked
  EXPECT_TRUE(Approved(newer));
  Record got = MustGet("SOUL.md");
  EXPECT_EQ(got.status, "pending");  // SetApprovedVersion leaves the status alone
  EXPECT_THAT(store_->GetApprovedVersion(ctx_, "SOUL.md"),
              IsOkAndHolds(Optional(Field(&VersionRecord::id, older))));
}

TEST_F(WsFileStoreTest, FailedApprovalsChangeNothing) {
  Put(File("SOUL.md", "pending"));
  Put(File("OWNER.md", "pending"));
  const int64_t soul = AddVersion("SOUL.md", "soul");
  const int64_t owner = AddVersion("OWNER.md", "owner");

  struct Case {
    std::string name;
    std::string file;
    int64_t version;
    const Sentinel* want;  // nullptr: the link's foreign-key error
    std::string text;      // the start of the error
  };
  const std::vector<Case> cases = {
      {"unknown version", "SOUL.md", soul + owner + 100, nullptr, ""},
      {"version of another file", "SOUL.md", owner, &kErrVersionOfOtherFile,
       "wsfilestore: version " + std::to_string(owner) +
           " belongs to \"OWNER.md\", not \"SOUL.md\""},
      {"unknown file", "NOPE.md", soul, &kErrVersionOfOtherFile,
       "wsfilestore: version " + std::to_string(soul) + " belongs to \"SOUL.md\", not \"NOPE.md\""},
  };
  // Both operations go through the same three cases on the same rows. This works only because a
  // failed approval changes nothing; one that leaked would also upset the runs after it.
  for (const bool activate : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (activate ? " (activate)" : " (link only)"));
      Status st = activate ? store_->ApproveAndActivate(ctx_, c.file, c.version)
                           : store_->SetApprovedVersion(ctx_, c.file, c.version);
      ASSERT_FALSE(st.has_value());
      if (c.want == nullptr) {
        EXPECT_EQ(SqlState(st.error()), kSqlStateForeignKeyViolation);
        EXPECT_THAT(st.error().message(),
                    StartsWith(activate ? "wsfilestore: approve and activate \"SOUL.md\": "
                                        : "wsfilestore: set approved version for \"SOUL.md\": "));
      } else {
        EXPECT_THAT(st, ErrorIs(*c.want));
        EXPECT_EQ(st.error().message(), c.text);
      }
      EXPECT_FALSE(Approved(soul));
      EXPECT_FALSE(Approved(owner));
      // Equality covers updated_at too, so even an update that wrote the same values back would
      // show, as the database would have moved the time.
      EXPECT_EQ(MustGet("SOUL.md"), File("SOUL.md", "pending"));
      EXPECT_EQ(MustGet("OWNER.md"), File("OWNER.md", "pending"));
    }
  }
}

TEST_F(WsFileStoreTest, ApprovingForAFileWithoutRowLeavesTheVersionUnapproved) {
  // A file row that went away after its version was captured.
  Put(File("SOUL.md"));
  const int64_t v = AddVersion("SOUL.md", "soul");
  // With the constraint in place no version could name a file that has no row. Dropping it lets
  // the owner check pass, since the version still says SOUL.md, and so reaches the branch where
  // the link updates no row.
  ASSERT_THAT(db().Exec("ALTER TABLE workspace_file_versions DROP CONSTRAINT "
                        "workspace_file_versions_file_name_fkey; DELETE FROM workspace_files"),
              IsOk());
  Status st = store_->SetApprovedVersion(ctx_, "SOUL.md", v);
  EXPECT_THAT(st, ErrorIs(kErrFileNotFound));
  EXPECT_EQ(st.error().message(), "wsfilestore: file \"SOUL.md\" not found");
  // The version had been marked within the transaction before the link failed, so a false flag
  // here proves the rollback.
  EXPECT_FALSE(Approved(v));
}

TEST_F(WsFileStoreTest, MissingRowsThatAreErrors) {
  Status status = store_->SetStatus(ctx_, "NOPE.md", "active");
  EXPECT_THAT(status, ErrorIs(kErrFileNotFound));
  EXPECT_EQ(status.error().message(), "wsfilestore: file \"NOPE.md\" not found");

  Status version = store_->ApproveVersion(ctx_, 4242);
  EXPECT_THAT(version, ErrorIs(kErrVersionNotFound));
  EXPECT_EQ(version.error().message(), "wsfilestore: version 4242 not found");

  Put(File("SOUL.md"));
  ASSERT_THAT(store_->SetStatus(ctx_, "SOUL.md", "disabled"), IsOk());
  EXPECT_EQ(MustGet("SOUL.md").status, "disabled");
  // The store does not check the status itself; the table's check constraint refuses it, and the
  // error keeps both the state and the prefix.
  Status bad = store_->SetStatus(ctx_, "SOUL.md", "bogus");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(SqlState(bad.error()), kSqlStateCheckViolation);
  EXPECT_THAT(bad.error().message(),
              StartsWith("wsfilestore: set status \"SOUL.md\" to \"bogus\": "));
}

TEST_F(WsFileStoreTest, ReadsWithoutFileOrLinkGiveNothing) {
  EXPECT_THAT(store_->GetApprovedVersion(ctx_, "NOPE.md"),
              IsOkAndHolds(std::optional<VersionRecord>()));
  Put(File("SOUL.md"));
  // A version exists but nothing links to it, so the second read must still be empty: the approved
  // version never falls back to the latest one.
  AddVersion("SOUL.md", "x");
  EXPECT_THAT(store_->GetApprovedVersion(ctx_, "SOUL.md"),
              IsOkAndHolds(std::optional<VersionRecord>()));
}

TEST_F(WsFileStoreTest, BeginFailureIsWrapped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so acquiring the connection already fails and neither the file nor
  // version 1 needs to exist.
  cancel();
  Status st = store_->SetApprovedVersion(ctx, "SOUL.md", 1);
  EXPECT_THAT(st, ErrorIs(kErrCanceled));
  EXPECT_THAT(st.error().message(), StartsWith("wsfilestore: begin tx: "));
  EXPECT_THAT(store_->List(ctx).error().message(), StartsWith("wsfilestore: list: "));
}

TEST(WsFileRecordTest, JSONKeysInRecordOrder) {
  Record r = File("SOUL.md");
  // Compares the dumped text, not parsed JSON, because key order is part of what is checked. The
  // absent link must appear as null, not be dropped, and the fraction ends at .123456 without
  // padding to nine digits.
  EXPECT_EQ(
      ToJSON(r).dump(),
      R"({"name":"SOUL.md","path":"/ws/SOUL.md","content_hash":"hash-SOUL.md","file_size":10,)"
      R"("status":"active","approved_version_id":null,"discovered_at":"2024-03-01T00:00:00.123456Z",)"
      R"("updated_at":"2024-03-01T00:00:00.123456Z"})");
  r.approved_version_id = 7;
  EXPECT_EQ(ToJSON(r)["approved_version_id"], 7);
  VersionRecord v = Version("SOUL.md", "hi");
  v.id = 3;
  EXPECT_EQ(
      ToJSON(v).dump(),
      R"({"id":3,"file_name":"SOUL.md","content_hash":"hash-hi","content":"hi","file_size":2,)"
      R"("approved":false,"created_at":"2024-03-01T00:00:00.123456Z"})");
}

}  // namespace
}  // namespace ostrel::db::wsfilestore
