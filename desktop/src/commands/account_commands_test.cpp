// The account and relay commands through the dispatcher: the checks of the
// values the web UI sends, and the answers of a signed-out desktop.

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/auth/manager.h"
#include "desktop/src/commands/account_commands.h"
#include "desktop/src/commands/dispatch_test.h"
#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/relay/sources.h"
#include "testing/fakes/account/fake_account.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Carries a command's outcome from the task that answers to the waiting test thread, as text with
// an "ok " or "err " prefix. A promise takes one value and hands out one future, so each Answer
// serves a single call, and a second resolve or reject would throw.
class Answer final : public host::Responder {
 public:
  void resolve(std::string v) override { done_.set_value("ok " + v); }
  void reject(std::string e) override { done_.set_value("err " + e); }
  std::string get() {
    auto f = done_.get_future();
    // The time limit turns a command that never answers into a failed comparison instead of a hung
    // test.
    return f.wait_for(30s) == std::future_status::ready ? f.get() : "no answer";
  }

 private:
  std::promise<std::string> done_;
};

// Runs the commands on the real auth and relay managers, with the account service, the host and
// the secret store replaced by test doubles. The relay manager gets no server manager.
class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start().has_value());
    auth_ = std::make_shared<auth::AuthManager>(host_, runtime_, secrets_, auth::PlovanConfig{fake_.base_url()});
    relay_ = relay::make_relay_manager(host_, auth_, nullptr, utils::BuildMode::kRelease);
    app_ = std::make_shared<AppState>(host_, nullptr, auth_, relay_);
    install_account_commands(dispatcher_);
    install_relay_commands(dispatcher_);
  }
  // Members are destroyed in reverse order, so without this the dispatcher, the managers and
  // secrets_ would go before the runtime whose tasks may still use them.
  void TearDown() override { runtime_.shutdown(); }
  std::string call(const std::string& name, const json& args = json::object()) {
    auto answer = std::make_shared<Answer>();
    EXPECT_TRUE(dispatcher_.dispatch(name, args.dump(), answer));
    return answer->get();
  }

  testing::FakeAccount fake_;
  host::FakeHost host_;
  utils::Runtime runtime_;
  NoSecrets secrets_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<relay::RelayManager> relay_;
  std::shared_ptr<AppState> app_;
  // The lambda reads app_ at each call; it is still null when the dispatcher is built and is set
  // in SetUp.
  Dispatcher dispatcher_{CommandContext{host_, runtime_, [this] { return app_; }}};
};

TEST(PrintableTest, LimitsCountBytes) {
  struct Case {
    std::string name, text;
    size_t max;
    bool ok;
  };
  // The two-byte letter case has two characters but three bytes, 0x61 0xC3 0xA9, so a limit of 2
  // refuses it.
  const Case cases[] = {
      {"128 bytes", std::string(128, 'a'), 128, true},      {"129 bytes", std::string(129, 'a'), 128, false},
      {"empty", "", 128, true},                             {"accented letter", "\xc3\xa9t\xc3\xa9", 128, true},
      {"two-byte letter at the limit", "a\xc3\xa9", 2, false}, {"tab", "a\tb", 512, false},
      {"line feed", "a\nb", 512, false},                    {"delete", "a\x7f", 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_printable_within(c.text, c.max), c.ok);
  }
}

TEST_F(AccountCommandsTest, SignInValuesAreCheckedBeforeTheyAreKept) {
  const std::string invalid = R"(err {"type":"ConfigError","data":{"msg":"Invalid auth parameters"}})";
  EXPECT_EQ(call("sign_in_start", {{"codeChallenge", std::string(129, 'c')}, {"authState", "s"}, {"codeVerifier", "v"}}),
            invalid);
  // The refused call stored nothing, not even the two values that were valid.
  EXPECT_FALSE(auth_->pending_for_test().has_value());
  // Three edges that must pass: a challenge of exactly 128 bytes, a state of non-ASCII bytes and
  // an empty verifier.
  EXPECT_EQ(call("sign_in_start", {{"codeChallenge", std::string(128, 'c')}, {"authState", "\xc3\xa9"}, {"codeVerifier", ""}}),
            "ok null");
  EXPECT_EQ(auth_->pending_for_test()->state, "\xc3\xa9");
  EXPECT_EQ(call("complete_auth", {{"code", std::string(513, 'x')}, {"codeVerifier", "v"}}), invalid);
  EXPECT_EQ(call("complete_auth", {{"code", "a\tb"}, {"codeVerifier", "v"}}), invalid);
  // Both refusals above came from the parameter check, before any request went to the account
  // service.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(call("complete_auth", {{"code", std::string(512, 'x')}, {"codeVerifier", "v"}}), "ok null");
  // Exactly one exchange: only the call with the 512 byte code, the longest allowed, got through.
  EXPECT_EQ(fake_.requests_to("/auth/token/exchange").size(), 1u);
  EXPECT_EQ(call("get_auth_status"), R"(ok "authenticated")");
  EXPECT_EQ(call("get_auth_state"),
            R"(ok {"status":"authenticated","user":{"id":"user-1","email":"user@example.test","relay_subdomain":"abc"}})");
  EXPECT_EQ(call("sign_out"), "ok null");
  EXPECT_EQ(call("get_auth_state"), R"(ok {"status":"anonymous","user":null})");
}

// Nobody has signed in, so connect_relay is refused with a reason, while retry and disconnect
// succeed and the queries give their resting values.
TEST_F(AccountCommandsTest, RelayCommandsOfASignedOutDesktop) {
  EXPECT_EQ(call("connect_relay"), R"(err {"type":"RelayNotReady","data":{"reason":"not_authenticated"}})");
  EXPECT_EQ(call("get_relay_mode"), R"(ok "manual")");
  EXPECT_EQ(call("get_relay_state"), R"(ok {"state":"inactive"})");
  EXPECT_EQ(call("get_relay_public_url"), "ok null");
  EXPECT_EQ(call("retry_relay"), "ok null");
  EXPECT_EQ(call("disconnect_relay"), "ok null");
  // The disconnected seconds depend on the clock, so only the text before and after that number is
  // compared.
  const std::string uptime = call("get_relay_uptime");
  // Results keep their fields' declared order.
  EXPECT_TRUE(uptime.starts_with(R"(ok {"total_connected_secs":0,"total_disconnected_secs":)") &&
              uptime.ends_with(R"(,"connection_count":0})"))
      << uptime;
  EXPECT_EQ(call("refresh_profile"),
            R"(err {"type":"InvalidAuthState","data":{"expected":"authenticated","actual":"anonymous"}})");
}

}  // namespace
}  // namespace ostrel::desktop::commands
