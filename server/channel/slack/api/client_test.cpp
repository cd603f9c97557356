#include "server/channel/slack/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/channel/slack/api/types.h"
#include "testing/deep_json.h"
#include "testing/fakes/slack/fake_slack.h"
#include "testing/matchers.h"

namespace ostrel::channel::slack::api {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::ostrel::testing::FakeSlack;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "xoxb-test-SECRET";

class SlackClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(fake_.Start(), IsOk());
    client_.emplace(kToken, log::Default(), Client::Options{.base_url = fake_.base_url() + "/"});
  }

  Context ctx_ = Context::Background();
  FakeSlack fake_{{.token = kToken}};
  std::optional<Client> client_;
};

TEST_F(SlackClientTest, CallsCarryTheBearerAndJsonOnlyWithABody) {
  Result<AuthTestResponse> me = client_->AuthTest(ctx_);
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(me->team, "Ostrel Team");
  EXPECT_EQ(me->user_id, "UBOT");
  ASSERT_THAT(client_->AddReaction(ctx_, {.channel = "C1", .name = "eyes", .timestamp = "1.2"}), IsOk());
  Result<ConversationsListResult> list = client_->ConversationsList(ctx_, {.types = "public_channel"});
  ASSERT_TRUE(list.has_value());

  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "auth.test");
  EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].content_type, "");
  EXPECT_EQ(calls[1].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(calls[1].body, R"({"channel":"C1","name":"eyes","timestamp":"1.2"})");
  EXPECT_EQ(calls[2].body, R"({"types":"public_channel","limit":200})") << "a zero limit asks for 200";
}

TEST_F(SlackClientTest, PostMessageTakesChannelAndTsFromTheTopLevel) {
  fake_.Script("chat.postMessage",
               {.body = R"({"ok":true,"channel":"C9","ts":"17.5","message":{"text":"hi","type":"message"}})"});
  Result<Message> m = client_->PostMessage(ctx_, {.channel = "C9", .text = "hi", .mrkdwn = true});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->channel, "C9");
  EXPECT_EQ(m->ts, "17.5");
  EXPECT_EQ(fake_.calls()[0].body, R"({"channel":"C9","text":"hi","mrkdwn":true})");
}

// The retry, rate-limit and size rules, each against scripted answers of
// auth.test: how many attempts, how long the call took and how it ended.
// The upper bounds are the longest jittered waits plus room for a loaded
// machine; the lower bounds are the shortest waits.
TEST_F(SlackClientTest, RetriesOnlyWhatCanPass) {
  struct Case {
    const char* name;
    std::vector<FakeSlack::Reply> script;
    size_t attempts;
    std::chrono::milliseconds min, max;
    const char* error;  // nullptr: success
    const char* code;   // the APIError's code, when one
  };
  const std::vector<Case> cases = {
      {"429 with Retry-After 2", {FakeSlack::TooManyRequests(2)}, 2, 1500ms, 3500ms, nullptr, nullptr},
      {"429 four times without the header",
       {FakeSlack::TooManyRequests(std::nullopt), FakeSlack::TooManyRequests(std::nullopt),
        FakeSlack::TooManyRequests(std::nullopt), FakeSlack::TooManyRequests(std::nullopt)},
       4, 4500ms, 9000ms, "slack api: ratelimited (retry after", "ratelimited"},
      {"ratelimited in the envelope", {FakeSlack::SlackError("ratelimited")}, 2, 750ms, 2300ms, nullptr, nullptr},
      {"channel_not_found", {FakeSlack::SlackError("channel_not_found")}, 1, 0ms, 3000ms,
       "slack api: channel_not_found", "channel_not_found"},
      {"HTTP 500", {{.status = 500, .body = "upstream broke"}}, 1, 0ms, 3000ms,
       "slack auth.test: HTTP 500: upstream broke", nullptr},
      {"exactly 4 MiB", {FakeSlack::OkOfSize(kMaxResponseBytes)}, 1, 0ms, 30000ms, nullptr, nullptr},
      {"4 MiB and one byte", {FakeSlack::OkOfSize(kMaxResponseBytes + 1)}, 1, 0ms, 30000ms,
       "response too large for auth.test", nullptr},
      {"nested 200,000 levels (arrays)", {{.status = 200, .body = R"({"ok":true,"x":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}"}}, 1, 0ms,
       30000ms, "decode auth.test response: JSON nested deeper than 256 levels", nullptr},
      {"nested 200,000 levels (objects)", {{.status = 200, .body = R"({"ok":true,"x":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}"}}, 1, 0ms,
       30000ms, "decode auth.test response: JSON nested deeper than 256 levels", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlack fake({.token = kToken});
    ASSERT_THAT(fake.Start(), IsOk());
    for (const auto& reply : c.script) fake.Script("auth.test", reply);
    Client client(kToken, log::Default(), {.base_url = fake.base_url()});
    const auto start = std::chrono::steady_clock::now();
    Result<AuthTestResponse> r = client.AuthTest(ctx_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fake.calls("auth.test").size(), c.attempts);
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().message(), Not(HasSubstr(kToken)));
    const APIError* api = r.error().As<APIError>();
    if (c.code == nullptr) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->code, c.code);
      if (api->code == "ratelimited") EXPECT_EQ(api->message, "rate limited");
    }
  }
}

TEST_F(SlackClientTest, TransportFailuresAreRetriedAtOnceAndCancelEndsAWait) {
  Client dead(kToken, log::Default(), {.base_url = "http://127.0.0.1:1"});
  const auto start = std::chrono::steady_clock::now();
  Result<AuthTestResponse> r = dead.AuthTest(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("http auth.test: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  fake_.Script("auth.test", FakeSlack::TooManyRequests(3));
  auto [ctx, cancel] = WithTimeout(ctx_, 300ms);
  Result<AuthTestResponse> waited = client_->AuthTest(ctx);
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), kErrDeadlineExceeded)) << waited.error().message();
}

// A Retry-After longer than the client waits is the caller's to honour: the
// call fails at once with the wait, and tries nothing more.
TEST_F(SlackClientTest, ALongRetryAfterFailsAtOnceWithItsWait) {
  fake_.Script("auth.test", FakeSlack::TooManyRequests(300));
  const auto start = std::chrono::steady_clock::now();
  Result<AuthTestResponse> r = client_->AuthTest(ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.has_value());
  const APIError* api = r.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "ratelimited");
  EXPECT_GT(api->retry_after, 200s);
  EXPECT_EQ(fake_.calls("auth.test").size(), 1u);
}

TEST_F(SlackClientTest, UploadSendsTheBytesWithoutTheToken) {
  const std::string data = "%PDF-1.4 bytes\x00\x01"s;
  ASSERT_THAT(client_->FilesUploadV2(ctx_, "C42", "report.pdf", data), IsOk());
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "files.getUploadURLExternal");
  EXPECT_EQ(calls[0].Json(), nlohmann::json::parse(R"({"filename":"report.pdf","length":16})"));
  EXPECT_EQ(calls[1].method, "files.completeUploadExternal");
  EXPECT_EQ(calls[1].Json(),
            nlohmann::json::parse(R"({"files":[{"id":"F1","title":"report.pdf"}],"channel_id":"C42"})"));
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, data);
  EXPECT_EQ(uploads[0].authorization, "");
  EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
}

TEST(SlackRetryAfter, ParsesOnlyPositiveSeconds) {
  EXPECT_EQ(ParseRetryAfter("2"), 2s);
  for (const char* v : {"", "0", "-3", "abc", "Wed, 21 Oct 2015 07:28:00 GMT", "1.5"}) {
    EXPECT_EQ(ParseRetryAfter(v), 0ns) << v;
  }
  EXPECT_EQ(JitterDuration(1000ms, 0), 750ms);
  EXPECT_EQ(JitterDuration(1000ms, 499), 1249ms);
  EXPECT_EQ(APIError("ratelimited", "rate limited", 2500ms).Text(), "slack api: ratelimited (retry after 2.5s)");
}

TEST(SlackDecode, NumbersOutsideInt64ReadAsAbsent) {
  struct Case {
    std::string event_time;  // as written in the callback
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"1765951200", 1765951200}, {"1765951200.9", 1765951200}, {"-2.5", -2},
      {"1e300", 0},               {"-1e19", 0},                 {"9.3e18", 0},
  };
  for (const Case& c : cases) {
    const std::optional<EventCallback> callback =
        DecodeEventCallback(R"({"type":"event_callback","event_id":"Ev1","event_time":)" + c.event_time + "}");
    ASSERT_TRUE(callback.has_value()) << c.event_time;
    EXPECT_EQ(callback->event_time, c.want) << c.event_time;
  }
}

}  // namespace
}  // namespace ostrel::channel::slack::api
