#pragma once

// FakePerplexity is a loopback Perplexity API for tests. POST
// /chat/completions is recorded (headers and body) and answered with the next
// queued reply; with none queued, with a stock answer: one choice, two search
// results, three citations (one without a matching result) and a usage of
// 1200 prompt and 300 completion tokens. When a key is set, a request without
// "Authorization: Bearer <key>" gets 401 with the API's error record.
//
// Start is for the test's thread; Enqueue and requests() are safe from any
// thread.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/error.h"
#include "testing/http_server.h"

namespace ostrel::testing {

class FakePerplexity {
 public:
  struct Options {
    std::string api_key;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::map<std::string, std::string> headers;
    std::string body;
  };

  FakePerplexity() : FakePerplexity(Options{}) {}
  explicit FakePerplexity(Options options);

  [[nodiscard]] Status Start();
  std::string base_url() const { return http_.Url(); }

  void Enqueue(Reply reply);
  std::vector<Request> requests() const;

  static std::string StockBody();
  // A status with {"error": {"message", "type"}}; the message left out when empty.
  static Reply ErrorReply(int status, std::string message);

 private:
  Options options_;
  HttpServer http_;
  mutable std::mutex mu_;
  std::vector<Reply> queue_;       // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace ostrel::testing
