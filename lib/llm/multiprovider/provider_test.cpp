/*
 * Tests the provider adapter end to end over a real Toolkit, with a scripted plugin in place of a
 * wire client. Each test sets the plugin's answer, calls Complete or Stream, and checks the
 * result, the event order or what reached the plugin. Streams run the script on another thread, so
 * the tests that depend on timing steer it with a condition variable, a context wait or a promise
 * instead of sleeping.
 */
#include "lib/llm/multiprovider/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "lib/llm/errors.h"
#include "testing/llm/provider_fixtures.h"
#include "testing/matchers.h"

namespace ostrel::llm::multiprovider {
namespace {

using ::ostrel::testing::DrainEvents;
using ::ostrel::testing::ErrorIs;
using ::testing::ElementsAre;

// A plugin whose answers the test scripts: `stream` is run with the chunk
// callback, `generate` for Complete. Counts calls and records requests.
class ScriptedPlugin final : public ModelPlugin {
 public:
  // A test sets the function it needs before making the call: invoking an empty std::function
  // throws std::bad_function_call.
  std::function<Result<GenerateResponse>(const GenerateRequest&)> generate;
  std::function<Result<GenerateResponse>(const Context&, const ChunkCallback&)> stream;

  // Matches the prefix of the model names used below, so the Toolkit routes "openai/gpt-4o" here.
  std::string_view Name() const override { return "openai"; }
  Result<GenerateResponse> Generate(const Context&, const GenerateRequest& request) override {
    ++calls;
    // Recorded before the script runs, so a script may read it; this is the bare name left after
    // routing.
    last_model = request.model;
    return generate(request);
  }
  Result<GenerateResponse> GenerateStream(const Context& ctx, const GenerateRequest& request,
                                          const ChunkCallback& on_chunk) override {
    ++calls;
    last_model = request.model;
    return stream(ctx, on_chunk);
  }

  // The flag is shared with the test, so it can still be read after the plugin is gone. Tests that
  // leave it null skip the store.
  ~ScriptedPlugin() override {
    if (destroyed) destroyed->store(true);
  }

  // Atomic because streamed calls count on a worker thread while the test reads from its own.
  std::atomic<int> calls = 0;
  std::string last_model;
  std::shared_ptr<std::atomic<bool>> destroyed;  // set when the plugin is gone
};

// A provider over one scripted plugin, with no default model, so a request without a model must
// fail. The plugin pointer is borrowed: the toolkit owns the object, and the pointer is valid for
// as long as the provider or a stream keeps that toolkit alive.
struct Fixture {
  Fixture() {
    auto p = std::make_unique<ScriptedPlugin>();
    plugin = p.get();
    // Filled with push_back because an initializer list would have to copy the unique_ptr.
    std::vector<std::unique_ptr<ModelPlugin>> plugins;
    plugins.push_back(std::move(p));
    provider = NewProvider(std::make_unique<Toolkit>(std::move(plugins)), "");
  }
  ScriptedPlugin* plugin;
  std::unique_ptr<Provider> provider;
};

Request TextRequest() {
  return Request{.model = "openai/gpt-4o", .messages = {NewTextMessage("user", "hi")}};
}

// Reduces events to their type names in arrival order, so a whole stream can be compared with one
// ElementsAre.
std::vector<std::string> Types(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const StreamEvent& ev : events) out.push_back(ev.type);
  return out;
}

// Rejected requests must not reach the plugin. Its scripts are left unset here, and the call
// counter confirms that neither method ran.
TEST(ProviderTest, RequestChecksComeBeforeAnyGeneration) {
  Fixture f;
  Request no_model = TextRequest();
  no_model.model = "";
  EXPECT_THAT(f.provider->Complete(Context::Background(), no_model), ErrorIs(kErrInvalidRequest));
  EXPECT_THAT(f.provider->Stream(Context::Background(), no_model), ErrorIs(kErrInvalidRequest));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // This request has two faults, an ended context and an empty model. Getting kErrCanceled shows
  // that the context is checked first.
  EXPECT_THAT(f.provider->Complete(ctx, no_model), ErrorIs(kErrCanceled));
  EXPECT_THAT(f.provider->Stream(ctx, TextRequest()), ErrorIs(kErrCanceled));
  EXPECT_EQ(f.plugin->calls, 0);

  // Both the default and the request name a model, which leaves the null toolkit as the reason for
  // the failure.
  Provider missing(nullptr, "openai/gpt-4o");
  EXPECT_THAT(missing.Complete(Context::Background(), TextRequest()), ErrorIs(kErrInvalidRequest));
  EXPECT_EQ(no_model.model, "");

  // This name passes the provider's own checks and fails in the toolkit's routing, since no plugin
  // is called "nobody". The error kind must survive the mapping in Complete.
  Result<Response> r = f.provider->Complete(Context::Background(), Request{.model = "nobody/x"});
  EXPECT_THAT(r, ErrorIs(kErrInvalidRequest));
}

TEST(ProviderTest, DefaultModelServesRequestsWithoutOne) {
  auto p = std::make_unique<ScriptedPlugin>();
  ScriptedPlugin* plugin = p.get();
  // An answer without message, finish reason or usage is still a success.
  plugin->generate = [](const GenerateRequest&) { return GenerateResponse{}; };
  std::vector<std::unique_ptr<ModelPlugin>> plugins;
  plugins.push_back(std::move(p));
  Provider provider(std::make_unique<Toolkit>(std::move(plugins)), "openai/gpt-4o-mini");
  Request req = TextRequest();
  req.model = "";
  Result<Response> r = provider.Complete(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The plugin sees the name without its prefix, while the Response keeps the full name the
  // provider chose.
  EXPECT_EQ(plugin->last_model, "gpt-4o-mini");
  EXPECT_EQ(r->model, "openai/gpt-4o-mini");
}

TEST(ProviderTest, CompleteMapsErrorsAndPricesUsage) {
  Fixture f;
  f.plugin->generate = [](const GenerateRequest&) -> Result<GenerateResponse> {
    // The failure is plain text, so the rate limit kind has to be derived from the message by the
    // mapping.
    return Fail("openai: status 429: Rate limit reached");
  };
  EXPECT_THAT(f.provider->Complete(Context::Background(), TextRequest()), ErrorIs(kErrRateLimit));

  f.plugin->generate = [](const GenerateRequest&) -> Result<GenerateResponse> {
    return GenerateResponse{.message = Message{.role = Role::kModel, .content = {Part::Text("hello")}},
                            .finish_reason = "stop",
                            .usage = Usage{.input_tokens = 1000, .output_tokens = 500, .cached_content_tokens = 800}};
  };
  Request req = TextRequest();
  req.pricing = CostInfo{.input_per_million = 1, .output_per_million = 2, .cache_read_per_million = 0.5};
  Result<Response> r = f.provider->Complete(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Text(), "hello");
  EXPECT_EQ(r->stop_reason, "stop");
  // The 800 cached tokens are part of the 1000 input tokens, so 200 remain as plain input. The
  // total is 200 + 800 + 500 = 1500.
  EXPECT_EQ(r->usage.input_tokens, 200);
  EXPECT_EQ(r->usage.total_tokens, 1500);
  // Prices are per million tokens: 200 input at 1 give 200e-6, 500 output at 2 give 1000e-6, and
  // 800 cache reads at 0.5 give 400e-6, together 0.0016.
  EXPECT_DOUBLE_EQ(r->usage.cost.total, 200e-6 + 1000e-6 + 400e-6);
}

TEST(ProviderTest, StreamGivesChunkEventsThenUsageAndDone) {
  Fixture f;
  f.plugin->stream = [](const Context&, const ChunkCallback& on_chunk) -> Result<GenerateResponse> {
    for (const char* piece : {"a", "b", "c"}) {
      if (Status s = on_chunk(Chunk{.content = {Part::Text(piece)}}); !s) return Fail(s.error());
    }
    // One complete tool request in a chunk becomes two events, a start and a delta that carries
    // the arguments as JSON text.
    if (Status s = on_chunk(Chunk{.content = {Part::ToolRequest("read", "call_0", nlohmann::json{{"p", 1}})}}); !s) {
      return Fail(s.error());
    }
    return GenerateResponse{
        .message = Message{.role = Role::kModel,
                           .content = {Part::Text("abc (final)"), Part::ToolRequest("read", "call_0", nlohmann::json{{"p", 1}})}},
        .usage = Usage{.input_tokens = 3, .output_tokens = 4}};
  };
  auto it = f.provider->Stream(Context::Background(), TextRequest());
  ASSERT_TRUE(it.has_value()) << it.error().message();
  const std::vector<StreamEvent> events = DrainEvents(**it);
  EXPECT_THAT(Types(events), ElementsAre("text_delta", "text_delta", "text_delta", "tool_call_start",
                                         "tool_call_delta", "usage", "done"));
  EXPECT_EQ(events[4].args, R"({"p":1})");
  ASSERT_TRUE(events[5].usage.has_value());
  EXPECT_EQ(events[5].usage->total_tokens, 7);
  StreamResult result = (*it)->Result();
  ASSERT_TRUE(result.ok());
  // The chunks spell "abc" but the final message says "abc (final)", which proves that the result
  // comes from the returned response.
  EXPECT_EQ(result.response.Text(), "abc (final)");
  EXPECT_EQ(result.response.ToolCalls().size(), 1u);
  // The script sets no finish reason, and the conversion supplies this one.
  EXPECT_EQ(result.response.stop_reason, "end_turn");
}

TEST(ProviderTest, StreamErrorGivesErrorThenDoneAndAModelOnlyResponse) {
  Fixture f;
  f.plugin->stream = [](const Context&, const ChunkCallback& on_chunk) -> Result<GenerateResponse> {
    (void)on_chunk(Chunk{.content = {Part::Text("partial")}});
    // Fails after a chunk was delivered, so the stream has to report an error behind text the
    // consumer may already have read.
    return Fail("openai: status 500: boom");
  };
  auto it = f.provider->Stream(Context::Background(), TextRequest());
  ASSERT_TRUE(it.has_value());
  const std::vector<StreamEvent> events = DrainEvents(**it);
  EXPECT_THAT(Types(events), ElementsAre("text_delta", "error", "done"));
  ASSERT_TRUE(events[1].err.has_value());
  // The text passes through unchanged, both in the event and in the result.
  EXPECT_EQ(events[1].err->message(), "openai: status 500: boom");
  for (int i = 0; i < 2; ++i) {  // the same outcome every time
    StreamResult result = (*it)->Result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->message(), "openai: status 500: boom");
    EXPECT_EQ(result.response.model, "openai/gpt-4o");
    // The text delivered before the failure is not kept in the result, which carries the model
    // name alone.
    EXPECT_TRUE(result.response.content.empty());
  }
}

// A producer blocked on a full queue must be released by Cancel, even though nobody reads.
// Cancelling twice must be harmless, and Result() must still return.
TEST(ProviderTest, ConsumerThatCancelsWithAFullQueueLetsTheProducerFinish) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;  // guarded by mu
  f.plugin->stream = [&](const Context&, const ChunkCallback& on_chunk) -> Result<GenerateResponse> {
    for (;;) {  // until the callback ends the generation
      {
        std::lock_guard lock{mu};
        // Counted before the callback, so a count of 17 means that 16 callbacks have returned and
        // their deltas fill the queue.
        ++entered;
      }
      cv.notify_all();
      // The callback checks the context on entry, so a cancel that arrives while a chunk waits for
      // room ends the loop at the next chunk.
      if (Status s = on_chunk(Chunk{.content = {Part::Text("x")}}); !s) return Fail(s.error());
    }
  };
  auto it = f.provider->Stream(Context::Background(), TextRequest());
  ASSERT_TRUE(it.has_value());
  {
    // The 17th chunk finds the 16 slots taken and waits for room.
    std::unique_lock lock{mu};
    // The predicate covers a notification sent before the wait began, and the time limit turns a
    // stalled producer into a failed assertion.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered > static_cast<int>(kStreamQueueCapacity); }));
  }
  (*it)->Cancel();
  (*it)->Cancel();
  // Result() may block, so it runs on its own thread where the wait for it can be bounded.
  auto result = std::async(std::launch::async, [&] { return (*it)->Result(); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  StreamResult r = result.get();
  EXPECT_THAT(r.error, ErrorIs(kErrCanceled));
  EXPECT_EQ(r.response.model, "openai/gpt-4o");
  // Only the 16 queued deltas: error and done found no room.
  const std::vector<StreamEvent> events = DrainEvents(**it);
  EXPECT_EQ(events.size(), kStreamQueueCapacity);
  for (const StreamEvent& ev : events) EXPECT_EQ(ev.type, "text_delta");
}

TEST(ProviderTest, CancelWhileReadingEndsWithTheContextError) {
  Fixture f;
  f.plugin->stream = [](const Context& ctx, const ChunkCallback& on_chunk) -> Result<GenerateResponse> {
    if (Status s = on_chunk(Chunk{.content = {Part::Text("x")}}); !s) return Fail(s.error());
    // Without the Cancel below this wait would not end, so the error seen by the test must come
    // from the context.
    ctx.Wait();  // a transfer waiting for the next event, ended by the context
    return Fail(*ctx.Err());
  };
  auto it = f.provider->Stream(Context::Background(), TextRequest());
  ASSERT_TRUE(it.has_value());
  // Taking the delta before cancelling empties the queue. That leaves room for the error and done
  // events, unlike in the full queue test above.
  std::optional<StreamEvent> first = (*it)->Events().Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "text_delta");
  (*it)->Cancel();
  EXPECT_THAT(Types(DrainEvents(**it)), ElementsAre("error", "done"));
  EXPECT_THAT((*it)->Result().error, ErrorIs(kErrCanceled));
}

TEST(ProviderTest, StreamOutlivesItsProvider) {
  // A configuration rebuild replaces providers while runs still stream: the
  // stream keeps reading from its toolkit after the provider is gone.
  Fixture f;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  f.plugin->destroyed = destroyed;
  std::promise<void> release;
  // A shared_future can be copied, which the script needs because std::function accepts only
  // copyable callables.
  std::shared_future<void> released = release.get_future().share();
  ScriptedPlugin* plugin = f.plugin;
  f.plugin->stream = [&, released](const Context&, const ChunkCallback& on_chunk) -> Result<GenerateResponse> {
    // Holds the stream inside the plugin until the test has destroyed the provider.
    released.wait();
    // The plugin and this very function belong to the toolkit.
    if (destroyed->load()) return Fail("plugin destroyed while streaming");
    const std::string model = plugin->last_model;
    if (Status s = on_chunk(Chunk{.content = {Part::Text(model)}}); !s) return Fail(s.error());
    return GenerateResponse{.message = Message{.role = Role::kModel, .content = {Part::Text(model)}}};
  };
  auto it = f.provider->Stream(Context::Background(), TextRequest());
  ASSERT_TRUE(it.has_value());
  // The order matters: the provider goes while the producer is held back, the flag shows that the
  // plugin is still alive, and then the script is released.
  f.provider.reset();
  EXPECT_FALSE(destroyed->load());
  release.set_value();
  EXPECT_THAT(Types(DrainEvents(**it)), ElementsAre("text_delta", "usage", "done"));
  StreamResult r = (*it)->Result();
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.response.Text(), "gpt-4o");
  // The iterator is the last thing that keeps the toolkit alive, so the plugin must be gone as
  // soon as it is destroyed.
  it->reset();
  EXPECT_TRUE(destroyed->load());
}

}  // namespace
}  // namespace ostrel::llm::multiprovider
