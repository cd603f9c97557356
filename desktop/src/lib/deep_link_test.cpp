/*
 * Tests the check of sign-in callback links and the handler that acts on them. The first part
 * feeds URLs to parse_auth_callback and compares both the result and the logged warnings. The
 * handler tests run against a FakeHost, fake managers and a RecordingSignIn, which holds one
 * pending state and keeps the codes it completed. A link given to the handler is finished by a
 * task on the runtime, so the tests wait for a completion, an event or a log line before they
 * check the rest.
 */
#include "desktop/src/lib/deep_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/fake_managers.h"
#include "lib/runtime/log.h"
#include "testing/eventually.h"

namespace ostrel::desktop {
namespace {

namespace ae = error::app_errors;

// Keeps the warnings and errors logged while it is installed.
class LogCapture final : public log::Sink {
 public:
  // Keeps the message text alone and drops the fields, so a test compares whole messages. Records
  // below warning level are ignored and cannot disturb the exact comparison.
  void Write(log::Level level, std::string_view message, const log::Fields&) override {
    if (level < log::Level::kWarn) return;
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Returns a copy made under the lock, so a test can walk it while a task is still logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// The lengths come in pairs around each limit: 512 bytes of code pass and 513 fail, 128 bytes of
// state pass and 129 fail. Characters are judged after decoding: "%0A" is harmless as text but
// becomes a line feed and is rejected, while "%C3%A9" becomes two bytes above ASCII and is
// accepted.
TEST(ParseAuthCallbackTest, ChecksTheDecodedValues) {
  struct Case {
    std::string name, url;
    std::optional<AuthCallback> want;
    std::string warning;  // empty when accepted
  };
  // Length and character failures share this one message, so the warning alone does not tell which
  // rule a link broke.
  const std::string limits = "Deep link params contain invalid characters or exceed length limit";
  const Case cases[] = {
      {"plain", "ostrel://auth/callback?code=abc&state=xyz", AuthCallback{"abc", "xyz"}, ""},
      {"code of 512 bytes", "ostrel://auth/callback?code=" + repeat('c', 512) + "&state=s",
       AuthCallback{repeat('c', 512), "s"}, ""},
      {"code of 513 bytes", "ostrel://auth/callback?code=" + repeat('c', 513) + "&state=s", std::nullopt, limits},
      {"state of 128 bytes", "ostrel://auth/callback?code=c&state=" + repeat('s', 128),
       AuthCallback{"c", repeat('s', 128)}, ""},
      {"state of 129 bytes", "ostrel://auth/callback?code=c&state=" + repeat('s', 129), std::nullopt, limits},
      {"encoded line feed", "ostrel://auth/callback?code=a%0Ab&state=s", std::nullopt, limits},
      {"encoded DEL in state", "ostrel://auth/callback?code=c&state=a%7F", std::nullopt, limits},
      {"encoded non-ASCII letter", "ostrel://auth/callback?code=caf%C3%A9&state=s", AuthCallback{"caf\xC3\xA9", "s"},
       ""},
      {"plus is a space, percent decoded", "ostrel://auth/callback?code=a+b%2Bc&state=s",
       AuthCallback{"a b+c", "s"}, ""},
      {"repeated code: the last counts", "ostrel://auth/callback?code=one&code=two&state=s&x=1",
       AuthCallback{"two", "s"}, ""},
      {"empty code", "ostrel://auth/callback?code=&state=s", std::nullopt, "Deep link missing 'code' parameter"},
      {"both missing", "ostrel://auth/callback", std::nullopt, "Deep link missing 'code' parameter"},
      {"missing state", "ostrel://auth/callback?code=c", std::nullopt, "Deep link missing 'state' parameter"},
      {"trailing slash", "ostrel://auth/callback/?code=c&state=s", std::nullopt,
       "Ignoring unknown deep link path: ostrel://auth/callback/"},
      {"other host", "ostrel://settings/open?code=c&state=s", std::nullopt,
       "Ignoring unknown deep link path: ostrel://settings/open"},
      {"other scheme", "https://auth/callback?code=c&state=s", std::nullopt,
       "Ignoring deep link with unexpected scheme: https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh sink, so a warning from an earlier case cannot count for this one.
    auto capture = std::make_shared<LogCapture>();
    log::SetSink(capture);
    EXPECT_EQ(parse_auth_callback(c.url), c.want);
    if (c.warning.empty()) {
      EXPECT_TRUE(capture->lines().empty());
    } else {
      // The whole list is compared, so a rejected link must log exactly one warning. With both
      // parameters missing that is the one about 'code', which fixes the order of the two checks.
      EXPECT_EQ(capture->lines(), std::vector<std::string>{c.warning});
    }
  }
}

class DeepLinkHandlerTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the host, the journal and the
  // app state still exist while the runtime shuts down.
  ~DeepLinkHandlerTest() override { runtime_.shutdown(); }

  host::FakeHost host_;
  Journal journal_;
  // Built from host_ and journal_, which therefore have to be declared above it.
  std::shared_ptr<AppState> app_ = std::make_shared<AppState>(host_, std::make_shared<FakeServerManager>(journal_),
                                                              std::make_shared<FakeAuthManager>(journal_),
                                                              std::make_shared<FakeRelayManager>(journal_));
  // Counts the calls of the show-window callback in the tests that pass one.
  int shown_ = 0;
  utils::Runtime runtime_;
};

TEST_F(DeepLinkHandlerTest, ACallbackCompletesOnceAndShowsTheWindow) {
  RecordingSignIn sign_in("st-1");
  DeepLinkHandler handler(host_, runtime_, [this] { return app_; }, sign_in.completion(), [this] { ++shown_; });
  handler.handle_urls({"ostrel://auth/callback?code=c%2F1&state=st-1"});
  // The first completion must be seen before the second link is sent. Otherwise the two tasks
  // could run in either order and "c2" might be the code that completes.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return !sign_in.completed().empty(); }));
  // The sign-in was used: a repeated callback finds nothing pending.
  handler.handle_urls({"ostrel://auth/callback?code=c2&state=st-1"});
  ASSERT_TRUE(host_.wait_for_event("auth:error", 1, std::chrono::seconds(30)));
  EXPECT_EQ(sign_in.completed(), std::vector<std::string>{"c/1"});
  // Both links were well formed, so the window is shown twice, although the second sign-in fails.
  EXPECT_EQ(shown_, 2);
  const nlohmann::json error = nlohmann::json::parse(host_.events_named("auth:error")[0].payload);
  // RecordingSignIn returns this same error once its pending state is gone, so the event must
  // carry the user message of the completion's own error.
  EXPECT_EQ(error["error"], error::AppError(ae::InvalidAuthState{"pending_auth", "none"}).user_message());
  EXPECT_TRUE(error["timestamp"].get<std::string>().ends_with("+00:00"));
}

TEST_F(DeepLinkHandlerTest, AWrongStateFailsAndDiscardsThePendingSignIn) {
  RecordingSignIn sign_in("right");
  DeepLinkHandler handler(host_, runtime_, [this] { return app_; }, sign_in.completion(), [] {});
  handler.handle_deep_link_url("ostrel://auth/callback?code=c&state=wrong");
  ASSERT_TRUE(host_.wait_for_event("auth:error", 1, std::chrono::seconds(30)));
  // This state would have matched; it fails only because the wrong one before it used up the
  // pending sign-in. Waiting for a second event proves that the link was handled.
  handler.handle_deep_link_url("ostrel://auth/callback?code=c&state=right");
  ASSERT_TRUE(host_.wait_for_event("auth:error", 2, std::chrono::seconds(30)));
  EXPECT_TRUE(sign_in.completed().empty());
  const auto errors = host_.events_named("auth:error");
  EXPECT_EQ(nlohmann::json::parse(errors[0].payload)["error"],
            error::AppError(ae::AuthCodeExchangeFailed{"CSRF state mismatch"}).user_message());
}

TEST_F(DeepLinkHandlerTest, RejectedLinksNeitherCompleteNorShow) {
  RecordingSignIn sign_in("s");
  DeepLinkHandler handler(host_, runtime_, [this] { return app_; }, sign_in.completion(), [this] { ++shown_; });
  // One link fails on its decoded line feed, the other on its scheme. Neither may reach the
  // completion, the window callback or the host's events.
  handler.handle_deep_link_url("ostrel://auth/callback?code=a%0A&state=s");
  handler.handle_deep_link_url("mailto:someone");
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(host_.events().empty());
}

TEST_F(DeepLinkHandlerTest, WithoutAppStateNothingIsEmitted) {
  RecordingSignIn sign_in("s");
  auto capture = std::make_shared<LogCapture>();
  log::SetSink(capture);
  DeepLinkHandler handler(host_, runtime_, [] { return std::shared_ptr<AppState>(); }, sign_in.completion(), [] {});
  handler.handle_deep_link_url("ostrel://auth/callback?code=c&state=s");
  // With no app state the log line is the only sign that the link was handled. Waiting for it
  // first gives the two checks for emptiness below their meaning.
  EXPECT_TRUE(ostrel::testing::Eventually([&] {
    for (const std::string& line : capture->lines()) {
      if (line == "AppState not available for auth callback") return true;
    }
    return false;
  }));
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(sign_in.completed().empty());
}

}  // namespace
}  // namespace ostrel::desktop
