#include "testing/fakes/perplexity/fake_perplexity.h"

#include <nlohmann/json.hpp>

namespace ostrel::testing {

using json = nlohmann::json;

FakePerplexity::FakePerplexity(Options options) : options_(std::move(options)) {
  http_.server().Post("/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    Request rec{.body = req.body};
    for (const auto& [k, v] : req.headers) rec.headers[k] = v;
    Reply reply{.status = 200, .body = StockBody()};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
      if (!options_.api_key.empty() &&
          req.get_header_value("Authorization") != "Bearer " + options_.api_key) {
        reply = ErrorReply(401, "Invalid API key");
      } else if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
}

Status FakePerplexity::Start() { return http_.Start(); }

void FakePerplexity::Enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<FakePerplexity::Request> FakePerplexity::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakePerplexity::StockBody() {
  return json{{"id", "resp-1"},
              {"model", "sonar"},
              {"choices",
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", "Stock answer [1]."}}},
                 {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300}, {"total_tokens", 1500}}},
              {"citations", {"https://a.com/1", "https://none.org/", "https://b.com/2"}},
              {"search_results",
               {{{"title", "A one"}, {"url", "https://a.com/1"}, {"snippet", "sa"}},
                {{"title", "B two"}, {"url", "https://b.com/2"}, {"snippet", "sb"}},
                {{"title", "A again"}, {"url", "https://a.com/1"}, {"snippet", "sa2"}}}}}
      .dump();
}

FakePerplexity::Reply FakePerplexity::ErrorReply(int status, std::string message) {
  json err{{"type", "invalid_request_error"}};
  if (!message.empty()) err["message"] = message;
  return {.status = status, .body = json{{"error", err}}.dump()};
}

}  // namespace ostrel::testing
