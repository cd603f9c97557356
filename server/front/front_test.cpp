#include "server/front/front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "server/front/http_probe_test.h"
#include "testing/eventually.h"
#include "testing/gate.h"
#include "testing/matchers.h"

namespace ostrel::front {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

const std::string kToken = "0123456789abcdefghijABCDEFGHIJ-_";  // 32 bytes, many distinct

TEST(ValidateAuthTokenTest, ChecksInOrder) {
  struct Case {
    std::string name, token, want;  // want empty: accepted
  };
  const Case cases[] = {
      {"empty", "", "OSTREL_IO_AUTH_TOKEN is required but not set"},
      {"trailing newline", kToken + "\n", "OSTREL_IO_AUTH_TOKEN must not have leading or trailing whitespace"},
      {"leading blank", " " + kToken, "OSTREL_IO_AUTH_TOKEN must not have leading or trailing whitespace"},
      {"31 bytes", kToken.substr(0, 31), "OSTREL_IO_AUTH_TOKEN too short: got 31 bytes, minimum 32"},
      {"one character repeated", std::string(32, 'a'),
       "OSTREL_IO_AUTH_TOKEN has too few unique characters: got 1, minimum 8"},
      // Invalid bytes all count as the one replacement character.
      {"invalid bytes", std::string(26, '\xff') + "abcdef",
       "OSTREL_IO_AUTH_TOKEN has too few unique characters: got 7, minimum 8"},
      {"multi-byte characters count once each", "ééééééééééééééééabcdefg", ""},
      {"accepted", kToken, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateAuthToken(c.token);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ParseAllowedHostsTest, ListsAndDefaults) {
  using Set = std::set<std::string>;
  EXPECT_EQ(ParseAllowedHosts(""), (Set{"127.0.0.1", "localhost"}));
  EXPECT_EQ(ParseAllowedHosts(",, ,"), (Set{"127.0.0.1", "localhost"}));
  EXPECT_EQ(ParseAllowedHosts(" My.Host.Example , ,LOCALHOST"), (Set{"my.host.example", "localhost"}));
}

TEST(IsLocalOriginTest, OnlyLocalHostNames) {
  struct Case {
    std::string origin;
    bool want;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://127.0.0.1:5173", true},
      {"ostrel-ui://localhost", true},
      {"HTTP://LOCALHOST:80", true},
      {"http://user@localhost:3000/path", true},
      {"http://sub.localhost", false},
      {"http://127.0.0.2", false},
      {"http://[::1]:3000", false},
      {"localhost", false},
      {"null", false},
      {"http://local%68ost", false},
      {"", false},
      {"://localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(IsLocalOrigin(c.origin), c.want);
  }
}

TEST(ParseCorsOriginsTest, EmptyMeansLocalRule) {
  EXPECT_EQ(ParseCorsOrigins("  "), std::nullopt);
  EXPECT_EQ(ParseCorsOrigins("https://a.example, https://b.example"),
            (std::set<std::string>{"https://a.example", "https://b.example"}));
  // A set with no origin allows none, unlike no set.
  EXPECT_EQ(ParseCorsOrigins(" , "), std::set<std::string>{});
}

TEST(RedactQueryTokenTest, HidesTheTokenParameterOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/api/events", "/api/events"},
      {"/api/events?token=s3cret", "/api/events?token=[REDACTED]"},
      {"/api/stream?session=a&token=s3cret&x=1", "/api/stream?session=a&token=[REDACTED]&x=1"},
      {"/api/stream?token=a&token=b", "/api/stream?token=[REDACTED]&token=[REDACTED]"},
      {"/api/stream?%74oken=s3cret", "/api/stream?%74oken=[REDACTED]"},
      {"/api/stream?tokens=keep#frag", "/api/stream?tokens=keep#frag"},
      {"http://h/api/events?token=s3cret#x", "http://h/api/events?token=[REDACTED]#x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactQueryToken(c.in), c.want);
  }
}

// A front with the full middleware chain on 127.0.0.1, serving until the
// test ends.
class FrontTest : public ::testing::Test {
 protected:
  void StartFront(OriginSet origins = std::nullopt, Front::Options options = {}) {
    front_ = std::make_unique<Front>(std::move(options));
    front_->Use(HostValidationMiddleware(ParseAllowedHosts("")));
    front_->Use(CorsMiddleware(std::move(origins)));
    front_->Use(AuthMiddleware(kToken));
    front_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("healthy", "text/plain");
    });
    front_->Get("/rpc-get", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // A body of "[]" is refused by the route itself, after the library has
    // read it, as the JSON-RPC endpoint refuses a batch.
    front_->Post("/rpc", [](const httplib::Request& req, httplib::Response& res) {
      if (req.body == "[]") res.status = 400;
      res.set_content(req.body == "[]" ? "rejected" : "ok", "text/plain");
    });
    front_->Get("/api/events", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("events", "text/plain");
    });
    front_->Get("/api/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("stream", "text/plain");
    });
    front_->Post("/webhook/telegram/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hook", "text/plain");
    });
    front_->Post("/webhook/slack/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hook", "text/plain");
    });
    // A body of `bytes` bytes (query parameter) of the type `type`.
    front_->Get("/body", [](const httplib::Request& req, httplib::Response& res) {
      const size_t bytes = std::stoul(req.get_param_value("bytes"));
      std::string body = "[";
      for (size_t i = 0; body.size() + 1 < bytes; ++i) body += (i % 10 == 0 ? '\n' : ' ');
      body += "]";
      res.set_content(body, req.get_param_value("type"));
    });
    // Answers once the test opens hold_; hold_entered_ says it has begun.
    front_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      hold_entered_ = true;
      (void)hold_.Wait(10s);
      res.set_content("held", "text/plain");
    });
    front_->Get("/boom", [this](const httplib::Request&, httplib::Response&) {
      ++booms_;
      throw std::runtime_error("handler exploded");
    });
    Result<std::string> addr = front_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(addr) << addr.error().message();
    address_ = *addr;
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    front_->Serve([this](const Status& st) { ended_.set_value(st); });
  }

  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }
  httplib::Result Post(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path, headers, "{}", "application/json");
  }
  httplib::Result Options(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Options(path, headers);
  }
  // See probe::RawExchange: the rest of the body is never sent, so an
  // answer shows that the server did not wait for it.
  std::string RawExchange(const std::string& head, size_t sent) { return probe::RawExchange(port_, head, sent); }

  static httplib::Headers Bearer(const std::string& token = kToken) {
    return {{"Authorization", "Bearer " + token}};
  }

  // Before front_: the front's end is reported while it is destroyed.
  std::promise<Status> ended_;
  std::atomic<int> booms_{0};
  ::ostrel::testing::Gate hold_;
  std::atomic<bool> hold_entered_{false};
  std::unique_ptr<Front> front_;
  std::string address_;
  int port_ = 0;
};

TEST_F(FrontTest, OpenConnectionsDoNotStallOthers) {
  StartFront();
  // Clients that connect and keep their connection open hold a worker each,
  // as idle keep-alive clients and event streams do: well beyond any fixed
  // number of workers.
  std::vector<std::unique_ptr<httplib::Client>> held;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    c->set_read_timeout(5, 0);
    auto r = c->Get("/health");
    ASSERT_TRUE(r) << "connection " << i << ": " << httplib::to_string(r.error());
    held.push_back(std::move(c));
  }
  httplib::Client late("127.0.0.1", port_);
  late.set_read_timeout(5, 0);
  auto r = late.Get("/health");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

// Connections that never finish their header wait in the gate, not on a
// worker: far more of them than there are workers leave requests served.
TEST_F(FrontTest, UnfinishedHeadersTakeNoWorker) {
  StartFront(std::nullopt, {.workers = {.min_workers = 1, .max_workers = 4}});
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) {
    const int fd = probe::Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string part = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    ASSERT_GT(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
    stalled.push_back(fd);
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(1, 0);
    auto r = client.Get("/health");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : stalled) ::close(fd);
}

// A webhook body waits in the gate until it is whole: while the rest is on
// the way it takes no worker, and once it has come the request is served.
// The same for one that follows an answered request on its connection.
TEST_F(FrontTest, AWebhookBodyInPartsTakesNoWorkerUntilWhole) {
  StartFront(std::nullopt, {.workers = {.min_workers = 1, .max_workers = 1}});
  const std::string head = "POST /webhook/telegram/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    std::string name, first;
    int answers;  // the number of "hook" answers once the rest has come
  };
  const Case cases[] = {
      {"a first request", head + "01234", 1},
      {"a request behind an answered one", head + "0123456789" + head + "01234", 2},
      // The library routes on the decoded path, and so does the gate.
      {"an escaped path", "POST /%77ebhook/telegram/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n01234", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = probe::Connect(port_);
    ASSERT_GE(fd, 0);
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    std::string got;
    const auto answers = [&got] {
      int n = 0;
      for (size_t at = got.find("hook"); at != std::string::npos; at = got.find("hook", at + 1)) ++n;
      return n;
    };
    const auto read_until = [&](int n) {
      char buf[4096];
      while (answers() < n) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
    };
    ASSERT_GT(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL), 0);
    read_until(c.answers - 1);
    {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(1, 0);
      auto r = client.Get("/health");
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 200);
    }
    const std::string rest = "56789";
    ASSERT_GT(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), 0);
    read_until(c.answers);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(answers(), c.answers) << got;
  }
}

TEST_F(FrontTest, BeyondTheWaitingBoundTheLongestWaitingCloses) {
  StartFront(std::nullopt, {.max_waiting = 3});
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(probe::Connect(port_));
    ASSERT_GE(idle.back(), 0);
    // One at a time, so that the order of waiting is the order here.
    ASSERT_TRUE(::ostrel::testing::Eventually([&] { return front_->WaitingConnections() == static_cast<size_t>(std::min(i + 1, 3)); }, 5s));
  }
  EXPECT_TRUE(probe::ClosedByServer(idle[0], 2s));
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(probe::ClosedByServer(idle[i], 100ms)) << i;
  for (int fd : idle) ::close(fd);
}

// The read timeout bounds a whole head, and the body of a request without
// the token, from the first byte on: bytes that trickle in, each well
// within the timeout, do not keep the connection. An authenticated body
// waits the timeout for each piece only.
TEST_F(FrontTest, TricklingHeadsAndPublicBodiesAreDroppedAtTheDeadline) {
  StartFront(std::nullopt, {.read_timeout = 400ms});
  struct Case {
    std::string name, start;
  };
  const Case cases[] = {
      {"head", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "},
      {"webhook body", "POST /webhook/telegram/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"},
      {"webhook body, the path escaped",
       "POST /%77ebhook/telegram/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"},
      // Past a bare LF the library would go on reading header lines, on a
      // worker, before any token is checked.
      {"header lines after a bare LF", "GET /rpc-get HTTP/1.1\r\nHost: 127.0.0.1\r\n\nX-Pad: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto closed = probe::TrickleUntilClosed(port_, c.start, 'a', /*every=*/50ms, /*limit=*/5s);
    EXPECT_TRUE(closed.has_value()) << "still open after 5 s";
    if (closed) EXPECT_LT(*closed, 1500ms);
  }

  const int fd = probe::Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Length: 12\r\n\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  for (int i = 0; i < 12; ++i) {  // 1.2 s in all, 100 ms apart
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1) << i;
  }
  char buf[512] = {};
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_GT(::recv(fd, buf, sizeof(buf) - 1, 0), 0);
  EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 200"));
  ::close(fd);
}

// What HTTP/1.1 leaves ambiguous is refused, and an announced empty body
// is not waited for.
TEST_F(FrontTest, AmbiguousFramingIsRefusedAndNoLengthMeansNoBody) {
  // A body waited for would hold each answer for the read timeout.
  constexpr auto kReadTimeout = 30s;
  StartFront(std::nullopt, {.read_timeout = kReadTimeout});
  const std::string auth = "\r\nAuthorization: Bearer " + kToken;
  struct Case {
    std::string name, head, status_line;
  };
  const Case cases[] = {
      {"two Host headers, the allowed one last", "GET /rpc-get HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1" + auth,
       "HTTP/1.1 400"},
      {"two Host headers alike", "GET /rpc-get HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1" + auth, "HTTP/1.1 400"},
      {"two Authorization headers, the right one last",
       "GET /rpc-get HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope" + auth, "HTTP/1.1 400"},
      // Whole to a reading that trims the name, no length to the library,
      // which then waited for the connection's end.
      {"a blank before a name", "POST /webhook/telegram/x HTTP/1.1\r\nHost: 127.0.0.1\r\n Content-Length: 0",
       "HTTP/1.1 400"},
      {"two different lengths", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth + "\r\nContent-Length: 2\r\nContent-Length: 0",
       "HTTP/1.1 400"},
      {"a list of different lengths", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth + "\r\nContent-Length: 0, 2",
       "HTTP/1.1 400"},
      {"a length that is no number", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth + "\r\nContent-Length: 2x",
       "HTTP/1.1 400"},
      {"length and chunks", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth +
                                "\r\nContent-Length: 0\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 400"},
      {"a coding but chunks last", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth + "\r\nTransfer-Encoding: foo",
       "HTTP/1.1 400"},
      {"chunks twice", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth + "\r\nTransfer-Encoding: chunked, chunked",
       "HTTP/1.1 400"},
      {"a coding before the chunks", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth +
                                         "\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 501"},
      {"the same length twice", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth + "\r\nContent-Length: 0\r\ncontent-length: 0",
       "HTTP/1.1 200"},
      {"POST without length or chunks", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth, "HTTP/1.1 200"},
      {"16 KB target", "GET /rpc-get?" + std::string(16 << 10, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 414"},
      {"64 KB target", "GET /rpc-get?" + std::string(64 << 10, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 414"},
      {"1 MB target", "GET /rpc-get?" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 414"},
      {"a head over 64 KB", "GET /rpc-get HTTP/1.1\r\nHost: 127.0.0.1" + [] {
         std::string pad;
         for (int i = 0; i < 20; ++i) pad += "\r\nX-Pad-" + std::to_string(i) + ": " + std::string(4000, 'p');
         return pad;
       }(), "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT(RawExchange(c.head, /*sent=*/0), ::testing::StartsWith(c.status_line));
    EXPECT_LT(std::chrono::steady_clock::now() - began, kReadTimeout / 3);
  }
}

TEST_F(FrontTest, ReportsTheAddressItBound) {
  StartFront();
  EXPECT_THAT(address_, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_GT(port_, 0);
}

TEST_F(FrontTest, HostCheckRefusesForeignHostsButNotWebhooks) {
  StartFront();
  struct Case {
    std::string name, host;
    int want;
  };
  const Case cases[] = {
      {"loopback with port", "127.0.0.1:" + std::to_string(port_), 200},
      {"localhost upper case", "LOCALHOST:1234", 200},
      {"other loopback address", "127.0.0.2", 403},
      {"foreign name", "evil.example", 403},
      // The value as it came, not as percent-decoded and cut at a NUL.
      {"an escaped allowed name", "%6cocalhost", 403},
      {"an escaped NUL after an allowed name", "localhost%00.evil.example", 403},
      {"an escaped colon after an allowed name", "localhost%3a.evil.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h = Bearer();
    h.emplace("Host", c.host);
    auto res = Get("/rpc-get", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(res->body, "");
    }
  }
  auto hook = Post("/webhook/telegram/acct", {{"Host", "evil.example"}});
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 200);
  EXPECT_EQ(hook->body, "hook");
}

TEST_F(FrontTest, BearerTokenRules) {
  StartFront();
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int want;
  };
  const Case cases[] = {
      {"no token", "GET", "/rpc-get", {}, 401},
      {"wrong token", "GET", "/rpc-get", Bearer(kToken.substr(1) + "x"), 401},
      {"lower-case scheme", "GET", "/rpc-get", {{"Authorization", "bearer " + kToken}}, 401},
      {"two spaces", "GET", "/rpc-get", {{"Authorization", "Bearer  " + kToken}}, 401},
      {"exact prefix", "GET", "/rpc-get", Bearer(), 200},
      {"post with token", "POST", "/rpc", Bearer(), 200},
      {"rpc with only the query token", "POST", "/rpc?token=" + kToken, {}, 401},
      {"event stream query token", "GET", "/api/events?token=" + kToken, {}, 200},
      {"session stream query token", "GET", "/api/stream?session=s&token=" + kToken, {}, 200},
      {"wrong header, right query", "GET", "/api/stream?token=" + kToken, Bearer("nope"), 401},
      {"health needs none", "GET", "/health", {}, 200},
      {"unknown path needs a token", "GET", "/nowhere", {}, 401},
      {"unknown path with a token", "GET", "/nowhere", Bearer(), 404},
      // Refused for its body (the route takes none), not for a token.
      {"health exempt for any method", "POST", "/health", {}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? Get(c.path, c.headers) : Post(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    if (c.want == 401 || c.want == 404 || c.want == 413) {
      EXPECT_EQ(res->body, "");
    }
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), c.want == 401 ? "Bearer" : "");
  }
}

TEST_F(FrontTest, PreflightAndOriginEcho) {
  StartFront();
  auto local = Options("/rpc", {{"Origin", "ostrel-ui://localhost"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 204);
  EXPECT_EQ(local->body, "");
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), "ostrel-ui://localhost");
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization, Last-Event-ID");
  EXPECT_EQ(local->get_header_value("Access-Control-Max-Age"), "86400");

  auto foreign = Options("/rpc", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 204);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(foreign->get_header_value("Access-Control-Max-Age"), "86400");

  // The host check comes first: no cross-origin headers on its refusal.
  auto wrong_host = Options("/rpc", {{"Origin", "http://localhost"}, {"Host", "evil.example"}});
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->status, 403);
  EXPECT_FALSE(wrong_host->has_header("Access-Control-Allow-Origin"));

  // The token check comes after: its refusal carries the origin.
  auto unauthorised = Post("/rpc", {{"Origin", "http://127.0.0.1:5173"}});
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  EXPECT_EQ(unauthorised->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

TEST_F(FrontTest, ConfiguredOriginsReplaceTheLocalRule) {
  StartFront(ParseCorsOrigins("https://a.example, https://b.example"));
  auto listed = Get("/health", {{"Origin", "https://b.example"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->get_header_value("Access-Control-Allow-Origin"), "https://b.example");
  auto local = Get("/health", {{"Origin", "http://localhost"}});
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->has_header("Access-Control-Allow-Origin"));
}

TEST(BodyLimitForTest, PerRoute) {
  EXPECT_EQ(BodyLimitFor("/rpc"), 65536u);
  EXPECT_EQ(BodyLimitFor("/webhook/telegram/acc"), 1u << 20);
  EXPECT_EQ(BodyLimitFor("/webhook/slack/acc"), 256u << 10);
  EXPECT_EQ(BodyLimitFor("/webhook/tg/acc"), 1u << 20) << "a Telegram account's own prefix";
  for (const char* path : {"/health", "/ready", "/api/events", "/rpc/x", "/nowhere"}) {
    EXPECT_EQ(BodyLimitFor(path), 0u) << path;
  }
}

// A body longer than its route allows is refused from its announced length,
// before any of it is read: the server answers although the client never
// sends the body.
TEST_F(FrontTest, OversizedBodiesAreRefusedBeforeReading) {
  StartFront();
  const std::string auth = "\r\nAuthorization: Bearer " + kToken;
  struct Case {
    std::string name, method, path;
    uint64_t length;
    std::string status_line, body_part;  // body_part empty: no body expected
  };
  const uint64_t huge = 100ull << 20;
  const Case cases[] = {
      {"rpc one over", "POST", "/rpc", 65537, "HTTP/1.1 200",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"request body too large"}})"},
      {"rpc huge", "POST", "/rpc", huge, "HTTP/1.1 200", "request body too large"},
      {"health", "POST", "/health", huge, "HTTP/1.1 413", ""},
      {"ready", "POST", "/ready", huge, "HTTP/1.1 413", ""},
      {"get with a body", "GET", "/health", 10, "HTTP/1.1 413", ""},
      // The library reads no body of a GET: it would be the next request.
      {"get with a body to a webhook", "GET", "/webhook/telegram/acc", 10, "HTTP/1.1 413", ""},
      {"events", "GET", "/api/events", huge, "HTTP/1.1 413", ""},
      {"unknown path", "POST", "/nowhere", huge, "HTTP/1.1 413", ""},
      {"other webhook", "POST", "/webhook/other/acc", huge, "HTTP/1.1 413", ""},
      {"telegram one over", "POST", "/webhook/telegram/acc", (1u << 20) + 1, "HTTP/1.1 413", ""},
      {"slack one over", "POST", "/webhook/slack/acc", (256u << 10) + 1, "HTTP/1.1 413", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RawExchange(c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1" + auth +
                                            "\r\nContent-Length: " + std::to_string(c.length),
                                        /*sent=*/100);
    EXPECT_THAT(got, ::testing::StartsWith(c.status_line));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    if (!c.body_part.empty()) {
      EXPECT_THAT(got, HasSubstr(c.body_part));
    }
  }
  // A chunked body on a route that takes none is refused before a chunk.
  const std::string chunked =
      RawExchange("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked", 0);
  EXPECT_THAT(chunked, ::testing::StartsWith("HTTP/1.1 413"));
}

// A request refused before its body is read (no token, a foreign host)
// closes its connection after the answer instead of reading the rest of the
// body; a bodiless refusal keeps the connection.
TEST_F(FrontTest, RefusalsBeforeTheBodyCloseTheConnection) {
  StartFront();
  struct Case {
    std::string name, head, status_line;
    bool closes;
  };
  const std::string huge = "\r\nContent-Length: " + std::to_string(100ull << 20);
  const Case cases[] = {
      {"no token", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + huge, "HTTP/1.1 401", true},
      {"wrong token", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\nContent-Length: 10",
       "HTTP/1.1 401", true},
      {"foreign host", "POST /rpc HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " + kToken + huge,
       "HTTP/1.1 403", true},
      {"chunked without token", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 401", true},
      {"no token, no body", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 401", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RawExchange(c.head, /*sent=*/c.closes ? 100 : 0);
    EXPECT_THAT(got, ::testing::StartsWith(c.status_line));
    if (c.closes) {
      EXPECT_THAT(got, HasSubstr("Connection: close"));
    } else {
      EXPECT_THAT(got, ::testing::Not(HasSubstr("Connection: close")));
    }
  }
}

// After an answer a connection goes on only where the library has read
// exactly the request: then the request sent right behind it is answered
// too, and the first answer says nothing of closing, so a client that
// reuses its connection finds it open. Otherwise the answer says
// "Connection: close" (and no keep-alive), the connection ends after it, and
// what came behind is never taken for a request.
TEST_F(FrontTest, AConnectionGoesOnOnlyWhereItsRequestWasReadExactly) {
  StartFront();
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string next = "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    std::string name, first, status;
    bool goes_on;
  };
  const Case cases[] = {
      {"a route's own 400, its body read", "POST /rpc HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n\r\n[]",
       "400", true},
      {"a 401 without a body", "GET /rpc-get HTTP/1.1\r\n" + host + "\r\n", "401", true},
      {"a body in chunks, read whole",
       "POST /rpc HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "200", true},
      {"a 401 before its body", "POST /rpc HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", "401", false},
      {"a body longer than its route takes", "POST /health HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", "413",
       false},
      {"chunks the library cannot read",
       "POST /rpc HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe::Conversation conv = probe::Converse(port_, c.first + next);
    EXPECT_EQ(conv.end, probe::Conversation::End::kClosed) << conv.got;
    const std::string first = conv.got.substr(0, conv.got.find("\r\n\r\n"));
    if (c.goes_on) {
      EXPECT_EQ(conv.Statuses(), (std::vector<std::string>{c.status, "200"})) << conv.got;
      EXPECT_THAT(first, ::testing::Not(HasSubstr("Connection: close")));
    } else {
      EXPECT_EQ(conv.Statuses(), std::vector<std::string>{c.status}) << conv.got;
      EXPECT_THAT(first, HasSubstr("Connection: close"));
      EXPECT_THAT(first, ::testing::Not(HasSubstr("Keep-Alive")));
    }
  }
}

// A client that half-closes right after its requests (as `nc -N` does)
// still gets their answers; the last says the connection closes.
TEST_F(FrontTest, AClientThatHalfClosesAfterItsRequestGetsTheAnswer) {
  StartFront();
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name, sent;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"a request without a body", "GET /health HTTP/1.1\r\n" + host + "\r\n", {"200"}},
      {"a request with a body", "POST /rpc HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken +
                                    "\r\nContent-Length: 2\r\n\r\n{}",
       {"200"}},
      {"a webhook, its body awaited in the gate",
       "POST /webhook/telegram/x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", {"200"}},
      {"two requests", "GET /health HTTP/1.1\r\n" + host + "\r\nGET /health HTTP/1.1\r\n" + host + "\r\n",
       {"200", "200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe::Conversation conv = probe::Converse(port_, c.sent, /*half_close=*/true);
    EXPECT_EQ(conv.Statuses(), c.statuses) << conv.got;
    EXPECT_EQ(conv.end, probe::Conversation::End::kClosed);
    EXPECT_THAT(conv.got.substr(conv.got.rfind("HTTP/1.1 ")), HasSubstr("Connection: close"));
  }
  // A half-close that comes while the request is being served, after the
  // request was read, is still found before the answer's head is written.
  {
    const int fd = probe::Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /hold HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(::ostrel::testing::Eventually([&] { return hold_entered_.load(); }, 5s));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    hold_.Open();
    std::string got;
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
  }
  // A request cut short by the half-close is not answered, and its
  // connection ends.
  const probe::Conversation cut = probe::Converse(port_, "GET /health HTTP/1.1\r\nHost: 1", /*half_close=*/true);
  EXPECT_EQ(cut.got, "");
  EXPECT_EQ(cut.end, probe::Conversation::End::kClosed);
}

// The bytes waiting in the gate have a bound for all connections together:
// past it the connections that have waited longest close, and the newest
// is still served once its body is whole.
TEST_F(FrontTest, BodiesWaitingInTheGateStayWithinTheirBudget) {
  StartFront(std::nullopt, {.max_buffered_bytes = 200000});
  std::vector<int> conns;
  for (size_t i = 0; i < 8; ++i) {
    conns.push_back(probe::Connect(port_));
    ASSERT_GE(conns.back(), 0);
    // One at a time, so that the order of waiting is the order here.
    ASSERT_TRUE(::ostrel::testing::Eventually([&] { return front_->WaitingConnections() == i + 1; }, 5s));
  }
  const std::string part =
      "POST /webhook/telegram/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x');
  for (int fd : conns) ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // 50 KB each: four would be over the bound.
  EXPECT_TRUE(probe::ClosedByServer(conns[0], 2s));
  EXPECT_TRUE(::ostrel::testing::Eventually([&] { return front_->WaitingConnections() <= 3; }, 5s))
      << front_->WaitingConnections() << " waiting";
  const std::string rest(50000, 'x');
  ASSERT_EQ(::send(conns.back(), rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  char buf[512] = {};
  const timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(conns.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_GT(::recv(conns.back(), buf, sizeof(buf) - 1, 0), 0);
  EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 200"));
  for (int fd : conns) ::close(fd);
}

TEST_F(FrontTest, BodiesWithinTheLimitReachTheirRoutes) {
  StartFront();
  httplib::Client client("127.0.0.1", port_);
  struct Case {
    std::string path;
    size_t size;
    httplib::Headers headers;
  };
  const Case cases[] = {{"/rpc", 65536, Bearer()},
                        {"/webhook/telegram/acc", 1u << 20, {}},
                        {"/webhook/slack/acc", 256u << 10, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Post(c.path, c.headers, std::string(c.size, ' '), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Bodiless requests are untouched.
  auto health = Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The body of a gzip stream, or "<not gzip>".
std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

TEST_F(FrontTest, RepliesAreCompressedOnlyWhenLargeAndAtTheFrontsChoice) {
  StartFront();
  httplib::Client client("127.0.0.1", port_);
  client.set_decompress(false);  // the bytes as sent
  constexpr size_t kLarge = kCompressedReplyMin * 4;
  struct Case {
    std::string name;
    size_t bytes;
    std::string type;
    std::string accept;  // the Accept-Encoding header
    bool gzipped;
  };
  const Case cases[] = {
      // The library alone would answer this one with brotli at its slowest.
      {"a few kilobytes of JSON", 4096, "application/json", "br, gzip, deflate", false},
      {"just under the bound", kCompressedReplyMin - 1, "application/json", "gzip", false},
      {"large JSON", kLarge, "application/json", "br, gzip, deflate", true},
      {"large text with parameters", kLarge, "text/plain; charset=utf-8", "GZIP;q=0.5", true},
      {"large, gzip refused", kLarge, "application/json", "br, gzip;q=0", false},
      {"large, brotli only", kLarge, "application/json", "br", false},
      {"large, identity only", kLarge, "application/json", "identity", false},
      {"large event stream", kLarge, "text/event-stream", "gzip", false},
      {"large binary", kLarge, "application/octet-stream", "gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = Bearer();
    headers.emplace("Accept-Encoding", c.accept);
    auto res = client.Get("/body?bytes=" + std::to_string(c.bytes) + "&type=" + httplib::detail::encode_query_param(c.type), headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200);
    if (c.gzipped) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
      EXPECT_LT(res->body.size(), c.bytes / 4);
      EXPECT_EQ(Gunzip(res->body).size(), c.bytes);
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
      EXPECT_EQ(res->body.size(), c.bytes);
    }
  }
}

TEST_F(FrontTest, HandlerExceptionAnswers500AndServingGoesOn) {
  StartFront();
  for (int i = 0; i < 3; ++i) {
    auto res = Get("/boom", Bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
  EXPECT_EQ(booms_.load(), 3);
  auto after = Get("/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(FrontTest, ShutdownEndsServingCleanly) {
  StartFront();
  // An idle keep-alive connection does not hold the shutdown up.
  httplib::Client keep("127.0.0.1", port_);
  keep.set_keep_alive(true);
  ASSERT_TRUE(keep.Get("/health"));
  std::future<Status> ended = ended_.get_future();
  EXPECT_THAT(front_->Shutdown(5s), IsOk());
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(ended.get(), IsOk());
  EXPECT_TRUE(front_->stopping_context().Done());
  EXPECT_FALSE(Get("/health"));
}

// A front whose one route holds its request for `hold`, whatever the
// stopping context says, with `final_wait` as its last wait.
struct SlowFront {
  SlowFront(std::chrono::milliseconds hold, std::chrono::milliseconds final_wait)
      : front(std::make_unique<Front>(Front::Options{.final_wait = final_wait})) {
    front->Get("/slow", [this, hold](const httplib::Request&, httplib::Response& res) {
      started.set_value();
      std::this_thread::sleep_for(hold);
      res.set_content("late", "text/plain");
    });
    Result<std::string> addr = front->Bind("127.0.0.1", 0);
    if (addr) port = std::stoi(addr->substr(addr->rfind(':') + 1));
    front->Serve([](const Status&) {});
  }
  // Sends one request on a thread of its own and returns once it runs.
  void StartRequest() {
    client = std::thread([port = port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60);
      (void)c.Get("/slow");
    });
    started.get_future().wait();
  }

  std::promise<void> started;
  std::unique_ptr<Front> front;
  int port = 0;
  std::thread client;
};

// A request that outlives the shutdown deadline: WaitForRequests waits for it
// at most final_wait, so the owner learns before it reports its own end
// whether the stop failed; one still running then makes the destruction end
// the process with status 1.
TEST(FrontFinalWaitTest, RequestsOutlivingTheShutdown) {
  {
    SlowFront slow(300ms, 10s);
    ASSERT_GT(slow.port, 0);
    slow.StartRequest();
    EXPECT_FALSE(slow.front->Shutdown(10ms).has_value());
    EXPECT_TRUE(slow.front->WaitForRequests());
    slow.front.reset();  // no second wait
    slow.client.join();
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SlowFront slow(60s, 100ms);
        slow.StartRequest();
        (void)slow.front->Shutdown(10ms);
        if (slow.front->WaitForRequests()) std::_Exit(3);  // the request cannot have ended
        slow.front.reset();
        std::_Exit(4);  // destruction returned
      },
      ::testing::ExitedWithCode(1), "HTTP requests still running 0 s after shutdown; exiting");
}

TEST(FrontBindTest, PortInUseIsAnError) {
  // A plain listening socket holds the port, as another program would.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  Front front(Front::Options{});
  Result<std::string> bound = front.Bind("127.0.0.1", port);
  ::close(fd);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace ostrel::front
