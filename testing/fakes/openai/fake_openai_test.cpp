/*
 * Posts raw chat-completion bodies over HTTP to a FakeOpenAI and checks the status, content type
 * and body that come back. Both tests walk a table of cases, and a case gets its own started fake
 * with one queued reply, so no count or leftover reply passes from one case to the next. Bodies
 * are written as literal text rather than built by a JSON library, because member order, escapes,
 * broken syntax and exact byte length are what is being tested.
 */
#include "testing/fakes/openai/fake_openai.h"

#include <httplib.h>

#include <format>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::testing {
namespace {

// The fake reads a request's own members only, wherever the same names
// appear inside its conversation or tool schemas, and answers a body it
// cannot follow as before.
TEST(FakeOpenAITest, ReadsTheRequestsTopLevelMembers) {
  // A fragment without outer braces, so a case can put it before or after the real members. The
  // user text holds an escaped "stream": false and unbalanced brackets, and the tool schema has
  // properties called stream and model, the latter naming o3; a plain text search would take these
  // for the request's own.
  const std::string nested_tricks =
      R"("messages":[{"role":"user","content":"say \"stream\": false, } ] { now"}],)"
      R"("tools":[{"type":"function","function":{"name":"t","parameters":{"type":"object",)"
      R"("properties":{"stream":{"type":"boolean","default":false},"model":{"enum":["o3"]}}}}}])";
  const struct {
    const char* name;
    std::string body;
    int status;
    bool streamed;
    // Matters for streamed answers alone: the check below expects token counts in an unstreamed
    // answer whatever this says.
    bool usage;
    const char* model;  // as the answer names it
  } cases[] = {
      {"stream after nested look-alikes", "{" + nested_tricks + R"(,"model":"gpt-4o","stream":true})", 200, true,
       false, "gpt-4o"},
      {"stream off beside nested stream", R"({"stream":false,)" + nested_tricks + R"(,"model":"gpt-4o"})", 200, false,
       false, "gpt-4o"},
      {"usage asked for", R"({ "model" : "gpt-4o" , "stream" : true , "stream_options" : {"include_usage": true} })",
       200, true, true, "gpt-4o"},
      {"escaped member name", R"({"model":"gpt-4o","str\u0065am":true})", 200, true, false, "gpt-4o"},
      {"not JSON", R"({"model":"gpt-4o","stream":true)", 200, false, false, ""},
      {"reasoning model refusal", "{" + nested_tricks + R"(,"model":"o3","max_tokens":5})", 400, false, false, "o3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI fake;
    ASSERT_THAT(fake.Start(), IsOk());
    fake.Enqueue(FakeOpenAI::Text("ok"));
    httplib::Client client(fake.http().Url(""));
    httplib::Result r = client.Post("/v1/chat/completions", c.body, "application/json");
    // The result is empty when the connection itself failed, and reading through it would then be
    // invalid, so the case stops here.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The remaining checks are about a completion, so a refused case is judged by its status only.
    if (c.status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type").starts_with("text/event-stream"), c.streamed) << r->body;
    // With "stream off beside nested stream", usage is false but so is streamed, so prompt_tokens
    // must be present; with "stream after nested look-alikes" it must be absent.
    EXPECT_EQ(r->body.find("\"prompt_tokens\"") != std::string::npos, c.usage || !c.streamed) << r->body;
    EXPECT_NE(r->body.find("\"model\":\"" + std::string(c.model) + "\""), std::string::npos) << r->body;
  }
}

// A request over the model's window is refused in the form of the server the
// fake stands for, with the sizes that server names; one within it is
// answered.
TEST(FakeOpenAITest, RefusesRequestsOverTheWindowAsTheServersDo) {
  using Form = FakeOpenAI::ContextRefusal;
  const std::string small = R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"hi"}]})";
  const std::string large =
      R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":")" + std::string(3000, 'x') + R"("}]})";
  // Three bytes count as one token, rounded up. The large body is 3000 x's plus 72 bytes of JSON
  // around them, so (3072 + 2) / 3 gives 1024, just over the limit of 1000; with the completion's
  // 100 it is 1124. The small body's 74 bytes give 25, which passes a limit of 100 until the
  // completion makes it 125.
  const int64_t large_tokens = static_cast<int64_t>((large.size() + 2) / 3);
  const struct {
    const char* name;
    FakeOpenAI::ContextLimit limit;
    std::string body;
    int status;
    std::vector<std::string> says;  // in the refusal's body
  } cases[] = {
      {"openai within", {.max_tokens = 1000, .form = Form::kOpenAI}, small, 200, {}},
      {"openai over",
       {.max_tokens = 1000, .form = Form::kOpenAI},
       large,
       400,
       {"maximum context length is 1000 tokens", std::format("resulted in {} tokens", large_tokens),
        R"("code":"context_length_exceeded")"}},
      {"openai counting the completion",
       {.max_tokens = 1000, .form = Form::kOpenAI, .count_completion = true},
       large,
       400,
       {std::format("you requested {} tokens ({} in the messages, 100 in the completion)", large_tokens + 100,
                    large_tokens)}},
      {"vllm counts the completion",
       {.max_tokens = 100, .form = Form::kVllm},
       small,
       400,
       {R"("object":"error")", "maximum context length is 100 tokens", "100 in the completion",
        R"("type":"BadRequestError")"}},
      {"llama.cpp",
       {.max_tokens = 1000, .form = Form::kLlamaCpp},
       large,
       400,
       {R"("type":"exceed_context_size_error")", std::format(R"("n_prompt_tokens":{})", large_tokens),
        R"("n_ctx":1000)"}},
      {"bytes, no size named",
       {.max_bytes = 1000, .form = Form::kUnsized},
       large,
       400,
       {std::format("maximum context length is exceeded: the request has {} bytes", large.size())}},
      {"not for this request",
       {.max_bytes = 10, .applies = [](const RecordedRequest&) { return false; }},
       large,
       200,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI fake;
    ASSERT_THAT(fake.Start(), IsOk());
    fake.SetContextLimit(c.limit);
    fake.Enqueue(FakeOpenAI::Text("ok"));
    httplib::Client client(fake.http().Url(""));
    httplib::Result r = client.Post("/v1/chat/completions", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    for (const std::string& text : c.says) EXPECT_THAT(r->body, ::testing::HasSubstr(text));
    // One request per fake, so the counter shows whether this very request was refused for its
    // size.
    EXPECT_EQ(fake.context_refusals(), c.status == 400 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ostrel::testing
