/*
 * Drives the Google engine against a fake server and checks both ends: the request parameters the
 * server recorded, and the results, errors and health the engine reports. The fixture points the
 * engine at that server, a fake clock and millisecond retry waits. Tests queue replies before a
 * search; with nothing queued the fake gives a stock answer of two results. Recorded requests pile
 * up within a test, so checks take the last one or compare with a count from before the search.
 * Health counts belong to one engine object, which decides where a test makes a new engine and
 * where it keeps one.
 */
#include "server/search/engine/google.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include "server/search/engine/capture_sink_test.h"
#include "testing/fake_clock.h"
#include "testing/fakes/google/fake_google.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace ostrel::search::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeGoogle;
using testing::IsOk;
using Params = std::map<std::string, std::string>;

// Given both to the engine and to the fake server; the masking test looks for this exact text in
// errors, health and log lines.
constexpr char kGoogleKey[] = "google-secret-key-9";

// googletest builds a new fixture for each test, so queued replies and recorded requests don't
// carry over from one test to the next.
class GoogleTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so tz_ has already put UTC into the environment; tzset
  // makes the C library read it again, and local time is then UTC.
  void SetUp() override {
    ::tzset();
    ASSERT_THAT(fake_.Start(), IsOk());
  }
  // Builds a fresh engine, whose health counts start at zero. The clock is passed by pointer, so a
  // test can advance it after the engine is made; the 1 ms wait unit keeps retried cases short.
  std::unique_ptr<Google> Make(std::string cx = "cx1", std::string safe = "off") {
    GoogleOptions o;
    o.client.base_url = fake_.base_url();
    o.client.wait_unit = std::chrono::milliseconds(1);
    o.client.clock = &clock_;
    o.safe_search = std::move(safe);
    return std::make_unique<Google>(kGoogleKey, std::move(cx), log::Default(), o);
  }
  // Declared first, so it is set before the other members are built and destroyed after them.
  testing::ScopedEnv tz_{"TZ", "UTC"};
  Context ctx_ = Context::Background();
  // Ten hours past the default start puts the clock at 10:00, the hour the midnight test counts
  // from.
  testing::FakeClock clock_{testing::FakeClock::kDefaultStart + std::chrono::hours(10)};
  FakeGoogle fake_{{.api_key = kGoogleKey}};
};

// A wrongly typed member that the engine reads fails the whole search with an error naming that
// member; the item is not skipped and the value is not converted.
TEST_F(GoogleTest, WrongTypedMembersFailTheSearch) {
  const struct {
    const char* name;
    std::string body;
    std::string error;  // "": succeeds
  } cases[] = {
      {"link a number", R"({"items": [{"title": "t", "link": 42}]})", "parse response: \"link\" is not a string"},
      {"items an object", R"({"items": {"title": "t"}})", "parse response: \"items\" is not an array"},
      {"spelling a string", R"({"spelling": "rust"})", "parse response: \"spelling\" is not an object"},
      // The page's own metadata is free-form.
      {"odd metatag", R"({"items": [{"title": "t", "link": "https://a.example", "pagemap": {"metatags": [{"datePublished": 7}]}}]})",
       ""},
      // ... but not nested without end: 200,000 levels are refused before they are built.
      {"metatags nested deep (arrays)",
       R"({"items": [{"title": "t", "link": "https://a.example", "pagemap": {"metatags": )" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}}]}",
       "parse response: JSON nested deeper than 256 levels"},
      {"metatags nested deep (objects)",
       R"({"items": [{"title": "t", "link": "https://a.example", "pagemap": {"metatags": )" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}}]}",
       "parse response: JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one reply is queued: if a parse error were retried, the next attempt would get the
    // stock answer and the search would succeed.
    fake_.Enqueue({.status = 200, .body = c.body});
    auto got = Make()->Search(ctx_, {.query = "q"});
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.error));
    }
  }
}

// Compares the whole parameter map, so a parameter too many fails a case just as a missing one
// does.
TEST_F(GoogleTest, QueryParameters) {
  auto g = Make("cx1", "active");
  struct Case {
    std::string name;
    SearchRequest req;
    Params want;  // beyond key, cx and safe
  };
  // There is one siteSearch slot. A single allowed domain takes it with filter "i", a single
  // exclusion with "e"; if both are given, the allowed one keeps the slot and the exclusion moves
  // into the query as "-site:c". Two or more of a kind go into the query text. The result count is
  // capped, so 15 is sent as 10, and "hour" is sent as one day, "d1".
  const Case cases[] = {
      {"defaults", {.query = "q"}, {{"q", "q"}, {"num", "10"}}},
      {"num above", {.query = "q", .max_results = 15}, {{"q", "q"}, {"num", "10"}}},
      {"num kept", {.query = "q", .max_results = 3, .language = "de", .country = "AT"},
       {{"q", "q"}, {"num", "3"}, {"lr", "lang_de"}, {"gl", "AT"}}},
      {"hour", {.query = "q", .recency = "hour"}, {{"q", "q"}, {"num", "10"}, {"dateRestrict", "d1"}}},
      {"week", {.query = "q", .recency = "week"}, {{"q", "q"}, {"num", "10"}, {"dateRestrict", "w1"}}},
      {"any", {.query = "q", .recency = "any"}, {{"q", "q"}, {"num", "10"}}},
      {"one domain", {.query = "q", .domain_filter = {"a"}},
       {{"q", "q"}, {"num", "10"}, {"siteSearch", "a"}, {"siteSearchFilter", "i"}}},
      {"two domains", {.query = "q", .domain_filter = {"a", "b"}},
       {{"q", "q (site:a OR site:b)"}, {"num", "10"}}},
      {"one exclusion", {.query = "q", .domain_exclude = {"c"}},
       {{"q", "q"}, {"num", "10"}, {"siteSearch", "c"}, {"siteSearchFilter", "e"}}},
      {"one of each", {.query = "q", .domain_filter = {"a"}, .domain_exclude = {"c"}},
       {{"q", "q -site:c"}, {"num", "10"}, {"siteSearch", "a"}, {"siteSearchFilter", "i"}}},
      {"two exclusions", {.query = "q", .domain_exclude = {"c", "d"}},
       {{"q", "q -site:c -site:d"}, {"num", "10"}}},
  };
  // One engine serves all the cases, as the parameters depend only on the request and the options.
  // Each search appends one recorded request, and back() is the one just sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(g->Search(ctx_, c.req), IsOk());
    Params want = c.want;
    want["key"] = kGoogleKey;
    want["cx"] = "cx1";
    want["safe"] = "active";
    EXPECT_EQ(fake_.requests().back().params, want);
  }
  EXPECT_EQ(fake_.requests().back().headers.at("Accept"), "application/json");
  EXPECT_EQ(fake_.requests().back().headers.at("User-Agent"), "Ostrel/1.0");
  // "strict" is not one of the two accepted values, so the engine keeps "off" instead of passing
  // it on or failing.
  ASSERT_THAT(Make("cx1", "strict")->Search(ctx_, {.query = "q"}), IsOk());
  EXPECT_EQ(fake_.requests().back().params.at("safe"), "off");
}

// Covers the way from the provider's JSON to the search response, first with the stock answer,
// then with queued bodies for a spelling correction and for dates.
TEST_F(GoogleTest, Conversion) {
  auto got = Make()->Search(ctx_, {.query = "q"});
  ASSERT_THAT(got, IsOk());
  // ASSERT stops the test here if the size is wrong, so the indexing below can't run past the end.
  ASSERT_EQ(got->results.size(), 2u);
  EXPECT_EQ(got->results[0].title, "Tom & Jerry");
  EXPECT_EQ(got->results[0].snippet, "A show about cats");
  EXPECT_EQ(got->results[0].domain, "one.com");
  EXPECT_EQ(got->results[0].published_at,
            std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10));
  // The second result scores 0.95, so the score reflects the position in the list.
  EXPECT_DOUBLE_EQ(got->results[1].score, 0.95);
  EXPECT_EQ(got->results[1].published_at, std::nullopt);
  EXPECT_EQ(got->citations[0], (Citation{.index = 1, .url = "https://one.com/a", .title = "Tom & Jerry"}));
  EXPECT_EQ(got->summary, "");
  EXPECT_EQ(got->usage, (SearchUsage{.search_calls = 1, .est_cost_usd = 0.005}));

  // An answer without items is still a success: the results are empty and the corrected query
  // becomes the summary.
  fake_.Enqueue({.body = R"({"spelling":{"correctedQuery":"rust async"}})"});
  got = Make()->Search(ctx_, {.query = "rust asink"});
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->results.empty());
  EXPECT_EQ(got->summary, "Did you mean: rust async");

  // One pass turns "&amp;lt;" into "&lt;" and stops there; a second pass would make it "<" and
  // change text the provider had escaped on purpose. The trailing blank goes in the trim.
  EXPECT_EQ(Google::CleanHTMLEntities("&amp;lt; &quot;x&#39; "), "&lt; \"x'");

  // A date the clock can't hold is no date; the next key is tried.
  fake_.Enqueue({.body = R"({"items":[{"link":"https://three.net/","pagemap":{"metatags":[)"
                         R"({"article:published_time":"4048-03-01T12:00:00Z","datePublished":"2024-05-01T10:00:00+02:00"}]}},)"
                         R"({"link":"https://four.net/","pagemap":{"metatags":[{"og:updated_time":"99999-01-01T00:00:00Z"}]}}]})"});
  got = Make()->Search(ctx_, {.query = "q"});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->results.size(), 2u);
  // The offset is applied: 10:00 at +02:00 is 08:00 UTC. The year 4048 in the first key was passed
  // over in favour of datePublished.
  EXPECT_EQ(got->results[0].published_at,
            std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8));
  // The only date of this item is out of range, so the result is kept without one.
  EXPECT_EQ(got->results[1].published_at, std::nullopt);
}

// Pins how status and error record together choose the error kind, the number of attempts and what
// health remembers.
TEST_F(GoogleTest, ErrorsAndQuota) {
  struct Case {
    std::string name;
    FakeGoogle::Reply reply;
    // Both the number of replies to queue and the number of requests the search is expected to
    // send.
    size_t attempts;
    const Sentinel* kind;
    std::string text;
    bool rate_limited;
    // Counts failed searches, not attempts: "500 bare" sends three requests and adds 1.
    int error_count;
  };
  // An error record counts even under status 200, where keyInvalid and quotaExceeded still fail
  // the search. The reason doesn't always win: a 500 with rateLimitExceeded stays "unavailable"
  // and is tried three times. The error kind and the health flag are separate too, as
  // quotaExceeded under 200 gives the rate limit error but leaves rate_limited false. Both 400
  // cases leave the error count at 0.
  const Case cases[] = {
      {"403 daily limit", {403, FakeGoogle::ErrorBody(403, "limit", "dailyLimitExceeded")}, 1,
       &kErrRateLimited, "search engine rate limited", true, 1},
      {"403 bare", {403, ""}, 1, &kErrAuthFailed, "search engine authentication failed", false, 1},
      {"200 with keyInvalid", {200, FakeGoogle::ErrorBody(400, "bad key", "keyInvalid")}, 1,
       &kErrAuthFailed, "search engine authentication failed", false, 1},
      {"200 with quota", {200, FakeGoogle::ErrorBody(400, "quota", "quotaExceeded")}, 1,
       &kErrRateLimited, "search engine rate limited", false, 1},
      {"500 record rateLimitExceeded", {500, FakeGoogle::ErrorBody(500, "busy", "rateLimitExceeded")}, 3,
       &kErrEngineUnavailable, "search engine unavailable: busy", false, 1},
      {"429", {429, ""}, 1, &kErrRateLimited, "search engine rate limited", true, 1},
      {"400 bare", {400, "x"}, 1, &kErrEngineUnavailable, "search engine unavailable: bad request", false, 0},
      {"400 record", {400, FakeGoogle::ErrorBody(400, "Invalid value", "invalid")}, 1,
       &kErrEngineUnavailable, "search engine unavailable: Invalid value", false, 0},
      {"500 bare", {500, ""}, 3, &kErrEngineUnavailable, "search engine unavailable: status 500", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, or the error count and the rate limit flag of earlier cases
    // would show in this one.
    auto g = Make();
    const size_t before = fake_.requests().size();
    // Exactly as many replies as expected attempts: one too few and a retry would get the stock
    // success, one too many and the next case would start with a leftover.
    for (size_t i = 0; i < c.attempts; ++i) fake_.Enqueue(c.reply);
    auto got = g->Search(ctx_, {.query = "q"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.kind));
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(fake_.requests().size() - before, c.attempts);
    const EngineHealth h = g->Health(ctx_);
    EXPECT_EQ(h.rate_limited, c.rate_limited);
    EXPECT_EQ(h.error_count, c.error_count);
  }
  // No search engine identifier: refused before anything is sent or counted.
  auto g = Make("");
  const size_t before = fake_.requests().size();
  auto got = g->Search(ctx_, {.query = "q"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrEngineConfig));
  EXPECT_EQ(got.error().message(),
            "search engine configuration error: search engine ID (cx) is required");
  // The fake saw no new request, so the check on the identifier comes before any network traffic.
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_EQ(g->Health(ctx_).error_count, 0);
}

// The count lives in the engine, so one object is used throughout. Only the fake clock moves:
// 10:00 plus 13 hours is still the same day, 2 hours more cross midnight.
TEST_F(GoogleTest, DailyCountResetsAfterLocalMidnight) {
  auto g = Make();
  ASSERT_THAT(g->Search(ctx_, {.query = "q"}), IsOk());
  ASSERT_THAT(g->Search(ctx_, {.query = "q"}), IsOk());
  EXPECT_EQ(g->Health(ctx_).requests_today, 2);
  clock_.Advance(std::chrono::hours(13));  // 23:00 the same day
  EXPECT_EQ(g->Health(ctx_).requests_today, 2);
  clock_.Advance(std::chrono::hours(2));  // 01:00 the next day
  // No search has run since midnight; reading Health is enough to bring the count back to 0.
  EXPECT_EQ(g->Health(ctx_).requests_today, 0);
  ASSERT_THAT(g->Search(ctx_, {.query = "q"}), IsOk());
  EXPECT_EQ(g->Health(ctx_).requests_today, 1);
}

TEST_F(GoogleTest, KeyNeverShows) {
  // The key rides in the address; a refused connection and echoing
  // providers must not carry it into errors or health.
  auto sink = std::make_shared<CaptureSink>();
  // The sink keeps the log lines for the checks at the end; debug level lets the most detailed
  // ones through as well.
  log::SetSink(sink);
  log::SetMinLevel(log::Level::kDebug);
  auto g = Make();
  const std::string echo = std::string("key=") + kGoogleKey;
  for (int status : {400, 403, 500, 200}) {
    for (int i = 0; i < 3; ++i) fake_.Enqueue({status, FakeGoogle::ErrorBody(status == 200 ? 418 : status, echo, "")});
    auto got = g->Search(ctx_, {.query = "q"});
    ASSERT_FALSE(got) << status;
    EXPECT_THAT(got.error().message(), Not(HasSubstr(kGoogleKey))) << status;
    EXPECT_THAT(g->Health(ctx_).last_error, Not(HasSubstr(kGoogleKey))) << status;
  }
  int port = 0;
  {
    // Starts a server only to learn a port and then lets the scope destroy it, so that nothing
    // listens there and the connection is refused.
    testing::HttpServer closed;
    ASSERT_THAT(closed.Start(), IsOk());
    port = closed.port();
  }
  // Built by hand instead of with Make, because the base URL must be the closed port and not the
  // fake.
  GoogleOptions o;
  o.client.base_url = "http://127.0.0.1:" + std::to_string(port);
  o.client.wait_unit = std::chrono::milliseconds(1);
  Google refused(kGoogleKey, "cx", log::Default(), o);
  auto got = refused.Search(ctx_, {.query = "q"});
  ASSERT_FALSE(got);
  // Shows that the search failed at the connection, so the next check really covers the text of a
  // transport error.
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
  EXPECT_THAT(got.error().message(), Not(HasSubstr(kGoogleKey)));
  log::SetMinLevel(log::Level::kInfo);
  for (const auto& l : sink->Lines()) EXPECT_THAT(l, Not(HasSubstr(kGoogleKey)));
  // The mask must appear at least once; otherwise the loop above would also pass if nothing
  // containing the key had been logged at all.
  EXPECT_THAT(sink->Lines(), ::testing::Contains(HasSubstr("••••")));
}

}  // namespace
}  // namespace ostrel::search::engine
