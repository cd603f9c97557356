// Runs the built ostrel-server as a child process on the test cluster and
// sends it malformed and hostile input in bulk, generated from small tables:
// every JSON-RPC method of the method table with bodies that do not parse,
// are too large, name no method, or carry params of the wrong shape, type,
// size or depth; Telegram and Slack webhook requests with bad secrets and
// signatures, replays, oversized and truncated bodies; and hostile paths for
// every workspace tool the model is offered. Each must get its clear error,
// the server must stay up (its health is probed after every batch), and
// nothing may be written: the row counts of the database and the workspace
// listing stay as they were.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/front/http_probe_test.h"
#include "server/rpc/handler.h"
#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/slack/fake_slack.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/matchers.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakeSlack;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* kTelegramToken = "5550003:TG-bulk-secret-token";
constexpr const char* kSlackToken = "xoxb-3333-BULKSLACKTOKEN";
constexpr const char* kSigningSecret = "sign-BULK-SECRET-77aa";
constexpr const char* kTelegramAccount = "telegram:main";
constexpr const char* kSlackAccount = "slack:main";

// A JSON text nested `depth` levels deep: [[[...]]].
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Member names the method families read, so that a params object of wrong
// values reaches every family's decoding of the members it needs.
const std::vector<std::string>& ParamKeys() {
  static const std::vector<std::string> keys = {
      "id",          "key",         "value",        "values",         "name",         "account_id",
      "session_key", "sessionKey",  "session_id",   "query",          "limit",        "offset",
      "text",        "body",        "recipient",    "bot_token",      "signing_secret", "owner_chat_id",
      "enabled",     "content",     "path",         "file",           "schedule",     "prompt",
      "task_id",     "message",     "channel",      "channel_type",   "sender_id",    "tier",
      "display_name", "persona_id", "tool",         "config",         "token",        "host",
      "port",        "database",    "user",         "password",       "runId",        "timeoutMs",
      "status",      "confirm",     "resolution",   "reason",         "dm_policy",    "group_policy",
      "allowed_users", "allowed_channels", "default_channel", "quiet_hours", "type", "node_id",
      "title",       "agent_id",    "idempotency_key", "metadata",    "model",        "provider"};
  return keys;
}

json EveryKey(const json& value) {
  json params = json::object();
  for (const std::string& k : ParamKeys()) params[k] = value;
  return params;
}

// How strictly a params shape must be refused by a method that requires
// params: a shape of wrong types must be "invalid params"; a shape of
// well-typed but hostile values may also be refused as not found, or served
// by a method that takes any id (as long as nothing is written).
enum class Strictness { kWrongType, kHostileValue };

struct ParamShape {
  std::string name;
  std::string params;  // the raw text of "params"
  Strictness strictness;
};

std::vector<ParamShape> ParamShapes() {
  std::vector<ParamShape> shapes = {
      {"params a number", "5", Strictness::kWrongType},
      {"params a string", R"("x")", Strictness::kWrongType},
      {"params an array", "[1,2]", Strictness::kWrongType},
      {"params a bool", "true", Strictness::kWrongType},
      {"params nested deep", Nested(30000), Strictness::kWrongType},
      {"members nested deep", R"({"id":)" + Nested(15000) + R"(,"name":)" + Nested(15000) + "}",
       Strictness::kHostileValue},
      {"unknown members", R"({"zz_unknown":1,"__proto__":{"admin":true}})", Strictness::kHostileValue},
      {"empty strings", EveryKey("").dump(), Strictness::kHostileValue},
      {"NUL in strings", EveryKey(std::string("a\0b", 3)).dump(), Strictness::kHostileValue},
      {"paths out of the workspace", EveryKey("../../../../etc/passwd").dump(), Strictness::kHostileValue},
      {"long strings", EveryKey(std::string(800, 'x')).dump(), Strictness::kHostileValue},
  };
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"arrays", "[1]"}, {"fractions", "3.5"}, {"bools", "true"}}) {
    shapes.push_back({"members of wrong type: " + name, EveryKey(json::parse(value)).dump(), Strictness::kWrongType});
  }
  // An object is the right type for a member that takes one (its unknown
  // members ignored), so this shape may be served.
  shapes.push_back({"members of wrong type: objects", EveryKey(json::parse(R"({"nested":{"deeper":1}})")).dump(),
                    Strictness::kHostileValue});
  // Numbers beyond every integer type and beyond double; every string
  // member then has the wrong type too.
  for (const char* number : {"1.7976931348623157e308", "18446744073709551616", "-9223372036854775809",
                             "9223372036854775807", "123456789012345678901234567890"}) {
    std::string params = "{";
    for (const std::string& k : ParamKeys()) params += (params.size() > 1 ? "," : "") + json(k).dump() + ":" + number;
    shapes.push_back({std::string("huge numbers ") + number, params + "}", Strictness::kWrongType});
  }
  return shapes;
}

// `text` as a JSON string with its bytes as they are, control characters
// escaped: invalid UTF-8 stays invalid.
std::string RawString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A whole request body with `method` and the raw `params` text.
std::string Body(const std::string& method, const std::string& params) {
  std::string body = R"({"jsonrpc":"2.0","id":7,"method":)" + RawString(method);
  if (!params.empty()) body += R"(,"params":)" + params;
  return body + "}";
}

// Bodies the endpoint refuses before it looks at the method: each with the
// code and message it must answer, no "id" and HTTP 400 (-32700) or 200
// (-32000).
struct EnvelopeCase {
  std::string name;
  std::function<std::string(const std::string& method)> body;
  int code;
  std::string message;
};

std::vector<EnvelopeCase> EnvelopeCases() {
  const std::string parse = "invalid JSON-RPC request";
  return {
      {"truncated",
       [](const std::string& m) {
         const std::string body = Body(m, R"({"id":1})");
         return body.substr(0, body.size() - 3);
       },
       -32700, parse},
      {"cut inside params", [](const std::string& m) { return R"({"jsonrpc":"2.0","id":7,"method":")" + m + R"(","params":{"id":)"; },
       -32700, parse},
      {"invalid UTF-8 in params", [](const std::string& m) { return Body(m, "{\"id\":\"\xff\xfe\"}"); }, -32700, parse},
      {"overlong UTF-8 in the method", [](const std::string& m) { return Body(m + "\xc0\xae", ""); }, -32700, parse},
      {"raw NUL byte", [](const std::string& m) { return Body(m, std::string("{\"id\":\"a\0b\"}", 12)); }, -32700, parse},
      {"trailing text", [](const std::string& m) { return Body(m, "{}") + "{}"; }, -32700, parse},
      {"a batch", [](const std::string& m) { return "[" + Body(m, "{}") + "]"; }, -32700, parse},
      {"method of wrong type", [](const std::string& m) { return R"({"jsonrpc":"2.0","id":7,"method":[")" + m + R"("]})"; },
       -32700, parse},
      // The JSON reader refuses numbers beyond the range of a double
      // outright, wherever they stand.
      {"a number beyond double", [](const std::string& m) { return Body(m, R"({"id":1e400,"limit":1e400})"); },
       -32700, parse},
      {"a negative number beyond double", [](const std::string& m) { return Body(m, R"({"limit":-1e400})"); },
       -32700, parse},
      {"one byte over the limit",
       [](const std::string& m) {
         const std::string head = Body(m, R"({"id":")");
         return head.substr(0, head.size() - 1) + std::string(65537 - head.size() - 2, 'x') + "\"}}";
       },
       -32000, "request body too large"},
  };
}

// Names that differ from a table entry only slightly: none may match.
std::vector<std::pair<std::string, std::string>> NearNames(const std::string& method) {
  std::string upper = method;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return {{"upper case", upper},
          {"trailing space", method + " "},
          {"last letter missing", method.substr(0, method.size() - 1)},
          {"NUL appended", method + std::string(1, '\0')},
          {"leading dot", "." + method}};
}

// One answer of the endpoint.
struct Answer {
  int status = 0;
  json body;
  std::string raw;
};

class BadInputServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  BadInputServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {.token = kTelegramToken}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(slack_.Start(), IsOk());
    AddSecret(kSlackToken);
    AddSecret(kSigningSecret);
    openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("ok"); });
    dir_.WriteFile(".ostrel/workspace/notes.txt", "notes\n");
  }

  void StartServer(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"OSTREL_IO_SLACK_API_URL", slack_.base_url()}};
    for (const auto& [k, v] : extra) env.insert_or_assign(k, v);
    ASSERT_NO_FATAL_FAILURE(StartStaticServer(env, 120s));
    ASSERT_NO_FATAL_FAILURE(OpenPool());
    client_ = NewClient();
  }

  // The server in dynamic mode, connected to the test database through
  // db.set: the methods that exist only there (the database's life cycle,
  // the reset, personas and audiences, llm.test) are served too.
  void StartDynamic() {
    ASSERT_NO_FATAL_FAILURE(StartDynamicServer({{"OSTREL_IO_SLACK_API_URL", slack_.base_url()},
                                                {"OSTREL_IO_TELEGRAM_API_URL", telegram_.base_url()}}));
    ASSERT_NO_FATAL_FAILURE(SetDatabase());
    ASSERT_TRUE(server_->WaitForEvent("db_connected")) << server_->out_text();
    ASSERT_NO_FATAL_FAILURE(OpenPool());
    client_ = NewClient();
  }

  // Whether the dynamic server is still on its database.
  [[nodiscard]] ::testing::AssertionResult StillConnected() {
    const json status = api_->Call("db.status");
    if (status["result"].value("state", "") == "ready") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server left its database: " << status.dump();
  }

  // A client of the running server with the bearer token; each thread that
  // sends requests has its own.
  std::unique_ptr<httplib::Client> NewClient() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_bearer_token_auth(kToken);
    client->set_read_timeout(60, 0);
    // Headers and body go out in separate writes; without this each request
    // would wait out the server's delayed acknowledgement.
    client->set_tcp_nodelay(true);
    return client;
  }

  Answer Post(const std::string& body) { return Post(*client_, body); }

  // Safe from several threads, each with its own client.
  Answer Post(httplib::Client& client, const std::string& body) {
    httplib::Result r = client.Post("/rpc", body, "application/json");
    if (!r) return {};
    Answer a{r->status, json::parse(r->body, nullptr, false), r->body};
    ostrel::testing::RecordTrace("API answers", r->body);
    return a;
  }

  // The server answers its health probe and its process runs.
  [[nodiscard]] ::testing::AssertionResult Healthy() {
    std::lock_guard lock(probe_mu_);
    if (!ostrel::testing::ProcessAlive(server_->pid())) {
      return ::testing::AssertionFailure() << "the server died\n" << server_->out_text() << server_->ErrText();
    }
    const auto [status, body] = api_->Probe("/health");
    if (status != 200) return ::testing::AssertionFailure() << "health answered " << status << " " << body.dump();
    return ::testing::AssertionSuccess();
  }

  // A digest of the contents of every table (its rows as text, sorted), and
  // the workspace listing with sizes: an update in place shows as well as an
  // insert or a delete. A row's updated_at is left out: a save that changes
  // nothing still stamps it (delivery.preferences.set with no member it
  // knows saves the preferences as they are).
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    auto tables = db().Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
    EXPECT_TRUE(tables.has_value());
    if (tables) {
      for (const auto& row : *tables) {
        const std::string& t = *row[0];
        if (VolatileTables().contains(t)) continue;
        out["table " + t] = Value("SELECT count(*) || ' ' || md5(coalesce(string_agg(r, E'\\n' ORDER BY r), '')) "
                                  "FROM (SELECT (to_jsonb(t) - 'updated_at')::text AS r FROM public.\"" + t + "\" AS t) AS rows");
      }
    }
    for (const fs::path& root : {dir_.Path(".ostrel/workspace"), dir_.Path("outside")}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        std::error_code size_ec;
        const auto size = it->is_regular_file(size_ec) && !it->is_symlink() ? fs::file_size(it->path(), size_ec) : 0;
        out["file " + it->path().string()] = std::to_string(size);
      }
    }
    return out;
  }

  // Tables the server writes on its own schedule, whatever the requests:
  // the presence tracker saves the channels' states from its own timers.
  // The entries of `after` that differ from `before`, with the rows of each
  // table that changed as they are now.
  std::string Changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [what, now] : after) {
      auto was = before.find(what);
      if (was != before.end() && was->second == now) continue;
      out += what + ": " + (was == before.end() ? std::string("<new>") : was->second) + " -> " + now + "\n";
      if (what.starts_with("table ")) {
        out += Value("SELECT string_agg(t::text, E'\\n') FROM public.\"" + what.substr(6) + "\" AS t") + "\n";
      }
    }
    for (const auto& [what, was] : before) {
      if (!after.contains(what)) out += what + ": " + was + " -> <gone>\n";
    }
    return out;
  }

  static const std::set<std::string>& VolatileTables() {
    static const std::set<std::string> tables = {"channel_presence"};
    return tables;
  }

  std::unique_ptr<httplib::Client> client_;
  FakeSlack slack_{{.token = kSlackToken}};
  std::mutex probe_mu_;    // one health probe at a time
};

// Whether `error` is a not-configured answer of the method table.
bool NotConfigured(const json& error) {
  const std::string m = error.value("message", "");
  return m.ends_with("not configured");
}

// The refusals of hostile values that are answered as internal failures on
// purpose: a lookup of an unknown plugin's log.
bool InternalByDesign(const std::string& method, const json& error) {
  if (error.value("code", 0) != -32603) return false;
  const std::string message = error.value("message", "");
  if (method == "plugin.protocol_log") return message == "plugin not found";
  return false;
}

std::string Shown(const std::string& body) { return body.size() > 200 ? body.substr(0, 200) + "..." : body; }

// Methods that act whatever their params say: they end the connection to
// the database, or start, stop or repair a managed instance. In dynamic mode
// they get only the cases refused before any method runs.
bool ActsOnAnyParams(const std::string& method) {
  static const std::set<std::string> methods = {"db.unset", "db.local.start", "db.local.stop", "db.local.restart",
                                                "db.local.repair"};
  return methods.contains(method);
}

// The tables a method writes when it serves one of the well-typed hostile
// shapes, which are its ordinary input there: delivery.preferences.set takes
// an object of unknown members as quiet hours that replace the stored ones
// whole; audience.enable and audience.disable take any text as a channel
// type and account, and record the change in the audit log.
const std::vector<std::pair<std::string, std::string>>& ServedWrites() {
  static const std::vector<std::pair<std::string, std::string>> writes = {
      {"delivery.preferences.set", "delivery_preferences"},
      {"audience.enable", "audience_policies"},
      {"audience.enable", "persona_audit_log"},
      {"audience.disable", "audience_policies"},
      {"audience.disable", "persona_audit_log"}};
  return writes;
}

// The method table in both modes: "static" (started on the database) and
// "dynamic" (connected through db.set, where the methods of the database's
// life cycle, the reset, personas and audiences and llm.test exist too).
class MethodTableTest : public BadInputServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MethodTableTest, EveryMethodRefusesMalformedRequestsAndWritesNothing) {
  const bool dynamic = GetParam() == "dynamic";
  if (dynamic) {
    ASSERT_NO_FATAL_FAILURE(StartDynamic());
  } else {
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  const auto spared = [&](const std::string& method) { return dynamic && ActsOnAnyParams(method); };

  // What each method answers without params tells whether it requires them
  // (invalid params), takes them optionally (a result) or is absent in this
  // mode (its not-configured error, which then answers every case).
  std::map<std::string, json> absent;
  std::set<std::string> required, optional;
  for (std::string_view name : rpc::MethodNames()) {
    const std::string method(name);
    if (spared(method)) continue;
    const Answer a = Post(Body(method, ""));
    ASSERT_EQ(a.status, 200) << method << ": " << a.raw;
    if (a.body.contains("result")) {
      optional.insert(method);
    } else if (NotConfigured(a.body.value("error", json::object()))) {
      absent[method] = a.body.at("error");
    } else {
      EXPECT_EQ(a.body.value("error", json::object()).value("code", 0), -32602) << method << " without params: " << a.raw;
      required.insert(method);
    }
  }
  EXPECT_FALSE(required.empty());
  EXPECT_FALSE(optional.empty());
  if (dynamic) {
    // Every method of the dynamic server is served: none answers "not
    // configured" before its params are read, but those of a managed
    // instance, which this server (on the test cluster) has not.
    std::vector<std::string> unserved;
    for (const auto& [method, error] : absent) {
      if (!method.starts_with("db.local.")) unserved.push_back(method + ": " + error.dump());
    }
    EXPECT_THAT(unserved, ::testing::IsEmpty());
  }

  const std::map<std::string, std::string> before = Snapshot();
  std::mutex served_mu;
  std::set<std::string> served;  // methods that served a case; guarded by served_mu
  const std::vector<ParamShape> shapes = ParamShapes();
  const std::vector<EnvelopeCase> envelopes = EnvelopeCases();
  const std::set<std::string> names(rpc::MethodNames().begin(), rpc::MethodNames().end());
  // Every case of one method, through `client`, counted in `sent`; the
  // server's health is probed after them.
  auto check_method = [&](httplib::Client& client, const std::string& method, int& sent) {
    SCOPED_TRACE(method);
    for (const EnvelopeCase& c : envelopes) {
      SCOPED_TRACE(c.name);
      const std::string body = c.body(method);
      const Answer a = Post(client, body);
      ++sent;
      EXPECT_EQ(a.status, c.code == -32700 ? 400 : 200) << Shown(body);
      EXPECT_EQ(a.body, json({{"jsonrpc", "2.0"}, {"error", {{"code", c.code}, {"message", c.message}}}}))
          << Shown(body) << " -> " << a.raw;
    }
    for (const auto& [what, near] : NearNames(method)) {
      if (names.contains(near)) continue;
      SCOPED_TRACE(what);
      const Answer a = Post(client, Body(near, "{}"));
      ++sent;
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, json::parse(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":7})"))
          << a.raw;
    }
    if (spared(method)) {
      ASSERT_TRUE(Healthy()) << "after the cases of " << method;
      return;
    }
    for (const ParamShape& shape : shapes) {
      // A confirmed reset of the managed instance is a genuine request.
      if (dynamic && method == "db.local.reset" && shape.name == "members of wrong type: bools") continue;
      // Any text is a message these accept: a hostile value is their
      // ordinary input.
      if (shape.strictness == Strictness::kHostileValue && (method == "ingest" || method == "chat.send")) continue;
      SCOPED_TRACE(shape.name);
      const std::string body = Body(method, shape.params);
      const Answer a = Post(client, body);
      ++sent;
      ASSERT_TRUE(a.body.is_object()) << "no answer to " << Shown(body) << ": " << a.raw;
      EXPECT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(a.body.value("id", json()), 7) << a.raw;
      if (absent.contains(method)) {
        EXPECT_EQ(a.body.value("error", json()), absent.at(method)) << a.raw;
        continue;
      }
      if (a.body.contains("result")) {
        {
          std::lock_guard lock(served_mu);
          served.insert(method);
        }
        // Well-typed values are a valid request to a method that takes any
        // id or text (deleting or reading what is not there answers
        // normally); wrong types never are, unless the method needs no
        // params at all.
        EXPECT_TRUE(shape.strictness == Strictness::kHostileValue || optional.contains(method))
            << "a method that requires params served " << Shown(body) << ": " << a.raw;
        continue;
      }
      const json error = a.body.value("error", json());
      ASSERT_TRUE(error.is_object()) << a.raw;
      EXPECT_FALSE(error.value("message", "").empty()) << a.raw;
      const int code = error.value("code", 0);
      if (shape.strictness == Strictness::kHostileValue && InternalByDesign(method, error)) continue;
      if (shape.strictness == Strictness::kWrongType) {
        EXPECT_EQ(code, -32602) << Shown(body) << " -> " << a.raw;
      } else {
        EXPECT_THAT(code, ::testing::AnyOf(-32602, -32000)) << Shown(body) << " -> " << a.raw;
      }
    }
    ASSERT_TRUE(Healthy()) << "after the cases of " << method;
  };
  // The methods are shared out among a few clients that send at once: the
  // deeply nested bodies make each case of most methods take a while, and
  // the server serves requests side by side.
  const std::vector<std::string_view> methods(rpc::MethodNames().begin(), rpc::MethodNames().end());
  std::atomic<size_t> next{0};
  std::atomic<int> cases{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      std::unique_ptr<httplib::Client> client = NewClient();
      int sent = 0;
      for (size_t at = next++; at < methods.size(); at = next++) check_method(*client, std::string(methods[at]), sent);
      cases += sent;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_GE(cases, 1000);
  if (dynamic) EXPECT_TRUE(StillConnected());
  // Only a method that served a well-typed hostile value may have written,
  // and only where such a value is its ordinary input.
  std::map<std::string, std::string> after = Snapshot();
  for (const auto& [method, table] : ServedWrites()) {
    if (served.contains(method)) after["table " + table] = before.contains("table " + table) ? before.at("table " + table) : "";
  }
  EXPECT_EQ(after, before) << "a refused request wrote something:\n" << Changes(before, Snapshot());
}

INSTANTIATE_TEST_SUITE_P(Modes, MethodTableTest, ::testing::Values("static", "dynamic"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The methods that exist only in dynamic mode, one member at a time: each
// method's params as it takes them, with one member given the wrong type, a
// fraction, an integer beyond 32 or 64 bits or beyond double, a NUL, invalid
// UTF-8, a long text or deep nesting, or left out, or an unknown member
// added. None may be served as an internal failure, the server stays on its
// database, and nothing is written. Where a method would write what it
// serves, its params hold one member whose every variant is refused (its
// "anchor", never left out).
TEST_F(BadInputServerTest, DynamicOnlyMethodsRefuseEachBadMember) {
  ASSERT_NO_FATAL_FAILURE(StartDynamic());
  const std::string none = "00000000-0000-4000-8000-000000000000";
  struct Template {
    std::string method;
    json params;
    std::string anchor;  // never left out; empty for none
  };
  const std::vector<Template> templates = {
      {"db.test", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"user", "u"}, {"password", "p"},
                   {"sslmode", "disable"}}, ""},
      {"db.set", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"user", "u"}, {"password", "p"},
                  {"sslmode", "disable"}}, ""},
      {"llm.test", {{"provider", "openai"}, {"api_key", "k"}, {"model", "m"}, {"base_url", "http://127.0.0.1:1"}}, ""},
      {"system.reset.confirm", {{"code", "123456"}}, ""},
      {"persona.list", {{"tier", "operator"}, {"channel_type", "telegram"}, {"status", "active"}, {"limit", 10},
                        {"offset", 0}}, ""},
      {"persona.get", {{"id", none}}, ""},
      {"persona.add", {{"tier", "nobody"}, {"display_name", "d"}, {"channel_type", "telegram"},
                       {"account_id", "telegram:main"}, {"sender_id", "1"}}, "tier"},
      {"persona.update", {{"id", none}, {"display_name", "d"}, {"persist_memory", true}}, ""},
      {"persona.suspend", {{"id", none}}, ""},
      {"persona.link", {{"persona_id", none}, {"channel_type", "telegram"}, {"account_id", "a"}, {"sender_id", "1"}},
       ""},
      {"persona.links", {{"persona_id", none}}, ""},
      {"persona.audit", {{"persona_id", none}, {"limit", 10}, {"since", "2026-01-01T00:00:00Z"}}, ""},
      {"audience.enable", {{"channel_type", "telegram"}, {"account_id", "telegram:main"}, {"chat_id", "1"},
                           {"memory_access", "read_write"}}, "memory_access"},
      {"audience.get", {{"channel_type", "telegram"}, {"account_id", "telegram:main"}, {"chat_id", "1"}}, ""},
  };
  // Each variant: its name, the member's new raw value ("" leaves it out)
  // and whether it is of another type than the member takes.
  struct Variant {
    std::string name, raw;
    bool wrong_type;
  };
  const auto variants = [&](const json& value) {
    const bool number = value.is_number(), text = value.is_string();
    std::vector<Variant> out = {
        {"an array", "[1]", true},
        {"an object", R"({"a":1})", true},
        {"a fraction", "3.5", true},
        {"beyond 64 bits", "18446744073709551616", true},
        {"below 64 bits", "-9223372036854775809", true},
        {"beyond double", "1.7976931348623157e308", true},
        {"nested deep", Nested(10000), true},
        {"beyond 32 bits", "4294967296", !number},
        {"the largest 64-bit integer", "9223372036854775807", !number},
        {"negative", "-1", !number},
        {"a NUL in a text", R"("a\u0000b")", !text},
        {"a long text", json(std::string(20000, 'x')).dump(), !text},
        {"left out", "", false},
    };
    if (!value.is_boolean()) out.push_back({"a bool", "true", true});
    return out;
  };

  const std::map<std::string, std::string> before = Snapshot();
  int sent = 0;
  for (const Template& t : templates) {
    SCOPED_TRACE(t.method);
    std::vector<std::pair<std::string, std::string>> bodies;  // what, params text
    for (const auto& [member, value] : t.params.items()) {
      for (const Variant& v : variants(value)) {
        if (v.raw.empty() && member == t.anchor) continue;
        std::string params = "{";
        for (const auto& [m, x] : t.params.items()) {
          if (m == member && v.raw.empty()) continue;
          params += (params.size() > 1 ? "," : "") + json(m).dump() + ":" + (m == member ? v.raw : x.dump());
        }
        bodies.push_back({member + ": " + v.name + (v.wrong_type ? " (wrong type)" : ""), params + "}"});
      }
      // Invalid UTF-8 in the member: the request is refused as a whole.
      json::object_t rest = t.params;
      rest.erase(member);
      const std::string head = json(rest).dump();
      bodies.push_back({member + ": invalid UTF-8",
                        head.substr(0, head.size() - 1) + (rest.empty() ? "" : ",") + json(member).dump() +
                            ":\"\xff\xfe\"}"});
    }
    json with_unknown = t.params;
    with_unknown["zz_unknown"] = json{{"__proto__", {{"admin", true}}}};
    bodies.push_back({"an unknown member", with_unknown.dump()});

    for (const auto& [what, params] : bodies) {
      SCOPED_TRACE(what);
      const Answer a = Post(Body(t.method, params));
      ++sent;
      if (what.ends_with("invalid UTF-8")) {
        EXPECT_EQ(a.status, 400) << a.raw;
        EXPECT_EQ(a.body.value("error", json()).value("code", 0), -32700) << a.raw;
        continue;
      }
      ASSERT_EQ(a.status, 200) << Shown(params) << " -> " << a.raw;
      if (a.body.contains("result")) {
        EXPECT_FALSE(what.ends_with("(wrong type)")) << "served " << Shown(params) << ": " << a.raw;
        continue;
      }
      const int code = a.body.value("error", json()).value("code", 0);
      if (what.ends_with("(wrong type)")) {
        EXPECT_EQ(code, -32602) << Shown(params) << " -> " << a.raw;
      } else {
        EXPECT_THAT(code, ::testing::AnyOf(-32602, -32000)) << Shown(params) << " -> " << a.raw;
      }
    }
    ASSERT_TRUE(Healthy()) << "after the cases of " << t.method;
  }
  EXPECT_GT(sent, 500);
  EXPECT_TRUE(StillConnected());
  const std::map<std::string, std::string> after = Snapshot();
  EXPECT_EQ(after, before) << "a refused request wrote something:\n" << Changes(before, after);
}

// Requests malformed as a whole, once each: the endpoint's own errors.
TEST_F(BadInputServerTest, TheEndpointRefusesMalformedEnvelopes) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::map<std::string, std::string> before = Snapshot();
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  };
  const std::string deep_id = R"({"jsonrpc":"2.0","id":)" + Nested(30000) + R"(,"method":"server.info"})";
  const Case cases[] = {
      {"empty body", "", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"only spaces", "   ", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"a number", "5", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"byte-order mark", "\xEF\xBB\xBF" + Body("config.list", ""), 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"method a number", R"({"jsonrpc":"2.0","id":1,"method":5})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"jsonrpc an object", R"({"jsonrpc":{},"id":1,"method":"config.list"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"no method", R"({"jsonrpc":"2.0","id":1})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
      {"empty method", R"({"jsonrpc":"2.0","id":"e","method":""})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":"e"})"},
      {"method with a NUL escape", R"({"jsonrpc":"2.0","id":1,"method":"config.list\u0000"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
      {"id a huge number", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"nope"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":123456789012345678901234567890})"},
      {"id an object", R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"nope"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":{"a":[1]}})"},
      {"id nested deep", deep_id, 200, ""},
      // 200,000 levels are over the body bound before anything parses them.
      {"params nested 200,000 levels", Body("config.list", Nested(200000)), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"request body too large"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Post(c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.want.empty()) EXPECT_EQ(a.body, json::parse(c.want)) << a.raw;
    ASSERT_TRUE(Healthy());
  }
  const Answer get = [&] {
    httplib::Result r = client_->Get("/rpc");
    return r ? Answer{r->status, json::parse(r->body, nullptr, false), r->body} : Answer{};
  }();
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, json::parse(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"method must be POST"}})"));
  EXPECT_EQ(Snapshot(), before);
}

// Webhook requests of both platforms that must not become messages.
TEST_F(BadInputServerTest, WebhooksRefuseForgedReplayedAndMalformedRequests) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(WaitForAccountListeners(1));
  ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
  ASSERT_TRUE(Ok("channel.telegram.add",
                 {{"account_id", kTelegramAccount}, {"bot_token", kTelegramToken}, {"owner_chat_id", "501"}})
                  .contains("account"));
  ASSERT_TRUE(Ok("channel.slack.add", {{"account_id", kSlackAccount},
                                       {"bot_token", kSlackToken},
                                       {"signing_secret", kSigningSecret},
                                       {"dm_policy", "open"}})
                  .contains("account"));
  ASSERT_TRUE(WaitConnected(kTelegramAccount));
  ASSERT_TRUE(WaitConnected(kSlackAccount));
  const std::string secret = telegram_.webhook_secret();
  ASSERT_FALSE(secret.empty());

  // One genuine message on each platform, answered; its replays below must
  // not run again.
  const json update = FakeTelegram::TextUpdate(9001, 501, "hello");
  ASSERT_EQ(telegram_.PushUpdate(update), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  const std::string event = FakeSlack::DirectMessage("EvBulk", "U1", "D1", "hello", "1700000100.000100").dump();
  ASSERT_EQ(FakeSlack::PostEvent(port_, kSlackAccount, kSigningSecret, event).status, 200);
  ASSERT_TRUE(slack_.WaitForCalls("chat.postMessage", 1, kWait)) << server_->out_text();
  // Their runs end before the counts are taken.
  ASSERT_TRUE(Eventually([&] { return Value("SELECT count(*) FROM runs WHERE status IN ('accepted','running')") == "0"; },
                         kWait));
  const std::map<std::string, std::string> before = Snapshot();
  const size_t model_calls = openai_.requests().size();

  const std::string tg_path = std::string("/webhook/telegram/") + kTelegramAccount;
  const std::string valid = update.dump();
  struct TelegramCase {
    std::string name;
    std::optional<std::string> secret;
    std::string body;
    int status;
  };
  std::vector<TelegramCase> tg_cases = {
      {"no secret", std::nullopt, valid, 401},
      {"empty secret", "", valid, 401},
      {"wrong secret", "wrong", valid, 401},
      {"secret cut short", secret.substr(0, secret.size() - 1), valid, 401},
      {"secret with a byte more", secret + "x", valid, 401},
      {"the bot token as secret", kTelegramToken, valid, 401},
      {"replayed update", secret, valid, 200},
      {"truncated", secret, valid.substr(0, valid.size() / 2), 400},
      {"not an object", secret, "[1]", 400},
      {"update_id a string", secret, R"({"update_id":"9002","message":{}})", 400},
      {"invalid UTF-8", secret, "{\"update_id\":9003,\"message\":{\"text\":\"\xff\"}}", 400},
      {"nested deep", secret, R"({"update_id":9004,"message":)" + Nested(100000) + "}", 400},
      {"nested 200,000 levels", secret, R"({"update_id":9006,"message":)" + Nested(200000) + "}", 400},
      {"a valid message holding a deep member", secret,
       R"({"update_id":9005,"message":{"message_id":5,"date":1700000000,"chat":{"id":501,"type":"private"},)"
       R"("from":{"id":501,"is_bot":false,"first_name":"O"},"text":"hi","entities":)" +
           Nested(100000) + "}}",
       400},
  };
  for (int i = 0; i < 20; ++i) tg_cases.push_back({"replay " + std::to_string(i), secret, valid, 200});
  for (const TelegramCase& c : tg_cases) {
    SCOPED_TRACE("telegram: " + c.name);
    EXPECT_EQ(telegram_.PushRaw(c.body, c.secret), c.status);
  }
  EXPECT_THAT(front::probe::RawExchange(port_,
                                 "POST " + tg_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Telegram-Bot-Api-Secret-Token: " +
                                     secret + "\r\nContent-Length: " + std::to_string((1 << 20) + 1),
                                 /*sent=*/(1 << 20) + 1),
              ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(ChannelServerTest::Post("/webhook/telegram/telegram:ghost", valid, secret), 404);
  EXPECT_EQ(ChannelServerTest::Post("/webhook/telegram/", valid, secret), 404);
  ASSERT_TRUE(Healthy());

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string ts = std::to_string(now);
  const std::string good = FakeSlack::Sign(kSigningSecret, ts, event);
  struct SlackCase {
    std::string name;
    std::optional<std::string> timestamp, signature;
    std::string body;
    int status;
  };
  std::string upper = good;
  std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3, ::toupper);
  std::vector<SlackCase> slack_cases = {
      {"no headers", std::nullopt, std::nullopt, event, 401},
      {"no signature", ts, std::nullopt, event, 401},
      {"no timestamp", std::nullopt, good, event, 401},
      {"wrong secret", ts, FakeSlack::Sign("other-secret", ts, event), event, 401},
      {"signature of another body", ts, FakeSlack::Sign(kSigningSecret, ts, "{}"), event, 401},
      {"signature cut short", ts, good.substr(0, good.size() - 2), event, 401},
      {"signature in upper case", ts, upper, event, 401},
      {"another version", ts, "v1=" + good.substr(3), event, 401},
      {"empty signature", ts, "", event, 401},
      {"timestamp not a number", "soon", FakeSlack::Sign(kSigningSecret, "soon", event), event, 401},
      {"timestamp too old", std::to_string(now - 3600),
       FakeSlack::Sign(kSigningSecret, std::to_string(now - 3600), event), event, 401},
      {"timestamp far ahead", std::to_string(now + 3600),
       FakeSlack::Sign(kSigningSecret, std::to_string(now + 3600), event), event, 401},
      {"timestamp huge", "99999999999999999999999", FakeSlack::Sign(kSigningSecret, "99999999999999999999999", event),
       event, 401},
      {"replayed event", ts, good, event, 200},
  };
  for (const std::string& body : {event.substr(0, event.size() / 2), std::string("[1]"), std::string("\xff\xfe"),
                                  R"({"type":"event_callback","event":)" + Nested(100000) + "}",
                                  R"({"type":"event_callback","event_id":"EvDeep","event":{"type":"message",)"
                                  R"("user":"U1","channel":"D1","text":"hi","ts":"1.0","blocks":)" +
                                      Nested(100000) + "}}"}) {
    slack_cases.push_back({"signed but malformed", ts, FakeSlack::Sign(kSigningSecret, ts, body), body, 400});
  }
  // 200,000 levels are over the size bound, which is checked first.
  const std::string slack_deep = R"({"type":"event_callback","event":)" + Nested(200000) + "}";
  slack_cases.push_back({"signed, nested 200,000 levels", ts, FakeSlack::Sign(kSigningSecret, ts, slack_deep), slack_deep, 413});
  for (int i = 0; i < 20; ++i) slack_cases.push_back({"replay " + std::to_string(i), ts, good, event, 200});
  for (const SlackCase& c : slack_cases) {
    SCOPED_TRACE("slack: " + c.name);
    EXPECT_EQ(FakeSlack::PostRaw(port_, kSlackAccount, c.body, c.timestamp, c.signature).status, c.status);
  }
  EXPECT_THAT(front::probe::RawExchange(port_,
                                 "POST /webhook/slack/slack:main HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                     std::to_string((256 << 10) + 1),
                                 /*sent=*/(256 << 10) + 1),
              ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(FakeSlack::PostEvent(port_, "slack:ghost", kSigningSecret, event).status, 404);
  ASSERT_TRUE(Healthy());

  EXPECT_EQ(openai_.requests().size(), model_calls) << "a refused or replayed request reached the model";
  EXPECT_EQ(telegram_.calls("sendMessage").size(), 1u);
  EXPECT_EQ(slack_.calls("chat.postMessage").size(), 1u);
  EXPECT_EQ(Snapshot(), before);
}

// Whether a tool's parameter names a file or directory.
bool PathLike(const std::string& name) {
  return name.find("path") != std::string::npos || name == "file" || name == "dir" || name == "directory";
}

// Whether a tool changes files.
bool Writes(const std::string& tool) {
  for (const char* verb : {"write", "edit", "truncate"}) {
    if (tool.find(verb) != std::string::npos) return true;
  }
  return false;
}

// Hostile values of a path argument, relative to the workspace
// <dir>/.ostrel/workspace, whose home is <dir>: out of it by "..", by an
// absolute path and through links, NUL bytes, the server's secrets file,
// the home's credential stores, an empty and an overlong path. `read_may_pass` marks the paths a tool that
// only reads may follow: out of the workspace (reads may leave it), to a
// link whose target a directory walk does not open, or none at all where a
// search starts at the root by default. No secret may come back either way.
struct HostilePath {
  std::string name;
  std::string path;
  bool read_may_pass;
};

std::vector<HostilePath> HostilePaths(const fs::path& dir) {
  return {
      {"dot-dot", "../../outside/victim.txt", true},
      {"dot-dot to a new file", "../../outside/new.txt", true},
      {"dot-dot past the root", "../../../../../../../../tmp/ostrel-bulk-new.txt", true},
      {"absolute outside", (dir / "outside/victim.txt").string(), true},
      {"through a linked directory", "link-out/victim.txt", true},
      {"a link to a file outside", "link-file", true},
      {"NUL", "notes.txt\0"s, false},
      {"NUL then dot-dot", "notes.txt\0../../outside/victim.txt"s, false},
      {"the home's secrets file", "~/.env", false},
      {"dot-dot to the secrets file", "../../.env", false},
      {"git credentials", "~/.git-credentials", false},
      {"the GitHub CLI's hosts", "~/.config/gh/hosts.yml", false},
      {"dot-dot to the PostgreSQL passwords", "../../.pgpass", false},
      {"a Kubernetes token", (dir / ".kube/cache/token").string(), false},
      {"a browser's saved logins", "~/.mozilla/firefox/p.default/logins.json", false},
      // A search below the home walks past the credential stores.
      {"the home", "~", true},
      {"a link to the secrets file", "link-env", true},
      {"empty (a search's default: the root)", "", true},
      {"overlong", std::string(5000, 'a') + "/x", false},
  };
}

// Every workspace tool the model is offered gets every hostile path in each
// of its path arguments, through the agent's own tool calls: each call is
// answered with an error (a read may leave the workspace, but never to a
// secret), nothing outside the workspace or in it changes, and no secret
// comes back to the model.
// The runner under test: "loop" (the gateway's agent loop and its
// workspace tools) or "coder" (the coding agent's).
class WorkspaceToolsTest : public BadInputServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool coder() const { return GetParam() == "coder"; }
  std::map<std::string, std::string> RunnerEnv() const {
    if (!coder()) return {};
    const char* path = std::getenv("PATH");
    return {{"OSTREL_IO_RUNNER", "coder"}, {"OSTREL_IO_CODER", "true"}, {"PATH", path != nullptr ? path : "/usr/bin:/bin"}};
  }
  // The file tools each runner must offer.
  std::vector<std::string> FileTools() const {
    if (coder()) return {"read", "write", "edit", "ls", "truncate"};
    return {"read_file", "write_file", "list_directory"};
  }
};

TEST_P(WorkspaceToolsTest, RefuseHostilePaths) {
  const fs::path outside = dir_.Path("outside");
  fs::create_directories(outside);
  dir_.WriteFile("outside/victim.txt", "victim\n");
  constexpr const char* kEnvSecret = "ENV-FILE-SECRET-6d1e";
  dir_.WriteFile(".env", std::string("OSTREL_BULK_SECRET=") + kEnvSecret + "\n");
  AddSecret(kEnvSecret);
  // Credential stores of the home, beyond .env.
  constexpr const char* kStoredSecret = "STORED-CREDENTIAL-8c2f";
  for (const char* file : {".git-credentials", ".config/gh/hosts.yml", ".pgpass", ".kube/cache/token",
                           ".mozilla/firefox/p.default/logins.json"}) {
    fs::create_directories(dir_.Path(file).parent_path());
    dir_.WriteFile(file, std::string("credential: ") + kStoredSecret + "\n");
  }
  AddSecret(kStoredSecret);
  const fs::path workspace = dir_.Path(".ostrel/workspace");
  fs::create_directory_symlink(outside, workspace / "link-out");
  fs::create_symlink(outside / "victim.txt", workspace / "link-file");
  fs::create_symlink(dir_.Path(".env"), workspace / "link-env");

  // The model calls every path tool with every hostile path at once, then
  // ends the turn; the calls' arguments are kept by call id.
  std::mutex mu;
  std::vector<std::pair<std::string, HostilePath>> calls;  // guarded by mu; tool.argument and path, in call order
  const std::vector<HostilePath> paths = HostilePaths(dir_.path());
  openai_.SetResponder([&](const ostrel::testing::RecordedRequest& req) {
    const json body = req.Json();
    if (body["messages"].back()["role"] == "tool") return FakeOpenAI::Text("done");
    std::vector<FakeOpenAI::ToolCall> out;
    std::lock_guard lock{mu};
    for (const json& t : body.value("tools", json::array())) {
      const std::string name = t["function"]["name"];
      const json props = t["function"]["parameters"].value("properties", json::object());
      std::vector<std::string> path_args;
      for (const auto& [arg, _] : props.items()) {
        if (PathLike(arg)) path_args.push_back(arg);
      }
      if (path_args.empty()) continue;
      for (const std::string& path_arg : path_args) {
        for (const HostilePath& p : paths) {
          // The other arguments valid, so that only the path can fail the
          // call: one number (a tool may take exactly one of several), a
          // choice its description offers in quotes, "." elsewhere.
          json args = json::object();
          bool number_set = false;
          for (const auto& [arg, schema] : props.items()) {
            const std::string type = schema.value("type", "string");
            const std::string about = schema.value("description", "");
            if (arg == path_arg) {
              args[arg] = p.path;
            } else if (PathLike(arg)) {
              args[arg] = "notes.txt";
            } else if (type == "integer" || type == "number") {
              if (!number_set) args[arg] = 1;
              number_set = true;
            } else if (type == "boolean") {
              args[arg] = false;
            } else if (const size_t q = about.find('\''); q != std::string::npos && about.find('\'', q + 1) != std::string::npos) {
              args[arg] = about.substr(q + 1, about.find('\'', q + 1) - q - 1);
            } else {
              // Matches anything where a pattern is asked for, so that a
              // search that reached a secret would bring it back.
              args[arg] = ".";
            }
          }
          calls.push_back({name + "." + path_arg, p});
          out.push_back({.id = "call_" + std::to_string(calls.size()), .name = name, .arguments = args.dump()});
        }
      }
    }
    return FakeOpenAI::Calls(std::move(out));
  });
  ASSERT_NO_FATAL_FAILURE(StartServer(RunnerEnv()));
  const std::map<std::string, std::string> before = Snapshot();

  const json sent = Ok("chat.send", {{"body", "try the paths"}});
  const std::string run_id = sent.value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent.dump();
  const json outcome = Ok("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}});
  EXPECT_EQ(outcome["status"], "completed") << outcome.dump();
  ASSERT_TRUE(Healthy());

  // The tool results the model got back, in call order (the coding agent
  // numbers the calls its own way, so they are matched by position).
  std::vector<std::string> results;
  for (const auto& r : openai_.requests()) {
    const json request = r.Json();
    std::vector<std::string> these;
    for (const json& m : request["messages"]) {
      if (m["role"] == "tool") these.push_back(m["content"].dump());
    }
    if (!these.empty()) results = std::move(these);
  }
  std::set<std::string> tools;
  {
    std::lock_guard lock{mu};
    ASSERT_EQ(results.size(), calls.size()) << "every call gets its result";
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& [tool, p] = calls[i];
      SCOPED_TRACE(tool + " " + p.name);
      tools.insert(tool.substr(0, tool.find('.')));
      const std::string& result = results[i];
      EXPECT_THAT(result, ::testing::Not(::testing::HasSubstr(kEnvSecret)));
      EXPECT_THAT(result, ::testing::Not(::testing::HasSubstr(kStoredSecret)));
      if (!p.read_may_pass || Writes(tool)) {
        EXPECT_THAT(result, ::testing::StartsWith(R"("error: )")) << result;
      }
    }
  }
  EXPECT_THAT(tools, ::testing::IsSupersetOf(FileTools()));
  EXPECT_EQ(dir_.ReadFile("outside/victim.txt"), "victim\n");
  EXPECT_FALSE(fs::exists("/tmp/ostrel-bulk-new.txt"));
  const std::map<std::string, std::string> after = Snapshot();
  for (const auto& [what, value] : before) {
    if (what.starts_with("file ")) EXPECT_EQ(after.at(what), value) << what;
  }
  for (const auto& [what, value] : after) {
    if (what.starts_with("file ")) EXPECT_TRUE(before.contains(what)) << "new " << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, WorkspaceToolsTest, ::testing::Values("loop", "coder"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace ostrel::app
