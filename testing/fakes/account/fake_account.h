#pragma once

// FakeAccount is a loopback account service for the desktop's sign-in tests.
// It answers the four calls the desktop makes, in their wire form:
//
//   POST   /auth/token/exchange   {"client_type","code","code_verifier"} ->
//                                 tokens, "expires_in" and the "user"
//   POST   /auth/session/refresh  {"refresh_token"} -> a new pair
//   GET    /account               (Bearer) -> the account object
//   DELETE /auth/session          (Bearer) -> 204
//
// Successful answers carry their payload under "data" unless
// Options::wrap_in_data is false. Issued pairs are "access-<n>" and
// "refresh-<n>"; a refresh or profile call with a token the fake did not
// issue (or revoked) gets 401. A test can script the next answers of one
// call (Script): any status and body (401, 404, 429, 5xx), a slow answer,
// or a success with or without the "data" wrapper. Every request is
// recorded.
//
// Start and Stop are for the test's thread; everything else is safe from
// any thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "testing/fakes/common/shaped_reply.h"
#include "testing/http_server.h"

namespace ostrel::testing {

class FakeAccount {
 public:
  struct Options {
    std::string user_id = "user-1";
    std::string email = "user@example.test";
    std::optional<std::string> relay_subdomain = "abc";
    int64_t expires_in = 3600;
    bool wrap_in_data = true;
  };

  // A scripted answer. With `status` 200 and an empty `body` the fake's own
  // success payload is sent (wrapped as `wrap_in_data` says).
  struct Script {
    int status = 200;
    std::string body;
    std::optional<bool> wrap_in_data;
    // Held back this long before the answer (ends early when the fake stops).
    std::chrono::milliseconds delay{0};
  };

  FakeAccount() : FakeAccount(Options{}) {}
  explicit FakeAccount(Options options);
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;
  ~FakeAccount();

  [[nodiscard]] Status Start();
  void Stop();
  std::string base_url() const { return http_.Url(); }

  // Queues the answer to the next call of `path` ("/account", ...).
  void Enqueue(const std::string& path, Script script);
  // Changes what later profile answers hold.
  void SetProfile(std::string user_id, std::string email, std::optional<std::string> relay_subdomain);
  // Makes the service reject every token issued so far.
  void RevokeAll();
  // While `path` is held, its calls are recorded and then wait for Release
  // (or Stop) before they are answered: a service that is slow for as long
  // as the test needs.
  void Hold(const std::string& path);
  void Release(const std::string& path);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  [[nodiscard]] ::testing::AssertionResult WaitForCalls(const std::string& path, size_t n,
                                                        std::chrono::milliseconds timeout) const;

 private:
  void Answer(const httplib::Request& req, httplib::Response& res, const std::string& path);
  nlohmann::json Account() const;  // under mu_

  Options options_;
  HttpServer http_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;             // guarded by mu_
  std::map<std::string, std::deque<Script>> scripts_;  // guarded by mu_
  std::set<std::string> access_, refresh_;            // guarded by mu_; live tokens
  int issued_ = 0;                                    // guarded by mu_
  std::set<std::string> held_;                        // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_; Stop began
};

}  // namespace ostrel::testing
