/*
 * Tests framing over real pipes: which headers the reader takes, the exact error text for those it
 * refuses, the size limit, stopping from another thread, and the writer's behaviour with
 * concurrent, closed and stalled readers. Most reader tests put raw bytes into a PipeFeed and call
 * Read on its descriptor; the writer tests make their own pipe and close the ends themselves.
 * Several depend on which end is open at a given moment, so the order of closes and joins is part
 * of the test.
 */
#include "server/plugin/transport/frame.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/runtime/process.h"
#include "lib/runtime/unique_fd.h"
#include "testing/matchers.h"

namespace ostrel::plugin::transport {
namespace {

using ostrel::testing::ErrorIs;
using ostrel::testing::IsOk;
using ostrel::testing::IsOkAndHolds;

// A pipe whose write end is fed from a thread, so inputs larger than the
// pipe's own buffer work too; the write end is closed after `input`.
class PipeFeed {
 public:
  // The thread owns the write end and closes it after the input, which is what gives a reader its
  // end of stream. The object keeps just the read end.
  explicit PipeFeed(std::string input) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], input = std::move(input)] {
      (void)WriteAll(fd, input);  // a reader that stops early just closes its end
      ::close(fd);
    });
  }
  // The read end is closed before the join. A thread blocked on a full pipe then gets a write
  // error and finishes; joining first would wait forever when a test leaves input unread, as the
  // tests for refused headers may.
  ~PipeFeed() {
    ::close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

// The writer's end stays open, as when a process the plugin started holds
// it: a Stop from another thread still ends the read, wherever in a frame
// it waits, and every read after it.
TEST(FrameReaderTest, StopEndsAReadWhoseStreamStaysOpen) {
  // The three inputs leave the reader waiting for a header's first byte, for the rest of a header
  // line, and for the rest of a payload: 5 of the 9 declared bytes are sent.
  for (const std::string sent : {"", "Content-Le", "Content-Length: 9\r\n\r\n{\"a\":"}) {
    SCOPED_TRACE(sent);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Written before a reader exists, which works because these few bytes fit in the pipe's
    // buffer.
    ASSERT_THAT(WriteAll(write_end.get(), sent), IsOk());
    FrameReader reader(read_end.get(), 0);
    std::thread stopper([&] { reader.Stop(); });  // before the read or while it waits: the same
    EXPECT_THAT(reader.Read(), ErrorIs(kErrReaderStopped));
    stopper.join();
    // A complete frame is now waiting, and the next read must still fail: after Stop, the stop
    // signal wins over bytes that are ready.
    ASSERT_THAT(WriteAll(write_end.get(), "Content-Length: 2\r\n\r\n{}"), IsOk());
    EXPECT_THAT(reader.Read(), ErrorIs(kErrReaderStopped)) << "stopped for good";
  }
}

TEST(FrameReaderTest, ReadsTolerableHeaders) {
  struct Case {
    std::string name, input, want;
  };
  // None of these inputs goes past its one frame, so the second Read below must find the end of
  // the stream. That shows the first took exactly the declared bytes, also for a length of 0,
  // where it must not wait for a payload.
  const Case cases[] = {
      {"crlf", "Content-Length: 2\r\n\r\n{}", "{}"},
      {"bare line feeds", "Content-Length: 7\n\n[1,2,3]", "[1,2,3]"},
      {"spaces around the number", "Content-Length:    3   \r\n\r\n123", "123"},
      {"plus sign", "Content-Length: +4\r\n\r\nnull", "null"},
      {"zero length", "Content-Length: 0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFeed feed(c.input);
    FrameReader reader(feed.fd(), 0);
    EXPECT_THAT(reader.Read(), IsOkAndHolds(c.want));
    EXPECT_THAT(reader.Read(), ErrorIs(kErrEOF));
  }
}

TEST(FrameReaderTest, RejectsBadHeadersWithExactTexts) {
  struct Case {
    std::string name, input;
    const Sentinel& want;
    std::string text;
  };
  // The texts follow the order of checks in Read: line length, prefix, number, sign, maximum,
  // separator, payload. The 16777217 case sends no payload, so the refusal comes from the header
  // alone. In the case without a line end, the 64 quoted bytes are the 16 of the prefix and 48
  // sevens. The 1000-byte line is within the line limit and so fails on its prefix instead.
  const Case cases[] = {
      {"lower case", "content-length: 2\r\n\r\n{}", kErrMalformedHeader,
       R"(malformed Content-Length header: expected "Content-Length: " prefix, got "content-length: 2")"},
      {"no space", "Content-Length:2\r\n\r\n{}", kErrMalformedHeader,
       R"(malformed Content-Length header: expected "Content-Length: " prefix, got "Content-Length:2")"},
      {"not a number", "Content-Length:  abc \r\n\r\n", kErrMalformedHeader,
       R"(malformed Content-Length header: " abc " is not a valid integer)"},
      {"negative", "Content-Length: -1\r\n\r\n", kErrNegativeLength,
       "negative Content-Length value: -1"},
      {"second header line", "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}",
       kErrMalformedHeader,
       R"(malformed Content-Length header: expected blank separator line, got "Content-Type: application/json")"},
      {"over the maximum", "Content-Length: 16777217\r\n\r\n", kErrFrameTooLarge,
       "frame exceeds max allowed size: 16777217 bytes (max 16777216)"},
      {"overflowing number", "Content-Length: 99999999999999999999\r\n\r\n", kErrMalformedHeader,
       R"(malformed Content-Length header: "99999999999999999999" is not a valid integer)"},
      {"stream ends in payload", "Content-Length: 5\r\n\r\nab", kErrUnexpectedEOF,
       "reading payload: unexpected EOF"},
      {"stream ends before separator", "Content-Length: 5\r\n", kErrEOF,
       "reading header separator: EOF"},
      // A line with no end is refused once it is longer than any header, not
      // held until a newline comes, and the error quotes only its start.
      {"header line without end", "Content-Length: " + std::string(5000, '7'), kErrMalformedHeader,
       R"(malformed Content-Length header: header line longer than 4096 bytes, starting "Content-Length: )" +
           std::string(48, '7') + R"("...)"},
      {"long line, then its end", std::string(4096, 'y') + "\n", kErrMalformedHeader,
       R"(malformed Content-Length header: header line longer than 4096 bytes, starting ")" +
           std::string(64, 'y') + R"("...)"},
      {"long bad line", std::string(1000, 'y') + "\r\n", kErrMalformedHeader,
       R"(malformed Content-Length header: expected "Content-Length: " prefix, got ")" + std::string(64, 'y') +
           R"("...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFeed feed(c.input);
    FrameReader reader(feed.fd(), 0);
    auto got = reader.Read();
    // An assertion that ends the test, since the next line reads the error and needs the result to
    // hold one.
    ASSERT_THAT(got, ErrorIs(c.want));
    EXPECT_EQ(got.error().message(), c.text);
  }
}

TEST(FrameReaderTest, BlankLineBetweenFramesIsAnError) {
  // The extra "\r\n" is taken as the second frame's header line; stripped of its line end it is
  // empty, hence the empty quotes in the expected text.
  PipeFeed feed("Content-Length: 2\r\n\r\n{}\r\nContent-Length: 2\r\n\r\n{}");
  FrameReader reader(feed.fd(), 0);
  EXPECT_THAT(reader.Read(), IsOkAndHolds(std::string("{}")));
  auto second = reader.Read();
  ASSERT_THAT(second, ErrorIs(kErrMalformedHeader));
  EXPECT_EQ(second.error().message(),
            R"(malformed Content-Length header: expected "Content-Length: " prefix, got "")");
}

TEST(FrameReaderTest, AcceptsPayloadOfExactlyTheMaximum) {
  const std::string payload(kDefaultMaxFrameSize, 'x');
  PipeFeed feed("Content-Length: 16777216\r\n\r\n" + payload);
  // A maximum of -1 selects the default, so the limit tested is 16777216, and a payload of just
  // that size must pass. It is far larger than a pipe holds, so the feeding thread has to write
  // while this one reads.
  FrameReader reader(feed.fd(), -1);
  auto got = reader.Read();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_EQ(*got, payload);
}

TEST(FrameReaderTest, HonoursASmallerMaximum) {
  PipeFeed feed("Content-Length: 11\r\n\r\nhello world");
  // 11 declared bytes against a limit of 10, one over.
  FrameReader reader(feed.fd(), 10);
  EXPECT_THAT(reader.Read(), ErrorIs(kErrFrameTooLarge));
}

TEST(FrameWriterTest, WritesExactBytesAndReadsBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FrameWriter writer(fds[1]);
  // Frames of several threads never interleave.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Length and letter both encode the thread: thread 2 sends 102 times "c". A frame mixed
        // with another's bytes would show a wrong letter or break the next header.
        ASSERT_THAT(writer.Write(std::string(100 + t, static_cast<char>('a' + t))), IsOk());
      }
    });
  }
  std::thread reader_thread([&] {
    FrameReader reader(fds[0], 0);
    // 4 threads with 50 frames make 200. The count ends the loop, as the write end is still open
    // and no end of stream would come.
    for (int i = 0; i < 200; ++i) {
      auto got = reader.Read();
      ASSERT_THAT(got, IsOk());
      const int t = static_cast<int>(got->size()) - 100;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, 4);
      EXPECT_EQ(*got, std::string(100 + t, static_cast<char>('a' + t)));
    }
  });
  for (auto& th : threads) th.join();
  reader_thread.join();
  // Read raw, the bytes of one frame are exactly header, separator, payload.
  ASSERT_THAT(writer.Write("{}"), IsOk());
  ::close(fds[1]);
  // Longer than the 23 bytes expected, so extra bytes after the frame would show up in the
  // comparison.
  std::string rest(64, '\0');
  const ssize_t n = ::read(fds[0], rest.data(), rest.size());
  ASSERT_GE(n, 0);
  rest.resize(static_cast<size_t>(n));
  EXPECT_EQ(rest, "Content-Length: 2\r\n\r\n{}");
  ::close(fds[0]);
}

TEST(FrameWriterTest, ClosedReaderIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FrameWriter writer(fds[1]);
  auto st = writer.Write("{}");
  ASSERT_FALSE(st.has_value());
  // The header is written first, so it is the part that meets the closed pipe.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("writing frame header: "));
  ::close(fds[1]);
}

TEST(FrameWriterTest, AReaderThatStopsReadingFailsTheWriterInTime) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FrameWriter writer(fds[1], 200ms);
  // Fits the pipe: written at once.
  ASSERT_THAT(writer.Write(std::string(1000, 'a')), IsOk());
  // Held behind an earlier frame: the wait for it is bounded as well.
  std::thread blocked([&] {
    // Nobody reads, and 256 KiB is more than a pipe holds by default: the header goes out, the
    // payload stalls, and the 200 ms timeout ends it with the mutex held until then.
    auto st = writer.Write(std::string(256 * 1024, 'b'));
    EXPECT_THAT(st, ErrorIs(kErrWriteTimeout));
    if (!st) EXPECT_EQ(st.error().message(), "writing frame payload: write timed out");
  });
  // Gives the other thread time to take the writer's mutex, so that the next Write has to queue
  // behind it.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  // This deadline, about 100 ms after the big write began, comes before that write gives up at 200
  // ms, so the call fails while waiting for the mutex.
  auto queued = writer.Write("{}", t0 + 50ms);
  EXPECT_THAT(queued, ErrorIs(kErrWriteTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // After the join the cut frame has been recorded, so the next Write finds the stream broken.
  blocked.join();
  // The cut frame broke the stream: nothing more is written into it.
  auto after = writer.Write("{}");
  ASSERT_THAT(after, ErrorIs(kErrWriteTimeout));
  EXPECT_EQ(after.error().message(), "write timed out: an earlier frame was cut short");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ostrel::plugin::transport
