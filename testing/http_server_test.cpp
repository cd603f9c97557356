/*
 * Exercises HttpServer over real loopback connections with httplib clients. Each test registers
 * its routes, calls Start(), whose port the clients then need, and sends requests; the tests about
 * shutdown call Stop() themselves and look at what is left. The last test is the one with
 * concurrency: client threads hold two requests open while the test thread stops the server, and
 * promises tell it when both have got far enough.
 */
#include "testing/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bound for things that should happen at once; a hang fails instead
// of blocking the run.
constexpr auto kPrompt = seconds(10);

// Call it after Start(), since port() is 0 until then. The 30 s read timeout is longer than
// kPrompt (10 s), so a handler that Stop() fails to release shows as a missed kPrompt bound before
// the client gives up by itself.
httplib::Client ClientFor(const HttpServer& http) {
  httplib::Client client("127.0.0.1", http.port());
  client.set_connection_timeout(seconds(5));
  client.set_read_timeout(seconds(30));
  return client;
}

TEST(HttpServerTest, ServesOnItsOwnLoopbackPort) {
  HttpServer a;
  HttpServer b;
  for (HttpServer* http : {&a, &b}) {
    http->server().Post("/echo/:name", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.path_params.at("name") + ":" + req.body, "text/plain");
    });
  }
  EXPECT_EQ(a.port(), 0);
  ASSERT_THAT(a.Start(), IsOk());
  ASSERT_THAT(b.Start(), IsOk());
  EXPECT_GT(a.port(), 0);
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.Url("/x"), "http://127.0.0.1:" + std::to_string(a.port()) + "/x");

  httplib::Client client = ClientFor(a);
  httplib::Result res = client.Post("/echo/alice", "hi", "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "alice:hi");
  EXPECT_EQ(client.Get("/nowhere")->status, 404);

  EXPECT_FALSE(a.Start().has_value());  // a server serves once
}

TEST(HttpServerTest, StopClosesTheListener) {
  HttpServer http;
  http.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("up", "text/plain");
  });
  ASSERT_THAT(http.Start(), IsOk());
  httplib::Client client = ClientFor(http);
  ASSERT_TRUE(client.Get("/"));  // keeps a keep-alive connection open

  http.Stop();
  EXPECT_TRUE(http.stopping());
  // port() keeps its value after Stop(), so this client dials the port that was just closed; being
  // new, it has no earlier connection to reuse.
  httplib::Client fresh = ClientFor(http);
  EXPECT_FALSE(fresh.Get("/"));
  http.Stop();  // again: nothing happens
}

TEST(HttpServerTest, StreamsChunkedServerSentEvents) {
  HttpServer http;
  http.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 3; ++i) {
        const std::string event = "data: {\"n\":" + std::to_string(i) + "}\n\n";
        if (!sink.write(event.data(), event.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  ASSERT_THAT(http.Start(), IsOk());

  // The pieces handed to the receiver need not match the server's writes, so they are joined
  // before the comparison.
  std::vector<std::string> chunks;
  httplib::Client client = ClientFor(http);
  httplib::Result res = client.Get("/stream", [&](const char* data, size_t len) {
    chunks.emplace_back(data, len);
    return true;
  });
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  std::string body;
  for (const std::string& c : chunks) body += c;
  EXPECT_EQ(body, "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
}

// A handler that never answers and a stream that stops after its first event
// both hold their connection until Stop(), which must still return promptly.
TEST(HttpServerTest, StopReleasesStallingHandlers) {
  HttpServer http;
  std::promise<void> hang_entered;
  std::promise<void> stream_started;
  http.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // A promise can be set once, so the route serves a single request in this test.
    hang_entered.set_value();
    http.WaitForStop(seconds(60));
    res.status = 503;
  });
  http.server().Get("/half", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      // offset counts the body bytes sent so far: 0 on the first call, then 13 once the first
      // event is out, so the second call stalls.
      if (offset == 0) {
        const std::string first = "data: first\n\n";
        return sink.write(first.data(), first.size());
      }
      http.WaitForStop(seconds(60));
      return false;  // the connection is dropped mid-stream
    });
  });
  ASSERT_THAT(http.Start(), IsOk());

  auto hang = std::async(std::launch::async, [&] { return ClientFor(http).Get("/hang"); });
  std::string received;
  auto half = std::async(std::launch::async, [&] {
    return ClientFor(http).Get("/half", [&](const char* data, size_t len) {
      // Set on the first piece only; a second set_value() would throw.
      if (received.empty()) stream_started.set_value();
      received.append(data, len);
      return true;
    });
  });
  // Both requests must be in progress before Stop(), or it could return quickly without having
  // released anything.
  ASSERT_EQ(hang_entered.get_future().wait_for(kPrompt), std::future_status::ready);
  ASSERT_EQ(stream_started.get_future().wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(http.WaitForStop(milliseconds(1)));

  // The handlers wait up to 60 s, so a Stop() that joined them without waking them would overrun
  // the 10 s bound.
  const auto begin = std::chrono::steady_clock::now();
  http.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kPrompt);

  ASSERT_EQ(hang.wait_for(kPrompt), std::future_status::ready);
  ASSERT_EQ(half.wait_for(kPrompt), std::future_status::ready);
  httplib::Result hang_res = hang.get();
  ASSERT_TRUE(hang_res);
  EXPECT_EQ(hang_res->status, 503);
  EXPECT_FALSE(half.get());  // the stream ended without its last chunk
  EXPECT_EQ(received, "data: first\n\n");
}

}  // namespace
}  // namespace ostrel::testing
