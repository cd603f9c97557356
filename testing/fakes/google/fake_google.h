#pragma once

// FakeGoogle is a loopback Google Custom Search JSON API for tests. GET
// /customsearch/v1 is recorded (query parameters and headers) and answered
// with the next queued reply; with none queued, with a stock answer of two
// items (entities and bold tags in the first title, page metadata with a
// publication time). When a key is set, a request whose "key" parameter
// differs gets 400 with the API's error record and the reason "keyInvalid".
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

class FakeGoogle {
 public:
  struct Options {
    std::string api_key;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> headers;
  };

  FakeGoogle() : FakeGoogle(Options{}) {}
  explicit FakeGoogle(Options options);

  [[nodiscard]] Status Start();
  std::string base_url() const { return http_.Url(); }

  void Enqueue(Reply reply);
  std::vector<Request> requests() const;

  static std::string StockBody();
  // {"error": {"code", "message", "status", "errors": [{"reason"}]}}; the
  // errors list left out when `reason` is empty.
  static std::string ErrorBody(int code, std::string message, std::string reason);

 private:
  Options options_;
  HttpServer http_;
  mutable std::mutex mu_;
  std::vector<Reply> queue_;       // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace ostrel::testing
