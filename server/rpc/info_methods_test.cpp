/*
 * Calls the two handlers directly, without HTTP, and compares their replies as text. Fake testers
 * record what they were given or fail on purpose, so no provider is contacted.
 */
#include "server/rpc/info_methods.h"

#include <gtest/gtest.h>

#include "lib/runtime/json.h"

namespace ostrel::rpc {
namespace {

// Gives the result's JSON for a success and the message for an error; a successful reply must hold
// a result, since it is dereferenced.
std::string Text(const Reply& r) { return r.ok() ? ostrel::json::MarshalOrdered(*r.result) : r.message; }

TEST(LLMHandlerTest, PassesTheParamsUnderATimeout) {
  std::string seen;
  std::optional<SteadyTime> deadline;
  LLMHandler h([&](const Context& ctx, std::string_view provider, std::string_view key, std::string_view model,
                   std::string_view base) -> Result<LLMTestResult> {
    // Copies the views, which point at strings that live just as long as the call.
    seen = std::string(provider) + "|" + std::string(key) + "|" + std::string(model) + "|" + std::string(base);
    deadline = ctx.Deadline();
    return LLMTestResult{.ok = true, .model = std::string(model), .message = "Hello", .latency_ms = 12};
  });
  const auto before = std::chrono::steady_clock::now();
  Reply r = h.Call(Context::Background(), "llm.test",
                   R"({"provider":"ollama","model":"llama3","base_url":"http://h:1/v1/"})");
  EXPECT_EQ(Text(r), R"({"ok":true,"model":"llama3","message":"Hello","latency_ms":12})");
  // Nothing between the first two bars: the absent api_key reached the tester as an empty string.
  EXPECT_EQ(seen, "ollama||llama3|http://h:1/v1/");
  ASSERT_TRUE(deadline.has_value());
  // The default limit is 30 s from some moment during the call; 29 leaves a second of slack below.
  EXPECT_GE(*deadline, before + std::chrono::seconds(29));
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

TEST(LLMHandlerTest, FailuresAreResultsAndBadParamsErrors) {
  LLMHandler failing([](const Context&, std::string_view, std::string_view, std::string_view,
                        std::string_view) -> Result<LLMTestResult> { return Fail("tester broke"); });
  EXPECT_EQ(Text(failing.Call(Context::Background(), "llm.test", R"({"provider":"openai","model":"m"})")),
            R"({"ok":false,"error":"tester broke"})");

  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  // A provider of the wrong type is "invalid params", while a missing one is named in the message.
  // The tester is not reached in these cases, or "tester broke" would appear.
  for (const Case& c : {Case{"", kCodeInvalidParams, "invalid params"},
                        Case{R"({"provider":"openai"})", kCodeInvalidParams, "model is required"},
                        Case{R"({"model":"m"})", kCodeInvalidParams, "provider is required"},
                        Case{R"({"provider":1,"model":"m"})", kCodeInvalidParams, "invalid params"}}) {
    SCOPED_TRACE(c.params);
    Reply r = failing.Call(Context::Background(), "llm.test", c.params);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  // The params must be valid here, because they are checked before the missing tester is noticed.
  Reply none = LLMHandler(nullptr).Call(Context::Background(), "llm.test", R"({"provider":"openai","model":"m"})");
  EXPECT_EQ(none.code, kCodeInternal);
  EXPECT_EQ(none.message, "provider tester not configured");
}

TEST(ServerInfoHandlerTest, ReportsTheCurrentDirectory) {
  ServerInfoHandler h;
  EXPECT_EQ(Text(h.Call(Context::Background(), "server.info", "")), R"({"workspace_dir":""})");
  h.SetWorkspaceDir("/home/u/.ostrel/workspace");
  // Params that are not an object make no difference, as server.info does not read them.
  EXPECT_EQ(Text(h.Call(Context::Background(), "server.info", "[1]")),
            R"({"workspace_dir":"/home/u/.ostrel/workspace"})");
}

}  // namespace
}  // namespace ostrel::rpc
