#include "testing/fakes/openai/fake_openai.h"

#include <httplib.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::testing {
namespace {

// The fake reads a request's own members only, wherever the same names
// appear inside its conversation or tool schemas, and answers a body it
// cannot follow as before.
TEST(FakeOpenAITest, ReadsTheRequestsTopLevelMembers) {
  const std::string nested_tricks =
      R"("messages":[{"role":"user","content":"say \"stream\": false, } ] { now"}],)"
      R"("tools":[{"type":"function","function":{"name":"t","parameters":{"type":"object",)"
      R"("properties":{"stream":{"type":"boolean","default":false},"model":{"enum":["o3"]}}}}}])";
  const struct {
    const char* name;
    std::string body;
    int status;
    bool streamed;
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
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type").starts_with("text/event-stream"), c.streamed) << r->body;
    EXPECT_EQ(r->body.find("\"prompt_tokens\"") != std::string::npos, c.usage || !c.streamed) << r->body;
    EXPECT_NE(r->body.find("\"model\":\"" + std::string(c.model) + "\""), std::string::npos) << r->body;
  }
}

}  // namespace
}  // namespace ostrel::testing
