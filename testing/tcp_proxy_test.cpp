/*
 * Drives TcpProxy between a real HTTP server and two kinds of client: an httplib client that
 * reuses one connection, and a raw socket that controls where its writes split. Requests go
 * through the proxy's port, so the count comes from the forwarded bytes and the replies show that
 * those bytes still reached the upstream.
 */
#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/server_process.h"

namespace ostrel::testing {
namespace {

// Connects to 127.0.0.1:`port`; -1 when refused.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ASSERT_EQ needs a function returning void, and its failure leaves only this helper, not the
// calling test. MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead
// of SIGPIPE.
void Send(int fd, const std::string& data) { ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }

TEST(TcpProxyTest, CountsTheWatchedRequestsOfEveryConnectionOnTheAskedPort) {
  HttpServer upstream;
  upstream.server().Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  upstream.server().Get("/other", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_THAT(upstream.Start(), IsOk());
  const int asked = FreePort();
  // A 0 here would make the proxy take a port of the kernel's choosing, so the asked-port case
  // would go untested.
  ASSERT_NE(asked, 0);
  TcpProxy proxy("127.0.0.1", upstream.port(), {.listen_port = asked, .watch = "GET /health "});
  EXPECT_EQ(proxy.port(), asked);

  // Two requests on one kept-alive connection, the first line split across
  // two writes (and so, most likely, two reads); another path not counted.
  httplib::Client client("127.0.0.1", asked);
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/health"));
  ASSERT_TRUE(client.Get("/other"));
  ASSERT_TRUE(client.Get("/health"));
  const int raw = Connect(asked);
  ASSERT_GE(raw, 0);
  Send(raw, "GET /hea");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the proxy read the first half alone
  Send(raw, "lth HTTP/1.1\r\nHost: x\r\n\r\n");
  // Two hits come from the kept-alive client and one from the raw socket: the proxy keeps the 8
  // bytes "GET /hea" as a tail, and the next read completes the match. Polling is needed because
  // send returns before the proxy's thread has read the data.
  EXPECT_TRUE(Eventually([&] { return proxy.watched() == 3; })) << proxy.watched();
  char buf[256];
  EXPECT_GT(::read(raw, buf, sizeof buf), 0) << "the split request was forwarded whole";
  ::close(raw);
  EXPECT_EQ(proxy.watched(), 3u);
}

}  // namespace
}  // namespace ostrel::testing
