/*
 * Runs the Perplexity engine against a fake provider and checks the request bodies it sends, the
 * response it builds, and how failures appear in errors, health and logs. The fixture supplies the
 * server, a fake clock and short retry waits. Replies are queued before a search; without one the
 * fake gives a stock answer. Health counts stay with an engine object, so the failure cases make a
 * new one each, while the fake's request list grows through a whole test and is compared by
 * difference.
 */
#include "server/search/engine/perplexity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include <nlohmann/json.hpp>

#include "server/search/engine/capture_sink_test.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"
#include "testing/fakes/perplexity/fake_perplexity.h"
#include "testing/matchers.h"

namespace ostrel::search::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakePerplexity;
using testing::IsOk;
using json = nlohmann::json;

// Shared by the engine and the fake, and the text that must not turn up in errors, health or log
// lines.
constexpr char kPerplexityKey[] = "pplx-secret-key-7";

class PerplexityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(fake_.Start(), IsOk()); }
  // Starts from the engine's defaults, so its timeout and body limit stay in force. The base URL
  // leads to the fake, and the 1 ms wait unit keeps the cases with three attempts quick.
  std::unique_ptr<Perplexity> Make() {
    ClientOptions o = DefaultPerplexityOptions();
    o.base_url = fake_.base_url();
    o.wait_unit = std::chrono::milliseconds(1);
    o.clock = &clock_;
    return std::make_unique<Perplexity>(kPerplexityKey, log::Default(), o);
  }
  Context ctx_ = Context::Background();
  testing::FakeClock clock_;
  FakePerplexity fake_{{.api_key = kPerplexityKey}};
};

// Each body is valid in HTTP terms and fails only when its JSON is read. In the last one the deep
// value sits in "extra", a member the engine never looks at, so the nesting limit holds for the
// whole answer.
TEST_F(PerplexityTest, WrongTypedMembersFailTheSearch) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"content a list", R"({"choices": [{"message": {"content": ["x"]}}]})", "parse response: \"content\" is not a string"},
      {"citation a number", R"({"citations": [1]})", "parse response: an element of \"citations\" is not a string"},
      {"fractional token count", R"({"usage": {"prompt_tokens": 1.5}})",
       "parse response: \"prompt_tokens\" is not a token count"},
      {"search result url an object", R"({"search_results": [{"title": "t", "url": {}}]})",
       "parse response: \"url\" is not a string"},
      {"nested 200,000 levels", R"({"choices": [], "extra": )" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}",
       "parse response: JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is enough, as these errors are not retried; a second attempt would get the stock
    // answer and succeed.
    fake_.Enqueue({.status = 200, .body = c.body});
    auto got = Make()->Search(ctx_, {.query = "q"});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.error));
  }
}

// The three searches cover high, default and low depth; the first also sets recency and both
// domain lists.
TEST_F(PerplexityTest, RequestBodies) {
  auto p = Make();
  ASSERT_THAT(p->Search(ctx_, {.query = "q1", .recency = "week", .search_depth = "high",
                               .domain_filter = {"a"}, .domain_exclude = {"c"}}),
              IsOk());
  ASSERT_THAT(p->Search(ctx_, {.query = "q2", .recency = "any"}), IsOk());
  ASSERT_THAT(p->Search(ctx_, {.query = "q3", .search_depth = "low"}), IsOk());
  // Taken once after all three searches, so the index is the order of sending; the size check
  // guards the indexing below.
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.at("Authorization"), std::string("Bearer ") + kPerplexityKey);
  EXPECT_EQ(reqs[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("User-Agent"), "Ostrel/1.0");
  const std::string sys =
      "You are a helpful search assistant. Provide accurate, well-cited answers based on current "
      "web information. Be concise but comprehensive.";
  // Compares the text and not parsed JSON, which also pins the order of the members and the merged
  // domain list with its "-c".
  EXPECT_EQ(reqs[0].body,
            R"({"model":"sonar-pro","messages":[{"role":"system","content":")" + sys +
                R"("},{"role":"user","content":"q1"}],"max_tokens":2048,"temperature":0.1,)"
                R"("web_search_options":{"search_recency_filter":"week","search_domain_filter":["a","-c"]}})");
  const json second = json::parse(reqs[1].body);
  EXPECT_EQ(second["model"], "sonar");
  EXPECT_EQ(second["max_tokens"], 1024);
  // Recency "any" adds no filter, and the options are still sent as an empty object.
  EXPECT_EQ(second["web_search_options"], json::object());
  EXPECT_EQ(json::parse(reqs[2].body)["max_tokens"], 512);
}

// High depth matters for the price: it selects "sonar-pro", at 3 dollars per million tokens in and
// 15 out.
TEST_F(PerplexityTest, AnswerAndCost) {
  auto p = Make();
  auto got = p->Search(ctx_, {.query = "q", .search_depth = "high"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->engine, "perplexity");
  EXPECT_EQ(got->summary, "Stock answer [1].");
  ASSERT_EQ(got->results.size(), 3u);
  EXPECT_EQ(got->results[1], (SearchResult{.title = "B two", .url = "https://b.com/2", .snippet = "sb",
                                           .score = 1.0, .domain = "b.com", .source = "perplexity"}));
  // The citations keep the provider's order and are numbered from 1. The second has no result with
  // its URL, so it stays without a title; the third finds "B two" although its position in the two
  // lists differs.
  EXPECT_EQ(got->citations, (std::vector<Citation>{{.index = 1, .url = "https://a.com/1", .title = "A one"},
                                                   {.index = 2, .url = "https://none.org/"},
                                                   {.index = 3, .url = "https://b.com/2", .title = "B two"}}));
  EXPECT_EQ(got->usage.input_tokens, 1200);
  EXPECT_EQ(got->usage.output_tokens, 300);
  EXPECT_EQ(got->usage.search_calls, 1);
  // 1200 * 3 / 1,000,000 + 300 * 15 / 1,000,000 = 0.0036 + 0.0045; the tolerance absorbs
  // floating-point rounding.
  EXPECT_NEAR(got->usage.est_cost_usd, 0.0081, 1e-12);

  // Choices, usage, title and snippet are all absent here. None of them is required: the summary
  // is empty and the cost is 0.
  fake_.Enqueue({.status = 200, .body = R"({"search_results":[{"url":"https://x.com"}],"citations":["https://x.com"]})"});
  got = p->Search(ctx_, {.query = "q"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->summary, "");
  EXPECT_EQ(got->results.size(), 1u);
  EXPECT_EQ(got->citations.size(), 1u);
  EXPECT_DOUBLE_EQ(got->usage.est_cost_usd, 0);
}

TEST_F(PerplexityTest, Failures) {
  struct Case {
    std::string name;
    FakePerplexity::Reply reply;
    // Replies to queue and requests to expect; with fewer replies a retry would meet the stock
    // success.
    size_t attempts;
    std::string text;
    // One failed search adds at most 1, even after three attempts.
    int error_count;
  };
  // A 403 is tried three times and reported as unavailable, while a 401 ends after one attempt as
  // an authentication failure. A 400 isn't repeated and isn't counted against the provider.
  const Case cases[] = {
      {"403 with message", FakePerplexity::ErrorReply(403, "forbidden region"), 3,
       "search engine unavailable: forbidden region", 1},
      {"400 with message", FakePerplexity::ErrorReply(400, "bad model"), 1,
       "search engine unavailable: bad model", 0},
      {"400 without record", {.status = 400, .body = "oops"}, 1,
       "search engine unavailable: bad request - oops", 0},
      {"500 bare", {.status = 500, .body = "{}"}, 3, "search engine unavailable: status 500", 1},
      {"401", {.status = 401, .body = "{}"}, 1, "search engine authentication failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine, so that error_count shows this case alone.
    auto p = Make();
    // The fake keeps the requests of earlier cases, so only the difference belongs to this one.
    const size_t before = fake_.requests().size();
    for (size_t i = 0; i < c.attempts; ++i) fake_.Enqueue(c.reply);
    auto got = p->Search(ctx_, {.query = "q"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(fake_.requests().size() - before, c.attempts);
    EXPECT_EQ(p->Health(ctx_).error_count, c.error_count);
  }
  // A key the provider echoes back is masked.
  auto p = Make();
  // Not JSON, so the engine puts the whole body into the error text, the path on which an echoed
  // key would show.
  fake_.Enqueue({.status = 400, .body = std::string("key ") + kPerplexityKey});
  auto got = p->Search(ctx_, {.query = "q"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "search engine unavailable: bad request - key ••••");
  // A search given up by its caller is not held against the provider.
  auto [cctx, cancel] = WithCancel(ctx_);
  // Cancelled before the search starts, so the context is already done when the engine decides
  // whether to record the error.
  cancel();
  EXPECT_FALSE(p->Search(cctx, {.query = "q"}));
  // Still 0 after both failures on this engine: the 400 above isn't counted either.
  EXPECT_EQ(p->Health(ctx_).error_count, 0);
}

TEST_F(PerplexityTest, KeyNeverShows) {
  // The provider echoes the key in every failure it can; the bodies are
  // logged at debug level.
  auto sink = std::make_shared<CaptureSink>();
  // Installed with debug level before the searches, so that logged response bodies are captured
  // too.
  log::SetSink(sink);
  log::SetMinLevel(log::Level::kDebug);
  const std::string echo = std::string("token ") + kPerplexityKey + " rejected";
  const std::vector<FakePerplexity::Reply> replies = {
      FakePerplexity::ErrorReply(400, echo), {.status = 400, .body = echo}, FakePerplexity::ErrorReply(403, echo),
      FakePerplexity::ErrorReply(500, echo), {.status = 401, .body = echo}, {.status = 200, .body = echo},
  };
  auto p = Make();
  for (const auto& r : replies) {
    for (int i = 0; i < 3; ++i) fake_.Enqueue(r);
    auto got = p->Search(ctx_, {.query = "q"});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), Not(HasSubstr(kPerplexityKey)));
    // Health keeps the text of the last error beyond the search, so it is checked apart from the
    // returned error.
    EXPECT_THAT(p->Health(ctx_).last_error, Not(HasSubstr(kPerplexityKey)));
  }
  log::SetMinLevel(log::Level::kInfo);
  for (const auto& l : sink->Lines()) EXPECT_THAT(l, Not(HasSubstr(kPerplexityKey)));
  // Proves that masked text did reach the log; without it the loop above would pass on an empty
  // sink.
  EXPECT_THAT(sink->Lines(), ::testing::Contains(HasSubstr("••••")));
}

}  // namespace
}  // namespace ostrel::search::engine
