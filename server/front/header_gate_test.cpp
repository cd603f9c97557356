#include "server/front/header_gate.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::front {
namespace {

constexpr size_t kLine = 8192;
constexpr size_t kHead = 64 << 10;

HeadReading Read(std::string_view bytes) { return ReadRequestHead(bytes, kLine, kHead); }

// Each of these the HTTP library reads otherwise than the plain reading
// (it skips a line without CRLF, keeps blanks in a name, takes the last of
// two headers), so the gate's verdict on the head would not be the one the
// library serves: refused, and where the offending line has come, before
// the head is whole.
TEST(ReadRequestHeadTest, RefusesWhatTheLibraryCouldReadOtherwise) {
  const std::string ok = "GET /rpc HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string name, bytes;
    int want;
  };
  const Case cases[] = {
      {"a bare LF ending a header line, head not yet whole", "GET /rpc HTTP/1.1\r\nHost: a\n", 400},
      {"a bare LF as the empty line", ok + "\n", 400},
      {"a bare LF ending the request line", "GET /rpc HTTP/1.1\n", 400},
      {"a CR alone in the request line", "GET /rpc HTTP/1.1\rHost: a\r\n\r\n", 400},
      {"a blank before the colon", ok + "Content-Length : 5\r\n\r\n", 400},
      {"a blank before the name of the first field", "POST /webhook/x HTTP/1.1\r\n Content-Length: 43\r\n\r\n", 400},
      {"a folded line", ok + "X-A: 1\r\n  more\r\n\r\n", 400},
      {"a line without a colon", ok + "X-A\r\n\r\n", 400},
      {"an empty name", ok + ": v\r\n\r\n", 400},
      {"a name that is no token", ok + "X-\x80: v\r\n\r\n", 400},
      {"a NUL in a value", ok + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"a CR in a value", ok + "X-A: a\rb\r\n\r\n", 400},
      {"a control byte in a value", ok + "X-A: a\x01\r\n\r\n", 400},
      {"two Authorization headers", ok + "Authorization: Bearer x\r\nauthorization: Bearer y\r\n\r\n", 400},
      {"two Host headers", ok + "HOST: b\r\n\r\n", 400},
      {"a list of lengths", ok + "Content-Length: 5, 5\r\n\r\n", 400},
      {"a signed length", ok + "Content-Length: +5\r\n\r\n", 400},
      {"different lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"an empty length", ok + "Content-Length:\r\n\r\n", 400},
      {"length and chunks", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunks not last", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"an empty coding", ok + "Transfer-Encoding: chunked,\r\n\r\n", 400},
      {"a coding before the chunks", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"two blanks in the request line", "GET  /rpc HTTP/1.1\r\n\r\n", 400},
      {"a tab in the request line", "GET\t/rpc HTTP/1.1\r\n\r\n", 400},
      {"no target", "GET HTTP/1.1\r\n\r\n", 400},
      {"a version the library does not serve", "GET /rpc HTTP/1.2\r\n\r\n", 400},
      {"a version in lower case", "GET /rpc http/1.1\r\n\r\n", 400},
      {"a request line too long, not yet ended", "GET /" + std::string(kLine, 'a'), 414},
      {"a header line too long", ok + "X-A: " + std::string(kLine, 'a') + "\r\n\r\n", 431},
      {"a head too long, not yet ended", ok + std::string(kHead, 'a'), 431},
      {"not whole yet", ok + "X-A: 1\r\n", -1},
      {"not even a request line yet", "GET /rpc HTT", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes).status, c.want);
  }
}

// The frame is what the library will serve: the path it routes on, the
// body it will read, and a head it reads as written.
TEST(ReadRequestHeadTest, FramesTheRequestAsTheLibraryServesIt) {
  struct Case {
    std::string name, bytes, path;
    uint64_t length;
    bool chunked;
    std::string handed_on;  // empty: the head as it came
  };
  const std::string h = "Host: a\r\n";
  const Case cases[] = {
      {"a plain head", "GET /health HTTP/1.1\r\n" + h + "\r\n", "/health", 0, false, ""},
      {"an escaped path, decoded", "POST /%77ebhook/telegram/x?a=%41 HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n",
       "/webhook/telegram/x", 5, false, ""},
      {"a 16-bit escape, decoded", "POST /%u0077ebhook/x HTTP/1.1\r\n" + h + "Content-Length: 1\r\n\r\n", "/webhook/x",
       1, false, ""},
      {"a fragment, dropped", "GET /health#x?y HTTP/1.1\r\n" + h + "\r\n", "/health", 0, false, ""},
      {"an escaped query mark stays in the path", "GET /rpc%3Fx HTTP/1.1\r\n" + h + "\r\n", "/rpc?x", 0, false, ""},
      {"the same length twice, leading zeros", "POST /rpc HTTP/1.1\r\n" + h + "content-length: 007\r\nContent-Length: 7\r\n\r\n",
       "/rpc", 7, false, ""},
      {"chunks, any case", "POST /rpc HTTP/1.1\r\n" + h + "Transfer-Encoding: Chunked\r\n\r\n", "/rpc", 0, true, ""},
      {"blanks and tabs around a value", "GET /rpc HTTP/1.1\r\nHost:\t a \t\r\n\r\n", "/rpc", 0, false, ""},
      // Without a length the library would wait for the connection's end.
      {"a POST without a length", "POST /rpc HTTP/1.1\r\n" + h + "\r\n", "/rpc", 0, false,
       "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n"},
      // The library reads no body of a GET: nothing to announce.
      {"a GET without a length", "GET /rpc HTTP/1.1\r\n" + h + "\r\n", "/rpc", 0, false, ""},
      // The library decodes escapes in values: it must see them as written.
      {"escapes in values", "GET /rpc HTTP/1.1\r\nHost: %6cocalhost%00\r\nX-A: 100%\r\n\r\n", "/rpc", 0, false,
       "GET /rpc HTTP/1.1\r\nHost: %256cocalhost%2500\r\nX-A: 100%25\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadReading r = Read(c.bytes + "rest");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.end, c.bytes.size());
    EXPECT_EQ(r.frame.path, c.path);
    EXPECT_EQ(r.frame.length, c.length);
    EXPECT_EQ(r.frame.chunked, c.chunked);
    EXPECT_EQ(r.rewritten.value_or(""), c.handed_on);
    EXPECT_EQ(r.frame.head_bytes, c.handed_on.empty() ? c.bytes.size() : c.handed_on.size());
  }
}

}  // namespace
}  // namespace ostrel::front
