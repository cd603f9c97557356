#pragma once

// FakeBrave is a loopback Brave Search API for tests. It serves GET
// /res/v1/llm/context and GET /res/v1/web/search. Each request is recorded
// (path, query parameters, headers) and answered with the next queued reply,
// whatever its endpoint; with none queued, with the endpoint's stock answer
// (two hits, and a summary on the LLM-context endpoint). When a key is set,
// a request with another "X-Subscription-Token" gets 401 with the API's
// error record.
//
//   FakeBrave fake({.api_key = "k"});
//   ASSERT_THAT(fake.Start(), IsOk());
//   fake.Enqueue(FakeBrave::ErrorReply(500, "", ""));
//   ... a client with base URL fake.base_url() ...
//   EXPECT_EQ(fake.requests()[0].params.at("count"), "10");
//
// Start is for the test's thread; Enqueue and requests() are safe from any
// thread.

#include <map>
#include <string>
#include <vector>

#include "testing/fakes/json_api_fake.h"

namespace ostrel::testing {

// What the fake records of a request.
struct BraveRequest {
  std::string path;
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> headers;
};

class FakeBrave : public JsonApiFake<BraveRequest> {
 public:
  FakeBrave() : FakeBrave(Options{}) {}
  explicit FakeBrave(Options options);

  // The stock answers.
  static std::string LLMContextBody();
  static std::string WebBody();
  // A status with the API's error record {"type":"ErrorResponse","error":
  // {"code","detail","status"}}; `code` and `detail` left out when empty.
  static Reply ErrorReply(int status, std::string code, std::string detail);
  // The answer of a subscription without the LLM-context endpoint.
  static Reply NotInPlan() {
    return ErrorReply(403, "OPTION_NOT_IN_PLAN", "The option is not in your plan.");
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res, const std::string& stock);
};

}  // namespace ostrel::testing
