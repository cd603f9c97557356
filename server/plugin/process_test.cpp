/*
 * Checks Process against real child processes: a configurable helper plugin in most tests, small
 * script or executable plugins in the others. The fixture writes the helper's files into a
 * temporary directory and approves the process; the arguments and the called tool then make the
 * child answer, stall, emit bad output or die. Results are read from what a call returns, from the
 * state and errors Process keeps, and from the protocol log. Background threads notice the end of
 * a child, so crashes are awaited by polling, while the outcome of a Start, Stop or call is
 * checked as soon as it returns.
 */
#include "server/plugin/process.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/events/bus.h"
#include "server/gateway/loop/errors.h"
#include "testing/plugins/test_plugins.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrel::testing::ErrorIs;
using ostrel::testing::Eventually;
using ostrel::testing::IsOk;
using ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Signal 0 delivers nothing and only asks whether the pid exists. A refusal such as EPERM still
// means it does, so ESRCH alone counts as gone. A zombie keeps its pid, so false shows that the
// child was reaped, not merely killed.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The helper plugins this process has running (zombies not counted).
int RunningHelpers() {
  // Reads the process table instead of asking Process, so a child that Process has lost track of
  // is counted too.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that ended since the listing, give no
    // line to read.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const size_t open = line.find('('), close = line.rfind(')');
    // The command name may itself hold spaces and parentheses, hence the search for the first "("
    // and the last ")" rather than a split at spaces.
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the ")" and the space after it: "42 (plugin_helper) S 7 ..." leaves "S 7 ...", so
    // state is S and ppid is 7.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The parent check leaves out helpers of other test programs running at the same time. Linux
    // cuts this name to 15 characters; "plugin_helper" has 13 and is compared whole.
    if (line.substr(open + 1, close - open - 1) == "plugin_helper" && ppid == ::getpid() && state != 'Z') ++n;
  }
  return n;
}

// Each test gets its own fixture, and with it a fresh directory and bus.
class ProcessTest : public ::testing::Test {
 protected:
  // A process for the helper plugin with `args`, approved.
  std::unique_ptr<Process> Helper(const std::vector<std::string>& args, json extra = json::object()) {
    // Each call passes the same directory and the name "p", so two processes made in one test
    // share that plugin directory.
    auto m = test_plugins::WriteHelperPlugin(dir_.path(), "p", args, std::move(extra));
    auto p = std::make_unique<Process>(m, &bus_, log::Logger());
    // Moves the plugin from "discovered" to "approved"; Start refuses the former.
    p->SetApproved(true);
    return p;
  }
  // Neither context ever ends, so only the limits in `cfg` apply, and those left at 0 take their
  // defaults. Tests of cancellation call Process::Start directly.
  Status Start(Process& p, ProcessConfig cfg = {}) {
    return p.Start(Context::Background(), Context::Background(), std::move(cfg));
  }
  // Process does not expose the child's pid, so the child is asked for it with a tool call. That
  // needs a ready plugin and adds two entries to the protocol log. Returns -1 when the call fails.
  pid_t Pid(Process& p) {
    auto got = p.Execute(Context::Background(), "pid", json::object());
    return got ? std::stoi(*got) : -1;
  }

  // Members of the fixture, so both outlive the Process objects, which are locals of the test
  // bodies: each helper process keeps a plain pointer to the bus and runs from the directory.
  ostrel::testing::TempDir dir_;
  events::Bus bus_;
};

TEST_F(ProcessTest, EntriesRunInThePluginDirectory) {
  // python3 gets the entry's absolute path as its one argument.
  fs::create_directories(dir_.Path("py"));
  fs::copy_file(test_plugins::Path("echo.py"), dir_.Path("py/echo.py"));
  dir_.WriteFile("py/plugin.json",
                 R"({"name":"py","version":"1","interpreter":"python3","main":"echo.py",)"
                 R"("capabilities":{"tools":[{"name":"where"}]}})");
  auto pm = LoadManifest(dir_.Path("py").string());
  ASSERT_THAT(pm, IsOk());
  Process py(*pm, nullptr, log::Logger());
  py.SetApproved(true);
  ASSERT_THAT(Start(py), IsOk());
  // A working directory read back from the system has its symbolic links resolved, so the expected
  // path must be resolved as well, or a temporary directory behind a link would not match.
  const std::string py_dir = fs::canonical(dir_.Path("py")).string();
  EXPECT_THAT(py.Execute(Context::Background(), "where", json::object()),
              IsOkAndHolds(py_dir + "\n[\"" + py_dir + "/echo.py\"]"));
  EXPECT_THAT(py.Stop(Context::Background()), IsOk());

  // An executable in a subdirectory runs with no arguments, in the plugin
  // directory, not in its own.
  fs::create_directories(dir_.Path("ex/bin"));
  fs::copy_file(test_plugins::HelperPath(), dir_.Path("ex/bin/plugin"));
  dir_.WriteFile("ex/plugin.json",
                 R"({"name":"ex","version":"1","interpreter":"executable","main":"bin/plugin",)"
                 R"("capabilities":{"tools":[{"name":"cwd"}]}})");
  auto em = LoadManifest(dir_.Path("ex").string());
  ASSERT_THAT(em, IsOk());
  Process ex(*em, nullptr, log::Logger());
  ex.SetApproved(true);
  ASSERT_THAT(Start(ex), IsOk());
  EXPECT_THAT(ex.Execute(Context::Background(), "cwd", json::object()),
              IsOkAndHolds(fs::canonical(dir_.Path("ex")).string() + "\n1"));
  EXPECT_THAT(ex.Stop(Context::Background()), IsOk());
}

TEST_F(ProcessTest, ToolsComeFromTheAnswerOrTheManifest) {
  // These tools matter only when the handshake answer gives no usable ones. "Low" is there for its
  // capital letter: it matches no known risk level, and the tool is then rated "critical", the
  // strictest, as the expected m2 shows.
  const json manifest_tools = {{"capabilities",
                                {{"tools", json::array({{{"name", "m1"}, {"risk_level", "medium"}},
                                                        {{"name", "m2"}, {"risk_level", "Low"}}})}}}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> want;  // name, risk
  };
  // With no arguments the fourteen tools of the answer replace m1 and m2 altogether; the two are
  // not merged. The other two cases fall back to the manifest's tools. Names carry the "p/"
  // prefix, and the comparison covers their order too.
  const std::vector<Case> cases = {
      {{}, {{"p/echo", "low"}, {"p/slow", "medium"}, {"p/fail", "high"}, {"p/mixed", "critical"},
            {"p/crash", "critical"}, {"p/junk", "critical"}, {"p/notify", "low"}, {"p/env", "low"},
            {"p/cwd", "low"}, {"p/config", "low"}, {"p/pid", "low"}, {"p/deaf", "low"},
            {"p/deep", "low"}, {"p/endless", "low"}}},
      {{"--no-tools"}, {{"p/m1", "medium"}, {"p/m2", "critical"}}},
      {{"--slash-tool"}, {{"p/m1", "medium"}, {"p/m2", "critical"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "answer" : c.args[0]);
    auto p = Helper(c.args, manifest_tools);
    ASSERT_THAT(Start(*p), IsOk());
    EXPECT_EQ(p->GetState(), kStateReady);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : p->Tools()) got.emplace_back(t.name, t.risk_level);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p->Info().tool_count, static_cast<int>(c.want.size()));
    EXPECT_THAT(p->Stop(Context::Background()), IsOk());
    EXPECT_EQ(p->GetState(), kStateStopped);
    EXPECT_EQ(p->Tools().size(), c.want.size()) << "the tools stay after a stop";
  }
}

TEST_F(ProcessTest, ToolResults) {
  auto p = Helper({});
  ASSERT_THAT(Start(*p), IsOk());
  const Context bg = Context::Background();
  EXPECT_THAT(p->Execute(bg, "echo", json{{"text", "hi"}}), IsOkAndHolds("hi"));
  EXPECT_THAT(p->Execute(bg, "mixed", json::object()), IsOkAndHolds("one\ntwo"));

  // A tool that reports its own failure gives the kErrToolFailed sentinel, which callers can test
  // for without reading the text.
  auto failed = p->Execute(bg, "fail", json::object());
  EXPECT_THAT(failed, ErrorIs(gateway::loop::kErrToolFailed));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tool execution failed: it broke");

  // An error answer, unlike an "isError" result, takes the general form with the tool's name and
  // the cause. Neither kind of failure changes the plugin's state, as the last check shows.
  auto unknown = p->Execute(bg, "nope", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "plugin tool call \"nope\": unknown tool nope");
  EXPECT_EQ(p->GetState(), kStateReady);
}

TEST_F(ProcessTest, ACallPastItsTimeLimitTimesOutAndThePluginGoesOn) {
  auto p = Helper({});
  ASSERT_THAT(Start(*p, ProcessConfig{.tool_timeout = 200ms}), IsOk());
  // The sequence number the next entry will get. After the three handshake entries this is 4.
  const int64_t before = p->ProtocolNextSeq();
  auto slow = p->Execute(Context::Background(), "slow", json::object());
  EXPECT_THAT(slow, ErrorIs(gateway::loop::kErrToolTimeout));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "tool execution timed out: slow");
  // The argument is exclusive, so `before - 1` includes the entry numbered `before`: with 4,
  // asking since 3 yields entries 4 and 5, the call and its error.
  auto entries = p->ProtocolMessages(before - 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].summary, "Tool call: slow");
  EXPECT_EQ(entries[1].summary, "Tool error: context deadline exceeded");
  EXPECT_TRUE(entries[1].is_error);
  EXPECT_EQ(p->GetState(), kStateReady);

  // The caller's earlier deadline counts the same; the late answer is
  // dropped and the plugin answers the next call.
  auto q = Helper({});
  ASSERT_THAT(Start(*q), IsOk());
  // The tool timeout is left at its default of 60 s here, so the 200 ms can only come from the
  // caller's context.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  EXPECT_THAT(q->Execute(short_ctx, "slow", json::object()), ErrorIs(gateway::loop::kErrToolTimeout));
  cancel();
  EXPECT_THAT(q->Execute(Context::Background(), "echo", json{{"text", "still here"}}),
              IsOkAndHolds("still here"));
}

TEST_F(ProcessTest, APluginIgnoringShutdownIsKilled) {
  auto p = Helper({"--ignore-shutdown"});
  ASSERT_THAT(Start(*p, ProcessConfig{.shutdown_timeout = 300ms}), IsOk());
  const pid_t pid = Pid(*p);
  ASSERT_GT(pid, 0);
  EXPECT_THAT(p->Stop(Context::Background()), IsOk());
  EXPECT_EQ(p->GetState(), kStateStopped);
  // Checked without polling: Stop waits for the reaper thread, so the pid must already be gone
  // when it returns.
  EXPECT_FALSE(ProcessAlive(pid)) << "killed and reaped by the time Stop returns";
  auto entries = p->ProtocolMessages(0);
  ASSERT_FALSE(entries.empty());
  // The request is the last entry: the plugin sent nothing after it, and the kill that follows is
  // not protocol traffic and leaves no entry.
  EXPECT_EQ(entries.back().summary, "Shutdown requested (notification)");
}

TEST_F(ProcessTest, APluginThatStopsReadingIsStillStoppedInTime) {
  auto p = Helper({});
  // The write timeout stays at 10 s, so the blocked write is still pending when the tool timeout
  // ends the call after 200 ms, and Stop has to cope with it.
  ASSERT_THAT(Start(*p, ProcessConfig{.shutdown_timeout = 300ms, .tool_timeout = 200ms}), IsOk());
  const pid_t pid = Pid(*p);
  // The pid may be signalled below, and kill with -1 would reach every process this user may
  // signal.
  ASSERT_GT(pid, 0);
  ASSERT_THAT(p->Execute(Context::Background(), "deaf", json::object()), IsOkAndHolds("deaf"));
  // More than a pipe holds: the call's writer is left blocked inside its frame.
  EXPECT_THAT(p->Execute(Context::Background(), "echo", json{{"text", std::string(256 * 1024, 'a')}}),
              ErrorIs(gateway::loop::kErrToolTimeout));

  // Runs on a second thread so that a hang can be noticed. The future of std::async waits for its
  // thread when destroyed, so a hung Stop must be freed before the assertion leaves the test.
  auto stopped = std::async(std::launch::async, [&] { return p->Stop(Context::Background()); });
  // The 5 s lie between the 300 ms shutdown timeout and the 10 s write timeout: a Stop that sat
  // behind the blocked write until that ran out would fail here.
  const bool in_time = stopped.wait_for(5s) == std::future_status::ready;
  if (!in_time) ::kill(pid, SIGKILL);  // frees the hung stop, so the test can end
  ASSERT_TRUE(in_time) << "Stop hung on a plugin that does not read";
  EXPECT_THAT(stopped.get(), IsOk());
  EXPECT_EQ(p->GetState(), kStateStopped);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST_F(ProcessTest, APluginThatStopsReadingIsEndedAsCrashed) {
  auto p = Helper({});
  // The reverse of the test before: the tool timeout stays at 60 s, so the write timeout is the
  // limit that ends the call.
  ASSERT_THAT(Start(*p, ProcessConfig{.write_timeout = 300ms}), IsOk());
  const pid_t pid = Pid(*p);
  ASSERT_THAT(p->Execute(Context::Background(), "deaf", json::object()), IsOkAndHolds("deaf"));
  // The small header still fits into the pipe; the 256 KiB of text do not, so the error names the
  // payload as the part that stalled.
  auto stalled = p->Execute(Context::Background(), "echo", json{{"text", std::string(256 * 1024, 'a')}});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "plugin tool call \"echo\": writing request: writing frame payload: write timed out");
  // The call's error can arrive before the child has been killed and reaped on other threads,
  // hence the polling for both.
  ASSERT_TRUE(Eventually([&] { return p->GetState() == kStateCrashed && !ProcessAlive(pid); }));
  EXPECT_TRUE(p->LastCrash().has_value());
}

TEST_F(ProcessTest, AStopDuringTheStartLeavesThePluginStopped) {
  // The answer comes 400 ms after the request, which leaves a window for a Stop in the middle of
  // the handshake.
  auto p = Helper({"--init-delay-ms=400"});
  auto started = std::async(std::launch::async, [&] { return Start(*p); });
  ASSERT_TRUE(Eventually([&] { return p->GetState() == kStateStarting; }));
  std::this_thread::sleep_for(100ms);  // the handshake is waiting for its answer
  EXPECT_THAT(p->Stop(Context::Background()), IsOk());
  auto st = started.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin stopped during start");
  // Not "crashed", which would have it started again.
  EXPECT_EQ(p->GetState(), kStateStopped);
  // Waits past the moment the delayed answer was due (100 ms + 500 ms against 400 ms), so that a
  // late thread of the ended start would have had time to overwrite the state.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p->GetState(), kStateStopped);
  EXPECT_FALSE(p->LastCrash().has_value());

  // Stops racing the spawn itself: however they fall, the plugin ends
  // stopped or ready, and no child outlives its stop.
  for (int i = 0; i < 10; ++i) {
    auto q = Helper({});
    auto racing = std::async(std::launch::async, [&] { return Start(*q); });
    // The second condition is needed because "starting" can come and go between two looks; without
    // it the loop would spin forever after a quick start.
    while (q->GetState() != kStateStarting && racing.wait_for(0s) != std::future_status::ready) {
      std::this_thread::yield();  // Stop as soon as the spawn is under way
    }
    EXPECT_THAT(q->Stop(Context::Background()), IsOk());
    (void)racing.get();
    const std::string state = q->GetState();
    EXPECT_TRUE(state == kStateStopped || state == kStateReady) << state;
    // A start that won the race has a live child, which must be stopped before the count below.
    if (state == kStateReady) EXPECT_THAT(q->Stop(Context::Background()), IsOk());
    // The state alone would not reveal a child spawned just after Stop had looked for one, so the
    // processes themselves are counted.
    ASSERT_TRUE(Eventually([] { return RunningHelpers() == 0; })) << "a child outlived its stop";
  }
}

TEST_F(ProcessTest, AnExitWhileReadyIsACrash) {
  auto p = Helper({});
  ASSERT_THAT(Start(*p), IsOk());
  EXPECT_FALSE(p->Execute(Context::Background(), "crash", json::object()));
  // State and error are set by the threads that watch the child, possibly after Execute has
  // returned, so both are polled for. The error may still be unset and is tested before it is
  // read.
  ASSERT_TRUE(Eventually([&] {
    auto err = p->ExitError();
    return p->GetState() == kStateCrashed && err && err->message() == "exit status 1";
  }));
  EXPECT_TRUE(p->LastCrash().has_value());
  // A crashed plugin may be started again.
  ASSERT_THAT(Start(*p), IsOk());
  EXPECT_EQ(p->GetState(), kStateReady);
  EXPECT_THAT(p->Stop(Context::Background()), IsOk());
}

// A child that leaves a process behind holding its output: a call it left
// unanswered when it died fails at once, not at its time limit, and the
// plugin starts again and stops as any other.
TEST_F(ProcessTest, AProcessLeftHoldingTheOutputHoldsNothingUp) {
  auto p = Helper({});
  const std::string left = dir_.Path("left.pids").string();
  // Replaces the start script. The sleep inherits the output pipe and keeps its write end open, so
  // the reader sees no end of file when the helper dies; setsid moves it out of the child's
  // session and process group. Its pid is appended because the plugin is started twice. The exec
  // gives the helper the shell's pid, so the pid killed below is the helper's own.
  dir_.WriteFile("p/run.sh", "setsid sleep 600 </dev/null & echo $! >> '" + left + "'\nexec '" +
                                 test_plugins::HelperPath() + "'\n");
  const auto cleanup = [&] {
    std::ifstream pids(left);
    for (pid_t pid = 0; pids >> pid;) {
      // kill treats 0 and negative numbers as process groups, so only plain pids are signalled.
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  };
  ASSERT_THAT(Start(*p, ProcessConfig{.tool_timeout = 60s}), IsOk());
  const pid_t pid = Pid(*p);
  // The pid is passed to kill below, where -1, the result of a failed call, would address far more
  // than one process.
  ASSERT_GT(pid, 1);
  auto call = std::async(std::launch::async, [&] { return p->Execute(Context::Background(), "slow", json::object()); });
  // The kill must hit while the call is unanswered; the log entry shows that the call has begun.
  ASSERT_TRUE(Eventually([&] {
    for (const ProtocolMessage& m : p->ProtocolMessages(0)) {
      if (m.summary == "Tool call: slow") return true;
    }
    return false;
  }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // 20 s is far below the 60 s tool timeout, so an answer within it cannot be the time limit.
  const bool answered = call.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the call waited for its time limit";
  if (answered) EXPECT_FALSE(call.get());
  EXPECT_TRUE(Eventually([&] { return p->GetState() == kStateCrashed; }));

  ASSERT_THAT(Start(*p), IsOk()) << "the crashed run's threads were joined";
  EXPECT_EQ(p->GetState(), kStateReady);
  EXPECT_THAT(p->Stop(Context::Background()), IsOk());
  EXPECT_EQ(p->GetState(), kStateStopped);
  cleanup();
}

TEST_F(ProcessTest, StartFailures) {
  // A child that dies before answering fails the handshake.
  fs::create_directories(dir_.Path("dies"));
  fs::copy_file(test_plugins::Path("exit1.sh"), dir_.Path("dies/exit1.sh"));
  dir_.WriteFile("dies/plugin.json",
                 R"({"name":"dies","version":"1","interpreter":"sh","main":"exit1.sh","capabilities":{"tools":[{"name":"t"}]}})");
  Process dies(*LoadManifest(dir_.Path("dies").string()), nullptr, log::Logger());
  dies.SetApproved(true);
  auto st = Start(dies);
  ASSERT_FALSE(st);
  // Whether the request is written before the exit, and whether the exit is
  // seen before the call, decides which of the three.
  EXPECT_THAT(st.error().message(), ::testing::AnyOf("initialize call: reader closed: EOF",
                                                     "initialize call: writing request: writing frame header: "
                                                     "write: broken pipe",
                                                     "initialize call: jsonrpc client is closed"));
  // A child that ran but failed the handshake leaves "crashed", from which Start is allowed again;
  // a child that could not be spawned leaves "failed", from which it is not.
  EXPECT_EQ(dies.GetState(), kStateCrashed);

  // An answer later than the initialize timeout.
  auto late = Helper({"--init-delay-ms=3000"});
  st = Start(*late, ProcessConfig{.initialize_timeout = 200ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "initialize call: context deadline exceeded");
  EXPECT_EQ(late->GetState(), kStateCrashed);
  // The stored error still matches the sentinel, although the message has gained the "initialize
  // call:" prefix.
  EXPECT_THAT(late->ExitError(), ErrorIs(kErrDeadlineExceeded));

  // An entry that cannot be run is final.
  fs::create_directories(dir_.Path("noexec"));
  dir_.WriteFile("noexec/plugin.json",
                 R"({"name":"noexec","version":"1","interpreter":"executable","main":"run","capabilities":{"tools":[{"name":"t"}]}})");
  dir_.WriteFile("noexec/run", "not a program");
  Process noexec(*LoadManifest(dir_.Path("noexec").string()), nullptr, log::Logger());
  noexec.SetApproved(true);
  EXPECT_THAT(Start(noexec), ErrorIs(kErrPermission));
  EXPECT_EQ(noexec.GetState(), kStateFailed);
  // The second attempt is refused for the state and does not reach the spawn, hence a different
  // error from the first.
  EXPECT_THAT(Start(noexec), ErrorIs(kErrInvalidState));

  // Only "approved", "crashed" and "stopped" plugins start.
  auto unapproved = Helper({});
  // Takes back the approval given by Helper, which moves the plugin from "approved" to
  // "discovered".
  unapproved->SetApproved(false);
  st = Start(*unapproved);
  EXPECT_THAT(st, ErrorIs(kErrInvalidState));
  EXPECT_EQ(st.error().message(), "plugin: invalid state for operation: cannot start plugin in state discovered");
  auto ready = Helper({});
  ASSERT_THAT(Start(*ready), IsOk());
  EXPECT_THAT(Start(*ready), ErrorIs(kErrInvalidState));
  auto not_ready = unapproved->Execute(Context::Background(), "echo", json::object());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message(), "plugin \"p\" not ready (state: discovered)");
}

TEST_F(ProcessTest, ProtocolLogMasksSecretsAndKeepsTheLatest200) {
  // The type "secret" is what has a value masked in the log; "region" is a plain string and stays
  // readable.
  const json schema = {{"config",
                        {{"properties", json::array({{{"key", "api_key"}, {"type", "secret"}, {"label", "Key"}},
                                                     {{"key", "region"}, {"type", "string"}, {"label", "Region"}}})}}}};
  auto p = Helper({}, schema);
  ASSERT_THAT(Start(*p, ProcessConfig{.config = {{"api_key", "s3cret"}, {"region", "eu"}}}), IsOk());
  auto first = p->ProtocolMessages(0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].seq, 1);
  EXPECT_EQ(first[0].summary, "Initialize handshake");
  EXPECT_EQ(first[0].id, json(1));
  const json body = json::parse(first[0].body);
  // Four bullets for a value of six characters, so the mask does not give away its length.
  EXPECT_EQ(body["config"]["api_key"], "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(body["config"]["region"], "eu");
  EXPECT_EQ(first[1].summary, "Initialize response");
  EXPECT_EQ(first[2].summary, "Initialization complete (notification)");
  // The plugin itself got the real value.
  auto got = p->Execute(Context::Background(), "config", json::object());
  ASSERT_THAT(got, IsOk());
  // The helper reports the configuration it received with the handshake under "init".
  EXPECT_EQ(json::parse(*got)["init"]["api_key"], "s3cret");

  // A call logs two entries. The handshake made 1 to 3 and the "config" call 4 and 5, so 100
  // echoes make 6 to 205. Of these 205 entries the log keeps the latest 200, which drops 1 to 5.
  for (int i = 0; i < 100; ++i) ASSERT_THAT(p->Execute(Context::Background(), "echo", json::object()), IsOk());
  auto all = p->ProtocolMessages(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().seq, 6);
  EXPECT_EQ(all.back().seq, 205);
  // The newest entry has number 205 and the argument is exclusive, so nothing is left.
  EXPECT_TRUE(p->ProtocolMessages(205).empty());
  EXPECT_EQ(p->ProtocolNextSeq(), 206);
}

TEST_F(ProcessTest, JunkOutputCrashesAtOnce) {
  auto p = Helper({});
  ASSERT_THAT(Start(*p), IsOk());  // the default 60 s tool timeout
  const pid_t pid = Pid(*p);
  const auto t0 = std::chrono::steady_clock::now();
  auto junk = p->Execute(Context::Background(), "junk", json::object());
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message(), HasSubstr("plugin tool call \"junk\": reader closed: malformed Content-Length header"));
  ASSERT_TRUE(Eventually([&] { return p->GetState() == kStateCrashed; }));
  EXPECT_THAT(p->ExitError()->message(), HasSubstr("plugin output stream closed: malformed Content-Length header"));
  // Turned away because of the state; the message differs from that of a call whose stream broke.
  auto next = p->Execute(Context::Background(), "echo", json::object());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "plugin \"p\" not ready (state: crashed)");
  // Half the tool timeout: had the call waited for its limit, it would have taken 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); })) << "the child is killed";
  // The reaper keeps the output error, not the kill that followed it.
  EXPECT_THAT(p->ExitError()->message(), HasSubstr("plugin output stream closed"));
}

TEST_F(ProcessTest, OutputBeyondTheReadersBoundsCrashesThePlugin) {
  // An answer nested 200,000 levels deep would overflow the stack of
  // whoever writes it out; a header line that never ends would be held in
  // memory for good. Both end the plugin at once, with a short error.
  struct Case {
    std::string tool, call_error, exit_error;
  };
  // The error quotes only the first 64 characters of the line, 16 of "Content-Length: " and 48 of
  // the filler, then "...". The quotation marks are part of the message.
  const std::string endless_start = R"("Content-Length: )" + std::string(48, 'x') + R"("...)";
  // The caller and ExitError report the same cause under different prefixes: "reader closed:" for
  // the pending call, "plugin output stream closed:" for the plugin.
  const Case cases[] = {
      {"deep", "plugin tool call \"deep\": reader closed: message nested too deeply: more than 256 levels",
       "plugin output stream closed: message nested too deeply: more than 256 levels"},
      {"endless",
       "plugin tool call \"endless\": reader closed: malformed Content-Length header: header line longer than "
       "4096 bytes, starting " + endless_start,
       "plugin output stream closed: malformed Content-Length header: header line longer than 4096 bytes, "
       "starting " + endless_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto p = Helper({});
    ASSERT_THAT(Start(*p), IsOk());
    const pid_t pid = Pid(*p);
    auto got = p->Execute(Context::Background(), c.tool, json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.call_error);
    // Waits for the death as well, so that the check of the error also shows that the exit by
    // signal did not replace it.
    ASSERT_TRUE(Eventually([&] { return p->GetState() == kStateCrashed && !ProcessAlive(pid); }));
    EXPECT_EQ(p->ExitError()->message(), c.exit_error);
  }
}

TEST_F(ProcessTest, TheChildSeesOnlyTheAllowlistAndItsDeclaredVariables) {
  ostrel::testing::ScopedEnv e1("OSTREL_IO_AUTH_TOKEN", "tok");
  ostrel::testing::ScopedEnv e2("OSTREL_IO_CONFIG_ENCRYPTION_KEY", "enc");
  ostrel::testing::ScopedEnv e3("OSTREL_IO_DB_PASSWORD", "pw");
  ostrel::testing::ScopedEnv e4("ANTHROPIC_API_KEY", "sk-ant");
  ostrel::testing::ScopedEnv e5("PLUGIN_DECLARED", "yes");
  ostrel::testing::ScopedEnv e6("UNDECLARED_THING", "no");
  // Three of the names are declared but must still not reach the child.
  // OSTREL_IO_CONFIG_ENCRYPTION_KEY and UNDECLARED_THING are set but not declared, so both reasons
  // for leaving a variable out are covered.
  const json env = {{"env",
                     {{"PLUGIN_DECLARED", {{"required", true}}},
                      {"OSTREL_IO_AUTH_TOKEN", json::object()},
                      {"OSTREL_IO_DB_PASSWORD", json::object()},
                      {"ANTHROPIC_API_KEY", json::object()}}}};
  auto p = Helper({}, env);
  // The argument lists names to refuse besides the built-in ones: ANTHROPIC_API_KEY is held back
  // because it is listed here, the OSTREL_IO_ variables without being listed.
  auto resolved = p->GetManifest().ResolveEnv({"ANTHROPIC_API_KEY"});
  ASSERT_THAT(resolved, IsOk());
  ASSERT_THAT(Start(*p, ProcessConfig{.env = *resolved}), IsOk());
  auto got = p->Execute(Context::Background(), "env", json::object());
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, HasSubstr("PATH="));
  EXPECT_THAT(*got, HasSubstr("HOME="));
  EXPECT_THAT(*got, HasSubstr("PLUGIN_DECLARED=yes\n"));
  for (const char* hidden : {"OSTREL_IO_AUTH_TOKEN", "OSTREL_IO_CONFIG_ENCRYPTION_KEY",
                             "OSTREL_IO_DB_PASSWORD", "ANTHROPIC_API_KEY", "UNDECLARED_THING"}) {
    EXPECT_THAT(*got, Not(HasSubstr(hidden)));
  }
  // A refused variable that the manifest requires counts as missing.
  const json required = {{"env", {{"ANTHROPIC_API_KEY", {{"required", true}}}}}};
  // The variable is still set in this process, so its being reported as missing comes from the
  // refusal alone. This plugin is never started.
  auto q = Helper({}, required);
  auto missing = q->GetManifest().ResolveEnv({"ANTHROPIC_API_KEY"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing required environment variables: ANTHROPIC_API_KEY");
}

TEST_F(ProcessTest, TheChildOutlivesTheCallAndEndsWithItsLifetime) {
  auto p = Helper({});
  auto [call, end_call] = WithCancel(Context::Background());
  auto [lifetime, end_lifetime] = WithCancel(Context::Background());
  ASSERT_THAT(p->Start(call, lifetime, {}), IsOk());
  // `call` bounds only the handshake, so ending it now must not touch the child.
  end_call();
  const pid_t pid = Pid(*p);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(p->GetState(), kStateReady);
  EXPECT_THAT(p->Execute(Context::Background(), "echo", json{{"text", "alive"}}), IsOkAndHolds("alive"));
  end_lifetime();
  // The end of the lifetime kills the child without a Stop, so it counts as a crash and not as
  // "stopped".
  EXPECT_TRUE(Eventually([&] { return p->GetState() == kStateCrashed && !ProcessAlive(pid); }));
  // A lifetime that is already over starts nothing and changes nothing.
  EXPECT_THAT(p->Start(Context::Background(), lifetime, {}), ErrorIs(kErrCanceled));
  EXPECT_EQ(p->GetState(), kStateCrashed);
}

TEST_F(ProcessTest, Notifications) {
  auto sub = bus_.Subscribe({events::kPluginProgress});
  ASSERT_TRUE(sub);
  auto p = Helper({});
  ASSERT_THAT(Start(*p), IsOk());
  const int64_t before = p->ProtocolNextSeq();
  // The read loop handles notifications in order, before the answer after them.
  EXPECT_THAT(p->Execute(Context::Background(), "notify", json::object()), IsOkAndHolds("notified"));
  // No wait is needed: the event was published before the answer was handled, so it is already
  // queued when Execute returns.
  auto ev = sub->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<events::PluginProgressPayload>(ev->payload),
            (events::PluginProgressPayload{.plugin = "p", .request_token = "t1", .stage = "fetch",
                                           .percent = 50, .message = "half"}));
  // Both updates appear in the log below, but only the one with a whole percent became an event.
  EXPECT_FALSE(sub->TryReceive()) << "a fractional percent publishes nothing";
  std::vector<std::string> summaries;
  // `before` is the number of the "Tool call: notify" entry itself, and the argument is exclusive,
  // so the list begins with the first notification.
  for (const auto& m : p->ProtocolMessages(before)) summaries.push_back(m.summary);
  EXPECT_THAT(summaries, ElementsAre("info: hello from the plugin", "trace: fine detail", "Progress update",
                                     "Progress update", "Tool result: notify"));
}

TEST_F(ProcessTest, ConfigChangesAndInlineSkills) {
  // Without "skills" set in the manifest, the inline skill of the answer would be ignored.
  auto p = Helper({"--reload", "--inline-skill"}, json{{"skills", true}});
  // The plugin is approved but not yet ready, and only a ready one takes configuration changes.
  EXPECT_THAT(p->NotifyConfigChanged({{"a", 1}}), ErrorIs(kErrInvalidState));
  ASSERT_THAT(Start(*p), IsOk());
  EXPECT_TRUE(p->SupportsConfigReload());
  ASSERT_THAT(p->NotifyConfigChanged({{"a", 1}}), IsOk());
  // A notification gets no answer, so its arrival shows only in what the plugin reports; it is
  // asked until the change appears. A failed call counts as not yet.
  EXPECT_TRUE(Eventually([&] {
    auto got = p->Execute(Context::Background(), "config", json::object());
    return got && json::parse(*got)["changed"] == json::array({{{"a", 1}}});
  }));
  auto defs = p->SkillDefs();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "p/guide");
  EXPECT_EQ(defs[0].description, "How to");
  EXPECT_EQ(defs[0].instructions, "Do it well.");
  EXPECT_FALSE(defs[0].always_active);
  EXPECT_EQ(defs[0].path, "plugin://p/guide");
  EXPECT_EQ(defs[0].source, "plugin");
  EXPECT_EQ(defs[0].plugin_name, "p");
  EXPECT_EQ(p->Info().skill_count, 1);
}

}  // namespace
}  // namespace ostrel::plugin
