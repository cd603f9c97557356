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
#include <string>
#include <vector>

#include "testing/fakes/json_api_fake.h"

namespace ostrel::testing {

// What the fake records of a request.
struct PerplexityRequest {
  std::map<std::string, std::string> headers;
  std::string body;
};

class FakePerplexity : public JsonApiFake<PerplexityRequest> {
 public:
  FakePerplexity() : FakePerplexity(Options{}) {}
  explicit FakePerplexity(Options options);

  static std::string StockBody();
  // A status with {"error": {"message", "type"}}; the message left out when empty.
  static Reply ErrorReply(int status, std::string message);
};

}  // namespace ostrel::testing
