/*
 * Runs the same three tests, for approvals, configurations and tool preferences, against the
 * in-memory stores and against PgStore. SetUp points three interface pointers at the stores the
 * parameter selects, and the test bodies work through those pointers alone. Each test begins with
 * lookups of absent records, so it relies on starting from empty stores. Where the two kinds may
 * differ, the check is guarded by Pg().
 */
#include "server/plugin/pgstore/pgstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/db/pg_fixture_test.h"
#include "testing/matchers.h"

namespace ostrel::plugin::pgstore {
namespace {

using nlohmann::json;
using ostrel::testing::ErrorIs;
using ostrel::testing::IsOk;
using ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;

// One contract, two stores: the in-memory ones and PgStore on a migrated
// test database.
class StoreContractTest : public db::MigratedPgTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base set-up runs for both parameters and must come first, as PgStore is built on the pool
  // it provides. If it skips or fails, returning here avoids dereferencing pool_; the in-memory
  // variant is then left without stores as well.
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One PgStore serves all three interfaces, while the in-memory side has a separate object for
    // each.
    if (GetParam() == "pg") {
      pg_ = std::make_unique<PgStore>(*pool_);
      approvals = pg_.get();
      configs = pg_.get();
      prefs = pg_.get();
    } else {
      approvals = &mem_approvals_;
      configs = &mem_configs_;
      prefs = &mem_prefs_;
    }
  }
  bool Pg() const { return GetParam() == "pg"; }

  // Not owned: they point into the members below, and stay null when SetUp returns early.
  ApprovalStore* approvals = nullptr;
  ConfigStore* configs = nullptr;
  PreferenceStore* prefs = nullptr;

 private:
  std::unique_ptr<PgStore> pg_;
  MemApprovalStore mem_approvals_;
  MemConfigStore mem_configs_;
  MemPreferenceStore mem_prefs_;
};

// Follows one plugin from unknown through approved and approved again to revoked, with a second
// one that is revoked without ever having been approved.
TEST_P(StoreContractTest, Approvals) {
  EXPECT_THAT(approvals->IsApproved(ctx_, "weather"), IsOkAndHolds(false));
  // Checks both the exact message and the identity of the sentinel, so wrapping it with a label
  // would fail the test.
  auto none = approvals->GetApproval(ctx_, "weather");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "plugin: approval record not found");
  EXPECT_THAT(none, ErrorIs(kErrApprovalNotFound));

  // Revoking an unknown plugin makes its (not approved) record.
  ASSERT_THAT(approvals->Revoke(ctx_, "ghost"), IsOk());
  auto ghost = approvals->GetApproval(ctx_, "ghost");
  ASSERT_THAT(ghost, IsOk());
  EXPECT_FALSE(ghost->approved);
  EXPECT_EQ(ghost->approved_at, TimePoint{});

  ASSERT_THAT(approvals->Approve(ctx_, "weather", "owner:cli", "first", "h1"), IsOk());
  auto first = approvals->GetApproval(ctx_, "weather");
  ASSERT_THAT(first, IsOk());
  // Without the pause both approvals could carry the same time, and a store that wrongly rewrote
  // created_at could still pass the comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct time stamps
  ASSERT_THAT(approvals->Approve(ctx_, "weather", "owner:web", "second", "h2"), IsOk());
  auto second = approvals->GetApproval(ctx_, "weather");
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->approved);
  EXPECT_EQ(second->created_at, first->created_at) << "approving twice keeps created_at";
  EXPECT_EQ(second->approved_by, "owner:web");
  EXPECT_EQ(second->notes, "second");
  EXPECT_EQ(second->code_hash, "h2");
  EXPECT_NE(second->approved_at, TimePoint{});
  EXPECT_THAT(approvals->IsApproved(ctx_, "weather"), IsOkAndHolds(true));

  ASSERT_THAT(approvals->Revoke(ctx_, "weather"), IsOk());
  auto revoked = approvals->GetApproval(ctx_, "weather");
  ASSERT_THAT(revoked, IsOk());
  EXPECT_FALSE(revoked->approved);
  EXPECT_EQ(revoked->approved_at, TimePoint{});
  EXPECT_EQ(revoked->approved_by, "");
  EXPECT_EQ(revoked->code_hash, "") << "a revocation forgets the approved code";
  // Compared with the first approval, so created_at has to survive a second approval and a
  // revocation.
  EXPECT_EQ(revoked->created_at, first->created_at);

  // Both plugins are unapproved by now, so this also shows that the list keeps revoked records.
  auto all = approvals->ListApprovals(ctx_);
  ASSERT_THAT(all, IsOk());
  std::vector<std::string> names;
  for (const Approval& a : *all) names.push_back(a.plugin_name);
  EXPECT_THAT(names, ElementsAre("ghost", "weather"));
}

// Covers the life of one configuration: absent, set, replaced and deleted.
TEST_P(StoreContractTest, Configurations) {
  auto none = configs->GetConfig(ctx_, "weather");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "plugin: configuration not found") << "the sentinel itself, unwrapped";
  // Deleting what was never stored must succeed.
  EXPECT_THAT(configs->DeleteConfig(ctx_, "weather"), IsOk());

  ASSERT_THAT(configs->SetConfig(ctx_, "weather", {{"n", 3}, {"city", "Oslo"}, {"list", json::array({1})}}), IsOk());
  auto got = configs->GetConfig(ctx_, "weather");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)["city"], "Oslo");
  // JSON numbers compare by value, so this holds for 3 and for 3.0 alike; the next check is the
  // one that tells the types apart.
  EXPECT_EQ((*got)["n"], 3);
  if (Pg()) EXPECT_TRUE((*got)["n"].is_number_float()) << "numbers come back as floats";
  (*got)["extra"] = true;  // the caller's copy
  // Reads again after changing the first result, which would expose a store that hands out its own
  // object.
  EXPECT_FALSE(configs->GetConfig(ctx_, "weather")->contains("extra"));

  // The new value leaves out "n" and "list"; a store that merged keys would still return them
  // below.
  ASSERT_THAT(configs->SetConfig(ctx_, "weather", {{"city", "Bergen"}}), IsOk());
  EXPECT_THAT(configs->GetConfig(ctx_, "weather"), IsOkAndHolds(ConfigValues{{"city", "Bergen"}}))
      << "replaced as a whole";
  ASSERT_THAT(configs->DeleteConfig(ctx_, "weather"), IsOk());
  EXPECT_THAT(configs->GetConfig(ctx_, "weather"), ErrorIs(kErrConfigNotFound));
}

// Creates a preference through SetEnabled alone, then checks that switching it keeps the risk
// level.
TEST_P(StoreContractTest, Preferences) {
  auto none = prefs->GetPreference(ctx_, "weather", "today");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "plugin: tool preference not found");

  ASSERT_THAT(prefs->SetEnabled(ctx_, "weather", "today", false), IsOk());
  auto off = prefs->GetPreference(ctx_, "weather", "today");
  ASSERT_THAT(off, IsOk());
  // SetEnabled takes no risk level, so this is the one a new row starts with, even when the tool
  // is created switched off.
  EXPECT_EQ(off->risk_level, "critical");
  EXPECT_FALSE(off->enabled);
  ASSERT_THAT(prefs->SetEnabled(ctx_, "weather", "today", true), IsOk());
  auto on = prefs->GetPreference(ctx_, "weather", "today");
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->risk_level, "critical");

  // Written after "weather", and "zed" before "bee", so the expected order can't come from
  // insertion order.
  ASSERT_THAT(prefs->SetEnabled(ctx_, "alpha", "zed", true), IsOk());
  ASSERT_THAT(prefs->SetEnabled(ctx_, "alpha", "bee", false), IsOk());
  auto keys = [](const std::vector<ToolPreference>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.plugin_name + "/" + p.tool_name);
    return out;
  };
  // The empty plugin name asks for the preferences of all plugins.
  auto all = prefs->ListPreferences(ctx_, "");
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(keys(*all), ElementsAre("alpha/bee", "alpha/zed", "weather/today"));
  auto alpha = prefs->ListPreferences(ctx_, "alpha");
  ASSERT_THAT(alpha, IsOk());
  EXPECT_THAT(keys(*alpha), ElementsAre("alpha/bee", "alpha/zed"));
}

// The parameter doubles as the test name's suffix, as in Stores/StoreContractTest.Approvals/pg, so
// a new value must be unique and made of characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, ::testing::Values("mem", "pg"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ostrel::plugin::pgstore
