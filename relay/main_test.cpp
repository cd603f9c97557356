// The ostrel-relay program as a child process against the loopback relay
// service: its command line, init and port lines, event lines, the tunnel
// over ws and wss, the webhook proxy, and its exit codes.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/base64.h"
#include "lib/runtime/process.h"
#include "testing/fakes/relay/fake_relay.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using ::ostrel::testing::FakeRelay;
using ::ostrel::testing::HttpServer;
using ::ostrel::testing::IsOk;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// An upper bound, not a delay: the waits return as soon as their condition holds, so a generous
// value costs time only in a failing test.
constexpr milliseconds kWait{30000};

// One ostrel-relay child with its three standard streams piped.
class RelayChild {
 public:
  // Uses EXPECT because gtest's ASSERT macros do not work in a constructor. After a failed start
  // process_ stays empty and no reader runs, which the destructor allows for.
  RelayChild(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {OSTREL_RELAY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Environ();
    for (const std::string& e : extra_env) {
      // Splits at the first "=", so a value may contain more of them: "A=b=c" sets A to "b=c".
      const size_t eq = e.find('=');
      SetEnv(env, e.substr(0, eq), e.substr(eq + 1));
    }
    Result<Process> p = Process::Start(Context::Background(),
                                       {.argv = argv,
                                        .env = env,
                                        .stdin_mode = Stdio::kPipe,
                                        .stdout_mode = Stdio::kPipe,
                                        .stderr_mode = Stdio::kPipe});
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p) return;
    process_.emplace(std::move(*p));
    // Started last, because ReadLoop takes its descriptors from process_.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  // Killing the child closes its ends of the pipes, which lets ReadLoop reach end of file and the
  // join return. Destroying a thread that is still joinable would terminate the test program.
  ~RelayChild() {
    if (process_) process_->Kill();
    if (reader_.joinable()) reader_.join();
  }

  void WriteLine(const std::string& line) {
    ASSERT_THAT(WriteAll(process_->stdin_fd(), line + "\n"), IsOk());
  }
  void CloseStdin() { process_->CloseStdin(); }
  void Signal(int sig) { ASSERT_THAT(process_->Signal(sig), IsOk()); }

  // The next event line of `type` after the last one this found.
  Json NextEvent(const std::string& type, milliseconds timeout = kWait) {
    std::unique_lock lock{mu_};
    Json found;
    cv_.wait_for(lock, timeout, [&] {
      while (cursor_ < err_lines_.size()) {
        // The false argument makes a line that is not JSON come back as a discarded value instead
        // of throwing; is_object then passes over it.
        const Json e = Json::parse(err_lines_[cursor_++], nullptr, false);
        if (e.is_object() && e.value("type", "") == type) {
          found = e;
          return true;
        }
      }
      // Reached once the stored lines are used up. Returning true at the end of output stops the
      // wait early, with `found` still null.
      return done_;
    });
    return found;
  }
  // Every event kind written so far, in order.
  std::vector<std::string> Kinds() {
    // Works on the whole record and leaves cursor_ alone, so it can be mixed freely with
    // NextEvent.
    std::lock_guard lock{mu_};
    std::vector<std::string> out;
    for (const std::string& l : err_lines_) {
      const Json e = Json::parse(l, nullptr, false);
      if (e.is_object()) out.push_back(e.value("type", ""));
    }
    return out;
  }
  std::vector<std::string> PlainErrLines() {
    std::lock_guard lock{mu_};
    std::vector<std::string> out;
    for (const std::string& l : err_lines_) {
      if (!l.starts_with("{")) out.push_back(l);
    }
    return out;
  }
  std::string Stdout() {
    std::lock_guard lock{mu_};
    return out_;
  }

  // The exit code once the child has ended (-1 when it did not in time).
  int Wait(milliseconds timeout = kWait) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    Result<ExitStatus> s = process_->Wait(ctx);
    cancel();
    if (reader_.joinable()) reader_.join();
    if (!s) return -1;
    return s->code;
  }

 private:
  // Drains both pipes from one thread, so the child cannot block on a full one while a test waits
  // for the other. It ends when both have reached end of file.
  void ReadLoop() {
    const int out = process_->stdout_fd();
    const int err = process_->stderr_fd();
    bool out_open = true, err_open = true;
    std::string partial;
    while (out_open || err_open) {
      // poll ignores a negative descriptor and reports no events for it, so a finished pipe drops
      // out while the other is still served.
      pollfd fds[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      char buf[8192];
      // Tests for any event and not just POLLIN, because a closed pipe may report only a hang-up.
      // The read then returns 0 and marks the pipe finished.
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) {
          out_open = false;
        } else {
          std::lock_guard lock{mu_};
          out_.append(buf, static_cast<size_t>(n));
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(err, buf, sizeof buf);
        if (n <= 0) {
          err_open = false;
        } else {
          partial.append(buf, static_cast<size_t>(n));
          std::lock_guard lock{mu_};
          // Reads do not follow line ends: after "a\nb" arrives, "a" is stored and "b" stays in
          // `partial` until its newline comes.
          for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
            err_lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
          }
          cv_.notify_all();
        }
      }
    }
    std::lock_guard lock{mu_};
    // Keeps a last line that has no newline. It is stored under the same lock that sets done_, so
    // a waiter sees it before giving up.
    if (!partial.empty()) err_lines_.push_back(partial);
    done_ = true;
    cv_.notify_all();
  }

  std::optional<Process> process_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> err_lines_;  // guarded by mu_
  std::string out_;                     // guarded by mu_
  size_t cursor_ = 0;                   // guarded by mu_
  bool done_ = false;                   // guarded by mu_
  std::thread reader_;
};

// A local server with the webhook route, one that holds requests until
// released, and a count of every request it sees.
class LocalServer {
 public:
  LocalServer() {
    // Runs ahead of routing, so requests for unknown paths are counted as well. Unhandled passes
    // the request on to the routes.
    http_.server().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.server().Post("/webhook/telegram/abc", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
      {
        std::lock_guard lock{mu_};
        hosts_.push_back(req.get_header_value("Host"));
        paths_.push_back(req.path);
      }
      res.set_content("ok:" + req.body, "text/plain");
    });
    // Waiting on cv_ releases mu_, so several requests can be held here at once and waiting_ can
    // reach 2. The 30 s cap lets the handler end even if a test stops before Release.
    http_.server().Get("/webhook/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock{mu_};
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      res.set_content("slow", "text/plain");
    });
    EXPECT_THAT(http_.Start(), IsOk());
  }
  // Frees held handlers before the members are destroyed; they would otherwise sit out their 30 s.
  ~LocalServer() { Release(); }
  int port() const { return http_.port(); }
  // Lets a test know that requests are really in progress before it takes its next step.
  bool WaitForWaiting(int n) {
    std::unique_lock lock{mu_};
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock{mu_};
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock{mu_};
    return hosts_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock{mu_};
    return paths_;
  }

  std::atomic<int> hits{0};

 private:
  HttpServer http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> hosts_;  // guarded by mu_
  std::vector<std::string> paths_;  // guarded by mu_
  int waiting_ = 0;                 // guarded by mu_
  bool released_ = false;           // guarded by mu_
};

// The Host header carries the public name and the body is base64, as in the frames the agent
// answers. The tests decode the reply to "ok:u1" and look for the Host the local server saw.
Json Request(uint64_t id, const std::string& method, const std::string& path) {
  return {{"type", "REQUEST"}, {"stream_id", id}, {"method", method}, {"path", path},
          {"headers", {{"Host", "abc.relay.example.test"}}}, {"body", EncodeBase64("u1")}};
}

// The whole life of a sidecar agent against `relay`.
void RunSidecarSession(FakeRelay& relay, const std::vector<std::string>& env) {
  LocalServer local;
  HttpServer elsewhere;  // a loopback listener the tunnel must never reach
  std::atomic<int> elsewhere_hits{0};
  elsewhere.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    ++elsewhere_hits;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  ASSERT_THAT(elsewhere.Start(), IsOk());
  FakeRelay::Script script;
  // A limit of two keeps the overload check below small: two held requests fill it.
  script.welcome["max_streams"] = 2;
  relay.SetDefault(script);

  const std::string port = std::to_string(local.port());
  RelayChild child({"--relay-url", relay.Url(), "--port", port, "--stdin", "--sidecar-events"}, env);
  // The version event comes before the init line is sent, and connecting is expected only after
  // it.
  Json version = child.NextEvent("version");
  EXPECT_EQ(version["protocol_version"], 1);
  EXPECT_EQ(version["agent_version"], "1.0.0");
  child.WriteLine(R"({"type":"init"})");
  EXPECT_EQ(child.NextEvent("connecting")["url"], relay.Url());
  Json ready = child.NextEvent("ready");
  ASSERT_FALSE(ready.is_null()) << ::testing::PrintToString(child.Kinds());
  EXPECT_EQ(ready["subdomain"], "abc");
  EXPECT_EQ(relay.NextFrame("HELLO")["port"], local.port());

  // A webhook reaches the local server as 127.0.0.1:<port>.
  ASSERT_TRUE(relay.Send(Request(77, "POST", "/webhook/telegram/abc")));
  Json resp = relay.NextFrame("RESPONSE");
  EXPECT_EQ(resp["stream_id"], 77);
  EXPECT_EQ(resp["status"], 200);
  EXPECT_EQ(*DecodeBase64(resp["body"].get<std::string>()), "ok:u1");
  EXPECT_EQ(local.paths(), std::vector<std::string>{"/webhook/telegram/abc"});
  EXPECT_EQ(local.hosts(), std::vector<std::string>{"127.0.0.1:" + port});

  // Paths outside the webhooks never leave the agent.
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  uint64_t id = 100;
  // The "@" and "//" forms could turn the other listener into the host if the path were simply
  // joined to a base URL. The last two climb out of /webhook/ once dots are resolved, plainly or
  // percent-encoded. Each must be answered with 404.
  for (const std::string& path : {std::string("/rpc"), std::string("/health"), "@" + other + "/",
                                  "//" + other + "/x", std::string("/webhook/../rpc"),
                                  std::string("/webhook/%2e%2e/rpc")}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(relay.Send(Request(++id, "GET", path)));
    resp = relay.NextFrame("RESPONSE");
    EXPECT_EQ(resp["stream_id"], id);
    EXPECT_EQ(resp["status"], 404);
    EXPECT_EQ(*DecodeBase64(resp["body"].get<std::string>()), R"({"error":"not found"})");
  }
  // The one hit is the POST above. The counter sees every path, so a forwarded /rpc would show
  // here even though no such route exists.
  EXPECT_EQ(local.hits.load(), 1);
  EXPECT_EQ(elsewhere_hits.load(), 0);

  ASSERT_TRUE(relay.Send(Json{{"type", "PING"}, {"timestamp", 42}}));
  EXPECT_EQ(relay.NextFrame("PONG")["timestamp"], 42);

  // Two streams in flight fill max_streams 2; the third is refused at once.
  ASSERT_TRUE(relay.Send(Request(1, "GET", "/webhook/slow")));
  ASSERT_TRUE(relay.Send(Request(2, "GET", "/webhook/slow")));
  // Both streams must be in progress before the third is sent; otherwise it might be accepted in
  // place of one of them.
  ASSERT_TRUE(local.WaitForWaiting(2));
  ASSERT_TRUE(relay.Send(Request(3, "GET", "/webhook/slow")));
  // Streams 1 and 2 are still held, so the first answer to arrive has to be the refusal of stream
  // 3.
  resp = relay.NextFrame("RESPONSE");
  EXPECT_EQ(resp["stream_id"], 3);
  EXPECT_EQ(resp["status"], 503);
  EXPECT_EQ(resp["headers"], (Json{{"Content-Type", "application/json"}}));
  local.Release();
  // The two released requests may finish in either order, so only the status is checked and not
  // the stream.
  EXPECT_EQ(relay.NextFrame("RESPONSE")["status"], 200);
  EXPECT_EQ(relay.NextFrame("RESPONSE")["status"], 200);

  child.WriteLine(R"({"port":8088,"type":"port_changed"})");
  EXPECT_EQ(relay.NextFrame("UPDATE"), (Json{{"type", "UPDATE"}, {"port", 8088}}));
  EXPECT_EQ(child.NextEvent("port_updated")["port"], 8088);

  // Closing standard input stops the agent in the same way as a signal, and is reported with that
  // reason. The relay should get a GOODBYE frame first and the close frame after it.
  child.CloseStdin();
  EXPECT_EQ(child.NextEvent("stopping")["reason"], "signal");
  EXPECT_EQ(relay.NextFrame("GOODBYE")["reason"], "client_disconnect");
  std::optional<FakeRelay::CloseFrame> close = relay.NextClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "goodbye");
  EXPECT_EQ(child.NextEvent("stopped")["exit_code"], 0);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_THAT(child.Stdout(), ::testing::HasSubstr("service=ostrel-relay-agent"));
}

TEST(RelayProgramTest, SidecarSessionOverWs) {
  FakeRelay relay;
  ASSERT_THAT(relay.Start(), IsOk());
  RunSidecarSession(relay, {});
}

TEST(RelayProgramTest, SidecarSessionOverWss) {
  testing::TempDir dir;
  Result<testing::TestCertificates> certs = testing::MakeTestCertificates(dir.path());
  ASSERT_THAT(certs, IsOk());
  FakeRelay relay(*certs);
  ASSERT_THAT(relay.Start(), IsOk());
  // The test's own authority signed the relay's certificate, so the child has to be pointed at it;
  // Dial reads this variable when it loads the trusted roots.
  RunSidecarSession(relay, {"SSL_CERT_FILE=" + certs->ca_file.string()});
}

TEST(RelayProgramTest, RelayRefusalsEndTheAgentWithExitOne) {
  struct Case {
    std::string name;
    FakeRelay::Script script;
    std::string code, line;
  };
  FakeRelay::Script rate;
  // Refuses the HTTP upgrade itself, while the other case accepts the connection and then reports
  // an error over it. Both have to end the agent without another attempt: "connecting" may appear
  // once only.
  rate.refuse_status = 429;
  FakeRelay::Script version;
  version.error_code = "VERSION_MISMATCH";
  version.error_message = "agent too old";
  const Case cases[] = {
      {"429", rate, "RATE_LIMITED",
       "fatal: non-retryable: dial: RATE_LIMITED: too many requests — temporarily blocked (HTTP 429)"},
      {"version", version, "VERSION_MISMATCH", "fatal: non-retryable: VERSION_MISMATCH: agent too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.SetDefault(c.script);
    ASSERT_THAT(relay.Start(), IsOk());
    RelayChild child({"--relay-url", relay.Url(), "--port", "19231", "--sidecar-events"});
    Json fatal = child.NextEvent("fatal");
    EXPECT_EQ(fatal["code"], c.code);
    EXPECT_EQ(fatal["exit_code"], 1);
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(child.PlainErrLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(child.Kinds(), (std::vector<std::string>{"version", "connecting", "fatal", "stopped"}));
    // A refused upgrade leaves no WebSocket to close, so a close frame is expected only where the
    // error came over the tunnel.
    if (!c.script.error_code.empty()) {
      std::optional<FakeRelay::CloseFrame> close = relay.NextClose();
      ASSERT_TRUE(close.has_value());
      EXPECT_EQ(close->code, 1000);
    }
  }
}

// Counts four connections: the first is turned away with FOO, the second ends by GOODBYE, the
// third by silence, and the fourth shows that the agent came back after that too.
TEST(RelayProgramTest, RetryableEndsReconnect) {
  FakeRelay relay;
  FakeRelay::Script foo;
  foo.error_code = "FOO";
  foo.error_message = "later";
  // Queued for the first connection; the later ones get the default script set below.
  relay.Enqueue(foo);
  FakeRelay::Script fast;
  fast.welcome["heartbeat_interval"] = 1;  // dead after 3 s without PING
  relay.SetDefault(fast);
  ASSERT_THAT(relay.Start(), IsOk());
  // Also covers the other way to write flags, with a single dash and the value after "=".
  RelayChild child({"-relay-url=" + relay.Url(), "-port=19231", "-sidecar-events"});
  EXPECT_EQ(child.NextEvent("error")["code"], "CONNECT_FAILED");
  ASSERT_FALSE(child.NextEvent("ready").is_null());
  // GOODBYE from the relay: reconnect.
  ASSERT_TRUE(relay.Send(Json{{"type", "GOODBYE"}, {"reason", "maintenance"}}));
  ASSERT_FALSE(child.NextEvent("disconnected").is_null());
  ASSERT_FALSE(child.NextEvent("ready").is_null());
  // Silence: no PING for three intervals ends the connection too.
  ASSERT_FALSE(child.NextEvent("disconnected").is_null());
  ASSERT_FALSE(child.NextEvent("ready").is_null());
  EXPECT_TRUE(relay.WaitForConnections(4));
}

// SIGKILL in the middle of a proxied webhook: the relay sees the tunnel
// break off with no answer for that stream, and an agent started again
// connects anew and carries webhooks as before.
TEST(RelayProgramTest, KilledMidTunnelReconnectsWhenStartedAgain) {
  FakeRelay relay;
  ASSERT_THAT(relay.Start(), IsOk());
  LocalServer local;
  const std::vector<std::string> args = {"--relay-url", relay.Url(), "--port", std::to_string(local.port()),
                                         "--sidecar-events"};
  {
    RelayChild first(args);
    ASSERT_FALSE(first.NextEvent("ready").is_null());
    ASSERT_TRUE(relay.Send(Request(1, "GET", "/webhook/slow")));
    // The request must have reached the local server before the kill, or the test would not be
    // cutting off a stream in progress.
    ASSERT_TRUE(local.WaitForWaiting(1));
    first.Signal(SIGKILL);
    EXPECT_NE(first.Wait(), 0);
    EXPECT_NE(first.Kinds().back(), "stopped") << "a killed agent writes nothing more";
  }
  // With the connection known to have ended, a close frame would already be recorded, so the next
  // check needs no waiting time.
  ASSERT_TRUE(relay.WaitForEnded(1));
  EXPECT_FALSE(relay.NextClose(milliseconds(0)).has_value()) << "the tunnel broke off without a close frame";
  local.Release();  // the held request's answer has nowhere to go

  RelayChild second(args);
  ASSERT_FALSE(second.NextEvent("ready").is_null()) << ::testing::PrintToString(second.Kinds());
  ASSERT_TRUE(relay.WaitForConnections(2));
  // Uses a new stream number, so a late or repeated answer for stream 1 can be told apart in the
  // check of all messages below.
  ASSERT_TRUE(relay.Send(Request(2, "POST", "/webhook/telegram/abc")));
  const Json resp = relay.NextFrame("RESPONSE");
  EXPECT_EQ(resp["stream_id"], 2);
  EXPECT_EQ(resp["status"], 200);
  EXPECT_EQ(*DecodeBase64(resp["body"].get<std::string>()), "ok:u1");

  // Nothing ever answered the stream that was in flight at the kill: it is
  // not reported as delivered, and the new agent does not replay it.
  int hellos = 0;
  for (const FakeRelay::Message& m : relay.messages()) {
    if (m.frame.is_object() && m.frame.value("type", "") == "HELLO") ++hellos;
    if (m.frame.is_object() && m.frame.value("type", "") == "RESPONSE") {
      EXPECT_EQ(m.frame["stream_id"], 2) << m.text;
      // Connections are numbered from 1, so 2 is the restarted agent.
      EXPECT_EQ(m.connection, 2);
    }
  }
  EXPECT_EQ(hellos, 2);
  EXPECT_EQ(local.paths(), std::vector<std::string>{"/webhook/telegram/abc"});
}

TEST(RelayProgramTest, SignalsStopTheAgentWithExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    FakeRelay relay;
    ASSERT_THAT(relay.Start(), IsOk());
    RelayChild child({"--relay-url", relay.Url(), "--port", "19231", "--sidecar-events"});
    // Waits for the tunnel to be up, so that the signal has a connection to close and the relay a
    // close frame to receive.
    ASSERT_FALSE(child.NextEvent("ready").is_null());
    child.Signal(sig);
    EXPECT_EQ(child.NextEvent("stopping")["reason"], "signal");
    std::optional<FakeRelay::CloseFrame> close = relay.NextClose();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->reason, "goodbye");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Kinds().back(), "stopped");
  }
}

TEST(RelayProgramTest, CommandLineAndInitFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string line;  // the first plain stderr line
  };
  // Missing or out-of-range values exit with 1, while flags that cannot be parsed exit with 2.
  // Port 70000 is a valid number above the limit, so it belongs to the first group, unlike "x".
  const Case cases[] = {
      {"no port", {}, 1, "fatal: --port is required"},
      {"port out of range", {"--port", "70000"}, 1, "fatal: --port must be between 1 and 65535"},
      {"unknown flag", {"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {"bad value", {"--port=x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {"stdin mode without port", {"--stdin"}, 1,
       "fatal: --port is required (stdin mode does not provide initial port)"},
      {"stdin mode with a port out of range", {"--stdin", "--port", "-1"}, 1,
       "fatal: --port must be between 1 and 65535"},
      {"stdin closed before init", {"--stdin", "--port", "1", "--sidecar-events"}, 1,
       "fatal: stdin init: stdin closed before init message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayChild child(c.args);
    if (!c.args.empty() && c.args[0] == "--stdin") {
      // The other stdin cases get a complete init line, so their failure has to come from the
      // port. This one gets end of file with nothing before it.
      if (c.name != "stdin closed before init") child.WriteLine(R"({"type":"init"})");
      child.CloseStdin();
    }
    EXPECT_EQ(child.Wait(), c.code);
    std::vector<std::string> plain = child.PlainErrLines();
    // Stops here on empty output, since the next line reads the first element. Only that first
    // line is compared, which leaves room for more text after it.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain[0], c.line);
  }
}

// Standard input stays open but silent, so neither an init line nor end of file arrives and the
// agent's own 5 s limit has to end it. That is well within the 30 s of kWait.
TEST(RelayProgramTest, NoInitLineWithinFiveSeconds) {
  RelayChild child({"--stdin", "--port", "19231", "--sidecar-events"});
  EXPECT_EQ(child.Wait(), 1);
  // No "stopped" follows here, unlike in the relay refusals above: the agent fails before it
  // starts connecting.
  EXPECT_EQ(child.Kinds(), (std::vector<std::string>{"version", "fatal"}));
  EXPECT_EQ(child.PlainErrLines(),
            std::vector<std::string>{"fatal: stdin init: stdin init timeout after 5s"});
}

TEST(RelayProgramTest, WithoutSidecarEventsStderrHasNoEvents) {
  FakeRelay relay;
  FakeRelay::Script rate;
  // The refusal makes the agent end by itself, so its complete output can be checked without
  // sending a signal.
  rate.refuse_status = 429;
  relay.SetDefault(rate);
  ASSERT_THAT(relay.Start(), IsOk());
  RelayChild child({"--relay-url", relay.Url(), "--port", "19231"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(child.Kinds().empty());
  EXPECT_THAT(child.Stdout(), ::testing::HasSubstr("starting relay agent"));
}

}  // namespace
}  // namespace ostrel
