/*
 * Runs StoreLister against in-memory stores that log each call as a short string, so the tests can
 * check both the results and the exact calls behind them. FakeDiscovery offers keys alone;
 * FakeMetadataStore adds metadata, which sends ListFull down its other path. Flags on the fakes
 * turn on failures partway through a test.
 */
#include "server/gateway/sessionlist/sessionlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/gotext.h"
#include "testing/matchers.h"

namespace ostrel::gateway::sessionlist {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;

// Records the calls; fails listing calls on demand.
class FakeDiscovery : public SessionDiscovery {
 public:
  Status EnsureExists(const Context&, std::string_view key) override {
    // Logged before the failure check, so a failing call still shows up in the list.
    calls.push_back("ensure " + std::string(key));
    if (fail_writes) return Fail("db down");
    return OkStatus();
  }
  Status EnsureExistsWithChannel(const Context&, std::string_view key, std::string_view type) override {
    calls.push_back("ensure " + std::string(key) + " " + std::string(type));
    if (fail_writes) return Fail("db down");
    return OkStatus();
  }
  Result<KeyPage> ListKeys(const Context&, int limit, int offset) override {
    calls.push_back("keys " + std::to_string(limit) + " " + std::to_string(offset));
    if (fail_keys) return Fail("db down");
    // The total is fixed at 7 whatever the page holds, so a total from the store can be told apart
    // from a count of rows.
    KeyPage page{.total = 7};
    // Keys are numbered from the offset: limit 2 and offset 3 give "k3" and "k4", and limit 0
    // gives none.
    for (int i = 0; i < limit; ++i) page.keys.push_back("k" + std::to_string(offset + i));
    return page;
  }
  std::vector<std::string> calls;
  bool fail_writes = false;
  bool fail_keys = false;
};

// Deriving from both interfaces is what lets the lister's cast from SessionDiscovery find the
// metadata side.
class FakeMetadataStore final : public FakeDiscovery, public MetadataSource {
 public:
  Result<std::vector<ostrel::session::SessionMetadata>> List(const Context&,
                                                             const ostrel::session::ListOptions& o) override {
    calls.push_back("meta " + std::to_string(o.limit) + " " + std::to_string(o.offset));
    if (fail_meta) return Fail("meta down");
    return std::vector<ostrel::session::SessionMetadata>{
        {.session_key = "a", .title = "T", .status = "active", .channel_id = "web", .message_count = 3,
         .updated_at = *ParseRFC3339("2025-01-01T00:00:00Z")}};
  }
  bool fail_meta = false;
};

TEST(StoreListerTest, AddRecordsTheChannelType) {
  FakeDiscovery store;
  StoreLister lister(store);
  lister.Add("s1", "slack:T01");
  lister.Add("s2", "web");
  lister.Add("s3", ":odd");
  lister.Add("s4", "");
  lister.Add("", "web");
  store.fail_writes = true;
  lister.Add("s5", "web");  // only logged
  // Six calls to Add leave five entries, because the empty key never reaches the store.
  EXPECT_THAT(store.calls, ElementsAre("ensure s1 slack", "ensure s2 web", "ensure s3 :odd", "ensure s4",
                                       "ensure s5 web"));
}

TEST(StoreListerTest, ListCountsOrPagesAndHidesFailures) {
  FakeDiscovery store;
  StoreLister lister(store);
  // The offset of 5 is dropped along with the zero limit, which the log below shows as "keys 0 0".
  KeyPage count = lister.List(Context::Background(), 0, 5);
  EXPECT_TRUE(count.keys.empty());
  EXPECT_EQ(count.total, 7);
  KeyPage page = lister.List(Context::Background(), 2, 3);
  EXPECT_THAT(page.keys, ElementsAre("k3", "k4"));
  EXPECT_THAT(store.calls, ElementsAre("keys 0 0", "keys 2 3"));

  store.fail_keys = true;
  KeyPage failed = lister.List(Context::Background(), 2, 0);
  EXPECT_TRUE(failed.keys.empty());
  EXPECT_EQ(failed.total, 0);
}

TEST(StoreListerTest, ListFullUsesMetadataWhenOffered) {
  FakeMetadataStore store;
  StoreLister lister(store);
  Result<InfoPage> page = lister.ListFull(Context::Background(), 10, 20);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->sessions.size(), 1u);
  // Comparing the dumped text, not parsed JSON, checks the order of the keys too.
  EXPECT_EQ(ToJson(page->sessions[0]).dump(),
            R"({"session_key":"a","title":"T","status":"active","channel_id":"web","message_count":3,)"
            R"("updated_at":"2025-01-01T00:00:00Z"})");
  // One row came back, so 7 can only be the store's own count.
  EXPECT_EQ(page->total, 7);
  EXPECT_THAT(store.calls, ElementsAre("meta 10 20", "keys 0 0"));

  // A failed count falls back to the rows; a failed listing is returned.
  store.fail_keys = true;
  page = lister.ListFull(Context::Background(), 10, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->total, 1);
  // Key listing is still failing here, but the metadata error is returned before any count is
  // tried.
  store.fail_meta = true;
  EXPECT_FALSE(lister.ListFull(Context::Background(), 10, 0).has_value());
}

TEST(StoreListerTest, ListFullWithoutMetadataGivesKeysAlone) {
  FakeDiscovery store;
  StoreLister lister(store);
  Result<InfoPage> page = lister.ListFull(Context::Background(), 2, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->sessions, (std::vector<SessionInfo>{{.session_key = "k0"}, {.session_key = "k1"}}));
  EXPECT_EQ(page->total, 7);
  EXPECT_EQ(ToJson(page->sessions[0]).dump(), R"({"session_key":"k0"})");
  store.fail_keys = true;
  // The same store failure that List turns into an empty page comes back as an error here.
  EXPECT_FALSE(lister.ListFull(Context::Background(), 2, 0).has_value());
}

}  // namespace
}  // namespace ostrel::gateway::sessionlist
