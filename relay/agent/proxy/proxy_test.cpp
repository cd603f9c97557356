/*
 * Checks the proxy against real HTTP servers on this machine: which paths are let through, how
 * headers are spelled and carried in both directions, where the body and frame limits fall, and
 * what answers failures give. The free functions are tested directly; the rest uses the ProxyTest
 * fixture, which gives each test its own server and client. Such a test registers its handlers,
 * starts the server, sends a RequestFrame through ProxyRequest and decodes the returned bytes. The
 * port is asked for only after Start.
 */
#include "relay/agent/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "lib/runtime/base64.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace ostrel::relay::proxy {
namespace {

using ::ostrel::testing::HttpServer;
using ::ostrel::testing::IsOk;
using protocol::RequestFrame;
using protocol::ResponseFrame;

// The parser's result has two layers, an outer one that may hold an error and an inner one that
// may be empty, so both are checked before the frame is taken. ASSERT macros do not work in a
// function that returns a value, hence EXPECT and an empty frame on failure.
ResponseFrame Decode(const std::string& bytes) {
  auto f = protocol::ParseFrameType(bytes);
  EXPECT_TRUE(f.has_value() && f->has_value()) << bytes;
  if (!f.has_value() || !f->has_value()) return {};
  return std::get<ResponseFrame>(**f);
}

// Text that does not decode gives a marker that equals no expected body, so the comparison fails
// with something readable.
std::string Body(const ResponseFrame& r) {
  Result<std::string> b = DecodeBase64(r.body);
  return b ? *b : "<bad base64>";
}

// Tests that check the stream id pass one of their own instead of the default.
RequestFrame Get(std::string path, uint64_t id = 1) {
  RequestFrame f;
  f.stream_id = id;
  f.method = "GET";
  f.path = std::move(path);
  return f;
}

TEST(IsForwardablePathTest, OnlyPlainWebhookPaths) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"/webhook/telegram/abc", true},
      {"/webhook/slack/events?x=1&y=../z", true},  // the query takes no part in routing
      {"/webhook/a.b/c..d", true},
      {"/webhook/", true},
      {"/webhook", false},
      {"/rpc", false},
      {"/health", false},
      {"/api/events", false},
      {"@127.0.0.1:22/", false},
      {"//h/x", false},
      {"", false},
      {"webhook/x", false},
      {"/Webhook/x", false},
      {"/webhook/../rpc", false},
      {"/webhook/./x", false},
      {"/webhook/x/..", false},
      {"/webhook/%2e%2e/rpc", false},
      {"/webhook/%2E./rpc", false},
      {"/webhook/a%2fb", false},
      {"/webhook/a%5Cb", false},
      {"/webhook/a\\..\\rpc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsForwardablePath(c.path), c.want) << c.path;
  }
}

TEST(CanonicalHeaderKeyTest, GoStyleCanonicalForm) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-CUSTOM-id"), "X-Custom-Id");
  // An underscore is a token character but does not start a new word.
  EXPECT_EQ(CanonicalHeaderKey("x_y"), "X_y");
  // A space is not a token character, so the whole name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This caps the bodies the local server receives. 64 MiB is far above what these tests send,
    // so the cap does not decide a result.
    local_.server().set_payload_max_length(64 * 1024 * 1024);
  }
  int LocalPort() { return local_.port(); }

  HttpServer local_;
  // Declared after local_, so it is destroyed before the server it talks to.
  Client client_{log::Default()};
};

TEST_F(ProxyTest, ForwardsToLoopbackWithHeaderRules) {
  std::mutex mu;
  httplib::Request seen;  // guarded by mu
  local_.server().Post("/webhook/telegram/abc", [&](const httplib::Request& req,
                                                    httplib::Response& res) {
    {
      // The handler runs on a thread of the server, so the copy is made under the mutex that the
      // checks at the end also take.
      std::lock_guard lock{mu};
      seen = req;
    }
    res.status = 201;
    res.set_header("Set-Cookie", "a=1");
    // httplib keeps a repeated name as a separate header, so the proxy has two values to join,
    // here and for X-Multi.
    res.set_header("Set-Cookie", "b=2");
    res.set_header("X-Multi", "one");
    res.set_header("X-Multi", "two");
    res.set_header("Connection", "close");
    res.set_content("answer", "text/plain");
  });
  ASSERT_THAT(local_.Start(), IsOk());

  RequestFrame f;
  // The largest uint64_t: an id that went through a floating-point number on the way would come
  // back changed.
  f.stream_id = 18446744073709551615ull;
  f.method = "POST";
  f.path = "/webhook/telegram/abc?q=1";
  // The first and last names must arrive recased. Connection, Transfer-Encoding, the wrong length
  // and the public host describe the outer connection and must not be copied to the local request.
  f.headers = {{"content-type", "application/json"},
               {"Connection", "keep-alive, x-secret"},
               {"Transfer-Encoding", "chunked"},
               {"Content-Length", "999"},
               {"Host", "public.example.test"},
               {"x-telegram-bot-api-secret-token", "tok"}};
  f.body = EncodeBase64(R"({"update_id":1})");
  const ResponseFrame r = Decode(client_.ProxyRequest(Context::Background(), f, LocalPort()));

  EXPECT_EQ(r.stream_id, f.stream_id);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(Body(r), "answer");
  // The values in the order the local server wrote them (its header map
  // decides which that is).
  EXPECT_THAT(r.headers.at("Set-Cookie"), ::testing::AnyOf("a=1\r\nb=2", "b=2\r\na=1"));
  EXPECT_THAT(r.headers.at("X-Multi"), ::testing::AnyOf("one, two", "two, one"));
  EXPECT_EQ(r.headers.at("Content-Length"), "6");
  EXPECT_EQ(r.headers.count("Connection"), 0u);

  std::lock_guard lock{mu};
  // httplib splits the query off the path, so the two are checked separately.
  EXPECT_EQ(seen.path, "/webhook/telegram/abc");
  EXPECT_EQ(seen.get_param_value("q"), "1");
  EXPECT_EQ(seen.body, R"({"update_id":1})");
  EXPECT_EQ(seen.get_header_value("Host"), "127.0.0.1:" + std::to_string(LocalPort()));
  // The decoded JSON has 15 characters, so the length comes from the real body and not from the
  // 999 in the frame.
  EXPECT_EQ(seen.get_header_value("Content-Length"), "15");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("X-Telegram-Bot-Api-Secret-Token"), "tok");
  EXPECT_FALSE(seen.has_header("Transfer-Encoding"));
  // The HTTP client may send a Connection header of its own, so only the frame's value is ruled
  // out.
  EXPECT_NE(seen.get_header_value("Connection"), "keep-alive, x-secret");
}

TEST_F(ProxyTest, RefusedPathsNeverReachAnyServer) {
  std::atomic<int> local_hits{0};
  // This handler runs before routing, so it also counts requests that match no route. Unhandled
  // lets the server go on to its usual answer.
  local_.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    ++local_hits;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  ASSERT_THAT(local_.Start(), IsOk());
  HttpServer other;
  std::atomic<int> other_hits{0};
  other.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    ++other_hits;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  ASSERT_THAT(other.Start(), IsOk());

  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  for (const std::string& path :
       {std::string("/rpc"), std::string("/health"), "@" + elsewhere + "/", "//" + elsewhere + "/x",
        std::string("/webhook/../rpc"), std::string("/webhook/%2e%2e/rpc"),
        "/webhook/x@" + elsewhere}) {
    SCOPED_TRACE(path);
    const ResponseFrame r =
        Decode(client_.ProxyRequest(Context::Background(), Get(path, 9), LocalPort()));
    EXPECT_EQ(r.stream_id, 9u);
    // Here the "@" comes after a slash, so the path is forwarded to the local server. Its 404 is
    // not the proxy's own, so the body and headers are not compared with a refusal.
    if (path.starts_with("/webhook/x@")) {
      EXPECT_EQ(r.status, 404);  // reached the local server, which has no such route
      continue;
    }
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Body(r), R"({"error":"not found"})");
    EXPECT_EQ(r.headers, (protocol::HeaderMap{{"Content-Type", "application/json"}}));
  }
  EXPECT_EQ(local_hits.load(), 1);  // only the last, a webhook path
  EXPECT_EQ(other_hits.load(), 0);
}

TEST_F(ProxyTest, BodyLimitRedirectsAndErrorStatuses) {
  // Equal to the default Options::max_body_bytes, 7 * 1024 * 1024. Written as a plain number, it
  // makes the test fail if the default changes.
  const size_t limit = 7340032;
  local_.server().Get("/webhook/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(limit, 'x'), "application/octet-stream");
  });
  local_.server().Get("/webhook/over", [&](const httplib::Request&, httplib::Response& res) {
    // One byte over is the smallest body that must be refused.
    res.set_content(std::string(limit + 1, 'x'), "application/octet-stream");
  });
  local_.server().Get("/webhook/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // The target exists and answers 200, so the 302 seen below shows that the redirect was not
    // followed.
    res.set_header("Location", "/webhook/exact");
  });
  local_.server().Get("/webhook/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("broken", "text/plain");
  });
  ASSERT_THAT(local_.Start(), IsOk());

  ResponseFrame r =
      Decode(client_.ProxyRequest(Context::Background(), Get("/webhook/exact"), LocalPort()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r).size(), limit);
  EXPECT_EQ(r.headers.at("Content-Length"), std::to_string(limit));

  r = Decode(client_.ProxyRequest(Context::Background(), Get("/webhook/over"), LocalPort()));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Body(r), R"({"error":"response body exceeds limit"})");

  r = Decode(client_.ProxyRequest(Context::Background(), Get("/webhook/moved"), LocalPort()));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.at("Location"), "/webhook/exact");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers.count("Content-Length"), 0u);

  r = Decode(client_.ProxyRequest(Context::Background(), Get("/webhook/fail"), LocalPort()));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), "broken");

  // Only the frame limit is lowered. The body limit keeps its default, so the answer of
  // /webhook/exact passes the body check and fails on the length of its encoded frame.
  Client small(log::Default(), {.max_frame_bytes = 1000});
  r = Decode(small.ProxyRequest(Context::Background(), Get("/webhook/fail", 4), LocalPort()));
  EXPECT_EQ(r.status, 500);  // a small answer still fits in 1000 bytes
  r = Decode(small.ProxyRequest(Context::Background(), Get("/webhook/exact", 4), LocalPort()));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.stream_id, 4u);
  EXPECT_EQ(Body(r), R"({"error":"response frame exceeds protocol limit"})");
}

TEST_F(ProxyTest, FailuresBecome502Answers) {
  local_.server().Get("/webhook/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  ASSERT_THAT(local_.Start(), IsOk());
  // Read while the server runs and used again after Stop, when nothing listens on that port.
  const int port = LocalPort();

  RequestFrame bad_body = Get("/webhook/x", 5);
  // Spaces and "!" lie outside the base64 alphabet, so decoding fails before the local server is
  // contacted.
  bad_body.body = "not base64!";
  RequestFrame bad_method = Get("/webhook/x", 6);
  // A method may not contain a space, so the HTTP client rejects the request as invalid instead of
  // sending it.
  bad_method.method = "BAD METHOD";
  struct Case {
    std::string name;
    RequestFrame frame;
    std::string want;
  };
  const Case cases[] = {
      {"bad base64", bad_body, R"({"error":"failed to decode request body"})"},
      {"bad method", bad_method, R"({"error":"failed to build request"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseFrame r = Decode(client_.ProxyRequest(Context::Background(), c.frame, port));
    EXPECT_EQ(r.status, 502);
    // The two frames have different ids, 5 and 6, so an error answer must take the id from its own
    // request.
    EXPECT_EQ(r.stream_id, c.frame.stream_id);
    EXPECT_EQ(Body(r), c.want);
  }

  local_.Stop();
  const ResponseFrame r = Decode(client_.ProxyRequest(Context::Background(), Get("/webhook/x", 7), port));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Body(r), R"({"error":"local service unavailable"})");
  // An error answer made by the proxy carries this one header; unlike a passed-on answer with a
  // body, it has no Content-Length.
  EXPECT_EQ(r.headers, (protocol::HeaderMap{{"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace ostrel::relay::proxy
