/*
 * Runs the RPC handler behind a real HTTP server on the loopback address, with replies checked as
 * exact text where the wire form matters; the last test calls the handler directly. Endpoint puts
 * handler, HTTP endpoint and server together, Rpc writes request envelopes and Post sends them.
 * ScriptedFamily plays the memory methods and HandlerLife the database state, both shared between
 * the test thread and the server's threads under a mutex. Tests with a request in flight need a
 * fixed order: start it, wait until the family reports that it entered or answered, then act or
 * check.
 */
#include "server/rpc/handler.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/rpc/http.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// A family that answers what the test tells it: by method name, a result,
// an error, nothing, or a wait for release.
class ScriptedFamily final : public MethodFamily {
 public:
  // The method name picks a behaviour to provoke, not a memory operation, so wire rules can be
  // tested through names the handler already routes. A name without a branch falls through to the
  // empty Reply at the end. Calls run on the server's threads, so the flags the test thread reads
  // go through mu_.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override {
    if (method == "memory.get") {  // echoes its params back in a result
      ordered_json j = ordered_json::object();
      // Stored as a string rather than parsed, so the reply shows the exact bytes that arrived:
      // {"b": 1} keeps its space.
      j["params"] = std::string(params);
      // z goes in before a, so a writer that sorted members would change the reply; the value of a
      // holds characters that must come out escaped.
      j["z"] = 1;
      j["a"] = "<b>&";
      return Reply::Success(std::move(j));
    }
    if (method == "memory.delete") return Reply::Failure(kCodeParseError, "bad inner json");
    if (method == "memory.list") {  // waits for the request's end, at most `wait`
      // Waits without holding mu_, so the test thread can take the lock meanwhile. True means the
      // request's context ended first, false that the whole wait passed.
      bool ended = ctx.WaitFor(wait);
      {
        std::lock_guard lock{mu_};
        cancelled_ = ended;
        answered_ = true;
      }
      // One condition variable serves three flags, so all waiters are woken and each checks its
      // own flag.
      cv_.notify_all();
      ordered_json j = ordered_json::object();
      j["cancelled"] = ended;
      return Reply::Success(std::move(j));
    }
    if (method == "memory.update") return Reply::Failure(kCodeApplication, "memory: not found");
    if (method == "memory.search") {  // blocks until released
      {
        std::lock_guard lock{mu_};
        entered_ = true;
      }
      cv_.notify_all();
      std::unique_lock lock{mu_};
      // There is no time limit here: the request stays open until Release. released_ is not reset,
      // so later searches return at once.
      cv_.wait(lock, [&] { return released_; });
      ordered_json j = ordered_json::object();
      j["done"] = true;
      return Reply::Success(std::move(j));
    }
    return Reply{};  // success without a result
  }

  // The predicate also covers a search that entered before this call. False means ten seconds
  // passed without one.
  bool WaitEntered() {
    std::unique_lock lock{mu_};
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  // Whether the last memory.list saw its request end; nullopt before one
  // answered within the bound.
  std::optional<bool> WaitListAnswered() {
    std::unique_lock lock{mu_};
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_; })) return std::nullopt;
    return cancelled_;
  }
  // Call reads this without the lock, so set it before sending a request.
  std::chrono::milliseconds wait{10000};

  void Release() {
    {
      // Setting the flag under the lock keeps a search that has just tested it, but is not yet
      // asleep, from missing the notification.
      std::lock_guard lock{mu_};
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
  bool answered_ = false;  // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

// The life cycle as the gate sees it: a state set by the test.
class HandlerLife final : public DBLifecycle {
 public:
  DBTestResult Test(const Context&, const DBConnectParams&) override { return {.ok = true}; }
  // Reports ready but leaves status_ alone; the state that Status returns changes through the
  // one-argument overload.
  DBSetResult Set(const Context&, const DBConnectParams&) override { return {.state = "ready"}; }
  // The return type is qualified because plain Status names the member function inside this class.
  // The call below locks mu_ itself, so mu_ must not be held here.
  ostrel::Status Unset(const Context&) override {
    Set(DBStatus{.state = "disconnected"});
    return OkStatus();
  }
  std::optional<DBConnectParams> LastConnectParams() override { return std::nullopt; }
  // Returns a copy, because the test may replace the state while a server thread still uses the
  // answer.
  DBStatus Status() override {
    std::lock_guard lock{mu_};
    return status_;
  }
  void Set(DBStatus s) {
    std::lock_guard lock{mu_};
    status_ = std::move(s);
  }

 private:
  std::mutex mu_;
  DBStatus status_{.state = "disconnected"};  // guarded by mu_
};

// Status 0 with an empty body stands for a request that got no HTTP answer, so a check against a
// real status fails.
struct Response {
  int status = 0;
  std::string body;
};

// A running endpoint on 127.0.0.1.
class Endpoint {
 public:
  // handler_ must exist before endpoint_ takes its reference, and the route and payload limit are
  // set before the server starts. The limit of 1 << 20 = 1048576 bytes lies above the endpoint's
  // own 65536, so a slightly oversized body still reaches the handler and gets its JSON error
  // rather than httplib's.
  explicit Endpoint(FixedGroup fixed, ServiceGroup services = {})
      : handler_(std::move(fixed), std::move(services)), endpoint_(handler_, HttpEndpoint::Options{}) {
    endpoint_.Register(http_.server());
    http_.server().set_payload_max_length(1 << 20);
    EXPECT_THAT(http_.Start(), testing::IsOk());
  }

  Handler& handler() { return handler_; }
  int port() const { return http_.port(); }

  // Each call opens its own client, so one request can run while another is blocked. GET drops the
  // body, and a method name other than POST or GET is sent as PUT.
  Response Send(const std::string& method, const std::string& body) {
    httplib::Client client("127.0.0.1", http_.port());
    httplib::Result r = method == "POST" ? client.Post("/rpc", body, "application/json")
                        : method == "GET" ? client.Get("/rpc")
                                          : client.Put("/rpc", body, "application/json");
    if (!r) return {};
    // Checked on errors too: a reply of any status must be labelled as JSON.
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return {r->status, r->body};
  }
  Response Post(const std::string& body) { return Send("POST", body); }

 private:
  Handler handler_;
  HttpEndpoint endpoint_;
  // Last: it stops serving, and so waits for requests still running, before
  // the endpoint they use goes.
  testing::HttpServer http_;
};

// Joins raw text without escaping, so `rest` can carry odd spacing or an id of any form. It must
// be empty or continue the object with a comma: Rpc("a", "") gives {"jsonrpc":"2.0","method":"a"},
// a request without an id.
std::string Rpc(std::string_view method, std::string_view rest = R"(,"id":1)") {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + "\"" + std::string(rest) + "}";
}

// Sets two members and leaves the others unset, which the "not configured" cases depend on. A test
// that steers the family passes its own pointer and keeps a copy. The directory contains <, & and
// > so that server.info replies also show the escaping.
ServiceGroup TestServices(std::shared_ptr<ScriptedFamily> family = std::make_shared<ScriptedFamily>()) {
  ServiceGroup s;
  s.memory = std::move(family);
  s.server_info = std::make_shared<ServerInfoHandler>("/w<&>");
  return s;
}

TEST(HandlerWireTest, WireRules) {
  Endpoint ep(FixedGroup{}, TestServices());
  // Padding that brings the body to the limit exactly: the frame is 33 bytes, so 65536 - 33 =
  // 65503 times x. The case over the limit adds one more x and sends 65537 bytes.
  const std::string exact(65536 - std::string(R"({"method":"server.info","pad":""})").size(), 'x');

  struct Case {
    std::string name;
    std::string http_method;
    std::string body;
    int status;
    // The expected body without its final newline, which the loop below adds.
    std::string want;
  };
  // Envelopes that cannot be read, and methods other than POST, give HTTP 400 and no id member,
  // while a readable request without an id is answered with "id":null. Most method errors keep
  // status 200; a parse error from the method itself turns it into 400. For depth, 255 arrays
  // around one object make 256 levels and pass. The refused case nests 30000 arrays, whose 60000
  // brackets still fit under the 65536-byte limit, so depth and not size is what refuses it.
  const Case cases[] = {
      {"GET", "GET", "", 400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"method must be POST"}})"},
      {"PUT", "PUT", Rpc("server.info"), 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"method must be POST"}})"},
      {"empty body", "POST", "", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"batch", "POST", "[" + Rpc("server.info") + "]", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"method not a string", "POST", R"({"jsonrpc":"2.0","method":5,"id":1})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"byte-order mark, empty object", "POST", "\xEF\xBB\xBF{}", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"byte-order mark before a request", "POST", "\xEF\xBB\xBF" + Rpc("server.info"), 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"trailing text", "POST", Rpc("server.info") + " x", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC request"}})"},
      {"body over the limit", "POST", std::string(R"({"method":"server.info","pad":")") + exact + "x\"}", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"request body too large"}})"},
      {"body of exactly the limit", "POST", std::string(R"({"method":"server.info","pad":")") + exact + "\"}",
       200, R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":null})"},
      {"no id", "POST", Rpc("server.info", ""), 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":null})"},
      {"null id", "POST", Rpc("server.info", R"(,"id":null)"), 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":null})"},
      {"string id", "POST", Rpc("server.info", R"(,"id":"a-1")"), 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":"a-1"})"},
      {"number id kept as written", "POST", Rpc("server.info", R"(,"id":1.50)"), 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":1.50})"},
      {"object id compacted, order kept", "POST", Rpc("server.info", R"(, "id" : { "b" : 1 , "a" : [ 2 ] })"),
       200, R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":{"b":1,"a":[2]}})"},
      {"id escaped", "POST", Rpc("server.info", R"(,"id":"<x>&")"), 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":"\u003cx\u003e\u0026"})"},
      {"old jsonrpc version", "POST", R"({"jsonrpc":"1.0","method":"server.info","id":7})", 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":7})"},
      {"no jsonrpc member", "POST", R"({"method":"server.info","id":7})", 200,
       R"({"jsonrpc":"2.0","result":{"workspace_dir":"/w\u003c\u0026\u003e"},"id":7})"},
      {"result members in order, params passed raw", "POST", Rpc("memory.get", R"(,"params":{"b": 1},"id":2)"),
       200, R"({"jsonrpc":"2.0","result":{"params":"{\"b\": 1}","z":1,"a":"\u003cb\u003e\u0026"},"id":2})"},
      {"unknown method", "POST", Rpc("no.such"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
      {"method in other case", "POST", Rpc("Server.info"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
      {"method with trailing space", "POST", Rpc("server.info "), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
      {"method missing its last letter", "POST", Rpc("server.inf"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
      // Params deeper than a method may walk are refused before it runs,
      // with the request's id; an envelope of that depth is still read.
      {"params nested too deeply", "POST",
       Rpc("memory.get", R"(,"params":{"a":)" + std::string(30000, '[') + std::string(30000, ']') + R"(},"id":3)"),
       200, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"params nested too deeply"},"id":3})"},
      {"params at the deepest allowed", "POST",
       Rpc("memory.get", R"(,"params":)" + std::string(255, '[') + "{}" + std::string(255, ']') + R"(,"id":4)"),
       200,
       R"({"jsonrpc":"2.0","result":{"params":")" + std::string(255, '[') + "{}" + std::string(255, ']') +
           R"(","z":1,"a":"\u003cb\u003e\u0026"},"id":4})"},
      {"operation error", "POST", Rpc("memory.update"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"memory: not found"},"id":1})"},
      {"operation parse error is HTTP 400", "POST", Rpc("memory.delete", R"(,"id":"x")"), 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"bad inner json"},"id":"x"})"},
      {"member absent", "POST", Rpc("session.get"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"session not configured"},"id":1})"},
      {"run store absent", "POST", Rpc("run.wait"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"run store not configured"},"id":1})"},
      {"static mode without persona", "POST", Rpc("persona.list"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"persona handler not configured"},"id":1})"},
      {"no db handler", "POST", Rpc("db.status"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"db handler not configured"},"id":1})"},
  };
  // One endpoint serves the whole table, so a case must not leave state behind that a later one
  // would see.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = ep.Send(c.http_method, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

// A default Reply counts as success but holds no result. Sent through memory.list it must leave
// just jsonrpc and id in the envelope, with neither a null result nor an error.
TEST(HandlerWireTest, MissingResultOfTheSevenMethods) {
  // A family object standing in for the session handler that answers nothing.
  struct Silent final : MethodFamily {
    Reply Call(const Context&, std::string_view, std::string_view) override { return Reply{}; }
  };
  ServiceGroup s;
  s.memory = std::make_shared<Silent>();
  Endpoint ep(FixedGroup{}, std::move(s));
  // memory.list is not among the seven: a success without "result".
  EXPECT_EQ(ep.Post(Rpc("memory.list")).body, "{\"jsonrpc\":\"2.0\",\"id\":1}\n");
}

// Walks one endpoint through the states disconnected, error, ready and then ready with its
// services cleared. The steps build on each other, so their order matters.
TEST(HandlerGateTest, NothingButDatabaseMethodsBeforeAConnection) {
  auto life = std::make_shared<HandlerLife>();
  FixedGroup fixed;
  fixed.db_life = life;
  // The gate and db.status read the same object, so one life->Set changes both. DBHandler is given
  // *life, so life must stay alive as long as the endpoint serves.
  fixed.db = std::make_shared<DBHandler>(*life);
  ServiceGroup first;
  // A tester that reports a failed test without contacting a provider; seeing its "no" in the
  // reply proves that the call passed the gate.
  first.llm = std::make_shared<LLMHandler>(
      [](const Context&, std::string_view, std::string_view, std::string_view, std::string_view) {
        return Result<LLMTestResult>(LLMTestResult{.ok = false, .error = "no"});
      });
  first.server_info = std::make_shared<ServerInfoHandler>();
  Endpoint ep(fixed, first);

  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string not_ready =
      R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Database is not connected. Configure your database in Settings.","data":{}},"id":1})";
  // The gate comes before the name lookup: an unknown method gets -32001 here, not -32601. With no
  // error recorded in the state, "data" is an empty object.
  const Case cases[] = {
      {"config.list gated", Rpc("config.list"), not_ready},
      {"reset gated", Rpc("system.reset.initiate"), not_ready},
      {"unknown method gated first", Rpc("nope"), not_ready},
      {"db.status served", Rpc("db.status"), R"({"jsonrpc":"2.0","result":{"state":"disconnected"},"id":1})"},
      {"db.local without a manager", Rpc("db.local.status"),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"managed database not configured"},"id":1})"},
      {"llm.test served", Rpc("llm.test", R"(,"params":{"provider":"openai","model":"m"},"id":1)"),
       R"({"jsonrpc":"2.0","result":{"ok":false,"error":"no"},"id":1})"},
      {"server.info served", Rpc("server.info"), R"({"jsonrpc":"2.0","result":{"workspace_dir":""},"id":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = ep.Post(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want + "\n");
  }

  // In the error state the action text replaces the general message, and "data" carries category,
  // detail (from .error) and action.
  life->Set(DBStatus{.state = "error",
                     .error = "Authentication failed.",
                     .error_category = "auth_failed",
                     .error_action = "Check your database username and password in Settings."});
  EXPECT_EQ(ep.Post(Rpc("session.list", R"(,"id":"s")")).body,
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Check your database username and password in Settings.","data":{"category":"auth_failed","detail":"Authentication failed.","action":"Check your database username and password in Settings."}},"id":"s"})"
            "\n");

  // Once ready, the gate opens and config.list gets as far as its own missing member, so the code
  // changes from -32001 to -32603.
  life->Set(DBStatus{.state = "ready"});
  EXPECT_EQ(ep.Post(Rpc("config.list")).body,
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"config not configured"},"id":1})"
            "\n");

  // A disconnect drops llm.test and server.info with the other services.
  ep.handler().ClearHandlers();
  // The state is still ready, so this error comes from the cleared service and not from the gate.
  EXPECT_EQ(ep.Post(Rpc("llm.test", R"(,"params":{"provider":"openai","model":"m"},"id":1)")).body,
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"LLM handler not configured"},"id":1})"
            "\n");
  EXPECT_EQ(ep.Post(Rpc("server.info")).body,
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"server info not configured"},"id":1})"
            "\n");
  // ClearHandlers leaves the fixed group in place, so database methods still work and a client can
  // connect again.
  EXPECT_EQ(ep.Post(Rpc("db.status")).body, R"({"jsonrpc":"2.0","result":{"state":"ready"},"id":1})"
                                            "\n");
}

// Clears the services while a search is blocked inside its family. The running request must keep
// the family alive and finish normally, while a new one already sees the cleared group.
TEST(HandlerSwapTest, RequestInFlightFinishesWithItsMembers) {
  auto family = std::make_shared<ScriptedFamily>();
  std::weak_ptr<ScriptedFamily> watch = family;
  Endpoint ep(FixedGroup{}, TestServices(family));
  auto pending = std::async(std::launch::async, [&] { return ep.Post(Rpc("memory.search")); });
  // Without this wait ClearHandlers could run first, and the search would be answered "memory not
  // configured".
  ASSERT_TRUE(family->WaitEntered());
  ep.handler().ClearHandlers();
  EXPECT_EQ(ep.Post(Rpc("memory.list")).body,
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"memory not configured"},"id":1})"
            "\n");
  // Release goes through the test's own pointer, so it must come before the reset. After the reset
  // the test holds just the weak pointer and no longer keeps the family alive.
  family->Release();
  family.reset();
  EXPECT_EQ(pending.get().body, R"({"jsonrpc":"2.0","result":{"done":true},"id":1})"
                                "\n");
  EXPECT_TRUE(watch.expired());  // the copied group went with the request

  // Clearing is not final: a new group can be set and is served on the same endpoint.
  ep.handler().SetHandlers(TestServices());
  EXPECT_EQ(ep.Post(Rpc("server.info")).status, 200);
}

TEST(HttpEndpointTest, ClientGoneEndsTheRequestContext) {
  auto family = std::make_shared<ScriptedFamily>();
  Endpoint ep(FixedGroup{}, TestServices(family));
  {
    httplib::Client impatient("127.0.0.1", ep.port());
    // The client gives up after 300 ms while memory.list would wait up to 10 s, so the request is
    // still running when the connection closes.
    impatient.set_read_timeout(std::chrono::milliseconds(300));
    EXPECT_FALSE(impatient.Post("/rpc", Rpc("memory.list"), "application/json"));
  }  // the client's connection closes here
  // Just true passes: false would mean the wait ran out with the context still alive, and nullopt
  // that the family did not answer within ten seconds.
  EXPECT_EQ(family->WaitListAnswered(), std::optional<bool>(true));
}

// The counterpart of the test above: looking at an open connection must not cancel it. At the
// default interval of 200 ms, a request of 700 ms is old enough for about two or three looks.
TEST(HttpEndpointTest, LiveClientKeepsItsRequest) {
  auto family = std::make_shared<ScriptedFamily>();
  family->wait = std::chrono::milliseconds(700);  // several looks of the watcher
  Endpoint ep(FixedGroup{}, TestServices(family));
  EXPECT_EQ(ep.Post(Rpc("memory.list")).body, R"({"jsonrpc":"2.0","result":{"cancelled":false},"id":1})"
                                              "\n");
}

TEST(HandlerTableTest, EveryMethodNamedOnce) {
  // A repeated name collapses in the set and lowers the count. Adding or removing a method means
  // changing the number below.
  std::set<std::string_view> names(MethodNames().begin(), MethodNames().end());
  EXPECT_EQ(names.size(), 109u);
  // With an empty service group every name answers its family's error, never
  // "method not found".
  Handler h(FixedGroup{});
  // Every name in the table must lead to some family; one that is listed but not routed would show
  // up as "method not found".
  for (std::string_view name : MethodNames()) {
    SCOPED_TRACE(name);
    HttpReply r = h.ServeHTTP(Context::Background(), "POST", Rpc(name));
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("method not found")));
    EXPECT_THAT(r.body, ::testing::HasSubstr("not configured"));
  }
}

}  // namespace
}  // namespace ostrel::rpc
