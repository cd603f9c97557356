/*
 * Drives Client, ResponseStream and SseReader over real loopback sockets, so that framing,
 * timeouts and connection reuse are tested end to end. A test that needs a server registers its
 * handlers first, then calls Start, then sends requests to addresses built by Url. Handlers run on
 * server threads, so what they share with a test goes through a mutex, an atomic or a promise.
 * Connection reuse is judged by the client port a handler sees. Stalls are arranged with promises
 * and bounded by kPrompt, so a client that hangs fails an expectation instead of blocking the run.
 */
#include "lib/http/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/sse.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace ostrel::http {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::HttpServer;
using ::ostrel::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Bound for what should happen at once: a hang fails instead of blocking.
constexpr auto kPrompt = seconds(10);

// A loopback port bound but not listening: connecting to it is refused, and
// no other test can take it while the socket is open.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      // The address holds the port in network byte order. When bind fails this line is not reached
      // and port_ stays 0, which a test can check before it relies on the refusal.
      port_ = ntohs(addr.sin_port);
    }
  }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // Closing gives the port back to the system, so the object has to live as long as a test counts
  // on the refusal.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Waits for a promise set by a server handler, with the prompt bound.
bool Ready(std::future<void>& f) { return f.wait_for(kPrompt) == std::future_status::ready; }

TEST(ClientTest, JsonRoundTripWithHeaders) {
  HttpServer http;
  http.server().Post("/v1/chat", [](const httplib::Request& req, httplib::Response& res) {
    // The handler sends back what it saw, so the request side is checked on the test's thread. An
    // absent header reads as an empty string here, so X-Empty and Expect are asked for with
    // has_header, which tells empty from missing.
    nlohmann::json seen = {
        {"content_type", req.get_header_value("Content-Type")},
        {"trace", req.get_header_value("X-Trace-Id")},
        {"user_agent", req.get_header_value("User-Agent")},
        {"has_empty", req.has_header("X-Empty")},
        {"has_expect", req.has_header("Expect")},
        {"content_length", req.get_header_value("Content-Length")},
        {"body", nlohmann::json::parse(req.body)},
    };
    res.status = 201;
    // A second set_header adds a field instead of replacing the first, so two Set-Cookie fields go
    // out.
    res.set_header("Set-Cookie", "a=1");
    res.set_header("Set-Cookie", "b=2");
    res.set_header("X-Request-Id", "req-9");
    res.set_content(seen.dump(), "application/json");
  });
  ASSERT_THAT(http.Start(), IsOk());

  Client client;
  const std::string payload = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  Result<Response> r = client.Do(Context::Background(),
                                 {.method = "POST",
                                  .url = http.Url("/v1/chat"),
                                  .headers = {{"Content-Type", "application/json"},
                                              {"X-Trace-Id", "t-1"},
                                              {"X-Empty", ""},
                                              {"Content-Length", "999"}},  // the client frames it
                                  .body = payload});
  // Stops the test on an error, since the lines below dereference the result.
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 201);
  // Sent as "Content-Type" and looked up in lower case: header names match whatever their case.
  EXPECT_EQ(r->headers.Get("content-type"), "application/json");
  EXPECT_EQ(r->headers.Get("x-request-id"), "req-9");
  // Either order is accepted, because the order in which the server writes two fields of one name
  // is not what is tested.
  EXPECT_THAT(r->headers.Values("set-cookie"), ::testing::UnorderedElementsAre("a=1", "b=2"));

  const nlohmann::json seen = nlohmann::json::parse(r->body);
  EXPECT_EQ(seen["content_type"], "application/json");
  EXPECT_EQ(seen["trace"], "t-1");
  EXPECT_EQ(seen["user_agent"], "Ostrel/1.0");
  EXPECT_EQ(seen["has_empty"], true);
  // An Expect field would ask the server for an interim answer before the body is sent.
  EXPECT_EQ(seen["has_expect"], false);
  // The payload is 57 bytes long, so the server must see 57 and not the 999 given in the request.
  EXPECT_EQ(seen["content_length"], std::to_string(payload.size()));
  // Both sides are compared as parsed JSON, so key order does not matter.
  EXPECT_EQ(seen["body"], nlohmann::json::parse(payload));
}

TEST(ClientTest, ErrorStatusesAreResponsesWithTheirBodies) {
  HttpServer http;
  // The path picks the answer: /status/429 gives status 429 with "Retry-After: 7" and the error
  // body, /status/204 gives neither header nor body, as HTTP allows no body with 204.
  http.server().Get("/status/:code", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.path_params.at("code"));
    if (res.status == 429) res.set_header("Retry-After", "7");
    if (res.status == 302) res.set_header("Location", "/elsewhere");
    if (res.status != 204) res.set_content(R"({"error":{"message":"nope"}})", "application/json");
  });
  ASSERT_THAT(http.Start(), IsOk());

  struct Case {
    int status;
    std::string header;  // a header the answer must carry
    std::string body;
  };
  const Case cases[] = {
      {400, "Content-Type", R"({"error":{"message":"nope"}})"},
      {429, "Retry-After", R"({"error":{"message":"nope"}})"},
      {500, "Content-Type", R"({"error":{"message":"nope"}})"},
      {302, "Location", R"({"error":{"message":"nope"}})"},  // not followed by default
      {204, "", ""},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Result<Response> r =
        client.Do(Context::Background(), {.url = http.Url("/status/" + std::to_string(c.status))});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, c.status);
    // The 204 case names no header, so there is nothing to look up.
    if (!c.header.empty()) {
      EXPECT_TRUE(r->headers.Has(c.header));
    }
    EXPECT_EQ(r->body, c.body);
  }

  // The same through a stream: the status first, then its body.
  Result<ResponseStream> s = client.Stream(Context::Background(), {.url = http.Url("/status/503")});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->status(), 503);
  EXPECT_THAT(s->ReadAll(Context::Background()), testing::IsOkAndHolds(HasSubstr("nope")));
}

TEST(ClientTest, FollowsRedirectsOnlyWhenAsked) {
  HttpServer http;
  http.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  http.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    // Set by /new alone, so finding it later proves that the headers are those of the second
    // answer.
    res.set_header("X-Final", "yes");
    res.set_content("moved here", "text/plain");
  });
  ASSERT_THAT(http.Start(), IsOk());

  // Both clients ask for the same URL, so the option alone makes the difference between the 302
  // and the 200.
  Client plain;
  Result<Response> r = plain.Do(Context::Background(), {.url = http.Url("/old")});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/new");

  Client following({.follow_redirects = true});
  r = following.Do(Context::Background(), {.url = http.Url("/old")});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "moved here");
  // Only the final answer's headers.
  EXPECT_EQ(r->headers.Get("X-Final"), "yes");
  // Location came with the 302. Finding it here would mean that the headers of the two answers had
  // been mixed.
  EXPECT_FALSE(r->headers.Has("Location"));
}

TEST(ClientTest, StreamedBodyArrivesPieceByPiece) {
  std::promise<void> first_read;
  std::future<void> first_read_done = first_read.get_future();
  HttpServer http;  // after the promise: its handlers end first
  http.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The provider runs after this handler has returned, once for each piece, so its counter lives
    // on the heap and is held by the provider's own copy of the pointer. A local captured by
    // reference would be gone by then.
    auto step = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/plain", [&, step](size_t, httplib::DataSink& sink) {
      if (*step == 0) {
        ++*step;
        // Returning true makes the server call the provider again, this time with step at 1.
        return sink.write("first", 5);
      }
      // The second piece goes out only once the client has read the first,
      // so a client that waited for the whole body would time out here.
      if (!Ready(first_read_done)) return false;
      sink.write("second", 6);
      // Writes the closing chunk that marks a complete body. Without it the client would see a
      // body cut short.
      sink.done();
      return true;
    });
  });
  ASSERT_THAT(http.Start(), IsOk());

  Client client;
  const Context ctx = Context::Background();
  Result<ResponseStream> s = client.Stream(ctx, {.url = http.Url("/stream")});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->headers().Get("Transfer-Encoding"), "chunked");
  // The exact text can be expected because the server holds back the second piece until the
  // promise below is set.
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds("first"));
  // Has to stand between the two reads: it releases the handler. Without it the next read would
  // wait until the handler's bound ran out and the connection was dropped.
  first_read.set_value();
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds("second"));
  // The empty string is the end of the body, which is why it can't stand for "nothing yet".
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds(""));
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds(""));  // and stays ended
}

TEST(ClientTest, ClosingAStreamEarlyDropsItsConnection) {
  std::promise<void> writer_gone;
  HttpServer http;  // after the promise: its handlers end first
  // Longer than the wait below: only a closed connection stops the writer.
  http.server().set_write_timeout(std::chrono::seconds(60));
  http.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/plain",
        [](size_t offset, httplib::DataSink& sink) {
          const std::string piece(1024, 'x');
          // The offset counts the body bytes written so far, and true asks for another call, so
          // the body grows by 1024 bytes at a time, up to 64 MiB.
          return sink.write(piece.data(), piece.size()) && offset < (64u << 20);
        },
        // Runs when the server stops writing, here because the client left.
        [&](bool success) {
          // A promise can be set just once. That holds because a single request in this test asks
          // for /endless.
          if (!success) writer_gone.set_value();
        });
  });
  http.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  ASSERT_THAT(http.Start(), IsOk());

  Client client;
  const Context ctx = Context::Background();
  Result<ResponseStream> s = client.Stream(ctx, {.url = http.Url("/endless")});
  ASSERT_THAT(s, IsOk());
  Result<std::string> piece = s->Read(ctx);
  ASSERT_THAT(piece, IsOk());
  // A read returns whatever has arrived, so the size of the piece is not fixed and only its
  // presence is checked.
  EXPECT_FALSE(piece->empty());
  s->Close();
  EXPECT_FALSE(s->Read(ctx).has_value());  // nothing more after an early close

  // The future may be taken after the promise was set: the shared state keeps the value, so a
  // writer that stopped early is not missed.
  std::future<void> gone = writer_gone.get_future();
  EXPECT_TRUE(Ready(gone));
  // An abandoned stream must leave the client able to serve the next call.
  EXPECT_THAT(client.Do(ctx, {.url = http.Url("/ping")}),
              testing::IsOkAndHolds(::testing::Field(&Response::body, "pong")));
}

// Finish lets a body that ends at once end, and keeps its connection for
// the next exchange; a body that stalls or goes on past the bound is
// dropped with its connection, and Finish returns at its bound.
TEST(ClientTest, FinishKeepsTheConnectionOfABodyThatEndsAtOnce) {
  HttpServer http;
  std::mutex mu;
  std::map<std::string, int> ports;  // the client port each path came over; guarded by mu
  // The remote port is the client's end of the TCP connection. Two requests that show the same
  // port came over the same connection.
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock{mu};
    ports[req.path] = req.remote_port;
  };
  http.server().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("pong", "text/plain");
  });
  http.server().Get(R"(/events/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Copied into the provider below, which runs after the handler and its request are gone. For
    // /events/short the first group is "short".
    const std::string tail = req.matches[1];
    res.set_chunked_content_provider("text/event-stream", [&http, tail](size_t, httplib::DataSink& sink) {
      if (!sink.write("data: [DONE]\n\n", 14)) return false;
      // The event is out and nothing follows, not even the end of the body, so only a time bound
      // can bring Finish back.
      if (tail == "stalls") {
        (void)http.WaitForStop(kPrompt);
        return false;
      }
      if (tail == "endless") {  // comments until the client goes
        // One colon, 1022 dots and a newline make 1024 bytes of an event stream comment, which
        // yields no event but counts as body to be drained.
        const std::string more = ":" + std::string(1022, '.') + "\n";
        // Checked on each round so that the handler also ends when the server is being stopped,
        // not just when a write fails.
        while (!http.stopping()) {
          if (!sink.write(more.data(), more.size())) return false;
        }
        return false;
      }
      if (tail == "short") {
        // Bytes after the last event but before the end: Finish has to read and drop them to keep
        // the connection.
        if (!sink.write(": bye\n\n", 7)) return false;
      }
      // Reached by "ends" and "short", the two cases whose body is complete and whose connection
      // is expected to stay.
      sink.done();
      return true;
    });
  });
  ASSERT_THAT(http.Start(), IsOk());

  struct Case {
    std::string tail;
    bool kept;
  };
  for (const Case& c : {Case{"ends", true}, Case{"short", true}, Case{"stalls", false}, Case{"endless", false}}) {
    SCOPED_TRACE(c.tail);
    // A new client for each case starts with no idle connections, so the ping below can't reuse
    // one left by an earlier case.
    Client client;
    const Context ctx = Context::Background();
    Result<ResponseStream> s = client.Stream(ctx, {.url = http.Url("/events/" + c.tail)});
    ASSERT_THAT(s, IsOk());
    // The reader takes over the stream, which is why the read after Finish goes through
    // reader.stream().
    SseReader reader(std::move(*s));
    Result<std::optional<SseEvent>> done = reader.Next(ctx);
    ASSERT_THAT(done, IsOk());
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ((*done)->data, "[DONE]");
    const Clock::time_point start = Clock::now();
    reader.Finish(ctx);
    // Five seconds, half of what the stalling handler may wait, so a Finish that waited for the
    // server to give up would fail here.
    EXPECT_LT(Clock::now() - start, kPrompt / 2);
    Result<std::string> after = reader.stream().Read(ctx);
    if (c.kept) {
      // The body was read to its end, so a later read reports the end and no error.
      EXPECT_THAT(after, testing::IsOkAndHolds(std::string()));
    } else {
      EXPECT_FALSE(after.has_value());  // a dropped body reads no more
    }

    ASSERT_THAT(client.Do(ctx, {.url = http.Url("/ping")}), IsOk());
    // The handlers write the map on server threads, so the test takes the same lock to read it.
    std::lock_guard lock{mu};
    // Equal ports mean that the ping reused the stream's connection, which must be so exactly when
    // the body was drained. The entry for /ping is overwritten in each case and holds the latest
    // port.
    EXPECT_EQ(ports["/ping"] == ports["/events/" + c.tail], c.kept);
  }
}

TEST(ClientTest, SseReaderReadsEventsSplitAcrossChunks) {
  HttpServer http;
  http.server().Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      // The pieces break in awkward places: the blank line that ends "one" comes with the second
      // piece, "two" is split as "tw" and "o", and its lines end in CRLF. The keep-alive line is a
      // comment and gives no event. "cut off" has no blank line after it, so it is never
      // delivered.
      for (std::string_view piece : {"data: one\n", "\ndata: tw", "o\r\n\r\n: keep-alive\n\n",
                                     "event: done\nid: 3\ndata: [DONE]\n\ndata: cut off"}) {
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  ASSERT_THAT(http.Start(), IsOk());

  auto client = std::make_unique<Client>();
  const Context ctx = Context::Background();
  Result<ResponseStream> s = client->Stream(ctx, {.url = http.Url("/events")});
  ASSERT_THAT(s, IsOk());
  client.reset();  // a stream may outlive its client
  EXPECT_EQ(s->headers().Get("Content-Type"), "text/event-stream");
  SseReader reader(std::move(*s));
  std::vector<SseEvent> events;
  for (;;) {
    Result<std::optional<SseEvent>> e = reader.Next(ctx);
    ASSERT_THAT(e, IsOk());
    // An empty optional is the regular end of the stream. An error has already stopped the test in
    // the line above.
    if (!*e) break;
    events.push_back(std::move(**e));
  }
  // An event without an event field has the type "message", and only the third one carries an id.
  EXPECT_THAT(events, ElementsAre(SseEvent{"message", "one", "", std::nullopt},
                                  SseEvent{"message", "two", "", std::nullopt},
                                  SseEvent{"done", "[DONE]", "3", std::nullopt}));
  // The end is lasting: asking again gives the end once more, not an error.
  EXPECT_THAT(reader.Next(ctx), testing::IsOkAndHolds(std::nullopt));
}

// A server that sends one piece and then stalls (until the test ends).
class StallingServer {
 public:
  StallingServer() {
    // The headers and one event go out before the stall, so Stream succeeds and it is a later read
    // that hangs.
    http_.server().Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The first call has offset 0 and sends 13 bytes. The
                                         // next call has offset 13 and goes on to the stall.
                                         if (offset == 0) return sink.write("data: first\n\n", 13);
                                         // Marked only after the first piece was written, so
                                         // whoever waits for the mark knows that no more data is
                                         // coming.
                                         MarkStalled();
                                         http_.WaitForStop(kPrompt);
                                         return false;
                                       });
    });
    http_.server().Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      // Nothing has been sent at this point, since the answer is written after the handler
      // returns. The client is left waiting for the status line.
      MarkStalled();
      http_.WaitForStop(kPrompt);
      res.set_content("late", "text/plain");
    });
  }
  [[nodiscard]] Status Start() { return http_.Start(); }
  std::string Url(std::string_view path) const { return http_.Url(path); }
  // Set once the handler has begun to stall.
  std::future<void> Stalled() { return stalled_.get_future(); }

 private:
  // Both handlers come through here, and a server may get more than one request. Setting a promise
  // twice throws, so only the first call sets it.
  void MarkStalled() {
    std::call_once(stalled_once_, [this] { stalled_.set_value(); });
  }
  std::once_flag stalled_once_;
  std::promise<void> stalled_;
  HttpServer http_;  // last: its handlers are joined before the promise goes
};

TEST(ClientTest, CancelMidStreamEndsTheReadPromptly) {
  StallingServer server;
  ASSERT_THAT(server.Start(), IsOk());
  // Taken once and kept: a promise hands out its future a single time, and a second call to
  // Stalled would throw.
  std::future<void> stalled = server.Stalled();

  Client client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<ResponseStream> s = client.Stream(ctx, {.url = server.Url("/stall-body")});
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds("data: first\n\n"));

  // Cancels once the server is stalling, while the read below waits.
  std::jthread canceller([&] {
    // The thread is declared last of the things it uses, so its destructor joins it before the
    // future and the cancel function go away.
    if (Ready(stalled)) cancel();
  });
  const Clock::time_point begin = Clock::now();
  Result<std::string> r = s->Read(ctx);
  // Without the cancellation the read would hang until the handler's wait of up to ten seconds
  // ended, so staying under five shows that the cancel woke it.
  EXPECT_LT(Clock::now() - begin, kPrompt / 2);
  EXPECT_THAT(r, ErrorIs(kErrCanceled));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
  EXPECT_THAT(s->Read(ctx), ErrorIs(kErrCanceled));  // the stream is over
}

TEST(ClientTest, ContextDeadlineEndsTheWaitForHeaders) {
  StallingServer server;
  ASSERT_THAT(server.Start(), IsOk());

  Client client;
  // Taken before the context is made. The deadline then falls at least 100 ms after this point,
  // which makes the lower bound below hold.
  const Clock::time_point begin = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  Result<Response> r = client.Do(ctx, {.url = server.Url("/stall-headers")});
  const auto took = Clock::now() - begin;
  cancel();
  EXPECT_THAT(r, ErrorIs(kErrDeadlineExceeded));
  // The lower bound rules out a call that failed early for some other reason.
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, kPrompt / 2);
}

TEST(ClientTest, TimeoutsAbandonAStalledServer) {
  StallingServer server;
  ASSERT_THAT(server.Start(), IsOk());
  const Context ctx = Context::Background();

  // Stalled mid-body: the idle timeout.
  Client idle({.idle_timeout = milliseconds(200)});
  Result<ResponseStream> s = idle.Stream(ctx, {.url = server.Url("/stall-body")});
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds("data: first\n\n"));
  // The idle time counts from the last byte received, which may have come before this point. The
  // read can therefore take a little less than 200 ms, so only an upper bound is checked.
  Clock::time_point begin = Clock::now();
  Result<std::string> r = s->Read(ctx);
  auto took = Clock::now() - begin;
  EXPECT_THAT(r, ErrorIs(kErrTimeout));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("idle timeout"));
  EXPECT_LT(took, kPrompt / 2);

  // Stalled before answering: the overall timeout, which is no context error.
  Client overall({.timeout = milliseconds(200)});
  // Started before the call, so the whole 200 ms limit falls inside the measured time and a lower
  // bound can be checked as well.
  begin = Clock::now();
  Result<Response> d = overall.Do(ctx, {.url = server.Url("/stall-headers")});
  took = Clock::now() - begin;
  EXPECT_THAT(d, ErrorIs(kErrTimeout));
  EXPECT_THAT(d, ::testing::Not(ErrorIs(kErrDeadlineExceeded)));
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message(), HasSubstr("request timeout"));
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, kPrompt / 2);
}

TEST(ClientTest, ClosedPortGivesTheConnectError) {
  RefusingPort port;
  // Port 0 would mean that the bind failed and there is no refusing port to test with.
  ASSERT_GT(port.port(), 0);
  Client client;
  // The path and the query are there to show what the error text leaves out. It may name the
  // method, scheme, host and port only.
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/v1?key=secret";
  Result<Response> r = client.Do(Context::Background(), {.method = "POST", .url = url});
  EXPECT_THAT(r, ErrorIs(kErrConnect));
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().message();
  EXPECT_THAT(text, HasSubstr("connection refused"));
  EXPECT_THAT(text, HasSubstr("POST http://127.0.0.1:" + std::to_string(port.port())));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));  // the query stays out of errors
  const auto* detail = r.error().As<CurlErrorDetail>();
  // As gives a null pointer when the error carries no such detail, so the test stops before it is
  // dereferenced.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->curl_code, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_EQ(detail->os_errno, ECONNREFUSED);
}

TEST(ClientTest, DroppedConnectionMidBodyIsATransportError) {
  HttpServer http;
  http.server().Get("/half", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Seven bytes go out at offset 0. The next call comes with offset 7 and ends the body
      // without its closing chunk, which is how the client can tell a broken body from a complete
      // one.
      if (offset == 0) return sink.write("partial", 7);
      return false;  // the connection closes without the last chunk
    });
  });
  ASSERT_THAT(http.Start(), IsOk());

  Client client;
  const Context ctx = Context::Background();
  Result<ResponseStream> s = client.Stream(ctx, {.url = http.Url("/half")});
  ASSERT_THAT(s, IsOk());
  // What arrived before the break is still delivered. The failure is left for the next read.
  EXPECT_THAT(s->Read(ctx), testing::IsOkAndHolds("partial"));
  Result<std::string> r = s->Read(ctx);
  EXPECT_THAT(r, ErrorIs(kErrTransport));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("unexpected EOF"));
  // Do has no way to hand over part of a body, so the same break makes the whole call an error.
  EXPECT_THAT(client.Do(ctx, {.url = http.Url("/half")}), ErrorIs(kErrTransport));
}

TEST(ClientTest, BodyLimitFailsOrCuts) {
  HttpServer http;
  http.server().Get("/bytes/:n", [](const httplib::Request& req, httplib::Response& res) {
    // The length is known in advance here and announced to the client, unlike that of the chunked
    // body below.
    res.set_content(std::string(std::stoul(req.path_params.at("n")), 'b'), "text/plain");
  });
  http.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Writes at offsets 0 and 10, then ends at 20: twenty bytes in all. No length is announced,
      // so a limit can be noticed only by counting what arrives.
      if (offset >= 20) {
        sink.done();
        return true;
      }
      return sink.write("0123456789", 10);
    });
  });
  ASSERT_THAT(http.Start(), IsOk());
  const Context ctx = Context::Background();

  Client limited({.max_body_bytes = 10});
  // Ten bytes against a limit of ten still pass. The eleventh byte is the first that fails.
  EXPECT_THAT(limited.Do(ctx, {.url = http.Url("/bytes/10")}),
              testing::IsOkAndHolds(::testing::Field(&Response::body, std::string(10, 'b'))));
  EXPECT_THAT(limited.Do(ctx, {.url = http.Url("/bytes/11")}), ErrorIs(kErrBodyTooLarge));
  Result<ResponseStream> s = limited.Stream(ctx, {.url = http.Url("/chunked")});
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->ReadAll(ctx), ErrorIs(kErrBodyTooLarge));

  Client unlimited;
  // The assignment ends the earlier, failed transfer and puts the new stream in its place.
  s = unlimited.Stream(ctx, {.url = http.Url("/chunked")});
  ASSERT_THAT(s, IsOk());
  // Fifteen bytes are the first write and half of the second, so the cut falls inside a piece the
  // server wrote as one.
  EXPECT_THAT(s->ReadAtMost(ctx, 15), testing::IsOkAndHolds("012345678901234"));
  // The five bytes left from the cut piece come first, and the end of the body, not the limit of
  // 100, stops the read.
  EXPECT_THAT(s->ReadAtMost(ctx, 100), testing::IsOkAndHolds("56789"));
}

TEST(ClientTest, InvalidRequestsAreRefusedBeforeSending) {
  HttpServer http;
  std::atomic<int> hits{0};
  http.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  ASSERT_THAT(http.Start(), IsOk());

  struct Case {
    std::string name;
    Request request;
  };
  // The NUL is added as a string of length one, because a literal would end at it. The value with
  // a line break would become a second header field if it were sent as it stands.
  const Case cases[] = {
      {"malformed URL", {.url = "not a url"}},
      {"NUL in the URL", {.url = http.Url("/") + std::string(1, '\0') + "x"}},
      {"unsupported scheme", {.url = "ftp://127.0.0.1/"}},
      {"method with a space", {.method = "GE T", .url = http.Url("/")}},
      {"empty method", {.method = "", .url = http.Url("/")}},
      {"line break in a value", {.url = http.Url("/"), .headers = {{"X-A", "a\r\nX-Evil: 1"}}}},
      {"colon in a name", {.url = http.Url("/"), .headers = {{"X:A", "a"}}}},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(client.Do(Context::Background(), c.request), ErrorIs(kErrInvalidRequest));
  }
  // Several of the cases name this server's own address, so a request that was sent in spite of
  // its fault would have a place to arrive and be counted.
  EXPECT_EQ(hits.load(), 0);
}

TEST(ClientTest, ReusesItsConnection) {
  HttpServer http;
  std::mutex mu;
  std::set<int> client_ports;  // guarded by mu
  http.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock{mu};
    // A set keeps each client port once, so its size is the number of connections used.
    client_ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  ASSERT_THAT(http.Start(), IsOk());

  Client client;
  // The calls run one after another, and Do reads each answer to its end, so the connection is
  // idle again when the next call starts.
  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(client.Do(Context::Background(), {.url = http.Url("/")}), IsOk());
  }
  std::lock_guard lock{mu};
  EXPECT_EQ(client_ports.size(), 1u);
}

// The handles a finished exchange leaves are reset for the next one: a GET
// after a POST with its own header, and a GET after a HEAD, send and get
// only what they ask, over the one kept connection.
TEST(ClientTest, TheNextExchangeKeepsNothingOfTheLastButItsConnection) {
  HttpServer http;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  std::set<int> client_ports;     // guarded by mu
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock{mu};
    // One line per request: method, X-Once value, body. Missing parts leave just the spaces, so a
    // plain GET is recorded as "GET" followed by two spaces.
    seen.push_back(req.method + " " + req.get_header_value("X-Once") + " " + req.body);
    client_ports.insert(req.remote_port);
    res.set_content("answer", "text/plain");
  };
  http.server().Post("/", record);
  // The server also passes HEAD requests to its GET handlers, so the HEAD below is recorded too.
  http.server().Get("/", record);
  ASSERT_THAT(http.Start(), IsOk());

  Client client;
  Result<Response> post = client.Do(Context::Background(),
                                    {.method = "POST", .url = http.Url("/"), .headers = {{"X-Once", "1"}}, .body = "b"});
  ASSERT_THAT(post, IsOk());
  Result<Response> get = client.Do(Context::Background(), {.url = http.Url("/")});
  ASSERT_THAT(get, IsOk());
  EXPECT_EQ(get->body, "answer");
  Result<Response> head = client.Do(Context::Background(), {.method = "HEAD", .url = http.Url("/")});
  ASSERT_THAT(head, IsOk());
  // The answer to a HEAD may announce a length but has no body. A client that waited for those
  // bytes would hang.
  EXPECT_EQ(head->body, "");
  Result<Response> again = client.Do(Context::Background(), {.url = http.Url("/")});
  ASSERT_THAT(again, IsOk());
  // If the handle still had the "no body" setting of the HEAD, this body would be empty.
  EXPECT_EQ(again->body, "answer");

  std::lock_guard lock{mu};
  // A header or body left over from the POST would show in the second entry, as in "GET 1 b".
  EXPECT_THAT(seen, ::testing::ElementsAre("POST 1 b", "GET  ", "HEAD  ", "GET  "));
  EXPECT_EQ(client_ports.size(), 1u);
}

TEST(ClientTest, ConnectToPinsTheAddressWhateverTheUrlNames) {
  HttpServer http;
  std::mutex mu;
  std::string seen_host;  // guarded by mu
  http.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock{mu};
    seen_host = req.get_header_value("Host");
    res.set_content("pinned", "text/plain");
  });
  ASSERT_THAT(http.Start(), IsOk());
  // Stays open to the end of the test, so a connection made to the URL's own port is refused.
  RefusingPort elsewhere;

  // With a proxy from the environment, the connection could go to the proxy and the test would
  // depend on the machine it runs on.
  Client client({.use_environment_proxy = false, .idle_connection_lifetime = seconds(90)});
  const std::string pin = "127.0.0.1:" + std::to_string(http.port());
  // The URL names a refusing port and a host name that never resolves here.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/p",
                                std::string("http://relay.invalid:22/p")}) {
    SCOPED_TRACE(url);
    Result<Response> r = client.Do(Context::Background(), {.url = url, .connect_to = pin});
    ASSERT_THAT(r, IsOk());
    // Only the pinned server gives this body, so it proves where the connection went.
    EXPECT_EQ(r->body, "pinned");
  }
  std::lock_guard lock{mu};
  // The handler overwrites the value on each request, so this is the host of the last URL in the
  // loop. Port 22 is not the default of http and is therefore part of the field.
  EXPECT_EQ(seen_host, "relay.invalid:22");  // the URL still names the host it sends
}

TEST(ClientTest, ManyThreadsShareOneClient) {
  HttpServer http;
  // A kept connection occupies a worker while it stays open, so the pool has twice as many workers
  // as there are client threads. The server takes ownership of the pool.
  http.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
  http.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  http.server().Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 60) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write("data: x\n\n", 9);
                                     });
  });
  ASSERT_THAT(http.Start(), IsOk());

  Client client({.timeout = seconds(30)});
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::atomic<int> ok{0};
  std::atomic<int> events{0};
  std::atomic<int> cancelled{0};
  {
    // The block ends before the counters are compared: leaving it destroys the vector, which joins
    // every thread.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop goes on changing it. Everything else is
      // shared by reference and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Different for each thread and call, such as "3/12", so an answer handed to the wrong
          // thread is noticed.
          const std::string body = std::to_string(t) + "/" + std::to_string(i);
          switch (i % 3) {
            case 0: {
              Result<Response> r =
                  client.Do(Context::Background(),
                            {.method = "POST", .url = http.Url("/echo"), .body = body});
              if (r && r->status == 200 && r->body == body) ++ok;
              break;
            }
            case 1: {
              Result<ResponseStream> s =
                  client.Stream(Context::Background(), {.url = http.Url("/events")});
              // Leaves the switch without counting, so a stream that failed to open shows up as a
              // missing success.
              if (!s) break;
              SseReader reader(std::move(*s));
              for (;;) {
                Result<std::optional<SseEvent>> e = reader.Next(Context::Background());
                // Ends the loop both at the end of the stream and on an error. A stream that was
                // cut short is caught by the total of events, not by the success count.
                if (!e || !*e) break;
                ++events;
              }
              ++ok;
              break;
            }
            case 2: {
              auto [ctx, cancel] = WithCancel(Context::Background());
              // Cancelled before the call starts, so Do must report the context's end and nothing
              // else.
              cancel();
              Result<Response> r = client.Do(ctx, {.url = http.Url("/echo")});
              if (!r && Is(r.error(), kErrCanceled)) ++cancelled;
              break;
            }
          }
        }
      });
    }
  }
  int per_thread_ok = 0;
  int per_thread_cancelled = 0;
  // Repeats the split of the switch above: of the calls 0 to 19, six leave a remainder of 2 and
  // fourteen do not. With 8 threads that makes 112 successes and 48 cancellations.
  for (int i = 0; i < kCalls; ++i) (i % 3 == 2 ? per_thread_cancelled : per_thread_ok)++;
  EXPECT_EQ(ok.load(), kThreads * per_thread_ok);
  EXPECT_EQ(cancelled.load(), kThreads * per_thread_cancelled);
  int streams_per_thread = 0;
  // Counts the calls 1, 4, up to 19, seven for each thread. With seven events in each stream, 8
  // threads receive 392.
  for (int i = 0; i < kCalls; ++i) streams_per_thread += i % 3 == 1;
  EXPECT_EQ(events.load(), kThreads * streams_per_thread * 7);  // 9-byte writes until offset 60
}

}  // namespace
}  // namespace ostrel::http
