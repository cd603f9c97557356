#pragma once

// HttpEndpoint serves the Handler over cpp-httplib: it turns an
// httplib::Request into Handler::ServeHTTP's inputs and writes the reply.
// Each request gets a context derived from the endpoint's base context (the
// server's shutdown context) that also ends when the client goes away: a
// watcher thread looks at the connections of requests that have run for a
// while (run.wait holds one up to an hour) and cancels the contexts of
// those whose peer has closed.
//
// Mount it by calling Serve from a route handler for POST /rpc and for the
// other methods on that path (they are answered -32600), or with Register
// on a plain httplib::Server. The body arrives read by httplib, so the
// server's payload limit must allow more than the endpoint's 65536 bytes
// for the endpoint to answer "request body too large" itself.
//
// Safe from any thread. The endpoint and its handler must outlive every
// request served through it (stop the HTTP server first).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "lib/runtime/context.h"
#include "server/rpc/handler.h"

namespace ostrel::rpc {

// Cancels the contexts of requests whose client went away. Safe from any
// thread.
class ConnectionWatcher {
 public:
  struct Options {
    // How often connections are looked at, and how long a request runs
    // before its connection is first looked at.
    std::chrono::milliseconds interval{200};
  };
  explicit ConnectionWatcher(Options options);
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;
  ~ConnectionWatcher();  // stops and joins the watcher thread

  // Watches one request until the returned handle goes: `closed` is asked
  // (on the watcher thread) whether the peer has gone, and `cancel` runs once
  // when it has. `closed` must stay callable while the handle lives.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept : watcher_(std::exchange(other.watcher_, nullptr)), id_(other.id_) {}
    Handle& operator=(Handle&&) = delete;
    ~Handle();

   private:
    friend class ConnectionWatcher;
    Handle(ConnectionWatcher* watcher, uint64_t id) : watcher_(watcher), id_(id) {}
    ConnectionWatcher* watcher_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Handle Watch(std::function<bool()> closed, std::function<void()> cancel);

 private:
  struct Entry {
    std::function<bool()> closed;
    std::function<void()> cancel;
    std::chrono::steady_clock::time_point since;
    bool cancelled = false;
  };
  void Loop(std::stop_token stop);
  void Forget(uint64_t id);

  const Options options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_id_ = 0;               // guarded by mu_
  // An entry being polled is not removed until its poll has finished.
  uint64_t polling_ = 0;  // guarded by mu_; id of the entry being polled, 0 for none
  std::condition_variable_any polled_;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

class HttpEndpoint {
 public:
  struct Options {
    // Every request's context derives from it; the server's shutdown context.
    Context base = Context::Background();
    ConnectionWatcher::Options watcher;
  };
  // `handler` must outlive the endpoint.
  HttpEndpoint(const Handler& handler, Options options);
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Serves one request of any HTTP method.
  void Serve(const httplib::Request& req, httplib::Response& res);

  // Routes `path` on `server` to Serve for POST, GET, PUT, PATCH and DELETE.
  void Register(httplib::Server& server, const std::string& path = "/rpc");

 private:
  const Handler& handler_;
  const Context base_;
  ConnectionWatcher watcher_;
};

}  // namespace ostrel::rpc
