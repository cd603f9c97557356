#include "desktop/src/host/sidecar.h"

#include <csignal>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace ostrel::desktop::host {
namespace {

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

TEST(SidecarTest, AMissingProgramFailsToStart) {
  Seen seen;
  EXPECT_FALSE(start_sidecar_process("/nonexistent/ostrel-server", SidecarSpec{}, record(seen)).has_value());
}

}  // namespace
}  // namespace ostrel::desktop::host
