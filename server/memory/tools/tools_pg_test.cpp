/*
 * Exercises the memory tool definitions and the remember, recall and forget executors against a
 * migrated Postgres store, with embeddings scripted by the test. The fixture wires store,
 * embedder, hybrid retriever and redactor into one executor map; tests call a tool by name and
 * then compare its answer text or list the store to see what was written. Tests of an absent or
 * failing dependency build a second map over the same store, passing null or a fake for that part.
 * Persona access travels in the context, so the guard is tested by changing only the context of a
 * call.
 */
#include "server/memory/tools/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/db/pg_fixture_test.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/memory/postgres/pg_store.h"
#include "server/memory/redaction/redactor.h"
#include "server/memory/retrieval/hybrid.h"
#include "testing/matchers.h"
#include "testing/memory/memory_fakes.h"

namespace ostrel::memory::tools {
namespace {

namespace runctx = gateway::loop::runctx;
using ::ostrel::testing::Axis;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::ostrel::testing::ScriptedEmbedder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Records the filter of each recall and answers with what it was given.
class RecordingRetriever final : public Retriever {
 public:
  // Copies the filter and budget, so a test can inspect them after the executor has returned and
  // its filter is gone. The results stay empty unless a test fills them, which recall still
  // answers with success.
  Result<std::vector<RetrievalResult>> Retrieve(const Context&, std::string_view, const Filter* filter,
                                                int budget) override {
    last = *filter;
    last_budget = budget;
    return results;
  }
  Filter last;
  int last_budget = 0;
  std::vector<RetrievalResult> results;
};

// Derives a context whose persona has nothing set but its memory access, the one field these guard
// tests vary.
Context WithAccess(const Context& ctx, std::string access) {
  persona::Context p;
  p.capabilities.memory_access = std::move(access);
  return runctx::WithPersonaContext(ctx, std::move(p));
}

class MemoryToolsTest : public db::MigratedStoreTest<postgres::PgStore> {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // tested here before the store is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    redactor_ = redaction::New();
    retriever_ = std::make_unique<retrieval::HybridRetriever>(*store_, embedder_);
    // The executors borrow these objects through raw pointers. The members are declared so that
    // funcs_ is destroyed first and the retriever before the embedder it uses; keep that order.
    funcs_ = AllFuncs(*store_, &embedder_, retriever_.get(), redactor_.get());
  }

  // Without an explicit context the call uses the fixture's, which carries no persona, so the
  // guard lets all three tools through.
  Result<std::string> Call(std::string_view tool, nlohmann::json args, const Context* ctx = nullptr) {
    return funcs_.at(std::string(tool))(ctx != nullptr ? *ctx : ctx_, args);
  }

  // Lists without a filter. It returns a value, so the ASSERT macros cannot be used here; a failed
  // listing is recorded and gives an empty vector instead of dereferencing an error.
  std::vector<Memory> All() {
    Result<std::vector<Memory>> all = store_->List(ctx_, nullptr);
    EXPECT_THAT(all, IsOk());
    return all ? *all : std::vector<Memory>{};
  }

  ScriptedEmbedder embedder_;
  std::unique_ptr<redaction::RegexRedactor> redactor_;
  std::unique_ptr<retrieval::HybridRetriever> retriever_;
  std::map<std::string, llm::tools::ExecutorFunc> funcs_;
};

TEST_F(MemoryToolsTest, DefinitionsInOrderWithTheirRisk) {
  const std::vector<llm::tools::PlatformToolDef> defs = AllDefs();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "remember");
  EXPECT_EQ(defs[1].name, "recall");
  EXPECT_EQ(defs[2].name, "forget");
  EXPECT_EQ(defs[2].risk_level, "medium");
  EXPECT_TRUE(defs[1].grantable_to_audience);
  EXPECT_FALSE(defs[0].grantable_to_audience);
  // JSON arrays compare in order, so reordering the types in the schema fails this as much as
  // adding or dropping one.
  EXPECT_EQ(defs[0].params_schema["properties"]["type"]["enum"],
            nlohmann::json({"fact", "preference", "decision", "entity", "procedure", "context"}));
  EXPECT_EQ(defs[1].params_schema["required"], nlohmann::json({"query"}));
  for (const auto& d : defs) EXPECT_THAT(d.Validate(), IsOk());
}

TEST_F(MemoryToolsTest, RememberStoresARedactedUserMemoryWithTheRunsIds) {
  Context run = runctx::WithRunID(runctx::WithSessionID(ctx_, "sess-9"), "run-9");
  // The type is left out to show the default "fact", and the number among the tags is dropped
  // rather than refused: "a", 3, "b" becomes "a", "b".
  Result<std::string> got =
      Call(kRemember, {{"content", "Reach me at dana@example.com"}, {"tags", {"a", 3, "b"}}}, &run);
  ASSERT_THAT(got, IsOk());
  const std::vector<Memory> all = All();
  ASSERT_EQ(all.size(), 1u);
  // The answer carries the redacted text, not the original, and its keys come in alphabetical
  // order. The id is generated on insert, so it is read back from the store.
  EXPECT_EQ(*got, "Memory stored successfully.\n{\"content\":\"Reach me at [EMAIL_REDACTED]\",\"id\":\"" + all[0].id +
                      "\",\"tags\":[\"a\",\"b\"],\"type\":\"fact\"}");
  EXPECT_EQ(all[0].source, (Source{.session_id = "sess-9", .run_id = "run-9", .origin = "user"}));
  EXPECT_DOUBLE_EQ(all[0].confidence, 0.9);
  // A full-length vector shows that the embedder was called and its result stored with the memory.
  EXPECT_EQ(all[0].embedding.size(), 384u);
}

TEST_F(MemoryToolsTest, RememberRefusesBadArgumentsAndSkipsDuplicates) {
  EXPECT_EQ(Call(kRemember, {{"content", ""}}).error().message(), "content is required");
  // Type names are case-sensitive: "Fact" is refused although "fact" is valid.
  EXPECT_EQ(Call(kRemember, {{"content", "x"}, {"type", "Fact"}}).error().message(), "invalid memory type: Fact");
  // The vector is registered under the placeholder, so it applies only if redaction runs before
  // embedding. It also keeps this memory away from the default vector, so the tea text below is
  // not taken for a duplicate of it.
  embedder_.Set("[EMAIL_REDACTED]", Axis(5));
  EXPECT_THAT(Call(kRemember, {{"content", "dana@example.com"}}), IsOk());  // redacts to the placeholder

  Result<std::string> first = Call(kRemember, {{"content", "Owner likes tea"}, {"type", "preference"}});
  ASSERT_THAT(first, IsOk());
  // Absent tags are reported as null, not as an empty array.
  EXPECT_THAT(*first, HasSubstr("\"tags\":null"));
  // Both texts embed to the same default vector: similarity 1.
  Result<std::string> dup = Call(kRemember, {{"content", "Owner likes green tea"}});
  ASSERT_THAT(dup, IsOk());
  EXPECT_THAT(*dup, StartsWith("A very similar memory already exists (ID: "));
  EXPECT_THAT(*dup, HasSubstr(", score: 1.00). Not creating duplicate."));
  // The address and the first tea text make two; the refused arguments and the duplicate added
  // nothing.
  EXPECT_EQ(All().size(), 2u);
}

TEST_F(MemoryToolsTest, RememberStoresNothingWhenTheDuplicateCheckFails) {
  ::ostrel::testing::FlakyStore flaky(*store_);
  // Only the similarity lookup is made to fail. Remember must then report the error instead of
  // storing a text it could not compare.
  flaky.fail_find_similar = true;
  auto funcs = AllFuncs(flaky, &embedder_, nullptr, nullptr);
  Result<std::string> got = funcs.at("remember")(ctx_, {{"content", "Owner likes tea"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "failed to check for a similar memory: injected store failure");
  EXPECT_THAT(All(), IsEmpty());
}

TEST_F(MemoryToolsTest, RememberWithoutEmbedderStoresWithoutEmbeddingOrDuplicateTest) {
  auto funcs = AllFuncs(*store_, nullptr, nullptr, nullptr);
  ASSERT_THAT(funcs.at("remember")(ctx_, {{"content", "same"}}), IsOk());
  // The same content again: with no vector there is nothing to compare, so the second call stores
  // a second row instead of answering with a duplicate.
  ASSERT_THAT(funcs.at("remember")(ctx_, {{"content", "same"}}), IsOk());
  const std::vector<Memory> all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].embedding, IsEmpty());
  EXPECT_EQ(all[0].source.session_id, "");
}

TEST_F(MemoryToolsTest, RecallAnswersAtMostLimitResults) {
  // Six memories match a limit of 3, so the count below comes from the limit and not from a
  // shortage of matches. They share one vector and go in through the store, which bypasses
  // remember's duplicate test.
  for (int i = 0; i < 6; ++i) {
    Memory m{.content = "kiwi note " + std::to_string(i), .type = "fact", .embedding = Axis(0)};
    if (i == 0) m.tags = {"fruit"};
    ASSERT_THAT(store_->Create(ctx_, m), IsOk());
  }
  Result<std::string> got = Call(kRecall, {{"query", "kiwi"}, {"limit", 3}});
  ASSERT_THAT(got, IsOk());
  ASSERT_THAT(*got, StartsWith("Found 3 relevant memories:\n["));
  const nlohmann::json items = nlohmann::json::parse(got->substr(got->find('\n') + 1));
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> keys;
  // Parsed a second time as ordered_json because plain json sorts its keys and would hide the
  // order in which the tool wrote them.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(got->substr(got->find('\n') + 1));
  for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
  // Only the memory numbered 0 has tags, and the test does not fix which of the near-equal matches
  // ranks first. Both shapes are therefore accepted: "tags" appears between "type" and "score" or
  // not at all.
  EXPECT_THAT(keys, ::testing::AnyOf(ElementsAre("id", "content", "type", "score", "confidence"),
                                   ElementsAre("id", "content", "type", "tags", "score", "confidence")));

  // Text search alone (the query cannot be embedded) finds nothing.
  embedder_.fail = true;
  EXPECT_THAT(Call(kRecall, {{"query", "durian"}}), IsOkAndHolds(std::string("No relevant memories found.")));
  EXPECT_EQ(Call(kRecall, {{"query", ""}}).error().message(), "query is required");
}

// Uses the recording retriever to see the filter that recall builds from its arguments,
// independent of what a search would find.
TEST_F(MemoryToolsTest, RecallReadsLimitTypesAndTags) {
  RecordingRetriever rec;
  auto funcs = AllFuncs(*store_, nullptr, &rec, nullptr);
  struct Case {
    const char* name;
    nlohmann::json limit;
    int want;
  };
  // Zero, negative and non-numeric limits fall back to 10, 500 is capped at 50, and 7.9 is
  // truncated to 7 rather than rounded to 8.
  const Case cases[] = {{"zero", 0, 10}, {"negative", -2, 10}, {"string", "5", 10}, {"large", 500, 50}, {"fraction", 7.9, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(funcs.at("recall")(ctx_, {{"query", "q"}, {"limit", c.limit}}), IsOk());
    EXPECT_EQ(rec.last.limit, c.want);
    EXPECT_EQ(rec.last_budget, 4000);
  }
  // Unusable entries are dropped one by one and the call still succeeds: "habit" is no memory
  // type, and the numbers are not strings.
  ASSERT_THAT(funcs.at("recall")(ctx_, {{"query", "q"}, {"types", {"fact", "habit", 3}}, {"tags", {"x", 1}}}), IsOk());
  EXPECT_THAT(rec.last.types, ElementsAre("fact"));
  EXPECT_THAT(rec.last.tags, ElementsAre("x"));
}

TEST_F(MemoryToolsTest, RecallWithoutRetrieverFailsWithItsReason) {
  auto funcs = AllFuncs(*store_, nullptr, nullptr, nullptr);
  Result<std::string> got = funcs.at("recall")(ctx_, {{"query", "anything"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "recall failed: memory retrieval is not available");
}

TEST_F(MemoryToolsTest, ForgetDeletesAndReportsUnknownIds) {
  Memory m{.content = "to forget", .type = "fact"};
  Result<std::string> id = store_->Create(ctx_, m);
  ASSERT_THAT(id, IsOk());
  EXPECT_THAT(Call(kForget, {{"id", *id}}), IsOkAndHolds("Memory \"" + *id + "\" has been deleted."));
  // Deleting the same id again is a successful answer, not an error, so the model reads it as
  // ordinary tool output.
  EXPECT_THAT(Call(kForget, {{"id", *id}}), IsOkAndHolds("Memory with ID \"" + *id + "\" not found."));
  // The id is quoted with escapes, so a quote inside it cannot end the quoted part early.
  EXPECT_THAT(Call(kForget, {{"id", "no\"such"}}), IsOkAndHolds(std::string("Memory with ID \"no\\\"such\" not found.")));
  EXPECT_EQ(Call(kForget, nlohmann::json::object()).error().message(), "id is required");
}

TEST_F(MemoryToolsTest, PersonaMemoryAccessGuardsEveryTool) {
  struct Case {
    const char* access;  // nullptr: no persona
    bool read, write;
  };
  // Access is matched against exact values: an empty or unrecognised one such as "admin" grants
  // nothing, while having no persona at all grants everything.
  const Case cases[] = {{nullptr, true, true}, {"read_write", true, true}, {"read_only", true, false},
                        {"none", false, false}, {"", false, false}, {"admin", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access == nullptr ? "no persona" : c.access);
    const Context ctx = c.access == nullptr ? ctx_ : WithAccess(ctx_, c.access);
    // A write tool's refusal depends on whether reading is allowed: "read_only" gets the write
    // message, anything lower the general one. The text goes unused in cases that may write.
    const std::string denied =
        c.read ? "memory write access is not available in this context" : "memory access is not available in this context";
    Result<std::string> recall = Call(kRecall, {{"query", "q"}}, &ctx);
    // The store is shared by all cases. The first case stores "guarded" and the "read_write" case
    // meets it as a duplicate, which also counts as success.
    Result<std::string> remember = Call(kRemember, {{"content", "guarded"}}, &ctx);
    // No memory has the id "x", but "not found" is a successful answer, so an error here can only
    // come from the guard.
    Result<std::string> forget = Call(kForget, {{"id", "x"}}, &ctx);
    if (c.read) {
      EXPECT_THAT(recall, IsOk());
    } else {
      EXPECT_EQ(recall.error().message(), "memory access is not available in this context");
    }
    for (const Result<std::string>* r : {&remember, &forget}) {
      if (c.write) {
        EXPECT_THAT(*r, IsOk());
      } else {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().message(), denied);
      }
    }
    EXPECT_EQ(MayReadMemory(ctx), c.read);
    EXPECT_EQ(MayWriteMemory(ctx), c.write);
  }
}

}  // namespace
}  // namespace ostrel::memory::tools
