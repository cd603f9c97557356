// The pure parts of the supervision: event lines, escape stripping, the
// state table, the health answer, the token and the event payloads.

#include "desktop/src/sidecar/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/sidecar/events.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/sidecar/state.h"
#include "desktop/src/sidecar/token.h"
#include "desktop/src/utils/strict_json.h"
#include "testing/deep_json.h"
#include "testing/http_server.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::json;
using PK = ParsedEvent::Kind;

// A line gives an event only when the whole of it is one JSON object with a single string "type".
// Text before or after the object refuses it just as broken JSON does, so a caller gets nullopt
// for ordinary log output mixed into the stream. "type" and "@message" may not repeat, while the
// next test shows that a key such as "protocol" may.
TEST(ParseLineTest, RefusesWhatIsNotExactlyOneEventObject) {
  struct Case {
    std::string name, line;
  };
  // The last case is sized from its parts: the text up to and including "x": is 21 bytes, the
  // string fills max_bytes - 21, and the closing brace is the one byte too many.
  const Case cases[] = {
      {"blank", "   "},
      {"plain text", "listening on 8080"},
      {"escape before the object", "\x1b[0m{\"type\":\"status\"}"},
      {"array", R"(["type"])"},
      {"no type", R"({"phase":"x"})"},
      {"numeric type", R"({"type":5})"},
      {"repeated type", R"({"type":"status","type":"ready"})"},
      {"repeated message", R"({"type":"status","@message":"a","@message":"b"})"},
      {"non-string timestamp", R"({"type":"status","@timestamp":1})"},
      {"two objects", R"({"type":"status"}{"type":"ready"})"},
      {"trailing text", R"({"type":"status"} and more)"},
      {"broken JSON", R"({"type":"status")"},
      // Fields are copied out of the line: 200,000 levels are refused first.
      {"field nested 200,000 levels (arrays)",
       R"({"type":"status","x":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}"},
      {"field nested 200,000 levels (objects)",
       R"({"type":"status","x":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}"},
      {"one byte over the bound",
       R"({"type":"status","x":)" + ::ostrel::testing::JsonStringOfSize(utils::kStrictJsonBounds.max_bytes - 21) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_line(c.line).has_value());
  }
}

TEST(ParseLineTest, ReadsFieldsByTheirRules) {
  // Blanks around the object and the line end are accepted, and the message that the line lacks
  // reads as an empty string, not as a failure.
  std::optional<ParsedEvent> status = parse_line("  {\"type\":\"status\",\"phase\":\"db_ready\"}  \n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, PK::kStatus);
  EXPECT_EQ(status->phase, "db_ready");
  EXPECT_EQ(status->message, "");

  struct Case {
    std::string name, line;
    std::function<void(const ParsedEvent&)> check;
  };
  // Once the type is readable, a missing or ill-typed field falls back to a default and the event
  // is still delivered: exit_code becomes 1, a string becomes empty, a port becomes 0. Whole
  // numbers that are too large keep their low bits instead: 4294967298 is 2^32 + 2, so the exit
  // code reads as 2.
  const Case cases[] = {
      {"fatal without exit code", R"({"type":"fatal","code":"X"})",
       [](const ParsedEvent& e) { EXPECT_EQ(e.exit_code, 1); }},
      {"fatal with a fraction", R"({"type":"fatal","exit_code":2.5})",
       [](const ParsedEvent& e) { EXPECT_EQ(e.exit_code, 1); }},
      {"fatal negative", R"({"type":"fatal","exit_code":-3})", [](const ParsedEvent& e) { EXPECT_EQ(e.exit_code, -3); }},
      {"stopped cut to 32 bits", R"({"type":"stopped","exit_code":4294967298})",
       [](const ParsedEvent& e) { EXPECT_EQ(e.exit_code, 2); }},
      {"port as text", R"({"type":"pg_ready","port":"5432"})",
       [](const ParsedEvent& e) {
         EXPECT_EQ(e.port, 0);
         EXPECT_EQ(e.socket_dir, "");
       }},
      {"port cut to 16 bits", R"({"type":"pg_port_changed","old_port":70000,"new_port":-1,"conflicting_pid":7})",
       [](const ParsedEvent& e) {
         // Only the low 16 bits stay: 70000 - 65536 = 4464. The negative port does not wrap to
         // 65535 in the same way but becomes 0.
         EXPECT_EQ(e.old_port, 4464);
         EXPECT_EQ(e.new_port, 0);
         EXPECT_EQ(e.conflicting_pid, 7u);
       }},
      {"phase not a string", R"({"type":"status","phase":5})", [](const ParsedEvent& e) { EXPECT_EQ(e.phase, ""); }},
      {"recovery reads its own message", R"({"type":"pg_recovery","@message":"m","action":"a","message":"k"})",
       [](const ParsedEvent& e) { EXPECT_EQ(e.message, "k"); }},
      {"unknown kind", R"({"type":"Ready","x":[1]})",
       [](const ParsedEvent& e) {
         // Kinds match by exact case, so "Ready" is unknown. Such an event still parses and keeps
         // its fields, which lets a caller report a kind it has no handling for.
         EXPECT_EQ(e.kind, PK::kUnknown);
         EXPECT_EQ(e.unknown.fields["x"], json::array({1}));
       }},
      {"other keys may repeat", R"({"type":"version","protocol":1,"protocol":2})",
       [](const ParsedEvent& e) { EXPECT_EQ(e.kind, PK::kVersion); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ParsedEvent> e = parse_line(c.line);
    // The check dereferences the optional, so a line that failed to parse has to end the test
    // here.
    ASSERT_TRUE(e);
    c.check(*e);
  }
}

TEST(StripAnsiTest, RemovesEscapeSequences) {
  struct Case {
    std::string in, want;
  };
  // A sequence opened by the escape and "[" goes up to and including its final letter. One cut off
  // by the end of the text goes entirely, so no stray "[12" is left behind.
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b(Bb", "aBb"},  // the escape and the one character after it
      {"tail\x1b", "tail"},
      {"tail\x1b[12", "tail"},
      {"x\x1b\xc3\xa9y", "xy"},  // the character after the escape, however many bytes
      {"plain é", "plain é"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_ansi(c.in), c.want);
}

TEST(ServerStateTest, TransitionTable) {
  using S = ServerState;
  struct Case {
    S from, to;
    StateChange want;
  };
  // Equality is tested first and includes the error's message: error "a" to error "a" is kSame,
  // but "a" to "b" is a real change. The refused rows keep the stages in order: ready is not
  // reached straight from initializing, and starting has to pass through stopping before stopped.
  const Case cases[] = {
      {S::ready(), S::ready(), StateChange::kSame},
      {S::stopped(), S::stopped(), StateChange::kSame},
      {S::error("a"), S::error("a"), StateChange::kSame},
      {S::error("a"), S::error("b"), StateChange::kAllowed},
      {S::initializing(), S::ready(), StateChange::kRefused},
      {S::stopped(), S::stopping(), StateChange::kRefused},
      {S::ready(), S::starting(), StateChange::kRefused},
      {S::starting(), S::stopping(), StateChange::kAllowed},
      {S::starting(), S::stopped(), StateChange::kRefused},
      {S::error("x"), S::starting(), StateChange::kAllowed},
      {S::stopped(), S::initializing(), StateChange::kAllowed},
      {S::ready(), S::stopping(), StateChange::kAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_name(c.from) + " -> " + debug_name(c.to));
    EXPECT_EQ(transition(c.from, c.to), c.want);
  }
  // The debug name quotes and escapes the error's message, while the JSON name is the bare state
  // and leaves the message out.
  EXPECT_EQ(debug_name(S::error("say \"hi\"")), R"(Error("say \"hi\""))");
  EXPECT_EQ(json_name(S::error("hidden")), "error");
}

TEST(HealthResponseTest, ReadsLenientlyButRefusesBrokenBodies) {
  std::optional<HealthResponse> full = parse_health_response(
      R"({"status":"ok","mode":"dynamic","service":null,"db":{"state":"ready","since":"x"},"config":{"status":"ok","missing":2}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, "ok");
  EXPECT_FALSE(full->service);
  ASSERT_TRUE(full->db);
  EXPECT_EQ(full->db->state, "ready");
  EXPECT_EQ(full->config->missing, 2u);
  // Serializing is not a round trip: the null service is omitted, "mode" and "since" are dropped,
  // and config comes before db whatever the order in the body.
  EXPECT_EQ(full->to_json().dump(), R"({"status":"ok","config":{"status":"ok","missing":2},"db":{"state":"ready"}})");
  // An array is read by position, status first and service second, and the members after those may
  // be absent.
  std::optional<HealthResponse> by_position = parse_health_response(R"(["db_error","svc"])");
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->service, "svc");

  // Leniency ends at a missing or non-string status, also inside config, and at a repeated key,
  // also inside db. The count 4294967296 is 2^32, one more than 32 unsigned bits hold, and it
  // refuses the whole body instead of being cut as the event fields are.
  for (const char* body : {"", "<html>", R"({"service":"x"})", R"({"status":"ok","status":"ok"})",
                           R"({"status":1})", R"({"status":"ok","config":{"missing":1}})",
                           R"({"status":"ok","config":{"status":"ok","invalid":4294967296}})",
                           R"({"status":"ok","db":{"state":"a","state":"b"}})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_health_response(body));
  }
}

// A readable body wins over the HTTP code, so a 503 that carries db_error is reported as db_error
// and is still an accepted status. Only when the body cannot be parsed does the code decide: 200
// gives ok without a service, 404 gives unhealthy with the code and its reason as the service.
TEST(HealthResponseTest, CheckFallsBackToTheStatusCode) {
  testing::HttpServer http;
  http.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"status":"db_error"})", "application/json");
  });
  ASSERT_TRUE(http.Start().has_value());
  error::AppResult<HealthResponse> db_error = check_server_health(static_cast<uint16_t>(http.port()));
  ASSERT_TRUE(db_error);
  EXPECT_EQ(db_error->status, "db_error");
  EXPECT_TRUE(is_accepted_status(db_error->status));

  struct Case {
    int code;
    std::string want_status;
    std::optional<std::string> want_service;
  };
  for (const Case& c : {Case{200, "ok", std::nullopt}, Case{404, "unhealthy", "HTTP 404 Not Found"}}) {
    testing::HttpServer page;
    page.server().Get("/health", [code = c.code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content("<html>hi</html>", "text/html");
    });
    ASSERT_TRUE(page.Start().has_value());
    error::AppResult<HealthResponse> r = check_server_health(static_cast<uint16_t>(page.port()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->service, c.want_service);
  }

  // The port is read while the server still runs, then the server is stopped so that nothing
  // answers there. A failed connection is an error result, unlike a bad HTTP code, which still
  // yields a response.
  const uint16_t closed = static_cast<uint16_t>(http.port());
  http.Stop();
  error::AppResult<HealthResponse> refused = check_server_health(closed);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("Network request failed: Health check failed: "));
}

TEST(TokenTest, TokensAreUrlSafeAndChecked) {
  for (int i = 0; i < 20; ++i) {
    error::AppResult<std::string> t = generate_auth_token();
    ASSERT_TRUE(t);
    // 43 characters is what 32 bytes take in unpadded base64: 256 bits at 6 bits each make 42.67,
    // rounded up.
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_of("=+/"), std::string::npos);
  }
  // A generator that fails gives no token at all, whatever its buffer holds.
  const RandomSource failing = [](unsigned char* out, size_t size) {
    // The buffer gets plausible letters, so code that ignored the false return would produce a
    // token and fail the test.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>('A' + i % 26);
    return false;
  };
  error::AppResult<std::string> none = generate_auth_token(failing);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().get_if<error::app_errors::AuthTokenNotAvailable>(), nullptr);
  // The ASSERTs here leave only the lambda, not the test, so the later calls still run after one
  // has failed.
  const auto expect = [](std::string_view token, uint64_t expected, uint64_t got) {
    error::AppResult<void> r = validate_token_entropy(token);
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<error::app_errors::InsufficientTokenEntropy>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expected, expected);
    EXPECT_EQ(e->actual, got);
  };
  // Length is judged before variety: 31 equal characters break both rules, but the error reports
  // the length, 32 wanted and 31 found. With 40 characters the length passes, and the error
  // reports 1 distinct character where 8 are wanted.
  expect(std::string(31, 'a') , 32, 31);
  expect(std::string(40, 'a'), 8, 1);
  // Exactly 32 characters, 8 + 24, with 9 distinct ones, so the minimum length itself is accepted.
  EXPECT_TRUE(validate_token_entropy("abcdefgh" + std::string(24, 'z')));
}

TEST(EventsTest, PayloadsKeepTheirMemberOrder) {
  host::FakeHost host;
  emit_state_change(host, nullptr, ServerState::ready(), ServerState::starting(), std::nullopt);
  emit_error(host, "boom", "PROCESS_EXIT", std::nullopt, 3);
  emit_server_disconnected(host, "gone", true, std::nullopt, std::nullopt);
  emit_pg_port_changed(host, "other", 9, 5433, 5432);
  emit_init_progress(host, "db_ready", "ignored");
  emit_init_progress(host, "custom", "own text");

  auto keys = [&](std::string_view event, size_t i = 0) {
    std::vector<std::string> out;
    // The payload is parsed as ordered_json because plain json sorts its keys, which would hide
    // the order this test is about.
    const nlohmann::ordered_json payload = nlohmann::ordered_json::parse(host.events_named(event).at(i).payload);
    for (auto it = payload.begin(); it != payload.end(); ++it) out.push_back(it.key());
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(keys("server:state-changed"), ElementsAre("state", "timestamp", "previous_state"));
  // The retry attempt passed as nullopt has no key at all here, whereas server:disconnected writes
  // its absent retry values as explicit nulls.
  EXPECT_THAT(keys("server:error"), ElementsAre("message", "timestamp", "max_retries", "error_code"));
  EXPECT_THAT(keys("pg:port-changed"),
              ElementsAre("conflicting_name", "conflicting_pid", "new_port", "old_port", "timestamp"));
  const json disconnected = json::parse(host.events_named("server:disconnected")[0].payload);
  EXPECT_TRUE(disconnected["retry_attempt"].is_null());
  EXPECT_TRUE(disconnected["max_retries"].is_null());
  const json known = json::parse(host.events_named("desktop:initialization-progress")[0].payload);
  // A known phase uses its own fixed text and discards the caller's message; an unknown one such
  // as "custom" shows the caller's text at progress 0.5.
  EXPECT_EQ(known["message"], "Database connected");
  // The progress is a float widened to double, so 0.55 is printed with the float's rounding error.
  // The 0.5 below is exact in binary and compares equal.
  EXPECT_THAT(host.events_named("desktop:initialization-progress")[0].payload,
              ::testing::HasSubstr(R"("progress":0.550000011920929)"));
  const json other = json::parse(host.events_named("desktop:initialization-progress")[1].payload);
  EXPECT_EQ(other["message"], "own text");
  EXPECT_EQ(other["progress"], 0.5);
}

TEST(ClassifyTest, FatalCodes) {
  const auto [category, guidance] = classify_fatal_code("DB_MIGRATION_FAILED");
  EXPECT_EQ(category, "database_connection_failed");
  EXPECT_EQ(guidance, "Database migration failed. Check if the database user has sufficient permissions.");
  // A code without guidance of its own gets a general sentence that quotes the code unchanged.
  EXPECT_EQ(classify_fatal_code("port_bind_failed").second, "Server reported fatal error: port_bind_failed");
}

TEST(RecentLogBufferTest, KeepsTheNewestLines) {
  // With room for 50 lines, the 51st push drops "1". The last ten are then 42 to 51, oldest first,
  // and asking for 100 returns what is held, starting at "2".
  RecentLogBuffer buffer(50);
  for (int i = 1; i <= 51; ++i) buffer.push(std::to_string(i));
  const std::vector<std::string> last = buffer.last_lines(10);
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last.front(), "42");
  EXPECT_EQ(last.back(), "51");
  EXPECT_EQ(buffer.last_lines(100).front(), "2");
}

}  // namespace
}  // namespace ostrel::desktop::sidecar
