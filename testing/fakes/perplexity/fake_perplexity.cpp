/*
 * Registers a single POST handler that copies the request into a record, decides whether the key
 * check fails, and hands record, refusal and stock answer together to the base class's Answer. The
 * two static builders make the JSON bodies it uses.
 */
#include "testing/fakes/perplexity/fake_perplexity.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

using json = nlohmann::json;

FakePerplexity::FakePerplexity(Options options) : JsonApiFake(std::move(options)) {
  server().Post("/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    PerplexityRequest rec{.body = req.body};
    // A header sent more than once keeps just its last value, since the record is a plain map.
    for (const auto& [k, v] : req.headers) rec.headers[k] = v;
    // Passed on instead of answered here, so that Answer gets the record of a refused request too.
    std::optional<Reply> refusal;
    const std::string& key = this->options().api_key;
    // An empty key turns the check off.
    if (!key.empty() && req.get_header_value("Authorization") != "Bearer " + key) {
      refusal = ErrorReply(401, "Invalid API key");
    }
    Answer(std::move(rec), std::move(refusal), {.status = 200, .body = StockBody()}, res);
  });
}

std::string FakePerplexity::StockBody() {
  // The extra braces around a single choice keep "choices" an array; a.com/1 comes twice among the
  // search results, with different titles and snippets.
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
