// Drives the built ostrel-server from a real browser. The server runs as a
// child process in dynamic mode on a database of the test cluster, with a
// loopback fake OpenAI-compatible provider configured through the API.
// Headless Chromium loads a page from another loopback origin; its script
// opens an EventSource on /api/stream for one session, sends a chat to a
// second session and then to its own over fetch (bearer token, cross-origin
// preflight), and posts what its stream delivered back to the page's server.
//
// Chromium comes from the machine (scripts/setup installs it); without it the
// test skips, unless OSTREL_TEST_BROWSER_REQUIRED is set, as the test script
// does.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/fakes/openai/fake_openai.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::RpcClient;
using ::ostrel::testing::ServerProcess;

constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kMine = "browser:mine";
constexpr const char* kTheirs = "browser:theirs";

// The page: __SERVER__ and __TOKEN__ are filled in before it is served.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>stream</title></head><body><script>
const server = "__SERVER__", token = "__TOKEN__";
const mine = "browser:mine", theirs = "browser:theirs";
const seen = [];
let reported = false;
function report(body) {
  if (reported) return;
  reported = true;
  fetch("/result", {method: "POST", body: JSON.stringify(body)});
}
async function rpc(method, params) {
  const res = await fetch(server + "/rpc", {
    method: "POST",
    headers: {"Authorization": "Bearer " + token, "Content-Type": "application/json"},
    body: JSON.stringify({jsonrpc: "2.0", id: 1, method, params}),
  });
  const body = await res.json();
  if (!body.result) throw new Error(method + ": " + JSON.stringify(body));
  return body.result;
}
let sent = null;
const stream = new EventSource(server + "/api/stream?session=" + encodeURIComponent(mine) +
                               "&token=" + encodeURIComponent(token));
stream.onopen = () => {
  if (sent) return;
  sent = (async () => {
    const other = await rpc("chat.send", {body: "not for this page", session_key: theirs});
    await rpc("run.wait", {runId: other.runId, timeoutMs: 30000});
    return rpc("chat.send", {body: "Say hello", session_key: mine});
  })();
  sent.catch((e) => report({error: String(e)}));
};
stream.onerror = () => { if (stream.readyState === EventSource.CLOSED) report({error: "stream closed", seen}); };
stream.onmessage = (ev) => seen.push({type: "message", data: ev.data});
for (const type of ["text.delta", "tool.start", "tool.end", "run.started", "run.completed", "run.failed"]) {
  stream.addEventListener(type, async (ev) => {
    seen.push({type, data: JSON.parse(ev.data)});
    if (type === "run.completed" || type === "run.failed") {
      const accepted = await sent;
      stream.close();
      report({accepted, seen});
    }
  });
}
</script></body></html>
)html";

// What the page posted to /result.
class PageReport {
 public:
  void Set(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    cv_.notify_all();
  }
  std::optional<json> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return body_.has_value(); })) return std::nullopt;
    return json::parse(*body_, nullptr, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> body_;  // guarded by mu_
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

class BrowserStreamTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      const char* required = std::getenv("OSTREL_TEST_BROWSER_REQUIRED");
      if (required != nullptr && *required != '\0') FAIL() << kChromium << " is missing (run scripts/setup)";
      GTEST_SKIP() << kChromium << " is missing";
    }
    PgTest::SetUp();
  }

  json SetParams() const {
    const auto p = params();
    return {{"host", p.host}, {"port", p.port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}};
  }

  // Headless Chromium on `url`, with a profile of its own. Root needs the
  // sandbox off; nothing the page loads comes from outside this machine.
  std::unique_ptr<ServerProcess> StartBrowser(const std::string& url) {
    std::vector<std::string> args = {"--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir_.Path("chromium").string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    return ServerProcess::Start({.program = kChromium,
                                 .args = std::move(args),
                                 .env = {{"HOME", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}},
                                 .cwd = dir_.path(),
                                 .timeout = 30s});
  }

  ostrel::testing::TempDir dir_;
  const int port_ = ostrel::testing::FreePort();
};

TEST_F(BrowserStreamTest, EventSourceReceivesItsSessionsRunOnly) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.Enqueue(FakeOpenAI::Text("Not for you"));
  openai.Enqueue(FakeOpenAI::Text("Hello from the model"));

  auto server = ServerProcess::Start({.program = OSTREL_SERVER_PATH,
                                      .env = ostrel::testing::DynamicServerEnv(dir_.path(), port_, kToken),
                                      .cwd = dir_.path(),
                                      .timeout = 60s});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForEvent("waiting_for_db"));
  RpcClient api(port_, kToken);
  ASSERT_EQ(api.Call("db.set", SetParams())["result"]["state"], "ready");
  ASSERT_TRUE(server->WaitForEvent("db_connected"));
  // The provider is stored through the API; the next connect builds the
  // services from it.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"llm.provider", "openai"},
           {"llm.openai.api_key", "sk-test"},
           {"llm.openai.base_url", openai.base_url()},
           {"llm.openai.model", "gpt-test"}}) {
    ASSERT_TRUE(api.Call("config.set", {{"key", key}, {"value", value}}).contains("result")) << key;
  }
  ASSERT_TRUE(api.Call("db.unset").contains("result"));
  ASSERT_EQ(api.Call("db.set", SetParams())["result"]["state"], "ready");
  ASSERT_TRUE(server->WaitForEvent("db_connected"));

  ostrel::testing::HttpServer page;
  PageReport report;
  const std::string html =
      Replace(Replace(kPage, "__SERVER__", "http://127.0.0.1:" + std::to_string(port_)), "__TOKEN__", kToken);
  page.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
  page.server().Post("/result", [&](const httplib::Request& req, httplib::Response& res) {
    report.Set(req.body);
    res.status = 204;
  });
  ASSERT_THAT(page.Start(), IsOk());

  auto browser = StartBrowser(page.Url("/"));
  ASSERT_TRUE(browser);
  const std::optional<json> got = report.Wait(60s);
  browser->Signal(SIGKILL);
  (void)browser->Wait();  // killed on purpose
  ASSERT_TRUE(got.has_value()) << "the page reported nothing; chromium:\n" << browser->ErrText();
  ASSERT_FALSE(got->contains("error")) << got->dump();

  const std::string run_id = (*got)["accepted"].value("runId", "");
  ASSERT_FALSE(run_id.empty()) << got->dump();
  EXPECT_EQ((*got)["accepted"]["sessionKey"], kMine);
  std::vector<std::string> types;
  for (const json& e : (*got)["seen"]) {
    types.push_back(e["type"]);
    // Every event is of this page's session and run; the other session's
    // run never reaches this stream.
    EXPECT_EQ(e["data"]["session_id"], kMine) << e.dump();
    EXPECT_EQ(e["data"]["run_id"], run_id) << e.dump();
  }
  EXPECT_THAT(types, ::testing::ElementsAre("run.started", "run.completed"));

  const json waited = api.Call("run.wait", {{"runId", run_id}, {"timeoutMs", 10000}});
  EXPECT_EQ(waited["result"]["status"], "completed") << waited.dump();
  const json session = api.Call("session.get", {{"session_key", kMine}});
  ASSERT_TRUE(session.contains("result")) << session.dump();
  const json& messages = session["result"]["messages"];
  ASSERT_EQ(messages.size(), 2u) << session.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["text_content"], "Say hello");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["text_content"], "Hello from the model");
  EXPECT_NE(api.Call("session.get", {{"session_key", kTheirs}})["result"]["messages"].size(), 0u);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

}  // namespace
}  // namespace ostrel::app
