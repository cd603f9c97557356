#include "testing/http_server.h"

#include <utility>

namespace ostrel::testing {

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Start() {
  if (started_ || stopping()) return Fail("http server: started twice");
  // Each write goes out at once, as a real API's do: with Nagle's rule a
  // streamed reply's small chunks waited for the client's delayed
  // acknowledgement, some 40 ms a chunk on a reused connection.
  server_.set_tcp_nodelay(true);
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail("http server: bind 127.0.0.1:0 failed");
  port_ = port;
  started_ = true;
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens, so clients could connect now; waiting for the
  // accept loop matters for Stop(), which only reaches a running server.
  server_.wait_until_ready();
  return OkStatus();
}

std::string HttpServer::Url(std::string_view path) const {
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  url.append(path);
  return url;
}

void HttpServer::Stop() {
  {
    std::lock_guard lock{mu_};
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (listener_.joinable()) {
    server_.stop();
    listener_.join();
  }
}

bool HttpServer::stopping() const {
  std::lock_guard lock{mu_};
  return stopping_;
}

bool HttpServer::WaitForStop(std::chrono::milliseconds timeout) const {
  std::unique_lock lock{mu_};
  return stop_cv_.wait_for(lock, timeout, [this] { return stopping_; });
}

}  // namespace ostrel::testing
