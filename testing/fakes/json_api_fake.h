#pragma once

// JsonApiFake is what the loopback fakes of the search APIs share: an HTTP
// server on 127.0.0.1, every request in the order it arrived, and the
// replies a test queued for the requests to come, each taken once, in
// order. A fake derives from it, routes its endpoints in its constructor and
// answers each request with Answer(). Start is for the test's thread;
// Enqueue and requests() are safe from any thread.

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"
#include "testing/http_server.h"

namespace ostrel::testing {

// One answer of a fake: a status and a JSON body.
struct JsonReply {
  int status = 200;
  std::string body;
};

template <typename RequestT>
class JsonApiFake {
 public:
  struct Options {
    std::string api_key;  // when set, a request that does not carry it is refused
  };
  using Reply = JsonReply;
  using Request = RequestT;

  JsonApiFake(const JsonApiFake&) = delete;
  JsonApiFake& operator=(const JsonApiFake&) = delete;

  [[nodiscard]] Status Start() { return http_.Start(); }
  // "http://127.0.0.1:<port>".
  std::string base_url() const { return http_.Url(); }

  // Queues the answer to the next request that is not refused.
  void Enqueue(Reply reply) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(reply));
  }
  // The requests recorded so far, in order.
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 protected:
  explicit JsonApiFake(Options options) : options_(std::move(options)) {}
  ~JsonApiFake() = default;

  const Options& options() const { return options_; }

  httplib::Server& server() { return http_.server(); }

  // Records `request` and sends its answer: `refusal` when set (no queued
  // reply is taken), else the oldest queued reply, else `stock`.
  void Answer(Request request, std::optional<Reply> refusal, Reply stock, httplib::Response& res) {
    Reply reply = std::move(stock);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      if (refusal) {
        reply = std::move(*refusal);
      } else if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

 private:
  const Options options_;
  mutable std::mutex mu_;
  std::vector<Reply> queue_;       // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
  HttpServer http_;                // last: stopped before what its handlers use is gone
};

}  // namespace ostrel::testing
