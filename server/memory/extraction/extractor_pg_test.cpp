/*
 * Drives the Extractor end to end with a scripted model and a PostgreSQL store. A test queues the
 * model's reply in llm_, runs a turn through Make and Turn, then reads the stored rows with All or
 * Contents. Failures are injected through the flags of store_ and embedder_, while seeding and
 * reading go through pg_. The replies are consumed by the turns, so each one is queued before its
 * turn runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/memory/extraction/extractor.h"
#include "server/memory/pg_fixture_test.h"
#include "server/memory/postgres/pg_store.h"
#include "server/memory/redaction/redactor.h"
#include "testing/llm/scripted_completions.h"
#include "testing/matchers.h"
#include "testing/memory/memory_fakes.h"

namespace ostrel::memory::extraction {
namespace {

using ::ostrel::testing::Axis;
using ::ostrel::testing::FlakyStore;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ScriptedCompletions;
using ::ostrel::testing::ScriptedEmbedder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The defaults pass the minimum confidence of 0.6 and mark the item as durable, so a test spells
// out just the values it is about. nlohmann turns the outer list of pairs into an object and {"t"}
// into an array of one tag.
nlohmann::json Item(std::string content, std::string type = "preference", double confidence = 0.9) {
  return {{"content", std::move(content)},
          {"type", std::move(type)},
          {"tags", {"t"}},
          {"confidence", confidence},
          {"volatile", false}};
}

class ExtractorPgTest : public FlakyMemoryPgTest {
 protected:
  void SetUp() override {
    FlakyMemoryPgTest::SetUp();
    // A skipped or failed base set-up ends here too; the test body will not run then.
    if (IsSkipped() || HasFatalFailure()) return;
    redactor_ = redaction::New();
  }

  // The extractor borrows the fixture's members, which outlive it. A null embedder switches off
  // both embeddings and the duplicate check. The limits are left at zero and so take their
  // defaults.
  Extractor Make(Embedder* embedder) {
    return Extractor(&llm_, store_.get(), embedder, redactor_.get(), Config{.model = "gpt-test"});
  }

  void Turn(const Extractor& x, const std::string& assistant = "Noted.") {
    x.ExtractFromTurn(ctx_, "sess-1", "run-1", "I like things", assistant);
  }

  // Reads through pg_ and not store_, whose switches make calls fail. A failed listing fails the
  // test and yields an empty vector.
  std::vector<Memory> All() {
    Result<std::vector<Memory>> all = pg_->List(ctx_, nullptr);
    EXPECT_THAT(all, IsOk());
    return all ? *all : std::vector<Memory>{};
  }
  std::vector<std::string> Contents() {
    std::vector<std::string> out;
    for (const Memory& m : All()) out.push_back(m.content);
    return out;
  }

  ScriptedCompletions llm_;
  ScriptedEmbedder embedder_;
  std::unique_ptr<redaction::RegexRedactor> redactor_;
};

TEST_F(ExtractorPgTest, SendsOneConservativeRequestAndStoresWithProvenance) {
  // The address in the content is there to be redacted on the way to the store.
  llm_.Enqueue(ScriptedCompletions::Text(nlohmann::json::array({Item("Mail me at dana@example.com")}).dump()));
  Turn(Make(&embedder_), "Sure.");

  const std::vector<llm::Request> reqs = llm_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "gpt-test");
  EXPECT_EQ(reqs[0].options.max_tokens, 1024);
  EXPECT_DOUBLE_EQ(reqs[0].options.temperature, 0.1);
  EXPECT_EQ(reqs[0].system, SystemPrompt());
  EXPECT_THAT(reqs[0].tools, IsEmpty());
  ASSERT_EQ(reqs[0].messages.size(), 1u);
  EXPECT_EQ(reqs[0].messages[0].role, "user");
  ASSERT_EQ(reqs[0].messages[0].content.size(), 1u);
  EXPECT_EQ(reqs[0].messages[0].content[0].text, "User: I like things\n\nAssistant: Sure.");

  const std::vector<Memory> all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].content, "Mail me at [EMAIL_REDACTED]");
  EXPECT_EQ(all[0].type, "preference");
  EXPECT_EQ(all[0].source, (Source{.session_id = "sess-1", .run_id = "run-1", .origin = "extraction"}));
  EXPECT_THAT(all[0].tags, ElementsAre("t"));
  EXPECT_DOUBLE_EQ(all[0].confidence, 0.9);
  EXPECT_EQ(all[0].embedding.size(), 384u);
}

TEST_F(ExtractorPgTest, AppliesConfidenceTypeAndContentRules) {
  // At the default minimum 0.6 is kept and 0.59 dropped. "habit" is no valid type and is stored as
  // "fact", and the blank content is dropped in spite of its confidence of 0.9.
  llm_.Enqueue(ScriptedCompletions::Text(nlohmann::json::array({
                                                                    Item("at the minimum", "fact", 0.6),
                                                                    Item("just below", "fact", 0.59),
                                                                    Item("made-up type", "habit", 0.8),
                                                                    Item("   ", "fact", 0.9),
                                                                })
                                             .dump()));
  // No embedder, so the duplicate check cannot be the reason an item is missing.
  Turn(Make(nullptr));
  const std::vector<Memory> all = All();
  std::vector<std::string> got;
  for (const Memory& m : all) got.push_back(m.content + "/" + m.type);
  EXPECT_THAT(got, UnorderedElementsAreArray({"at the minimum/fact", "made-up type/fact"}));
}

TEST_F(ExtractorPgTest, StoresAtMostFiveAndDuplicatesDoNotCount) {
  // A stored memory along axis 1; the second item embeds 0.95 similar to it.
  Memory existing{.content = "already known", .type = "fact", .embedding = Axis(1)};
  ASSERT_THAT(pg_->Create(ctx_, existing), IsOk());
  const float w = 0.3287f;  // cos = 1/sqrt(1+w^2) = 0.95
  embedder_.Set("dup", Axis(1, 2, w));
  nlohmann::json items = nlohmann::json::array({Item("one"), Item("dup")});
  // The items get axes 12 to 17, apart from the axes used by the other texts, so they are not
  // taken for duplicates.
  for (int i = 2; i <= 7; ++i) {
    const std::string text = "item " + std::to_string(i);
    embedder_.Set(text, Axis(10 + i));
    items.push_back(Item(text));
  }
  embedder_.Set("one", Axis(3));
  llm_.Enqueue(ScriptedCompletions::Text(items.dump()));
  Turn(Make(&embedder_));
  // Eight items are sent. "one" is stored and "dup" skipped at 0.95, above the threshold of 0.92;
  // items 2 to 5 bring the count to five, and the loop stops before item 6. A cap that counted
  // duplicates would have lost "item 5".
  EXPECT_THAT(Contents(), UnorderedElementsAreArray(
                              {"already known", "one", "item 2", "item 3", "item 4", "item 5"}));
}

TEST_F(ExtractorPgTest, SimilarityBelowTheThresholdIsNoDuplicate) {
  Memory existing{.content = "already known", .type = "fact", .embedding = Axis(1)};
  ASSERT_THAT(pg_->Create(ctx_, existing), IsOk());
  // Just under the threshold of 0.92, to pin it from below.
  embedder_.Set("close but new", Axis(1, 2, 0.45f));  // cos = 0.912
  llm_.Enqueue(ScriptedCompletions::Text(nlohmann::json::array({Item("close but new")}).dump()));
  Turn(Make(&embedder_));
  EXPECT_THAT(Contents(), UnorderedElementsAreArray({"already known", "close but new"}));
}

TEST_F(ExtractorPgTest, FailingEmbedderStoresWithoutEmbeddingOrDuplicateCheck) {
  embedder_.fail = true;
  llm_.Enqueue(ScriptedCompletions::Text(nlohmann::json::array({Item("a"), Item("b")}).dump()));
  Turn(Make(&embedder_));
  const std::vector<Memory> all = All();
  ASSERT_EQ(all.size(), 2u);
  for (const Memory& m : all) EXPECT_THAT(m.embedding, IsEmpty());
  // An empty embedding leaves nothing to compare, so the store is not even asked.
  EXPECT_EQ(store_->find_similar_calls, 0);
}

TEST_F(ExtractorPgTest, ToolOutputAnswerRaisesTheBarForFacts) {
  // A tool-output answer demands 0.85 of facts: 0.84 is dropped and 0.85 kept. The preference is
  // exempt and needs only the usual 0.6.
  llm_.Enqueue(ScriptedCompletions::Text(
      nlohmann::json::array({Item("fact low", "fact", 0.84), Item("fact high", "fact", 0.85), Item("pref", "preference", 0.7)})
          .dump()));
  // The wording matters: LooksLikeToolOutput has to recognize it, or the 0.84 fact would be stored
  // as well.
  Turn(Make(nullptr), "Here is the Output: nothing much");
  EXPECT_THAT(Contents(), UnorderedElementsAreArray({"fact high", "pref"}));
}

TEST_F(ExtractorPgTest, FailuresStoreNothingAndAFailedCreateDoesNotCount) {
  const Extractor x = Make(nullptr);
  // Three ways to fail before the storing loop: the call itself, a reply without brackets, and a
  // confidence given as a string, which rejects the whole reply.
  llm_.Enqueue(ScriptedCompletions::Failure("provider down"));
  Turn(x);
  llm_.Enqueue(ScriptedCompletions::Text("I found nothing worth keeping."));
  Turn(x);
  llm_.Enqueue(ScriptedCompletions::Text(R"([{"content": "x", "confidence": "0.9"}])"));
  Turn(x);
  EXPECT_THAT(All(), IsEmpty());
  // Each of these turns did reach the model, so the empty store is not due to requests that were
  // never sent.
  EXPECT_EQ(llm_.requests().size(), 3u);

  store_->fail_create = true;
  nlohmann::json six = nlohmann::json::array();
  // One item more than the cap: if attempts were counted in place of successes, the loop would
  // stop after five.
  for (int i = 0; i < 6; ++i) six.push_back(Item("m" + std::to_string(i)));
  llm_.Enqueue(ScriptedCompletions::Text(six.dump()));
  Turn(x);
  EXPECT_EQ(store_->creates, 6);  // none stored, so the cap of five is never reached
}

TEST_F(ExtractorPgTest, AFailedDuplicateCheckStoresNothing) {
  store_->fail_find_similar = true;
  llm_.Enqueue(ScriptedCompletions::Text(nlohmann::json::array({Item("The user deploys on Fridays")}).dump()));
  Turn(Make(&embedder_));
  // The check ran once and failed, and the item was dropped, unlike after a failed embedding,
  // where it is stored unchecked.
  EXPECT_EQ(store_->find_similar_calls, 1);
  EXPECT_THAT(All(), IsEmpty());
}

TEST_F(ExtractorPgTest, WithoutAStoreSendsNothing) {
  // The other collaborators are present, so the missing store alone has to prevent the request.
  Extractor x(&llm_, nullptr, &embedder_, redactor_.get(), Config{});
  x.ExtractFromTurn(ctx_, "s", "r", "u", "a");
  EXPECT_THAT(llm_.requests(), IsEmpty());
}

}  // namespace
}  // namespace ostrel::memory::extraction
