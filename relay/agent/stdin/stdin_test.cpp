/*
 * Exercises the init line and the port changes over a real pipe, whose write end the tests hold
 * open or close to choose between waiting input and its end. ReadInit is run against a table of
 * first lines and against silence. The Reader tests check that buffered bytes survive the step
 * from ReadInit to Reader, and that a cancelled context ends Run while the input is still open.
 */
#include "relay/agent/stdin/stdin.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/matchers.h"

namespace ostrel::relay::stdin {
namespace {

using std::chrono::milliseconds;

// A pipe whose read end plays standard input.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  // Expects the whole text to go in with one write. A text larger than the pipe's free space
  // blocks until the other side reads.
  void Write(std::string_view s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Marks the end as closed, so the destructor's own call does not close the descriptor a second
    // time.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadInitTest, OutcomesOfTheFirstLine) {
  struct Case {
    std::string name, input;
    // When false the pipe stays open, which shows that ReadInit returns at the newline without
    // needing the end of the input.
    bool close;
    std::string want_error;  // "" for success
    std::string want_subdomain;
  };
  const Case cases[] = {
      {"init with subdomain", R"({"type":"init","subdomain":"abc","x":1})" "\n", false, "", "abc"},
      {"init without subdomain", R"({"type":"init"})" "\n", false, "", ""},
      {"null subdomain", R"({"Type":"init","subdomain":null})" "\n", false, "", ""},
      {"crlf", "{\"type\":\"init\"}\r\n", false, "", ""},
      {"other type", R"({"type":"port_changed"})" "\n", false,
       "expected type \"init\", got \"port_changed\"", ""},
      {"not json", "hello\n", false, "parse init message: invalid JSON", ""},
      {"array", "[]\n", false, "parse init message: json: cannot unmarshal array into an init message", ""},
      {"type a number", R"({"type":1})" "\n", false,
       "parse init message: json: cannot unmarshal number into field \"type\" of type string", ""},
      {"closed first", "", true, "stdin closed before init message", ""},
      {"last line without newline", R"({"type":"init"})", true, "", ""},
      {"too long", std::string(70000, 'x') + "\n", false, "read stdin: line too long", ""},
      // Deeper than a line holds is cut off by the line bound above.
      {"nested within a line", R"({"type":"init","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}\n",
       false, "parse init message: JSON nested deeper than 16 levels", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // Written from a second thread because 70000 bytes exceed the usual 65536-byte Linux pipe and
    // would block here with nobody reading. ReadInit gives up after taking 65536 bytes, and the
    // other 4464 then fit in the pipe, so the join returns.
    std::thread writer([&] {
      p.Write(c.input);
      if (c.close) p.CloseWrite();
    });
    // Far longer than these cases need, so a slow machine does not turn an expected outcome into a
    // timeout.
    Result<InitResult> r = ReadInit(p.read_fd(), std::chrono::seconds(20));
    writer.join();
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->message.subdomain, c.want_subdomain);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

TEST(ReadInitTest, TimesOutWithItsDuration) {
  Pipe p;
  Result<InitResult> r = ReadInit(p.read_fd(), milliseconds(50));
  ASSERT_FALSE(r.has_value());
  // The text shows the timeout passed in, not the default of five seconds.
  EXPECT_EQ(r.error().message(), "stdin init timeout after 50ms");
}

TEST(ReaderTest, ForwardsValidPortsFromTheSameBufferedInput) {
  Pipe p;
  // The init line and the first port change arrive in one read.
  p.Write("{\"type\":\"init\"}\n{\"type\":\"port_changed\",\"port\":8080}\n");
  // The scanner inside the result already holds the 8080 line, which can no longer be read from
  // the pipe; a fresh scanner would miss it.
  Result<InitResult> init = ReadInit(p.read_fd(), std::chrono::seconds(20));
  ASSERT_TRUE(init.has_value());
  // These lines cover text that is not JSON, both sides of the range, a string, a fraction and a
  // type in the wrong case; key order must not matter.
  p.Write("not json\n"
          "{\"type\":\"port_changed\",\"port\":0}\n"
          "{\"type\":\"port_changed\",\"port\":65536}\n"
          "{\"type\":\"port_changed\",\"port\":\"9000\"}\n"
          "{\"type\":\"port_changed\",\"port\":90.5}\n"
          "{\"type\":\"PORT_CHANGED\",\"port\":9001}\n"
          "{\"port\":9002,\"type\":\"port_changed\"}\n"
          "{\"type\":\"port_changed\",\"port\":1}\n"
          "{\"type\":\"port_changed\",\"port\":2}\n"
          "{\"type\":\"port_changed\",\"port\":3}\n");  // a fifth: dropped, the channel holds 4
  p.CloseWrite();
  Channel<int> ports(kPortChannelCapacity);
  Reader reader(std::move(init->scanner), ports, log::Default());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Runs on this thread and comes back because the write end is closed. Nothing receives
  // meanwhile, so the channel fills up.
  reader.Run(ctx, cancel);
  EXPECT_TRUE(ctx.Done());  // the end of input cancels
  std::vector<int> got;
  while (auto v = ports.TryRecv()) got.push_back(*v);
  // The valid ports in order are 8080, 9002, 1, 2 and 3; the first four fill the channel and 3 is
  // dropped.
  EXPECT_EQ(got, (std::vector<int>{8080, 9002, 1, 2}));
}

TEST(ReaderTest, EndsWhenItsContextEnds) {
  Pipe p;
  Channel<int> ports(kPortChannelCapacity);
  Reader reader(std::make_unique<LineScanner>(p.read_fd()), ports, log::Default());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { reader.Run(ctx, cancel); });
  // May come before or during the reader's wait. Both orders must end it: Next checks the context
  // before it polls, and the eventfd wakes a poll already under way.
  cancel();
  t.join();  // returns although the input stays open
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace ostrel::relay::stdin
