/*
 * Drives the whole program in-process through Main, against a fake relay that refuses connections
 * and with a clock the test moves by hand. Main runs on a second thread while the test waits for
 * its output, advances the clock and then checks the exit code and the collected text.
 */
#include "relay/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/fake_clock.h"
#include "testing/fakes/relay/fake_relay.h"
#include "testing/matchers.h"

namespace ostrel::relay {
namespace {

using ::ostrel::testing::FakeClock;
using ::ostrel::testing::FakeRelay;
using ::ostrel::testing::IsOk;
using std::chrono::milliseconds;

// Lines written to the program's standard error.
class ErrLines {
 public:
  // The returned function keeps a pointer to this object, which must therefore outlive the
  // program's run.
  sidecar::Emitter::Writer Writer() {
    return [this](std::string_view text) {
      std::lock_guard lock{mu_};
      text_.append(text);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& needle) {
    std::unique_lock lock{mu_};
    // The condition is tested before waiting, so text that has already arrived is found at once.
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock{mu_};
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
};

TEST(RunTest, ReconnectionWindowExhaustedOnTheFakeClockExitsOne) {
  FakeRelay relay;
  FakeRelay::Script busy;
  busy.refuse_status = 503;
  relay.SetDefault(busy);
  ASSERT_THAT(relay.Start(), IsOk());
  FakeClock clock;
  ErrLines err;
  // The write end stays open until the test ends; closing it earlier would end standard input and
  // with it the run.
  int stdin_pipe[2];
  ASSERT_EQ(::pipe2(stdin_pipe, O_CLOEXEC), 0);
  const std::string init = "{\"type\":\"init\",\"subdomain\":\"abc\"}\n";
  ASSERT_EQ(::write(stdin_pipe[1], init.data(), init.size()), static_cast<ssize_t>(init.size()));

  ProgramIo io;
  io.stdin_fd = stdin_pipe[0];
  io.stderr_writer = err.Writer();
  io.install_log_sink = false;
  io.clock = &clock;
  io.tunnel.backoff_base = milliseconds(10);
  io.tunnel.backoff_cap = milliseconds(20);
  // An hour is longer than the 901-second jump below, so that jump does not complete an interval.
  io.tunnel.netmon.interval = std::chrono::hours(1);
  std::future<int> code = std::async(std::launch::async, [&] {
    return Main({"--relay-url", relay.Url(), "--port", "19231", "--stdin", "--sidecar-events"},
                std::move(io));
  });
  ASSERT_TRUE(relay.WaitForAttempts(3));
  ASSERT_TRUE(err.WaitFor("\"type\":\"reconnect\""));
  // The window is 15 minutes, or 900 seconds, so 901 is just past it. The waits above make sure
  // reconnecting has begun before the clock jumps.
  clock.Advance(std::chrono::seconds(901));
  ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(code.get(), 1);
  const std::string text = err.text();
  EXPECT_THAT(text, ::testing::HasSubstr(R"("code":"RECONNECT_EXHAUSTED")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("exit_code":0,"type":"stopped")"));
  // The fatal line comes last because Main writes it after Run has returned.
  EXPECT_TRUE(text.ends_with("fatal: reconnection window exhausted after 15m0s\n")) << text;
  ::close(stdin_pipe[0]);
  ::close(stdin_pipe[1]);
}

}  // namespace
}  // namespace ostrel::relay
