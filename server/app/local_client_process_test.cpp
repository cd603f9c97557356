// Runs the built ostrel-server as a child process on the test cluster and
// treats it as a hostile local client would: connections that never finish
// their headers, headers and webhook bodies that trickle in a byte at a time,
// requests whose framing HTTP/1.1 leaves ambiguous. The API must keep
// answering, and the trickles must be dropped at the read deadline. And a
// settings form that writes back the masked secret it was shown must leave
// the key the model service gets as it was. A script with the token that
// opens conversation after conversation must find neither a thread nor
// memory kept for each one it is done with.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/front/http_probe_test.h"
#include "testing/channel/channel_server.h"
#include "testing/eventually.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_TEST_ASAN 1
#endif
#endif
#ifndef OSTREL_TEST_ASAN
#define OSTREL_TEST_ASAN 0
#endif

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using nlohmann::json;
using ::ostrel::testing::FakeOpenAI;
using namespace std::chrono_literals;

// How soon the API answers while other clients hold connections open: a
// stalled gate kept it silent for half a minute and more, and a loaded
// machine can take a second for an answer that a quiet one gives at once.
constexpr auto kPromptly = 3s;

class LocalClientTest : public ostrel::testing::ChannelServerTest {
 protected:
  LocalClientTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  // How long a GET of `path` (with the token when `token`) took to answer
  // 200; fails the test when it did not.
  std::chrono::milliseconds TimedGet(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto began = std::chrono::steady_clock::now();
    auto r = client.Get(path);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
    if (r) EXPECT_EQ(r->status, 200) << path;
    return took;
  }
  // chat.send of `params` through `rpc`, sent again while the main lane
  // refuses it as full (it runs four at once), for at most 30 s: the run's
  // ID, or empty when the send failed otherwise or for too long.
  static std::string SendWhileOverloaded(ostrel::testing::RpcClient& rpc, const json& params) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const json reply = rpc.Call("chat.send", params);
      if (reply.contains("result")) return reply["result"].value("runId", "");
      if (std::chrono::steady_clock::now() > give_up || reply.dump().find("queue overloaded") == std::string::npos) {
        ADD_FAILURE() << reply.dump();
        return "";
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::chrono::milliseconds TimedServerInfo() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto began = std::chrono::steady_clock::now();
    auto r = client.Post("/rpc", {{"Authorization", std::string("Bearer ") + kToken}},
                         R"({"jsonrpc":"2.0","id":1,"method":"server.info"})", "application/json");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(r) << "server.info: " << httplib::to_string(r.error());
    if (r) EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("result")) << r->body;
    return took;
  }
};

// None of these needs a token, and each connection sends its bytes once.
// The head is read once, in the form the HTTP library serves, so that a
// request written in another legal or near-legal form waits in the gate or
// is refused at once, as the plain form is, instead of taking a worker.
TEST_F(LocalClientTest, HalfOpenConnectionsLeaveTheApiAnswering) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  struct Case {
    std::string name, part;
  };
  const Case cases[] = {
      {"an unfinished head", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "},
      // The whole head is here, its body never comes.
      {"a webhook body that never comes",
       "POST /webhook/telegram/telegram:none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n{"},
      // The library routes on the decoded path: a webhook all the same.
      {"a webhook body that never comes, the path escaped",
       "POST /%77ebhook/telegram/x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n{"},
      // The library takes a bare LF for no line end and reads on.
      {"a head ended by a bare LF", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n\n"},
      // A length to a reading that trims names, none to the library, which
      // then reads the body until the connection ends.
      {"a whole webhook body behind a name with a blank",
       "POST /webhook/telegram/x HTTP/1.1\r\nHost: a\r\n Content-Length: 43\r\n\r\n" + std::string(43, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> stalled;
    for (int i = 0; i < 1100; ++i) {
      const int fd = front::probe::Connect(port_);
      ASSERT_GE(fd, 0) << "connection " << i;
      ASSERT_GT(::send(fd, c.part.data(), c.part.size(), MSG_NOSIGNAL), 0);
      stalled.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_LT(TimedGet("/health"), kPromptly);
      EXPECT_LT(TimedServerInfo(), kPromptly);
    }
    for (int fd : stalled) ::close(fd);
  }
}

TEST_F(LocalClientTest, TricklingHeadersAndWebhookBodiesAreDroppedAtTheReadDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer({{"OSTREL_IO_READ_TIMEOUT", "2s"}}));
  struct Case {
    std::string name, start;
  };
  const Case cases[] = {
      {"header", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "},
      {"webhook body", "POST /webhook/telegram/telegram:main HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"},
      {"webhook body, the path escaped", "POST /%77ebhook/telegram/telegram:main HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"},
      {"header lines after a bare LF, no token", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n\nX-Pad: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte every 250 ms, each well within the 2 s read timeout.
    const auto closed = front::probe::TrickleUntilClosed(port_, c.start, ' ', 250ms, /*limit=*/12s);
    EXPECT_TRUE(closed.has_value()) << "still open after 12 s";
    if (closed) EXPECT_LT(*closed, 4s);
  }
  EXPECT_LT(TimedGet("/health"), kPromptly);
}

// What HTTP/1.1 leaves ambiguous is refused, at once; a POST that announces
// no body is answered at once.
TEST_F(LocalClientTest, AmbiguousRequestsAreAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  const std::string auth = std::string("\r\nAuthorization: Bearer ") + kToken;
  struct Case {
    std::string name, head, status_line;
  };
  const Case cases[] = {
      {"two Host headers, the allowed one last",
       "GET /ready HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1", "HTTP/1.1 400"},
      // Taken as the last length, the request would reach its route (404:
      // no such account).
      {"two different lengths",
       "POST /webhook/telegram/telegram:none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 0",
       "HTTP/1.1 400"},
      // Unanswered, a webhook body in codings the server cannot read was
      // waited for until the read deadline, on a worker.
      {"a coding the server does not read",
       "POST /webhook/telegram/telegram:none HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked",
       "HTTP/1.1 501"},
      // A webhook body in chunks has no length the server can wait for
      // before it spends a worker on it.
      {"a webhook body in chunks",
       "POST /webhook/telegram/telegram:none HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 411"},
      {"a 64 KB target", "GET /health?" + std::string(64 << 10, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 414"},
      // No body at all: the JSON-RPC endpoint answers its parse error.
      {"a POST without length or chunks", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1" + auth, "HTTP/1.1 400"},
      {"two Authorization headers, the right one last",
       "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope" + auth, "HTTP/1.1 400"},
      {"a folded header line", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n 2", "HTTP/1.1 400"},
      // The Host check sees the value as it came, not percent-decoded and
      // cut at a NUL.
      {"an escaped Host", "GET /ready HTTP/1.1\r\nHost: %6cocalhost", "HTTP/1.1 403"},
      {"a Host with an escaped NUL", "GET /ready HTTP/1.1\r\nHost: localhost%00.evil.example", "HTTP/1.1 403"},
      {"a Host with an escaped colon", "GET /ready HTTP/1.1\r\nHost: localhost%3a.evil.example", "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT(front::probe::RawExchange(port_, c.head, /*sent=*/0), ::testing::StartsWith(c.status_line));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
}

// A JSON-RPC client that reuses its connection (as Node's default agent
// does) gets the answer to its next call after a refused one; where the
// server must close, its answer says so and the connection ends only after
// it; and one request is never answered twice.
TEST_F(LocalClientTest, AConnectionReusedAfterARefusalGetsItsNextAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string info = R"({"jsonrpc":"2.0","id":2,"method":"server.info"})";
  const std::string call = "POST /rpc HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(info.size()) +
                           "\r\nConnection: close\r\n\r\n" + info;

  // A batch is refused with 400 after its body was read: the connection
  // goes on, and the call behind it is answered on it.
  const front::probe::Conversation batch =
      front::probe::Converse(port_, "POST /rpc HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n\r\n[]" + call);
  EXPECT_EQ(batch.Statuses(), (std::vector<std::string>{"400", "200"})) << batch.got;
  EXPECT_THAT(batch.got.substr(0, batch.got.find("\r\n\r\n")), ::testing::Not(::testing::HasSubstr("Connection: close")));
  EXPECT_THAT(batch.got, ::testing::HasSubstr(R"("result")"));

  // Refused before its body: the answer says the connection closes, and it
  // is read whole before the end, not cut off by a reset.
  const front::probe::Conversation unread =
      front::probe::Converse(port_, "POST /rpc HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n" + std::string(5000, '{'));
  EXPECT_EQ(unread.Statuses(), std::vector<std::string>{"401"}) << unread.got;
  EXPECT_THAT(unread.got, ::testing::HasSubstr("Connection: close"));
  EXPECT_THAT(unread.got, ::testing::Not(::testing::HasSubstr("Keep-Alive")));
  EXPECT_EQ(unread.end, front::probe::Conversation::End::kClosed);

  // A second length past a bare LF, and a request behind it: one answer.
  const front::probe::Conversation smuggled = front::probe::Converse(
      port_, "POST /webhook/telegram/x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\nContent-Length: 40\r\n\r\n"
             "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(smuggled.Statuses(), std::vector<std::string>{"400"}) << smuggled.got;
}

// A script that half-closes right after its request (`nc -N`) gets the
// answer, with and without a token.
TEST_F(LocalClientTest, AClientThatHalfClosesAfterItsRequestIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  const std::string info = R"({"jsonrpc":"2.0","id":1,"method":"server.info"})";
  struct Case {
    std::string name, sent, part;
  };
  const Case cases[] = {
      {"health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", R"("status")"},
      {"server.info", std::string("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken +
                          "\r\nContent-Length: " + std::to_string(info.size()) + "\r\n\r\n" + info,
       R"("result")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const front::probe::Conversation conv = front::probe::Converse(port_, c.sent, /*half_close=*/true);
    EXPECT_EQ(conv.Statuses(), std::vector<std::string>{"200"}) << conv.got;
    EXPECT_THAT(conv.got, ::testing::HasSubstr(c.part));
    EXPECT_EQ(conv.end, front::probe::Conversation::End::kClosed);
  }
}

// Webhook bodies need no token, and each waits in the gate until it is
// whole: together they stay within a budget, so connections that send
// nearly all of a large body and then nothing cannot pin the memory of
// every connection the gate may hold.
TEST_F(LocalClientTest, WebhookBodiesWaitingInTheGateStayWithinABudget) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  constexpr int kConnections = 100;
  const std::string head =
      "POST /webhook/telegram/telegram:none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n";
  const std::string body((1 << 20) - 1, '{');
  std::vector<int> conns;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = front::probe::Connect(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    const timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // A connection the server has closed takes no more.
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (size_t sent = 0; sent < body.size();) {
      const ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    conns.push_back(fd);
  }
  // The budget holds a few dozen such bodies; without one, all of them
  // stayed, 100 MiB in all.
  int closed = 0;
  for (int fd : conns) closed += front::probe::ClosedByServer(fd, 100ms) ? 1 : 0;
  EXPECT_GE(closed, kConnections / 2);
  EXPECT_LT(TimedGet("/health"), kPromptly);
  for (int fd : conns) ::close(fd);
}

TEST_F(LocalClientTest, MaskedSecretWrittenBackKeepsTheKeyTheModelGets) {
  // The key lives in the store only, where config.set writes.
  ASSERT_NO_FATAL_FAILURE(StartStaticServer({{"OPENAI_API_KEY", ""}}));
  openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("fine"); });
  ConfigSet("llm.openai.api_key", "sk-test");
  ASSERT_TRUE(server_->WaitForOut("Base runner rebuilt after config change"));
  const auto chat_completes = [&] {
    const json sent = Ok("chat.send", {{"body", "hello"}});
    const json outcome = Ok("run.wait", {{"runId", sent.value("runId", "")}, {"timeoutMs", 60000}});
    EXPECT_EQ(outcome["status"], "completed") << outcome.dump();
    ASSERT_FALSE(openai_.requests().empty());
    EXPECT_EQ(openai_.requests().back().Header("Authorization"), "Bearer sk-test");
  };
  ASSERT_NO_FATAL_FAILURE(chat_completes());

  const json item = Ok("config.get", {{"key", "llm.openai.api_key"}})["item"];
  const std::string shown = item["effective_value"];
  ASSERT_EQ(shown, "*******");
  ConfigSet("llm.openai.api_key", shown);
  Ok("config.set_many", {{"items", json::array({{{"key", "llm.openai.api_key"}, {"value", shown}}})}});
  EXPECT_EQ(Ok("config.history", {{"key", "llm.openai.api_key"}})["records"].size(), 1u);
  ASSERT_NO_FATAL_FAILURE(chat_completes());
}

// Each conversation runs on a worker of its own while it has messages; a
// burst of new conversations must not leave one thread behind for each.
// The fixture reads the server's output all along, so its log never holds
// the server back, however long the burst.
TEST_F(LocalClientTest, ManyNewConversationsLeaveNoThreadBehindEach) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("fine"); });
  const json first = Ok("chat.send", {{"body", "hello"}, {"session_key", "warm-up"}});
  Ok("run.wait", {{"runId", first.value("runId", "")}, {"timeoutMs", 60000}});
  const int64_t before = front::probe::Threads(server_->pid());
  ASSERT_GT(before, 0);

  constexpr int kSessions = 1500;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::atomic<bool> sending{true};
  int64_t peak = before;
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak, front::probe::Threads(server_->pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      ostrel::testing::RpcClient rpc(port_, kToken);
      for (int i = next++; i < kSessions; i = next++) {
        if (SendWhileOverloaded(rpc, {{"body", "hi"}, {"session_key", "burst-" + std::to_string(i)}}).empty()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  sending = false;
  sampler.join();
  EXPECT_EQ(failures.load(), 0);
  // The idle workers are bounded (16), whatever the number of conversations.
  // During the burst come the four main-lane runs and the front's workers
  // for four clients, not one thread for each of the 1,500 conversations.
  EXPECT_LE(peak, before + 40) << before << " threads before";
  int64_t now = 0;
  EXPECT_TRUE(ostrel::testing::Eventually([&] {
    now = front::probe::Threads(server_->pid());
    return now <= before + 24;
  }, 10s)) << now << " threads, " << before << " before";
}

// Conversations come and go: what the server keeps for one (the parsed
// contents of its turns for the next turn, the timers of its runs) goes with
// it, so that its memory is the same after each set of conversations,
// deleted before the next. 25 turns a conversation, each with a question of
// its own of 2 KB, show it as well as 75 short ones and keep the test short.
TEST_F(LocalClientTest, DeletedConversationsGiveTheirMemoryBack) {
#if OSTREL_TEST_ASAN
  // The sanitizer's allocator keeps growing for many sets of this size, kept
  // memory or not: the resident size tells nothing about the server's own.
  GTEST_SKIP() << "resident memory is only meaningful without the address sanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(StartStaticServer({{"LOG_LEVEL", "error"}}));
  openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("fine"); });
  // A first set warms the server up (its pools, threads and arenas), then
  // three are measured.
  constexpr int kSets = 4, kSessions = 20, kTurns = 25;
  const std::string question(2000, 'q');
  std::vector<int64_t> resident;
  for (int set = 0; set < kSets; ++set) {
    SCOPED_TRACE(set);
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        ostrel::testing::RpcClient rpc(port_, kToken);
        for (int turn = 0; turn < kTurns; ++turn) {
          for (int s = c; s < kSessions; s += 4) {
            const std::string key = "set-" + std::to_string(set) + "-" + std::to_string(s);
            const std::string run =
                SendWhileOverloaded(rpc, {{"body", key + " " + std::to_string(turn) + question}, {"session_key", key}});
            const json outcome = rpc.Call("run.wait", {{"runId", run}, {"timeoutMs", 60000}});
            EXPECT_EQ(outcome["result"].value("status", ""), "completed") << outcome.dump();
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
    for (int s = 0; s < kSessions; ++s) {
      Ok("session.delete", {{"session_key", "set-" + std::to_string(set) + "-" + std::to_string(s)}});
    }
    resident.push_back(front::probe::ResidentKiB(server_->pid()));
  }
  EXPECT_EQ(Ok("session.list", {{"limit", 100}})["total"], 0);
  // Each set's questions take 1 MB as text, and more parsed: kept for good,
  // they made the server grow by 2 MB or more with every set.
  EXPECT_LT(resident[kSets - 1] - resident[1], 1536) << resident[1] << " KiB after the second set, "
                                                    << resident[kSets - 1] << " KiB after the last";
}

}  // namespace
}  // namespace ostrel::app
