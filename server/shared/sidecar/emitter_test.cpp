/*
 * Checks the emitter by the exact bytes that come out of it. The fixture tests write through a
 * real descriptor into a temporary file under a fake clock, so a whole line, time stamp included,
 * can be compared as text. The environment test changes the process's own variable and puts it
 * back. The concurrency test sends large lines from several threads through a pipe and counts what
 * arrives for each thread.
 */
#include "server/shared/sidecar/emitter.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace ostrel::shared::sidecar {
namespace {

using namespace std::chrono_literals;

// An emitter writing to a file in a temp dir, with lines read back.
class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("events").string();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  // Runs before the fixture's members are destroyed, so the file is closed before its temporary
  // directory goes.
  void TearDown() override { ::close(fd_); }

  // Reads the file by name rather than through `fd_`, which is open for writing only; the
  // emitter's write offset stays where it was.
  std::string Output() const { return dir_.ReadFile("events"); }

  ostrel::testing::TempDir dir_;
  ostrel::testing::FakeClock clock_;
  std::string path_;
  int fd_ = -1;
};

// The fake clock's start time as it appears in a line. It holds only while a test leaves the clock
// alone.
constexpr std::string_view kT = R"("@timestamp":"2025-01-01T00:00:00Z")";

// Compares raw text instead of parsed JSON, so key order and number format are checked too. "@"
// sorts before lower-case letters, which puts "@message" and "@timestamp" ahead of each kind's own
// fields.
TEST_F(EmitterTest, EveryKindWritesItsExactLine) {
  Emitter e(fd_, /*active=*/true, clock_);
  struct Case {
    std::string name;
    std::function<void()> emit;
    std::string want;
  };
  const std::string t(kT);
  // Literals whose text contains a closing parenthesis followed by a quote, as in "(dynamic
  // mode)", use the delimiter j; with the plain form the literal would end there. The lambdas run
  // later, in the loop, once the file has been emptied.
  const Case cases[] = {
      {"version", [&] { e.Version("dev", "dynamic"); },
       R"j({"@message":"ostrel-server vdev (dynamic mode)",)j" + t +
           R"(,"db_mode":"dynamic","protocol":1,"server_version":"dev","type":"version"})"},
      {"version without db mode", [&] { e.Version("1.2.3", ""); },
       R"j({"@message":"ostrel-server v1.2.3 ( mode)",)j" + t +
           R"(,"db_mode":"","protocol":1,"server_version":"1.2.3","type":"version"})"},
      {"status", [&] { e.Status(kPhaseEnvLoaded, kMsgEnvLoaded); },
       R"({"@message":"Environment loaded",)" + t + R"(,"phase":"env_loaded","type":"status"})"},
      {"ready", [&] { e.Ready("127.0.0.1:8080", 4242); },
       R"({"@message":"Server ready on 127.0.0.1:8080",)" + t +
           R"(,"address":"127.0.0.1:8080","pid":4242,"type":"ready"})"},
      {"waiting_for_db", [&] { e.WaitingForDB("[::1]:9", 7); },
       R"({"@message":"Server listening on [::1]:9, awaiting database",)" + t +
           R"(,"address":"[::1]:9","pid":7,"type":"waiting_for_db"})"},
      {"fatal", [&] { e.Fatal(kCodeInstanceAlreadyRunning, kMsgAlreadyRunning, 1); },
       R"({"@message":"Another Ostrel I/O server is already running for this user.",)" + t +
           R"(,"code":"INSTANCE_ALREADY_RUNNING",)"
           R"("error":"Another Ostrel I/O server is already running for this user.",)"
           R"("exit_code":1,"type":"fatal"})"},
      {"error", [&] { e.Error("SOME_CODE", "went wrong"); },
       R"({"@message":"went wrong",)" + t + R"(,"code":"SOME_CODE","error":"went wrong","type":"error"})"},
      {"stopping", [&] { e.Stopping(kReasonTerminated); },
       R"({"@message":"Shutting down: terminated",)" + t + R"(,"reason":"terminated","type":"stopping"})"},
      {"stopped", [&] { e.Stopped(0); },
       R"({"@message":"Server exited",)" + t + R"(,"exit_code":0,"type":"stopped"})"},
      {"db_connected", [&] { e.DBConnected("/tmp/sock", "ostrel", "17.2", 26); },
       R"({"@message":"Database connected: ostrel@/tmp/sock",)" + t +
           R"(,"database":"ostrel","host":"/tmp/sock","migrations_run":26,"type":"db_connected","version":"17.2"})"},
      {"db_disconnected", [&] { e.DBDisconnected(); },
       R"({"@message":"Database disconnected",)" + t + R"(,"type":"db_disconnected"})"},
      {"health", [&] { e.Health("ok", "connected"); },
       R"({"@message":"Health: ok",)" + t + R"(,"db_state":"connected","status":"ok","type":"health"})"},
      {"pg_starting", [&] { e.PGStarting(5433, "/run/pg"); },
       R"({"@message":"Starting managed PostgreSQL on port 5433",)" + t +
           R"(,"port":5433,"socket_dir":"/run/pg","type":"pg_starting"})"},
      {"pg_ready", [&] { e.PGReady(5433, "/run/pg", "18.1", 999); },
       R"j({"@message":"PostgreSQL 18.1 ready (PID 999)",)j" + t +
           R"(,"pid":999,"port":5433,"socket_dir":"/run/pg","type":"pg_ready","version":"18.1"})"},
      {"pg_start_failed", [&] { e.PGStartFailed(kCodePGInitFailed, "initdb failed"); },
       R"({"@message":"PostgreSQL start failed: initdb failed",)" + t +
           R"(,"code":"PG_INIT_FAILED","error":"initdb failed","type":"pg_start_failed"})"},
      {"pg_stopped", [&] { e.PGStopped(); },
       R"({"@message":"PostgreSQL stopped",)" + t + R"(,"type":"pg_stopped"})"},
      {"pg_recovery", [&] { e.PGRecovery("reset_wal", "WAL reset"); },
       R"({"@message":"PostgreSQL recovery: WAL reset",)" + t +
           R"(,"action":"reset_wal","message":"WAL reset","type":"pg_recovery"})"},
      {"pg_port_changed", [&] { e.PGPortChanged(5432, 5433, 321, "postgres"); },
       R"({"@message":"Database port changed from 5432 to 5433",)" + t +
           R"(,"conflicting_name":"postgres","conflicting_pid":321,"new_port":5433,"old_port":5432,"type":"pg_port_changed"})"},
      {"config_changed", [&] { e.ConfigChanged("llm.provider"); },
       R"({"@message":"Config changed: llm.provider",)" + t + R"(,"key":"llm.provider","type":"config_changed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    // Truncating does not move the write offset. Without the seek, a case after a 100-byte line
    // would start writing at byte 100 and the file would begin with 100 zero bytes.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    c.emit();
    // Equality with one line and its line end also shows that the call wrote nothing more.
    EXPECT_EQ(Output(), c.want + "\n");
  }
}

TEST_F(EmitterTest, TimestampDropsTrailingZerosOfTheFraction) {
  Emitter e(fd_, true, clock_);
  struct Case {
    std::string name;
    std::chrono::nanoseconds after_midnight;
    std::string want;
  };
  // For 1s + 120ms the nine digits would be 120000000, which shortens to .12; a whole second loses
  // the point as well. One nanosecond keeps its leading zeros, since only trailing ones go.
  const Case cases[] = {
      {"whole second", 5s, "2025-01-01T00:00:05Z"},
      {"milliseconds", 1s + 120ms, "2025-01-01T00:00:01.12Z"},
      {"one nanosecond", 1ns, "2025-01-01T00:00:00.000000001Z"},
      {"all nine digits", 123456789ns, "2025-01-01T00:00:00.123456789Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    // Set from the fixed start, not advanced from the last case, so the cases do not add up. The
    // cast is explicit because system_clock may tick more coarsely than nanoseconds; with
    // microsecond ticks the 1ns case would become 0.
    clock_.Set(ostrel::testing::FakeClock::kDefaultStart +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(c.after_midnight));
    e.Stopped(0);
    EXPECT_EQ(nlohmann::json::parse(Output())["@timestamp"], c.want);
  }
}

TEST_F(EmitterTest, EscapesHtmlCharactersInStrings) {
  Emitter e(fd_, true, clock_);
  // The text lands in both "error" and "@message", so one call checks the escapes in each. Parsing
  // the output would turn the escapes back into characters and hide them, hence the raw
  // comparison.
  e.Error("X", "a<b>&c");
  EXPECT_EQ(Output(), R"({"@message":"a\u003cb\u003e\u0026c",)" + std::string(kT) +
                          R"(,"code":"X","error":"a\u003cb\u003e\u0026c","type":"error"})" "\n");
}

TEST_F(EmitterTest, InactiveEmitterWritesNothing) {
  // The descriptor is open and writable, so empty output can only come from the inactive flag.
  Emitter e(fd_, /*active=*/false, clock_);
  e.Version("dev", "");
  e.Fatal(kCodeLockAcquireFailed, "boom", 1);
  e.PGStopped();
  EXPECT_EQ(Output(), "");
}

TEST(FromEnvTest, ActiveOnlyForExactlyOne) {
  const char* before = ::getenv("OSTREL_IO_SIDECAR_EVENTS");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv. The
  // optional keeps "unset" apart from "set to an empty string" when the value is restored.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {
      {"one", "1", true},     {"unset", std::nullopt, false}, {"empty", "", false},
      {"true", "true", false}, {"zero one", "01", false},     {"blank after", "1 ", false},
      {"blank before", " 1", false}, {"two", "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests whether a value is present, not whether it is empty: the "empty" case sets the
    // variable to "", and only "unset" removes it.
    if (c.value) {
      ::setenv("OSTREL_IO_SIDECAR_EVENTS", c.value->c_str(), 1);
    } else {
      ::unsetenv("OSTREL_IO_SIDECAR_EVENTS");
    }
    // FromEnv reads the variable anew at each call, so one process can go through the cases. A
    // failed EXPECT does not leave the test, so the restore below still runs.
    EXPECT_EQ(FromEnv()->active(), c.want);
  }
  if (saved) {
    ::setenv("OSTREL_IO_SIDECAR_EVENTS", saved->c_str(), 1);
  } else {
    ::unsetenv("OSTREL_IO_SIDECAR_EVENTS");
  }
}

// Lines far above the pipe's atomic-write size, from several threads at once,
// read back through a pipe: every line must arrive whole.
TEST(EmitterConcurrencyTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  // Must drain the pipe while the writers run: the lines add up to far more than a pipe holds, and
  // without a reader the writers would block for good. The loop ends when read returns 0, once the
  // write end is closed.
  std::jthread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 50;
  // PGRecovery puts the text into a line twice, so with a PIPE_BUF of 4096 the payload is 12288
  // bytes and a line over 24576.
  constexpr size_t kPayload = 3 * PIPE_BUF;  // far above what a pipe writes atomically
  // One letter per thread, 'a' for 0 up to 'h' for 7, so bytes from another thread's line make the
  // text differ.
  auto payload = [](int t) { return std::string(kPayload, static_cast<char>('a' + t)); };
  ostrel::testing::FakeClock clock;  // a fixed time makes each thread's line one known text
  {
    Emitter e(fds[1], true, clock);
    // Declared after the emitter and so destroyed first: the jthread destructors join the writers
    // while `e` still exists. By the end of this block every line has been written.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs.
      writers.emplace_back([&e, &payload, t] {
        const std::string text = payload(t);
        for (int i = 0; i < kLinesPerThread; ++i) e.PGRecovery(std::to_string(t), text);
      });
    }
  }
  ::close(fds[1]);
  // Comes after the write end is closed, as the reader would otherwise wait for more and the join
  // would hang. Only after it may this thread read `received`.
  reader.join();
  ::close(fds[0]);

  std::map<std::string, int> want;  // line -> thread
  for (int t = 0; t < kThreads; ++t) {
    want[R"({"@message":"PostgreSQL recovery: )" + payload(t) + R"(",)" + std::string(kT) +
         R"(,"action":")" + std::to_string(t) + R"(","message":")" + payload(t) +
         R"(","type":"pg_recovery"})"] = t;
  }
  std::vector<int> per_thread(kThreads, 0);
  std::istringstream lines(received);
  int total = 0;
  for (std::string line; std::getline(lines, line);) {
    ++total;
    auto it = want.find(line);
    // An ASSERT, so the test stops before `it` is dereferenced at the end of the map.
    ASSERT_NE(it, want.end()) << "mixed or damaged line " << total;
    ++per_thread[it->second];
  }
  EXPECT_EQ(total, kThreads * kLinesPerThread);
  // The total alone could hide one thread's lost line behind another's extra one; the counts per
  // thread rule that out.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLinesPerThread) << "thread " << t;
}

}  // namespace
}  // namespace ostrel::shared::sidecar
