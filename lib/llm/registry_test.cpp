/*
 * Checks the model table, registry look-ups and listing, the process-wide slot, windows learned
 * from refusals, request building, and the validating wrapper around a provider. Registry tests
 * fill a registry of their own, so their edits stay local. The slot and the learned windows are
 * shared by the whole process instead: the slot test clears what it installs, and the
 * learned-window test uses a model name of its own.
 */
#include "lib/llm/registry.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/llm/errors.h"
#include "lib/llm/validating_provider.h"
#include "testing/matchers.h"

namespace ostrel::llm {
namespace {

using ::ostrel::testing::ErrorIs;

std::shared_ptr<DefaultRegistry> Builtins() {
  auto r = std::make_shared<DefaultRegistry>();
  RegisterBuiltinModels(*r);
  return r;
}

TEST(BuiltinModelsTest, ThirtySevenUniqueRowsInTableOrder) {
  std::vector<ModelInfo> models = BuiltinModels();
  ASSERT_EQ(models.size(), 37u);
  EXPECT_EQ(models.front().id, "claude-opus-4-6");
  EXPECT_EQ(models[14].id, "gemini-2.0-flash");
  EXPECT_EQ(models.back().id, "deepseek-reasoner");
  // Registration overwrites on an equal key, so a duplicated row would silently shrink the
  // registry; the set counts distinct keys to catch that.
  std::set<std::string> keys;
  for (const ModelInfo& m : models) keys.insert(m.provider + "/" + m.id);
  EXPECT_EQ(keys.size(), 37u);
  // Hosted rows 1 to 15 carry prices, local rows none.
  for (size_t i = 0; i < models.size(); ++i) EXPECT_EQ(models[i].cost.has_value(), i < 15) << models[i].id;
}

TEST(BuiltinModelsTest, EachCallIsAFreshList) {
  // A caller that edits its list changes neither a later list nor the
  // records a registry was filled with from an earlier one.
  auto registry = Builtins();
  std::vector<ModelInfo> first = BuiltinModels();
  ASSERT_EQ(first[0].id, "claude-opus-4-6");
  first[0].cost->input_per_million = 999;
  first[0].context_window = 1;
  // Leaves 36 entries, which is why the second list is expected to hold one more than this one.
  first.pop_back();
  const std::vector<ModelInfo> second = BuiltinModels();
  EXPECT_EQ(second.size(), first.size() + 1);
  EXPECT_DOUBLE_EQ(second[0].cost->input_per_million, 5);
  EXPECT_EQ(second[0].context_window, 1'000'000);
  Result<ModelInfo> opus = registry->Resolve("anthropic", "claude-opus-4-6");
  ASSERT_TRUE(opus.has_value());
  EXPECT_DOUBLE_EQ(opus->cost->input_per_million, 5);
  EXPECT_EQ(opus->context_window, 1'000'000);
}

TEST(DefaultRegistryTest, ResolvesBuiltinRecords) {
  auto r = Builtins();
  Result<ModelInfo> opus = r->Resolve("anthropic", "claude-opus-4-6");
  ASSERT_TRUE(opus.has_value());
  EXPECT_EQ(opus->context_window, 1'000'000);
  EXPECT_EQ(opus->max_output, 128'000);
  EXPECT_TRUE(opus->thinking.supported && opus->thinking.adaptive && opus->thinking.supports_off &&
              opus->thinking.supports_xhigh);
  EXPECT_EQ(opus->thinking.mechanism, "effort");
  EXPECT_TRUE(opus->vision && opus->tools);
  ASSERT_TRUE(opus->cost.has_value());
  // The four prices differ, so a pair swapped in Price would show here.
  EXPECT_DOUBLE_EQ(opus->cost->input_per_million, 5);
  EXPECT_DOUBLE_EQ(opus->cost->output_per_million, 25);
  EXPECT_DOUBLE_EQ(opus->cost->cache_read_per_million, 0.5);
  EXPECT_DOUBLE_EQ(opus->cost->cache_write_per_million, 6.25);

  Result<ModelInfo> qwen = r->Resolve("openai-compat", "qwen3:8b");
  ASSERT_TRUE(qwen.has_value());
  EXPECT_FALSE(qwen->cost.has_value());
  EXPECT_EQ(qwen->context_window, 32768);

  // Keys match exactly: a different case, a prefix of an id, and a known id under another provider
  // all miss.
  EXPECT_THAT(r->Resolve("anthropic", "Claude-Opus-4-6"), ErrorIs(kErrModelNotFound));
  EXPECT_THAT(r->Resolve("anthropic", "claude-opus"), ErrorIs(kErrModelNotFound));
  EXPECT_THAT(r->Resolve("openai", "claude-opus-4-6"), ErrorIs(kErrModelNotFound));
}

TEST(DefaultRegistryTest, ServerProviderNamesFindTheirFamilies) {
  auto r = Builtins();
  Result<ModelInfo> pro = r->Resolve("gemini", "gemini-2.5-pro");
  ASSERT_TRUE(pro.has_value());
  // The copy keeps the family it is filed under, not the name that was asked for.
  EXPECT_EQ(pro->provider, "google");
  ASSERT_TRUE(pro->cost.has_value());
  EXPECT_DOUBLE_EQ(pro->cost->output_per_million, 10);

  Result<ModelInfo> llava = r->Resolve("ollama", "llava:13b");
  ASSERT_TRUE(llava.has_value());
  EXPECT_EQ(llava->context_window, 4096);

  Result<std::vector<ModelInfo>> gemini = r->List("gemini");
  ASSERT_TRUE(gemini.has_value());
  // Nothing is filed under "gemini" yet, so these are the six "google" rows.
  EXPECT_EQ(gemini->size(), 6u);

  // A record filed under the server's own name wins over the family's.
  r->RegisterModel(ModelInfo{.id = "gemini-2.5-pro", .provider = "gemini", .context_window = 7});
  EXPECT_EQ(r->Resolve("gemini", "gemini-2.5-pro")->context_window, 7);
  EXPECT_EQ(r->Resolve("google", "gemini-2.5-pro")->context_window, 1'048'576);
}

TEST(DefaultRegistryTest, ListAndReplace) {
  auto r = Builtins();
  Result<std::vector<ModelInfo>> google = r->List("google");
  ASSERT_TRUE(google.has_value());
  EXPECT_EQ(google->size(), 6u);
  // An unknown provider gives an empty list, whereas Resolve reports an error for an unknown
  // model.
  Result<std::vector<ModelInfo>> unknown = r->List("acme");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());

  // Has the key of a built-in record, so it replaces that one and the "openai" count stays at
  // four.
  r->RegisterModel(ModelInfo{.id = "gpt-4.1", .provider = "openai", .context_window = 1});
  Result<std::vector<ModelInfo>> openai = r->List("openai");
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->size(), 4u);
  EXPECT_EQ(std::ranges::count_if(*openai, [](const ModelInfo& m) { return m.id == "gpt-4.1"; }), 1);
  EXPECT_EQ(r->Resolve("openai", "gpt-4.1")->context_window, 1);
}

TEST(DefaultRegistryTest, ConcurrentRegisterAndResolve) {
  DefaultRegistry r;
  RegisterBuiltinModels(r);
  std::atomic<int> found{0};
  {
    // Destroying the vector joins every jthread, so the inner scope must close before the totals
    // are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&r, t] {
        for (int i = 0; i < 200; ++i) {
          // Ids never collide, as i stays below 200 and the threads start 1000 apart: four writers
          // of 200 make the 800 records expected at the end.
          r.RegisterModel(ModelInfo{.id = "m" + std::to_string(t * 1000 + i), .provider = "acme"});
        }
      });
      threads.emplace_back([&r, &found] {
        for (int i = 0; i < 200; ++i) {
          // This record was registered before the threads started, so each look-up must succeed
          // even while inserts rehash the map: 4 * 200 = 800.
          if (r.Resolve("anthropic", "claude-opus-4-6")) ++found;
          (void)r.List("acme");
        }
      });
    }
  }
  EXPECT_EQ(found.load(), 800);
  EXPECT_EQ(r.List("acme")->size(), 800u);
}

TEST(DefaultRegistrySlotTest, PackageResolveAsksTheInstalledRegistry) {
  // The slot outlives a single test, so it is emptied first and again at the end.
  RegisterDefaultRegistry(nullptr);
  EXPECT_THAT(Resolve("anthropic", "claude-opus-4-6"), ErrorIs(kErrModelNotFound));
  RegisterDefaultRegistry(Builtins());
  Result<ModelInfo> m = Resolve("anthropic", "claude-sonnet-4-6");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->max_output, 64'000);
  RegisterDefaultRegistry(nullptr);
}

// What a refusal teaches: the named window scaled to the server's own
// estimate, else a quarter off what was named or sent; always below the
// window in use, never below the floor.
TEST(LearnedWindowTest, ARefusalTeachesASmallerWindow) {
  // The inputs reach each branch in turn. With 40000 tokens counted against 20000 estimated, 16384
  // scales to 8192; without the count it loses a quarter and gives 12288; with no figures, 80000
  // gives 60000. In the fourth case 12288 is not below 12000, so the result is 12000 - 3000 =
  // 9000. In the last, 1000 gives 750, which the floor lifts to 2048.
  const struct {
    const char* name;
    std::string text;
    int64_t sent;
    int current;
    int want;
  } cases[] = {
      {"named with its count, scaled", "maximum context length is 16384 tokens. your messages resulted in 40000 tokens",
       20000, 128000, 8192},
      {"named window only", "maximum context length is 16384 tokens", 20000, 128000, 12288},
      {"nothing named", "maximum context length is exceeded", 80000, 128000, 60000},
      {"no lower than a quarter off the window in use", "maximum context length is 16384 tokens", 20000, 12000,
       9000},
      {"floor", "maximum context length is exceeded", 1000, 128000, kMinLearnedContextWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowAfterRefusal(Error(c.text), c.sent, c.current), c.want);
  }

  // Learned per model, only ever lowered, and not at all without a name.
  EXPECT_EQ(LearnedContextWindow("ollama", "learned-window-test"), 0);
  EXPECT_TRUE(LowerContextWindow("ollama", "learned-window-test", 9000));
  EXPECT_FALSE(LowerContextWindow("ollama", "learned-window-test", 12000));
  // 10 is lifted to the floor of 2048, which is still below the stored 9000, so the window falls.
  EXPECT_TRUE(LowerContextWindow("ollama", "learned-window-test", 10));
  EXPECT_EQ(LearnedContextWindow("ollama", "learned-window-test"), kMinLearnedContextWindow);
  // The provider is part of the key, so the same model name elsewhere has learned nothing.
  EXPECT_EQ(LearnedContextWindow("openai", "learned-window-test"), 0);
  EXPECT_FALSE(LowerContextWindow("", "learned-window-test", 9000));
  EXPECT_EQ(LearnedContextWindow("", "learned-window-test"), 0);
}

TEST(BuildRequestTest, PricingOnlyWhenGiven) {
  Request plain = BuildRequest("m", {NewTextMessage("user", "hi")}, "sys", {{.name = "t"}},
                               RequestOptions{.max_tokens = 10});
  EXPECT_EQ(plain.model, "m");
  EXPECT_EQ(plain.system, "sys");
  EXPECT_EQ(plain.messages.size(), 1u);
  EXPECT_EQ(plain.tools.size(), 1u);
  EXPECT_EQ(plain.options.max_tokens, 10);
  EXPECT_FALSE(plain.pricing.has_value());
  Request priced = BuildRequest("m", {}, "", {}, {}, CostInfo{.input_per_million = 1});
  ASSERT_TRUE(priced.pricing.has_value());
  EXPECT_DOUBLE_EQ(priced.pricing->input_per_million, 1);
}

// Counts the calls that get through the wrapper. Complete echoes the model name, so a test can
// tell that its request arrived; Stream counts and then fails, which suits tests that expect it
// not to be reached.
class CountingProvider final : public Provider {
 public:
  Result<Response> Complete(const Context&, const Request& req) override {
    ++calls;
    return Response{.model = req.model};
  }
  Result<std::unique_ptr<StreamIterator>> Stream(const Context&, const Request&) override {
    ++calls;
    return Fail("no stream here");
  }
  // Not atomic, so a test must use the provider from one thread at a time.
  int calls = 0;
};

TEST(ValidatingProviderTest, ChecksBeforeCallingInner) {
  // Without an inner provider both entry points return an error instead of dereferencing null.
  ValidatingProvider orphan(nullptr, {});
  Result<Response> r = orphan.Complete(Context::Background(), Request{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "llm: validating provider requires non-nil inner provider");
  auto s = orphan.Stream(Context::Background(), Request{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "llm: validating provider requires non-nil inner provider");

  auto inner = std::make_shared<CountingProvider>();
  ValidatingProvider v(inner, ValidationOptions{.max_messages = 500, .max_content_chars = 500'000});
  Request big;
  // One message more than max_messages allows.
  big.messages.assign(501, NewTextMessage("user", "x"));
  EXPECT_THAT(v.Complete(Context::Background(), big), ErrorIs(kErrInvalidRequest));
  EXPECT_THAT(v.Stream(Context::Background(), big), ErrorIs(kErrInvalidRequest));
  // Still zero after both refusals, which shows that validation comes before forwarding.
  EXPECT_EQ(inner->calls, 0);

  // Exactly 500 messages pass, so max_messages is an inclusive limit.
  big.messages.resize(500);
  big.model = "m";
  Result<Response> ok = v.Complete(Context::Background(), big);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->model, "m");
  EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace ostrel::llm
