#include "server/app/providers.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/providers/anthropic/anthropic.h"
#include "lib/llm/providers/providers.h"
#include "lib/llm/retry_provider.h"
#include "server/config/manager.h"
#include "testing/fakes/anthropic/fake_anthropic.h"
#include "testing/fakes/gemini/fake_gemini.h"
#include "testing/fakes/openai/fake_openai.h"
#include "server/app/mem_config_test.h"
#include "testing/matchers.h"

namespace ostrel::app {
namespace {

using ::ostrel::testing::FakeAnthropic;
using ::ostrel::testing::FakeGemini;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::ostrel::app::testing::MakeConfig;

// Constructors that record what they were asked for and point the
// Anthropic adapter at a fake.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;  // "<kind> <args...>"
  std::string anthropic_url;
  std::string gemini_url;
  std::set<std::string> failing;  // kinds that fail to construct

  ProviderConstructors Constructors() {
    ProviderConstructors real = DefaultProviderConstructors();
    ProviderConstructors c;
    c.anthropic = [this](std::string_view key) -> Result<std::unique_ptr<llm::Provider>> {
      if (!Note("anthropic " + std::string(key))) return Fail(std::string("cannot"));
      llm::providers::anthropic::MessagesClient::Options o;
      o.api_key = std::string(key);
      if (!anthropic_url.empty()) o.base_url = anthropic_url;
      return std::unique_ptr<llm::Provider>(std::make_unique<llm::providers::anthropic::Client>(o));
    };
    c.gemini = [this, real](const Context& ctx, std::string_view key) -> Result<std::unique_ptr<llm::Provider>> {
      if (!Note("gemini " + std::string(key))) return Fail(std::string("gemini down"));
      if (gemini_url.empty()) return real.gemini(ctx, key);
      llm::providers::gemini::ClientConfig config{.api_key = std::string(key), .base_url = gemini_url};
      auto client = llm::providers::NewGemini(ctx, &config);
      if (!client) return Fail(client.error());
      return std::unique_ptr<llm::Provider>(std::move(*client));
    };
    c.openai = [this, real](std::string_view key, std::string_view base, std::chrono::milliseconds timeout)
        -> Result<std::unique_ptr<llm::Provider>> {
      if (!Note("openai " + std::string(key) + " " + std::string(base) + " " + std::to_string(timeout.count()))) {
        return Fail(std::string("openai down"));
      }
      return real.openai(key, base, timeout);
    };
    c.openai_compat = [this, real](std::string_view base, std::string_view key) -> Result<std::unique_ptr<llm::Provider>> {
      if (!Note("compat " + std::string(base) + " " + std::string(key))) return Fail(std::string("ollama down"));
      return real.openai_compat(base, key);
    };
    c.list_models = [this, real](const Context& ctx, std::string_view base,
                                 std::string_view key) -> Result<std::vector<std::string>> {
      if (!Note("models " + std::string(base) + " " + std::string(key))) return Fail(std::string("listing down"));
      return real.list_models(ctx, base, key);
    };
    return c;
  }

 private:
  bool Note(std::string call) {
    std::lock_guard lock{mu};
    const std::string kind = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    return !failing.contains(kind);
  }
};

TEST(OllamaBaseURLTest, EndsInV1) {
  EXPECT_EQ(OllamaBaseURL("http://h:11434"), "http://h:11434/v1");
  EXPECT_EQ(OllamaBaseURL("http://h:11434/v1/"), "http://h:11434/v1");
  EXPECT_EQ(OllamaBaseURL("http://h:11434//"), "http://h:11434/v1");
  EXPECT_EQ(OllamaBaseURL("http://h/v1"), "http://h/v1");
}

TEST(ResolveProviderTest, StoredChoiceSearchOrderAndDefaults) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;
    ProviderEnv want;
  };
  const Case cases[] = {
      {"nothing configured", {}, {}},
      {"stored choice without its key never falls back",
       {{"llm.provider", "openai"}, {"llm.anthropic.api_key", "ak"}},
       {}},
      {"seeded default with only a Gemini key",
       {{"llm.gemini.api_key", "gk"}},
       {"gemini", "gk", "gemini-2.0-flash", ""}},
      {"search order prefers anthropic",
       {{"llm.openai.api_key", "ok"}, {"llm.anthropic.api_key", "ak"}, {"llm.anthropic.base_url", "http://a"}},
       {"anthropic", "ak", "claude-sonnet-4-20250514", "http://a"}},
      {"stored choice wins",
       {{"llm.provider", "openai"}, {"llm.openai.api_key", "ok"}, {"llm.anthropic.api_key", "ak"},
        {"llm.openai.model", ""}},
       {"openai", "ok", "gpt-4.1-mini", ""}},
      {"only an Ollama address",
       {{"llm.ollama.base_url", "http://box:11434/v1/"}},
       {"ollama", "ollama", "llama3.2", "http://box:11434/v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<config::Manager> cfg = MakeConfig(c.stored);
    EXPECT_EQ(ResolveProviderFromConfig(*cfg), c.want);
  }
}

TEST(BuildProviderMapTest, OneRetryingProviderPerCredentialFailuresLeftOut) {
  std::unique_ptr<config::Manager> cfg = MakeConfig({{"llm.openai.api_key", "ok"},
                                                     {"llm.openai.base_url", "http://o/v1"},
                                                     {"llm.anthropic.api_key", "ak"},
                                                     {"llm.gemini.api_key", "gk"},
                                                     {"llm.ollama.base_url", "http://box:11434/"}});
  Recorder rec;
  rec.failing = {"gemini"};
  ProviderMap map = BuildProviderMap(*cfg, log::Default(), rec.Constructors());
  std::vector<std::string> names;
  for (const auto& [name, p] : map) {
    names.push_back(name);
    EXPECT_NE(dynamic_cast<llm::RetryProvider*>(p.get()), nullptr) << name;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("anthropic", "ollama", "openai"));
  EXPECT_THAT(rec.calls, ::testing::ElementsAre("openai ok http://o/v1 90000", "anthropic ak", "gemini gk",
                                                "compat http://box:11434/v1 ollama"));
  const auto& retry = dynamic_cast<llm::RetryProvider&>(*map.at("openai")).options();
  EXPECT_EQ(retry.max_attempts, 3);
  EXPECT_EQ(retry.initial_backoff, std::chrono::seconds(1));
  EXPECT_EQ(retry.max_backoff, std::chrono::seconds(30));

  EXPECT_TRUE(BuildProviderMap(*MakeConfig({}), log::Default(), rec.Constructors()).empty());
}

TEST(HumaniseProviderErrorTest, JsonMessageThenTable) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"(anthropic: status 400: {"message":"model is retired"})", "model is retired"},
      {R"(status 400: {"message":"model is retired"} and more)", "status 400: {\"message\":\"model is retired\"} and more"},
      {R"(status 400: {"message":""})", R"(status 400: {"message":""})"},
      {"dial tcp: connection refused", "Cannot connect to server — is it running?"},
      {"status 404: model not found", "Model \"m1\" not found — is it pulled/available?"},
      {"status 404: no such route", "status 404: no such route"},
      {"401 and a timeout", "Authentication failed — check your API key"},
      {"403 Forbidden", "Access denied — check your API key permissions"},
      {"llm: rate limit exceeded", "Rate limited — try again in a moment"},
      {"context deadline exceeded", "Request timed out — the model may be loading, try again"},
      {"something else", "something else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HumaniseProviderError(Error(c.text), "m1"), c.want);
  }
}

class ProviderTesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(openai_.Start(), IsOk());
    ASSERT_THAT(other_.Start(), IsOk());
    ASSERT_THAT(anthropic_.Start(), IsOk());
    rec_.anthropic_url = anthropic_.base_url();
    ASSERT_THAT(gemini_.Start(), IsOk());
    rec_.gemini_url = gemini_.base_url();
  }
  LLMTestResult Test(const config::Manager* cfg, std::string_view provider, std::string_view key,
                     std::string_view model, std::string_view base) {
    return NewProviderTester(cfg, log::Default(), rec_.Constructors())(Context::Background(), provider, key,
                                                                        model, base);
  }

  FakeOpenAI openai_;
  FakeOpenAI other_;
  FakeAnthropic anthropic_;
  FakeGemini gemini_{FakeGemini::Options{.api_key = "g-right"}};
  Recorder rec_;
};

TEST_F(ProviderTesterTest, SendsOneTinyRequestAndReportsTheAnswer) {
  anthropic_.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("Hello")})));
  LLMTestResult r = Test(nullptr, "anthropic", "ak-1", "claude-test", "");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.model, "claude-test");
  EXPECT_EQ(r.message, "Hello");
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(anthropic_.requests().size(), 1u);
  const nlohmann::ordered_json body = anthropic_.requests()[0].json;
  EXPECT_EQ(body["max_tokens"], 32);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "Say hello in one word.");
  EXPECT_EQ(anthropic_.requests()[0].Header("X-Api-Key"), "ak-1");
  EXPECT_EQ(ToJson(LLMTestResult{.ok = false, .error = "x"}).dump(), R"({"ok":false,"error":"x"})");
  EXPECT_EQ(ToJson(LLMTestResult{.ok = true, .model = "m", .message = "Hi", .latency_ms = 12}).dump(),
            R"({"ok":true,"model":"m","message":"Hi","latency_ms":12})");
}

TEST_F(ProviderTesterTest, StoredKeyGoesOnlyToTheStoredAddress) {
  std::unique_ptr<config::Manager> cfg =
      MakeConfig({{"llm.openai.api_key", "stored-key"}, {"llm.openai.base_url", openai_.base_url()}});

  // No address given: the stored key and the stored address.
  openai_.Enqueue(FakeOpenAI::Text("Hi"));
  LLMTestResult stored = Test(cfg.get(), "openai", "", "gpt-test", "");
  EXPECT_TRUE(stored.ok) << stored.error;
  ASSERT_EQ(openai_.requests().size(), 1u);
  EXPECT_EQ(openai_.requests()[0].Header("Authorization"), "Bearer stored-key");

  // The stored address named again (with a trailing slash): still allowed.
  openai_.Enqueue(FakeOpenAI::Text("Hi"));
  EXPECT_TRUE(Test(cfg.get(), "openai", "", "gpt-test", openai_.base_url() + "/").ok);

  // Another address without a key: the stored key is not sent there.
  LLMTestResult foreign = Test(cfg.get(), "openai", "", "gpt-test", other_.base_url());
  EXPECT_FALSE(foreign.ok);
  EXPECT_THAT(foreign.error, StartsWith("API key is required — configure it above (diag: found=true state=db"));
  EXPECT_TRUE(other_.requests().empty());

  // Another address with the caller's own key: tested there.
  other_.Enqueue(FakeOpenAI::Text("Yo"));
  LLMTestResult own = Test(cfg.get(), "openai", "caller-key", "gpt-test", other_.base_url());
  EXPECT_TRUE(own.ok) << own.error;
  ASSERT_EQ(other_.requests().size(), 1u);
  EXPECT_EQ(other_.requests()[0].Header("Authorization"), "Bearer caller-key");
}

TEST_F(ProviderTesterTest, OllamaKeyFollowsTheSameRule) {
  std::unique_ptr<config::Manager> cfg = MakeConfig(
      {{"llm.ollama.base_url", openai_.base_url()}, {"llm.ollama.api_key", "stored-ollama-secret"}});
  openai_.Enqueue(FakeOpenAI::Text("Hi"));
  EXPECT_TRUE(Test(cfg.get(), "ollama", "", "llama-test", "").ok);
  ASSERT_EQ(openai_.requests().size(), 1u);
  EXPECT_EQ(openai_.requests()[0].Header("Authorization"), "Bearer stored-ollama-secret");

  ASSERT_EQ(openai_.model_list_requests().size(), 1u);
  EXPECT_EQ(openai_.model_list_requests()[0].Header("Authorization"), "Bearer stored-ollama-secret");

  other_.Enqueue(FakeOpenAI::Text("Hi"));
  EXPECT_TRUE(Test(cfg.get(), "ollama", "", "llama-test", other_.base_url()).ok);
  ASSERT_EQ(other_.requests().size(), 1u);
  EXPECT_EQ(other_.requests()[0].Header("Authorization"), "Bearer ollama");
  ASSERT_EQ(other_.model_list_requests().size(), 1u);
  EXPECT_EQ(other_.model_list_requests()[0].Header("Authorization"), "Bearer ollama");
}

// Ollama answers only for its pulled models: the tester tests one the
// instance lists, the asked one where it can, and says which.
TEST_F(ProviderTesterTest, OllamaTestsAModelTheInstanceLists) {
  const struct {
    const char* name;
    std::vector<std::string> listed;
    std::string asked;
    std::string tested;
  } cases[] = {
      {"asked model listed, not first", {"qwen3:8b", "llama3.2", "llama3.2:latest"}, "llama3.2", "llama3.2"},
      {"asked model listed with its tag", {"qwen3:8b", "llama3.2:latest"}, "llama3.2", "llama3.2:latest"},
      {"asked with the tag, listed without", {"qwen3:8b", "llama3.2"}, "llama3.2:latest", "llama3.2"},
      {"another tag is another model", {"qwen3:8b", "llama3.2:1b"}, "llama3.2", "qwen3:8b"},
      {"asked model missing", {"qwen3:8b", "mistral:7b"}, "llama3.2", "qwen3:8b"},
      {"nothing listed", {}, "llama3.2", "llama3.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI ollama{FakeOpenAI::Options{.reasoning_model_rules = false, .models = c.listed}};
    ASSERT_THAT(ollama.Start(), IsOk());
    ollama.Enqueue(FakeOpenAI::Text("Hello"));
    const LLMTestResult r = Test(nullptr, "ollama", "", c.asked, ollama.http().Url(""));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.model, c.tested);
    EXPECT_EQ(ollama.model_list_requests().size(), 1u);
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_EQ(ollama.requests()[0].Json()["model"], c.tested);
  }
}

TEST_F(ProviderTesterTest, OllamaWithoutAListTestsTheAskedModel) {
  // The listing fails: the asked model is tested, and its refusal reads as before.
  rec_.failing = {"models"};
  openai_.Enqueue(FakeOpenAI::Refusal(404, "model \"llama3.2\" not found, try pulling it first", "api_error"));
  const LLMTestResult r = Test(nullptr, "ollama", "", "llama3.2", openai_.base_url());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Model \"llama3.2\" not found — is it pulled/available?");
  EXPECT_EQ(r.model, "");
  ASSERT_EQ(openai_.requests().size(), 1u);
  EXPECT_EQ(openai_.requests()[0].Json()["model"], "llama3.2");

  // Other providers never list.
  rec_.failing.clear();
  rec_.calls.clear();
  other_.Enqueue(FakeOpenAI::Text("Hi"));
  EXPECT_TRUE(Test(nullptr, "openai", "k", "gpt-test", other_.base_url()).ok);
  EXPECT_TRUE(other_.model_list_requests().empty());
  EXPECT_THAT(rec_.calls, ::testing::ElementsAre(::testing::StartsWith("openai ")));
}

TEST_F(ProviderTesterTest, FailuresBecomeResultErrors) {
  // No key and no manager.
  LLMTestResult no_key = Test(nullptr, "openai", "", "gpt-test", "");
  EXPECT_FALSE(no_key.ok);
  EXPECT_EQ(no_key.error, "API key is required — configure it above (diag: no config manager)");

  // A key the manager does not hold: the diagnosis names its state.
  std::unique_ptr<config::Manager> empty = MakeConfig({});
  EXPECT_EQ(Test(empty.get(), "gemini", "", "g", "").error,
            "API key is required — configure it above (diag: found=true state=not_set err=\"\")");

  EXPECT_EQ(Test(nullptr, "mistral", "k", "m", "").error, "unknown provider: mistral");

  rec_.failing = {"openai"};
  EXPECT_EQ(Test(nullptr, "openai", "k", "m", openai_.base_url()).error, "failed to create provider: openai down");
  rec_.failing.clear();

  // A refusal is humanised and not retried.
  anthropic_.Enqueue(FakeAnthropic::Refusal(429, "rate_limit_error", "slow down"));
  LLMTestResult limited = Test(nullptr, "anthropic", "ak", "claude-test", "");
  EXPECT_FALSE(limited.ok);
  EXPECT_EQ(limited.error, "Rate limited — try again in a moment");
  EXPECT_EQ(anthropic_.requests().size(), 1u);

  // Google refuses a wrong key with 400 "API key not valid": the key hint.
  LLMTestResult refused = Test(nullptr, "gemini", "not-the-key", "gemini-2.5-flash", "");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Authentication failed — check your API key");
  EXPECT_EQ(gemini_.requests().size(), 1u);
}

TEST_F(ProviderTesterTest, OllamaWithoutAddressUsesTheLocalDefault) {
  rec_.failing = {"compat"};  // no server is started there; the arguments are the point
  (void)Test(nullptr, "ollama", "", "llama", "");
  ASSERT_FALSE(rec_.calls.empty());
  EXPECT_EQ(rec_.calls.back(), "compat http://127.0.0.1:11434/v1 ollama");
}

}  // namespace
}  // namespace ostrel::app
