/*
 * Runs the Brave client over real HTTP against FakeBrave, a local server that hands out queued
 * replies first and a stock answer when none is queued. The fixture shares that server, a
 * hand-moved clock and a log sink among the clients a test makes, while each client keeps its own
 * health and endpoint choice. Tests queue replies, search, then compare the requests the fake saw,
 * the returned value, the health and the log lines. Because the stock answer succeeds, an
 * unexpected extra attempt shows up as a success where a failure was expected.
 */
#include "server/search/engine/brave.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include <mutex>

#include "server/search/engine/capture_sink_test.h"
#include "testing/fake_clock.h"
#include "testing/fakes/brave/fake_brave.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/tcp_proxy.h"

namespace ostrel::search::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeBrave;
using testing::IsOk;

// Given to both the fake and the clients, and distinctive enough for KeyNeverShows to look for it
// in errors and log lines.
constexpr char kKey[] = "brave-secret-key-42";

class BraveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(fake_.Start(), IsOk());
    sink_ = std::make_shared<CaptureSink>();
    log::SetSink(sink_);
    // Debug level lets the sink see every line a client logs. The level outlives the test, which
    // is why TearDown puts it back.
    log::SetMinLevel(log::Level::kDebug);
  }
  void TearDown() override { log::SetMinLevel(log::Level::kInfo); }

  // Each call gives a client with fresh health that starts at the LLM-context endpoint, while the
  // fake and its request list carry on. The 1 ms wait unit keeps retries quick. The client holds a
  // pointer to clock_, so it must not outlive the fixture.
  std::unique_ptr<Brave> Make(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    BraveOptions o;
    o.client.base_url = fake_.base_url();
    o.client.wait_unit = std::chrono::milliseconds(1);
    o.client.timeout = timeout;
    o.client.clock = &clock_;
    return std::make_unique<Brave>(kKey, log::Default(), o);
  }

  Context ctx_ = Context::Background();
  // Stands still until a test advances it, so times can be compared for equality and cool-downs
  // pass without waiting.
  testing::FakeClock clock_;
  FakeBrave fake_{{.api_key = kKey}};
  std::shared_ptr<CaptureSink> sink_;
};

// The engines go out through the proxy the environment names, except to
// the hosts it exempts. The host "search.invalid" does not resolve: only a
// proxy can take the request anywhere.
TEST_F(BraveTest, RequestsGoThroughTheEnvironmentsProxy) {
  // Searches from the right because the scheme has a colon too: an address ending in ":4321"
  // yields "4321".
  const std::string fake_port = fake_.base_url().substr(fake_.base_url().rfind(':') + 1);
  // A client talking to a proxy puts the full address in its request line, while a direct request
  // carries only the path. The watched text therefore appears only when the request was sent in
  // the proxy form.
  testing::TcpProxy proxy("127.0.0.1", std::stoi(fake_port), {.watch = "GET http://search.invalid/res/v1/"});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv via("http_proxy", proxy_url.c_str());
  // An exemption already set where the tests run could bypass the proxy, so both spellings are
  // taken out of play.
  testing::ScopedEnv none("no_proxy", nullptr);
  testing::ScopedEnv none_upper("NO_PROXY", nullptr);
  {
    BraveOptions o;
    o.client.base_url = "http://search.invalid";
    o.client.wait_unit = std::chrono::milliseconds(1);
    o.client.clock = &clock_;
    Brave brave(kKey, log::Default(), o);
    (void)brave.Search(ctx_, {.query = "rust", .max_results = 3});  // the fake's answer to the proxy form does not matter
  }
  // At least one, not exactly one: the search may fail and be retried, and each attempt can add to
  // the count.
  EXPECT_GE(proxy.watched(), 1u);

  testing::ScopedEnv exempt("no_proxy", "127.0.0.1");
  const uint64_t before = proxy.watched();
  EXPECT_THAT(Make()->Search(ctx_, {.query = "rust", .max_results = 3}), IsOk());
  EXPECT_EQ(proxy.watched(), before);
}

TEST(BraveParseAgeTest, CountsBackFromNowAndRefusesWhatTheClockCannotHold) {
  using std::chrono::days;
  using std::chrono::hours;
  // A fixed noon keeps the expected dates independent of the day the test runs, and the half day
  // shows that the time of day survives the count back.
  const std::chrono::sys_days day = std::chrono::year(2026) / 3 / 1;
  const TimePoint now = day + hours(12);
  // The limits are approached from both sides. 250 years of 365 days fit in 64-bit nanoseconds,
  // 300 do not, yet 300 years back from 2026 is 1726 and still valid. 400 years back falls before
  // 1678, and -300 years lands after 2262. The largest hour count fits an integer but not the
  // clock; the twenty nines fit neither.
  const struct {
    const char* age;
    std::optional<TimePoint> want;
  } cases[] = {
      {"3 hours ago", now - hours(3)},
      {"  2 Days ago ", now - hours(48)},
      {"1 week", now - hours(24 * 7)},
      {"5 months ago", now - hours(24 * 150)},
      {"10 years ago", now - hours(24 * 3650)},
      {"-2 days", now + hours(48)},
      {"250 years ago", now - hours(24 * 365 * 250)},
      // Whole nanoseconds of 300 years overflow; the date, in 1726, does not.
      {"300 years ago", TimePoint(day - days(365 * 300)) + hours(12)},
      {"400 years ago", std::nullopt},
      {"-300 years", std::nullopt},
      {"9223372036854775807 hours ago", std::nullopt},
      {"99999999999999999999 days ago", std::nullopt},
      {"3hours ago", std::nullopt},
      {"a day ago", std::nullopt},
      {"3 fortnights ago", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Brave::ParseAge(c.age, now), c.want) << c.age;
  }
}

// A member of another type than the answer's documented one is a changed
// format: the search fails instead of showing empty titles and links.
TEST_F(BraveTest, WrongTypedMembersFailTheSearch) {
  struct Case {
    const char* name;
    std::string recency;  // "": the LLM context endpoint; else web search
    std::string body;
    std::string error;    // "": succeeds
  };
  // An empty recency exercises the LLM-context reader and "week" the web reader. Null counts as an
  // absent value and succeeds. The deep arrays sit in "snippets", a member the client does not
  // read, so their row can fail only through the depth limit of the parser.
  const Case cases[] = {
      {"title a number", "", R"({"results": [{"title": 5, "url": "https://a.example"}]})",
       "parse response: \"title\" is not a string"},
      {"results an object", "", R"({"results": {"title": "x"}})", "parse response: \"results\" is not an array"},
      {"result a string", "", R"({"results": ["x"]})", "parse response: an element of \"results\" is not an object"},
      {"age a number", "", R"({"results": [{"title": "t", "url": "https://a.example", "age": 3}]})",
       "parse response: \"age\" is not a string"},
      {"null is no value", "", R"({"summary": null, "results": [{"title": null, "url": "https://a.example"}]})", ""},
      {"web not an object", "week", R"({"web": []})", "parse response: \"web\" is not an object"},
      {"meta_url a string", "week",
       R"({"web": {"results": [{"title": "t", "url": "https://a.example", "meta_url": "a.example"}]}})",
       "parse response: \"meta_url\" is not an object"},
      {"results nested 200,000 levels (arrays)", "", R"({"results": [{"title": "t", "snippets": )" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}]}",
       "parse response: JSON nested deeper than 256 levels"},
      {"web nested 200,000 levels (objects)", "week", R"({"web": )" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}",
       "parse response: JSON nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is enough because a parse failure is not retried. A second attempt would get the
    // stock answer and the search would wrongly succeed.
    fake_.Enqueue({.status = 200, .body = c.body});
    auto got = Make()->Search(ctx_, {.query = "q", .recency = c.recency});
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST_F(BraveTest, LLMContextRequestAndAnswer) {
  auto brave = Make();
  auto got = brave->Search(ctx_, {.query = "rust async", .max_results = 0, .language = "en",
                                  .country = "DE", .domain_filter = {"a.com", "b.org"},
                                  .domain_exclude = {"c.net"}});
  ASSERT_THAT(got, IsOk());
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/res/v1/llm/context");
  // The whole map is compared, so an unexpected extra parameter fails as well. The requested 0
  // results turn into a count of 10.
  EXPECT_EQ(reqs[0].params, (std::map<std::string, std::string>{
                                {"q", "rust async (site:a.com OR site:b.org) -site:c.net"},
                                {"count", "10"}, {"search_lang", "en"}, {"country", "DE"}}));
  EXPECT_EQ(reqs[0].headers.at("X-Subscription-Token"), kKey);
  EXPECT_EQ(reqs[0].headers.at("Accept"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("User-Agent"), "Ostrel/1.0");

  EXPECT_EQ(got->engine, "brave");
  EXPECT_EQ(got->query, "rust async");
  EXPECT_EQ(got->summary, "Stock summary.");
  ASSERT_EQ(got->results.size(), 2u);
  EXPECT_EQ(got->results[0].domain, "Docs.Example.org");
  // 0.87 cannot come from the rank rule, which moves in steps of 0.05, so it must be the relevance
  // in the answer. 0.95 is what that rule gives index 1.
  EXPECT_DOUBLE_EQ(got->results[0].score, 0.87);
  EXPECT_DOUBLE_EQ(got->results[1].score, 0.95);
  EXPECT_EQ(got->results[0].content, "full one");
  // The age is three days, counted from the fake clock; since it has not moved, exact equality
  // holds.
  EXPECT_EQ(got->results[0].published_at, clock_.Now() - std::chrono::hours(72));
  EXPECT_EQ(got->results[1].published_at, std::nullopt);
  EXPECT_EQ(got->results[1].source, "brave");
  EXPECT_EQ(got->citations[1], (Citation{.index = 2, .url = "https://b.example.com/", .title = "Second"}));
  EXPECT_EQ(got->usage, (SearchUsage{.search_calls = 1, .est_cost_usd = 0.005}));
  EXPECT_EQ(brave->Health(ctx_).requests_today, 1);
  EXPECT_TRUE(brave->Capabilities().supports_full_content);
}

TEST_F(BraveTest, RecencyAndCountGoToTheWebEndpoint) {
  auto brave = Make();
  struct Case {
    std::string recency;
    int max;
    std::string freshness, count;
  };
  // The rows also cover the count: 7 passes through, 50 is cut to 20, -1 becomes 10, and 20 is the
  // cap itself. "any" has no filter of its own, yet any recency that is not empty selects the web
  // endpoint.
  const Case cases[] = {{"week", 7, "pw", "7"}, {"hour", 50, "pd", "20"}, {"any", -1, "", "10"},
                        {"month", 20, "pm", "20"}};
  // One client serves all the rows, so the check after the loop can show that web searches by
  // recency did not switch off its LLM-context mode.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.recency);
    auto got = brave->Search(ctx_, {.query = "q", .max_results = c.max, .recency = c.recency});
    ASSERT_THAT(got, IsOk());
    const auto req = fake_.requests().back();
    EXPECT_EQ(req.path, "/res/v1/web/search");
    EXPECT_EQ(req.params, (std::map<std::string, std::string>{
                              {"q", "q"}, {"count", c.count}, {"text_decorations", "false"},
                              {"freshness", c.freshness}}));
    ASSERT_EQ(got->results.size(), 2u);
    EXPECT_EQ(got->results[0].domain, "www.one.com");  // meta_url wins
    EXPECT_EQ(got->results[1].domain, "two.org");     // from the address
    EXPECT_DOUBLE_EQ(got->results[1].score, 0.95);
    EXPECT_EQ(got->results[0].snippet, "d1");
    EXPECT_EQ(got->results[0].published_at, clock_.Now() - std::chrono::hours(24 * 14));
    EXPECT_EQ(got->results[1].published_at, std::nullopt);
    EXPECT_EQ(got->summary, "");
  }
  // The client stays in LLM-context mode for requests without recency.
  ASSERT_THAT(brave->Search(ctx_, {.query = "q"}), IsOk());
  EXPECT_EQ(fake_.requests().back().path, "/res/v1/llm/context");
}

TEST_F(BraveTest, NotInPlanFallsBackForGood) {
  auto brave = Make();
  // Answers only the first request; the web request that follows gets the stock answer.
  fake_.Enqueue(FakeBrave::NotInPlan());
  auto got = brave->Search(ctx_, {.query = "q"});
  ASSERT_THAT(got, IsOk());
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/res/v1/llm/context");
  EXPECT_EQ(reqs[1].path, "/res/v1/web/search");
  EXPECT_FALSE(brave->Capabilities().supports_full_content);
  // The refusal that led to the fallback is not held against the engine, as Search records only
  // the final outcome.
  EXPECT_EQ(brave->Health(ctx_).error_count, 0);
  EXPECT_THAT(sink_->Lines(), ::testing::Contains(HasSubstr("LLM Context not available, falling back to Web Search")));
  ASSERT_THAT(brave->Search(ctx_, {.query = "q"}), IsOk());
  EXPECT_EQ(fake_.requests().back().path, "/res/v1/web/search");
  // The same answer from the web endpoint is a failure of its own kind.
  fake_.Enqueue(FakeBrave::NotInPlan());
  // The client already starts at the web endpoint, so there is nothing left to fall back to. The
  // single queued reply also shows that this error is not retried.
  auto failed = brave->Search(ctx_, {.query = "q"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kErrFeatureNotInPlan));
  EXPECT_EQ(failed.error().message(),
            "search engine feature not in subscription: The option is not in your plan.");
}

TEST_F(BraveTest, StatusMappingAndRetries) {
  struct Case {
    std::string name;
    std::vector<FakeBrave::Reply> replies;
    size_t attempts;
    // Null when the kind is not checked; an empty text below means the search must succeed.
    const Sentinel* kind;
    std::string text;
    int error_count;
  };
  // Server errors and the 418 use up three attempts, while 401, 429, 400 and an unreadable 200
  // stop after one. A 400 is reported to the caller but leaves the error count at 0. In "500 then
  // success" only the first reply is queued, and the stock answer serves the second attempt.
  const Case cases[] = {
      {"three 500s", {FakeBrave::ErrorReply(500, "", ""), FakeBrave::ErrorReply(500, "", ""),
                      FakeBrave::ErrorReply(500, "", "")},
       3, &kErrEngineUnavailable, "search engine unavailable: status 500", 1},
      {"500 then success", {FakeBrave::ErrorReply(500, "", "")}, 2, nullptr, "", 0},
      {"401", {{.status = 401, .body = "{}"}}, 1, &kErrAuthFailed, "search engine authentication failed", 1},
      {"429", {{.status = 429, .body = "{}"}}, 1, &kErrRateLimited, "search engine rate limited", 1},
      {"400 with message", {{.status = 400, .body = R"({"error":{"code":"X"},"message":"bad q"})"}}, 1,
       &kErrEngineUnavailable, "search engine unavailable: bad q", 0},
      {"400 top-level detail", {{.status = 400, .body = R"({"detail":"top"})"}}, 1,
       &kErrEngineUnavailable, "search engine unavailable: top", 0},
      {"400 undecodable", {{.status = 400, .body = "<html>"}}, 1, &kErrEngineUnavailable,
       "search engine unavailable: bad request", 0},
      {"503 bare kind", {{.status = 503, .body = ""}, {.status = 503, .body = ""}, {.status = 503, .body = ""}},
       3, &kErrEngineUnavailable, "search engine unavailable", 1},
      {"418 with detail", {FakeBrave::ErrorReply(418, "", "teapot"), FakeBrave::ErrorReply(418, "", "teapot"),
                           FakeBrave::ErrorReply(418, "", "teapot")},
       3, &kErrEngineUnavailable, "search engine unavailable: teapot", 1},
      {"cut body", {{.status = 200, .body = "{\"results\": ["}}, 1, nullptr, "parse response", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto brave = Make();
    // The fake's request list grows across the cases, so attempts are counted from here. The
    // client is new in each case, so error_count starts from zero.
    const size_t before = fake_.requests().size();
    for (const auto& r : c.replies) fake_.Enqueue(r);
    auto got = brave->Search(ctx_, {.query = "q"});
    EXPECT_EQ(fake_.requests().size() - before, c.attempts);
    const EngineHealth h = brave->Health(ctx_);
    EXPECT_EQ(h.error_count, c.error_count);
    // A single failed search, even one of three attempts, does not mark the engine unhealthy;
    // HealthMarksAndCoolDown shows three failed searches doing so.
    EXPECT_TRUE(h.healthy);
    if (c.text.empty()) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    ASSERT_FALSE(got);
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.kind));
    }
    EXPECT_THAT(got.error().message(), HasSubstr(c.text));
    // Where a kind is given the message must match in full. The cut body has none, since its text
    // ends in details from the JSON parser.
    if (c.kind != nullptr) {
      EXPECT_EQ(got.error().message(), c.text);
    }
    if (c.name == "429") {
      EXPECT_TRUE(h.rate_limited);
      EXPECT_EQ(h.rate_limited_at, clock_.Now());
    }
    if (c.error_count == 0) {
      EXPECT_EQ(h.last_error, "");
    }
  }
}

TEST_F(BraveTest, BodyReadIsBounded) {
  BraveOptions o;
  o.client.base_url = fake_.base_url();
  // The stock answer is cut off at 64 bytes and becomes incomplete JSON, so the limit shows up as
  // a parse error, counted like other failures.
  o.client.max_body_bytes = 64;
  auto brave = std::make_unique<Brave>(kKey, log::Default(), o);
  auto got = brave->Search(ctx_, {.query = "q"});  // the stock answer is longer than 64 bytes
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("parse response"));
  EXPECT_EQ(brave->Health(ctx_).error_count, 1);
}

TEST_F(BraveTest, HealthMarksAndCoolDown) {
  auto brave = Make();
  const EngineHealth fresh = brave->Health(ctx_);
  EXPECT_TRUE(fresh.healthy);
  EXPECT_EQ(fresh.last_check, clock_.Now());
  EXPECT_EQ(fresh.requests_today, 0);
  EXPECT_EQ(fresh.cost_today, 0);

  EXPECT_EQ(brave->Search(ctx_, {.query = ""}).error().message(), "search query is empty");
  EXPECT_TRUE(fake_.requests().empty());
  // The whole record is equal, last_check included, which works because the clock has not moved.
  EXPECT_EQ(brave->Health(ctx_), fresh);

  // A 401 is not retried, so each search takes exactly one reply and adds one error. The third
  // failure in a row marks the engine unhealthy.
  for (int i = 0; i < 3; ++i) {
    fake_.Enqueue({.status = 401, .body = "{}"});
    EXPECT_FALSE(brave->Search(ctx_, {.query = "q"}));
  }
  EXPECT_FALSE(brave->Health(ctx_).healthy);
  EXPECT_EQ(brave->Health(ctx_).error_count, 3);
  // Checks both sides of the 60-second cool-down: still unusable at 59, usable again at 60.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(brave->Health(ctx_).Usable());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(brave->Health(ctx_).Usable());
  // The probe fails: marked again, from now.
  fake_.Enqueue({.status = 401, .body = "{}"});
  // One more failure is enough here, unlike the three at the start, because no success has cleared
  // the mark.
  EXPECT_FALSE(brave->Search(ctx_, {.query = "q"}));
  EXPECT_FALSE(brave->Health(ctx_).Usable());
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_THAT(brave->Search(ctx_, {.query = "q"}), IsOk());
  const EngineHealth ok = brave->Health(ctx_);
  EXPECT_TRUE(ok.healthy);
  EXPECT_EQ(ok.error_count, 0);
  EXPECT_EQ(ok.last_error, "");

  // A 429 is lifted the same way, and cleared by the next success.
  fake_.Enqueue({.status = 429, .body = "{}"});
  EXPECT_FALSE(brave->Search(ctx_, {.query = "q"}));
  // A single 429 makes the engine unusable at once, where a 401 took three.
  EXPECT_FALSE(brave->Health(ctx_).Usable());
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(brave->Health(ctx_).Usable());
  ASSERT_THAT(brave->Search(ctx_, {.query = "q"}), IsOk());
  EXPECT_FALSE(brave->Health(ctx_).rate_limited);
  EXPECT_EQ(brave->Health(ctx_).rate_limited_at, std::nullopt);
}

TEST_F(BraveTest, TransportErrors) {
  // A closed port: refused three times.
  int port = 0;
  {
    // Borrows a port the system has just handed out. The server is gone at the end of the block,
    // so connections to that port are refused.
    testing::HttpServer closed;
    ASSERT_THAT(closed.Start(), IsOk());
    port = closed.port();
  }
  BraveOptions o;
  o.client.base_url = "http://127.0.0.1:" + std::to_string(port);
  o.client.wait_unit = std::chrono::milliseconds(1);
  Brave refused(kKey, log::Default(), o);
  auto got = refused.Search(ctx_, {.query = "q"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("execute request"));
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
  EXPECT_EQ(refused.Health(ctx_).error_count, 1);
  int warnings = 0;
  // The sink is new for this test, so the lines come from this one search: three retry messages,
  // yet one error in the health record.
  for (const auto& l : sink_->Lines()) warnings += l.starts_with("retrying LLM context request") ? 1 : 0;
  EXPECT_EQ(warnings, 3);

  // A server that never answers: the time limit.
  testing::HttpServer stalled;
  // Holds the request far longer than the 100 ms limit set below, so the client must give up
  // first. The 30 s bound keeps the handler from waiting forever.
  stalled.server().Get("/res/v1/llm/context", [&](const httplib::Request&, httplib::Response& res) {
    stalled.WaitForStop(std::chrono::seconds(30));
    res.status = 200;
  });
  ASSERT_THAT(stalled.Start(), IsOk());
  // refused took its own copy of the options, so changing o here affects only the next client.
  o.client.base_url = stalled.Url();
  o.client.timeout = std::chrono::milliseconds(100);
  Brave slow(kKey, log::Default(), o);
  got = slow.Search(ctx_, {.query = "q"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("timeout"));

  // A cancelled context ends the search with its own error, recorded.
  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  // Cancelled before the search starts. The fake would have answered with success, so the error
  // can only come from the context.
  got = Make()->Search(cctx, {.query = "q"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  stalled.Stop();
}

TEST_F(BraveTest, KeyNeverShows) {
  // The provider echoes the key in every failure it can.
  const std::string echo = std::string("token ") + kKey + " rejected";
  // The key is placed wherever the client picks up provider text: the message, the nested detail,
  // the plan error and bodies that are not JSON.
  const std::vector<FakeBrave::Reply> replies = {
      {.status = 400, .body = "{\"message\":\"" + echo + "\"}"},
      {.status = 500, .body = "{\"error\":{\"detail\":\"" + echo + "\"}}"},
      {.status = 403, .body = "{\"error\":{\"code\":\"OPTION_NOT_IN_PLAN\",\"detail\":\"" + echo + "\"}}"},
      {.status = 401, .body = echo},
      {.status = 200, .body = echo},
  };
  auto brave = Make();
  for (const auto& r : replies) {
    // Three copies, because a status such as 500 is tried three times; with fewer, the stock
    // answer would end the search in success.
    for (int i = 0; i < 3; ++i) fake_.Enqueue(r);
    // The recency sends the search straight to the web endpoint, where a plan error is final and
    // does not start a fallback.
    auto got = brave->Search(ctx_, {.query = "q", .recency = "day"});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), Not(HasSubstr(kKey)));
    EXPECT_THAT(brave->Health(ctx_).last_error, Not(HasSubstr(kKey)));
  }
  for (const auto& l : sink_->Lines()) EXPECT_THAT(l, Not(HasSubstr(kKey)));
  // The mask must appear at least once, which proves that text containing the key was logged and
  // that the check above did not pass on silence.
  EXPECT_THAT(sink_->Lines(), ::testing::Contains(HasSubstr("••••")));
}

}  // namespace
}  // namespace ostrel::search::engine
