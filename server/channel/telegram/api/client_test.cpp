/*
 * Drives the Bot API client over real HTTP against a scripted fake, then checks the update decoder
 * on its own. The fixture starts the fake, and a test scripts a reply where it needs one, makes
 * its calls and looks at the returned record, the error, or the requests the fake recorded. Bodies
 * are compared as exact strings, so the order of members and the choice of which ones are left out
 * are part of what is tested. The failure test adds servers of its own that stall, are gone or
 * nest their reply too deeply, because those conditions arise below the envelope.
 */
#include "server/channel/telegram/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/http/client.h"
#include "lib/runtime/context.h"
#include "server/channel/telegram/api/types.h"
#include "testing/deep_json.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace ostrel::channel::telegram::api {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds the marker "SECRET" so that the failure test can search error texts for one short word;
// the refused token there carries the same marker.
constexpr const char* kToken = "123456:SECRET-token-value";

// GoogleTest builds a new fixture object for each test, so scripted replies and recorded calls
// don't carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on to use the address
  // of a fake that did not start.
  void SetUp() override { ASSERT_THAT(fake_.Start(), IsOk()); }
  // The added slash departs from the form Options asks for, so tests that build their client here
  // also need the client to cope with it. Client can't be copied; returning a temporary constructs
  // it directly in the caller's variable.
  Client Make(std::string token = kToken) { return Client(std::move(token), {.base_url = fake_.base_url() + "/"}); }

  Context ctx_ = Context::Background();
  FakeTelegram fake_{{.token = kToken}};
};

TEST_F(ClientTest, RequestsAreTheApisShape) {
  Client client = Make();
  Result<User> me = client.GetMe(ctx_);
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(me->username, "ostrel_test_bot");
  EXPECT_THAT(client.DeleteWebhook(ctx_, false), IsOk());
  // A thread id of 0 is given, not absent, so it has to reach the wire. The call after it leaves
  // the id unset and expects no such member.
  ASSERT_TRUE(client.SendMessage(ctx_, {.chat_id = 5, .text = "a", .message_thread_id = 0}).has_value());
  ASSERT_TRUE(client.SendMessage(ctx_, {.chat_id = -5, .text = "b", .parse_mode = "HTML"}).has_value());

  const auto calls = fake_.calls();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].token, kToken);
  EXPECT_EQ(calls[0].method, "getMe");
  // getMe passes no parameters, which means no body and no Content-Type, rather than an empty JSON
  // object.
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].content_type, "");
  EXPECT_EQ(calls[1].body, R"({"drop_pending_updates":false})");
  EXPECT_EQ(calls[1].content_type, "application/json");
  EXPECT_EQ(calls[2].body, R"({"chat_id":5,"text":"a","message_thread_id":0})");
  EXPECT_EQ(calls[3].body, R"({"chat_id":-5,"text":"b","parse_mode":"HTML"})");
}

// Do turns the absent result into null, and DecodeUser refuses null because it is not an object.
// The empty record therefore depends on GetMe dealing with null before it decodes.
TEST_F(ClientTest, OkWithoutResultIsAnEmptyRecord) {
  fake_.Script("getMe", {.body = R"({"ok":true})"});
  Result<User> me = Make().GetMe(ctx_);
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(me->id, 0);
}

TEST_F(ClientTest, APIErrorsCarryCodeAndRetryAfter) {
  fake_.Script("sendMessage", FakeTelegram::TooManyRequests(7));
  Result<Message> sent = Make().SendMessage(ctx_, {.chat_id = 1, .text = "x"});
  ASSERT_FALSE(sent.has_value());
  // The text is put together from the envelope: code 429, then the description "Too Many Requests:
  // retry after 7". The wait is also read as a number, so callers needn't parse the text.
  EXPECT_EQ(sent.error().message(), "telegram: 429 Too Many Requests: retry after 7");
  const APIError* api = sent.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, 429);
  EXPECT_EQ(api->retry_after, 7);
}

// The numbers of an error envelope are read only when whole and in range.
TEST_F(ClientTest, APIErrorNumbersThatAreNotWholeReadAsAbsent) {
  // JSON accepts these numbers, but they parse as floats far outside any integer type, where a
  // plain conversion would be undefined.
  fake_.Script("sendMessage",
               {.status = 429,
                .body = R"({"ok":false,"error_code":1e300,"description":"Too Many Requests",)"
                        R"("parameters":{"retry_after":2.5e300,"migrate_to_chat_id":-1e300}})"});
  Result<Message> sent = Make().SendMessage(ctx_, {.chat_id = 1, .text = "x"});
  ASSERT_FALSE(sent.has_value());
  const APIError* api = sent.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  // Stays 0 although the HTTP status is 429: the code comes from the envelope and is not filled in
  // from the status.
  EXPECT_EQ(api->code, 0);
  EXPECT_EQ(api->retry_after, 0);
  EXPECT_EQ(api->migrate_to_chat_id, 0);
}

// Every failure names the method and never the token nor the Bot API
// address: channel methods quote these texts back to the user.
TEST_F(ClientTest, FailuresNeverHoldTheToken) {
  ostrel::testing::HttpServer stalled;
  // Holds the reply until the server stops or 30 seconds pass, well beyond the 300 ms the cases
  // allow, so the client's own timeout ends the call.
  stalled.server().Post(".*", [&](const httplib::Request&, httplib::Response&) { stalled.WaitForStop(30s); });
  ASSERT_THAT(stalled.Start(), IsOk());
  ostrel::testing::HttpServer gone;
  ASSERT_THAT(gone.Start(), IsOk());
  // The URL is taken while the server runs and used after it stops, which gives a real port with
  // no listener and so a refused connection.
  const std::string gone_url = gone.Url();
  gone.Stop();

  fake_.Script("getMe", FakeTelegram::BadGatewayHtml());
  struct Case {
    std::string name;
    std::string base_url;
    std::string token;
    std::string prefix;
  };
  // The prefix tells how far a call got. "telegram: getMe: " is a transport failure, "decode
  // response" means a reply that was not the envelope, and "401" is the API's own refusal. The
  // malformed token, with its space, newline, slashes, "?" and "#", is expected to fail in the
  // first way, without an API answer.
  const Case cases[] = {
      {"502 html page", fake_.base_url(), kToken, "telegram: decode response for getMe (status 502): "},
      {"refused connection", gone_url, kToken, "telegram: getMe: "},
      {"timeout", stalled.Url(), kToken, "telegram: getMe: "},
      {"malformed token", fake_.base_url(), "12 34:bad\ntoken/../x?y#z", "telegram: getMe: "},
      {"refused token", fake_.base_url(), "999:other-SECRET", "telegram: 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.token, {.base_url = c.base_url, .timeout = 300ms});
    Result<User> me = client.GetMe(ctx_);
    ASSERT_FALSE(me.has_value());
    EXPECT_THAT(me.error().message(), StartsWith(c.prefix));
    EXPECT_THAT(me.error().message(), Not(HasSubstr("SECRET")));
    // "/bot" is the part of the request path just before the token, so finding it would mean that
    // the path had leaked into the text.
    EXPECT_THAT(me.error().message(), Not(HasSubstr("/bot")));
    EXPECT_THAT(me.error().message(), Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(me.error().message(), Not(HasSubstr("http://")));
    if (c.name == "timeout") {
      EXPECT_TRUE(Is(me.error(), http::kErrTimeout)) << me.error().message();
    }
  }
  // A result nested 200,000 levels deep is refused before it is built: it is
  // copied out of the reply, which overflowed the stack.
  for (auto shape : {::ostrel::testing::DeepShape::kArrays, ::ostrel::testing::DeepShape::kObjects}) {
    const std::string body = R"({"ok":true,"result":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, shape) + "}";
    ostrel::testing::HttpServer deep;
    deep.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    ASSERT_THAT(deep.Start(), IsOk());
    // Uses the default timeout, as parsing a body this size may take longer than the 300 ms above.
    Result<User> me = Client(kToken, {.base_url = deep.Url()}).GetMe(ctx_);
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().message(), "telegram: decode response for getMe (status 200): JSON nested deeper than 256 levels");
  }
  // A wait that the caller ends is still its context's error.
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before the call starts, so the test doesn't have to wait on the stalled server, and
  // the error must be the cancellation rather than a timeout.
  cancel();
  Result<User> cancelled = Client(kToken, {.base_url = stalled.Url()}).GetMe(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().message();
  EXPECT_THAT(cancelled.error().message(), Not(HasSubstr("127.0.0.1")));
}

TEST(DecodeUpdateTest, IntegerMembersTakeOnlyWholeNumbersThatFit) {
  struct Case {
    std::string offset;  // the entity's "offset" as written in the body
    bool ok;
  };
  // The two int64 limits pass. One past the maximum still parses as an unsigned integer and fails
  // on range, while the longer number no longer fits 64 bits, becomes a float and fails as not an
  // integer. "1e3" is refused too, although its value is 1000, because an exponent makes it a
  // float.
  const std::vector<Case> cases = {
      {"3", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},    // one past int64
      {"92233720611686018427387904", false},  // read as a float far outside
      {"1.5", false},
      {"1e3", false},
      {"\"3\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The offset sits deep inside the update, so a refusal has to travel from the entity through
    // the message to DecodeUpdate's result.
    const nlohmann::json body = nlohmann::json::parse(
        R"({"update_id":1,"message":{"message_id":2,"chat":{"id":3,"type":"private"},"date":4,"text":"hi",)"
        R"("entities":[{"type":"mention","length":1,"offset":)" +
        c.offset + "}]}}");
    Result<Update> update = DecodeUpdate(body);
    EXPECT_EQ(update.has_value(), c.ok);
    // Checks the result again because the expectation above doesn't stop the test, and an
    // unexpected failure must not be dereferenced.
    if (update && c.ok) EXPECT_EQ(update->message->entities.at(0).offset, body["message"]["entities"][0]["offset"].get<int64_t>());
  }
}

}  // namespace
}  // namespace ostrel::channel::telegram::api
