/*
 * Pins down the stored JSON of message content byte for byte, how it is read back, how a history
 * becomes model messages, and what moving between branches does to a session. Most tests are
 * tables whose rows pair an input with its exact expected output, run in one loop that names the
 * row on failure. Session tests build small message trees instead and then check IDs, parents and
 * the active message. A fake summariser records what it is asked, so the branch tests can tell a
 * move with a summary from plain navigation.
 */
#include "lib/session/content.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include "testing/matchers.h"

namespace ostrel::session {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parent is left empty: AddMessage links the message when it is used, otherwise the test sets
// the link itself. The default meta of {} is a null JSON value, not an empty object.
Message Stored(std::string id, std::string role, std::string content, nlohmann::json meta = {}) {
  return Message{.id = std::move(id), .role = std::move(role), .content = std::move(content),
                 .meta = std::move(meta), .created_at = Now()};
}

// ---- Builders -----------------------------------------------------------------

TEST(ContentBuildersTest, ExactStoredShapes) {
  llm::Response response;
  response.model = "m1";
  // The three tool calls cover arguments that are valid, absent and cut off in the middle. The
  // valid one has a space after each colon and the number 1.50: the stored form loses the spaces
  // but keeps both the key order and the trailing zero, so the number must not pass through a
  // double.
  response.content = {
      {.type = "text", .text = "Hello <there>"},
      {.type = "thinking", .text = ""},
      {.type = "tool_use", .tool_use_id = "call_1", .name = "read", .args = R"({"path": "a", "n": 1.50})"},
      {.type = "tool_use", .tool_use_id = "call_2", .name = "ls"},
      {.type = "tool_use", .tool_use_id = "call_3", .name = "cut", .args = R"({"path":)"},
  };
  // The details are given with "code" before "a" and are expected back sorted. The image is the
  // four bytes 89 50 4E 47, stored as iVBORw==. The byte 89 is not valid UTF-8, so it could not
  // stand in a JSON string without base64. The escape \x89 ends before P only because P is not a
  // hex digit.
  llm::tools::ToolResult failed{.output = "no such file", .details = {{"code", 2}, {"a", "b"}},
                                .error = true, .image = "\x89PNG", .mime_type = "image/x"};
  // A tool result without a MIME type loses its image, whereas a user attachment without one falls
  // back to image/png.
  llm::tools::ToolResult image_without_type{.output = "ok", .image = "abc"};
  const llm::Response no_blocks;

  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"user: empty text, no images", ContentFromUser("", {}), R"([{"text":"","type":"text"}])"},
      {"user: image without type", ContentFromUser("", {{.data = "abc"}}),
       R"([{"data":"YWJj","media_type":"image/png","type":"image"}])"},
      {"user: text and two images",
       ContentFromUser("see & tell", {{.data = "ab", .mime_type = "image/jpeg"}, {.data = "a"}}),
       R"([{"text":"see \u0026 tell","type":"text"},)"
       R"({"data":"YWI=","media_type":"image/jpeg","type":"image"},)"
       R"({"data":"YQ==","media_type":"image/png","type":"image"}])"},
      {"response", ContentFromResponse(&response),
       R"([{"text":"Hello \u003cthere\u003e","type":"text"},{"text":"","type":"thinking"},)"
       R"({"args":{"path":"a","n":1.50},"name":"read","text":"","tool_use_id":"call_1","type":"tool_use"},)"
       R"({"args":null,"name":"ls","text":"","tool_use_id":"call_2","type":"tool_use"},)"
       R"({"args":null,"name":"cut","text":"","tool_use_id":"call_3","type":"tool_use"}])"},
      {"absent response", ContentFromResponse(nullptr), "[]"},
      {"response without blocks", ContentFromResponse(&no_blocks), "[]"},
      {"tool result with details and image", ContentFromToolResult("call_1", &failed),
       R"([{"details":{"a":"b","code":2},"is_error":true,"result":"no such file",)"
       R"("tool_use_id":"call_1","type":"tool_result"},)"
       R"({"data":"iVBORw==","media_type":"image/x","type":"image"}])"},
      {"tool result, image bytes without type", ContentFromToolResult("c", &image_without_type),
       R"([{"is_error":false,"result":"ok","tool_use_id":"c","type":"tool_result"}])"},
      {"absent tool result", ContentFromToolResult("c", nullptr), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ContentBuildersTest, AddFunctionsChainMessages) {
  Session s;
  AddSystem(s, "be brief");
  AddUser(s, "hi", {});
  llm::Response r{.content = {{.type = "text", .text = "hello"}}, .model = "claude-x"};
  AddAssistant(s, r);
  AddToolResult(s, "call_1", llm::tools::ToolResult{.output = "done"});
  // ASSERT, because the checks below index the four messages.
  ASSERT_EQ(s.messages.size(), 4u);
  EXPECT_EQ(s.messages[0].role, "system");
  // Here "type" comes before "text", as MarshalContent writes it, while ContentFromUser writes the
  // same kind of block with "text" first. Stored text is compared exactly, so the two orders are
  // not interchangeable.
  EXPECT_EQ(s.messages[0].content, R"([{"type":"text","text":"be brief"}])");
  EXPECT_EQ(s.messages[1].role, "user");
  EXPECT_EQ(s.messages[2].role, "assistant");
  EXPECT_EQ(s.messages[2].model, "claude-x");
  EXPECT_EQ(s.messages[3].role, "user");
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ParseMessageIDNum(s.messages[i].id).has_value());
    // The first message has no parent; each later one hangs below the one added just before it,
    // which was active at that moment.
    EXPECT_EQ(s.messages[i].parent_id, i == 0 ? "" : s.messages[i - 1].id);
    // Only the model is taken from a response; the provider stays empty for the assistant message
    // too.
    EXPECT_EQ(s.messages[i].provider, "");
    EXPECT_TRUE(s.messages[i].meta.is_null());
    EXPECT_NE(s.messages[i].created_at, kZeroTime);
  }
  EXPECT_EQ(s.active_id, s.messages[3].id);
}

// ---- Readers ------------------------------------------------------------------

TEST(ContentReadersTest, ParseContent) {
  struct Case {
    std::string name, raw;
    std::vector<ContentBlock> want;
  };
  // Arguments come back as compact JSON text, so {"x": [1]} reads as {"x":[1]}. JSON null still
  // gives one text block, with empty text, while empty input gives none. A single field of the
  // wrong type makes the whole array unreadable, not just its block. The deeply nested rows must
  // end in an empty result rather than exhaust the stack, also when the depth is hidden inside the
  // arguments of an otherwise normal block.
  const Case cases[] = {
      {"empty input", "", {}},
      {"empty array", "[]", {}},
      {"array", R"([{"type":"text","text":"a"},{"type":"tool_use","name":"n","args":{"x": [1]}}])",
       {{.type = "text", .text = "a"}, {.type = "tool_use", .name = "n", .args = R"({"x":[1]})"}}},
      {"json string", R"("plain")", {{.type = "text", .text = "plain"}}},
      {"json null", "null", {{.type = "text"}}},
      {"single object", R"({"type":"text","text":"one"})", {{.type = "text", .text = "one"}}},
      {"object without type", R"({"text":"one"})", {}},
      {"array with wrong types", R"([{"type":"text","is_error":"yes"}])", {}},
      {"number", "42", {}},
      {"not json", "[{", {}},
      {"nested 200,000 levels (arrays)", ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays), {}},
      {"nested 200,000 levels (objects)", ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects), {}},
      {"tool arguments nested 200,000 levels", R"([{"type":"tool_use","name":"n","args":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseContent(c.raw), c.want);
  }
}

TEST(ContentReadersTest, MarshalContentRoundTripsInFieldOrder) {
  // The last block has nothing but a type, so its other fields are not written at all. Reading
  // must fill them with the defaults for the round trip to compare equal.
  std::vector<ContentBlock> blocks = {
      {.type = "tool_result", .tool_use_id = "c1", .result = "r", .is_error = true,
       .details = {{"k", "v"}}},
      {.type = "image", .data = "YQ==", .media_type = "image/png"},
      {.type = "text"},
  };
  std::string raw = MarshalContent(blocks);
  EXPECT_EQ(raw,
            R"([{"type":"tool_result","tool_use_id":"c1","result":"r","is_error":true,"details":{"k":"v"}},)"
            R"({"type":"image","data":"YQ==","media_type":"image/png"},{"type":"text"}])");
  EXPECT_EQ(ParseContent(raw), blocks);
  EXPECT_EQ(MarshalContent({}), "[]");
  // One block with broken arguments costs the whole array, unlike ContentFromResponse, which
  // stores null for them and keeps the rest.
  EXPECT_EQ(MarshalContent({{.type = "tool_use", .args = "{bad"}}), "[]");
}

TEST(ContentReadersTest, TextContent) {
  struct Case {
    std::string name, raw, want;
  };
  // The first row shows that a tool call between two texts leaves no gap or separator: "a" and "b"
  // give "ab".
  const Case cases[] = {
      {"text, tool use, text",
       R"([{"type":"text","text":"a"},{"type":"tool_use","name":"x"},{"type":"text","text":"b"}])",
       "ab"},
      {"single text", R"([{"type":"text","text":"only"}])", "only"},
      {"bare string", R"("s")", "s"},
      {"no text blocks", R"([{"type":"image","data":"YQ=="}])", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextContent(c.raw), c.want);
  }
}

// ---- Conversion ---------------------------------------------------------------

TEST(ToLLMMessagesTest, DropsMarkersAndNonArrayContent) {
  // Of five messages and one branch marker, four come out: s1, u2, a1 and u3. u1 is dropped
  // because its content is a bare JSON string, although ParseContent would read it as text. u2
  // stays because [] is an array, even though it yields no blocks.
  Session s;
  s.AddMessage(Stored("s1", "system", R"([{"type":"text","text":"rules"}])"));
  s.AddMessage(Stored("u1", "user", R"("bare string")"));
  s.AddMessage(Stored("u2", "user", "[]"));
  std::string marker = s.Branch("u2");
  s.AddMessage(Stored("a1", "assistant",
                      R"([{"type":"thinking","text":"hm"},{"type":"tool_use","tool_use_id":"c1",)"
                      R"("name":"ls","args":{"d":"/"}},{"type":"other","text":"t","name":"dropped"}])"));
  s.AddMessage(Stored("u3", "user",
                      R"([{"type":"tool_result","tool_use_id":"c1","result":"r","is_error":true,)"
                      R"("details":{"n":1}}])"));
  std::vector<llm::Message> got = ToLLMMessages(s.LinearHistory(), false, true);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], llm::NewTextMessage("system", "rules"));
  EXPECT_EQ(got[1].role, "user");
  EXPECT_THAT(got[1].content, IsEmpty());
  EXPECT_EQ(got[2].role, "assistant");
  // Block types with no special handling, here "thinking" and "other", keep their type and text;
  // the name on "other" is lost.
  EXPECT_THAT(got[2].content,
              ElementsAre(llm::ContentBlock{.type = "thinking", .text = "hm"},
                          llm::ContentBlock{.type = "tool_use", .tool_use_id = "c1", .name = "ls",
                                            .args = R"({"d":"/"})"},
                          llm::ContentBlock{.type = "other", .text = "t"}));
  EXPECT_THAT(got[3].content,
              ElementsAre(llm::ContentBlock{.type = "tool_result", .tool_use_id = "c1",
                                            .result = "r", .result_error = true,
                                            .details = {{"n", 1}}}));
}

TEST(ToLLMMessagesTest, ImageHandling) {
  const std::string only_image = R"([{"type":"image","data":"YWJj","media_type":"image/gif"}])";
  // The image has no media_type here, so that the fallback to image/png shows up in the expected
  // block.
  const std::string text_and_image =
      R"([{"type":"text","text":"look"},{"type":"image","data":"YWJj"}])";
  const std::string result_and_image =
      R"([{"type":"tool_result","tool_use_id":"c","result":"r"},{"type":"image","data":"YWJj"}])";
  const std::string bad_data = R"([{"type":"image","data":"%%%","media_type":"image/gif"}])";
  const llm::ContentBlock gif{.type = "image", .image = "abc", .mime_type = "image/gif"};
  const llm::ContentBlock png{.type = "image", .image = "abc", .mime_type = "image/png"};
  const llm::ContentBlock text{.type = "text", .text = "look"};
  const llm::ContentBlock result{.type = "tool_result", .tool_use_id = "c", .result = "r"};
  const llm::ContentBlock omitted{.type = "text", .text = std::string(kImageOmittedText)};

  struct Case {
    std::string name, content;
    bool omit, vision;
    std::vector<llm::ContentBlock> want;
  };
  // The placeholder appears only when dropping images empties the message: an image alone becomes
  // the placeholder, while text or a tool result beside it stands without one. The omit flag does
  // nothing unless the same message holds a tool result. Undecodable data leaves a block with just
  // its type, so even the stored image/gif is not carried over.
  const Case cases[] = {
      {"vision on", only_image, false, true, {gif}},
      {"no vision, image only", only_image, false, false, {omitted}},
      {"no vision, text and image", text_and_image, false, false, {text}},
      {"default media type", text_and_image, false, true, {text, png}},
      {"omit beside tool result", result_and_image, true, true, {result}},
      {"omit beside tool result, no vision", result_and_image, true, false, {result}},
      {"no omit keeps both", result_and_image, false, true, {result, png}},
      {"omit without tool result keeps image", only_image, true, true, {gif}},
      {"undecodable data", bad_data, false, true, {{.type = "image"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The braced list holds a Message, not a pointer, which selects the overload taking messages
    // by value type.
    std::vector<llm::Message> got =
        ToLLMMessages({Stored("m", "user", c.content)}, c.omit, c.vision);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, c.want);
  }
}

// ---- Branch summaries -----------------------------------------------------------

class FakeSummariser : public BranchSummariser {
 public:
  Result<std::string> SummariseBranch(const Context&, const std::vector<Message>& branch) override {
    ++calls;
    // IDs are recorded before either failure, in the order received, so a test can check both
    // which messages were passed and their order.
    for (const Message& m : branch) seen.push_back(m.id);
    // Checked before fail, so throw_ wins if both are set.
    if (throw_) throw std::runtime_error("boom");
    if (fail) return Fail(Error("summariser down"));
    return std::string("they talked about x");
  }
  int calls = 0;
  std::vector<std::string> seen;
  bool fail = false;
  bool throw_ = false;
};

// a - b - x   and   a - c - y, active x.
Session TwoBranches() {
  Session s;
  // Filled directly instead of through AddMessage, which keeps the short IDs and allows two
  // branches side by side. The branches are interleaved in the vector, so only the parent links
  // tell them apart.
  s.messages = {Stored("a", "user", "[]"), Stored("b", "assistant", "[]"),
                Stored("c", "assistant", "[]"), Stored("x", "user", "[]"),
                Stored("y", "user", "[]")};
  s.messages[1].parent_id = "a";
  s.messages[2].parent_id = "a";
  s.messages[3].parent_id = "b";
  s.messages[4].parent_id = "c";
  s.active_id = "x";
  return s;
}

TEST(SummariseBranchAndAddTest, SummarisesAbandonedBranchUnderTarget) {
  Session s = TwoBranches();
  FakeSummariser summariser;
  ASSERT_THAT(SummariseBranchAndAdd(Context::Background(), s, "y", &summariser), IsOk());
  EXPECT_EQ(summariser.calls, 1);
  // The active path is a, b, x and the target's path is a, c, y. The shared root a is not
  // abandoned, which leaves b and x, oldest first.
  EXPECT_THAT(summariser.seen, ElementsAre("b", "x"));
  ASSERT_EQ(s.messages.size(), 6u);
  const Message& summary = s.messages.back();
  // The summary hangs below the target, not below the old active message x, so the conversation
  // goes on from y.
  EXPECT_EQ(summary.parent_id, "y");
  EXPECT_EQ(summary.role, "user");
  EXPECT_EQ(summary.content, R"([{"text":"they talked about x","type":"text"}])");
  EXPECT_EQ(summary.meta, nlohmann::json({{"branch_summary", true}}));
  EXPECT_EQ(s.active_id, summary.id);
  EXPECT_NE(s.Find("x"), nullptr);  // the abandoned branch stays
}

TEST(SummariseBranchAndAddTest, FailureLeavesSessionUnchanged) {
  // A returned error and a thrown exception must have the same effect on the session.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    Session s = TwoBranches();
    FakeSummariser summariser;
    summariser.fail = !throws;
    summariser.throw_ = throws;
    Status st = SummariseBranchAndAdd(Context::Background(), s, "y", &summariser);
    // ASSERT, because error() may be read only when the status holds one.
    ASSERT_FALSE(st.has_value());
    if (!throws) {
      EXPECT_EQ(st.error().message(), "summariser down");
    }
    // The session must still be at x, so moving to the target has to wait until the summary has
    // succeeded.
    EXPECT_EQ(s.active_id, "x");
    EXPECT_EQ(s.messages.size(), 5u);
  }
}

TEST(SummariseBranchAndAddTest, OnlyNavigatesWhenNothingToSummarise) {
  struct Case {
    std::string name, active, target;
    bool with_summariser;
    std::string want_active;
  };
  // With b active and x as target, the target's path a, b, x already contains b, so nothing is
  // abandoned. An empty active ID means there is no branch to leave. An unknown target is not an
  // error: the status is still OK and the active message stays x, with or without a summariser.
  const Case cases[] = {
      {"no summariser", "x", "y", false, "y"},
      {"no summariser, unknown target", "x", "zz", false, "x"},
      {"active on target path", "b", "x", true, "x"},
      {"no active message", "", "y", true, "y"},
      {"unknown target", "x", "zz", true, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each row, since the call moves the active message.
    Session s = TwoBranches();
    s.active_id = c.active;
    FakeSummariser summariser;
    ASSERT_THAT(SummariseBranchAndAdd(Context::Background(), s, c.target,
                                      c.with_summariser ? &summariser : nullptr),
                IsOk());
    EXPECT_EQ(summariser.calls, 0);
    EXPECT_EQ(s.messages.size(), 5u);
    EXPECT_EQ(s.active_id, c.want_active);
  }
}

}  // namespace
}  // namespace ostrel::session
