#pragma once

// HttpServer is a loopback HTTP server for tests and for the fakes of remote
// services built on it. It wraps an httplib::Server: register routes on
// server() first, then Start() binds 127.0.0.1 on a port the kernel picks and
// serves on a thread of its own (handlers run on httplib's worker pool).
// Stop(), or the destructor, wakes handlers that wait in WaitForStop(), stops
// accepting, closes connections and joins every thread.
//
//   HttpServer http;
//   http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"data":[]})", "application/json");
//   });
//   ASSERT_THAT(http.Start(), IsOk());
//   client.Get(http.Url("/v1/models"));
//
// A handler that streams uses res.set_chunked_content_provider; one that must
// hang (a stalled upstream) waits in WaitForStop() rather than sleeping, so
// Stop() never waits on it. Start, Stop and the accessors are for one thread
// (the test's); WaitForStop and stopping() are safe from any thread.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/runtime/error.h"

namespace ostrel::testing {

class HttpServer {
 public:
  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();  // Stop()

  // The underlying server: routes, handlers, timeouts. Configure before Start().
  httplib::Server& server() { return server_; }

  // Binds 127.0.0.1:0 and starts serving; returns once connections are
  // accepted. Fails when the bind fails, and on a second call (a server
  // serves once).
  [[nodiscard]] Status Start();

  // The bound port; 0 before Start().
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` ("/v1/chat").
  std::string Url(std::string_view path = "") const;

  // Wakes waiting handlers, stops the listener, closes keep-alive connections
  // and joins. A handler that is running and not waiting is let finish.
  // Idempotent.
  void Stop();

  // True once Stop() has begun.
  bool stopping() const;
  // Blocks until Stop() begins or `timeout` passes; true when stopping. For
  // handlers and content providers that stall on purpose.
  bool WaitForStop(std::chrono::milliseconds timeout) const;

 private:
  httplib::Server server_;
  int port_ = 0;
  bool started_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_

  std::thread listener_;  // last: joined in Stop() before the members above go
};

}  // namespace ostrel::testing
