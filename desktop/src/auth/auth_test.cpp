// The account client against the loopback account service (its error table,
// the body cut, the envelope and the parsers) and the account manager on an
// in-memory keyring: the callback checks of a browser sign-in, the restore,
// sign-out, the token refresher and the profile poll loop, with every
// interval shortened.

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/auth/manager.h"
#include "desktop/src/host/fake_host.h"
#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/encryption_key.h"
#include "desktop/src/utils/run_task_for_test.h"
#include "lib/runtime/gotext.h"
#include "testing/deep_json.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fakes/account/fake_account.h"
#include "testing/scoped_env.h"

namespace ostrel::desktop::auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAccount;
using utils::run_task_for_test;
using std::chrono::system_clock;

// The keyring in memory; stores can be made to fail.
class MemoryStore final : public state::SecretStore {
 public:
  // A missing entry is a success holding an empty optional, so a caller can tell "nothing stored"
  // from a keyring that failed.
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // The count goes up before the sleep and before the lock, so a test can catch a write that has
  // begun but not landed. The sleep runs outside mu_, so get, remove and pair still answer during
  // a slow write.
  Status set(std::string_view service, std::string_view account, std::string_view value) override {
    sets_begun.fetch_add(1);
    std::this_thread::sleep_for(set_delay.load());  // a keyring waiting for its unlock
    std::lock_guard lock(mu_);
    // Read after the delay, and returned before the map is touched: a failed store leaves the old
    // value in place.
    if (fail_set) return Fail(Error("the keyring is locked"));
    items_[key(service, account)] = std::string(value);
    return OkStatus();
  }
  // Neither fail_set nor set_delay applies here, and erasing a missing key still succeeds, so
  // clearing a session works even while stores fail.
  Status remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    items_.erase(key(service, account));
    return OkStatus();
  }
  // Reads both entries under one lock, and half a pair counts as none. The two are still separate
  // writes, so between them a caller can see one new token beside one old one.
  std::optional<std::pair<std::string, std::string>> pair() {
    std::lock_guard lock(mu_);
    auto a = items_.find(key(state::kKeyringService, state::kAccessTokenAccount));
    auto r = items_.find(key(state::kKeyringService, state::kRefreshTokenAccount));
    if (a == items_.end() || r == items_.end()) return std::nullopt;
    return std::pair{a->second, r->second};
  }
  // These are atomic because the test thread changes them while the manager's tasks may be inside
  // set.
  std::atomic<bool> fail_set{false};
  std::atomic<std::chrono::milliseconds> set_delay{std::chrono::milliseconds(0)};
  std::atomic<int> sets_begun{0};

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "/" + std::string(a); }
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// Errors are compared as dumped text, so key order counts: the expected strings put "type" before
// "data".
std::string error_json(const error::AppError& e) { return e.to_json().dump(); }

class PlovanClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs against
  // a service that did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start().has_value()); }
  PlovanClient client(std::chrono::milliseconds timeout = 5s) {
    PlovanClientOptions o;
    o.timeout = timeout;
    return PlovanClient(PlovanConfig{fake_.base_url()}, o);
  }
  FakeAccount fake_;
};

// Each case queues one script on its path and makes one call chosen by that path, so no script is
// left over to answer a later case.
TEST_F(PlovanClientTest, FailuresMapToTheirErrors) {
  // Far past the cut: of the 1000 characters, 200 are expected in the error message.
  const std::string long_body(1000, 'x');
  // A plain cut at 200 bytes would keep the first half of the é and leave invalid UTF-8. The
  // expected message ends after the 199 a's, with the split character dropped whole.
  const std::string split = std::string(199, 'a') + "\xc3\xa9" + "tail";  // é spans bytes 199 and 200
  struct Case {
    std::string name, path;
    FakeAccount::Script script;
    // Text beginning with "{" is the whole error JSON. Anything else is just the error's type, and
    // the message then has to start with "Invalid response: ", which leaves the JSON library's own
    // wording open.
    std::string want;
  };
  // The same status maps differently by call: 429 on an exchange is a PlovanApiError with a fixed
  // text, while on a refresh it is a TokenRefreshFailed quoting the body. 401 is SessionRevoked
  // for both. An exchange answered 201 fails although it is a 2xx. The nested arrays stay under
  // the byte bound, so it is the depth limit that refuses them.
  const Case cases[] = {
      {"exchange 201", "/auth/token/exchange", {.status = 201, .body = "created"},
       R"j({"type":"AuthCodeExchangeFailed","data":{"message":"HTTP 201: created"}})j"},
      {"exchange 500, long body", "/auth/token/exchange", {.status = 500, .body = long_body},
       nlohmann::ordered_json({{"type", "AuthCodeExchangeFailed"}, {"data", {{"message", "HTTP 500: " + std::string(200, 'x')}}}}).dump()},
      {"exchange 500, character at the cut", "/auth/token/exchange", {.status = 500, .body = split},
       nlohmann::ordered_json({{"type", "AuthCodeExchangeFailed"}, {"data", {{"message", "HTTP 500: " + std::string(199, 'a')}}}}).dump()},
      {"exchange 429", "/auth/token/exchange", {.status = 429, .body = "{}"},
       R"({"type":"PlovanApiError","data":{"status":429,"message":"Rate limited. Please try again later."}})"},
      {"exchange 401", "/auth/token/exchange", {.status = 401, .body = "{}"}, R"({"type":"SessionRevoked"})"},
      {"exchange not JSON", "/auth/token/exchange", {.status = 200, .body = "<html>"}, "AuthCodeExchangeFailed"},
      {"exchange without user id", "/auth/token/exchange",
       {.status = 200, .body = R"({"data":{"access_token":"a","refresh_token":"r","user":{"id":""}}})"},
       R"j({"type":"ProfileFetchFailed","data":{"message":"Missing user id in profile"}})j"},
      {"exchange without refresh token", "/auth/token/exchange",
       {.status = 200, .body = R"({"access_token":"a","user":{"id":"u"}})"},
       R"j({"type":"AuthCodeExchangeFailed","data":{"message":"Missing refresh_token in response"}})j"},
      {"refresh 429", "/auth/session/refresh", {.status = 429, .body = "slow"},
       R"j({"type":"TokenRefreshFailed","data":{"message":"HTTP 429: slow"}})j"},
      {"refresh 401", "/auth/session/refresh", {.status = 401, .body = ""}, R"({"type":"SessionRevoked"})"},
      {"profile 404", "/account", {.status = 404, .body = "{}"},
       R"j({"type":"ProfileFetchFailed","data":{"message":"Account not found"}})j"},
      {"profile 503", "/account", {.status = 503, .body = "down"}, R"j({"type":"ProfileFetchFailed","data":{"message":"HTTP 503: down"}})j"},
      {"profile slow", "/account", {.delay = 3s}, R"({"type":"PlovanApiUnreachable"})"},
      {"profile nested 200,000 levels", "/account",
       {.status = 200, .body = R"({"data":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels,
                                                                          ::ostrel::testing::DeepShape::kArrays) + "}"},
       R"j({"type":"ProfileFetchFailed","data":{"message":"Invalid response: JSON nested deeper than 256 levels"}})j"},
  };
  // Shorter than the 3 s delay of the "profile slow" case, which therefore ends in a timeout
  // instead of an answer.
  PlovanClient c = client(500ms);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.Enqueue(k.path, k.script);
    std::string got;
    if (k.path == "/auth/token/exchange") {
      auto r = c.exchange_code(Context::Background(), "code", "verifier");
      ASSERT_FALSE(r.has_value());
      got = error_json(r.error());
    } else if (k.path == "/auth/session/refresh") {
      auto r = c.refresh_token(Context::Background(), "refresh-x");
      ASSERT_FALSE(r.has_value());
      got = error_json(r.error());
    } else {
      auto r = c.fetch_profile(Context::Background(), "access-x");
      ASSERT_FALSE(r.has_value());
      got = error_json(r.error());
    }
    if (k.want.starts_with("{")) {
      EXPECT_EQ(got, k.want);
    } else {
      EXPECT_THAT(got, ::testing::HasSubstr(R"({"type":")" + k.want + R"(","data":{"message":"Invalid response: )"));
    }
  }
  // 200,000 levels of objects are longer than an answer may be: refused
  // while the body is read, as is an answer one byte over the bound.
  for (const std::string& body :
       {R"({"data":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}",
        ::ostrel::testing::JsonStringOfSize(kAccountAnswerBounds.max_bytes + 1)}) {
    fake_.Enqueue("/account", {.status = 200, .body = body});
    auto r = c.fetch_profile(Context::Background(), "access-x");
    ASSERT_FALSE(r.has_value());
    // The bound is written out here while the body above is sized from kAccountAnswerBounds, so
    // changing the bound means changing this text too.
    EXPECT_THAT(error_json(r.error()), ::testing::HasSubstr("response body exceeds 1048576 bytes"));
  }
  // Nothing is expected to listen on port 1 of the loopback address. A refused connection has to
  // give the same error as the timeout above.
  PlovanClient nowhere(PlovanConfig{"http://127.0.0.1:1"});
  auto r = nowhere.fetch_profile(Context::Background(), "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_json(r.error()), R"({"type":"PlovanApiUnreachable"})");
}

// Makes the three calls in a fixed order and then reads them back by index: 0 is the exchange, 1
// the profile, 2 the revocation.
TEST_F(PlovanClientTest, CallsCarryTheirHeadersAndBodies) {
  PlovanClient c = client();
  auto exchanged = c.exchange_code(Context::Background(), "the-code", "the-verifier");
  ASSERT_TRUE(exchanged.has_value()) << exchanged.error().message();
  EXPECT_EQ(exchanged->second, (UserProfile{"user-1", "user@example.test", "abc"}));
  auto profile = c.fetch_profile(Context::Background(), exchanged->first.access_token);
  ASSERT_TRUE(profile.has_value());
  // Nothing is checked on the call itself; the request it leaves at the service is examined below.
  c.revoke_session(Context::Background(), exchanged->first.access_token);
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The body is compared as text, so the order of its keys matters as well as their values.
  EXPECT_EQ(reqs[0].body, R"({"client_type":"desktop","code":"the-code","code_verifier":"the-verifier"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // An exchange happens before there is an access token, so it must not send one.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("X-Client-Type"), "desktop");
    EXPECT_EQ(r.Header("User-Agent"), "ostrel-desktop/0.1");
  }
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + exchanged->first.access_token);
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].path, "/auth/session");
}

// The parsers take the current time as an argument, so a fixed moment lets the lifetimes be
// compared exactly.
TEST(PlovanParsersTest, TokensAndProfiles) {
  // 50 times 365 days after the epoch, which falls in December 2019: before the 2030 date used
  // below, and far enough along for the overflow case.
  const auto now = system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  struct TokenCase {
    std::string name, payload;
    std::chrono::seconds lifetime;
  };
  // Just an integer that fits 64 bits signed is taken as a lifetime. Anything else, even 60.0 or
  // "60", falls back to one hour. A negative number is kept, giving tokens that have already
  // expired, and an empty access token is accepted here.
  const TokenCase tokens[] = {
      {"integer", R"({"access_token":"a","refresh_token":"r","expires_in":60})", 60s},
      {"float, even whole", R"({"access_token":"a","refresh_token":"r","expires_in":60.0})", 3600s},
      {"string", R"({"access_token":"a","refresh_token":"r","expires_in":"60"})", 3600s},
      {"negative", R"({"access_token":"a","refresh_token":"r","expires_in":-5})", -5s},
      {"beyond 64 bits signed", R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})",
       3600s},
      {"absent, empty access token", R"({"access_token":"","refresh_token":"r"})", 3600s},
  };
  for (const TokenCase& c : tokens) {
    SCOPED_TRACE(c.name);
    auto t = parse_tokens_response(json::parse(c.payload), now);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->expires_at - now, c.lifetime);
  }
  // A lifetime that would pass the clock's range (its nanoseconds end in
  // 2262) stops at its last moment.
  auto far = parse_tokens_response(
      json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":9000000000})"), now);
  ASSERT_TRUE(far.has_value());
  // 9,000,000,000 s is about 285 years, so counted from 2019 it would end around 2304, past the
  // clock's limit. Without the stop the sum would overflow.
  EXPECT_EQ(far->expires_at, system_clock::time_point::max());
  // A refresh answer may give an absolute time. Its offset has to be applied: 12:00 at +02:00 is
  // 10:00 UTC.
  auto at = parse_refresh_response(
      json::parse(R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T12:00:00+02:00"})"), now);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(FormatRFC3339(at->expires_at), "2030-01-01T10:00:00Z");
  // A time that cannot be read does not fail the refresh; it counts as one hour from now.
  auto bad = parse_refresh_response(json::parse(R"({"access_token":"a","refresh_token":"r","expires_at":"soon"})"), now);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->expires_at - now, 3600s);
  // Unlike a bad time, a missing access token fails the whole answer.
  auto missing = parse_refresh_response(json::parse(R"({"refresh_token":"r"})"), now);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Token refresh failed: Missing access_token in refresh response");

  struct ProfileCase {
    std::string name, account;
    std::optional<UserProfile> want;
  };
  // The id is the one required field and has to be a string. An email of the wrong type becomes
  // empty. relay_subdomain decides whenever the key is present, even when null, and the camel case
  // spelling counts when it is absent. An empty subdomain becomes no subdomain.
  const ProfileCase profiles[] = {
      {"only id", R"({"id":"u"})", UserProfile{"u", "", std::nullopt}},
      {"camel case subdomain", R"({"id":"u","email":"e","relaySubdomain":"abc"})", UserProfile{"u", "e", "abc"}},
      {"empty subdomain", R"({"id":"u","relay_subdomain":""})", UserProfile{"u", "", std::nullopt}},
      {"null subdomain wins over camel case", R"({"id":"u","relay_subdomain":null,"relaySubdomain":"x"})",
       UserProfile{"u", "", std::nullopt}},
      {"email not a string", R"({"id":"u","email":5})", UserProfile{"u", "", std::nullopt}},
      {"id a number", R"({"id":5})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const ProfileCase& c : profiles) {
    SCOPED_TRACE(c.name);
    auto p = parse_profile_from_account(json::parse(c.account));
    // Both sides must agree on success or failure first, so the comparison below never opens an
    // empty want.
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (p) EXPECT_EQ(*p, *c.want);
  }
}

// The same answer, sent inside a "data" object and then bare, has to give the same session.
TEST_F(PlovanClientTest, EnvelopeIsOptional) {
  for (bool wrap : {true, false}) {
    SCOPED_TRACE(wrap);
    fake_.Enqueue("/auth/token/exchange", {.wrap_in_data = wrap});
    auto r = client().exchange_code(Context::Background(), "c", "v");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->second.relay_subdomain, "abc");
    // The clock has moved on since the answer was parsed, so what is left of the hour is at most
    // 3600 s. The lower bound allows ten seconds for a slow run.
    EXPECT_LE(r->first.expires_at - system_clock::now(), 3600s);
    EXPECT_GT(r->first.expires_at - system_clock::now(), 3590s);
  }
}

// A release build ignores an http override and falls back to the production address instead of
// failing. A development build takes the same override. A null env marks the rows without one.
TEST(PlovanConfigTest, EnvironmentOverrideAndReleaseHttpsRule) {
  struct Case {
    std::string name;
    const char* env;
    utils::BuildMode mode;
    std::string want;
  };
  // The expected address is read from the code under test, so the table cannot notice if it stops
  // being https; the check after the loop does that.
  const std::string production(production_base_url());
  const Case cases[] = {
      {"release refuses http", "http://127.0.0.1:3000", utils::BuildMode::kRelease, production},
      {"release takes https", "https://accounts.example", utils::BuildMode::kRelease, "https://accounts.example"},
      {"development takes http", "http://127.0.0.1:3000", utils::BuildMode::kDevelopment, "http://127.0.0.1:3000"},
      {"development default", nullptr, utils::BuildMode::kDevelopment, "http://localhost:3000"},
      {"preview default", nullptr, utils::BuildMode::kPreview, production},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("OSTREL_PLOVAN_API_URL", c.env);
    EXPECT_EQ(PlovanConfig::from_build_mode(c.mode).base_url, c.want);
  }
  EXPECT_TRUE(production.starts_with("https://"));
}

// The queue has room for one trigger, so the first fills it and the second has to wait in its own
// thread.
TEST(ProfilePollerTest, ATriggerOnAFullQueueWaitsForASlot) {
  ProfilePoller poller(1);
  poller.open();
  poller.trigger(PollTrigger::kSignIn);
  std::atomic<bool> queued{false};
  // The thread joins when it goes out of scope. The flag and the poller it uses are declared
  // earlier and so outlive it.
  std::jthread second([&] {
    poller.trigger(PollTrigger::kPageView);
    queued = true;
  });
  // Gives the thread time to reach the full queue; its trigger must still not have returned.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued.load()) << "the queue is full: the trigger waits";
  // Taking the first trigger frees the slot, which lets the waiting one in. The order of arrival
  // is kept.
  EXPECT_EQ(poller.take(), PollTrigger::kSignIn);
  ASSERT_TRUE(testing::Eventually([&] { return queued.load(); }));
  EXPECT_EQ(poller.take(), PollTrigger::kPageView);

  // Closing the queue lets a waiting trigger go, dropped.
  poller.trigger(PollTrigger::kSignIn);
  // The slot is taken again by the sign-in trigger above, so this one waits until the close.
  std::jthread dropped([&] { poller.trigger(PollTrigger::kForeground); });
  std::this_thread::sleep_for(50ms);
  poller.close();
  dropped.join();
  // Empty although the sign-in trigger was queued and never taken: closing drops what is in the
  // queue as well as what waits for it. The join before this makes sure the waiting trigger has
  // let go.
  EXPECT_EQ(poller.take(), std::nullopt);
}

// The manager over the fake service and an in-memory keyring.
class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start().has_value()); }
  // Runs before the members are destroyed, so the tasks end while the managers they work on, the
  // current and the retired ones, still exist. manager_ is null when SetUp failed or the test made
  // none.
  void TearDown() override {
    if (manager_) run_task_for_test(runtime_, manager_->stop_all_tasks());
    runtime_.shutdown();  // no task outlives the manager
  }
  // Builds a manager on the test's clock and records what its listener hears. An earlier manager
  // is kept, so references to it stay valid, but it is not stopped: a test that wants it quiet
  // calls stop_all_tasks first. The keyring, the host and the heard list are shared by all
  // managers of a test.
  AuthManager& make(AuthManagerOptions options = {}) {
    options.steady_now = [this] { return steady_now_.load(); };
    if (manager_) retired_.push_back(std::move(manager_));  // its tasks may still run
    manager_ = std::make_unique<AuthManager>(host_, runtime_, store_, PlovanConfig{fake_.base_url()}, options);
    // The listener can be called from a runtime thread, hence the lock. The "+user" suffix records
    // whether the announced state carried a profile.
    manager_->add_listener([this](const AuthState& s) {
      std::lock_guard lock(mu_);
      heard_.push_back(std::string(json_name(s.status)) + (s.user ? "+user" : ""));
    });
    return *manager_;
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  // What the UI was told, as parsed payloads. It is kept apart from heard() because some changes
  // reach the UI and no listener.
  std::vector<json> auth_events() {
    std::vector<json> out;
    for (const auto& e : host_.events_named("auth:state-changed")) out.push_back(json::parse(e.payload));
    return out;
  }
  // Intervals short enough for a test to see several ticks. Tests that count polls set
  // poll_interval back to an hour, since at 50 ms the count would keep growing.
  static AuthManagerOptions fast() {
    AuthManagerOptions o;
    o.refresh.tick = 20ms;
    o.refresh.retry_initial = 20ms;
    o.refresh.retry_max = 80ms;
    o.poll_interval = 50ms;
    return o;
  }

  FakeAccount fake_;
  host::FakeHost host_;
  MemoryStore store_;
  utils::Runtime runtime_;
  // Stands still until a test moves it, so the age of a pending sign-in is exact. It is atomic
  // because the manager may read it from a task.
  std::atomic<std::chrono::steady_clock::time_point> steady_now_{std::chrono::steady_clock::time_point{} + 1000s};
  // Declared after the host, the keyring and the runtime it is built on, so it is destroyed before
  // them.
  std::unique_ptr<AuthManager> manager_;
  std::vector<std::unique_ptr<AuthManager>> retired_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

// Walks through the outcomes in turn: nothing pending, expired, wrong state, and success followed
// by a second use.
TEST_F(AuthManagerTest, CallbackChecksThePendingSignIn) {
  AuthManagerOptions slow_poll;  // no upkeep noise in this test
  AuthManager& m = make(slow_poll);
  auto callback = [&](std::string state) {
    return run_task_for_test(runtime_, m.handle_auth_callback("code", std::move(state)));
  };
  auto none = callback("s");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_json(none.error()), R"({"type":"InvalidAuthState","data":{"expected":"pending_auth","actual":"none"}})");

  m.store_pending_auth("challenge", "state-1", "verifier-1");
  // One second past the ten minutes. The state itself matches, so age is the reason for the
  // refusal.
  steady_now_ = steady_now_.load() + 601s;
  auto expired = callback("state-1");
  ASSERT_FALSE(expired.has_value());
  // The raw string needs its j delimiter here: the message contains a closing bracket followed by
  // a quote, which would end a plain one.
  EXPECT_EQ(error_json(expired.error()), R"j({"type":"AuthCodeExchangeFailed","data":{"message":"Auth state expired (>10 minutes)"}})j");
  EXPECT_TRUE(m.pending_for_test().has_value()) << "an expired entry stays";

  for (const std::string wrong : {"state-2", "state-1x", ""}) {
    SCOPED_TRACE(wrong);
    // A mismatch uses up the entry, unlike an expiry, so it is stored anew for each wrong value.
    // "state-1x" shows that matching the beginning is not enough.
    m.store_pending_auth("challenge", "state-1", "verifier-1");
    auto mismatch = callback(wrong);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(error_json(mismatch.error()), R"j({"type":"AuthCodeExchangeFailed","data":{"message":"CSRF state mismatch"}})j");
    EXPECT_FALSE(m.pending_for_test().has_value());
  }

  // A second sign-in replaces the first; 600 s later is still in time.
  m.store_pending_auth("c1", "first", "v1");
  m.store_pending_auth("c2", "second", "v2");
  // Exactly 600 s is accepted and 601 s was not: the limit is "more than ten minutes".
  steady_now_ = steady_now_.load() + 600s;
  auto done = callback("second");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->id, "user-1");
  // The verifier of the replacing sign-in is sent, not that of the first.
  EXPECT_EQ(fake_.requests_to("/auth/token/exchange").back().Json()["code_verifier"], "v2");
  auto reused = callback("second");
  ASSERT_FALSE(reused.has_value()) << "the entry is used once";
  EXPECT_EQ(m.get_state().status, AuthStatus::kAuthenticated);
  EXPECT_TRUE(store_.pair().has_value());
  // One announcement over the whole test, so the refused callbacks told the listeners nothing.
  EXPECT_THAT(heard(), ::testing::ElementsAre("authenticated+user"));
}

// The sign-in counts only once its tokens are in the keyring. When that store fails the error is
// returned, the state stays anonymous, the UI hears nothing and no refresh is under way.
TEST_F(AuthManagerTest, AFailedKeyringStoreLeavesNoSession) {
  AuthManager& m = make();
  store_.fail_set = true;
  auto r = run_task_for_test(runtime_, m.complete_auth("code", "verifier"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().type_name(), "AuthTokenStoreFailed");
  EXPECT_EQ(m.get_state().status, AuthStatus::kAnonymous);
  EXPECT_TRUE(auth_events().empty());
  EXPECT_FALSE(m.refresher().refresh_in_progress());
}

TEST_F(AuthManagerTest, RestoreAnnouncesWithoutUserAndOnlyTheFirstPolledProfileReachesTheListeners) {
  // A pair the service issued, kept from an earlier run.
  auto issued = PlovanClient(PlovanConfig{fake_.base_url()}).exchange_code(Context::Background(), "c", "v");
  ASSERT_TRUE(issued.has_value());
  ASSERT_TRUE(run_task_for_test(
      runtime_, state::store_auth_tokens(store_, runtime_, issued->first.access_token, issued->first.refresh_token)));
  AuthManagerOptions o = fast();
  // Leaves the poll at the start of the session and the one triggered by hand, so the
  // announcements can be counted.
  o.poll_interval = 1h;
  AuthManager& m = make(o);
  m.start_polling();
  run_task_for_test(runtime_, m.restore_session());
  ASSERT_FALSE(auth_events().empty());
  EXPECT_EQ(auth_events()[0]["status"], "authenticated");
  // The keyring holds tokens and no profile, so the first announcement cannot name a user.
  EXPECT_FALSE(auth_events()[0].contains("user"));
  EXPECT_EQ(heard().front(), "authenticated");
  // The profile filled in by the poll reaches the UI and the listeners: the
  // relay's gates waited for it.
  ASSERT_TRUE(testing::Eventually([&] { return auth_events().back().contains("user"); }));
  EXPECT_EQ(m.get_state().user->relay_subdomain, "abc");
  // The UI event and the listener call are separate steps, so seeing the first does not mean the
  // second has happened.
  ASSERT_TRUE(testing::Eventually([&] { return heard().size() == 2; }));
  EXPECT_THAT(heard(), ::testing::ElementsAre("authenticated", "authenticated+user"));
  // A later poll re-reads a profile the session already has: the UI hears
  // it, no listener does.
  const size_t events = auth_events().size();
  m.poller().trigger(PollTrigger::kUserRefresh);
  ASSERT_TRUE(testing::Eventually([&] { return auth_events().size() > events; }));
  std::this_thread::sleep_for(100ms);  // a listener call on its way lands
  EXPECT_THAT(heard(), ::testing::ElementsAre("authenticated", "authenticated+user"));
}

TEST_F(AuthManagerTest, ARefreshedTokenReachesTheUiAndNoListener) {
  AuthManagerOptions o = fast();
  o.poll_interval = 1h;
  AuthManager& m = make(o);
  ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());
  const std::string first = m.get_state().tokens->refresh_token;
  // Stopped before the second manager is made, so that one alone works on the stored pair.
  run_task_for_test(runtime_, m.stop_all_tasks());
  o.restored_lifetime = 100s;  // inside the refresh window: the first tick refreshes
  AuthManager& again = make(o);
  // The list already holds the first manager's sign-in, so the check at the end counts from here.
  const size_t heard_before = heard().size();
  run_task_for_test(runtime_, again.restore_session());
  ASSERT_TRUE(testing::Eventually([&] {
    const AuthState s = again.get_state();
    return s.tokens && s.tokens->refresh_token != first && s.status == AuthStatus::kAuthenticated;
  }));
  ASSERT_TRUE(testing::Eventually([&] { return auth_events().back()["status"] == "authenticated"; }));
  std::this_thread::sleep_for(200ms);  // an announcement on its way lands
  // The restore is heard, the refresh after it is not.
  EXPECT_EQ(heard().size(), heard_before + 1);
}

TEST_F(AuthManagerTest, PollAnswersEndTheSession) {
  struct Case {
    std::string name;
    int status;
    AuthStatus want;
  };
  // 404 and 401 both end the session, with different states. A 500 says nothing about the account,
  // so the session stays.
  const Case cases[] = {{"account deleted", 404, AuthStatus::kAnonymous},
                        {"session revoked", 401, AuthStatus::kSessionRevoked},
                        {"service failing", 500, AuthStatus::kAuthenticated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthManager& m = make(fast());
    m.start_polling();
    ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());
    fake_.Enqueue("/account", {.status = c.status, .body = "{}"});
    const size_t before = fake_.requests_to("/account").size();
    ASSERT_TRUE(fake_.WaitForCalls("/account", before + 1, 10s));
    ASSERT_TRUE(testing::Eventually([&] { return m.get_state().status == c.want; }));
    // The pair is checked without a wait: it has to be gone from the keyring by the time the
    // status shows the end. A revoked session still names its user to the listeners, an anonymous
    // one does not.
    if (c.want != AuthStatus::kAuthenticated) {
      EXPECT_FALSE(store_.pair().has_value());
      EXPECT_FALSE(m.get_state().tokens.has_value());
      EXPECT_TRUE(testing::Eventually([&] { return heard().back() == std::string(json_name(c.want)) + (c.want == AuthStatus::kSessionRevoked ? "+user" : ""); }));
    }
    // The next round's make keeps this manager without stopping it, and a loop still polling would
    // take the script meant for the next case.
    run_task_for_test(runtime_, m.stop_all_tasks());
  }
}

// start_polling is called once, at the beginning. The second sign-in has to bring the loop back by
// itself.
TEST_F(AuthManagerTest, SignInAfterSignOutPollsAgain) {
  AuthManager& m = make(fast());
  m.start_polling();
  ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());
  // Shows the loop running before the sign-out that ends it.
  ASSERT_TRUE(fake_.WaitForCalls("/account", 1, 10s));
  run_task_for_test(runtime_, m.sign_out());
  EXPECT_EQ(fake_.requests_to("/auth/session").size(), 1u);
  EXPECT_FALSE(store_.pair().has_value());
  EXPECT_EQ(auth_events().back()["status"], "anonymous");
  m.poller().trigger(PollTrigger::kUserRefresh);  // no loop: logged and dropped

  ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());
  const size_t after_sign_in = fake_.requests_to("/account").size();
  // Two more calls, since one could be the single poll of the sign-in and would not prove that the
  // loop repeats.
  ASSERT_TRUE(fake_.WaitForCalls("/account", after_sign_in + 2, 10s)) << "the poll loop is back";
}

TEST_F(AuthManagerTest, APollInFlightAtSignOutLeavesTheNextSessionAlone) {
  AuthManagerOptions o = fast();
  o.poll_interval = 1h;  // the first tick only
  AuthManager& m = make(o);
  m.start_polling();
  // The first session's poll is answered 401 late, after the user has signed
  // out and in again.
  fake_.Enqueue("/account", {.status = 401, .body = "{}", .delay = 2s});
  ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());
  // The request has reached the service and its answer is 2 s away, so the sign-out happens with
  // the poll in flight.
  ASSERT_TRUE(fake_.WaitForCalls("/account", 1, 10s));
  run_task_for_test(runtime_, m.sign_out());
  ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());
  const auto second = store_.pair();
  ASSERT_TRUE(second.has_value());
  // The new session's own poll, then time for the late answer to land.
  ASSERT_TRUE(fake_.WaitForCalls("/account", 2, 10s));
  // Longer than the 2 s delay, which began before this point, so the old 401 has been sent by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(m.get_state().status, AuthStatus::kAuthenticated);
  EXPECT_EQ(store_.pair(), second) << "the old session's 401 deleted the new pair";
  // One poll from each session: with an hour between ticks, a third would mean that a loop had
  // been started twice.
  EXPECT_EQ(fake_.requests_to("/account").size(), 2u) << "one poll loop per session";
}

TEST_F(AuthManagerTest, APollTriggeredDuringATokenRefreshAsksWithTheRefreshedToken) {
  auto issued = PlovanClient(PlovanConfig{fake_.base_url()}).exchange_code(Context::Background(), "c", "v");
  ASSERT_TRUE(issued.has_value());
  ASSERT_TRUE(run_task_for_test(
      runtime_, state::store_auth_tokens(store_, runtime_, issued->first.access_token, issued->first.refresh_token)));
  AuthManagerOptions o = fast();
  o.poll_interval = 1h;          // only the triggers poll after the launch
  // Long enough for the launch to settle before the first refresh begins.
  o.refresh.tick = 300ms;
  o.restored_lifetime = 100s;    // inside the refresh window: the first tick refreshes
  AuthManager& m = make(o);
  // The refreshed pair is slow to reach the keyring: the refresh stays in
  // flight for a while.
  store_.set_delay = 1s;
  m.start_polling();
  run_task_for_test(runtime_, m.restore_session());
  ASSERT_TRUE(testing::Eventually([&] { return m.get_state().status == AuthStatus::kRefreshing; }, 10s));
  // Counted while the refresh is in flight, so the next call is the one the trigger asked for.
  const size_t polls = fake_.requests_to("/account").size();
  m.poller().trigger(PollTrigger::kUserRefresh);
  ASSERT_TRUE(fake_.WaitForCalls("/account", polls + 1, 10s)) << "the trigger was used up without a poll";
  const AuthState s = m.get_state();
  ASSERT_TRUE(s.tokens.has_value());
  EXPECT_NE(s.tokens->access_token, issued->first.access_token) << "the refresh has ended";
  // The poll has to wait for the refresh to end and then use its token; asking at once would send
  // the old one.
  EXPECT_EQ(fake_.requests_to("/account").back().Header("Authorization"), "Bearer " + s.tokens->access_token);
  EXPECT_EQ(s.status, AuthStatus::kAuthenticated);
}

// A sign-out overlaps the write of a refreshed pair. Whichever finishes last, the keyring has to
// end up empty.
TEST_F(AuthManagerTest, ARefreshedPairStoredDuringSignOutDoesNotSurviveIt) {
  AuthManagerOptions o = fast();
  o.restored_lifetime = 100s;  // inside the refresh window: the first tick refreshes
  auto issued = PlovanClient(PlovanConfig{fake_.base_url()}).exchange_code(Context::Background(), "c", "v");
  ASSERT_TRUE(issued.has_value());
  ASSERT_TRUE(run_task_for_test(
      runtime_, state::store_auth_tokens(store_, runtime_, issued->first.access_token, issued->first.refresh_token)));
  AuthManager& m = make(o);
  store_.set_delay = 1s;
  // Taken after the setup stored its pair, so any further write belongs to the refresh.
  const int before = store_.sets_begun.load();
  run_task_for_test(runtime_, m.restore_session());
  // The refreshed pair is being written when the user signs out.
  ASSERT_TRUE(testing::Eventually([&] { return store_.sets_begun.load() > before; }));
  run_task_for_test(runtime_, m.sign_out());
  // Each write sleeps 1 s and a pair has two entries, so 2.5 s covers both even when they run one
  // after the other.
  std::this_thread::sleep_for(2500ms);  // whatever was in flight has landed
  EXPECT_FALSE(store_.pair().has_value()) << "the next launch would restore a session the user left";
  EXPECT_EQ(m.get_state().status, AuthStatus::kAnonymous);
}

// Without a session there is no token to revoke, so the service is not called, but the UI is still
// told the state once.
TEST_F(AuthManagerTest, SignOutWhileAnonymousRevokesNothing) {
  AuthManager& m = make();
  run_task_for_test(runtime_, m.sign_out());
  EXPECT_TRUE(fake_.requests().empty());
  ASSERT_EQ(auth_events().size(), 1u);
  EXPECT_EQ(auth_events()[0]["status"], "anonymous");
  auto r = run_task_for_test(runtime_, m.refresh_profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_json(r.error()),
            R"({"type":"InvalidAuthState","data":{"expected":"authenticated","actual":"anonymous"}})");
}

TEST_F(AuthManagerTest, ARefreshAnsweredWith401EndsTheSession) {
  AuthManagerOptions o = fast();
  o.restored_lifetime = 100s;  // inside the refresh window: the first tick refreshes
  // This pair was not issued by the service, so the refresh is answered 401 without a script.
  ASSERT_TRUE(run_task_for_test(runtime_, state::store_auth_tokens(store_, runtime_, "access-x", "refresh-x")));
  AuthManager& m = make(o);
  // Polling is not started, so no profile is ever filled in; that is why the listeners hear
  // "session_revoked" without "+user" below.
  run_task_for_test(runtime_, m.restore_session());
  ASSERT_TRUE(testing::Eventually([&] { return m.get_state().status == AuthStatus::kSessionRevoked; }));
  EXPECT_FALSE(m.get_state().tokens.has_value());
  EXPECT_FALSE(store_.pair().has_value());
  // The revoked session reaches the listeners (the relay follows it).
  ASSERT_TRUE(testing::Eventually([&] { return heard().back() == "session_revoked"; }));
  // The refresher ticks every 20 ms here, so a loop that tried again after the 401 would soon show
  // more than one request.
  EXPECT_EQ(fake_.requests_to("/auth/session/refresh").size(), 1u) << "the loop has ended";
}

// Once a refresh is answered, the new tokens are kept in use even if the keyring refuses them,
// marked unsaved, and stored on a later tick.
TEST_F(AuthManagerTest, RefreshedTokensWhoseStoreFailsAreUsedAndStoredLater) {
  AuthManagerOptions o = fast();
  o.restored_lifetime = 100s;
  AuthManager& m = make(o);
  ASSERT_TRUE(run_task_for_test(runtime_, m.complete_auth("code", "v")).has_value());  // expires in an hour
  const std::string first = m.get_state().tokens->refresh_token;
  run_task_for_test(runtime_, m.stop_all_tasks());

  // Set after the sign-in, which would fail without a working keyring.
  store_.fail_set = true;
  run_task_for_test(runtime_, m.restore_session());  // counts as expiring in 100 s: refreshed at once
  ASSERT_TRUE(testing::Eventually([&] {
    const AuthState s = m.get_state();
    return s.tokens && s.tokens->refresh_token != first;
  }));
  const AuthState refreshed = m.get_state();
  EXPECT_EQ(refreshed.status, AuthStatus::kAuthenticated);
  EXPECT_TRUE(refreshed.tokens->unsaved);
  EXPECT_EQ(store_.pair()->second, first) << "the keyring still holds the old pair";
  auto profile = run_task_for_test(runtime_, m.refresh_profile());
  EXPECT_TRUE(profile.has_value()) << "the new access token is the one in use";

  store_.fail_set = false;  // the next tick stores it
  // Opening the pair is sound even before the store succeeds, because the failed writes left the
  // old one in place.
  ASSERT_TRUE(testing::Eventually([&] { return store_.pair()->second == refreshed.tokens->refresh_token; }));
  EXPECT_TRUE(testing::Eventually([&] { return !m.get_state().tokens->unsaved; }));

  // A manager made after a restart restores the new pair.
  run_task_for_test(runtime_, m.stop_all_tasks());
  // Built directly and not through make, so the fixture neither listens to it nor stops it. The
  // stop at the end has to come before it goes out of scope.
  AuthManager again(host_, runtime_, store_, PlovanConfig{fake_.base_url()});
  run_task_for_test(runtime_, again.restore_session());
  EXPECT_EQ(again.get_state().tokens->refresh_token, refreshed.tokens->refresh_token);
  run_task_for_test(runtime_, again.stop_all_tasks());
}

}  // namespace
}  // namespace ostrel::desktop::auth
