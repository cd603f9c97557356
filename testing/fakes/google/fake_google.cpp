#include "testing/fakes/google/fake_google.h"

#include <nlohmann/json.hpp>

namespace ostrel::testing {

using json = nlohmann::json;

FakeGoogle::FakeGoogle(Options options) : options_(std::move(options)) {
  http_.server().Get("/customsearch/v1", [this](const httplib::Request& req, httplib::Response& res) {
    Request rec;
    for (const auto& [k, v] : req.params) rec.params[k] = v;
    for (const auto& [k, v] : req.headers) rec.headers[k] = v;
    Reply reply{.status = 200, .body = StockBody()};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
      if (!options_.api_key.empty() && req.get_param_value("key") != options_.api_key) {
        reply = {.status = 400,
                 .body = ErrorBody(400, "API key not valid. Please pass a valid API key.", "keyInvalid")};
      } else if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
}

Status FakeGoogle::Start() { return http_.Start(); }

void FakeGoogle::Enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<FakeGoogle::Request> FakeGoogle::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeGoogle::StockBody() {
  return json{{"kind", "customsearch#search"},
              {"searchInformation", {{"searchTime", 0.2}, {"totalResults", "2"}}},
              {"items",
               {{{"kind", "customsearch#result"},
                 {"title", "Tom &amp; <b>Jerry</b>"},
                 {"link", "https://one.com/a"},
                 {"displayLink", "one.com"},
                 {"snippet", " A&nbsp;show<br>about\ncats "},
                 {"pagemap",
                  {{"metatags",
                    {{{"og:updated_time", "not a date"},
                      {"datePublished", "2024-05-01T10:00:00Z"}}}}}}},
                {{"title", "Second"},
                 {"link", "https://two.org/"},
                 {"displayLink", "two.org"},
                 {"snippet", "two"}}}}}
      .dump();
}

std::string FakeGoogle::ErrorBody(int code, std::string message, std::string reason) {
  json err{{"code", code}, {"message", message}, {"status", "ERROR"}};
  if (!reason.empty()) {
    err["errors"] = json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}});
  }
  return json{{"error", err}}.dump();
}

}  // namespace ostrel::testing
