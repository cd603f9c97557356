/*
 * Runs small shell scripts as child programs and checks what the callbacks report: lines, exit
 * code or signal, a cut overlong line, and the cleanup when the handle is dropped. Callbacks come
 * on the reader threads, so the tests wait on promises for up to 20 seconds. The exit is reported
 * after both streams were read to their end, so the recorded lines are complete by then.
 */
#include "desktop/src/host/sidecar.h"

#include <signal.h>

#include <csignal>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace ostrel::desktop::host {
namespace {

// Both reader threads write here, hence the mutex. The lambdas of record refer to this object, so
// a test declares it before the handle: it then outlives the destructor that joins the readers.
struct Seen {
  std::mutex mu;
  std::vector<std::string> out, err;
  std::promise<std::pair<std::optional<int>, std::optional<int>>> exit;
};

SidecarEvents record(Seen& seen) {
  SidecarEvents events;
  events.on_stdout = [&seen](std::string line) {
    std::lock_guard lock(seen.mu);
    seen.out.push_back(std::move(line));
  };
  events.on_stderr = [&seen](std::string line) {
    std::lock_guard lock(seen.mu);
    seen.err.push_back(std::move(line));
  };
  events.on_exit = [&seen](std::optional<int> code, std::optional<int> sig) { seen.exit.set_value({code, sig}); };
  return events;
}

TEST(SidecarTest, ReportsLinesOfBothStreamsThenTheExit) {
  Seen seen;
  SidecarSpec spec;
  // Output left without a newline is handed on when its stream ends, and "a\r\n" arrives as "a".
  spec.args = {"-c", "read line; echo \"got:$line\"; printf 'no newline'; echo \"$GREETING\" >&2; printf 'a\\r\\n' >&2; exit 3"};
  spec.env = {{"GREETING", "hello"}};
  auto exited = seen.exit.get_future();
  Result<std::unique_ptr<Sidecar>> child = start_sidecar_process("/bin/sh", spec, record(seen));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_GT((*child)->pid(), 0);
  ASSERT_TRUE((*child)->write_stdin("ping\n").has_value());
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(exited.get(), std::make_pair(std::optional<int>(3), std::optional<int>()));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.out, (std::vector<std::string>{"got:ping", "no newline"}));
  EXPECT_EQ(seen.err, (std::vector<std::string>{"hello", "a"}));
}

TEST(SidecarTest, ASignalledChildReportsTheSignal) {
  Seen seen;
  SidecarSpec spec;
  // With exec, sleep takes over the shell's pid, so the signal hits the process holding the pipes.
  // A sleep left behind as the shell's child would keep them open and delay the exit report.
  spec.args = {"-c", "echo up; exec sleep 60"};
  std::promise<void> up;
  SidecarEvents events = record(seen);
  events.on_stdout = [&up](std::string) { up.set_value(); };
  auto exited = seen.exit.get_future();
  Result<std::unique_ptr<Sidecar>> child = start_sidecar_process("/bin/sh", spec, std::move(events));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE((*child)->signal(SIGTERM).has_value());
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(exited.get(), std::make_pair(std::optional<int>(), std::optional<int>(SIGTERM)));
}

TEST(SidecarTest, ALineWithoutEndIsCutAndTheNextLineComesWhole) {
  Seen seen;
  SidecarSpec spec;
  // 3145728 bytes are three times kMaxSidecarLine (1048576): the first third is kept and marked,
  // the rest is dropped up to the newline.
  spec.args = {"-c", "head -c 3145728 /dev/zero | tr '\\0' x; printf '\\nnext\\n'"};
  auto exited = seen.exit.get_future();
  Result<std::unique_ptr<Sidecar>> child = start_sidecar_process("/bin/sh", spec, record(seen));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.out.size(), 2u);
  EXPECT_EQ(seen.out[0], std::string(kMaxSidecarLine, 'x') + std::string(kSidecarLineCutMark));
  EXPECT_EQ(seen.out[1], "next");
}

TEST(SidecarTest, DroppingTheHandleEndsTheChildAndItsReaders) {
  SidecarSpec spec;
  // A grandchild holds the pipes open too, so their end alone would never
  // come.
  spec.args = {"-c", "sleep 60 & echo up; exec sleep 60"};
  std::promise<void> up;
  SidecarEvents events;
  events.on_stdout = [&up](std::string) { up.set_value(); };
  Result<std::unique_ptr<Sidecar>> child = start_sidecar_process("/bin/sh", spec, std::move(events));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const pid_t pid = (*child)->pid();
  // Wakes the readers through the stop descriptor, kills the group and joins the monitor thread
  // before it returns.
  child->reset();
  // Reaped by the time the handle is gone: no process and no zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // The grandchild was killed with the group; whoever adopted it reaps it.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(-pid, 0) == -1; }));
}

TEST(SidecarTest, AMissingProgramFailsToStart) {
  Seen seen;
  EXPECT_FALSE(start_sidecar_process("/nonexistent/ostrel-server", SidecarSpec{}, record(seen)).has_value());
}

}  // namespace
}  // namespace ostrel::desktop::host
