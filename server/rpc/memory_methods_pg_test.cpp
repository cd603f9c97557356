/*
 * Runs the memory.* methods against a real PostgreSQL store: a test sends a method name and raw
 * params text through MemoryHandler::Call and checks the reply's code, message or result. The
 * fixture builds the handler over the store set up by its base class, so a row written straight to
 * the store is visible to the methods and the other way round. Rows seeded with a chosen age make
 * the newest-first order predictable. Store failures are provoked with a canceled context instead
 * of a fake store.
 */
#include "server/rpc/memory_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/db/pg_fixture_test.h"
#include "server/memory/postgres/pg_store.h"
#include "server/rpc/wire.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MemoryMethodsTest : public db::MigratedStoreTest<memory::postgres::PgStore> {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    handler_ = std::make_unique<MemoryHandler>(store_.get());
  }

  // Seeds one memory through the store, then rewrites its creation time, and returns the id the
  // store gave it.
  std::string Add(std::string content, std::string type = "fact", std::string origin = "user",
                  double confidence = 0.8, int minutes_ago = 0) {
    memory::Memory m{.content = std::move(content), .type = std::move(type)};
    m.source.origin = std::move(origin);
    m.confidence = confidence;
    Result<std::string> id = store_->Create(ctx_, m);
    EXPECT_THAT(id, IsOk());
    // The age counts back from the database's clock, so 100 puts the row 100 minutes before NOW()
    // and behind younger rows in a list.
    EXPECT_THAT(db().Exec("UPDATE memories SET created_at = NOW() - INTERVAL '" + std::to_string(minutes_ago) +
                          " minutes' WHERE id = '" + *id + "'"),
                IsOk());
    return *id;
  }

  // Without a context of its own a call uses the fixture's; the error table passes a canceled one.
  Reply Call(std::string_view method, std::string_view params, const Context* ctx = nullptr) {
    return handler_->Call(ctx != nullptr ? *ctx : ctx_, method, params);
  }

  // Keeps the reply's order, so callers check sorting as well as membership. A failed reply is
  // recorded as a test failure and gives an empty vector, because its result must not be read.
  std::vector<std::string> ListContents(std::string_view params) {
    Reply r = Call("memory.list", params);
    EXPECT_TRUE(r.ok()) << r.message;
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& m : (*r.result)["memories"]) out.push_back(m["content"]);
    return out;
  }

  std::unique_ptr<MemoryHandler> handler_;
};

TEST_F(MemoryMethodsTest, ErrorTable) {
  // A stored row gives the cases a valid id, so a refused type or confidence is not hidden behind
  // "memory not found".
  const std::string id = Add("kept");
  auto [canceled, cancel] = WithCancel(ctx_);
  // Canceled before any call is made, so the store operations fail and the internal-error replies
  // can be reached with the database intact.
  cancel();
  struct Case {
    const char* name;
    std::string method, params;
    int code;
    std::string message;  // a prefix for the failures that carry a cause
    bool canceled = false;
  };
  // The refused confidences, 1.01 and -0.1, lie just outside the closed range, and "Fact" shows
  // that types are case-sensitive. A malformed id is answered like an unknown one, not as bad
  // params.
  const Case cases[] = {
      {"list params not decodable", "memory.list", "[1]", kCodeInvalidParams, "invalid params"},
      {"list types not strings", "memory.list", R"({"types":[1]})", kCodeInvalidParams, "invalid params"},
      {"get without params", "memory.get", "", kCodeInvalidParams, "invalid params"},
      {"update id not a string", "memory.update", R"({"id":5})", kCodeInvalidParams, "invalid params"},
      {"delete without params", "memory.delete", "", kCodeInvalidParams, "invalid params"},
      {"search without params", "memory.search", "", kCodeInvalidParams, "invalid params"},
      {"get empty id", "memory.get", R"({"id":""})", kCodeInvalidParams, "id is required"},
      {"update missing id", "memory.update", R"({"content":"x"})", kCodeInvalidParams, "id is required"},
      {"delete empty id", "memory.delete", R"({"id":""})", kCodeInvalidParams, "id is required"},
      {"update type Fact", "memory.update", R"({"id":")" + id + R"(","type":"Fact"})", kCodeInvalidParams,
       "invalid memory type"},
      {"update confidence 1.01", "memory.update", R"({"id":")" + id + R"(","confidence":1.01})", kCodeInvalidParams,
       "confidence must be between 0.0 and 1.0"},
      {"update confidence negative", "memory.update", R"({"id":")" + id + R"(","confidence":-0.1})",
       kCodeInvalidParams, "confidence must be between 0.0 and 1.0"},
      {"get unknown id", "memory.get", R"({"id":"00000000-0000-4000-8000-000000000000"})", kCodeApplication,
       "memory not found"},
      {"get malformed id", "memory.get", R"({"id":"not-a-uuid"})", kCodeApplication, "memory not found"},
      {"update unknown id", "memory.update", R"({"id":"00000000-0000-4000-8000-000000000000","content":"x"})",
       kCodeApplication, "memory not found"},
      {"delete malformed id", "memory.delete", R"({"id":"nope"})", kCodeApplication, "memory not found"},
      {"search empty query", "memory.search", R"({"query":""})", kCodeInvalidParams, "query is required"},
      {"get fails", "memory.get", R"({"id":")" + id + R"("})", kCodeInternal, "get failed: ", true},
      {"update fails", "memory.update", R"({"id":")" + id + R"(","content":"x"})", kCodeInternal, "update failed: ",
       true},
      {"delete fails", "memory.delete", R"({"id":")" + id + R"("})", kCodeInternal, "delete failed: ", true},
      {"search fails", "memory.search", R"({"query":"kept"})", kCodeInternal, "search failed: ", true},
      {"list search fails", "memory.list", R"({"query":"kept"})", kCodeInternal, "search failed: ", true},
      {"count fails", "memory.list", "", kCodeInternal, "count failed: ", true},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the name is what tells a failing one apart.
    SCOPED_TRACE(c.name);
    Reply r = Call(c.method, c.params, c.canceled ? &canceled : nullptr);
    EXPECT_EQ(r.code, c.code);
    if (c.canceled) {
      // The text after the prefix comes from the layers below, so only the prefix is fixed.
      EXPECT_THAT(r.message, StartsWith(c.message));
    } else {
      EXPECT_EQ(r.message, c.message);
    }
  }
  MemoryHandler none(nullptr);
  Reply r = none.Call(ctx_, "memory.list", "");
  EXPECT_EQ(r.code, kCodeInternal);
  EXPECT_EQ(r.message, "memory store not configured");
}

TEST_F(MemoryMethodsTest, ListPagesFiltersAndCounts) {
  // Note i is 100 - i minutes old: note 0 is 100 minutes old and note 24 is 76. With the
  // preference at 0 minutes, newest first gives the preference, note 24, note 23 and so on.
  for (int i = 0; i < 25; ++i) Add("note " + std::to_string(i), "fact", "user", 0.5, 100 - i);
  Add("extracted pref", "preference", "extraction", 0.9, 0);
  // There are 26 rows, so 20 is the default page size and not the end of the data. A limit of 0 or
  // 500 falls back to that default; 500 is not capped to some maximum, nor does it return all 26.
  EXPECT_EQ(ListContents("").size(), 20u);
  EXPECT_EQ(ListContents(R"({"limit":0})").size(), 20u);
  EXPECT_EQ(ListContents(R"({"limit":500})").size(), 20u);
  // A negative offset counts as 0, so the page starts at the newest row.
  EXPECT_EQ(ListContents(R"({"limit":3,"offset":-4})"),
            (std::vector<std::string>{"extracted pref", "note 24", "note 23"}));
  // Offset 2 skips the preference and note 24.
  EXPECT_EQ(ListContents(R"({"limit":2,"offset":2})"), (std::vector<std::string>{"note 23", "note 22"}));
  EXPECT_EQ(ListContents(R"({"types":["preference"]})"), (std::vector<std::string>{"extracted pref"}));
  EXPECT_EQ(ListContents(R"({"origins":["extraction"],"min_confidence":0})"),
            (std::vector<std::string>{"extracted pref"}));
  // The notes have confidence 0.5 and drop out; the preference has 0.9.
  EXPECT_EQ(ListContents(R"({"min_confidence":0.6})"), (std::vector<std::string>{"extracted pref"}));

  Reply total = Call("memory.list", R"({"limit":1,"types":["fact"]})");
  ASSERT_TRUE(total.ok());
  // The total counts the rows that match the filter, not the one row on the page.
  EXPECT_EQ((*total.result)["total"], 25);
}

TEST_F(MemoryMethodsTest, ListWithQueryIgnoresOffsetAndCountsHits) {
  Add("Owner drinks coffee at dawn");
  Add("Coffee with oat milk");
  Add("Tea in the evening");
  // Applied to two hits, an offset of 10 would leave an empty page; equal encodings show that it
  // has no effect.
  Reply a = Call("memory.list", R"({"query":"coffee","offset":10})");
  Reply b = Call("memory.list", R"({"query":"coffee"})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(Encode(*a.result), Encode(*b.result));
  EXPECT_EQ((*a.result)["total"], 2);
  EXPECT_EQ((*a.result)["memories"].size(), 2u);
}

TEST_F(MemoryMethodsTest, GetAnswersTheMemoryWithoutItsEmbedding) {
  // The embedding is filled in so that there is something for the reply to leave out.
  memory::Memory m{.content = "Owner likes jazz", .type = "preference", .embedding = memory::Embedding(384, 0.1f)};
  m.source = memory::Source{.session_id = "s1", .origin = "extraction"};
  m.tags = {"music"};
  m.metadata = {{"k", "v"}};
  ASSERT_THAT(store_->Create(ctx_, m), IsOk());
  // Create has written the new id into m, so the request has to be built after it.
  Reply r = Call("memory.get", R"({"id":")" + m.id + R"("})");
  ASSERT_TRUE(r.ok()) << r.message;
  const std::string text = Encode(*r.result);
  // Comparing encoded text also pins the member order and shows that the empty run_id is left out.
  // The prefix stops at created_at, whose value differs from run to run.
  EXPECT_THAT(text, StartsWith(R"({"memory":{"id":")" + m.id +
                               R"(","content":"Owner likes jazz","type":"preference","source":{"session_id":"s1","origin":"extraction"},"tags":["music"],"confidence":0.8,"access_count":0,"created_at":")"));
  EXPECT_THAT(text, HasSubstr(R"("metadata":{"k":"v"}})"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("embedding")));
  const std::string created = (*r.result)["memory"]["created_at"];
  // Ten characters of date, a T, eight of time and a Z make 20; fractions of a second would make
  // it longer.
  EXPECT_EQ(created.size(), 20u);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(created.back(), 'Z');
}

TEST_F(MemoryMethodsTest, UpdateChangesOnlyTheGivenFields) {
  memory::Memory m{.content = "Owner drinking tea", .type = "fact"};
  m.tags = {"a", "b"};
  ASSERT_THAT(store_->Create(ctx_, m), IsOk());
  EXPECT_TRUE(Call("memory.update", R"({"id":")" + m.id + R"(","confidence":1.0})").ok());
  // An empty array is a given value and clears the tags, whereas the update before it left them
  // out and so kept them.
  EXPECT_TRUE(Call("memory.update", R"({"id":")" + m.id + R"(","tags":[]})").ok());
  Result<memory::Memory> got = store_->Get(ctx_, m.id);
  ASSERT_THAT(got, IsOk());
  EXPECT_DOUBLE_EQ(got->confidence, 1.0);
  EXPECT_TRUE(got->tags.empty());
  EXPECT_EQ(got->content, "Owner drinking tea");
  Reply r = Call("memory.update", R"({"id":")" + m.id + R"(","content":"Owner drinks mint tea","type":"preference"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Encode(*r.result), R"({"ok":true})");
  got = store_->Get(ctx_, m.id);
  EXPECT_EQ(got->type, "preference");

  // The full-text index follows the new content.
  Reply hits = Call("memory.search", R"({"query":"mint"})");
  ASSERT_TRUE(hits.ok());
  // The word "mint" is only in the new content, so a hit proves that the index was refreshed.
  EXPECT_EQ((*hits.result)["results"].size(), 1u);
}

TEST_F(MemoryMethodsTest, DeleteTwiceAnswersNotFound) {
  const std::string id = Add("gone soon");
  EXPECT_TRUE(Call("memory.delete", R"({"id":")" + id + R"("})").ok());
  Reply again = Call("memory.delete", R"({"id":")" + id + R"("})");
  EXPECT_EQ(again.code, kCodeApplication);
  EXPECT_EQ(again.message, "memory not found");
}

TEST_F(MemoryMethodsTest, SearchIsStemmedAndScored) {
  Add("Owner enjoys drinking espresso");
  // "drinks" finds "drinking" because both reduce to the same stem. The large limit must not make
  // the call fail.
  Reply r = Call("memory.search", R"({"query":"drinks","limit":500})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r.result)["results"].size(), 1u);
  EXPECT_GT((*r.result)["results"][0]["score"].get<double>(), 0);
  EXPECT_EQ((*r.result)["results"][0]["memory"]["content"], "Owner enjoys drinking espresso");
  Reply none = Call("memory.search", R"({"query":"zebra"})");
  ASSERT_TRUE(none.ok());
  // No hits is a success with an empty array, not an error or a null.
  EXPECT_EQ(Encode(*none.result), R"({"results":[]})");
}

}  // namespace
}  // namespace ostrel::rpc
