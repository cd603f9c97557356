/*
 * Pins the JSON text of messages, metadata, updates, tree summaries and whole sessions, and checks
 * which inputs the readers refuse. Expected texts are compared whole, so a change in key order,
 * omitted keys, escapes or time digits fails a test. Round trips feed written text back into the
 * matching reader and compare the fields. Most times derive from the constant kCreated, whose 120
 * ms are written as ".12" because trailing zeros are dropped.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "lib/session/session.h"
#include "testing/matchers.h"

namespace ostrel::session {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

// 2025-03-04T05:06:07.120000000Z
const Timestamp kCreated = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} +
                     std::chrono::hours{5} + std::chrono::minutes{6} + std::chrono::seconds{7} +
                     std::chrono::milliseconds{120};

// The cases cover omitted optional keys, every key present, missing content with an unset time, an
// empty meta object, and content whose spelling must survive.
TEST(MessageJSONTest, MarshalsExactLine) {
  struct Case {
    std::string name;
    Message message;
    std::string want;
  };
  Message full;
  full.id = "msg_2";
  full.parent_id = "msg_1";
  full.role = "assistant";
  // Mixes removable white space, HTML characters and U+2028. The literal is split before "d"
  // because d is a hex digit and would otherwise be read as part of the \xA8 escape.
  full.content = "[ {\"type\" : \"text\",\n \"text\": \"a<b> & c\xE2\x80\xA8" "d\"} ]";
  full.model = "claude";
  full.provider = "anthropic";
  // "z" is set first, yet the expected line has "branch_summary" first, since nlohmann::json sorts
  // its keys.
  full.meta = {{"z", 1}, {"branch_summary", true}};
  // 120 ms plus 3 ns uses all nine fractional digits: ".120000003".
  full.created_at = kCreated + std::chrono::nanoseconds{3};

  Message root{.id = "msg_1", .role = "user", .content = "[]", .created_at = kCreated};
  Message no_content{.id = "x", .role = "user", .created_at = kZeroTime};
  Message empty_meta{.id = "m", .role = "system", .content = "[]",
                     .meta = nlohmann::json::object(), .created_at = kCreated};
  // "z" before "a", 1.50 and 2e3 would each show it if the content were parsed and sorted or
  // written anew.
  Message keeps_order{.id = "k", .role = "user",
                      .content = R"([{"type":"tool_use","args":{"z":1,"a":[1.50,2e3]}}])",
                      .created_at = kCreated};
  const Case cases[] = {
      {"minimal root", root,
       R"({"id":"msg_1","role":"user","content":[],"created_at":"2025-03-04T05:06:07.12Z"})"},
      {"every field", full,
       R"({"id":"msg_2","parent_id":"msg_1","role":"assistant",)"
       R"("content":[{"type":"text","text":"a\u003cb\u003e \u0026 c\u2028d"}],)"
       R"("model":"claude","provider":"anthropic","meta":{"branch_summary":true,"z":1},)"
       R"("created_at":"2025-03-04T05:06:07.120000003Z"})"},
      {"no content, zero time", no_content,
       R"({"id":"x","role":"user","content":null,"created_at":"0001-01-01T00:00:00Z"})"},
      {"empty meta omitted", empty_meta,
       R"({"id":"m","role":"system","content":[],"created_at":"2025-03-04T05:06:07.12Z"})"},
      {"content bytes kept as written", keeps_order,
       R"({"id":"k","role":"user","content":[{"type":"tool_use","args":{"z":1,"a":[1.50,2e3]}}],)"
       R"("created_at":"2025-03-04T05:06:07.12Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = MarshalMessage(c.message);
    // Stops the test at a failed case, because the next line reads the result's value.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

// A failure must come back as an error instead of a broken line, since the content text is
// embedded directly in the output.
TEST(MessageJSONTest, RefusesInvalidContentOrMeta) {
  Message bad_content{.id = "b", .role = "user", .content = "[{\"type\":", .created_at = kCreated};
  EXPECT_FALSE(MarshalMessage(bad_content).has_value());
  // Each half is valid by itself, but the content has to be exactly one JSON value.
  Message two_values{.id = "b", .role = "user", .content = "[] []", .created_at = kCreated};
  EXPECT_FALSE(MarshalMessage(two_values).has_value());
  // The content is valid here, so the refusal can only come from the meta check.
  Message bad_meta{.id = "b", .role = "user", .content = "[]", .meta = "text", .created_at = kCreated};
  EXPECT_FALSE(MarshalMessage(bad_meta).has_value());
}

TEST(MessageJSONTest, RoundTrips) {
  Message m{.id = "msg_7", .parent_id = "msg_6", .role = "assistant",
            .content = R"([{"type":"text","text":"x <y>"}])", .model = "mo", .provider = "pr",
            .meta = {{"branch_marker", true}}, .created_at = kCreated + std::chrono::nanoseconds{1}};
  Result<std::string> line = MarshalMessage(m);
  ASSERT_THAT(line, IsOk());
  Result<Message> back = UnmarshalMessage(*line);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->parent_id, m.parent_id);
  EXPECT_EQ(back->role, m.role);
  EXPECT_EQ(back->content, m.content);
  EXPECT_EQ(back->model, m.model);
  EXPECT_EQ(back->provider, m.provider);
  EXPECT_EQ(back->meta, m.meta);
  EXPECT_EQ(back->created_at, m.created_at);
  // Writing the message that was read gives the same line, so repeated loading and saving does not
  // alter it.
  EXPECT_EQ(MarshalMessage(*back).value(), *line);
}

// Null counts as absent for text, meta and time, and unknown keys pass; a wrong type, a malformed
// time, a top-level array or cut-off JSON fails.
TEST(MessageJSONTest, UnmarshalChecksTypes) {
  struct Case {
    std::string name, line;
    bool ok;
  };
  const Case cases[] = {
      {"nulls are empty", R"({"id":null,"role":"user","meta":null,"created_at":null})", true},
      {"zone offset", R"({"id":"a","role":"user","created_at":"2025-01-01T02:00:00+02:00"})",
       true},
      {"unknown keys ignored", R"({"id":"a","role":"user","extra":[1]})", true},
      {"id is a number", R"({"id":1,"role":"user"})", false},
      {"meta is a string", R"({"id":"a","role":"user","meta":"x"})", false},
      {"bad time", R"({"id":"a","role":"user","created_at":"yesterday"})", false},
      {"array", R"([{"id":"a"}])", false},
      {"not JSON", R"({"id":"a",)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnmarshalMessage(c.line).has_value(), c.ok);
  }
  // The table only shows that an offset is accepted. This checks the instant: 02:00 at +02:00 is
  // midnight UTC, and the offset itself is not kept.
  Result<Message> offset =
      UnmarshalMessage(R"({"id":"a","role":"user","created_at":"2025-01-01T02:00:00+02:00"})");
  ASSERT_THAT(offset, IsOk());
  EXPECT_EQ(FormatTimestamp(offset->created_at), "2025-01-01T00:00:00Z");
}

TEST(CompactJSONTest, StripsSpaceAndEscapesOnlyInsideStrings) {
  struct Case {
    std::string name, raw, want;
  };
  const Case cases[] = {
      {"spaces", " [ 1 , { \"a\" : \"b c\" } ]\n", R"([1,{"a":"b c"}])"},
      {"escaped quote", R"(["a\" <"])", R"(["a\" \u003c"])"},
      {"backslash before quote", R"(["a\\", "&"])", R"(["a\\","\u0026"])"},
      {"separators", "\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7\"", "\"\\u2028\\u2029\xE2\x80\xA7\""},
      {"unicode escapes kept", R"("\u00e9")", R"("\u00e9")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal turns into "<error>", which no case expects, so it shows up as a plain mismatch.
    EXPECT_EQ(CompactJSON(c.raw).value_or("<error>"), c.want);
  }
  // Empty text is not a JSON value. MarshalMessage handles empty content before calling this
  // function, so the two do not conflict.
  EXPECT_FALSE(CompactJSON("").has_value());
  EXPECT_FALSE(CompactJSON("{").has_value());
}

// Checks the record first without its optional keys and then with all of them, so both the
// omissions and the place of each key are covered.
TEST(MetadataJSONTest, IndentedFileForm) {
  SessionMetadata md;
  md.session_key = "chat<1>";
  md.status = "active";
  md.message_count = 3;
  md.branch_count = 1;
  md.created_at = kCreated;
  md.updated_at = kCreated + std::chrono::seconds{1};
  EXPECT_EQ(MarshalMetadataIndented(md),
            "{\n"
            "  \"session_key\": \"chat\\u003c1\\u003e\",\n"
            "  \"status\": \"active\",\n"
            "  \"message_count\": 3,\n"
            "  \"branch_count\": 1,\n"
            "  \"created_at\": \"2025-03-04T05:06:07.12Z\",\n"
            "  \"updated_at\": \"2025-03-04T05:06:08.12Z\"\n"
            "}");

  // The title holds the characters Indent reacts to outside strings; none of them may cause a line
  // break or an extra space.
  md.title = "T: {x}, [y]";
  md.agent_id = "ag";
  md.channel_id = "ch";
  md.archived_at = kCreated;
  std::string text = MarshalMetadataIndented(md);
  EXPECT_EQ(text,
            "{\n"
            "  \"session_key\": \"chat\\u003c1\\u003e\",\n"
            "  \"title\": \"T: {x}, [y]\",\n"
            "  \"status\": \"active\",\n"
            "  \"agent_id\": \"ag\",\n"
            "  \"channel_id\": \"ch\",\n"
            "  \"message_count\": 3,\n"
            "  \"branch_count\": 1,\n"
            "  \"created_at\": \"2025-03-04T05:06:07.12Z\",\n"
            "  \"updated_at\": \"2025-03-04T05:06:08.12Z\",\n"
            "  \"archived_at\": \"2025-03-04T05:06:07.12Z\"\n"
            "}");

  // Reading takes the indented form directly, and the escaped session key decodes back to
  // "chat<1>".
  Result<SessionMetadata> back = UnmarshalMetadata(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->session_key, md.session_key);
  EXPECT_EQ(back->title, md.title);
  EXPECT_EQ(back->agent_id, "ag");
  EXPECT_EQ(back->channel_id, "ch");
  EXPECT_EQ(back->message_count, 3);
  EXPECT_EQ(back->updated_at, md.updated_at);
  EXPECT_EQ(back->archived_at, md.archived_at);
}

// One wrong value for each kind of reader (integer, text, time), then a valid JSON text that is
// not an object.
TEST(MetadataJSONTest, UnmarshalChecksTypes) {
  EXPECT_FALSE(UnmarshalMetadata(R"({"message_count":1.5})").has_value());
  EXPECT_FALSE(UnmarshalMetadata(R"({"status":3})").has_value());
  EXPECT_FALSE(UnmarshalMetadata(R"({"updated_at":"soon"})").has_value());
  EXPECT_FALSE(UnmarshalMetadata("[]").has_value());
  Result<SessionMetadata> empty = UnmarshalMetadata("{}");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->archived_at, std::nullopt);
}

TEST(MetadataJSONTest, UpdateOmitsAbsentFields) {
  EXPECT_EQ(json::MarshalOrdered(ToJSON(MetadataUpdate{})), "{}");
  EXPECT_EQ(json::MarshalOrdered(ToJSON(MetadataUpdate{.title = "t", .status = "archived"})),
            R"({"title":"t","status":"archived"})");
  // The null title stays absent rather than becoming an empty text, and the keys may come in
  // either order.
  Result<MetadataUpdate> u = UnmarshalMetadataUpdate(R"({"status":"idle","title":null})");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->title, std::nullopt);
  EXPECT_EQ(u->status, "idle");
}

// An empty session has no leaves and gives null instead of an empty list.
TEST(TreeJSONTest, KeysInOrderAndNullLeaves) {
  Session empty;
  EXPECT_EQ(json::MarshalOrdered(ToJSON(empty.GetTree("k"))),
            R"({"session_key":"k","root_id":"","current_leaf":"","node_count":0,)"
            R"("branch_count":0,"max_depth":0,"leaves":null})");

  Session s;
  s.AddMessage(Message{.id = "a", .role = "user", .content = "[]"});
  // No parent is given, so AddMessage hangs "b" below the active "a". Depth counts the links from
  // the root: "a" is at 0 and "b" at 1, hence two nodes and a max_depth of 1.
  s.AddMessage(Message{.id = "b", .role = "assistant", .content = "[]"});
  EXPECT_EQ(json::MarshalOrdered(ToJSON(s.GetTree("k"))),
            R"({"session_key":"k","root_id":"a","current_leaf":"b","node_count":2,)"
            R"("branch_count":1,"max_depth":1,)"
            R"("leaves":[{"id":"b","depth":1,"last_role":"assistant","is_active":true}]})");
}

TEST(SessionJSONTest, VersionMessagesActiveID) {
  Session s;
  s.AddMessage(Message{.id = "a", .role = "user", .content = R"([{"type":"text","text":"hi"}])",
                       .created_at = kCreated});
  Result<nlohmann::ordered_json> j = ToJSON(s);
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(json::MarshalOrdered(*j),
            R"({"version":2,"messages":[{"id":"a","role":"user",)"
            R"("content":[{"type":"text","text":"hi"}],"created_at":"2025-03-04T05:06:07.12Z"}],)"
            R"("active_id":"a"})");
  // `messages` is public, so content can be changed without any check; the bad text is only
  // noticed on conversion, where one message fails the whole session.
  s.messages[0].content = "{";
  EXPECT_THAT(ToJSON(s).error().message(), HasSubstr("invalid JSON"));
}

}  // namespace
}  // namespace ostrel::session
