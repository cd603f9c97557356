#pragma once

// A loopback HTTP server for the fuzz targets of clients of outside
// services: every request, whatever its method and path, gets the answer
// last set (status and body). One per process, made on first use and never
// destroyed, so that no request of the fuzzer's last input races its end.

#include <mutex>
#include <string>
#include <string_view>

#include "testing/fuzz/fuzz_support.h"
#include "testing/http_server.h"

namespace ostrel::fuzz {

class LoopbackAnswer {
 public:
  static LoopbackAnswer& Get() {
    static LoopbackAnswer* server = new LoopbackAnswer();
    return *server;
  }

  // What every request gets from now on.
  void Set(int status, std::string_view body, std::string_view content_type = "application/json") {
    std::lock_guard lock{mu_};
    status_ = status;
    body_.assign(body);
    content_type_.assign(content_type);
  }

  // "http://127.0.0.1:<port>".
  std::string Url() const { return http_.Url(); }

 private:
  LoopbackAnswer() {
    const auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock{mu_};
      res.status = status_;
      res.set_content(body_, content_type_);
    };
    http_.server().Get(".*", answer);
    http_.server().Post(".*", answer);
    http_.server().Delete(".*", answer);
    Check(http_.Start().has_value());
  }

  std::mutex mu_;
  int status_ = 200;          // guarded by mu_
  std::string body_;          // guarded by mu_
  std::string content_type_;  // guarded by mu_
  ostrel::testing::HttpServer http_;
};

}  // namespace ostrel::fuzz
