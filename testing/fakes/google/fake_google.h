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
#include <string>
#include <vector>

#include "testing/fakes/json_api_fake.h"

namespace ostrel::testing {

// What the fake records of a request.
struct GoogleRequest {
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> headers;
};

class FakeGoogle : public JsonApiFake<GoogleRequest> {
 public:
  FakeGoogle() : FakeGoogle(Options{}) {}
  explicit FakeGoogle(Options options);

  static std::string StockBody();
  // {"error": {"code", "message", "status", "errors": [{"reason"}]}}; the
  // errors list left out when `reason` is empty.
  static std::string ErrorBody(int code, std::string message, std::string reason);
};

}  // namespace ostrel::testing
